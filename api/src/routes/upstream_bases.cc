/*
 * Keeps each group's parsed upstream base and parses again only when its environment variable has
 * changed.
 */
#include "routes/upstream_bases.h"

#include <cstdlib>
#include <string_view>

namespace stavora::routes {

UpstreamBases::UpstreamBases() {
  const auto groups = route_groups();
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    entries_[i].variable = groups[i].env_var;
  }
}

const forward::UpstreamBase& UpstreamBases::current(const RouteGroup& group) {
  // The index is a pointer distance, so `group` must be an element of route_groups(), never a
  // copy.
  Entry& entry = entries_[static_cast<std::size_t>(&group - route_groups().data())];
  const char* value = std::getenv(entry.variable.c_str());
  const bool set = value != nullptr;
  // An unset and an empty variable both store "", so the set flag tells them apart.
  if (entry.known && entry.set == set && (!set || std::string_view(value) == entry.value)) {
    return entry.base;
  }
  entry.known = true;
  entry.set = set;
  entry.value = set ? value : "";
  entry.base = forward::read_upstream_base(base_url_for(group, value));
  return entry.base;
}

}  // namespace stavora::routes
