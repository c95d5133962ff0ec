// How many processors this process may use: its CPU affinity, further limited by a
// control-group CPU quota.
#pragma once

#include <cstddef>
#include <optional>

namespace stavora::server {

// Nothing when the number cannot be determined.
std::optional<std::size_t> usable_cpu_count();

}  // namespace stavora::server
