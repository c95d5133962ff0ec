#include "routes/body_decoder.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include <malloc.h>

#include <brotli/decode.h>
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer
#include <zstd.h>
#include <zstd_errors.h>

#include "http/limits.h"

namespace stavora::routes {

// Each coding decodes into a fixed chunk and hands the chunk to the decoder, which refuses
// it once the limit would be passed; decoding stops there, so output beyond the limit is
// never produced more than one chunk at a time.
class BodyDecoder::Codec {
 public:
  virtual ~Codec() = default;
  virtual Result decode(std::span<const char> in, BodyDecoder& out) = 0;
  // Whether the input so far ends exactly where a complete stream ends.
  virtual bool complete() const noexcept = 0;
  // The memory the decompression state holds now.
  virtual std::size_t memory_in_use() const noexcept = 0;
  // After the last piece: leaves the decoded bytes as they stand in `decoded`.
  virtual void settle(std::string& decoded) noexcept { (void)decoded; }

 protected:
  // The decoder's buffer of decoded bytes, for a coding that decodes into it in place.
  static std::string& decoded_of(BodyDecoder& out) noexcept { return out.bytes_; }

  static constexpr std::size_t chunk_size = 16 * 1024;
  using Chunk = std::array<char, chunk_size>;

  static bool emit(BodyDecoder& out, const Chunk& chunk, std::size_t produced) {
    return produced == 0 || out.append(std::span<const char>(chunk.data(), produced));
  }
};

namespace {

using Result = BodyDecoder::Result;

// gzip (RFC 1952) and zlib-wrapped deflate (RFC 1950). A gzip body may hold several members
// one after the other; anything after the end that is not another member is refused, as is
// anything after the end of a zlib stream.
class ZlibCodec final : public BodyDecoder::Codec {
 public:
  explicit ZlibCodec(bool gzip) : gzip_(gzip) {
    ready_ = inflateInit2(&stream_, gzip ? 15 + 16 : 15) == Z_OK;
  }
  ~ZlibCodec() override {
    if (ready_) inflateEnd(&stream_);
  }
  ZlibCodec(const ZlibCodec&) = delete;
  ZlibCodec& operator=(const ZlibCodec&) = delete;

  Result decode(std::span<const char> in, BodyDecoder& out) override {
    if (!ready_) return Result::undecodable;
    while (!in.empty()) {
      // avail_in is 32 bits wide; larger inputs go in slices.
      const std::size_t slice = std::min<std::size_t>(in.size(), UINT_MAX);
      if (const Result r = decode_slice(in.first(slice), out); r != Result::ok) return r;
      in = in.subspan(slice);
    }
    return Result::ok;
  }

  bool complete() const noexcept override { return ended_; }
  // zlib's inflate state and its 32 KiB window.
  std::size_t memory_in_use() const noexcept override { return ready_ ? inflate_memory : 0; }

 private:
  static constexpr std::size_t inflate_memory = 48 * 1024;

  Result decode_slice(std::span<const char> in, BodyDecoder& out) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    Chunk chunk;
    bool output_full = false;
    while (stream_.avail_in > 0 || output_full) {
      if (ended_) {
        if (stream_.avail_in == 0) break;
        if (!gzip_ || inflateReset(&stream_) != Z_OK) return Result::undecodable;
        ended_ = false;
      }
      stream_.next_out = reinterpret_cast<Bytef*>(chunk.data());
      stream_.avail_out = static_cast<uInt>(chunk.size());
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return Result::undecodable;
      const std::size_t produced = chunk.size() - stream_.avail_out;
      if (!emit(out, chunk, produced)) return Result::too_large;
      output_full = stream_.avail_out == 0;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        output_full = false;  // at the end all output has been delivered
      } else if (rc == Z_BUF_ERROR) {
        break;  // nothing more can be done without more input
      }
    }
    return Result::ok;
  }

  z_stream stream_{};
  bool gzip_;
  bool ready_ = false;
  bool ended_ = false;
};

