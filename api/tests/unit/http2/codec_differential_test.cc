// Our HTTP/2 engine against libnghttp2's, kept here as the reference: the same client frames
// in (generated sequences of requests, data, trailers, window updates, resets, priorities,
// pings, settings and frames at fault), a session that acts alike on both, and the same
// events and the same answers out, frame for frame as a client reads them (decoded header
// lists, data bytes, error codes), never raw HPACK bytes.
//
// Where the two differ by design the comparison is told so, in one place each (see
// normalized(), per_stream(), listed_difference() and the test of the differences at the
// end):
// - DATA is compared per stream and step as the bytes sent, not as frames: libnghttp2 cuts
//   DATA at 16 KiB whatever frame size the client allows, ours at the client's maximum, and
//   the two take turns between streams in their own order;
// - on_frame_received() counts are not compared (libnghttp2 counts a field block as one
//   frame, ours each of its frames);
// - the fields of a request found malformed: libnghttp2 passes on those it decoded before
//   it judged the request, ours stops at the field at fault; neither passes on the head;
// - a field block split over frames reaches the session once whole in ours, field by field
//   as it arrives in libnghttp2 (frames are fed whole here);
// - a change of SETTINGS_INITIAL_WINDOW_SIZE that takes a stream's window past 2^31 - 1 ends
//   the connection in ours, as RFC 9113 6.9.2 says, and resets that stream in libnghttp2;
// - a connection ended for a flood (answers queued, CONTINUATION, rapid reset) carries
//   PROTOCOL_ERROR or INTERNAL_ERROR from libnghttp2 and ENHANCE_YOUR_CALM from ours, and
//   ours also bounds frames that move nothing forward, which libnghttp2 does not;
// - HEADERS or PRIORITY that depend on their own stream: a stream error in ours, a
//   connection error in libnghttp2.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec_driver.h"
#include "frame_transcript.h"
#include "http/limits.h"
#include "http2/server_codec.h"

namespace stavora::http2 {
namespace {

using namespace codec_testing;

// A session as the real one acts toward its engine, the same for both: a request is answered
// once its body has ended, with a body whose size depends on the stream; request data is
// used as it arrives.
class SimulatedSession final : public CodecEvents {
 public:
  explicit SimulatedSession(std::unique_ptr<ServerCodec> (*make)(CodecEvents&))
      : codec(make(*this)) {}

  void on_frame_received() override {}
  void on_begin_request(std::int32_t id) override { add("begin", id); }
  void on_header(std::int32_t id, std::string_view name, std::string_view value) override {
    add("header " + std::string(name) + "=" + std::string(value), id);
  }
  void on_request_head(std::int32_t id, bool end_stream) override {
    add(end_stream ? "head end_stream" : "head", id);
    if (end_stream) respond(id);
  }
  void on_data(std::int32_t id, std::string_view data) override {
    add("data " + std::to_string(data.size()), id);
    codec->consume(id, data.size());
  }
  void on_end_of_body(std::int32_t id) override {
    add("end", id);
    respond(id);
  }
  void on_stream_close(std::int32_t id) override {
    add("close", id);
    responses_.erase(id);
  }
  void on_response_sent(std::int32_t id) override {
    add("sent", id);
    // As the session does: a stream whose client still sends is ended.
    if (open_.contains(id)) codec->submit_reset(id, 0);
  }
  void on_settings() override { lines.push_back("settings"); }
  void on_ping_ack(std::span<const std::uint8_t, 8>) override { lines.push_back("ping_ack"); }
  void on_reset_sent(std::int32_t id) override { add("reset_sent", id); }
  void on_head_not_sent(std::int32_t id) override { add("head_not_sent", id); }

