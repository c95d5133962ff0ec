// The serving half of the start-up routine: binds the listener, logs its listening line,
// creates the server instance with its workers, and serves until a termination signal has
// stopped it. Any failure before serving begins ends the routine with its error.
#pragma once

#include <expected>

#include <boost/asio/thread_pool.hpp>

#include "common/startup_error.h"

namespace stavora::main {

std::expected<void, common::StartupError> serve(boost::asio::thread_pool& runtime);

}  // namespace stavora::main
