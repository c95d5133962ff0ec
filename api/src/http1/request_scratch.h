// The working memory of one HTTP/1.x request: the input buffer, the response head being
// written, and the request head. A connection holds it while it serves a request; between
// requests it goes back to its worker's pool, so an idle keep-alive connection costs no more
// than its socket, unless the pool lets a busy client's connection keep it.
//
// Threads: a pool belongs to one worker, which lends it to the connections it serves; it is
// used only on that worker's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "http/request_head.h"

namespace stavora::http1 {

struct RequestScratch {
  boost::beast::flat_buffer input;
  std::string output;
  http::RequestHead head;
};

class ScratchPool {
 public:
  ScratchPool() = default;
  ScratchPool(const ScratchPool&) = delete;
  ScratchPool& operator=(const ScratchPool&) = delete;

  // Scratch for a request: a pooled one when there is one.
  std::unique_ptr<RequestScratch> take();
  // Takes scratch back, or frees it when the pool is full. Buffers grown beyond their usual
  // size are freed rather than kept.
  void give_back(std::unique_ptr<RequestScratch> scratch);
  // Whether an idle connection may keep `scratch` until its next request: scratch of its
  // usual size, while few enough are lent out.
  bool may_keep_between_requests(const RequestScratch& scratch) const noexcept;

 private:
  std::vector<std::unique_ptr<RequestScratch>> kept_;
  std::size_t lent_ = 0;
};

}  // namespace stavora::http1