  // Client bytes in, then the output taken as a session does; false once the engine ends.
  bool step(const std::string& bytes) {
    const auto code = codec->receive({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    // libnghttp2 queues the GOAWAY of most connection errors itself and says nothing; ours
    // says: either way the GOAWAY in the output is what is compared.
    if (code) codec->terminate(*code);
    bool ended = false;
    for (;;) {
      std::string output;
      if (!codec->produce(output, 64 * 1024)) lines.push_back("produce failed");
      if (output.empty()) break;
      for (std::string& line : reader.read(output)) {
        ended = ended || (line.starts_with("GOAWAY") && !line.ends_with("NO_ERROR"));
        frames.push_back(std::move(line));
      }
    }
    return !code && !ended;
  }

  std::unique_ptr<ServerCodec> codec;
  std::vector<std::string> lines;
  std::vector<std::string> frames;
  OutputReader reader;
  std::set<std::int32_t> open_;  // streams whose request has begun and not ended

 private:
  struct Response {
    std::string id_text;
    std::vector<PlannedField> fields;
    std::unique_ptr<PulledBody> body;
  };

  void add(const std::string& what, std::int32_t id) {
    lines.push_back(what + " " + std::to_string(id));
    if (what == "begin") open_.insert(id);
    if (what == "end" || what == "head end_stream" || what == "close") open_.erase(id);
  }

  void respond(std::int32_t id) {
    auto response = std::make_unique<Response>();
    response->id_text = std::to_string(id);
    response->fields = {{":status", "200"}, {"content-type", "text/plain"}, {"x-stream", response->id_text}};
    const std::size_t size = (static_cast<std::size_t>(id) * 7919) % 70000;
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + (i * 31 + id) % 26);
    if (size > 0) response->body = std::make_unique<PulledBody>(std::move(body));
    Response& kept = *responses_.emplace(id, std::move(response)).first->second;
    codec->submit_response(id, kept.fields, kept.body.get());
  }

  std::map<std::int32_t, std::unique_ptr<Response>> responses_;
};

// The stream a line is about: the number after its first word, 0 for the connection.
long stream_of(const std::string& line) {
  const std::size_t space = line.find(' ');
  if (space == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[space + 1]))) {
    return 0;
  }
  return std::stol(line.substr(space + 1));
}

// Events in order per stream: the order between streams is the engines' own (see the top of
// this file).
std::vector<std::string> per_stream(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    // "header 1 :path=/" and the like: the stream follows the field.
    if (line.starts_with("header ")) {
      const std::size_t last = line.rfind(' ');
      line = "header " + line.substr(last + 1) + " " + line.substr(7, last - 7);
    } else if (const std::size_t last = line.rfind(' '); last != std::string::npos &&
                                                         std::isdigit(static_cast<unsigned char>(line[last + 1]))) {
      line = line.substr(0, line.find(' ')) + " " + line.substr(last + 1) + line.substr(line.find(' '), last - line.find(' '));
    }
  }
  // The fields of a request that is never passed on (found malformed) are left out: the
  // engines stop passing them on at different points (see the top of this file).
  std::set<long> heads;
  for (const std::string& line : lines) {
    if (line.starts_with("head ")) heads.insert(stream_of(line));
  }
  std::erase_if(lines, [&](const std::string& line) {
    return line.starts_with("header ") && !heads.contains(stream_of(line));
  });
  std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
    return stream_of(a) < stream_of(b);
  });
  return lines;
}

// A step's frames with DATA summed per stream, each stream's frames in order (see the top
// of this file).
std::vector<std::string> normalized(const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  std::map<std::string, std::pair<std::size_t, bool>> data;
  for (const std::string& frame : frames) {
    if (!frame.starts_with("DATA ")) {
      out.push_back(frame);
      continue;
    }
    const std::size_t space = frame.find(' ', 5);
    auto& [bytes, end] = data[frame.substr(5, space - 5)];
    bytes += std::stoul(frame.substr(space + 1));
    end = end || frame.ends_with("end_stream");
  }
  for (const auto& [stream, sum] : data) {
    out.push_back("DATA " + stream + " " + std::to_string(sum.first) + (sum.second ? " end_stream" : ""));
  }
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return stream_of(a) < stream_of(b);
  });
  return out;
}

// Client frames, drawn at random from what clients send and what they get wrong.
class FrameGenerator {
 public:
  explicit FrameGenerator(std::uint32_t seed) : rng_(seed) {}

  std::string next() {
    switch (pick(16)) {
      case 0:
      case 1:
      case 2:
        return request(true);
      case 3:
      case 4:
        return request(false);
      case 5:
      case 6:
        return data();
      case 7:
        return window_update();
      case 8: {
        const std::uint32_t id = sending_stream();
        ended(id);
        return rst_stream_frame(id, pick(9));
      }
      case 9:
        return priority();
      case 10:
        return ping_frame(pick(5) == 0 ? "12345678" : "abcdefgh", pick(5) == 0);
      case 11:
        return settings();
      case 12:
        return frame(static_cast<std::uint8_t>(0xa0 + pick(10)), 0, some_stream(), "xyz");
      case 13:
        return trailers();
      case 14:
        return malformed_request();
      default:
        return at_fault();
    }
  }

