// The working memory of one HTTP/1.x request: the input buffer, the response head being
// written, and the request head. A connection holds it only while it serves a request;
// between requests it goes back to its worker's pool, so an idle keep-alive connection
// costs no more than its socket.
//
// Threads: a pool belongs to the thread that uses it (one per worker).
#pragma once

#include <memory>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "http/request_head.h"

namespace stavora::http1 {

struct RequestScratch {
  boost::beast::flat_buffer input;
  std::string output;
  http::RequestHead head;
};

// Scratch for a request on this thread: a pooled one when there is one.
std::unique_ptr<RequestScratch> take_request_scratch();
// Gives scratch back to this thread's pool, or frees it when the pool is full. Buffers
// grown beyond their usual size are freed rather than kept.
void return_request_scratch(std::unique_ptr<RequestScratch> scratch);

}  // namespace stavora::http1
