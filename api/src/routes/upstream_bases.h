// The upstream base URLs of one worker's route groups. The environment is read on every
// request, so that a changed variable takes effect with the next request; what follows from
// the value alone (is it UTF-8, what are its parts) is worked out again only when the
// value's bytes differ from the last request's.
//
// Threads: one per worker application, used only on that worker's thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "forward/target_url.h"
#include "routes/route_table.h"

namespace stavora::routes {

class UpstreamBases {
 public:
  UpstreamBases();
  UpstreamBases(const UpstreamBases&) = delete;
  UpstreamBases& operator=(const UpstreamBases&) = delete;

  // The base URL of `group`, one of the table's, as its variable now gives it. Valid until
  // the next call.
  const forward::UpstreamBase& current(const RouteGroup& group);

 private:
  struct Entry {
    std::string variable;      // the group's variable name, for getenv
    bool known = false;        // `base` has been worked out
    bool set = false;          // the variable was set when it was
    std::string value;         // its exact bytes then
    forward::UpstreamBase base;
  };

  std::array<Entry, route_group_count> entries_;
};

}  // namespace stavora::routes
