// The time stamps of the stored sync record: RFC 3339 texts in UTC with whole seconds and "Z".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace orvo::sync {

// The current UTC time as RFC 3339 with whole seconds and "Z", e.g. 2025-01-31T08:15:00Z.
std::string now_rfc3339();

// `timestamp` (RFC 3339, any offset) plus `delay`, in the form of now_rfc3339. A text that
// does not parse comes back unchanged.
std::string add_seconds_to_timestamp(std::string_view timestamp, std::chrono::seconds delay);

}  // namespace orvo::sync
