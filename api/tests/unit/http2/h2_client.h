// A small blocking HTTP/2 client for the session tests: libnghttp2 on the client side,
// over a real TCP connection, with everything it receives recorded per stream.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

namespace stavora::http2::testing_client {

// Filled by the callbacks of H2Client as frames arrive. Fields of later header blocks, such as
// trailers, are appended to the same list, while `headers_end_stream` keeps the value of the
// latest HEADERS frame.
struct StreamRecord {
  std::vector<std::pair<std::string, std::string>> headers;
  bool headers_end_stream = false;  // END_STREAM came on the HEADERS frame
  std::string body;
  std::vector<std::size_t> data_frames;  // payload sizes, in order
  bool data_end_stream = false;          // END_STREAM came on a DATA frame
  bool closed = false;
  std::uint32_t error_code = 0;  // of the stream's close (RST_STREAM code when reset)

  // Gives the first match in order of arrival, comparing case-sensitively. A missing field and one
  // with an empty value both give an empty string.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
};

// Frames move only inside `run_until`: it sends what the session has queued, waits for bytes and
// feeds them to nghttp2, whose callbacks fill `streams_`. `request` just queues, so a test submits
// first, then runs until its condition holds, then reads the records. The session keeps `this` as
// its user data, so the object must stay at one address.
class H2Client {
 public:
  // `fd`: a connected socket, owned from here on. `window`: the initial stream window the
  // client announces (flow control on what the server sends).
  explicit H2Client(int fd, std::int32_t window = 65535) : fd_(fd) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    // The client records what the server sends rather than judging it, and sends header
    // lists as large as a test asks for.
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_http_messaging(option, 1);
    nghttp2_option_set_max_send_header_block_length(option, 1 << 20);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    // The session has taken over the options and callbacks by now, so both helper objects can go
    // while it lives on.
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
                                                static_cast<std::uint32_t>(window)}};
    // This queues the SETTINGS frame; it leaves with the first flush, after the client's
    // connection preface.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  }
  // Closes without a GOAWAY: whatever is still queued in the session is dropped.
  ~H2Client() {
    nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Submits a request; a non-empty `body` is sent as DATA, in full, and ends the stream
  // unless `open_ended`.
  std::int32_t request(const std::string& method, const std::string& path,
                       std::vector<std::pair<std::string, std::string>> extra = {},
                       std::string body = {}, bool open_ended = false) {
    // `nva` holds pointers into the strings of `fields`, so it is built after the last push_back,
    // which could move them. nghttp2 copies names and values during the submit, so both vectors
    // may end with this call.
    std::vector<std::pair<std::string, std::string>> fields{
        {":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
    for (auto& field : extra) fields.push_back(std::move(field));
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                     reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    // The provider keeps a raw pointer to the upload and reads it during later flushes. Holding it
    // on the heap keeps that address valid when `uploads_` grows.
    auto upload = std::make_unique<Upload>();
    upload->data = std::move(body);
    upload->open_ended = open_ended;
    nghttp2_data_provider provider{};
    provider.source.ptr = upload.get();
    provider.read_callback = read_upload;
    // Without a provider the HEADERS frame itself ends the stream, so `open_ended` has no effect
    // when the body is empty. A negative result is an nghttp2 error code, not a stream.
    const std::int32_t id = nghttp2_submit_request(
        session_, nullptr, nva.data(), nva.size(), upload->data.empty() ? nullptr : &provider,
        nullptr);
    uploads_.push_back(std::move(upload));
    streams_[id];
    return id;
  }

  // Exchanges frames until `done` holds, the connection ends, or the time is up.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      // Flushing comes before waiting, or a queued request would never reach the server and the
      // poll would run out. A flush can also close a stream, hence the fresh look at `done` on
      // failure.
      if (!flush()) return done();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, where `done` and the deadline are
      // checked anew.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[16384];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // A receive error counts as the end of the connection too.
      if (n <= 0) {
        eof_ = true;
        return done();
      }
      // The callbacks run inside this call. Answers it queues, such as a SETTINGS acknowledgement,
      // go out with the next flush.
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<std::uint8_t*>(buffer),
                                   static_cast<std::size_t>(n)) < 0) {
        return done();
      }
    }
    // Sends what the last receive queued; its result doesn't matter, since `done` already holds.
    flush();
    return true;
  }

  bool finished(std::int32_t id) { return streams_[id].closed; }
  // An unknown id gets an empty record. References stay valid while other streams are added,
  // because std::map doesn't move its elements.
  StreamRecord& stream(std::int32_t id) { return streams_[id]; }
  bool eof() const { return eof_; }
  std::uint32_t goaway_code() const { return goaway_code_; }
  bool goaway_received() const { return goaway_received_; }
  nghttp2_session* session() { return session_; }
  int fd() const { return fd_; }

 private:
  struct Upload {
    std::string data;
    std::size_t sent = 0;
    bool open_ended = false;
  };

  // Returns true once nothing is left to send, false on a session or socket error. The bytes from
  // nghttp2 are valid until its next send call, so each chunk is written out completely before
  // asking for more.
  bool flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return n == 0;
      std::size_t written = 0;
      while (written < static_cast<std::size_t>(n)) {
        // MSG_NOSIGNAL turns writing to a closed connection into an error return; a SIGPIPE would
        // end the test process.
        const ssize_t w = ::send(fd_, data + written, static_cast<std::size_t>(n) - written,
                                 MSG_NOSIGNAL);
        if (w <= 0) return false;
        written += static_cast<std::size_t>(w);
      }
    }
  }

  static H2Client& of(void* user) { return *static_cast<H2Client*>(user); }

  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buffer,
                             std::size_t length, std::uint32_t* flags, nghttp2_data_source* source,
                             void*) {
    auto& upload = *static_cast<Upload*>(source->ptr);
    // Deferring parks the stream without ending it. An open-ended body of 5 bytes is returned by
    // the first call without EOF, and the next call lands here.
    if (upload.sent == upload.data.size()) return NGHTTP2_ERR_DEFERRED;  // open-ended
    const std::size_t n = std::min(length, upload.data.size() - upload.sent);
    std::memcpy(buffer, upload.data.data() + upload.sent, n);
    upload.sent += n;
    // Setting EOF along with the last bytes puts END_STREAM on the DATA frame that carries them.
    if (upload.sent == upload.data.size() && !upload.open_ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user) {
    of(user).streams_[frame->hd.stream_id].headers.emplace_back(
        std::string(reinterpret_cast<const char*>(name), name_length),
        std::string(reinterpret_cast<const char*>(value), value_length));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Client& client = of(user);
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        client.streams_[frame->hd.stream_id].headers_end_stream = end_stream;
        break;
      case NGHTTP2_DATA: {
        StreamRecord& record = client.streams_[frame->hd.stream_id];
        // The length from the frame head includes any padding, while `body` gets the data alone.
        record.data_frames.push_back(frame->hd.length);
        record.data_end_stream = end_stream;
        break;
      }
      case NGHTTP2_GOAWAY:
        client.goaway_received_ = true;
        client.goaway_code_ = frame->goaway.error_code;
        break;
      default:
        break;
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t length, void* user) {
    of(user).streams_[id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
    StreamRecord& record = of(user).streams_[id];
    record.closed = true;
    record.error_code = error_code;
    return 0;
  }

  int fd_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, StreamRecord> streams_;
  std::vector<std::unique_ptr<Upload>> uploads_;
  bool eof_ = false;
  bool goaway_received_ = false;
  std::uint32_t goaway_code_ = 0;
};

}  // namespace stavora::http2::testing_client