 private:
  std::uint32_t pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }

  std::uint32_t new_stream() {
    const std::uint32_t id = next_id_;
    next_id_ += 2 * (1 + (pick(8) == 0 ? 1 : 0));
    opened_.push_back(id);
    return id;
  }
  std::uint32_t some_stream() { return opened_.empty() ? 1 : opened_[pick(static_cast<std::uint32_t>(opened_.size()))]; }

  // Mostly a stream whose request the client has not ended, so that sequences go on; now
  // and then any stream.
  std::uint32_t sending_stream() {
    if (sending_.empty() || pick(20) == 0) return some_stream();
    return sending_[pick(static_cast<std::uint32_t>(sending_.size()))];
  }
  void ended(std::uint32_t id) { std::erase(sending_, id); }

  std::string request(bool end_stream) {
    Fields fields = get_request("/p" + std::to_string(pick(1000)));
    if (!end_stream) {
      fields[0].second = "POST";
      if (pick(2) == 0) fields.emplace_back("content-length", std::to_string(pick(3) * 1000));
    }
    if (pick(3) == 0) fields.emplace_back("accept", "text/html");
    if (pick(4) == 0) fields.emplace_back("te", "trailers");
    const std::uint32_t id = new_stream();
    if (!end_stream) sending_.push_back(id);
    const std::string block = block_of(fields);
    const std::uint8_t end = end_stream ? flag::end_stream : 0;
    if (pick(4) == 0) {  // split into CONTINUATION frames
      const std::size_t cut = block.size() / 2;
      return frame(0x1, end, id, block.substr(0, cut)) +
             frame(0x9, flag::end_headers, id, block.substr(cut));
    }
    if (pick(6) == 0) {  // padded, with priority fields
      return frame(0x1, end | flag::end_headers | flag::padded | flag::priority, id,
                   std::string(1, '\x03') + u32(0) + "\x10" + block + std::string(3, '\0'));
    }
    return frame(0x1, end | flag::end_headers, id, block);
  }

  std::string data() {
    if (sending_.empty()) return request(false);
    const std::uint32_t id = sending_stream();
    const std::size_t sizes[] = {0, 1, 1000, 1000, 2000, 16384};
    std::string payload(sizes[pick(6)], 'd');
    const bool end = pick(3) == 0;
    if (end) ended(id);
    if (pick(5) == 0) {  // padded, within the frame size
      if (payload.size() > 16000) payload.resize(16000);
      return frame(0x0, flag::padded | (end ? flag::end_stream : 0), id,
                   std::string(1, '\x05') + payload + std::string(5, '\0'));
    }
    return data_frame(id, payload, end);
  }

  // Never on itself: that is one of the listed differences.
  std::string priority() {
    const std::uint32_t id = some_stream();
    const std::uint32_t on = some_stream();
    return priority_frame(id, on == id ? 0 : on);
  }

  std::string trailers() {
    if (sending_.empty()) return request(false);
    const std::uint32_t id = sending_stream();
    ended(id);
    return headers_frame(id, {{"x-checksum", "abc"}},
                         flag::end_headers | (pick(4) == 0 ? 0 : flag::end_stream));
  }

  std::string window_update() {
    const std::uint32_t increments[] = {1, 1000, 65535, 0x7fffffff};
    return window_update_frame(some_stream(), increments[pick(4)]);
  }

  std::string settings() {
    const std::uint32_t windows[] = {0, 100, 65535, 200000};
    std::string parameters;
    if (pick(2) == 0) parameters += setting(SettingId::initial_window_size, windows[pick(4)]);
    if (pick(3) == 0) parameters += setting(SettingId::header_table_size, pick(2) * 4096);
    if (pick(3) == 0) parameters += setting(SettingId::max_frame_size, 16384 + pick(2) * 10000);
    return settings_frame(parameters);
  }

  std::string malformed_request() {
    static const std::vector<Fields> faults = {
        {{":method", "GET"}, {":path", "/"}},
        {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":status", "200"}},
        {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"Upper", "x"}},
        {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"connection", "close"}},
        {{":method", "GET"}, {":scheme", "https"}, {"x", "y"}, {":path", "/"}},
        {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"te", "gzip"}},
        {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"content-length", "x"}},
        {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"content-length", "3"}},
        {{":method", "GET"}, {":scheme", "https"}, {":path", ""}},
        {{":method", "GET"}, {":method", "GET"}, {":scheme", "https"}, {":path", "/"}},
    };
    return headers_frame(new_stream(), faults[pick(static_cast<std::uint32_t>(faults.size()))]);
  }

  // Frames that end the connection; rare, so that sequences go on a while.
  std::string at_fault() {
    if (pick(4) != 0) return ping_frame();
    switch (pick(5)) {
      case 0:
        return data_frame(next_id_ + 10, "x");  // idle stream
      case 1:
        return headers_frame(1, get_request());  // reuses a closed or open stream
      case 2:
        return rst_stream_frame(next_id_ + 10, 8);
      case 3:
        return frame(0x1, flag::end_headers, new_stream(), "\xff\xff\xff\xff\xff\xff");
      case 4:
        return window_update_frame(0, pick(2));  // 0, or past the largest window
      default:
        return ping_frame();
    }
  }

  std::mt19937 rng_;
  std::uint32_t next_id_ = 1;
  std::vector<std::uint32_t> opened_;
  std::vector<std::uint32_t> sending_;
};

