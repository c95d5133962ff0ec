// A file descriptor with one owner: closed when its owner goes, unless released first.
// Used where a descriptor lives outside Asio (a file being read, a listening socket before
// its server adopts it), so that every path out closes it.
#pragma once

#include <utility>

#include <unistd.h>

namespace stavora::common {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() { close(); }

  // The descriptor, or -1 when there is none.
  int fd() const noexcept { return fd_; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  void close() noexcept {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd_ = -1;
};

}  // namespace stavora::common
