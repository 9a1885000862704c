// orvo-sync: one pull of a working copy, or the stored sync record, from the command line.
// Everything it knows comes from the library's public headers.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/fatal.h"
#include "common/git/git.h"
#include "common/os/path.h"
#include "common/sync/schedule.h"
#include "common/sync/sync.h"
#include "common/sync/timestamp.h"
#include "common/version.h"

#include "arguments.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvo::app_settings::SyncSettings;
using orvo::app_settings::SyncState;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// The exit statuses, numbered as sysexits.h numbers them.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 64;     // EX_USAGE
constexpr int exit_internal = 70;  // EX_SOFTWARE
constexpr int exit_not_due = 75;   // EX_TEMPFAIL

// The git commands of the command itself (not of the pull) get the pull's own step limit.
constexpr auto git_limit = 30s;

constexpr std::string_view help_text =
    R"(Usage: orvo-sync pull [-C DIR] [-b BRANCH] [--if-due] [-q]
       orvo-sync status [--porcelain]
       orvo-sync --help | --version

Pulls BRANCH from "origin" into the working copy in DIR without relying on upstream tracking,
and keeps the outcome in the sync record of settings.json in the home directory (ORVO_HOME,
else the platform's default).

pull        One pull. Your uncommitted edits and untracked files are set aside in git's stash
            first; a rebase that an earlier pull left unfinished is aborted.
  -C DIR      the working copy (default: the current folder)
  -b BRANCH   the branch (default: the branch checked out in DIR)
  --if-due    pull only if the record says so: sync is enabled and its retry time has passed
  -q          print nothing on success or when skipped; failures are still told on stderr
status      The sync record in words.
  --porcelain one key=value line per field, always the same keys in the same order; an absent
              value is empty; "\", line feed, carriage return, tab and other control characters
              in values are written as \\, \n, \r, \t and \xHH

Exit status: 0 pulled or up to date (or the status printed), 1 the pull failed, 64 wrong usage,
70 internal error (such as no home directory), 75 skipped because the pull is not due.
)";

struct Help {};
struct Version {};
struct PullOptions {
  std::optional<std::string> directory;
  std::optional<std::string> branch;
  bool if_due = false;
  bool quiet = false;
};
struct StatusOptions {
  bool porcelain = false;
};
using Command = std::variant<Help, Version, PullOptions, StatusOptions>;

struct UsageError {
  std::string message;
};

std::variant<Command, UsageError> parse(std::span<const std::string_view> args) {
  for (const std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") return Help{};
  }
  if (args.empty()) return UsageError{"no command given"};
  if (args.size() == 1 && args[0] == "--version") return Version{};
  const std::string_view name = args[0];
  args = args.subspan(1);
  if (name == "pull") {
    PullOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string_view arg = args[i];
      if (arg == "-C" || arg == "-b") {
        if (i + 1 == args.size()) return UsageError{fmt::format("{} needs a value", arg)};
        (arg == "-C" ? options.directory : options.branch) = std::string(args[++i]);
      } else if (arg == "--if-due") {
        options.if_due = true;
      } else if (arg == "-q" || arg == "--quiet") {
        options.quiet = true;
      } else {
        return UsageError{fmt::format("pull takes no '{}'", arg)};
      }
    }
    return options;
  }
  if (name == "status") {
    StatusOptions options;
    for (const std::string_view arg : args) {
      if (arg != "--porcelain") return UsageError{fmt::format("status takes no '{}'", arg)};
      options.porcelain = true;
    }
    return options;
  }
  return UsageError{fmt::format("unknown command '{}'", name)};
}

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

// Why `pull --if-due` would not pull now.
std::string not_due_words(const SyncSettings& settings, sys_seconds at) {
  if (settings.state != SyncState::Enabled) {
    return fmt::format("sync is {}", orvo::app_settings::to_text(settings.state));
  }
  const auto next = orvo::sync::next_attempt(settings);
  return fmt::format("next try in {}", duration_words(next ? *next - at : 0s));
}