std::string last_frames(const std::vector<std::string>& sent) {
  std::string out;
  for (std::size_t i = sent.size() > 4 ? sent.size() - 4 : 0; i < sent.size(); ++i) {
    out += "\n  " + sent[i].substr(0, 300);
  }
  return out;
}

// Changes one byte of the payloads in `input` (frames whole, their heads left alone: a
// frame cut short only shows that ours passes a field block on once it is whole).
void mutate_payload(std::string& input, std::mt19937& random) {
  std::vector<std::size_t> payload_bytes;
  for (std::size_t at = 0; at + frame_head_size <= input.size();) {
    const std::size_t length = (std::uint8_t(input[at]) << 16) | (std::uint8_t(input[at + 1]) << 8) |
                               std::uint8_t(input[at + 2]);
    for (std::size_t i = 0; i < length; ++i) payload_bytes.push_back(at + frame_head_size + i);
    at += frame_head_size + length;
  }
  if (payload_bytes.empty()) return;
  input[payload_bytes[random() % payload_bytes.size()]] = static_cast<char>(random());
}

// A listed difference in this step: a SETTINGS frame whose initial window takes a stream's
// window past 2^31 - 1 ends the connection in ours (RFC 9113 6.9.2) and resets only that
// stream in libnghttp2.
bool listed_difference(const std::string& input, const SimulatedSession& ours,
                       const SimulatedSession& reference) {
  const bool settings = input.size() > 3 && input[3] == '\x04';
  const auto has = [](const std::vector<std::string>& frames, std::string_view prefix,
                      std::string_view suffix) {
    return std::any_of(frames.begin(), frames.end(), [&](const std::string& frame) {
      return frame.starts_with(prefix) && frame.ends_with(suffix);
    });
  };
  return settings && has(ours.frames, "GOAWAY", "FLOW_CONTROL_ERROR") &&
         has(reference.frames, "RST_STREAM", "FLOW_CONTROL_ERROR");
}

