// What one client connection holds of its worker's shared pools. A pool checks a request
// against the connection's share as well as against its own total, so one connection (an
// HTTP/2 connection with all its streams) is refused beyond its share instead of shutting
// every other client out of the pool.
//
// Threads: owned by its connection, used only on the worker's thread.
#pragma once

#include <cstddef>

namespace stavora::http {

struct ConnectionShares {
  std::size_t body_bytes = 0;  // of the worker's request body budget
};

}  // namespace stavora::http