void print_error(std::string_view message) { fmt::print(stderr, "orvo-sync: {}\n", message); }

// The stash entry, "stash@{n}", that holds `commit`; the commit id when the list does not.
std::string stash_entry(const fs::path& directory, const std::string& commit) {
  const auto list = orvo::git::run_git(
      {"-C", git_argument(directory), "stash", "list", "--format=%H"}, std::nullopt, git_limit);
  if (list) {
    std::string_view rest = *list;
    for (std::size_t n = 0; !rest.empty(); ++n) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line == commit) return fmt::format("stash@{{{}}}", n);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
  }
  return "the stash, commit " + commit;
}

// The branch that a rebase in progress works on, from its "head-name" file; absent when it
// is not a branch (a rebase of a detached HEAD) or cannot be read.
std::optional<std::string> rebased_branch(const fs::path& directory) {
  for (const std::string marker : {"rebase-merge", "rebase-apply"}) {
    const auto file = orvo::git::run_git(
        {"-C", git_argument(directory), "rev-parse", "--git-path", marker + "/head-name"},
        std::nullopt, git_limit);
    if (!file) continue;
    const fs::path path = path_from(*file);
    std::ifstream in(path.is_relative() ? directory / path : path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line)) continue;
    if (line.ends_with('\r')) line.pop_back();
    constexpr std::string_view heads = "refs/heads/";
    if (line.starts_with(heads)) return line.substr(heads.size());
  }
  return std::nullopt;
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

std::string failure_words(const orvo::sync::PullReport& report, const fs::path& directory,
                          const std::string& branch) {
  const orvo::git::GitError& error = *report.error;
  if (std::holds_alternative<orvo::git::InProgress>(error)) {
    return "nothing was pulled: " + orvo::git::describe(error) + "; finish or abort it first";
  }
  std::string words = step_words(*report.failed_step, branch) + ": " + orvo::git::describe(error);
  // Before anything runs the pull refuses a branch name, or a folder git cannot be given; git
  // tells the first apart.
  if (*report.failed_step == orvo::sync::PullStep::Start &&
      std::holds_alternative<orvo::git::Io>(error)) {
    const auto checked =
        orvo::git::run_git({"-C", git_argument(directory), "check-ref-format", "--branch", branch},
                           std::nullopt, git_limit);
    if (!checked && std::holds_alternative<orvo::git::Nonzero>(checked.error())) {
      words =
          fmt::format("{}: '{}' is not a valid branch name ({})",
                      step_words(*report.failed_step, branch), branch, orvo::git::describe(error));
    }
  }
  return words;
}

