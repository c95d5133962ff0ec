// The frame layer against libnghttp2, the reference: what a libnghttp2 client sends (padding,
// priorities, field blocks long enough for CONTINUATION frames, every control frame) our
// reader reads as the frames libnghttp2 says it sent, however the stream is cut; and what
// our writer writes, a libnghttp2 client takes as the frames we meant, without a fault.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include "hpack_reference.h"
#include "http2/frame_reader.h"
#include "http2/frame_writer.h"

namespace stavora::http2 {
namespace {

// One frame as both sides can tell it: a field block counts as one HEADERS frame.
struct Seen {
  std::uint8_t type = 0;
  std::uint32_t stream_id = 0;
  bool end_stream = false;
  std::uint32_t length = 0;  // DATA only, padding included
  // What this holds depends on the type: the data without padding, the field lines after any
  // priority line, or a control frame's values as text. It is compared as a plain string, so both
  // readings must format it alike.
  std::string detail;
  bool operator==(const Seen&) const = default;
  // Lets gtest print a mismatch. The type is widened to int because a uint8_t would print as a
  // character, and the detail is cut to 200 bytes because bodies and field values here run to tens
  // of thousands.
  friend std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << int{seen.type} << " on " << seen.stream_id << (seen.end_stream ? " end" : "")
               << " length " << seen.length << ": " << seen.detail.substr(0, 200);
  }
};

std::string fields_text(const nghttp2_nv* nva, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    // The text is appended by explicit length, one "name: value" line per field, so nothing
    // depends on a terminating NUL.
    text.append(reinterpret_cast<const char*>(nva[i].name), nva[i].namelen) += ": ";
    text.append(reinterpret_cast<const char*>(nva[i].value), nva[i].valuelen) += "\n";
  }
  return text;
}

// Must give the same line format as the overload above, because fields decoded on our side are
// compared with fields listed by libnghttp2.
std::string fields_text(const TestFields& fields) {
  std::string text;
  for (const TestField& field : fields) text += field.name + ": " + field.value + "\n";
  return text;
}

// The weight is the real one, 1 to 256, as libnghttp2 reports it, not the wire byte, which is one
// less. Stream 0 with weight 32 and the exclusive flag gives "priority 0/32 exclusive".
std::string priority_text(std::uint32_t depends_on, int weight, bool exclusive) {
  return "priority " + std::to_string(depends_on) + "/" + std::to_string(weight) +
         (exclusive ? " exclusive" : "") + "\n";
}

// The result only points into the two strings, which must live until the submit call returns; with
// NGHTTP2_NV_FLAG_NONE libnghttp2 makes its own copies there. A temporary such as "/a" lasts to
// the end of the full request() expression, which is long enough. The const_cast is there because
// the struct's pointers are not const.
nghttp2_nv nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

