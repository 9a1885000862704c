#include "common/sync/sync.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <type_traits>
#include <variant>

#include "common/app_settings/app_settings.h"
#include "common/git/run_options.h"
#include "common/os/env.h"
#include "common/os/file.h"
#include "common/sync/failure.h"
#include "common/sync/lock_repair.h"
#include "common/sync/refname.h"
#include "common/sync/sync_detail.h"
#include "common/sync/timestamp.h"
#include "common/text/utf8.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;

std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// A path exists when its metadata can be read, following links; any error means it does not.
bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool holds_rebase_marker(const fs::path& git_dir) {
  return path_exists(git_dir / "rebase-merge") || path_exists(git_dir / "rebase-apply");
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  auto bytes = os::read_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// The first line of a file, without its line feed; absent when the file is empty or cannot be
// read.
std::optional<std::string> read_first_line(const fs::path& path) {
  auto content = os::read_file(path);
  if (!content || content->empty()) return std::nullopt;
  content->resize(std::min(content->find('\n'), content->size()));
  return std::move(*content);
}

std::string reason_for(const git::GitError& error) {
  struct Reason {
    std::string operator()(const git::SpawnFailed&) const { return "spawn-failed"; }
    std::string operator()(const git::Timeout&) const { return "timeout"; }
    std::string operator()(const git::Nonzero& e) const {
      // The text is stored in the clear: a remote URL in it must not carry a password.
      const std::string redacted = redact_url_credentials(e.stderr_text);
      return "nonzero: " + std::string(text::trim_white_space(redacted));
    }
    std::string operator()(const git::Io& e) const { return "io: " + e.error.message(); }
    std::string operator()(const git::InProgress& e) const { return "in-progress: " + e.operation; }
  };
  return std::visit(Reason{}, error);
}

using Result = tl::expected<std::string, git::GitError>;

// The lines of a text: a line ends at a line feed, which goes with a carriage return just
// before it; a last line without a line feed counts.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    f(line);
  }
}

// The git directories named by the "gitdir:" lines of `directory/.git`, when it is a file; a
// relative one counts from `directory`, as git reads it.
std::vector<fs::path> gitfile_dirs(const fs::path& directory) {
  std::vector<fs::path> dirs;
  const fs::path file = directory / ".git";
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return dirs;
  const auto content = read_utf8_file(file);
  if (!content) return dirs;
  constexpr std::string_view prefix = "gitdir:";
  for_each_line(*content, [&](std::string_view line) {
    line = text::trim_white_space(line);
    if (!line.starts_with(prefix)) return;
    fs::path git_dir = os::path_from_utf8(text::trim_white_space(line.substr(prefix.size())));
    if (git_dir.is_relative()) git_dir = directory / git_dir;
    dirs.push_back(std::move(git_dir));
  });
  return dirs;
}

// The git directory that holds a rebase marker: ".git" itself, or one named by a ".git" file.
std::optional<fs::path> marked_git_dir(const fs::path& directory) {
  if (holds_rebase_marker(directory / ".git")) return directory / ".git";
  for (fs::path& dir : gitfile_dirs(directory)) {
    if (holds_rebase_marker(dir)) return std::move(dir);
  }
  return std::nullopt;
}

// A path as a command-line argument. POSIX arguments are bytes, so the path's own bytes go;
// elsewhere the name must survive the trip through UTF-8, or nothing runs.
template <class Char>
tl::expected<std::string, git::GitError> argument_from(const fs::path& path,
                                                       const std::basic_string<Char>& native) {
  if constexpr (std::is_same_v<Char, char>) {
    return native;
  } else {
    std::string text = os::path_to_utf8(path);
    if (os::path_from_utf8(text).native() != native) {
      return tl::unexpected(git::Io{std::make_error_code(std::errc::illegal_byte_sequence)});
    }
    return text;
  }
}

tl::expected<std::string, git::GitError> path_argument(const fs::path& path) {
  return argument_from(path, path.native());
}

// One working copy as the engine hands it to git: the folder for "-C", an environment in which
// git sees the repository directly inside that folder and no other, and the git directories whose
// lock files a killed step may leave.
struct Repo {
  fs::path directory;
  std::string argument;
  git::RunOptions options;
  fs::path git_dir;
  fs::path common_dir;  // empty unless the git directory names another ("commondir")
};

