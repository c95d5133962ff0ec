// How a response goes out on an HTTP/2 stream: the header fields of its HEADERS frame and
// whether DATA frames follow. Pure: the session supplies the date and does the sending.
#pragma once

#include <string_view>
#include <vector>

#include "http/response.h"

namespace stavora::http2 {

enum class BodyKind {
  none,      // END_STREAM on the HEADERS frame, no DATA
  fixed,     // the std::string body, with its content-length
  streamed,  // the body stream, pulled piece by piece
};

// One header field as it goes out; it points into the plan's texts.
struct PlannedField {
  std::string_view name;
  std::string_view value;
};

struct ResponsePlan {
  // ":status" first, then the fields in the order written; names in lower case, one field
  // per value.
  std::vector<PlannedField> fields;
  BodyKind body = BodyKind::none;
  // The names and values of the fields, one after another. Its room is set before the
  // first text goes in, so the fields stay valid, also when the plan moves.
  std::vector<char> texts;
};

// The HTTP/2 form of `response`. Connection-scoped fields (connection, keep-alive, upgrade,
// proxy-connection, transfer-encoding, te) are dropped; a date field is added when the response
// has none. The content-length comes from the body, right after ":status": a body of known
// size gives its size (except with statuses 100, 102 and 204), a stream the length it
// announces, if any; a content-length among the header fields is never written. Statuses
// 100, 102 and 204, and any answer to a HEAD request, end the stream with the HEADERS frame.
ResponsePlan plan_response(const http::Response& response, bool head_request,
                           std::string_view date);

}  // namespace stavora::http2
