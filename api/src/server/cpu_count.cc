#include "server/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace stavora::server {

namespace {

// The cgroup v2 path of this process, from /proc/self/cgroup ("0::/some/path").
std::optional<std::string> cgroup2_path() {
  std::ifstream file("/proc/self/cgroup");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

// The smallest whole number of CPUs any cpu.max quota on the way to the root grants.
std::optional<std::size_t> cgroup2_quota() {
  auto path = cgroup2_path();
  if (!path) return std::nullopt;
  std::optional<std::size_t> quota;
  std::string dir = *path;
  for (;;) {
    std::ifstream file("/sys/fs/cgroup" + dir + "/cpu.max");
    std::string max_text;
    long long period = 0;
    if (file >> max_text >> period && max_text != "max" && period > 0) {
      const long long limit = std::stoll(max_text) / period;
      const auto cpus = static_cast<std::size_t>(std::max(1LL, limit));
      quota = quota ? std::min(*quota, cpus) : cpus;
    }
    if (dir.empty() || dir == "/") break;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return quota;
}

// cgroup v1: cpu.cfs_quota_us / cpu.cfs_period_us of the cpu controller's mount.
std::optional<std::size_t> cgroup1_quota() {
  std::ifstream quota_file("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
  std::ifstream period_file("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
  long long quota = 0;
  long long period = 0;
  if (!(quota_file >> quota) || !(period_file >> period) || quota <= 0 || period <= 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(std::max(1LL, quota / period));
}

}  // namespace

std::optional<std::size_t> usable_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  std::size_t count = static_cast<std::size_t>(CPU_COUNT(&set));
  if (count == 0) return std::nullopt;
  try {
    if (auto quota = cgroup2_quota()) {
      count = std::min(count, *quota);
    } else if (auto quota1 = cgroup1_quota()) {
      count = std::min(count, *quota1);
    }
  } catch (const std::exception&) {
    // An unreadable quota leaves the affinity count standing.
  }
  return count;
}

}  // namespace stavora::server