// The git directory of `directory` (".git", or the first "gitdir:" of a ".git" file) and its
// common directory; empty paths when there is none.
void resolve_git_dirs(Repo& repo) {
  std::error_code error;
  const fs::path dot_git = repo.directory / ".git";
  if (fs::is_directory(dot_git, error)) {
    repo.git_dir = dot_git;
  } else if (auto dirs = gitfile_dirs(repo.directory); !dirs.empty()) {
    repo.git_dir = std::move(dirs.front());
  } else {
    return;
  }
  std::optional<std::string> line = read_first_line(repo.git_dir / "commondir");
  if (!line) return;
  if (line->ends_with('\r')) line->pop_back();
  if (line->empty()) return;
  fs::path common(*line);
  repo.common_dir = common.is_relative() ? repo.git_dir / common : common;
}

tl::expected<Repo, git::GitError> open_repo(const fs::path& directory) {
  Repo repo{directory, {}, {}, {}, {}};
  auto argument = path_argument(directory);
  if (!argument) return tl::unexpected(std::move(argument.error()));
  repo.argument = std::move(*argument);

  // git must not search above the folder: the ceiling is its parent as git sees it, with links
  // resolved, since git compares the ceiling with its own resolved working directory.
  std::error_code error;
  fs::path folder = fs::canonical(directory, error);
  if (error) folder = fs::absolute(directory, error).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  auto ceiling = path_argument(folder.parent_path());
  if (!ceiling) return tl::unexpected(std::move(ceiling.error()));
  // A parent whose name holds the list separator cannot be a ceiling; git would search on.
  constexpr char list_separator = fs::path::preferred_separator == '/' ? ':' : ';';
  if (ceiling->find(list_separator) != std::string::npos) {
    return tl::unexpected(git::Io{std::make_error_code(std::errc::invalid_argument)});
  }
  const auto local = detail::repository_local_variables();
  repo.options.env.unset.assign(local.begin(), local.end());
  repo.options.env.set.emplace_back("GIT_CEILING_DIRECTORIES", std::move(*ceiling));
  resolve_git_dirs(repo);
  return repo;
}