// Brotli sizes its ring buffer by the output a stream announces, up to a 16 MiB window, so a
// body of a few bytes could make it reserve that much. Allocations are capped instead: the
// decoding tables never need more than about 1.1 MB, and a ring buffer beyond the cap is
// only asked for by a stream announcing far more output than the body limit admits.
class BrotliCodec final : public BodyDecoder::Codec {
 public:
  BrotliCodec() : state_(BrotliDecoderCreateInstance(&allocate, &release, this)) {}
  ~BrotliCodec() override {
    if (state_ != nullptr) BrotliDecoderDestroyInstance(state_);
  }
  BrotliCodec(const BrotliCodec&) = delete;
  BrotliCodec& operator=(const BrotliCodec&) = delete;

  Result decode(std::span<const char> in, BodyDecoder& out) override {
    if (state_ == nullptr) return Result::undecodable;
    std::size_t avail_in = in.size();
    auto next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    Chunk chunk;
    while (true) {
      if (ended_) return avail_in == 0 ? Result::ok : Result::undecodable;
      std::size_t avail_out = chunk.size();
      auto next_out = reinterpret_cast<std::uint8_t*>(chunk.data());
      const BrotliDecoderResult rc =
          BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      if (rc == BROTLI_DECODER_RESULT_ERROR) return failure();
      if (!emit(out, chunk, chunk.size() - avail_out)) return Result::too_large;
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) ended_ = true;
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return Result::ok;
    }
  }

  bool complete() const noexcept override { return ended_; }
  std::size_t memory_in_use() const noexcept override { return allocated_; }

 private:
  static void* allocate(void* opaque, std::size_t size) {
    auto& codec = *static_cast<BrotliCodec*>(opaque);
    if (size > limits::max_brotli_allocation_bytes) {
      codec.refused_ = true;
      return nullptr;
    }
    void* address = std::malloc(size);
    if (address != nullptr) codec.allocated_ += malloc_usable_size(address);
    return address;
  }
  static void release(void* opaque, void* address) {
    if (address == nullptr) return;
    static_cast<BrotliCodec*>(opaque)->allocated_ -= malloc_usable_size(address);
    std::free(address);
  }

  Result failure() const noexcept {
    const BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(state_);
    const bool ring_buffer =
        code == BROTLI_DECODER_ERROR_ALLOC_RING_BUFFER_1 || code == BROTLI_DECODER_ERROR_ALLOC_RING_BUFFER_2;
    return refused_ && ring_buffer ? Result::too_large : Result::undecodable;
  }

  // Set by allocate(), which may run while state_ is being created.
  bool refused_ = false;
  std::size_t allocated_ = 0;
  bool ended_ = false;
  BrotliDecoderState* state_;
};

// Zstandard: one or more frames (skippable ones included). The window a frame may ask for
// is capped at 8 MiB, the most an HTTP content coding may use; and the frames are decoded
// straight into the body's own buffer, allocated once at the largest body's size (and a
// byte, to tell a body that passes it), which serves as the window: a frame header asking
// for megabytes of window makes the decoder reserve nothing beyond the body it may decode
// to, while frames from streaming encoders with large windows still decode.
class ZstdCodec final : public BodyDecoder::Codec {
 public:
  ZstdCodec() : context_(ZSTD_createDCtx()) {
    if (context_ != nullptr &&
        (ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax,
                                             limits::max_zstd_window_log)) ||
         ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_stableOutBuffer, 1)))) {
      ZSTD_freeDCtx(context_);
      context_ = nullptr;
    }
  }
  ~ZstdCodec() override { ZSTD_freeDCtx(context_); }
  ZstdCodec(const ZstdCodec&) = delete;
  ZstdCodec& operator=(const ZstdCodec&) = delete;

  Result decode(std::span<const char> in, BodyDecoder& out) override {
    if (context_ == nullptr) return Result::undecodable;
    if (output_.dst == nullptr) {
      std::string& decoded = decoded_of(out);
      decoded.resize_and_overwrite(limits::max_request_body_bytes + 1,
                                   [](char*, std::size_t size) { return size; });
      output_ = {decoded.data(), decoded.size(), 0};
    }
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    // Each call takes all the input it can; only a full output (a body past the limit)
    // leaves some behind.
    while (input.pos < input.size) {
      const std::size_t rc = ZSTD_decompressStream(context_, &output_, &input);
      // With the body's buffer as its window, the decoder reports a body past the buffer
      // as an error of its own, not as output left to flush.
      if (ZSTD_isError(rc)) {
        return ZSTD_getErrorCode(rc) == ZSTD_error_dstSize_tooSmall ? Result::too_large
                                                                    : Result::undecodable;
      }
      if (output_.pos > limits::max_request_body_bytes) return Result::too_large;
      frame_done_ = rc == 0;
    }
    return Result::ok;
  }

  bool complete() const noexcept override { return frame_done_; }
  // The context with the buffers the current frame asked for; the window is the body's.
  std::size_t memory_in_use() const noexcept override { return ZSTD_sizeof_DCtx(context_); }
  void settle(std::string& decoded) noexcept override { decoded.resize(output_.pos); }

 private:
  ZSTD_DCtx* context_;
  ZSTD_outBuffer output_{};
  bool frame_done_ = false;
};

