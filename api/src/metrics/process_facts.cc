/*
 * Reads facts about the running process from the kernel and writes them to an exposition as metric
 * families. The helpers return an empty optional when a source cannot be opened or parsed, and
 * write_process_families turns that into an absent family. No state is kept between calls, so a
 * scrape reads everything afresh.
 */
#include "metrics/process_facts.h"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace stavora::metrics {

namespace {

struct StatFields {
  double cpu_seconds = 0;
  double start_seconds_since_boot = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t resident_bytes = 0;
};

// Reads up to end of file instead of asking for a size first, because files under /proc report a
// size of zero.
std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// /proc/self/stat: the fields after the command name, which is in parentheses and may hold
// anything, spaces and parentheses included, so the fields start after the last ')'.
std::optional<StatFields> read_stat() {
  const auto text = read_file("/proc/self/stat");
  if (!text) return std::nullopt;
  const std::size_t end_of_name = text->rfind(')');
  if (end_of_name == std::string::npos) return std::nullopt;
  // For "7 (a) b) S 1" the rest is " S 1", so fields[0] is the state, field 3.
  std::istringstream rest(text->substr(end_of_name + 1));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  // Field n of proc(5) is fields[n - 3]: utime 14, stime 15, starttime 22, vsize 23, rss 24.
  if (fields.size() < 22) return std::nullopt;
  // Unchecked index: the size test above covers fields up to 24, which is fields[21]. Text that is
  // no number gives 0.
  const auto number = [&](std::size_t field) {
    std::uint64_t value = 0;
    const std::string& f = fields[field - 3];
    std::from_chars(f.data(), f.data() + f.size(), value);
    return value;
  };
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (ticks <= 0 || page <= 0) return std::nullopt;
  StatFields out;
  // Clock ticks to seconds: 200 user and 50 system ticks at 100 per second give 2.5.
  out.cpu_seconds = static_cast<double>(number(14) + number(15)) / static_cast<double>(ticks);
  out.start_seconds_since_boot = static_cast<double>(number(22)) / static_cast<double>(ticks);
  out.virtual_bytes = number(23);
  // The kernel counts resident memory in pages: 1000 pages of 4096 bytes are 4096000 bytes.
  out.resident_bytes = number(24) * static_cast<std::uint64_t>(page);
  return out;
}

// The boot time in seconds since the epoch, from the `btime` line of /proc/stat.
std::optional<std::uint64_t> boot_time() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("btime ")) continue;
    std::uint64_t value = 0;
    // The 6 skips "btime " with its space; a value that does not parse lets the search go on.
    const auto [end, ec] = std::from_chars(line.data() + 6, line.data() + line.size(), value);
    if (ec == std::errc()) return value;
  }
  return std::nullopt;
}

// The entries of /proc/self/fd, less the one the listing itself has open.
std::optional<std::int64_t> open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", which are no descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;
}

void gauge(Exposition& out, std::string_view name, std::string_view help, double value) {
  out.family(name, "gauge", help);
  out.sample(name, {}, value);
}

}  // namespace

void write_process_families(Exposition& out) {
  if (const auto stat = read_stat()) {
    out.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    out.sample("process_cpu_seconds_total", {}, stat->cpu_seconds);
    // The start time needs both sources, so without a boot time this family alone is left out.
    // Boot at 1000 and a start 2.5 seconds later give 1002.5.
    if (const auto booted = boot_time()) {
      gauge(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
            static_cast<double>(*booted) + stat->start_seconds_since_boot);
    }
    gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
          static_cast<double>(stat->virtual_bytes));
    gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
          static_cast<double>(stat->resident_bytes));
  }
  if (const auto open = open_descriptors()) {
    gauge(out, "process_open_fds", "Number of open file descriptors.", static_cast<double>(*open));
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // The soft limit, the one that is enforced. An unlimited one is shown as -1, not as the huge
    // integer that stands for it.
    gauge(out, "process_max_fds", "Maximum number of open file descriptors.",
          limit.rlim_cur == RLIM_INFINITY ? -1.0 : static_cast<double>(limit.rlim_cur));
  }
}

}  // namespace stavora::metrics
