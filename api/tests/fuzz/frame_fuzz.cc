// Reads an arbitrary byte stream with the HTTP/2 frame reader twice, whole and cut into
// pieces of sizes drawn from the input, and checks that both readings give the same events
// and that each keeps the reader's rules (frame_transcript.h): pieces are views of the input
// just used, nothing is read past the input, need_input only once it is used up, a frame's
// pieces come in turn within its length, a connection error stays.
//
// Input: one byte of options (bit 0: read as a client; bit 1: a maximum frame size of 20000;
// bit 2: no connection preface put in front for a server), one byte that seeds the piece
// sizes, then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http2/frame.h"
#include "http2/frame_reader.h"
#include "http2/frame_transcript.h"

namespace {

using namespace stavora::http2;

void check(bool holds, const char* what, const std::string& detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "frame_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

FrameTranscript read(FrameReader::Role role, bool larger_frames, std::string_view stream,
                     std::uint32_t seed) {
  FrameReader reader(role);
  if (larger_frames) reader.set_max_frame_size(20000);
  FrameTranscriber transcriber(reader);
  if (seed == 0) {
    transcriber.read(stream);
    return transcriber.transcript();
  }
  std::uint32_t random = seed;
  for (std::size_t at = 0; at < stream.size();) {
    random ^= random << 13;
    random ^= random >> 17;
    random ^= random << 5;
    // Mostly small pieces, which cut heads and fixed fields, now and then a large one.
    const std::size_t size = random % 8 == 0 ? random % 20000 : 1 + random % 12;
    transcriber.read(stream.substr(at, size));
    at += size;
  }
  return transcriber.transcript();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto role = (data[0] & 1) != 0 ? FrameReader::Role::client : FrameReader::Role::server;
  const bool larger_frames = (data[0] & 2) != 0;
  const bool add_preface = role == FrameReader::Role::server && (data[0] & 4) == 0;
  std::string stream = add_preface ? std::string(client_preface) : std::string();
  stream.append(reinterpret_cast<const char*>(data + 2), size - 2);

  const FrameTranscript whole = read(role, larger_frames, stream, 0);
  check(whole.fault.empty(), "read whole:", whole.fault);
  const FrameTranscript pieces = read(role, larger_frames, stream, 0x9e3779b9u ^ data[1]);
  check(pieces.fault.empty(), "read in pieces:", pieces.fault);
  check(whole.lines == pieces.lines, "the events differ as the stream is cut");
  return 0;
}
