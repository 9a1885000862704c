// What a run of git may change beyond the public run_git: for the components of this library
// and their tests, not part of the installed interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "common/git/git.h"
#include "common/os/process.h"

namespace orvo::git {

struct RunOptions {
  // Applied over this process's environment for git alone; this process's stays as it is.
  os::Environment env;
  // Nobody watches the run, so nothing may ask a person: git gets GIT_TERMINAL_PROMPT=0, ssh
  // SSH_ASKPASS_REQUIRE=never, the credential manager GCM_INTERACTIVE=never, and the desktop
  // session's SSH_ASKPASS and a GUI's GIT_ASK_YESNO are removed. An explicit GIT_ASKPASS or
  // core.askPass, and credential helpers that answer from their store, work as before. Applied
  // before `env`, which may set any of these names again.
  bool unattended = true;
  // When set, the run is also cut (as at `limit`, a Timeout) once this long has passed without a
  // byte on git's standard output or error; `limit` stays the cap on the whole run. For work
  // whose length nobody can tell but whose progress shows (a fetch with --progress).
  std::optional<std::chrono::nanoseconds> quiet_limit = std::nullopt;
  // A stop asked for here ends the run as its limit does (SIGTERM, the grace, SIGKILL), with
  // Timeout; asked for before the run, nothing starts and the run is that Timeout.
  std::stop_token stop;
  // Called with git's process id once git runs, before its output is read; on the calling thread.
  std::function<void(std::uint32_t)> on_start;
};

// run_git of git.h with `options`; the public one passes none of these changes: the caller's
// environment as it is (`unattended` false).
tl::expected<std::string, GitError> run_git(std::span<const std::string> args,
                                            std::optional<std::string_view> input,
                                            std::chrono::nanoseconds limit,
                                            const RunOptions& options);

}  // namespace orvo::git
