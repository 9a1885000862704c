// orvo-sync: one pull of a working copy, or the stored sync record, from the command line.
// Everything it knows comes from the library's public headers.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/fatal.h"
#include "common/git/git.h"
#include "common/os/path.h"
#include "common/sync/failure.h"
#include "common/sync/schedule.h"
#include "common/sync/sync.h"
#include "common/sync/timestamp.h"
#include "common/version.h"

#include "arguments.h"
#include "options.h"
#include "stop_signals.h"
#include "terminal_text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvo::app_settings::SyncSettings;
using orvo::app_settings::SyncState;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// The exit statuses, numbered as sysexits.h numbers them.
constexpr int exit_ok = 0;
constexpr int exit_needs_person = 1;
constexpr int exit_usage = 64;          // EX_USAGE
constexpr int exit_internal = 70;       // EX_SOFTWARE
constexpr int exit_cannot_create = 73;  // EX_CANTCREAT
constexpr int exit_try_later = 75;      // EX_TEMPFAIL

using orvo_sync::PullOptions;
using orvo_sync::SetStateOptions;
using orvo_sync::StatusOptions;

// A path from the command line's UTF-8 (on POSIX, its bytes as they are).
fs::path path_from(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// A path as git takes it on the command line: UTF-8 (on POSIX the path's own bytes).
std::string git_argument(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

sys_seconds now() { return std::chrono::floor<seconds>(std::chrono::system_clock::now()); }

// "55 s", "4 min 5 s", "2 h 3 min", "3 d 1 h".
std::string duration_words(seconds d) {
  const long long s = d.count() < 0 ? 0 : d.count();
  const auto pair = [](long long big, std::string_view big_unit, long long small,
                       std::string_view small_unit) {
    return small == 0 ? fmt::format("{} {}", big, big_unit)
                      : fmt::format("{} {} {} {}", big, big_unit, small, small_unit);
  };
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return pair(s / 60, "min", s % 60, "s");
  if (s < 86400) return pair(s / 3600, "h", s % 3600 / 60, "min");
  return pair(s / 86400, "d", s % 86400 / 3600, "h");
}

// A stored time in UTC: the time of day alone when it is today's, else the whole stamp; a
// text that does not parse as it is.
std::string time_words(std::string_view stamp, sys_seconds today) {
  const auto t = orvo::sync::parse_timestamp(stamp);
  if (!t) return std::string(stamp);
  std::string utc = orvo::sync::add_seconds_to_timestamp(stamp, 0s);
  if (std::chrono::floor<std::chrono::days>(*t) != std::chrono::floor<std::chrono::days>(today)) {
    return utc;
  }
  return utc.substr(utc.find('T') + 1);
}

// The stored reason of a failure, in the words describe() gives the error it came from.
std::string reason_words(std::string_view reason) {
  using namespace orvo::git;
  const auto after = [&reason](std::string_view prefix) -> std::optional<std::string> {
    if (!reason.starts_with(prefix)) return std::nullopt;
    return std::string(reason.substr(prefix.size()));
  };
  if (reason == "spawn-failed") return describe(SpawnFailed{});
  if (reason == "timeout") return describe(Timeout{});
  if (reason == "remote-404") return "the remote repository was not found";
  if (auto text = after("nonzero: ")) return describe(Nonzero{std::move(*text)});
  if (auto text = after("io: ")) return "I/O error: " + *text;
  if (auto text = after("in-progress: ")) return describe(InProgress{std::move(*text)});
  return std::string(reason);
}

// Words for a person, with whatever came from git, the remote or the settings file in them.
void print_words_line(std::string_view line) {
  fmt::print("{}\n", escape_controls(line, Backslash::Kept));
}

void print_error(std::string_view message) {
  fmt::print(stderr, "orvo-sync: {}\n", escape_controls(message, Backslash::Kept));
}

std::string settings_file_words() { return git_argument(orvo::app_settings::settings_path()); }

// Why the stored record could not be read, naming the file and what to do.
std::string unreadable_words(const orvo::app_settings::ReadError& error) {
  using orvo::app_settings::ReadFault;
  const std::string file = settings_file_words();
  switch (error.fault) {
    case ReadFault::CannotRead:
      return fmt::format("the settings file {} cannot be read: {}", file, error.error.message());
    case ReadFault::NotJson:
      return fmt::format(
          "the settings file {} is not JSON with an object at the top (cut short, or a slip in an "
          "edit); mend it, or move it away to start afresh",
          file);
    case ReadFault::Undecodable:
      return fmt::format(
          "the \"sync\" member of the settings file {} does not decode (a state or value this "
          "version does not know); mend it by hand",
          file);
  }
  return "the sync record cannot be read";
}

// How a "failing" record came to be, and how to leave it. Only a missing remote sets the state,
// and a later pull that succeeds clears the failure fields but leaves the state as it is.
std::string failing_words(const SyncSettings& s, sys_seconds at) {
  if (s.last_failure_reason == "remote-404") {
    return fmt::format("failing since {}: the remote repository was not found",
                       s.last_failure_ts ? time_words(*s.last_failure_ts, at) : "a pull");
  }
  return "failing since a pull found the remote repository missing";
}

constexpr std::string_view enable_hint = "run 'orvo-sync enable' to turn automatic pulls on";
constexpr std::string_view failing_hint =
    "automatic pulls stay off until 'orvo-sync enable' turns them back on";

// Why `pull --if-due` would not pull now, for a record that is not Failing.
std::string not_due_words(const SyncSettings& settings, sys_seconds at) {
  if (settings.state != SyncState::Enabled) {
    return fmt::format("sync is {}; {}", orvo::app_settings::to_text(settings.state), enable_hint);
  }
  const auto next = orvo::sync::next_attempt(settings);
  return fmt::format("next try in {}", duration_words(next ? *next - at : 0s));
}

std::string step_words(orvo::sync::PullStep step, std::string_view branch) {
  using orvo::sync::PullStep;
  switch (step) {
    case PullStep::Start:
      return "the pull did not start";
    case PullStep::Recovery:
      return "repairing the rebase an earlier pull left unfinished failed";
    case PullStep::Fetch:
      return fmt::format("fetching '{}' from origin failed", branch);
    case PullStep::Stash:
      return "setting your edits aside failed";
    case PullStep::Rebase:
      return fmt::format("rebasing onto origin/{} failed", branch);
  }
  return "the pull failed";
}

// A failed pull: the words and the exit status.
struct Verdict {
  int code;
  std::string words;
};

bool contains_any(std::string_view text, std::initializer_list<std::string_view> marks) {
  return std::any_of(marks.begin(), marks.end(),
                     [text](std::string_view mark) { return text.find(mark) != text.npos; });
}

// A fetch that failed for a cause that passes by itself: the host or the network cannot be
// reached now. The texts are git's ("unable to connect to" a git:// host, whatever the system's
// error text after it), curl's (through git) and OpenSSH's.
bool remote_unreachable(std::string_view error_output) {
  if (orvo::sync::fetch_needs_person(error_output)) return false;
  return contains_any(
      error_output,
      {"Could not resolve host", "Could not resolve hostname",
       "Temporary failure in name resolution", "Connection refused", "Connection timed out",
       "Connection reset by peer", "Operation timed out", "Network is unreachable",
       "No route to host", "Failed to connect to", "unable to connect to", "returned error: 502",
       "returned error: 503", "returned error: 504"});
}

// The verdict on each kind of failure of one pull.
struct Judge {
  orvo::sync::PullStep step;
  const std::string& branch;
  const std::string& words;  // the step's words and the error's

  Verdict operator()(const orvo::git::InProgress&) const {
    return {exit_needs_person, "nothing was pulled: " + words.substr(words.find(": ") + 2) +
                                   "; finish or abort it first"};
  }
  Verdict operator()(const orvo::git::Timeout&) const {
    return {exit_try_later, words + "; the next pull tries again"};
  }
  // Passes once that pull ends; this one did nothing, at no step.
  Verdict operator()(const orvo::git::AnotherPull& another) const {
    return {exit_try_later, orvo::git::describe(orvo::git::GitError(another)) +
                                "; this pull did nothing, the next one tries again"};
  }
  Verdict operator()(const orvo::git::SpawnFailed&) const { return {exit_needs_person, words}; }
  Verdict operator()(const orvo::git::Nonzero& nonzero) const {
    if (step == orvo::sync::PullStep::Fetch && remote_unreachable(nonzero.stderr_text)) {
      return {exit_try_later, words + "; the next pull tries again"};
    }
    return {exit_needs_person, words};
  }
  Verdict operator()(const orvo::git::Io& io) const {
    if (step != orvo::sync::PullStep::Start) {
      // A lock that another program holds, or left: only a person can tell which.
      return {io.error == std::errc::device_or_resource_busy ? exit_needs_person : exit_internal,
              words};
    }
    // Before anything runs the pull refuses a branch name, or a folder git cannot be given.
    if (!orvo::sync::valid_branch_name(branch)) {
      return {exit_usage, fmt::format("'{}' is not a valid branch name", branch)};
    }
    return {exit_needs_person, words};
  }
};

Verdict failure_verdict(const orvo::sync::PullReport& report, const std::string& branch) {
  const std::string words =
      step_words(*report.failed_step, branch) + ": " + orvo::git::describe(*report.error);
  return std::visit(Judge{*report.failed_step, branch, words}, *report.error);
}

// The branch checked out in `directory`, or the words and status of why there is none to pull.
std::variant<std::string, Verdict> checked_out_branch(const fs::path& directory) {
  auto head = orvo::sync::checked_out_branch(directory);
  if (!head) {
    return Verdict{exit_needs_person,
                   fmt::format("cannot tell the branch checked out in {}: {}",
                               git_argument(directory), orvo::git::describe(head.error()))};
  }
  if (!*head) {
    return Verdict{exit_needs_person,
                   "HEAD is detached; check out the branch to sync it, or name it with -b"};
  }
  return std::move(**head);
}

// Said after the pull when its outcome could not be written down.
void tell_unrecorded(const orvo::sync::PullReport& report) {
  if (!report.record_error) return;
  const auto stored = orvo::app_settings::read_sync_settings();
  print_error("the outcome of this pull was not recorded: " +
              (stored ? report.record_error->message() : unreadable_words(stored.error())));
}

// The working copy: the current folder, then each -C taken from the one before, as git does.
tl::expected<fs::path, std::error_code> working_copy(const std::vector<std::string>& directories) {
  std::error_code error;
  fs::path directory = fs::current_path(error);
  if (error) return tl::unexpected(error);
  for (const std::string& d : directories) {
    if (!d.empty()) directory = orvo::os::joined_path(directory, path_from(d));
  }
  // Made absolute as the system does it, so that a network folder (\\server\share\...) and the
  // \\?\ forms stay the folders they name, and a drive's own current folder counts ("D:wc").
  return orvo::os::absolute_path(directory);
}

int pull(const PullOptions& options, const fs::path& directory, const std::stop_token& stop) {
  if (options.if_due) {
    const auto stored = orvo::app_settings::read_sync_settings();
    if (!stored) {
      print_error("cannot tell whether a pull is due: " + unreadable_words(stored.error()));
      return exit_needs_person;
    }
    const sys_seconds at = now();
    if (stored->state == SyncState::Failing) {
      print_error(
          fmt::format("not pulling: sync is {}; {}", failing_words(*stored, at), failing_hint));
      return exit_needs_person;
    }
    if (!orvo::sync::is_due(*stored, at)) {
      if (!options.quiet) print_words_line("not due: " + not_due_words(*stored, at));
      return exit_try_later;
    }
  }

  std::string branch;
  if (options.branch) {
    branch = *options.branch;
    // A detached HEAD is told as such, not as the step that trips over it; a rebase that an
    // earlier pull left stopped detaches HEAD too, and the pull repairs that.
    if (const auto head = orvo::sync::checked_out_branch(directory); head && !*head) {
      print_error(fmt::format("HEAD is detached; check out {} to sync it", branch));
      return exit_needs_person;
    }
  } else {
    auto found = checked_out_branch(directory);
    if (auto* verdict = std::get_if<Verdict>(&found)) {
      print_error(verdict->words);
      return verdict->code;
    }
    branch = std::move(std::get<std::string>(found));
  }

  orvo::sync::PullOptions pull_options;
  pull_options.stop = stop;
  const orvo::sync::PullReport report =
      orvo::sync::pull_branch_report(branch, directory, pull_options);
  // Stopped by a signal: main says so and exits with the signal's status.
  if (stop.stop_requested()) return exit_internal;
  if (!report.ok()) {
    const Verdict verdict = failure_verdict(report, branch);
    print_error(report.advice.empty() ? verdict.words : verdict.words + "; " + report.advice);
    tell_unrecorded(report);
    return verdict.code;
  }
  tell_unrecorded(report);
  if (options.quiet) return exit_ok;
  std::vector<std::string> parts;
  if (report.recovered_rebase) {
    parts.emplace_back("aborted the rebase an earlier pull left unfinished");
  }
  if (report.pulled_commits == 0) {
    parts.emplace_back("already up to date");
  } else {
    parts.push_back(fmt::format("pulled {} commit{}", report.pulled_commits,
                                report.pulled_commits == 1 ? "" : "s"));
  }
  if (report.stash_commit) {
    const std::string entry =
        orvo::sync::stash_entry(directory, *report.stash_commit).value_or(*report.stash_commit);
    parts.push_back(fmt::format(
        "your edits were set aside in {0}: see them with 'git stash show -p {0}', restore them "
        "with 'git stash apply {0}'",
        entry));
  }
  if (report.kept_ignored_commit) {
    const auto entry = orvo::sync::stash_entry(directory, *report.kept_ignored_commit);
    parts.push_back(fmt::format("ignored files where origin/{} now has files were kept in {}: {}",
                                branch,
                                entry.value_or("the stash, commit " + *report.kept_ignored_commit),
                                fmt::join(report.kept_ignored, ", ")));
  }
  print_words_line(fmt::format("{}", fmt::join(parts, "; ")));
  return exit_ok;
}

std::string escaped(std::string_view text) { return escape_controls(text, Backslash::Escaped); }

void print_porcelain(const SyncSettings& s, sys_seconds at) {
  const auto line = [](std::string_view key, const std::optional<std::string>& value) {
    fmt::print("{}={}\n", key, escaped(value.value_or("")));
  };
  fmt::print("state={}\n", orvo::app_settings::to_text(s.state));
  line("remote_url", s.remote_url);
  line("last_prompted_ts", s.last_prompted_ts);
  line("remind_after_ts", s.remind_after_ts);
  line("acked_ts", s.acked_ts);
  fmt::print("consecutive_failures={}\n", s.consecutive_failures);
  fmt::print("recovered_aborts={}\n", s.recovered_aborts);
  line("last_failure_ts", s.last_failure_ts);
  line("last_failure_reason", s.last_failure_reason);
  line("next_retry_after_ts", s.next_retry_after_ts);
  fmt::print("due={}\n", orvo::sync::is_due(s, at) ? "yes" : "no");
  const auto next = orvo::sync::next_attempt(s);
  fmt::print("next_attempt_in={}\n",
             next ? std::to_string(std::max<long long>(0, (*next - at).count())) : "");
  fmt::print("settings_file={}\n", escaped(git_argument(orvo::app_settings::settings_path())));
}

void print_words(const SyncSettings& s, sys_seconds at) {
  std::vector<std::string> parts;
  const bool failing = s.state == SyncState::Failing;
  parts.push_back(failing ? failing_words(s, at)
                          : std::string(orvo::app_settings::to_text(s.state)));
  // For a failing record whose reason the state's own words gave already, the count alone.
  const bool reason_told = failing && s.last_failure_reason == "remote-404";
  std::string failures;
  if (s.consecutive_failures == 0) {
    failures = s.last_failure_reason && !reason_told ? "last failure" : "no failures";
  } else if (s.consecutive_failures == 1) {
    failures = "1 failure";
  } else {
    failures = fmt::format("{} failures in a row", s.consecutive_failures);
  }
  if (!reason_told) {
    if (s.last_failure_ts) {
      failures += fmt::format("{} at {}", s.consecutive_failures == 0 ? "" : ", last",
                              time_words(*s.last_failure_ts, at));
    }
    if (s.last_failure_reason) failures += ": " + reason_words(*s.last_failure_reason);
  }
  if (!reason_told || s.consecutive_failures > 0) parts.push_back(std::move(failures));
  if (failing) {
    parts.emplace_back(failing_hint);
  } else if (s.state != SyncState::Enabled) {
    parts.push_back(fmt::format("no automatic pulls: {}", enable_hint));
  } else if (orvo::sync::is_due(s, at)) {
    parts.emplace_back("due now");
  } else {
    parts.push_back(not_due_words(s, at));
  }
  if (s.recovered_aborts > 0) {
    parts.push_back(fmt::format("{} unfinished rebase{} repaired so far", s.recovered_aborts,
                                s.recovered_aborts == 1 ? "" : "s"));
  }
  print_words_line(fmt::format("{}", fmt::join(parts, "; ")));
  print_words_line("settings file: " + settings_file_words());
}

int status(const StatusOptions& options) {
  const auto stored = orvo::app_settings::read_sync_settings();
  if (!stored) {
    // Never shown as the default record: that would read as "unset" with nothing failing.
    print_error(unreadable_words(stored.error()));
    return exit_needs_person;
  }
  if (options.porcelain) {
    print_porcelain(*stored, now());
  } else {
    print_words(*stored, now());
  }
  return exit_ok;
}

int set_state(const SetStateOptions& options) {
  const SyncState wanted = options.enable ? SyncState::Enabled : SyncState::Declined;
  SyncSettings before;
  const auto changed = orvo::app_settings::change_sync_settings([&](SyncSettings& stored) {
    before = stored;
    stored.state = wanted;
  });
  if (!changed) {
    const auto stored = orvo::app_settings::read_sync_settings();
    const std::string why =
        stored ? fmt::format("the settings file {} cannot be written: {}", settings_file_words(),
                             changed.error().message.empty() ? changed.error().error.message()
                                                             : changed.error().message)
               : unreadable_words(stored.error());
    print_error(fmt::format("sync was not {}: {}", options.enable ? "enabled" : "disabled", why));
    return exit_needs_person;
  }
  if (options.quiet) return exit_ok;
  const sys_seconds at = now();
  if (before.state == wanted) {
    print_words_line(fmt::format("sync was {} already", orvo::app_settings::to_text(wanted)));
  } else if (options.enable) {
    print_words_line(fmt::format(
        "sync enabled (it was {}); 'orvo-sync pull --if-due' pulls when the record says it is due",
        before.state == SyncState::Failing
            ? failing_words(before, at)
            : std::string(orvo::app_settings::to_text(before.state))));
  } else {
    print_words_line(fmt::format(
        "sync declined (it was {}); 'orvo-sync pull --if-due' skips until 'orvo-sync enable'",
        orvo::app_settings::to_text(before.state)));
  }
  return exit_ok;
}

int run(std::span<const std::string_view> args, std::stop_token stop) {
  auto parsed = orvo_sync::parse(args);
  if (const auto* usage = std::get_if<orvo_sync::UsageError>(&parsed)) {
    print_error(usage->message);
    fmt::print(stderr, "Try 'orvo-sync --help'.\n");
    return exit_usage;
  }
  const orvo_sync::Command& command = std::get<orvo_sync::Command>(parsed);
  struct Dispatch {
    const std::vector<std::string>& directories;
    std::stop_token stop;
    int operator()(const orvo_sync::Help&) const {
      fmt::print("{}", orvo_sync::help_text);
      return exit_ok;
    }
    int operator()(const orvo_sync::Version&) const {
      fmt::print("orvo-sync {}\n", ORVO_VERSION_STRING);
      return exit_ok;
    }
    // Only a pull has a working copy; the other commands take -C as git does, and ignore it.
    int operator()(const PullOptions& o) const {
      const auto directory = working_copy(directories);
      if (!directory) {
        print_error("cannot find the working copy's folder: " + directory.error().message());
        return exit_internal;
      }
      return pull(o, *directory, stop);
    }
    int operator()(const StatusOptions& o) const { return status(o); }
    int operator()(const SetStateOptions& o) const { return set_state(o); }
  };
  return std::visit(Dispatch{command.directories, std::move(stop)}, command.action);
}

}  // namespace

int main(int argc, char** argv) {
  // The library's one exception and whatever the standard library throws (no memory) end the
  // command with the internal error's status, never with an abort.
  try {
    // SIGTERM, SIGINT and SIGHUP stop the pull as its limit would; the exit is 128 + the signal.
    const StopOnSignals signals;
    const std::vector<std::string> texts = command_arguments(argc, argv);
    const std::vector<std::string_view> args(texts.begin(), texts.end());
    const int status = run(args, signals.token());
    if (const auto signal = signals.received()) {
      print_error(fmt::format("stopped by signal {}", *signal));
      return 128 + *signal;
    }
    return status;
  } catch (const orvo::FatalError& e) {
    // A home directory that cannot be made is the system's to mend (EX_CANTCREAT); one that
    // cannot even be named (no variable gives it) is a setup this command cannot work in.
    if (const fs::path home = e.path(); !home.empty()) {
      print_error(fmt::format("{} ({})", e.what(), git_argument(home)));
      return exit_cannot_create;
    }
    print_error(e.what());
  } catch (const std::exception& e) {
    print_error(std::string("internal error: ") + e.what());
  }
  return exit_internal;
}
