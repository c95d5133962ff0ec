// The access log: one JSON line per finished request (main/access_record.h), written to
// standard error or appended to a file, as ACCESS_LOG says. Unset or empty: no access log.
//
// Each worker formats its records on its own thread into its own bounded buffer
// (main/access_log_buffer.h); one writer thread for the process takes the buffers when one
// passes half full and at a short interval anyway, and writes them with write(2), whole
// lines only, so no record is split or mixed with another or with a log line. A slow disk
// fills the buffers, and records that find no room are dropped and counted; it never holds
// a worker up. When the log is a file, SIGHUP makes the writer reopen it by its name (log
// rotation); what was buffered before goes to the file it was meant for.
//
// Threads: `from_environment` and the destructor on the main thread; `worker_observer` on
// a worker's thread; `dropped_records` on any.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/startup_error.h"
#include "common/unique_fd.h"
#include "http/request_observer.h"
#include "main/access_log_buffer.h"

namespace stavora::main {

class AccessLog {
 public:
  // The environment variable that configures the access log.
  static constexpr const char* variable = "ACCESS_LOG";

  // No access log when the variable is unset or empty. A file that cannot be opened for
  // appending is a start-up error. The writer thread is running on return.
  static std::expected<std::unique_ptr<AccessLog>, common::StartupError> from_environment();

  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;
  // Stops the writer and writes out everything still buffered. Every observer must be gone.
  ~AccessLog();

  // The observer for one worker, with a buffer of its own.
  std::unique_ptr<http::RequestObserver> worker_observer();

  // Records dropped because a worker's buffer was full, over all workers so far, or because
  // writing them failed (a full disk, an I/O error).
  std::uint64_t dropped_records() const;

  // For the observers: asks the writer to come soon.
  void wake_writer();

 private:
  // `path` is empty for standard error.
  AccessLog(common::UniqueFd file, std::string path);

  void start_writer();
  void schedule_flush();
  void watch_hangup();
  void reopen();
  void flush_all();
  void write_out(std::string_view lines);
  void write_lines(int fd, std::string_view lines);

  // The file's name, empty for standard error.
  const std::string path_;
  common::UniqueFd file_;  // written by the writer thread only

  // Buffers of the running workers, and of workers gone whose lines are not written yet.
  mutable std::mutex buffers_mutex_;
  std::vector<std::shared_ptr<AccessLogBuffer>> buffers_;
  std::uint64_t dropped_by_retired_ = 0;

  std::atomic<std::uint64_t> dropped_by_writer_{0};
  bool writing_fails_ = false;  // the writer's: the last write failed

  std::string spare_;  // the writer's empty buffer, exchanged for a full one
  boost::asio::io_context writer_loop_{1};
  boost::asio::steady_timer flush_timer_{writer_loop_};
  std::optional<boost::asio::signal_set> hangup_;
  std::thread writer_;
};

}  // namespace stavora::main
