#include "routes/body_decoder.h"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include "http/limits.h"

namespace stavora::routes {
namespace {

using Coding = BodyDecoder::Coding;
using Result = BodyDecoder::Result;

constexpr std::size_t limit = limits::max_request_body_bytes;

std::string deflate_with(std::string_view data, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The largest window, so the decoder's memory cap is shown not to refuse valid bodies.
std::string brotli(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

std::string zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

std::string encode(Coding coding, std::string_view data) {
  switch (coding) {
    case Coding::identity: return std::string(data);
    case Coding::br: return brotli(data);
    case Coding::gzip: return deflate_with(data, 15 + 16);
    case Coding::deflate: return deflate_with(data, 15);
    case Coding::zstd: return zstd(data);
  }
  return {};
}

const char* name(Coding coding) {
  switch (coding) {
    case Coding::identity: return "identity";
    case Coding::br: return "br";
    case Coding::gzip: return "gzip";
    case Coding::deflate: return "deflate";
    case Coding::zstd: return "zstd";
  }
  return "?";
}

// Text that compresses a few times over but not trivially, so decoding spans many
// output chunks and many compressed blocks.
std::string sample(std::size_t size) {
  static const char* const words[] = {"stavora ", "proxy ", "upstream ", "body ", "chunk ", "\n", "\x01\xff", "0123 "};
  std::mt19937 random(7);
  std::string out;
  while (out.size() < size) out += words[random() % std::size(words)];
  out.resize(size);
  return out;
}

struct Outcome {
  Result result;
  std::string bytes;
};

// Feeds the body in pieces of `piece` bytes (0: all at once), then finishes. The buffer of
// decoded bytes must never hold room for more than the limit (Zstandard, which decodes in
// place, one byte more: the one that tells a body past the limit).
Outcome decode(Coding coding, std::string_view body, std::size_t piece = 0) {
  BodyDecoder decoder(coding);
  if (piece == 0) piece = body.size() + 1;
  Result result = Result::ok;
  for (std::size_t at = 0; at < body.size() && result == Result::ok; at += piece) {
    result = decoder.feed(body.substr(at, piece));
    EXPECT_LE(decoder.bytes().capacity(), limit + (coding == Coding::zstd ? 1 : 0));
  }
  if (result == Result::ok) result = decoder.finish();
  return {result, decoder.take_bytes()};
}

constexpr Coding every_coding[] = {Coding::identity, Coding::br, Coding::gzip, Coding::deflate, Coding::zstd};
constexpr Coding compressed[] = {Coding::br, Coding::gzip, Coding::deflate, Coding::zstd};

TEST(BodyDecoderTest, CodingNamedByContentEncoding) {
  struct Case {
    const char* value;
    Coding coding;
  };
  const Case cases[] = {
      {"br", Coding::br},           {"gzip", Coding::gzip},         {"deflate", Coding::deflate},
      {"zstd", Coding::zstd},       {"identity", Coding::identity}, {" GZip\t", Coding::gzip},
      {"\tBR ", Coding::br},        {"ZSTD", Coding::zstd},         {"", Coding::identity},
      {"x-gzip", Coding::identity}, {"gzip, br", Coding::identity}, {"compress", Coding::identity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(BodyDecoder::coding_of(c.value), c.coding);
  }

  http::HeaderList headers;
  headers.add("Content-Encoding", "gzip");
  headers.add("content-encoding", "br");
  const std::string body = encode(Coding::gzip, "first field wins");
  BodyDecoder decoder = BodyDecoder::for_headers(headers);
  EXPECT_EQ(decoder.feed(body), Result::ok);
  EXPECT_EQ(decoder.finish(), Result::ok);
  EXPECT_EQ(decoder.bytes(), "first field wins");
}

TEST(BodyDecoderTest, EveryCodingDecodesWhateverThePieces) {
  const std::string payload = sample(100'000);
  for (const Coding coding : every_coding) {
    const std::string body = encode(coding, payload);
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(name(coding)) + " in pieces of " + std::to_string(piece));
      const Outcome outcome = decode(coding, body, piece);
      EXPECT_EQ(outcome.result, Result::ok);
      EXPECT_TRUE(outcome.bytes == payload);
    }
  }
}

TEST(BodyDecoderTest, LimitIsCountedAfterDecoding) {
  const std::string at_limit = sample(limit);
  const std::string over_limit = sample(limit + 1);
  for (const Coding coding : every_coding) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1000}}) {
      SCOPED_TRACE(std::string(name(coding)) + " in pieces of " + std::to_string(piece));
      const Outcome fits = decode(coding, encode(coding, at_limit), piece);
      EXPECT_EQ(fits.result, Result::ok);
      EXPECT_TRUE(fits.bytes == at_limit);

      const Outcome over = decode(coding, encode(coding, over_limit), piece);
      EXPECT_EQ(over.result, Result::too_large);
      EXPECT_TRUE(over.bytes.empty());
    }
  }
}

TEST(BodyDecoderTest, RefusalIsFinal) {
  BodyDecoder decoder(Coding::identity);
  EXPECT_EQ(decoder.feed(std::string(limit, 'a')), Result::ok);
  EXPECT_EQ(decoder.feed("b"), Result::too_large);
  EXPECT_TRUE(decoder.bytes().empty());
  EXPECT_EQ(decoder.feed(""), Result::too_large);
  EXPECT_EQ(decoder.finish(), Result::too_large);

  BodyDecoder corrupt(Coding::gzip);
  EXPECT_EQ(corrupt.feed("not gzip"), Result::undecodable);
  EXPECT_EQ(corrupt.feed(encode(Coding::gzip, "valid")), Result::undecodable);
  EXPECT_EQ(corrupt.finish(), Result::undecodable);
}

