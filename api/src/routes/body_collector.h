// Reads a request body whole, decoded by its content coding and bounded in size, before
// the request is forwarded. A body that is too large or cannot be decoded is answered
// here, without any upstream contact; it is never dropped silently.
#pragma once

#include <expected>
#include <string>

#include "common/task.h"
#include "http/request_body.h"
#include "http/request_head.h"
#include "http/response.h"
#include "routes/body_budget.h"

namespace stavora::routes {

// The decoded body, or the answer that refuses it. While it is collected, the body holds
// its share of the worker's `budget`; one the budget cannot cover is refused with 503.
common::Task<std::expected<std::string, http::Response>> collect_body(
    const http::RequestHead& head, http::RequestBody& body, BodyBudget& budget);

}  // namespace stavora::routes
