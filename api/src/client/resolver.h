// Host name resolution through the system resolver, run on the runtime pool so that a
// slow lookup never blocks a worker. The result comes back on the waiting worker. A
// waiter that is cancelled (its request timed out) is released at once; the lookup's late
// result is then dropped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/task.h"

namespace stavora::client {

struct ResolveResult {
  bool cancelled = false;
  std::string error;  // the resolver's text when the lookup failed
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

common::Task<ResolveResult> resolve(boost::asio::thread_pool& pool,
                                              std::string host, std::uint16_t port,
                                              boost::asio::cancellation_slot cancel);

}  // namespace stavora::client
