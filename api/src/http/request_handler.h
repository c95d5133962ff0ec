// The seam between the front ends and the application: each front end turns the requests
// it reads into a head and a pull body and asks a request handler for the response. The
// worker owns one handler (its application) and lends it to every connection it serves.
#pragma once

#include "common/task.h"
#include "http/request_body.h"
#include "http/request_head.h"
#include "http/response.h"

namespace stavora::http {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;

  // The response to one request. The handler may read `body` (valid until the response is
  // returned); what it leaves unread is the front end's to drain or to give up on.
  virtual common::Task<Response> handle(const RequestHead& head,
                                                  RequestBody& body) = 0;
};

}  // namespace stavora::http