int pull(const PullOptions& options) {
  std::error_code error;
  // Made absolute as the system does it: a network folder (\\server\share\...) stays that folder.
  auto absolute = options.directory ? orvo::os::absolute_path(path_from(*options.directory))
                                    : fs::current_path(error);
  if (!absolute) error = absolute.error();
  if (error) {
    print_error("cannot find the working copy's folder: " + error.message());
    return exit_internal;
  }
  const fs::path directory = std::move(*absolute);

  if (options.if_due) {
    const SyncSettings settings = orvo::app_settings::load_sync_settings();
    const sys_seconds at = now();
    if (!orvo::sync::is_due(settings, at)) {
      if (!options.quiet) fmt::print("not due: {}\n", not_due_words(settings, at));
      return exit_not_due;
    }
  }

  std::string branch;
  if (options.branch) {
    branch = *options.branch;
  } else {
    auto head = orvo::git::run_git(
        {"-C", git_argument(directory), "symbolic-ref", "--quiet", "--short", "HEAD"}, std::nullopt,
        git_limit);
    // A rebase that an earlier pull left stopped has detached HEAD; the pull repairs it first.
    if (!head && orvo::sync::rebase_in_progress(directory)) {
      if (auto name = rebased_branch(directory)) head = std::move(*name);
    }
    if (!head) {
      // With --quiet, git says nothing when HEAD names a commit instead of a branch.
      const auto* nonzero = std::get_if<orvo::git::Nonzero>(&head.error());
      if (nonzero != nullptr && nonzero->stderr_text.empty()) {
        print_error(fmt::format("no branch is checked out in {}; name one with -b",
                                git_argument(directory)));
      } else {
        print_error(fmt::format("cannot tell the branch checked out in {}: {}",
                                git_argument(directory), orvo::git::describe(head.error())));
      }
      return exit_failed;
    }
    branch = std::move(*head);
  }

  const orvo::sync::PullReport report = orvo::sync::pull_branch_report(branch, directory);
  if (!report.ok()) {
    print_error(failure_words(report, directory, branch));
    return exit_failed;
  }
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
    parts.push_back("your edits were set aside in " + stash_entry(directory, *report.stash_commit));
  }
  fmt::print("{}\n", fmt::join(parts, "; "));
  return exit_ok;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out;
}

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
  std::vector<std::string> parts{std::string(orvo::app_settings::to_text(s.state))};
  std::string failures;
  if (s.consecutive_failures == 0) {
    failures = s.last_failure_reason ? "last failure" : "no failures";
  } else if (s.consecutive_failures == 1) {
    failures = "1 failure";
  } else {
    failures = fmt::format("{} failures in a row", s.consecutive_failures);
  }
  if (s.last_failure_ts) {
    failures += fmt::format("{} at {}", s.consecutive_failures == 0 ? "" : ", last",
                            time_words(*s.last_failure_ts, at));
  }
  if (s.last_failure_reason) failures += ": " + reason_words(*s.last_failure_reason);
  parts.push_back(std::move(failures));
  if (s.state != SyncState::Enabled) {
    parts.emplace_back("no automatic pulls until sync is enabled");
  } else if (orvo::sync::is_due(s, at)) {
    parts.emplace_back("due now");
  } else {
    parts.push_back(not_due_words(s, at));
  }
  if (s.recovered_aborts > 0) {
    parts.push_back(fmt::format("{} unfinished rebase{} repaired so far", s.recovered_aborts,
                                s.recovered_aborts == 1 ? "" : "s"));
  }
  fmt::print("{}\n", fmt::join(parts, "; "));
}

int status(const StatusOptions& options) {
  const SyncSettings settings = orvo::app_settings::load_sync_settings();
  if (options.porcelain) {
    print_porcelain(settings, now());
  } else {
    print_words(settings, now());
  }
  return exit_ok;
}

int run(std::span<const std::string_view> args) {
  auto parsed = parse(args);
  if (const auto* usage = std::get_if<UsageError>(&parsed)) {
    print_error(usage->message);
    fmt::print(stderr, "Try 'orvo-sync --help'.\n");
    return exit_usage;
  }
  struct Dispatch {
    int operator()(const Help&) const {
      fmt::print("{}", help_text);
      return exit_ok;
    }
    int operator()(const Version&) const {
      fmt::print("orvo-sync {}\n", ORVO_VERSION_STRING);
      return exit_ok;
    }
    int operator()(const PullOptions& o) const { return pull(o); }
    int operator()(const StatusOptions& o) const { return status(o); }
  };
  return std::visit(Dispatch{}, std::get<Command>(parsed));
}

}  // namespace

int main(int argc, char** argv) {
  // The library's one exception and whatever the standard library throws (no memory) end the
  // command with the internal error's status, never with an abort.
  try {
    const std::vector<std::string> texts = command_arguments(argc, argv);
    const std::vector<std::string_view> args(texts.begin(), texts.end());
    return run(args);
  } catch (const orvo::FatalError& e) {
    print_error(e.what());
  } catch (const std::exception& e) {
    print_error(std::string("internal error: ") + e.what());
  }
  return exit_internal;
}