// Runs the sequences of `seeds` through both engines and compares each step; with `mutate`,
// one byte of the payload of one frame in each sequence is changed at random.
void compare_engines(std::uint32_t first_seed, std::uint32_t seeds, bool mutate) {
  std::size_t steps = 0;
  std::size_t ended = 0;
  for (std::uint32_t seed = first_seed; seed < first_seed + seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SimulatedSession reference(make_nghttp2_codec);
    SimulatedSession ours(make_own_codec);
    ASSERT_NE(reference.codec, nullptr);
    FrameGenerator generator(seed);
    std::mt19937 mutator(seed);
    const int mutated_step = static_cast<int>(mutator() % 40);
    std::vector<std::string> sent;
    // The connection's window is opened wide at once, so that only the streams' own windows
    // hold data back and the order of turns between streams shows in nothing compared.
    std::string input = client_start() + window_update_frame(0, max_window_size - 65535);
    for (int i = 0; i < 60; ++i) {
      const bool reference_goes_on = reference.step(input);
      const bool ours_goes_on = ours.step(input);
      ++steps;
      if (listed_difference(input, ours, reference)) {
        ++ended;
        break;
      }
      ASSERT_EQ(per_stream(ours.lines), per_stream(reference.lines))
          << "after " << last_frames(sent) << "\nour frames " << ::testing::PrintToString(ours.frames)
          << "\nits frames " << ::testing::PrintToString(reference.frames);
      ASSERT_EQ(normalized(ours.frames), normalized(reference.frames))
          << "after " << last_frames(sent);
      ASSERT_EQ(ours.codec->finished(), reference.codec->finished());
      ours.lines.clear();
      reference.lines.clear();
      ours.frames.clear();
      reference.frames.clear();
      if (!reference_goes_on || !ours_goes_on) {
        ++ended;
        break;
      }
      input = generator.next();
      if (mutate && i == mutated_step) mutate_payload(input, mutator);
      sent.push_back(printable({reinterpret_cast<const std::uint8_t*>(input.data()), input.size()}));
    }
  }
  // The sequences reach far: most run many steps before a fault ends them.
  EXPECT_GT(steps, seeds * 20);
  std::printf("%zu steps, %zu sequences ended by a connection error\n", steps, ended);
}

TEST(CodecDifferentialTest, GeneratedSequencesGetTheSameEventsAndAnswers) {
  compare_engines(1, 300, false);
}

TEST(CodecDifferentialTest, MutatedSequencesGetTheSameEventsAndAnswers) {
  compare_engines(1000, 300, true);
}

struct Difference {
  const char* what;
  // After the preface, SETTINGS and a request opened on stream 1; the output is taken after
  // each step.
  std::vector<std::string> steps;
  std::string ours;   // the last frame each engine writes
  std::string reference;
};

// Each listed difference, shown: the same input, and what each engine answers.
TEST(CodecDifferentialTest, TheListedDifferencesAreTheOnlyOnesAndStayAsListed) {
  std::string continuations = frame(0x1, 0, 3, block_of(get_request()));
  for (std::size_t i = 0; i <= limits::http2_max_continuations; ++i) continuations += frame(0x9, 0, 3, "");
  // Read one by one, each answer taken: only the count of frames that move nothing
  // forward ends the connection.
  const std::vector<std::string> pings(limits::http2_max_frames_without_progress + 1, ping_frame());
  std::string unanswered_pings;
  for (const std::string& ping : pings) unanswered_pings += ping;
  const std::vector<Difference> differences = {
      {"answers queued past the bound", {unanswered_pings}, "GOAWAY last=1 ENHANCE_YOUR_CALM",
       "GOAWAY last=1 PROTOCOL_ERROR"},
      {"HEADERS that depend on their own stream",
       {frame(0x1, flag::end_headers | flag::end_stream | flag::priority, 3,
              u32(3) + "\x0f" + block_of(get_request()))},
       "RST_STREAM 3 PROTOCOL_ERROR", "GOAWAY last=1 PROTOCOL_ERROR"},
      {"too many CONTINUATION frames", {continuations}, "GOAWAY last=3 ENHANCE_YOUR_CALM",
       "GOAWAY last=3 PROTOCOL_ERROR"},
      {"an initial window that takes a stream's past 2^31-1",
       {window_update_frame(1, max_window_size - 65535) +
        settings_frame(setting(SettingId::initial_window_size, 65536))},
       "GOAWAY last=1 FLOW_CONTROL_ERROR", "RST_STREAM 1 FLOW_CONTROL_ERROR"},
      {"frames that move nothing forward", pings, "GOAWAY last=1 ENHANCE_YOUR_CALM",
       "PING ack 12345678"},
  };
  for (const Difference& difference : differences) {
    SCOPED_TRACE(difference.what);
    SimulatedSession reference(make_nghttp2_codec);
    SimulatedSession ours(make_own_codec);
    for (SimulatedSession* session : {&reference, &ours}) {
      session->step(client_start() + headers_frame(1, get_request(), flag::end_headers));
      session->frames.clear();
      for (const std::string& step : difference.steps) {
        if (!session->step(step)) break;
      }
      ASSERT_FALSE(session->frames.empty());
    }
    EXPECT_EQ(ours.frames.back(), difference.ours);
    EXPECT_EQ(reference.frames.back(), difference.reference);
  }
}

}  // namespace
}  // namespace stavora::http2
