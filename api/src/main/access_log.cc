#include "main/access_log.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include "common/utf8.h"
#include "http/limits.h"
#include "main/access_record.h"
#include "main/logger.h"

namespace stavora::main {

namespace {

constexpr int standard_error = 2;

// A worker's line buffer is given back after an unusually long record rather than kept.
constexpr std::size_t kept_line_capacity = 16 * 1024;

// Formats each finished request of one worker into the worker's buffer. Connections are of
// no interest to the access log.
class AccessLogObserver final : public http::RequestObserver {
 public:
  AccessLogObserver(AccessLog& log, std::shared_ptr<AccessLogBuffer> buffer)
      : log_(log), buffer_(std::move(buffer)) {}

  ~AccessLogObserver() override {
    buffer_->retire();
    log_.wake_writer();
  }

  void request_finished(const http::RequestRecord& record) noexcept override {
    try {
      line_.clear();
      append_access_record(line_, record);
    } catch (...) {
      return;  // out of memory: the record is lost, the request is not disturbed
    }
    if (buffer_->append(line_) == AccessLogBuffer::Appended::kept_writer_wanted) {
      log_.wake_writer();
    }
    if (line_.capacity() > kept_line_capacity) std::string().swap(line_);
  }

  void connection_opened(http::Protocol) noexcept override {}
  void connection_closed(http::Protocol) noexcept override {}

 private:
  AccessLog& log_;
  std::shared_ptr<AccessLogBuffer> buffer_;
  std::string line_;
};

// The longest run of whole lines at the start of `lines` that one write(2) to a pipe keeps
// in one piece (PIPE_BUF bytes), or the first line alone when it is longer.
std::size_t atomic_run(std::string_view lines) noexcept {
  if (lines.size() <= PIPE_BUF) return lines.size();
  std::size_t end = lines.rfind('\n', PIPE_BUF - 1);
  if (end == std::string_view::npos) end = lines.find('\n');
  return end == std::string_view::npos ? lines.size() : end + 1;
}

}  // namespace

std::expected<std::unique_ptr<AccessLog>, common::StartupError> AccessLog::from_environment() {
  const char* setting = std::getenv(variable);
  if (setting == nullptr || *setting == '\0') return nullptr;
  std::string path;
  common::UniqueFd file;
  if (std::string_view(setting) != "stderr") {
    path = setting;
    file = common::UniqueFd(
        ::open(setting, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
    if (file.fd() < 0) return std::unexpected(common::StartupError::os(errno));
  }
  std::unique_ptr<AccessLog> log(new AccessLog(std::move(file), std::move(path)));
  try {
    log->start_writer();
  } catch (const std::system_error& e) {
    return std::unexpected(common::StartupError::os(e.code().value()));
  }
  return log;
}

AccessLog::AccessLog(common::UniqueFd file, std::string path)
    : path_(std::move(path)), file_(std::move(file)) {
  spare_.reserve(limits::access_log_buffer_bytes);
}

AccessLog::~AccessLog() {
  writer_loop_.stop();
  if (writer_.joinable()) writer_.join();
  flush_all();
}

void AccessLog::start_writer() {
  schedule_flush();
  // Only a log file is reopened; otherwise SIGHUP keeps its default action.
  if (!path_.empty()) {
    hangup_.emplace(writer_loop_, SIGHUP);
    watch_hangup();
  }
  writer_ = std::thread([this] { writer_loop_.run(); });
}

std::unique_ptr<http::RequestObserver> AccessLog::worker_observer() {
  auto buffer = std::make_shared<AccessLogBuffer>(limits::access_log_buffer_bytes);
  {
    const std::lock_guard lock(buffers_mutex_);
    buffers_.push_back(buffer);
  }
  return std::make_unique<AccessLogObserver>(*this, std::move(buffer));
}

std::uint64_t AccessLog::dropped_records() const {
  const std::lock_guard lock(buffers_mutex_);
  std::uint64_t total = dropped_by_retired_ + dropped_by_writer_.load(std::memory_order_relaxed);
  for (const auto& buffer : buffers_) total += buffer->dropped();
  return total;
}

void AccessLog::wake_writer() {
  try {
    boost::asio::post(writer_loop_, [this] { flush_all(); });
  } catch (...) {
    // Out of memory: the writer still comes at its interval.
  }
}

void AccessLog::schedule_flush() {
  flush_timer_.expires_after(limits::access_log_flush_interval);
  flush_timer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    flush_all();
    schedule_flush();
  });
}

void AccessLog::watch_hangup() {
  hangup_->async_wait([this](boost::system::error_code ec, int) {
    if (ec) return;
    reopen();
    watch_hangup();
  });
}

void AccessLog::reopen() {
  // What is buffered belongs to the file as it was; the new file starts with later records.
  flush_all();
  common::UniqueFd file(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  if (file.fd() < 0) {
    const int error = errno;
    STAVORA_LOG_WARN("Cannot reopen the access log {}: {}; it goes on to the file open before",
                     common::quoted(common::to_valid_utf8_lossy(path_)), std::strerror(error));
    return;
  }
  file_ = std::move(file);
}

void AccessLog::flush_all() {
  std::vector<std::shared_ptr<AccessLogBuffer>> buffers;
  {
    const std::lock_guard lock(buffers_mutex_);
    buffers = buffers_;
  }
  for (const auto& buffer : buffers) {
    // Checked before the take: a buffer retired by then receives nothing after it.
    const bool retired = buffer->retired();
    buffer->take(spare_);
    write_out(spare_);
    spare_.clear();
    if (!retired) continue;
    const std::lock_guard lock(buffers_mutex_);
    std::erase(buffers_, buffer);
    dropped_by_retired_ += buffer->dropped();
  }
}

void AccessLog::write_out(std::string_view lines) {
  if (!path_.empty()) {
    write_lines(file_.fd(), lines);
    return;
  }
  // Standard error is shared with the log lines, written by other threads: each write holds
  // whole lines, few enough that a pipe does not interleave them with another write.
  while (!lines.empty()) {
    const std::size_t run = atomic_run(lines);
    write_lines(standard_error, lines.substr(0, run));
    lines.remove_prefix(run);
  }
}

void AccessLog::write_lines(int fd, std::string_view lines) {
  if (lines.empty()) return;
  while (!lines.empty()) {
    const ssize_t written = ::write(fd, lines.data(), lines.size());
    if (written >= 0 || errno != EINTR) {
      if (written > 0) {
        lines.remove_prefix(static_cast<std::size_t>(written));
        continue;
      }
      // A full disk, an I/O error, a closed descriptor: what is left is lost. Its records
      // count as dropped (a record cut in the middle among them), and the first failure of
      // a run is told once.
      const int error = written < 0 ? errno : ENOSPC;
      dropped_by_writer_.fetch_add(static_cast<std::uint64_t>(std::ranges::count(lines, '\n')),
                                   std::memory_order_relaxed);
      if (!writing_fails_) {
        writing_fails_ = true;
        STAVORA_LOG_WARN("Cannot write the access log: {}; records are dropped until writing "
                         "works again",
                         std::strerror(error));
      }
      return;
    }
  }
  if (writing_fails_) {
    writing_fails_ = false;
    STAVORA_LOG_INFO("The access log is written again");
  }
}

}  // namespace stavora::main
