// The time stamps of the stored sync record: RFC 3339 texts in UTC with whole seconds and "Z".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "../export.h"

namespace orvo::sync {

// The instant an RFC 3339 date-time names, with any offset: YYYY-MM-DD "T" hh:mm:ss, an optional
// fraction of the second (dropped, not rounded), then "Z" or +hh:mm / -hh:mm; "T" and "Z" in
// either case. Second 60 (a leap second) counts as the first second of the next minute. Anything
// else, white space around it included, gives nothing.
ORVO_COMMON_EXPORT std::optional<std::chrono::sys_seconds> parse_timestamp(std::string_view text);

// The current UTC time as RFC 3339 with whole seconds and "Z", e.g. 2025-01-31T08:15:00Z.
ORVO_COMMON_EXPORT std::string now_rfc3339();

// `timestamp` (RFC 3339, any offset) plus `delay`, in the form of now_rfc3339. A text that
// does not parse comes back unchanged.
ORVO_COMMON_EXPORT std::string add_seconds_to_timestamp(std::string_view timestamp,
                                                        std::chrono::seconds delay);

}  // namespace orvo::sync
