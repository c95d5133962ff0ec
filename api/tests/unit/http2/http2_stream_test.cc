// The states of an HTTP/2 stream and of its request body under the events the connection
// feeds them: legal sequences end where they must, illegal ones are refused without
// changing anything.
#include "http2/http2_stream.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace stavora::http2 {

void PrintTo(StreamState state, std::ostream* out) { *out << name_of(state); }
void PrintTo(BodyState state, std::ostream* out) { *out << name_of(state); }

namespace {

enum class Event { end_stream, reset, close, discard };

void apply(Stream& stream, Event event) {
  switch (event) {
    case Event::end_stream:
      stream.end_stream_received();
      break;
    case Event::reset:
      stream.reset_sent(8);
      break;
    case Event::close:
      stream.close();
      break;
    case Event::discard:
      stream.discard_body();
      break;
  }
}

struct Case {
  std::vector<Event> events;
  StreamState state;
  BodyState body;
  std::optional<std::size_t> refused_at = std::nullopt;  // index of the illegal event
};

TEST(Http2StreamTest, EventsMoveTheStatesOnlyAlongTheirTables) {
  using enum Event;
  const Case cases[] = {
      {{end_stream}, StreamState::half_closed_remote, BodyState::ended},
      {{end_stream, close}, StreamState::closed, BodyState::ended},
      {{reset}, StreamState::reset, BodyState::failed},
      {{close}, StreamState::closed, BodyState::failed},
      // The client's END_STREAM crossed our RST_STREAM: the body stays broken.
      {{reset, end_stream}, StreamState::reset, BodyState::failed},
      {{end_stream, reset, close}, StreamState::closed, BodyState::ended},
      {{discard, end_stream, reset}, StreamState::reset, BodyState::discarding},
      {{end_stream, discard, close}, StreamState::closed, BodyState::discarding},
      // Illegal: nothing follows the close, END_STREAM comes once, a stream is reset once,
      // a body is discarded once and never after it failed.
      {{close, reset}, StreamState::closed, BodyState::failed, 1},
      {{close, end_stream}, StreamState::closed, BodyState::failed, 1},
      {{close, close}, StreamState::closed, BodyState::failed, 1},
      {{end_stream, end_stream}, StreamState::half_closed_remote, BodyState::ended, 1},
      {{reset, reset}, StreamState::reset, BodyState::failed, 1},
      {{discard, discard}, StreamState::open, BodyState::discarding, 1},
      {{reset, discard}, StreamState::reset, BodyState::failed, 1},
  };
  boost::asio::io_context io;
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::Message() << "case of " << test.events.size() << " events, state "
                                      << name_of(test.state) << ", body " << name_of(test.body));
    Stream stream(1, io.get_executor());
    for (std::size_t i = 0; i < test.events.size(); ++i) {
      if (test.refused_at == i) {
        EXPECT_THROW(apply(stream, test.events[i]), IllegalTransition);
      } else {
        apply(stream, test.events[i]);
      }
    }
    EXPECT_EQ(stream.state(), test.state);
    EXPECT_EQ(stream.body_state(), test.body);
  }
}

TEST(Http2StreamTest, AResetIsRememberedAfterTheStreamCloses) {
  boost::asio::io_context io;
  Stream reset(1, io.get_executor());
  reset.reset_sent(0);
  reset.close();
  EXPECT_TRUE(reset.reset_by_server());

  Stream left(3, io.get_executor());
  left.close();
  EXPECT_FALSE(left.reset_by_server());
}

}  // namespace
}  // namespace stavora::http2
