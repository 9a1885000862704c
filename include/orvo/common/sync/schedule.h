// When the next pull may run, by the stored sync record: what a caller that pulls on a timer
// asks before each pull. Pure functions of the record they are given; nothing here reads the
// settings file or the clock.
#pragma once

#include <chrono>
#include <optional>

#include "../app_settings/app_settings.h"
#include "../export.h"

namespace orvo::sync {

// The earliest time of the next attempt: `next_retry_after_ts` as parse_timestamp reads it.
// Absent when the record has no retry time, or one that does not parse (a text written by hand,
// say): such a text holds no time to wait for. Says nothing of the state.
ORVO_COMMON_EXPORT std::optional<std::chrono::sys_seconds> next_attempt(
    const app_settings::SyncSettings& settings);

// Whether a pull on a timer should run at `now`: the state is Enabled, and next_attempt is
// absent or not after `now`. Every other state says not to:
//   - Unset and RemindLater: the user has not opted in yet, and a pull sets their edits aside;
//   - Declined: the user said no;
//   - Failing: the remote reported the repository as missing, which no retry mends; the state
//     stays until someone enables sync again, as a successful pull leaves it.
// A pull that the user asks for runs whatever this says.
ORVO_COMMON_EXPORT bool is_due(const app_settings::SyncSettings& settings,
                               std::chrono::sys_seconds now);

}  // namespace orvo::sync
