// fmt's formatter for GitError, in a header of its own so that git.h, and every file that
// includes it, does without fmt's headers. The form is that of operator<< in git.h.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "../export.h"
#include "git.h"

template <>
struct fmt::formatter<orvo::git::GitError> : fmt::formatter<std::string_view> {
  ORVO_COMMON_EXPORT fmt::format_context::iterator format(const orvo::git::GitError& error,
                                                          fmt::format_context& ctx) const;
};