std::string_view trim_blanks(std::string_view s) noexcept {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

BodyDecoder::Coding BodyDecoder::coding_of(std::string_view content_encoding) noexcept {
  const std::string_view name = trim_blanks(content_encoding);
  if (http::iequals(name, "br")) return Coding::br;
  if (http::iequals(name, "gzip")) return Coding::gzip;
  if (http::iequals(name, "deflate")) return Coding::deflate;
  if (http::iequals(name, "zstd")) return Coding::zstd;
  return Coding::identity;
}

BodyDecoder BodyDecoder::for_headers(const http::HeaderList& headers) {
  const std::string* value = headers.find("content-encoding");
  return BodyDecoder(value != nullptr ? coding_of(*value) : Coding::identity);
}

BodyDecoder::BodyDecoder(Coding coding) {
  switch (coding) {
    case Coding::identity: break;
    case Coding::br: codec_ = std::make_unique<BrotliCodec>(); break;
    case Coding::gzip: codec_ = std::make_unique<ZlibCodec>(true); break;
    case Coding::deflate: codec_ = std::make_unique<ZlibCodec>(false); break;
    case Coding::zstd: codec_ = std::make_unique<ZstdCodec>(); break;
  }
}

BodyDecoder::BodyDecoder(BodyDecoder&&) noexcept = default;
BodyDecoder& BodyDecoder::operator=(BodyDecoder&&) noexcept = default;
BodyDecoder::~BodyDecoder() = default;

BodyDecoder::Result BodyDecoder::feed(std::span<const char> in) {
  if (result_ != Result::ok || in.empty()) return result_;
  received_ = true;
  if (codec_ == nullptr) return append(in) ? Result::ok : fail(Result::too_large);
  const Result r = codec_->decode(in, *this);
  return r == Result::ok ? r : fail(r);
}

BodyDecoder::Result BodyDecoder::finish() {
  if (result_ != Result::ok) return result_;
  if (received_ && codec_ != nullptr && !codec_->complete()) return fail(Result::undecodable);
  if (codec_ != nullptr) codec_->settle(bytes_);
  codec_.reset();
  return result_;
}

std::size_t BodyDecoder::memory_in_use() const noexcept {
  return bytes_.capacity() + (codec_ != nullptr ? codec_->memory_in_use() : 0);
}

BodyDecoder::Result BodyDecoder::fail(Result result) noexcept {
  result_ = result;
  codec_.reset();
  std::string().swap(bytes_);
  return result_;
}

bool BodyDecoder::append(std::span<const char> decoded) {
  if (decoded.size() > limits::max_request_body_bytes - bytes_.size()) return false;
  const std::size_t needed = bytes_.size() + decoded.size();
  if (needed > bytes_.capacity()) {
    // Grow geometrically but never past the limit, so the buffer never holds more room
    // than the largest body that can be accepted. reserve() on a string that already
    // holds data may round up to twice its capacity; a fresh string takes the exact size.
    std::string grown;
    grown.reserve(
        std::min(limits::max_request_body_bytes, std::max(needed, 2 * bytes_.capacity())));
    grown.append(bytes_);
    bytes_.swap(grown);
  }
  bytes_.append(decoded.data(), decoded.size());
  return true;
}

}  // namespace stavora::routes