// The command line of a git that acts on the working copy: "-C <folder>", then `args`.
std::vector<std::string> command_in(const Repo& repo, std::initializer_list<std::string> args) {
  std::vector<std::string> command{"-C", repo.argument};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// Runs git in the working copy. After a step that ran into its limit, the lock files that came
// into being during it are removed: a hard kill leaves them, and they would fail every later pull.
Result run_in(const Repo& repo, std::initializer_list<std::string> args,
              std::chrono::nanoseconds limit,
              std::optional<std::string_view> input = std::nullopt) {
  const LockSet before = list_git_locks(repo.git_dir, repo.common_dir);
  Result result = git::run_git(command_in(repo, args), input, limit, repo.options);
  if (!result && std::holds_alternative<git::Timeout>(result.error())) {
    remove_new_locks(before, list_git_locks(repo.git_dir, repo.common_dir));
  }
  return result;
}

// The first line of a file of git's, without its line end; absent when it cannot be read.
std::optional<std::string> read_state_line(const fs::path& path) {
  std::optional<std::string> line = read_first_line(path);
  if (!line) return std::nullopt;
  while (!line->empty() && (line->back() == '\r' || line->back() == ' ' || line->back() == '\t')) {
    line->pop_back();
  }
  return line;
}

bool is_object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Whether the rebase state in `git_dir` is one that an abort can never clear: a file the abort
// needs is missing, or does not name what it must. Anything that cannot be told for sure (a git
// that fails to answer) counts as abortable, so a sound state is never thrown away.
bool never_abortable(const Repo& repo, const fs::path& git_dir, std::chrono::nanoseconds limit) {
  const fs::path state =
      path_exists(git_dir / "rebase-merge") ? git_dir / "rebase-merge" : git_dir / "rebase-apply";
  const auto head_name = read_state_line(state / "head-name");
  const auto onto = read_state_line(state / "onto");
  const auto orig_head = read_state_line(state / "orig-head");
  if (!head_name || !onto || !orig_head) return true;
  const bool names_a_ref = *head_name == "detached HEAD" ||
                           (head_name->starts_with("refs/") && is_valid_refname(*head_name));
  if (!names_a_ref || !is_object_id(*onto) || !is_object_id(*orig_head)) return true;
  const auto types = run_in(repo, {"cat-file", "--batch-check=%(objecttype)"}, limit,
                            *onto + "\n" + *orig_head + "\n");
  return types && *types != "commit\ncommit";
}

// Whether a rebase was found (and so counted).
bool recover(const Repo& repo, const detail::PullLimits& limits) {
  const auto git_dir = marked_git_dir(repo.directory);
  if (!git_dir) return false;
  const auto aborted = run_in(repo, {"rebase", "--abort"}, limits.abort);
  if (!aborted && holds_rebase_marker(*git_dir)) {
    if (never_abortable(repo, *git_dir, limits.abort)) {
      // Such a state would fail every later pull; dropping it with "--quit" leaves HEAD, the
      // branch and the tree as they are.
      (void)run_in(repo, {"rebase", "--quit"}, limits.abort);
    } else {
      // A pick cut short can leave a file it added in the tree but not in the index, and the
      // abort then refuses to overwrite it. The stash keeps such files (the pull stashes next
      // anyway), so a second abort can go through with nothing lost. A state that still fails
      // (a lock someone else holds) is left for the next pull.
      (void)run_in(repo, {"stash", "--include-untracked"}, limits.step);
      (void)run_in(repo, {"rebase", "--abort"}, limits.abort);
    }
  }
  // Counted even when the abort failed: the marker stays, and the next pull tries again.
  bump_recovered_aborts();
  return true;
}

// Whether the stash could only say "No local changes to save": HEAD is a commit, nothing staged
// or changed (submodules included), no file that is neither tracked nor ignored, and no index
// lock, which would make the stash fail. The stash finds that out by refreshing and writing the
// whole index before it reads every folder; `git status` reads the same and writes the index
// only when the refresh changed it, as the user's own `git status` does (an untracked cache is
// neither added nor removed: that stays the user's setting). Anything that cannot be told counts
// as something to stash.
bool nothing_to_stash(const Repo& repo, std::chrono::nanoseconds limit) {
  if (repo.git_dir.empty() || path_exists(repo.git_dir / "index.lock")) return false;
  const auto status = run_in(repo,
                             {"status", "--porcelain=v2", "-z", "--branch", "--no-ahead-behind",
                              "--untracked-files=normal", "--ignore-submodules=none"},
                             limit);
  if (!status) return false;
  // Only headers: "# branch.oid <id>" names the commit, "(initial)" a branch without one.
  bool has_commit = false;
  std::string_view records = *status;
  while (!records.empty()) {
    const std::size_t end = records.find('\0');
    const std::string_view record = records.substr(0, end);
    records = end == std::string_view::npos ? std::string_view() : records.substr(end + 1);
    if (!record.starts_with("# ")) return false;
    constexpr std::string_view oid = "# branch.oid ";
    if (record.starts_with(oid)) has_commit = is_object_id(record.substr(oid.size()));
  }
  return has_commit;
}

// Whether the rebase onto `tracking` could only say "up to date", so that skipping it changes
// nothing: HEAD is the branch itself, no rebase is in progress or left REBASE_HEAD or AUTO_MERGE
// behind (an up-to-date rebase removes both), `tracking` is in HEAD (the caller counted no commit
// of it that HEAD lacks), and HEAD's first-parent line down to it holds no merge, which the
// rebase would replay as a flat line. Anything that cannot be told counts as something to rebase.
bool nothing_to_rebase(const Repo& repo, const std::string& name, const std::string& tracking,
                       std::chrono::nanoseconds limit) {
  if (repo.git_dir.empty() || holds_rebase_marker(repo.git_dir)) return false;
  if (path_exists(repo.git_dir / "REBASE_HEAD") || path_exists(repo.git_dir / "AUTO_MERGE")) {
    return false;
  }
  if (read_state_line(repo.git_dir / "HEAD") != "ref: refs/heads/" + name) return false;
  const auto merges = run_in(
      repo, {"rev-list", "--count", "--first-parent", "--merges", tracking + "..HEAD"}, limit);
  return merges && *merges == "0";
}

// Whether a fetch's error output says that the remote repository does not exist: git's own
// "repository '<url>' not found", a server's "Repository not found", an HTTP "error: 404". A
// "404" anywhere else (a port, a time, an object id) says nothing of the kind.
bool fetch_says_remote_missing(std::string_view error_output) {
  if (error_output.find("Repository not found") != std::string_view::npos) return true;
  bool missing = false;
  for_each_line(error_output, [&](std::string_view line) {
    const std::size_t named = line.find("repository '");
    if (named != std::string_view::npos &&
        line.find("' not found", named + 12) != std::string_view::npos) {
      missing = true;
    }
    for (std::size_t at = line.find("error: 404"); at != std::string_view::npos;
         at = line.find("error: 404", at + 1)) {
      const std::size_t after = at + 10;
      if (after == line.size() || !std::isdigit(static_cast<unsigned char>(line[after]))) {
        missing = true;
      }
    }
  });
  return missing;
}

// record_sync_outcome with the decision on a missing remote already taken.
void record_outcome(const Result& result, bool remote_missing) {
  // One reading of the clock for both time stamps of a failure.
  const std::string now = now_rfc3339();
  (void)app_settings::change_sync_settings([&](app_settings::SyncSettings& settings) {
    if (result) {
      settings.consecutive_failures = 0;
      settings.last_failure_reason.reset();
      settings.last_failure_ts.reset();
      settings.next_retry_after_ts.reset();
    } else if (remote_missing) {
      settings.state = app_settings::SyncState::Failing;
      settings.last_failure_reason = "remote-404";
      settings.last_failure_ts = now;
    } else {
      settings.consecutive_failures = saturating_increment(settings.consecutive_failures);
      settings.last_failure_ts = now;
      settings.last_failure_reason = reason_for(result.error());
      const std::uint32_t step = settings.consecutive_failures - 1;  // the count is at least 1 here
      settings.next_retry_after_ts = add_seconds_to_timestamp(now, retry_backoff(step));
    }
  });
}

}  // namespace