// A libnghttp2 client that records every frame it sends and receives.
class ReferenceClient {
 public:
  ReferenceClient() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, on_begin_frame);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_select_padding_callback(callbacks, select_padding);
    // The session takes a copy of the callback table, so the table can be deleted right after. It
    // also keeps `this` as the user data handed to the callbacks, so the client must stay at one
    // address while the session lives.
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
  }
  ~ReferenceClient() { nghttp2_session_del(session_); }

  nghttp2_session* get() const { return session_; }

  // What the client has to send.
  std::string output() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      // One call may return just part of the pending bytes, and the pointer holds only until the
      // next call, so the bytes are copied out and the call repeated until it returns 0. A
      // negative result is a library error, which fails the test and ends the loop. The first
      // output of a client session starts with the connection preface.
      const auto size = nghttp2_session_mem_send(session_, &data);
      EXPECT_GE(size, 0);
      if (size <= 0) return out;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
  }

  // A request whose body is `body`, sent as DATA.
  std::int32_t request(const nghttp2_priority_spec* priority, std::vector<nghttp2_nv> nva,
                       const std::string* body) {
    nghttp2_data_provider provider{};
    provider.read_callback = read_body;
    // Without a provider the HEADERS frame itself ends the stream; with one, the last DATA frame
    // does.
    const std::int32_t id = nghttp2_submit_request(session_, priority, nva.data(), nva.size(),
                                                   body ? &provider : nullptr, nullptr);
    // The id is known only after the submit, but nothing reads the body until output() makes the
    // library build DATA frames, so registering it here is in time. Only a pointer is kept: the
    // string must outlive the sending.
    if (body) bodies_[id] = {body, 0};
    return id;
  }

  bool padding = false;
  std::vector<Seen> sent;
  std::vector<Seen> received;
  // Heads as they arrive, including those of CONTINUATION frames, which `received` does not show
  // because libnghttp2 reports a whole field block as one HEADERS frame.
  std::vector<nghttp2_frame_hd> heads_received;

 private:
  // A request body: how much of it went into DATA frames, and how much of that libnghttp2
  // has reported sent.
  struct Body {
    const std::string* text = nullptr;
    // Advanced by read_body when the library asks for data, while `reported` is advanced by
    // on_frame_send. They are kept apart because a frame is filled before it is reported.
    std::size_t sent = 0;
    std::size_t reported = 0;
  };

  static ReferenceClient& of(void* user_data) { return *static_cast<ReferenceClient*>(user_data); }

  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf,
                           std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                           void* user_data) {
    Body& body = of(user_data).bodies_[stream_id];
    const std::size_t n = std::min(length, body.text->size() - body.sent);
    std::memcpy(buf, body.text->data() + body.sent, n);
    body.sent += n;
    // EOF makes the library put END_STREAM on this DATA frame. It is set together with the last
    // bytes, so no empty DATA frame has to follow.
    if (body.sent == body.text->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static ssize_t select_padding(nghttp2_session*, const nghttp2_frame* frame,
                                std::size_t max_payload, void* user_data) {
    // The callback returns the whole payload length wanted, so returning the frame's own length
    // means no padding.
    if (!of(user_data).padding) return static_cast<ssize_t>(frame->hd.length);
    // Adds 1 to 40 bytes, varying with stream and length but the same on each run. A 100-byte
    // payload on stream 3 gives (21 + 100) % 40 = 1, so 102 bytes are asked for. The result is
    // capped at max_payload, so a frame that is already full gets less or none.
    const std::size_t padded = frame->hd.length + 1 + (frame->hd.stream_id * 7 + frame->hd.length) % 40;
    return static_cast<ssize_t>(std::min(padded, max_payload));
  }

  // A frame as libnghttp2 hands it over; `data` is the DATA frame's data.
  static Seen describe_frame(const nghttp2_frame& frame, std::string fields, std::string data) {
    // The length stays 0 except for DATA: a field block may be spread over several frames, and its
    // wire length is not compared.
    Seen seen{frame.hd.type, static_cast<std::uint32_t>(frame.hd.stream_id),
              (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0, 0, {}};
    switch (frame.hd.type) {
      case NGHTTP2_DATA:
        // This length counts the padding, as flow control does, while `data` holds none of it.
        seen.length = static_cast<std::uint32_t>(frame.hd.length);
        seen.detail = std::move(data);
        break;
      case NGHTTP2_HEADERS:
        if (frame.hd.flags & NGHTTP2_FLAG_PRIORITY) {
          seen.detail = priority_text(static_cast<std::uint32_t>(frame.headers.pri_spec.stream_id),
                                      frame.headers.pri_spec.weight, frame.headers.pri_spec.exclusive);
        }
        seen.detail += fields;
        break;
      case NGHTTP2_PRIORITY:
        seen.detail = priority_text(static_cast<std::uint32_t>(frame.priority.pri_spec.stream_id),
                                    frame.priority.pri_spec.weight, frame.priority.pri_spec.exclusive);
        break;
      case NGHTTP2_RST_STREAM: seen.detail = std::to_string(frame.rst_stream.error_code); break;
      case NGHTTP2_SETTINGS:
        // ACK and END_STREAM are the same flag bit, 0x1, so on SETTINGS and PING the value
        // computed above would wrongly mark an ack as the end of a stream.
        seen.end_stream = false;
        if (frame.hd.flags & NGHTTP2_FLAG_ACK) seen.detail = "ack";
        for (std::size_t i = 0; i < frame.settings.niv; ++i) {
          seen.detail += std::to_string(frame.settings.iv[i].settings_id) + "=" +
                         std::to_string(frame.settings.iv[i].value) + "\n";
        }
        break;
      case NGHTTP2_PING:
        seen.end_stream = false;
        // The length is given because the eight bytes are arbitrary and may contain a NUL, as the
        // ping in the first test does.
        seen.detail.assign(reinterpret_cast<const char*>(frame.ping.opaque_data), 8);
        if (frame.hd.flags & NGHTTP2_FLAG_ACK) seen.detail += " ack";
        break;
      case NGHTTP2_GOAWAY:
        // GOAWAY debug data is left out here and in read_with_ours, so the tests do not compare
        // it.
        seen.detail = std::to_string(frame.goaway.last_stream_id) + " " +
                      std::to_string(frame.goaway.error_code);
        break;
      case NGHTTP2_WINDOW_UPDATE:
        seen.detail = std::to_string(frame.window_update.window_size_increment);
        break;
      default: break;
    }
    return seen;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    ReferenceClient& client = of(user_data);
    std::string fields;
    if (frame->hd.type == NGHTTP2_HEADERS) fields = fields_text(frame->headers.nva, frame->headers.nvlen);
    std::string data;
    if (frame->hd.type == NGHTTP2_DATA) {
      Body& body = client.bodies_[frame->hd.stream_id];
      // The frame passed to this callback carries no data bytes, so they are cut from the request
      // body instead. padlen includes the Pad Length byte, so the difference is pure data, and
      // `reported` marks where the next frame's share begins.
      const std::size_t size = frame->hd.length - frame->data.padlen;
      data = body.text->substr(body.reported, size);
      body.reported += size;
    }
    client.sent.push_back(describe_frame(*frame, fields, data));
    return 0;
  }

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* head, void* user_data) {
    of(user_data).heads_received.push_back(*head);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user_data) {
    // On receipt libnghttp2 does not fill the frame's own field list; it calls this once per
    // decoded field. The lines gather here by stream until on_frame_recv takes them.
    std::string& fields = of(user_data).fields_[frame->hd.stream_id];
    fields.append(reinterpret_cast<const char*>(name), namelen) += ": ";
    fields.append(reinterpret_cast<const char*>(value), valuelen) += "\n";
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                     const std::uint8_t* data, std::size_t length, void* user_data) {
    // One DATA frame may arrive in several chunks, so they are joined until the frame is complete.
    of(user_data).data_[stream_id].append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    ReferenceClient& client = of(user_data);
    std::string fields;
    if (frame->hd.type == NGHTTP2_HEADERS) fields = std::move(client.fields_[frame->hd.stream_id]);
    std::string data;
    if (frame->hd.type == NGHTTP2_DATA) data = std::move(client.data_[frame->hd.stream_id]);
    // Both entries are dropped once the frame is complete, so the next frame on the same stream
    // starts from empty text and not from a moved-from string.
    client.fields_.erase(frame->hd.stream_id);
    client.data_.erase(frame->hd.stream_id);
    client.received.push_back(describe_frame(*frame, fields, data));
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Body> bodies_;
  std::map<std::int32_t, std::string> fields_;
  std::map<std::int32_t, std::string> data_;
};

// What our reader makes of a stream, as Seen frames; field blocks decoded by libnghttp2.
std::vector<Seen> read_with_ours(const std::string& stream, std::mt19937& random) {
  // The server role, because the stream was written by a client and opens with the client preface.
  FrameReader reader(FrameReader::Role::server);
  // One inflater serves the whole stream: HPACK's dynamic table carries over from one field block
  // to the next, so blocks must be decoded in order and by the same object.
  ReferenceInflater inflater;
  std::vector<Seen> frames;
  // These three outlive each cut of the input, because a frame, a field block or a settings list
  // may begin in one cut and end in a later one.
  Seen current;
  std::string block;
  std::string settings;
  std::size_t at = 0;
  while (at < stream.size()) {
    // Cuts of 1 to 3000 bytes, the last one limited to what is left. Full DATA frames are larger
    // than that, so they are read in several pieces.
    const std::size_t size = std::min<std::size_t>(stream.size() - at, 1 + random() % 3000);
    std::span<const std::uint8_t> input = bytes_of(std::string_view(stream).substr(at, size));
    at += size;
    // next() moves `input` past what it used, so the loop drains one cut completely before the
    // next is made.
    for (FrameEvent event = reader.next(input); event.kind != FrameEventKind::need_input;
         event = reader.next(input)) {
      const std::uint32_t stream_id = event.stream_id;
      switch (event.kind) {
        case FrameEventKind::data:
          // The length is the frame's, padding included, and is taken once at the first piece;
          // later pieces only add data.
          if (event.first_piece) current = {NGHTTP2_DATA, stream_id, event.end_stream(), event.length, {}};
          current.detail.append(reinterpret_cast<const char*>(event.piece.data()), event.piece.size());
          if (event.last_piece) frames.push_back(current);
          break;
        case FrameEventKind::headers:
          if (event.first_piece) {
            current = {NGHTTP2_HEADERS, stream_id, event.end_stream(), 0, {}};
            if (event.has_priority) {
              current.detail = priority_text(event.priority.depends_on, event.priority.weight,
                                             event.priority.exclusive);
            }
          }
          // The fragment in a HEADERS frame is gathered just like those in CONTINUATION frames.
          // `current` keeps the stream end and priority of the HEADERS frame throughout.
          [[fallthrough]];
        case FrameEventKind::continuation:
          block.append(reinterpret_cast<const char*>(event.piece.data()), event.piece.size());
          // Both conditions are needed: last_piece ends one frame, end_headers the whole block. A
          // block cut short cannot be decoded and would leave the inflater's table out of step.
          if (event.last_piece && event.end_headers()) {
            const auto fields = inflater.inflate(bytes_of(block));
            EXPECT_TRUE(fields);
            if (fields) current.detail += fields_text(*fields);
            frames.push_back(current);
            block.clear();
          }
          break;
        case FrameEventKind::priority:
          frames.push_back({NGHTTP2_PRIORITY, stream_id, false, 0,
                            priority_text(event.priority.depends_on, event.priority.weight,
                                          event.priority.exclusive)});
          break;
        case FrameEventKind::rst_stream:
          frames.push_back({NGHTTP2_RST_STREAM, stream_id, false, 0, std::to_string(event.error_code)});
          break;
        case FrameEventKind::setting:
          // Entries come as separate events and are joined until settings_end, in the "id=value"
          // lines that describe_frame writes.
          settings += std::to_string(static_cast<int>(event.setting.id)) + "=" +
                      std::to_string(event.setting.value) + "\n";
          break;
        case FrameEventKind::settings_end:
          frames.push_back({NGHTTP2_SETTINGS, 0, false, 0, settings});
          settings.clear();
          break;
        case FrameEventKind::settings_ack: frames.push_back({NGHTTP2_SETTINGS, 0, false, 0, "ack"}); break;
        case FrameEventKind::ping:
          frames.push_back({NGHTTP2_PING, 0, false, 0,
                            std::string(reinterpret_cast<const char*>(event.ping_data.data()), 8) +
                                (event.ack() ? " ack" : "")});
          break;
        case FrameEventKind::goaway:
          frames.push_back({NGHTTP2_GOAWAY, 0, false, 0,
                            std::to_string(event.last_stream_id) + " " + std::to_string(event.error_code)});
          break;
        case FrameEventKind::window_update:
          frames.push_back({NGHTTP2_WINDOW_UPDATE, stream_id, false, 0,
                            std::to_string(event.window_increment)});
          break;
        // An error event, or any other kind the client should not cause, fails the test; the
        // frames read so far are returned so the comparison shows how far the reader got.
        default:
          ADD_FAILURE() << "unexpected event " << static_cast<int>(event.kind) << " "
                        << event.error_code;
          return frames;
      }
    }
  }
  return frames;
}

std::string unrepeated(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  // Picks from the 95 printable ASCII characters, space (32) to '~' (126). The fixed seed gives
  // the same text on each run, and with no repeating pattern a lost, doubled or misplaced piece
  // shows up in the comparison.
  for (char& c : out) c = static_cast<char>(' ' + random() % 95);
  return out;
}

TEST(FrameReferenceTest, ReadsWhatLibnghttp2Sends) {
  for (const bool padding : {false, true}) {
    SCOPED_TRACE(padding ? "padded" : "unpadded");
    ReferenceClient client;
    client.padding = padding;
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
                                               {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, 8192},
                                               {NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    ASSERT_EQ(nghttp2_submit_settings(client.get(), NGHTTP2_FLAG_NONE, settings, 4), 0);
    const std::string method = ":method", post = "POST", get = "GET", path = ":path",
                      scheme = ":scheme", https = "https", authority = ":authority",
                      host = "example.com", large = "x-large";
    // More than one DATA frame of the default 16,384-byte limit can hold, yet within the default
    // 65,535-byte window, so it goes out without any WINDOW_UPDATE from a server.
    const std::string body = unrepeated(50000, 1);
    // Long enough to force CONTINUATION: even at HPACK's shortest Huffman code, 5 bits a
    // character, it takes 25,000 bytes, over the 16,384-byte frame limit.
    const std::string large_value = unrepeated(40000, 2);
    nghttp2_priority_spec priority;
    nghttp2_priority_spec_init(&priority, 0, 32, 1);
    client.request(&priority,
                   {nv(method, post), nv(scheme, https), nv(authority, host), nv(path, "/a")},
                   &body);
    client.request(nullptr,
                   {nv(method, get), nv(scheme, https), nv(authority, host), nv(path, "/b"),
                    nv(large, large_value)},
                   nullptr);
    // The requests go out before the control frames are submitted, so that stream 3, the second
    // request, is already open when those frames name it.
    std::string stream = client.output();
    const std::uint8_t ping[8] = {'p', 'i', 'n', 'g', 0, 1, 2, 0xff};
    ASSERT_EQ(nghttp2_submit_ping(client.get(), NGHTTP2_FLAG_NONE, ping), 0);
    ASSERT_EQ(nghttp2_submit_window_update(client.get(), NGHTTP2_FLAG_NONE, 0, 100000), 0);
    ASSERT_EQ(nghttp2_submit_window_update(client.get(), NGHTTP2_FLAG_NONE, 3, 5000), 0);
    nghttp2_priority_spec_init(&priority, 1, 200, 0);
    ASSERT_EQ(nghttp2_submit_priority(client.get(), NGHTTP2_FLAG_NONE, 3, &priority), 0);
    ASSERT_EQ(nghttp2_submit_rst_stream(client.get(), NGHTTP2_FLAG_NONE, 3, NGHTTP2_CANCEL), 0);
    const std::string debug = "bye";
    ASSERT_EQ(nghttp2_submit_goaway(client.get(), NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR,
                                    reinterpret_cast<const std::uint8_t*>(debug.data()), debug.size()),
              0);
    stream += client.output();
    // Guards against a nearly empty recording, which could match without testing much.
    ASSERT_GT(client.sent.size(), 8u);

    for (unsigned seed = 0; seed < 20; ++seed) {
      SCOPED_TRACE(seed);
      std::mt19937 random(seed);
      // The expected list is what the client recorded as it sent, so the test does not rely on the
      // order in which the library sends submitted frames. Each seed cuts the same bytes
      // differently, with a fresh reader and inflater.
      EXPECT_EQ(read_with_ours(stream, random), client.sent);
    }
  }
}

TEST(FrameReferenceTest, Libnghttp2TakesWhatWeWrite) {
  for (const std::uint32_t client_max_frame : {16384u, 20000u}) {
    SCOPED_TRACE(client_max_frame);
    ReferenceClient client;
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_FRAME_SIZE, client_max_frame}};
    ASSERT_EQ(nghttp2_submit_settings(client.get(), NGHTTP2_FLAG_NONE, settings, 1), 0);
    const std::string method = ":method", get = "GET", path = ":path", scheme = ":scheme",
                      https = "https", authority = ":authority", host = "example.com";
    for (const char* target : {"/one", "/two"}) {
      client.request(nullptr, {nv(method, get), nv(scheme, https), nv(authority, host), nv(path, target)},
                     nullptr);
    }
    // The requests must really be sent, so that streams 1 and 3 are open for the responses.
    // Clearing the record leaves only the client's later answers for the last check.
    client.output();
    client.sent.clear();

    FrameWriter writer;
    writer.set_peer_max_frame_size(client_max_frame);
    // Shared by both responses, since the client decodes them with a single dynamic table.
    HpackEncoder encoder;
    // At 5 bits a character this is still 28,125 bytes, so the block needs CONTINUATION frames at
    // both frame sizes.
    const std::string large_value = unrepeated(45000, 3);
    // Splits unevenly at both limits: 16384 + 16384 + 7233, and 20000 + 20000 + 1.
    const std::string body = unrepeated(40001, 4);
    const std::vector<PlannedField> first = {{":status", "200"}, {"content-type", "text/plain"},
                                             {"x-large", large_value}};
    const std::vector<PlannedField> second = {{":status", "404"}, {"content-type", "text/plain"}};
    const std::vector<Setting> our_settings = {{SettingId::max_concurrent_streams, 100}};
    const std::array<std::uint8_t, 8> ping = {'o', 'u', 'r', ' ', 'p', 'i', 'n', 'g'};

    std::string out(1 << 18, '\0');
    std::span<std::uint8_t> room{reinterpret_cast<std::uint8_t*>(out.data()), out.size()};
    std::size_t at = 0;
    // SETTINGS must be the first frame a server sends. Each writer returns the number of bytes it
    // wrote, and `at` carries the total to the next call.
    at += FrameWriter::write_settings(our_settings, room.subspan(at));
    // The ack has to come before the large frames: libnghttp2 applies its own announced settings,
    // here the frame size limit, when they are acknowledged.
    at += FrameWriter::write_settings_ack(room.subspan(at));
    at += FrameWriter::write_ping(ping, false, room.subspan(at));
    at += writer.write_headers(1, false, first, encoder, room.subspan(at));
    at += writer.write_data(1, bytes_of(body), true, room.subspan(at));
    at += writer.write_headers(3, false, second, encoder, room.subspan(at));
    at += FrameWriter::write_rst_stream(3, ErrorCode::cancel, room.subspan(at));
    at += FrameWriter::write_window_update(0, 1000, room.subspan(at));
    at += FrameWriter::write_goaway(3, ErrorCode::no_error, "bye", room.subspan(at));
    out.resize(at);

    // Taking all the bytes is not enough to show success, since libnghttp2 can also consume input
    // after a protocol error and queue a GOAWAY. The frame list and the check of its answers below
    // cover that.
    ASSERT_EQ(nghttp2_session_mem_recv(client.get(), reinterpret_cast<const std::uint8_t*>(out.data()),
                                       out.size()),
              static_cast<ssize_t>(out.size()));
    const std::string first_fields = ":status: 200\ncontent-type: text/plain\nx-large: " + large_value + "\n";
    std::vector<Seen> expected = {
        {NGHTTP2_SETTINGS, 0, false, 0, "3=100\n"},
        {NGHTTP2_SETTINGS, 0, false, 0, "ack"},
        {NGHTTP2_PING, 0, false, 0, "our ping"},
        {NGHTTP2_HEADERS, 1, false, 0, first_fields},
    };
    for (std::size_t sent = 0; sent < body.size(); sent += client_max_frame) {
      const std::size_t size = std::min<std::size_t>(client_max_frame, body.size() - sent);
      // Only the last frame ends the stream: at a limit of 16384 the third starts at 32768, and
      // 32768 + 7233 = 40001.
      expected.push_back({NGHTTP2_DATA, 1, sent + size == body.size(), static_cast<std::uint32_t>(size),
                          body.substr(sent, size)});
    }
    expected.push_back({NGHTTP2_HEADERS, 3, false, 0, ":status: 404\ncontent-type: text/plain\n"});
    expected.push_back({NGHTTP2_RST_STREAM, 3, false, 0, "8"});
    expected.push_back({NGHTTP2_WINDOW_UPDATE, 0, false, 0, "1000"});
    expected.push_back({NGHTTP2_GOAWAY, 0, false, 0, "3 0"});
    EXPECT_EQ(client.received, expected);

    // The large block went in CONTINUATION frames of the client's size, the last one ending it.
    std::size_t continuations = 0;
    for (const nghttp2_frame_hd& head : client.heads_received) {
      EXPECT_LE(head.length, client_max_frame);
      if (head.type == NGHTTP2_CONTINUATION) ++continuations;
    }
    EXPECT_GE(continuations, 1u);
    // The client answers with acks only, no GOAWAY or reset of its own.
    client.output();
    for (const Seen& seen : client.sent) {
      // WINDOW_UPDATE is allowed because the library returns flow-control credit by itself, and
      // the 40,001 bytes received are over half the default window.
      EXPECT_TRUE(seen.type == NGHTTP2_SETTINGS || seen.type == NGHTTP2_PING ||
                  seen.type == NGHTTP2_WINDOW_UPDATE)
          << seen;
    }
  }
}

}  // namespace
}  // namespace stavora::http2
