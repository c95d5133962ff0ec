// The process's own facts, under the names and in the units every Prometheus client library
// exports them: start time, CPU seconds, resident and virtual memory, open and maximum file
// descriptors. Read from /proc and the resource limits at each scrape; a fact that cannot be
// read is left out rather than shown wrong.
#pragma once

#include "metrics/exposition.h"

namespace stavora::metrics {

void write_process_families(Exposition& out);

}  // namespace stavora::metrics