TEST(BodyDecoderTest, BrokenCompressedBodiesAreUndecodable) {
  const std::string payload = sample(50'000);
  for (const Coding coding : compressed) {
    const std::string valid = encode(coding, payload);
    std::string corrupt = valid;
    for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 16; ++i) corrupt[i] = '\xff';
    struct Case {
      const char* what;
      std::string body;
    };
    const Case cases[] = {
        {"not compressed at all", "{\"name\": \"plain json\"}"},
        {"corrupt in the middle", corrupt},
        {"last byte missing", valid.substr(0, valid.size() - 1)},
        {"second half missing", valid.substr(0, valid.size() / 2)},
        {"one byte of garbage after the end", valid + "x"},
        {"a block of garbage after the end", valid + std::string(100, '\x7f')},
        {"zeros after the end", valid + std::string(8, '\0')},
    };
    for (const auto& c : cases) {
      for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
        SCOPED_TRACE(std::string(name(coding)) + ", " + c.what + ", pieces of " + std::to_string(piece));
        const Outcome outcome = decode(coding, c.body, piece);
        EXPECT_EQ(outcome.result, Result::undecodable);
        EXPECT_TRUE(outcome.bytes.empty());
      }
    }
  }
}

// "deflate" is the zlib-wrapped format; a bare deflate stream is not accepted for it.
TEST(BodyDecoderTest, DeflateMeansZlibWrapped) {
  EXPECT_EQ(decode(Coding::deflate, deflate_with("raw", -15)).result, Result::undecodable);
  EXPECT_EQ(decode(Coding::deflate, deflate_with("gzip", 15 + 16)).result, Result::undecodable);
}

// gzip members and zstd frames may follow one another and decode as one body; zlib and
// Brotli streams have a single end, after which nothing may follow.
TEST(BodyDecoderTest, ConcatenatedStreams) {
  struct Case {
    Coding coding;
    Result result;
  };
  const Case cases[] = {
      {Coding::gzip, Result::ok},
      {Coding::zstd, Result::ok},
      {Coding::deflate, Result::undecodable},
      {Coding::br, Result::undecodable},
  };
  const std::string first = sample(30'000);
  const std::string second = "and the second part";
  for (const auto& c : cases) {
    const std::string body = encode(c.coding, first) + encode(c.coding, second) + encode(c.coding, "");
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      SCOPED_TRACE(std::string(name(c.coding)) + " in pieces of " + std::to_string(piece));
      const Outcome outcome = decode(c.coding, body, piece);
      EXPECT_EQ(outcome.result, c.result);
      if (c.result == Result::ok) {
        EXPECT_TRUE(outcome.bytes == first + second);
      }
    }
  }
}

// No body at all is an empty body whatever the coding; so is a compressed empty text.
TEST(BodyDecoderTest, EmptyBodies) {
  for (const Coding coding : every_coding) {
    SCOPED_TRACE(name(coding));
    BodyDecoder nothing(coding);
    EXPECT_EQ(nothing.feed({}), Result::ok);
    EXPECT_EQ(nothing.finish(), Result::ok);
    EXPECT_TRUE(nothing.bytes().empty());

    const Outcome empty_text = decode(coding, encode(coding, ""));
    EXPECT_EQ(empty_text.result, Result::ok);
    EXPECT_TRUE(empty_text.bytes.empty());
  }
}

// A few kilobytes that expand to many megabytes are refused once the limit is reached,
// without the decoded bytes ever taking more room than the limit.
TEST(BodyDecoderTest, CompressionBombIsRefusedAtTheLimit) {
  const std::string zeros(16 * 1024 * 1024, '\0');
  for (const Coding coding : compressed) {
    SCOPED_TRACE(name(coding));
    const std::string bomb = encode(coding, zeros);
    EXPECT_LT(bomb.size(), 20'000u);
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      const Outcome outcome = decode(coding, bomb, piece);
      EXPECT_EQ(outcome.result, Result::too_large);
      EXPECT_TRUE(outcome.bytes.empty());
    }
  }
}

// A zstd frame without a declared size makes the decoder reserve its whole window; a
// window above 8 MiB is refused rather than reserved for a small body.
TEST(BodyDecoderTest, ZstdWindowIsCapped) {
  const auto streamed = [](std::string_view data, int window_log) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    ZSTD_inBuffer input{data.data(), data.size(), 0};
    ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);  // size unknown to the frame
    ZSTD_inBuffer none{nullptr, 0, 0};
    EXPECT_EQ(ZSTD_compressStream2(context, &output, &none, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(context);
    out.resize(output.pos);
    return out;
  };
  const std::string payload = sample(10'000);
  const Outcome at_cap = decode(Coding::zstd, streamed(payload, 23));
  EXPECT_EQ(at_cap.result, Result::ok);
  EXPECT_TRUE(at_cap.bytes == payload);
  EXPECT_EQ(decode(Coding::zstd, streamed(payload, 24)).result, Result::undecodable);
}

TEST(BodyDecoderTest, AZstdFrameHeaderReservesNothingBeyondTheBody) {
  // Six bytes: a frame header asking for an 8 MiB window. The body's own buffer is the
  // window, so what the decoder holds stays near the largest body, not the window.
  BodyDecoder decoder(Coding::zstd);
  EXPECT_EQ(decoder.feed(std::string_view("\x28\xb5\x2f\xfd\x00\x68", 6)), Result::ok);
  EXPECT_LT(decoder.memory_in_use(), 2 * limit) << "the frame header reserved its window";
}

}  // namespace
}  // namespace stavora::routes