tl::expected<void, git::GitError> pull_branch(std::string_view branch, const fs::path& directory) {
  return detail::pull_branch(branch, directory, detail::PullLimits{});
}

PullReport pull_branch_report(std::string_view branch, const fs::path& directory) {
  return detail::pull_branch_report(branch, directory, detail::PullLimits{});
}

void recover_interrupted_rebase(const fs::path& directory) {
  detail::recover_interrupted_rebase(directory, detail::PullLimits{});
}

namespace detail {

tl::expected<void, git::GitError> pull_branch(std::string_view branch, const fs::path& directory,
                                              const PullLimits& limits) {
  PullReport report = pull_branch_report(branch, directory, limits);
  if (report.error) return tl::unexpected(std::move(*report.error));
  return {};
}

PullReport pull_branch_report(std::string_view branch, const fs::path& directory,
                              const PullLimits& limits) {
  PullReport report;
  const auto fail = [&report](PullStep step, git::GitError error) {
    report.failed_step = step;
    report.error = std::move(error);
    return std::move(report);
  };
  // Checked before anything runs: an invalid name would otherwise reach the refspec below.
  if (!is_valid_branch_name(branch)) {
    return fail(PullStep::Start, git::Io{std::make_error_code(std::errc::invalid_argument)});
  }
  const auto repo = open_repo(directory);
  if (!repo) return fail(PullStep::Start, repo.error());
  const std::string name(branch);
  const std::string tracking = "refs/remotes/origin/" + name;

  report.recovered_rebase = recover(*repo, limits);

  // A clean tree is left alone: the stash would find nothing, at the cost of an index write.
  const bool clean = nothing_to_stash(*repo, limits.step);
  const auto stashed =
      clean ? Result(std::string()) : run_in(*repo, {"stash", "--include-untracked"}, limits.step);
  if (!clean && stashed && !stashed->starts_with("No local changes")) {
    if (auto id = run_in(*repo, {"rev-parse", "--verify", "--quiet", "refs/stash"}, limits.step)) {
      report.stash_commit = std::move(*id);
    }
  }

  // The explicit refspec writes the tracking ref and nothing else, whatever remote.origin.fetch
  // holds; the empty refmap keeps the configured refspecs from writing more. "--end-of-options"
  // keeps any argument after it from being read as an option.
  // The fetch runs git's automatic maintenance, as the fetch of `git pull` does; the rebase
  // does not, so a pull runs it once.
  auto fetched = run_in(*repo,
                        {"fetch", "--no-tags", "--refmap=", "--end-of-options", "origin",
                         "+refs/heads/" + name + ":" + tracking},
                        limits.step);
  if (!fetched) {
    // The fetch alone talks to the remote, so it alone can tell that the remote is gone.
    const auto* nonzero = std::get_if<git::Nonzero>(&fetched.error());
    if (nonzero != nullptr && fetch_says_remote_missing(nonzero->stderr_text)) {
      record_outcome(fetched, true);
      report.recorded = true;
    } else if (nonzero != nullptr && fetch_needs_person(nonzero->stderr_text)) {
      // It fails alike until someone acts: counted and slowed down like any lasting failure.
      record_outcome(fetched, false);
      report.recorded = true;
    }
    return fail(PullStep::Fetch, std::move(fetched.error()));
  }

  bool counted = false;
  if (auto count = run_in(*repo, {"rev-list", "--count", "HEAD.." + tracking}, limits.step)) {
    std::uint32_t n = 0;
    const auto [end, error] = std::from_chars(count->data(), count->data() + count->size(), n);
    if (error == std::errc() && end == count->data() + count->size()) {
      report.pulled_commits = n;
      counted = true;
    }
  }

  // The tree is clean, found so or made so by the stash; with nothing new upstream the rebase
  // would only read the whole index to say "up to date", and its success is recorded all the same.
  const bool skip_rebase = stashed && counted && report.pulled_commits == 0 &&
                           nothing_to_rebase(*repo, name, tracking, limits.step);
  auto rebased =
      skip_rebase
          ? Result(std::string())
          : run_in(*repo, {"-c", "maintenance.auto=false", "rebase", "-X", "theirs", tracking},
                   limits.step);
  // The rebase never talks to the remote: its failure is an ordinary one, whatever it prints.
  record_outcome(rebased, false);
  report.recorded = true;
  if (!rebased) return fail(PullStep::Rebase, std::move(rebased.error()));
  return report;
}

void recover_interrupted_rebase(const fs::path& directory, const PullLimits& limits) {
  if (!marked_git_dir(directory)) return;
  if (const auto repo = open_repo(directory)) {
    (void)recover(*repo, limits);
  } else {
    bump_recovered_aborts();  // an abort that could not start counts as one that failed
  }
}

std::span<const std::string_view> repository_local_variables() {
  static constexpr std::array<std::string_view, 16> names = {
      "GIT_ALTERNATE_OBJECT_DIRECTORIES",
      "GIT_CONFIG",
      "GIT_CONFIG_PARAMETERS",
      "GIT_CONFIG_COUNT",
      "GIT_OBJECT_DIRECTORY",
      "GIT_DIR",
      "GIT_WORK_TREE",
      "GIT_IMPLICIT_WORK_TREE",
      "GIT_GRAFT_FILE",
      "GIT_INDEX_FILE",
      "GIT_NO_REPLACE_OBJECTS",
      "GIT_REPLACE_REF_BASE",
      "GIT_PREFIX",
      "GIT_INTERNAL_SUPER_PREFIX",
      "GIT_SHALLOW_FILE",
      "GIT_COMMON_DIR",
  };
  return names;
}

}  // namespace detail

bool gitfile_rebase_in_progress(const fs::path& directory) {
  const auto dirs = gitfile_dirs(directory);
  return std::any_of(dirs.begin(), dirs.end(), holds_rebase_marker);
}

void bump_recovered_aborts() {
  (void)app_settings::change_sync_settings([](app_settings::SyncSettings& settings) {
    settings.recovered_aborts = saturating_increment(settings.recovered_aborts);
  });
}

void record_sync_outcome(const tl::expected<std::string, git::GitError>& result) {
  const auto* nonzero = result ? nullptr : std::get_if<git::Nonzero>(&result.error());
  record_outcome(result, nonzero != nullptr && is_remote_404(nonzero->stderr_text));
}

bool rebase_in_progress(const fs::path& directory) { return marked_git_dir(directory).has_value(); }

}  // namespace orvo::sync
