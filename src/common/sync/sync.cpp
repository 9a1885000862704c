// The pull: its steps in order, the repair of an unfinished rebase, the record of each outcome.
#include "common/sync/sync.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/app_settings/app_settings.h"
#include "common/app_settings/snapshot.h"
#include "common/fatal.h"
#include "common/git/repository.h"
#include "common/git/run_options.h"
#include "common/git/ssh_command.h"
#include "common/os/env.h"
#include "common/os/file.h"
#include "common/os/file_lock.h"
#include "common/os/machine.h"
#include "common/os/path.h"
#include "common/sync/failure.h"
#include "common/sync/lock_repair.h"
#include "common/sync/pull_internals.h"
#include "common/sync/refname.h"
#include "common/sync/status_index.h"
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

// Whether something may be at `path`: only a definite "not there" says no, so a link, or a
// name whose metadata cannot be read, counts as there.
bool may_exist(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

std::string reason_for(const git::GitError& error) {
  struct Reason {
    std::string operator()(const git::SpawnFailed&) const { return "spawn-failed"; }
    std::string operator()(const git::Timeout&) const { return "timeout"; }
    std::string operator()(const git::Nonzero& e) const {
      // The text is stored in the clear: a remote URL in it must not carry a password.
      const std::string redacted = redact_url_credentials(e.stderr_text);
      const std::string_view trimmed = text::trim_white_space(redacted);
      // A git killed by a signal often prints nothing: the signal is then all there is to say.
      if (e.signal) {
        std::string reason = "signal: " + std::to_string(*e.signal);
        if (!trimmed.empty()) reason += ": " + std::string(trimmed);
        return reason;
      }
      return "nonzero: " + std::string(trimmed);
    }
    std::string operator()(const git::Io& e) const { return "io: " + e.error.message(); }
    std::string operator()(const git::InProgress& e) const { return "in-progress: " + e.operation; }
    // Never recorded: the other pull records its own outcome.
    std::string operator()(const git::AnotherPull&) const { return "another-pull"; }
  };
  return bounded_reason(std::visit(Reason{}, error));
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

// The git directory that holds a rebase in progress: ".git" itself, or the one its file names.
std::optional<fs::path> git_dir_in_rebase(const fs::path& directory) {
  auto dir = git::find_git_dir(directory);
  if (dir && git::holds_rebase_state(*dir)) return dir;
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

// Who runs the steps, as their records name it: the same for every step of a pull.
struct StepHost {
  std::string machine;
  std::uint32_t pid = 0;
  std::string identity;  // empty: unknown, and no record can be written
  std::string boot;
};
StepHost this_host() {
  const std::uint32_t pid = os::current_process_id();
  return {os::machine_name(), pid, os::process_identity(pid).value_or(std::string()),
          os::boot_id()};
}

// One working copy as the engine hands it to git: the folder for "-C", an environment in which
// git sees the repository directly inside that folder and no other, and the git directories whose
// lock files a killed step may leave.
struct Repo {
  fs::path directory;
  std::string folder_argument;  // the folder, as git gets it after "-C"
  git::RunOptions options;
  fs::path git_dir;
  fs::path common_dir;           // empty unless the git directory names another ("commondir")
  std::optional<StepHost> host;  // read by each step where not read once for all
};

tl::expected<Repo, git::GitError> open_repo(const fs::path& directory) {
  // git must not search above the folder: the ceiling is its parent as git sees it, with links
  // resolved, since git compares the ceiling with its own resolved working directory, as text.
  // On Windows that is the long, on-disk name: a short name or another letter case would not
  // match, and git would act on a repository above. "-C" gets the same name, so that what git
  // sees and the ceiling agree.
  const auto final = os::final_path(directory);
  fs::path folder;
  if (final) {
    folder = *final;
  } else {
    // Made absolute as the system does it: a network folder stays the one it names.
    auto absolute = os::normal_absolute_path(directory);
    if (!absolute) return tl::unexpected(git::Io{absolute.error()});
    folder = std::move(*absolute);
  }
  if (!folder.has_filename()) folder = folder.parent_path();
  Repo repo{final ? folder : directory, {}, {}, {}, {}, {}};
  auto folder_argument = path_argument(repo.directory);
  if (!folder_argument) return tl::unexpected(std::move(folder_argument.error()));
  repo.folder_argument = std::move(*folder_argument);

  // A folder whose name holds the list separator cannot be a ceiling: git splits the list there.
  // The nearest folder above whose name holds none is the ceiling then, and the folders in
  // between, where git would look next, must hold no repository it could find: a ".git", or a
  // HEAD (the folder itself a repository). One that does stops the pull before any git runs.
  constexpr char list_separator = fs::path::preferred_separator == '/' ? ':' : ';';
  fs::path ceiling_dir = folder.parent_path();
  auto ceiling = path_argument(ceiling_dir);
  while (ceiling && ceiling->find(list_separator) != std::string::npos) {
    std::error_code e;
    const fs::path up = ceiling_dir.parent_path();
    if (up == ceiling_dir || fs::exists(fs::symlink_status(ceiling_dir / ".git", e)) ||
        fs::exists(fs::symlink_status(ceiling_dir / "HEAD", e))) {
      return tl::unexpected(git::Io{std::make_error_code(std::errc::invalid_argument)});
    }
    ceiling_dir = up;
    ceiling = path_argument(ceiling_dir);
  }
  if (!ceiling) return tl::unexpected(std::move(ceiling.error()));
  const auto local = git::repository_local_variables();
  repo.options.env.unset.assign(local.begin(), local.end());
  repo.options.env.set.emplace_back("GIT_CEILING_DIRECTORIES", std::move(*ceiling));
  if (auto git_dir = git::find_git_dir(repo.directory)) {
    repo.git_dir = std::move(*git_dir);
    repo.common_dir = git::common_dir(repo.git_dir);
  }
  return repo;
}

// The command line of a git that acts on the working copy: "-C <folder>", the settings below,
// then `args`. A git too old to know a setting ignores it.
std::vector<std::string> command_in(const Repo& repo, std::span<const std::string> args) {
  std::vector<std::string> command{
      "-C", repo.folder_argument,
      // The stash holds the only copy of the user's edits once the tree is reset, and a crash
      // must not bring back its objects or the refs empty: git flushes them. How it flushes
      // (core.fsyncMethod, batch by default in some Windows builds) stays the user's.
      "-c", "core.fsync=" + std::string(detail::fsync_components),
      // No ref moves but the tracking one, the branch and the stash, and no other repository
      // (a submodule) is touched, whatever the user's settings say.
      "-c", "rebase.updateRefs=false", "-c", "submodule.recurse=false",
      // Paths in git's listings come quoted, as ASCII, so they survive the decoding of its output.
      "-c", "core.quotePath=true"};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// What the user's configuration says of git's untracked cache (core.untrackedCache): off in any
// of the words git reads as false, on in any it reads as true; unset, "keep", or a value that
// cannot be told: neither.
enum class CacheSetting { Off, On, Neither };
CacheSetting cache_setting(std::string_view value) {
  std::string lower;
  for (const char c : value)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "false" || lower == "no" || lower == "off" || lower == "0") return CacheSetting::Off;
  if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") return CacheSetting::On;
  return CacheSetting::Neither;
}

// The settings a pull reads before its fetch and its look at the tree, in one git.
struct PullSettings {
  // The GIT_SSH_COMMAND under which the fetch's ssh never asks a person (git/ssh_command.h),
  // from the environment and the repository's settings as the fetch reads them; absent when
  // ssh is best left as it is, also when any of these cannot be read exactly.
  std::optional<std::string> batch_ssh;
  CacheSetting untracked_cache = CacheSetting::Neither;
  bool hooks_path = false;  // core.hooksPath is set: the hooks are where it says
};

// `meanwhile` runs while the git that reads them runs.
PullSettings read_pull_settings(const Repo& repo, std::chrono::nanoseconds limit,
                                const std::function<void()>& meanwhile) {
  PullSettings read;
  git::SshSetup setup;
  bool ssh_known = true;
  const std::pair<const char*, std::optional<std::string>*> variables[] = {
      {"GIT_SSH_COMMAND", &setup.command_variable},
      {"GIT_SSH", &setup.program_variable},
      {"GIT_SSH_VARIANT", &setup.variant_variable}};
  for (const auto& [name, field] : variables) {
    if (!os::env_is_set(name)) continue;
    *field = os::get_env(name);
    if (!*field) ssh_known = false;
  }
  const std::vector<std::string> query{
      "config", "-z", "--get-regexp",
      "^(core\\.sshcommand|ssh\\.variant|core\\.untrackedcache|core\\.hookspath)$"};
  git::RunOptions options = repo.options;
  options.on_start = [&meanwhile](std::uint32_t) { meanwhile(); };
  const Result found = git::run_git(command_in(repo, query), std::nullopt, limit, options);
  if (found) {
    // "<name>\n<value>" each, ended by a NUL; the last of a name counts, as for git.
    std::string_view rest = *found;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\0');
      const std::string_view entry = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const std::size_t newline = entry.find('\n');
      const std::string_view name = entry.substr(0, newline);
      const std::string_view value =
          newline == std::string_view::npos ? std::string_view() : entry.substr(newline + 1);
      if (name == "core.untrackedcache") {
        read.untracked_cache = cache_setting(value);
        continue;
      }
      if (name == "core.hookspath") {
        read.hooks_path = true;
        continue;
      }
      // A name without a value, or a value that was not UTF-8: git's own reading would differ.
      if (newline == std::string_view::npos ||
          value.find("\xEF\xBF\xBD") != std::string_view::npos) {
        ssh_known = false;
        continue;
      }
      (name == "ssh.variant" ? setup.variant_setting : setup.command_setting) = std::string(value);
    }
  } else {
    // Exit status 1 without a word: none is set. Anything else: the settings are unknown.
    const auto* nonzero = std::get_if<git::Nonzero>(&found.error());
    if (nonzero == nullptr || nonzero->signal || !nonzero->stderr_text.empty()) ssh_known = false;
  }
  if (ssh_known) read.batch_ssh = git::batch_ssh_command(setup);
  return read;
}

// What a step does once its record is written and before its git starts; an error stops the
// step there, and is its result.
using BeforeStart = std::function<tl::expected<void, git::GitError>()>;

// A step's record (lock_repair.h), made before its git starts: the repair of what dead hosts
// left, then the record itself. It goes with the object, whether its git ran or not. A caller
// may make it while something else runs, the step's git to follow.
class StepStart {
 public:
  StepStart(const Repo& repo, StepKind kind, std::span<const std::string> arguments,
            std::chrono::nanoseconds limit, const StepHost* known_host = nullptr)
      : dirs_{repo.git_dir, repo.common_dir} {
    record_.scope = step_scope(kind, dirs_, arguments);
    record_.before = repair_left_locks(dirs_, record_.scope);
    const StepHost host = known_host ? *known_host : repo.host ? *repo.host : this_host();
    record_.machine = host.machine;
    record_.host_pid = host.pid;
    record_.host_identity = host.identity;
    record_.boot = host.boot;
    record_.span = std::chrono::ceil<std::chrono::milliseconds>(
        std::clamp(limit, std::chrono::nanoseconds(0),
                   std::chrono::nanoseconds(std::chrono::hours(24))) +
        git::kill_grace);
    // Written before git starts, so that no moment of git's life goes unrecorded; git is then
    // known by the record's name in its environment. Without the host's identity the record
    // could never be told dead: none is written.
    if (!record_.host_identity.empty()) file_ = write_step_record(dirs_, record_);
  }
  StepStart(const StepStart&) = delete;
  StepStart& operator=(const StepStart&) = delete;
  ~StepStart() { remove_step_record(file_); }

  // Runs the step's git. `before_start` takes what the step holds besides git's own locks:
  // taken under the record, it is the step's to repair like them.
  Result run(const Repo& repo, std::span<const std::string> arguments,
             std::chrono::nanoseconds limit, std::optional<std::string_view> input,
             std::optional<std::chrono::nanoseconds> quiet_limit, const BeforeStart& before_start);

 private:
  GitDirs dirs_;
  StepRecord record_;
  fs::path file_;
};

Result StepStart::run(const Repo& repo, std::span<const std::string> arguments,
                      std::chrono::nanoseconds limit, std::optional<std::string_view> input,
                      std::optional<std::chrono::nanoseconds> quiet_limit,
                      const BeforeStart& before_start) {
  git::RunOptions options = repo.options;
  options.quiet_limit = quiet_limit;
  if (!file_.empty()) {
    const std::string entry = step_environment_entry(file_);
    const std::size_t equals = entry.find('=');
    options.env.set.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
  }
  // From here on "gone" is asked of git itself; the entry serves where the host died first.
  options.on_start = [&](std::uint32_t pid) {
    record_.git_pid = pid;
    if (file_.empty()) return;
    record_.git_identity = os::process_identity(pid).value_or(std::string());
    if (!record_.git_identity.empty()) (void)rewrite_step_record(file_, dirs_, record_);
  };
  if (before_start) {
    if (auto ready = before_start(); !ready) return tl::unexpected(std::move(ready.error()));
  }
  Result result = git::run_git(command_in(repo, arguments), input, limit, options);
  if (!result && git_was_killed(result.error())) {
    sweep_killed_step(dirs_, record_.scope, record_.before, record_.git_pid);
  }
  return result;
}

// Runs git in the working copy. A step that can take locks first repairs what dead gits left,
// leaves a record of itself while it runs (StepStart), and, when its git was killed (its
// limit, or a signal), removes the locks and temporary files that appeared during it.
Result run_in(const Repo& repo, StepKind kind, std::span<const std::string> arguments,
              std::chrono::nanoseconds limit, std::optional<std::string_view> input,
              std::optional<std::chrono::nanoseconds> quiet_limit = std::nullopt,
              const BeforeStart& before_start = {}) {
  if (kind == StepKind::ReadOnly || repo.git_dir.empty()) {
    git::RunOptions options = repo.options;
    options.quiet_limit = quiet_limit;
    if (before_start) {
      if (auto ready = before_start(); !ready) return tl::unexpected(std::move(ready.error()));
    }
    return git::run_git(command_in(repo, arguments), input, limit, options);
  }
  StepStart step(repo, kind, arguments, limit);
  return step.run(repo, arguments, limit, input, quiet_limit, before_start);
}

Result run_in(const Repo& repo, StepKind kind, std::initializer_list<std::string> args,
              std::chrono::nanoseconds limit,
              std::optional<std::string_view> input = std::nullopt) {
  return run_in(repo, kind, std::span<const std::string>(args.begin(), args.size()), limit, input);
}

// Whether `state` is one that an abort can never clear: a file the abort
// needs is missing, or does not name what it must. Anything that cannot be told for sure (a git
// that fails to answer) counts as abortable, so a sound state is never thrown away.
bool never_abortable(const Repo& repo, const git::RebaseState& state,
                     std::chrono::nanoseconds limit) {
  const auto& [head_name, onto, orig_head, options] = state;
  if (!head_name || !onto || !orig_head) return true;
  const bool names_a_ref = *head_name == "detached HEAD" ||
                           (head_name->starts_with("refs/") && is_valid_refname(*head_name));
  if (!names_a_ref) return true;
  const auto format =
      run_in(repo, StepKind::ReadOnly, {"rev-parse", "--show-object-format"}, limit);
  if (!format) return false;
  const std::size_t length = *format == "sha256" ? 64 : 40;
  if (!git::is_object_id(*onto, length) || !git::is_object_id(*orig_head, length)) return true;
  const auto types = run_in(repo, StepKind::ReadOnly, {"cat-file", "--batch-check=%(objecttype)"},
                            limit, *onto + "\n" + *orig_head + "\n");
  return types && *types != "commit\ncommit";
}

// The marker names the rebase it marks as git's rebase state will hold it: the branch, the
// commit it goes onto and the one HEAD was at. A field that could not be read is left out.
constexpr std::string_view marker_header = "orvo-sync rebase 2";

void write_marker(const Repo& repo, std::string_view head_name, std::optional<std::string> onto,
                  std::optional<std::string> orig_head) {
  if (repo.git_dir.empty()) return;
  const std::string text = detail::marker_text(
      {std::string(head_name), std::move(onto), std::move(orig_head), std::nullopt});
  // Renamed into place: a link planted at the name is replaced, never written through.
  (void)os::replace_file(repo.git_dir / detail::rebase_marker, text);
}

// Whether the marker `text` names the rebase whose state is `state`: the same branch, and the
// same commits where it names them. An older pull's marker names none (its first line is the
// tracking ref): the older pull's own rule decides then.
bool marker_names(std::string_view text, const git::RebaseState& state) {
  bool header = false;
  bool head_name = false;
  bool agrees = true;
  for_each_line(text, [&](std::string_view line) {
    if (!header) {
      header = line == marker_header;
      return;
    }
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value = space == std::string_view::npos ? "" : line.substr(space + 1);
    const auto same = [&](const std::optional<std::string>& field) {
      return field && text::trim_white_space(*field) == value;
    };
    if (key == "head-name") {
      head_name = true;
      agrees = agrees && same(state.head_name);
    } else if (key == "onto") {
      agrees = agrees && same(state.onto);
    } else if (key == "orig-head") {
      agrees = agrees && same(state.orig_head);
    }
  });
  return header && head_name && agrees;
}

enum class Owner { Pull, User, Unusable };

// Who started the rebase whose state is in `git_dir`. A pull of this version marks its rebase;
// one of an older version rebased with "-X theirs" alone onto the tracking ref of the branch, and
// its state says so. Anything else is the user's. A state that no abort can clear is nobody's to
// keep: no git can go on with it either.
Owner rebase_owner(const Repo& repo, const fs::path& git_dir, const git::RebaseState& state,
                   std::chrono::nanoseconds limit) {
  if (never_abortable(repo, state, limit)) return Owner::Unusable;
  const fs::path marker = git_dir / detail::rebase_marker;
  if (const auto text = os::read_file(marker)) {
    if (marker_names(*text, state)) return Owner::Pull;
    // The pull's rebase ended (the user finished or aborted it) and another one began: the
    // marker is not this rebase's.
    std::error_code ignored;
    fs::remove(marker, ignored);
  }
  const auto& [head_name, onto, orig_head, options] = state;
  if (!options || text::trim_white_space(*options) != "--theirs" || !head_name ||
      !head_name->starts_with("refs/heads/")) {
    return Owner::User;
  }
  const std::string tracking = "refs/remotes/origin/" + head_name->substr(11);
  const auto tip =
      run_in(repo, StepKind::ReadOnly, {"rev-parse", "--verify", "--quiet", tracking}, limit);
  return tip && onto && *tip == *onto ? Owner::Pull : Owner::User;
}

// The directory that holds the branches: the common one of a linked worktree, else the git one.
const fs::path& refs_home(const Repo& repo) {
  return repo.common_dir.empty() ? repo.git_dir : repo.common_dir;
}

// Whether a lock of HEAD (in `git_dir`) or of the branch `ref` is there. A git that finds one
// cannot move HEAD back onto the branch: an abort then leaves HEAD detached and still exits 0, and
// the branch would never move again. Waiting keeps the state repairable.
// The lock of HEAD or of the branch `ref` that is there, if one is.
std::optional<fs::path> head_or_branch_lock(const Repo& repo, const fs::path& git_dir,
                                            std::string_view ref) {
  if (fs::path head = git_dir / "HEAD.lock"; path_exists(head)) return head;
  if (!ref.starts_with("refs/heads/")) return std::nullopt;
  // In the system's own separators, as the path is shown to a person.
  fs::path branch = refs_home(repo) / os::path_from_utf8(std::string(ref) + ".lock");
  if (path_exists(branch)) return branch.make_preferred();
  return std::nullopt;
}

tl::expected<void, git::GitError> locks_absent(const Repo& repo, const fs::path& git_dir,
                                               std::string_view ref) {
  if (!head_or_branch_lock(repo, git_dir, ref)) return {};
  // A lock that a rebase of ours left when its host died with it is repaired by the rebase's own
  // step repair, which would otherwise never run while the lock stops the abort and the rebase.
  if (!repo.git_dir.empty()) {
    const GitDirs dirs{repo.git_dir, repo.common_dir};
    (void)repair_left_locks(dirs, step_scope(StepKind::Rebase, dirs));
  }
  const auto lock = head_or_branch_lock(repo, git_dir, ref);
  if (!lock) return {};
  // No record of ours accounts for it: it stays, named, as git names a lock it finds.
  return tl::unexpected(git::Nonzero{
      "fatal: a lock that another program holds or left: " + os::path_to_utf8(*lock) + "\n"});
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  for_each_line(text, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

// Repo whose gits use the index file `index` instead of the working copy's own, named by its own
// bytes as "-C" is.
tl::expected<Repo, git::GitError> with_index(const Repo& repo, const fs::path& index) {
  auto name = path_argument(index);
  if (!name) return tl::unexpected(std::move(name.error()));
  Repo other = repo;
  other.options.env.set.emplace_back("GIT_INDEX_FILE", std::move(*name));
  return other;
}

// Repo whose gits commit as a stand-in identity, for a user who has configured none.
Repo with_identity(const Repo& repo) {
  Repo other = repo;
  for (const char* role : {"AUTHOR", "COMMITTER"}) {
    other.options.env.set.emplace_back(fmt::format("GIT_{}_NAME", role), "orvo sync");
    other.options.env.set.emplace_back(fmt::format("GIT_{}_EMAIL", role), "orvo-sync@localhost");
  }
  return other;
}

// Keeps in git's stash list whatever the working tree and the index hold that HEAD does not
// (tracked edits, staged changes, untracked files that are not ignored), changing neither: the
// tree is read through an index of its own, so an index with unmerged entries, which `git stash`
// refuses, does not stop it. Nothing is stored when there is nothing to keep. A failure means
// nothing may be undone.
tl::expected<void, git::GitError> stash_worktree_snapshot(const Repo& repo,
                                                          std::chrono::nanoseconds limit) {
  const auto failed = [](git::GitError e) { return tl::unexpected(std::move(e)); };
  const auto head =
      run_in(repo, StepKind::ReadOnly, {"rev-parse", "HEAD^{commit}", "HEAD^{tree}"}, limit);
  if (!head) return failed(head.error());
  const std::vector<std::string> ids = lines_of(*head);
  if (ids.size() != 2) return failed(git::Nonzero{"rev-parse: " + *head});

  const fs::path scratch = repo.git_dir / "orvo-sync-snapshot-index";
  std::error_code ignored;
  fs::remove(scratch, ignored);
  struct Remove {
    const fs::path& path;
    ~Remove() {
      std::error_code e;
      fs::remove(path, e);
    }
  } remove_scratch{scratch};

  const auto scratch_view = with_index(repo, scratch);
  if (!scratch_view) return failed(scratch_view.error());
  const Repo& tree_view = *scratch_view;
  if (auto read = run_in(tree_view, StepKind::Other, {"read-tree", ids[0]}, limit); !read) {
    return failed(read.error());
  }
  if (auto added = run_in(tree_view, StepKind::Other, {"add", "--all"}, limit); !added) {
    return failed(added.error());
  }
  const auto tree = run_in(tree_view, StepKind::Other, {"write-tree"}, limit);
  if (!tree) return failed(tree.error());

  // The index as it is; with unmerged entries, its merged ones (the conflicted paths' content
  // is in the tree above, their sides in the commits being rebased).
  auto index_tree = run_in(repo, StepKind::Other, {"write-tree"}, limit);
  if (!index_tree) {
    const auto unmerged = run_in(repo, StepKind::ReadOnly, {"ls-files", "--unmerged"}, limit);
    if (!unmerged) return failed(unmerged.error());
    std::string paths;
    for (const std::string& line : lines_of(*unmerged)) {
      const std::size_t tab = line.find('\t');
      if (tab != std::string::npos) paths += line.substr(tab + 1) + "\n";
    }
    // Copied by hand: the Windows runtime's copy_file fails here with "File exists". Made new
    // and renamed into place, so that a link planted at the name is never written through.
    const auto index = os::read_file(repo.git_dir / "index");
    if (!index) return failed(git::Io{index.error()});
    if (auto copied = os::replace_file(scratch, *index); !copied) {
      return failed(git::Io{copied.error()});
    }
    if (auto removed = run_in(tree_view, StepKind::Other,
                              {"update-index", "--force-remove", "--stdin"}, limit, paths);
        !removed) {
      return failed(removed.error());
    }
    index_tree = run_in(tree_view, StepKind::Other, {"write-tree"}, limit);
    if (!index_tree) return failed(index_tree.error());
  }
  if (*tree == ids[1] && *index_tree == ids[1]) return {};

  // Shaped as git's own stash entries (the tree's commit on HEAD and the index's commit), so
  // that `git stash show` and `git stash apply` take it.
  const std::string message = "orvo-sync: kept before undoing the rebase a pull left unfinished";
  // As `git stash` does, a user with no identity gets a stand-in one rather than no snapshot.
  const Repo stand_in = with_identity(repo);
  auto index_commit =
      run_in(repo, StepKind::Other,
             {"commit-tree", *index_tree, "-p", ids[0], "-m", "index: " + message}, limit);
  if (!index_commit) {
    index_commit =
        run_in(stand_in, StepKind::Other,
               {"commit-tree", *index_tree, "-p", ids[0], "-m", "index: " + message}, limit);
  }
  if (!index_commit) return failed(index_commit.error());
  auto commit =
      run_in(repo, StepKind::Other,
             {"commit-tree", *tree, "-p", ids[0], "-p", *index_commit, "-m", message}, limit);
  if (!commit) {
    commit =
        run_in(stand_in, StepKind::Other,
               {"commit-tree", *tree, "-p", ids[0], "-p", *index_commit, "-m", message}, limit);
  }
  if (!commit) return failed(commit.error());
  if (auto stored =
          run_in(repo, StepKind::Stash, {"stash", "store", "-m", message, *commit}, limit);
      !stored) {
    return failed(stored.error());
  }
  return {};
}

void remove_marker(const Repo& repo) {
  if (repo.git_dir.empty()) return;
  std::error_code ignored;
  fs::remove(repo.git_dir / detail::rebase_marker, ignored);
}

// Repairs the rebase a pull left unfinished. Yields whether there was one (and so it was
// counted), or why the pull must not go on: the user's own operation is in progress, a lock
// stops the abort from restoring the branch, or what the tree holds could not be kept.
tl::expected<bool, git::GitError> recover(const Repo& repo, const detail::PullLimits& limits) {
  // A rebase's own picks leave CHERRY_PICK_HEAD when they are cut short: within a rebase, the
  // rebase alone says whose it is.
  const auto git_dir = git_dir_in_rebase(repo.directory);
  if (git_dir && git::am_in_progress(*git_dir)) {
    return tl::unexpected(git::InProgress{"am"});
  }
  if (!git_dir) {
    if (auto operation = git::operation_in_progress(repo.git_dir)) {
      return tl::unexpected(git::InProgress{std::move(*operation)});
    }
    remove_marker(repo);  // a pull ended between its rebase and the marker's removal
    return false;
  }
  // Read once: the owner, the abort's chances and the branch's lock all judge this one state.
  const git::RebaseState state = git::read_rebase_state(*git_dir);
  const Owner owner = rebase_owner(repo, *git_dir, state, limits.read);
  if (owner == Owner::User) return tl::unexpected(git::InProgress{"rebase"});
  const auto& head_name = state.head_name;
  if (auto free = locks_absent(repo, *git_dir, head_name.value_or("")); !free) {
    return tl::unexpected(free.error());
  }
  if (auto kept = stash_worktree_snapshot(repo, limits.stash); !kept)
    return tl::unexpected(kept.error());

  if (owner == Owner::Unusable) {
    // Such a state would fail every later pull; dropping it with "--quit" leaves HEAD, the
    // branch and the tree as they are.
    (void)run_in(repo, StepKind::Rebase, {"rebase", "--quit"}, limits.abort);
  } else if (const auto aborted =
                 run_in(repo, StepKind::Rebase, {"rebase", "--abort"}, limits.abort);
             !aborted && git::holds_rebase_state(*git_dir)) {
    // A pick cut short can leave a file it added in the tree but not in the index, and the
    // abort then refuses to overwrite it. The stash takes such files (they are kept above
    // too), so a second abort can go through. A state that still fails is left for the next
    // pull.
    (void)run_in(repo, StepKind::Stash,
                 {"stash", "push", "--include-untracked", "-m",
                  "orvo-sync: set aside so that the rebase a pull left unfinished could be undone"},
                 limits.stash);
    (void)run_in(repo, StepKind::Rebase, {"rebase", "--abort"}, limits.abort);
  }
  if (!git::holds_rebase_state(*git_dir)) remove_marker(repo);
  // Counted even when the abort failed: the marker stays, and the next pull tries again. A
  // stopped pull records nothing.
  if (!repo.options.stop.stop_requested()) bump_recovered_aborts();
  return true;
}

// The working copy's pull lock, held until the result ends (nothing when there is no git
// directory: git then fails on its own). Held by another pull past the wait: AnotherPull; the
// wait stopped: Timeout; any other failure (a link planted at its name, a git directory that
// cannot be written) is Io.
tl::expected<std::optional<os::FileLock>, git::GitError> hold_pull_lock(
    const Repo& repo, std::chrono::milliseconds wait) {
  if (repo.git_dir.empty()) return std::nullopt;
  // A folder that is no git directory (no HEAD), or another user's, which git refuses unless
  // the user said otherwise (safe.directory), gets no file of ours; where one is there already,
  // it is locked all the same.
  std::error_code error;
  const bool repository =
      fs::symlink_status(repo.git_dir / "HEAD", error).type() == fs::file_type::regular;
  const bool ours = os::owned_by_this_user(repo.git_dir);
  if (!repository) return std::nullopt;
  auto lock = os::FileLock::acquire_within(
      repo.git_dir / detail::pull_lock, os::LockMode::Exclusive,
      ours ? os::IfMissing::Create : os::IfMissing::Fail, wait, repo.options.stop);
  if (lock) return std::optional<os::FileLock>(std::move(*lock));
  if (!ours && lock.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  if (lock.error() == std::errc::resource_unavailable_try_again) {
    return tl::unexpected(git::AnotherPull{});
  }
  if (lock.error() == std::errc::operation_canceled) return tl::unexpected(git::Timeout{});
  return tl::unexpected(git::Io{lock.error()});
}

// Runs `work` on a thread of its own until the end of the scope; where no thread can be had, at
// once on the caller's.
class OnOwnThread {
 public:
  template <class F>
  explicit OnOwnThread(F work) {
    try {
      thread_ = std::thread(work);  // a copy: `work` stays whole should the thread not start
    } catch (const std::system_error&) {
      work();
    }
  }
  OnOwnThread(const OnOwnThread&) = delete;
  OnOwnThread& operator=(const OnOwnThread&) = delete;
  ~OnOwnThread() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

// Whether the untracked `path` that git's status gives is a folder with a repository of its own
// (a ".git" directory or file), which neither `git add` nor the stash takes.
bool nested_repository(const Repo& repo, std::string_view path) {
  if (!path.ends_with('/')) return false;
  std::error_code e;
  return fs::exists(
      fs::symlink_status(repo.directory / os::path_from_utf8(std::string(path)) / ".git", e));
}

// Whether the stash entry `id` holds nothing: its tree and its index's are HEAD's, and its
// untracked part, if any, is empty (the stash makes such an entry when every untracked path it
// found was one it ignores, a nested repository). Anything that cannot be told holds something.
bool holds_nothing(const Repo& repo, const std::string& id, std::chrono::nanoseconds limit) {
  const auto parents =
      run_in(repo, StepKind::ReadOnly, {"rev-list", "--parents", "-n", "1", id}, limit);
  if (!parents) return false;
  std::vector<std::string> commits;
  for (std::size_t at = 0; at <= parents->size();) {
    const std::size_t space = std::min(parents->find(' ', at), parents->size());
    commits.push_back(parents->substr(at, space - at));
    at = space + 1;
  }
  if (commits.size() < 3 || commits.size() > 4) return false;
  // The entry's first parent is HEAD, its second the index's commit.
  const auto trees = run_in(
      repo, StepKind::ReadOnly,
      {"rev-parse", commits[1] + "^{tree}", commits[0] + "^{tree}", commits[2] + "^{tree}"}, limit);
  if (!trees) return false;
  const std::vector<std::string> ids = lines_of(*trees);
  if (ids.size() != 3 || ids[1] != ids[0] || ids[2] != ids[0]) return false;
  if (commits.size() == 3) return true;
  const auto untracked = run_in(repo, StepKind::ReadOnly, {"ls-tree", commits[3]}, limit);
  return untracked && untracked->empty();
}

// Whether the NUL-separated paths that git lists as neither tracked nor ignored are all folders
// with a repository of their own, which the stash only names ("Ignoring path"): an entry of
// such paths alone would hold nothing, at every pull.
bool only_nested_repositories(const Repo& repo, std::string_view paths) {
  while (!paths.empty()) {
    const std::size_t end = paths.find('\0');
    if (!nested_repository(repo, paths.substr(0, end))) return false;
    paths = end == std::string_view::npos ? std::string_view() : paths.substr(end + 1);
  }
  return true;
}

// Whether the stash could only say "No local changes to save": HEAD is a commit, nothing staged
// or changed (submodules included), no file that is neither tracked nor ignored, and no index
// lock, which would make the stash fail. The stash finds that out by refreshing and writing the
// whole index before it reads every folder; `git status` reads the same, on the pull's own copy
// of the index where one was made (status_index.h: it keeps an untracked cache that the user's
// index never gets), else on the user's, without writing it. What else the user set to make a
// status cheap (core.fsmonitor above all) works on the copy as on the index: the copy keeps the
// monitor's token. Anything that cannot be told counts as something to stash.
// `make_copy`: make the copy of the index beside a first look, for the checks to come.
// `copy_found`, where given, says as soon as it is known whether a copy matched the index.
enum class CopyFound { Unknown, Yes, No };
bool nothing_to_stash(const Repo& repo, CacheSetting setting, std::chrono::nanoseconds limit,
                      bool make_copy = true, std::atomic<CopyFound>* copy_found = nullptr) {
  if (repo.git_dir.empty() || path_exists(repo.git_dir / "index.lock")) return false;
  const auto copy = matching_status_index(repo.git_dir, repo.folder_argument);
  if (copy_found != nullptr) copy_found->store(copy ? CopyFound::Yes : CopyFound::No);
  // The first check of an index is most often its last: the pull goes on to write the index.
  // It reads the user's index without writing it, a git of its own reads the folders while the
  // status looks at the tracked files (on two processors, where status alone would read them
  // after the files), and the copy is made meanwhile for the checks to come (unless the caller
  // makes it once it knows the index stays). A copy's checks ask for the cache, unless the user
  // said "true" (the user's own cache is in the copy) or "false" (none is ever built, and the
  // folders are always read apart).
  const bool folders_apart =
      setting == CacheSetting::Off || (!copy && setting == CacheSetting::Neither);
  std::vector<std::string> args;
  if (copy && setting == CacheSetting::Neither) args = {"-c", "core.untrackedCache=true"};
  // On the user's own index the check writes nothing, so that it never holds "index.lock",
  // which a user's commit waiting in its editor may hold meanwhile.
  if (!copy) args.emplace_back("--no-optional-locks");
  for (const char* arg : {"status", "--porcelain=v2", "-z", "--branch", "--no-ahead-behind",
                          folders_apart ? "--untracked-files=no" : "--untracked-files=normal",
                          "--ignore-submodules=none"}) {
    args.emplace_back(arg);
  }
  const auto view = copy ? with_index(repo, *copy) : repo;
  if (!view) return false;
  Result others = Result(std::string());
  Result status = Result(std::string());
  fs::path copy_made;
  {
    std::optional<OnOwnThread> reading;
    if (folders_apart) {
      reading.emplace([&] {
        others = run_in(*view, StepKind::ReadOnly,
                        {"ls-files", "-z", "--others", "--exclude-standard", "--directory",
                         "--no-empty-directory"},
                        limit, std::nullopt);
      });
    }
    std::optional<OnOwnThread> copying;
    if (!copy && make_copy) {
      copying.emplace([&] {
        if (auto made = status_index(repo.git_dir, repo.folder_argument)) copy_made = made->path;
      });
    }
    status = run_in(*view, StepKind::Status, args, limit, std::nullopt);
  }
  // A copy that git could not read, or an index it refused, gets no second check.
  if (!status && (copy || !copy_made.empty())) drop_status_index(copy ? *copy : copy_made);
  if (!status || !others || !only_nested_repositories(repo, *others)) return false;
  // Only headers, and untracked folders that hold a repository of their own: "# branch.oid
  // <id>" names the commit, "(initial)" a branch without one.
  bool has_commit = false;
  std::string_view records = *status;
  while (!records.empty()) {
    const std::size_t end = records.find('\0');
    const std::string_view record = records.substr(0, end);
    records = end == std::string_view::npos ? std::string_view() : records.substr(end + 1);
    if (record.starts_with("? ") && only_nested_repositories(repo, record.substr(2))) continue;
    if (!record.starts_with("# ")) return false;
    constexpr std::string_view oid = "# branch.oid ";
    if (record.starts_with(oid)) {
      // SHA-1 or SHA-256, whichever the repository uses; "(initial)" is neither.
      const std::string_view id = record.substr(oid.size());
      has_commit = git::is_object_id(id, 40) || git::is_object_id(id, 64);
    }
  }
  return has_commit;
}

// Whether HEAD is the branch itself and no rebase is in progress or left REBASE_HEAD or
// AUTO_MERGE behind (a rebase that ends removes both): what a rebase finds when it only moves
// the branch, or finds it up to date.
bool plain_branch(const Repo& repo, const std::string& name) {
  if (repo.git_dir.empty() || git::holds_rebase_state(repo.git_dir)) return false;
  if (git::rebase_left_heads(repo.git_dir)) return false;
  return git::head_ref(repo.git_dir) == "refs/heads/" + name;
}

// Whether the rebase onto `tracking` could only say "up to date", so that skipping it changes
// nothing: a plain branch, `tracking` is in HEAD (the caller counted no commit of it that HEAD
// lacks), and HEAD's first-parent line down to it, `own_commits` long, holds no merge, which the
// rebase would replay as a flat line. Anything that cannot be told counts as something to rebase.
bool nothing_to_rebase(const Repo& repo, const std::string& name, const std::string& tracking,
                       std::uint32_t own_commits, std::chrono::nanoseconds limit) {
  if (!plain_branch(repo, name)) return false;
  if (own_commits == 0) return true;
  const auto merges =
      run_in(repo, StepKind::ReadOnly,
             {"rev-list", "--count", "--first-parent", "--merges", tracking + "..HEAD"}, limit);
  return merges && *merges == "0";
}

// The two counts of `git rev-list --left-right --count`: "<left>\t<right>".
std::optional<std::pair<std::uint32_t, std::uint32_t>> two_counts(std::string_view text) {
  const std::size_t tab = text.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const auto number = [](std::string_view digits) -> std::optional<std::uint32_t> {
    std::uint32_t n = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return n;
  };
  const auto left = number(text.substr(0, tab));
  const auto right = number(text.substr(tab + 1));
  if (!left || !right) return std::nullopt;
  return std::pair(*left, *right);
}

// The object id that `ref` (a full name, "refs/...") holds, read from git's files as git reads
// them: the loose ref, else its line in packed-refs. Nothing when neither holds an id for it
// (a ref that is not there, a symbolic one, another ref store): the caller then asks git.
std::optional<std::string> stored_ref(const Repo& repo, const std::string& ref) {
  if (repo.git_dir.empty()) return std::nullopt;
  const fs::path& home = refs_home(repo);
  const auto is_id = [](std::string_view id) {
    return git::is_object_id(id, 40) || git::is_object_id(id, 64);
  };
  if (const auto loose = os::read_file(home / os::path_from_utf8(ref))) {
    const std::string_view id = text::trim_white_space(*loose);
    if (is_id(id)) return std::string(id);
    return std::nullopt;
  }
  const auto packed = os::read_file(home / "packed-refs");
  if (!packed) return std::nullopt;
  std::optional<std::string> found;
  for_each_line(*packed, [&](std::string_view line) {
    const std::size_t space = line.find(' ');
    if (found || line.starts_with('#') || line.starts_with('^') || space == std::string::npos) {
      return;
    }
    if (line.substr(space + 1) == ref && is_id(line.substr(0, space))) {
      found = std::string(line.substr(0, space));
    }
  });
  return found;
}

// The object id that `ref` holds: from git's files, else from git.
std::optional<std::string> stored_or_asked(const Repo& repo, const std::string& ref,
                                           std::chrono::nanoseconds limit) {
  if (auto stored = stored_ref(repo, ref)) return stored;
  auto asked = run_in(repo, StepKind::ReadOnly,
                      {"rev-parse", "--verify", "--quiet", ref + "^{commit}"}, limit);
  if (!asked) return std::nullopt;
  return std::move(*asked);
}

// The branch HEAD is attached to ("refs/heads/..."), read from git's HEAD file; for a HEAD that
// is detached (or anything else), git's own error from `git symbolic-ref HEAD`.
Result attached_branch(const Repo& repo, std::chrono::nanoseconds limit) {
  if (!repo.git_dir.empty()) {
    if (auto ref = git::head_ref(repo.git_dir); ref && ref->starts_with("refs/heads/")) {
      return std::move(*ref);
    }
  }
  Result named = run_in(repo, StepKind::ReadOnly, {"symbolic-ref", "HEAD"}, limit);
  if (named && !named->starts_with("refs/heads/")) {
    return tl::unexpected(git::Nonzero{"fatal: HEAD names " + *named + ", not a branch\n"});
  }
  return named;
}

// record_sync_outcome with the decision on a missing remote already taken.
// `advice`, when there is some, follows the reason; `earlier`, when given, is what a read of the
// settings file found while the pull ran.
tl::expected<void, app_settings::IoError> record_outcome(
    const Result& result, bool remote_missing, const std::string& advice = std::string(),
    const app_settings::SettingsSnapshot* earlier = nullptr) {
  // One reading of the clock for both time stamps of a failure. The reason is made before the
  // settings lock is taken: every reader of the record waits for that lock.
  const std::string now = now_rfc3339();
  std::string reason = result || remote_missing ? std::string() : reason_for(result.error());
  if (!reason.empty() && !advice.empty()) reason += ": " + advice;
  const auto change = [&](app_settings::SyncSettings& settings) {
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
      settings.last_failure_reason = reason;
      const std::uint32_t step = settings.consecutive_failures - 1;  // the count is at least 1 here
      settings.next_retry_after_ts = add_seconds_to_timestamp(now, retry_backoff(step));
    }
  };
  return earlier != nullptr ? app_settings::change_sync_settings_since(*earlier, change)
                            : app_settings::change_sync_settings(change);
}

// A size in the unit that keeps it short: "1.5 GB", "812 KB", "17 bytes".
std::string size_words(std::uintmax_t bytes) {
  constexpr std::array<const char*, 4> units = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  auto value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < units.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

// A stop of the pull's own, in git's form, so that it is worded and recorded like git's.
git::GitError pull_stop(std::string why) { return git::Nonzero{"fatal: " + std::move(why) + "\n"}; }

std::string short_branch(std::string_view ref) {
  constexpr std::string_view heads = "refs/heads/";
  return std::string(ref.starts_with(heads) ? ref.substr(heads.size()) : ref);
}

git::GitError switched_error(std::string_view from, std::string_view to) {
  return pull_stop(
      fmt::format("{} was checked out when the pull started and {} is now; nothing was "
                  "pulled, pull again",
                  short_branch(from), short_branch(to)));
}

// The count git printed, when it is one.
std::optional<std::uint32_t> count_of(const Result& printed) {
  if (!printed) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, error] = std::from_chars(printed->data(), printed->data() + printed->size(), n);
  if (error != std::errc() || end != printed->data() + printed->size()) return std::nullopt;
  return n;
}

// The paths that `target` adds to `from`, as git lists them (NUL-separated).
Result added_paths(const Repo& repo, const std::string& from, const std::string& target,
                   std::chrono::nanoseconds limit) {
  return run_in(
      repo, StepKind::ReadOnly,
      {"diff-tree", "-r", "-z", "--name-only", "--no-renames", "--diff-filter=A", from, target},
      limit);
}

// The paths that `target` adds to `from` and that something on disk stands in the way of: a file
// or folder at the path, or a file where the path needs a folder. Once the stash has taken
// everything that is not ignored, only ignored files can be there, and git's checkout replaces
// those without a word. Empty when git cannot say.
// `listed`: what added_paths() gave for the same `from` and `target`, where already asked.
std::vector<std::string> in_the_way(const Repo& repo, const std::string& from,
                                    const std::string& target, std::chrono::nanoseconds limit,
                                    const std::optional<Result>& listed = std::nullopt) {
  std::vector<std::string> found;
  const Result added = listed ? *listed : added_paths(repo, from, target, limit);
  if (!added) return found;
  std::string_view rest = *added;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string_view path = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::error_code e;
    if (fs::exists(fs::symlink_status(repo.directory / os::path_from_utf8(std::string(path)), e))) {
      found.emplace_back(path);
      continue;
    }
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      const std::string folder(path.substr(0, slash));
      const auto status = fs::symlink_status(repo.directory / os::path_from_utf8(folder), e);
      if (fs::exists(status) && !fs::is_directory(status)) {
        found.push_back(folder);
        break;
      }
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// Keeps the ignored files at `paths` in a stash entry of their own, and out of the tree, so that
// the rebase writes origin's files there and the user's stay at hand. The paths go to git
// literally, through standard input.
Result keep_ignored(const Repo& repo, const std::vector<std::string>& paths,
                    const std::string& tracking, std::chrono::nanoseconds limit) {
  std::string input;
  for (const std::string& path : paths) input += path + '\0';
  return run_in(repo, StepKind::Stash,
                {"--literal-pathspecs", "stash", "push", "--all", "-m",
                 "orvo sync: ignored files where " + tracking.substr(13) + " now has files",
                 "--pathspec-from-file=-", "--pathspec-file-nul"},
                limit, input);
}

// For a stash cut at its limit: the largest files it was taking that are neither tracked nor
// ignored, in words, with what keeps them out. Empty when there are none or git cannot say.
std::string largest_untracked(const Repo& repo, std::chrono::nanoseconds limit) {
  const auto listed =
      run_in(repo, StepKind::ReadOnly, {"ls-files", "-z", "--others", "--exclude-standard"}, limit,
             std::nullopt);
  if (!listed) return {};
  std::vector<std::pair<std::uintmax_t, std::string>> sizes;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    const std::string path(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::error_code e;
    const std::uintmax_t size = fs::file_size(repo.directory / os::path_from_utf8(path), e);
    if (!e) sizes.emplace_back(size, path);
  }
  if (sizes.empty()) return {};
  constexpr std::size_t shown = 3;
  const auto last = sizes.begin() + static_cast<std::ptrdiff_t>(std::min(shown, sizes.size()));
  std::partial_sort(sizes.begin(), last, sizes.end(), std::greater<>());
  std::vector<std::string> named;
  for (auto it = sizes.begin(); it != last; ++it) {
    named.push_back(fmt::format("{} ({})", it->second, size_words(it->first)));
  }
  return fmt::format(
      "the stash was taking untracked files, the largest {}; files that .gitignore names stay "
      "out of it",
      fmt::join(named, ", "));
}

// Whether git's error output says that it could not write a file: a full disk, a quota, a
// file-size limit.
bool write_failed(std::string_view error_output) {
  constexpr std::array<std::string_view, 6> marks = {
      "unable to write file", "No space left on device", "Disk quota exceeded",
      "File too large",       "Out of diskspace",        "short write"};
  return std::any_of(marks.begin(), marks.end(), [&](std::string_view mark) {
    return error_output.find(mark) != std::string_view::npos;
  });
}

// After a rebase or fast-forward whose checkout failed to write its files, on a tree that held
// nothing of the user's before it: a rebase left stopped is aborted (back to where it began);
// otherwise the files that `tracking` adds go, which frees the space first, and the ones it
// changes are written again from the index, which the failed checkout left as it was. Whatever
// still fails is left as it is.
bool checkout_cut(const git::GitError& error) {
  const auto* nonzero = std::get_if<git::Nonzero>(&error);
  return nonzero != nullptr && write_failed(nonzero->stderr_text);
}

// What a merge, cherry-pick or revert that the user has not concluded leaves in the git
// directory. `git reset` would remove these files, and with them the operation.
bool operation_pending(const Repo& repo) {
  if (repo.git_dir.empty()) return true;  // cannot tell
  for (const char* name : {"MERGE_HEAD", "MERGE_MSG", "MERGE_MODE", "MERGE_RR", "AUTO_MERGE",
                           "SQUASH_MSG", "CHERRY_PICK_HEAD", "REVERT_HEAD"}) {
    if (may_exist(repo.git_dir / name)) return true;
  }
  return false;
}

// Moves the branch to `tracking` as `git reset --keep` would, while the pull itself holds the
// index's lock, from before git reads the index to after its new index is in place: git's
// `reset --merge` runs on the locked copy ("index.lock" as its index), and the copy becomes the
// index as git's own commit of a lock does. Held so, the index cannot take a change between the
// pull's last look and git's read of it; on an index that holds nothing staged, `--merge` does
// what `--keep` does (the same two-way choice for every file, the same refusals) in one pass,
// where `--keep` reads the whole index once more and rebuilds its tree cache from the new tree,
// and a change staged meanwhile would be dropped by `--keep` (its second pass) and overwritten
// by `--merge`. `started` says whether git ran: when it did not, the index held something new
// or its lock was taken, and nothing changed.
Result reset_under_index_lock(const Repo& repo, const std::string& tracking,
                              const IndexStamp& nothing_staged, std::chrono::nanoseconds limit,
                              bool& started) {
  started = false;
  const fs::path index = repo.git_dir / "index";
  const fs::path lock = repo.git_dir / "index.lock";
  const auto locked = with_index(repo, lock);
  if (!locked) return tl::unexpected(locked.error());
  bool held = false;
  const auto release = [&] {
    std::error_code ignored;
    if (held) fs::remove(lock, ignored);
    held = false;
  };
  // Taken under the step's record, so that a host that dies holding it leaves a lock that the
  // next pull's repair removes.
  const BeforeStart take = [&]() -> tl::expected<void, git::GitError> {
    const auto content = os::read_file(index);
    if (!content) return tl::unexpected(git::Io{content.error()});
    if (auto made = os::write_new_file(lock, *content); !made) {
      return tl::unexpected(git::Io{made.error()});
    }
    held = true;
    // What is locked is what was read, and the index the pull last saw holding nothing: told by
    // git's checksum at its end, else by the whole index.
    const auto checksum = index_checksum(*content);
    const bool same = checksum ? os::read_file_tail(index, checksum->size()) == *checksum
                               : os::read_file(index) == *content;
    if (index_stamp(repo.git_dir) != nothing_staged || !same) {
      release();
      return tl::unexpected(git::Io{std::make_error_code(std::errc::device_or_resource_busy)});
    }
    started = true;
    return {};
  };
  const std::vector<std::string> args = {"reset", "-q", "--merge", tracking};
  Result reset = run_in(*locked, StepKind::Rebase, args, limit, std::nullopt, std::nullopt, take);
  if (!reset) {
    // git left the copy as it was; a killed git's step removed it already.
    if (!git_was_killed(reset.error())) release();
    return reset;
  }
  if (const std::error_code moved = os::rename_replacing(lock, index)) {
    // The branch has moved, and the index stayed as it was: git builds it from the new HEAD,
    // leaving the files that it wrote.
    release();
    Result rebuilt = run_in(repo, StepKind::Rebase, {"reset", "-q"}, limit);
    if (!rebuilt) return rebuilt;
  }
  return reset;
}

// The rebase of a branch with no commit of its own only moves it onto `tracking`: git's two-way
// checkout of the new tree, ORIG_HEAD at the old tip, the branch moved, post-checkout run. A
// reset (above) does exactly that in one git, without the rebase's detour through a detached
// HEAD and, unlike a fast-forward merge, without a stat of every file first: it looks only at
// the files that the new commit changes. Its reflog line says "reset" where the rebase's says
// "rebase". It refuses, changing nothing, where a local edit or an untracked file stands in the
// way, as the rebase would; it also refuses a file whose stat changed without an edit, which
// the merge tells apart (it refreshes the whole index first), so the merge follows any refusal.
// The merge is also the way while the user's own merge, cherry-pick or revert is pending (it
// refuses to run over one, which a reset would end) and when the index may hold a staged
// change: it is no longer the one last seen holding nothing (`nothing_staged`). What the user
// may have configured for merges is kept out: no diffstat, no signature check, no stash of its
// own, no maintenance (the fetch ran it).
Result fast_forward(const Repo& repo, const std::string& branch_ref, const std::string& tracking,
                    const std::optional<IndexStamp>& nothing_staged, bool hooks_path,
                    std::chrono::nanoseconds limit) {
  if (nothing_staged && index_stamp(repo.git_dir) == nothing_staged && !operation_pending(repo)) {
    // post-checkout runs as the rebase runs it. Without one in the git directory's hooks (git
    // for Windows also runs "<name>.exe"), no git is asked to run it.
    const fs::path hooks = (repo.common_dir.empty() ? repo.git_dir : repo.common_dir) / "hooks";
    const bool hook =
        hooks_path || may_exist(hooks / "post-checkout") || may_exist(hooks / "post-checkout.exe");
    const auto old_tip = hook ? stored_or_asked(repo, branch_ref, limit) : std::nullopt;
    bool started = false;
    Result reset = reset_under_index_lock(repo, tracking, *nothing_staged, limit, started);
    if (reset) {
      // What the hook says changes nothing that is done.
      const auto new_tip = old_tip ? stored_or_asked(repo, branch_ref, limit) : std::nullopt;
      if (old_tip && new_tip) {
        (void)run_in(
            repo, StepKind::ReadOnly,
            {"hook", "run", "--ignore-missing", "post-checkout", "--", *old_tip, *new_tip, "1"},
            limit);
      }
      return reset;
    }
    if (started &&
        (checkout_cut(reset.error()) || !std::holds_alternative<git::Nonzero>(reset.error()))) {
      return reset;
    }
  }
  return run_in(repo, StepKind::Rebase,
                {"-c", "maintenance.auto=false", "merge", "--ff-only", "--no-stat",
                 "--no-verify-signatures", "--no-autostash", "--quiet", tracking},
                limit);
}

void undo_cut_checkout(const Repo& repo, const git::GitError& error, const std::string& tracking,
                       const detail::PullLimits& limits) {
  if (!checkout_cut(error) || repo.git_dir.empty()) return;
  if (git::holds_rebase_state(repo.git_dir)) {
    (void)run_in(repo, StepKind::Rebase, {"rebase", "--abort"}, limits.abort);
    if (!git::holds_rebase_state(repo.git_dir)) remove_marker(repo);
    return;
  }
  const auto changes = run_in(
      repo, StepKind::ReadOnly,
      {"diff-tree", "-r", "-z", "--name-status", "--no-renames", "HEAD", tracking}, limits.read);
  if (!changes) return;
  std::string rewrite;
  std::string_view rest = *changes;
  while (!rest.empty()) {
    const std::size_t status_end = rest.find('\0');
    if (status_end == std::string_view::npos) break;
    const std::string_view status = rest.substr(0, status_end);
    rest = rest.substr(status_end + 1);
    const std::size_t path_end = rest.find('\0');
    const std::string path(rest.substr(0, path_end));
    rest = path_end == std::string_view::npos ? std::string_view() : rest.substr(path_end + 1);
    if (status == "A") {
      std::error_code e;
      const fs::path file = repo.directory / os::path_from_utf8(path);
      if (!fs::is_directory(fs::symlink_status(file, e))) fs::remove(file, e);
    } else {
      rewrite += path + '\0';
    }
  }
  if (!rewrite.empty()) {
    (void)run_in(repo, StepKind::Other, {"checkout-index", "-f", "-q", "-z", "--stdin"},
                 limits.rebase, rewrite);
  }
}

// Whether HEAD names a branch that has no commit yet (a clone of an empty origin).
bool unborn(const Repo& repo, std::chrono::nanoseconds limit) {
  const auto head =
      run_in(repo, StepKind::ReadOnly, {"rev-parse", "--verify", "--quiet", "HEAD"}, limit);
  const auto* nonzero = head ? nullptr : std::get_if<git::Nonzero>(&head.error());
  return nonzero != nullptr && !nonzero->signal && nonzero->stderr_text.empty();
}

// What `git pull` does on an unborn branch: the branch becomes origin/<branch> and its files are
// checked out. The checkout merges from the empty tree, so a file in the tree that the branch
// also has (ignored ones and staged ones too) makes git refuse instead of overwriting it; the
// branch is made only when it still does not exist. Yields the commits pulled.
tl::expected<std::uint32_t, git::GitError> adopt_remote_branch(const Repo& repo,
                                                               const std::string& branch_ref,
                                                               const std::string& tracking,
                                                               const detail::PullLimits& limits) {
  const auto empty_tree = run_in(repo, StepKind::ReadOnly, {"hash-object", "-t", "tree", "--stdin"},
                                 limits.read, std::string_view());
  if (!empty_tree) return tl::unexpected(empty_tree.error());
  // There is no commit for a stash entry to hang on: a file in the way stops the pull instead.
  if (const auto blocking = in_the_way(repo, *empty_tree, tracking, limits.read);
      !blocking.empty()) {
    return tl::unexpected(pull_stop(fmt::format(
        "{} is in the way of a file of {}, and git would overwrite it; move it and pull again",
        blocking.front(), tracking.substr(13))));
  }
  if (auto read = run_in(repo, StepKind::Other, {"read-tree", "-m", "-u", *empty_tree, tracking},
                         limits.rebase);
      !read) {
    return tl::unexpected(read.error());
  }
  if (auto made = run_in(
          repo, StepKind::Other,
          {"update-ref", "-m", "pull: the branch starts as " + tracking, branch_ref, tracking, ""},
          limits.read);
      !made) {
    return tl::unexpected(made.error());
  }
  return count_of(run_in(repo, StepKind::ReadOnly, {"rev-list", "--count", tracking}, limits.read))
      .value_or(0);
}

// After origin/<branch> was rewritten (a force push), the commit after which the user's own
// commits start, as `git pull --rebase` finds it: the fork point from the tracking ref's reflog,
// else the tip the tracking ref had before this fetch. Absent when neither was taken out of the
// new history: a plain rebase onto the new tip then replays exactly the user's own commits (and
// drops those already upstream).
std::optional<std::string> rewritten_base(const Repo& repo, const std::string& tracking,
                                          const std::string& old_tip, const std::string& new_tip,
                                          std::chrono::nanoseconds limit) {
  std::vector<std::string> candidates;
  if (auto fork = run_in(repo, StepKind::ReadOnly, {"merge-base", "--fork-point", tracking, "HEAD"},
                         limit)) {
    candidates.push_back(std::move(*fork));
  }
  if (!old_tip.empty()) candidates.push_back(old_tip);
  for (const std::string& candidate : candidates) {
    if (candidate == new_tip) continue;
    // Commits of the candidate that the new tip lacks: none when it is in the new history.
    const auto gone = count_of(
        run_in(repo, StepKind::ReadOnly, {"rev-list", "--count", candidate, "^" + new_tip}, limit));
    if (gone && *gone > 0) return candidate;
  }
  return std::nullopt;
}

Result sign_setting(const Repo& repo, std::chrono::nanoseconds limit) {
  return run_in(repo, StepKind::ReadOnly, {"config", "--type=bool", "--get", "commit.gpgSign"},
                limit);
}

// Whether the rebase would have to sign commits: commit.gpgSign is on and there are commits of
// the user's to replay. Signing starts a program that may ask for a passphrase where nobody
// sees it, or that refuses and stops the rebase at every pull; and leaving the user's commits
// unsigned is not ours to decide. So the pull stops and says what to do.
// `sign`: commit.gpgSign as sign_setting() read it.
tl::expected<void, git::GitError> signing_needed(const Repo& repo, const std::string& replay_after,
                                                 std::chrono::nanoseconds limit,
                                                 const Result& sign) {
  if (!sign || *sign != "true") return {};
  const auto own = count_of(
      run_in(repo, StepKind::ReadOnly, {"rev-list", "--count", replay_after + "..HEAD"}, limit));
  if (own && *own == 0) return {};
  return tl::unexpected(pull_stop(
      "replaying your commits onto the new ones would sign them (commit.gpgSign), and a pull "
      "in the background starts no signing program; pull by hand (git pull --rebase) or set "
      "commit.gpgSign=false for this repository"));
}

// A failed stash's error with the file git names, when it names one that is in the working
// copy, said first: "cannot set aside <path>: ...". git's own words stay after it.
git::GitError naming_the_file(git::GitError error, const fs::path& folder) {
  auto* nonzero = std::get_if<git::Nonzero>(&error);
  if (nonzero == nullptr) return error;
  std::optional<std::string> named;
  for_each_line(nonzero->stderr_text, [&](std::string_view line) {
    if (named || !(line.starts_with("error: ") || line.starts_with("fatal: "))) return;
    line.remove_prefix(7);
    // 'path', "path", or "path: " at the start of the line.
    std::vector<std::string_view> candidates;
    for (const char quote : {'\'', '"'}) {
      const std::size_t open = line.find(quote);
      const std::size_t close = open == std::string_view::npos ? open : line.find(quote, open + 1);
      if (close != std::string_view::npos)
        candidates.push_back(line.substr(open + 1, close - open - 1));
    }
    if (const std::size_t colon = line.find(": "); colon != std::string_view::npos) {
      candidates.push_back(line.substr(0, colon));
    }
    for (const std::string_view candidate : candidates) {
      if (candidate.empty()) continue;
      const fs::path path = os::path_from_utf8(std::string(candidate));
      std::error_code e;
      if (fs::exists(fs::symlink_status(path.is_absolute() ? path : folder / path, e))) {
        named = std::string(candidate);
        return;
      }
    }
  });
  if (!named) return error;
  // git's own line, as describe() picks it, when it does not name the file itself.
  std::string said = git::describe(error);
  if (said.find(*named) != std::string::npos) return error;
  constexpr std::string_view lead = "git failed: ";
  said = said.starts_with(lead) ? ": " + said.substr(lead.size()) : std::string();
  nonzero->stderr_text = "error: cannot set aside " + *named + said + "\n" + nonzero->stderr_text;
  return error;
}

}  // namespace

tl::expected<void, git::GitError> pull_branch(std::string_view branch, const fs::path& directory) {
  return detail::pull_branch(branch, directory, detail::PullLimits{});
}

tl::expected<void, git::GitError> pull_branch(std::string_view branch, const fs::path& directory,
                                              const PullOptions& options) {
  return detail::pull_branch(branch, directory, detail::PullLimits{}, options);
}

PullReport pull_branch_report(std::string_view branch, const fs::path& directory) {
  return detail::pull_branch_report(branch, directory, detail::PullLimits{});
}

PullReport pull_branch_report(std::string_view branch, const fs::path& directory,
                              const PullOptions& options) {
  return detail::pull_branch_report(branch, directory, detail::PullLimits{}, options);
}

void recover_interrupted_rebase(const fs::path& directory) {
  detail::recover_interrupted_rebase(directory, detail::PullLimits{});
}

namespace detail {

std::string marker_text(const git::RebaseState& state) {
  std::string text = std::string(marker_header) + "\n";
  if (state.head_name) text += "head-name " + *state.head_name + "\n";
  if (state.onto) text += "onto " + *state.onto + "\n";
  if (state.orig_head) text += "orig-head " + *state.orig_head + "\n";
  return text;
}

tl::expected<void, git::GitError> pull_branch(std::string_view branch, const fs::path& directory,
                                              const PullLimits& limits,
                                              const PullOptions& options) {
  PullReport report = pull_branch_report(branch, directory, limits, options);
  if (report.error) return tl::unexpected(std::move(*report.error));
  return {};
}

PullReport pull_branch_report(std::string_view branch, const fs::path& directory,
                              const PullLimits& limits, const PullOptions& options) {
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
  // Resolved once, before any git runs: a home that cannot be made stops the pull (its
  // FatalError) before anything has changed.
  (void)app_settings::app_home_dir();
  auto opened = open_repo(directory);
  if (!opened) return fail(PullStep::Start, opened.error());
  opened->options.stop = options.stop;
  auto repo = std::move(opened);
  auto held = hold_pull_lock(*repo, limits.lock_wait);
  if (!held) return fail(PullStep::Start, std::move(held.error()));
  const std::string name(branch);
  const std::string tracking = "refs/remotes/origin/" + name;
  // The user's index when the first check began.
  std::optional<IndexStamp> checked_index;
  // However the pull ends: a stash or a rebase that wrote the index leaves no copy of the old.
  // An index that stayed as the check found it leaves none: a copy made of it since matches it.
  struct Tidy {
    const Repo& repo;
    const std::optional<IndexStamp>& checked;
    ~Tidy() {
      if (repo.git_dir.empty()) return;
      if (checked && index_stamp(repo.git_dir) == checked) return;
      drop_stale_status_indexes(repo.git_dir, repo.folder_argument);
    }
  } tidy{*repo, checked_index};

  // A stopped pull records nothing: what it did not finish says nothing of the remote or the
  // working copy.
  const auto stopped = [&options] { return options.stop.stop_requested(); };
  const auto note_record = [&report](const tl::expected<void, app_settings::IoError>& written) {
    report.recorded = written.has_value();
    if (!written) report.record_error = written.error().error;
  };
  // The settings file, read and checked beside the fetch (below): the record compares the file
  // with it instead of checking a large one again while the pull waits.
  std::optional<app_settings::SettingsSnapshot> settings_seen;
  std::optional<OnOwnThread> settings_reading;
  const auto record = [&](const Result& result, bool remote_missing,
                          const std::string& advice = std::string()) {
    settings_reading.reset();
    return record_outcome(result, remote_missing, advice,
                          settings_seen ? &*settings_seen : nullptr);
  };
  // A failure that is recorded like the rebase's: the pull could not do its work.
  const auto fail_recorded = [&](PullStep step, git::GitError error,
                                 const std::string& advice = std::string()) {
    if (stopped()) return fail(step, git::Timeout{});
    note_record(record(tl::unexpected(error), false, advice));
    return fail(step, std::move(error));
  };

  auto recovered = recover(*repo, limits);
  if (!recovered) return fail_recorded(PullStep::Recovery, std::move(recovered.error()));
  report.recovered_rebase = *recovered;

  // The branch checked out now is the one this pull brings up to date: a user who checks out
  // another while the pull runs gets neither branch changed. A detached HEAD fails below, after
  // the fetch, as it always has.
  const auto started_on = attached_branch(*repo, limits.read);
  // Where origin/<branch> stood before the fetch: after a force push the user's own commits are
  // the ones it did not hold, not everything the new one lacks.
  // Read from git's files where they hold it: a git of its own here would delay every pull.
  auto old_tip = stored_ref(*repo, tracking);
  if (!old_tip) {
    if (auto asked = run_in(*repo, StepKind::ReadOnly,
                            {"rev-parse", "--verify", "--quiet", tracking}, limits.read)) {
      old_tip = std::move(*asked);
    }
  }

  // Before anything is set aside, so that a fetch that fails leaves the working tree as it was.
  // The explicit refspec writes the tracking ref and nothing else, whatever remote.origin.fetch
  // holds; the empty refmap keeps the configured refspecs from writing more. "--end-of-options"
  // keeps any argument after it from being read as an option.
  // The fetch runs git's automatic maintenance, as the fetch of `git pull` does; the rebase
  // does not, so a pull runs it once.
  // The check for a clean tree runs beside it: it reads the tree and writes at most the pull's
  // copy of the index, never the user's, where the fetch writes only the tracking ref, objects
  // and FETCH_HEAD; on a slow link it costs nothing.
  // Its answer is read only once the counts below are known, which need the fetch alone: in a
  // big tree the check outlasts the fetch, and they run meanwhile.
  // The settings that both read come first, in one git; the fetch's record is made meanwhile.
  // With --progress git reports its progress on the pipe as it would on a terminal: that is
  // what tells a slow fetch from a hung one.
  const std::vector<std::string> fetch = {
      "fetch",     "--progress",       "--no-tags", "--no-recurse-submodules",
      "--refmap=", "--end-of-options", "origin",    "+refs/heads/" + name + ":" + tracking};
  // Meanwhile too, on this thread while that git runs: the host, as the steps' records name it,
  // once for all of them, and the reading of the settings file starts (above).
  std::optional<StepStart> fetch_step;
  std::optional<StepHost> host;
  const PullSettings settings = read_pull_settings(*repo, limits.read, [&] {
    host = this_host();
    if (!repo->git_dir.empty()) {
      fetch_step.emplace(*repo, StepKind::Fetch, fetch, limits.fetch, &*host);
    }
    settings_reading.emplace([&] {
      try {
        settings_seen = app_settings::snapshot_settings();
      } catch (const FatalError&) {
        // The home has gone since the start; the record finds that out again and says so.
      }
    });
  });
  if (host) repo->host = std::move(*host);
  bool clean = false;
  Result fetched;
  std::optional<OnOwnThread> check;
  std::atomic<CopyFound> copy_found{CopyFound::Unknown};
  check.emplace([&] {
    if (!repo->git_dir.empty()) checked_index = index_stamp(repo->git_dir);
    clean = nothing_to_stash(*repo, settings.untracked_cache, limits.read, false, &copy_found);
  });
  {
    // ssh fails at once with its own reason where it would ask a person.
    Repo fetching = *repo;
    if (settings.batch_ssh) {
      fetching.options.env.set.emplace_back("GIT_SSH_COMMAND", *settings.batch_ssh);
    }
    fetched = fetch_step ? fetch_step->run(fetching, fetch, limits.fetch, std::nullopt,
                                           limits.fetch_quiet, {})
                         : run_in(fetching, StepKind::Fetch, fetch, limits.fetch, std::nullopt,
                                  limits.fetch_quiet);
    fetch_step.reset();  // the record goes once git has ended
  }
  if (!fetched && stopped()) return fail(PullStep::Fetch, git::Timeout{});
  const fs::path cut_marker =
      repo->git_dir.empty() ? fs::path() : repo->git_dir / detail::fetch_cut_marker;
  if (fetched && !cut_marker.empty()) {
    std::error_code ignored;
    fs::remove(cut_marker, ignored);
  }
  if (!fetched && std::holds_alternative<git::Timeout>(fetched.error()) && !cut_marker.empty()) {
    // One cut may be the link's moment; a second in a row is a fetch that cannot finish.
    if (path_exists(cut_marker)) {
      note_record(record(fetched, false));
    } else {
      (void)os::replace_file(cut_marker, "cut\n");  // renamed into place, never through a link
    }
    return fail(PullStep::Fetch, std::move(fetched.error()));
  }
  if (!fetched) {
    // The fetch alone talks to the remote, so it alone can tell that the remote is gone.
    const auto* nonzero = std::get_if<git::Nonzero>(&fetched.error());
    if (nonzero != nullptr && fetch_says_remote_missing(nonzero->stderr_text)) {
      note_record(record(fetched, true));
    } else if (nonzero != nullptr && (fetch_needs_person(nonzero->stderr_text) ||
                                      fetch_never_passes(nonzero->stderr_text))) {
      // It fails alike until someone acts: counted and slowed down like any lasting failure.
      note_record(record(fetched, false));
    }
    return fail(PullStep::Fetch, std::move(fetched.error()));
  }

  // The branch that is checked out is the one brought up to date; a detached HEAD has none.
  const auto branch_ref = attached_branch(*repo, limits.read);
  if (!branch_ref) return fail_recorded(PullStep::Recovery, branch_ref.error());
  // Not recorded: the next pull finds one branch from start to end and goes on.
  if (!started_on || *started_on != *branch_ref) {
    return fail(PullStep::Stash,
                switched_error(started_on ? *started_on : "a detached HEAD", *branch_ref));
  }

  // The stash leaves HEAD where it is, so what the rebase would do is known before it: the
  // commits of the tracking ref that HEAD lacks, and those of HEAD's own that it would replay.
  // When the fetch moved the tracking ref, the files that it adds are listed at the same time
  // (for ignored files in their way, below), a git that would otherwise run after this one.
  bool counted = false;
  std::uint32_t own_commits = 0;
  std::optional<Result> added;
  const auto list_added = [&] { added = added_paths(*repo, "HEAD", tracking, limits.read); };
  {
    const auto new_tip = stored_ref(*repo, tracking);
    std::optional<OnOwnThread> listing;
    if (!old_tip || !new_tip || *new_tip != *old_tip) {
      listing.emplace(list_added);
    }
    // The branch at the tracking ref's very commit, the usual state after a pull: nothing to
    // take and nothing to replay, known without a git.
    if (new_tip && stored_ref(*repo, *branch_ref) == new_tip) {
      counted = true;
    } else if (auto count = run_in(*repo, StepKind::ReadOnly,
                                   {"rev-list", "--left-right", "--count", tracking + "...HEAD"},
                                   limits.read)) {
      if (const auto counts = two_counts(*count)) {
        report.pulled_commits = counts->first;
        own_commits = counts->second;
        counted = true;
      }
    }
  }
  // Nothing to take: the index stays as it is, and a copy of it serves the next pull's check,
  // made beside this one's, which may still run. Where commits arrive the pull rewrites the
  // index, and a copy of the old one would be thrown away.
  std::optional<OnOwnThread> copying;
  const CopyFound found = copy_found.load();
  if (counted && report.pulled_commits == 0 && !repo->git_dir.empty() && found != CopyFound::Yes &&
      (found == CopyFound::No || !matching_status_index(repo->git_dir, repo->folder_argument))) {
    copying.emplace([&] { (void)status_index(repo->git_dir, repo->folder_argument); });
  }
  check.reset();
  if (!counted && unborn(*repo, limits.read)) {
    auto adopted = adopt_remote_branch(*repo, *branch_ref, tracking, limits);
    if (!adopted) return fail_recorded(PullStep::Rebase, std::move(adopted.error()));
    report.pulled_commits = *adopted;
    note_record(record(Result(std::string()), false));
    return report;
  }
  // Where the rebase will replay commits, the tree's second look (below) and the signing setting
  // need neither the search for a rewritten base nor each other: they run beside it.
  const bool replays = counted && report.pulled_commits > 0 && own_commits > 0;
  std::optional<IndexStamp> looked_at;
  std::optional<bool> still_clean;
  std::optional<Result> sign;
  std::optional<OnOwnThread> looking;
  std::optional<OnOwnThread> listing_paths;
  if (replays) {
    // The new files' paths too, where the fetch did not list them (the tracking ref stayed).
    if (!added) listing_paths.emplace(list_added);
    looking.emplace([&] {
      if (clean) {
        looked_at = index_stamp(repo->git_dir);
        still_clean = nothing_to_stash(*repo, settings.untracked_cache, limits.read);
      }
      sign = sign_setting(*repo, limits.read);
    });
  }
  // Only when HEAD has commits that the tracking ref lacks can a commit that a force push took
  // out come back: a pull that finds nothing new, or only moves the branch on, walks no reflog.
  std::optional<std::string> rewritten;
  if (!counted || own_commits > 0) {
    if (const auto new_tip = run_in(*repo, StepKind::ReadOnly,
                                    {"rev-parse", "--verify", "--quiet", tracking}, limits.read)) {
      rewritten = rewritten_base(*repo, tracking, old_tip ? *old_tip : std::string(), *new_tip,
                                 limits.read);
    }
  }
  const bool up_to_date = counted && report.pulled_commits == 0 && !rewritten &&
                          nothing_to_rebase(*repo, name, tracking, own_commits, limits.read);
  const bool moves_only =
      counted && report.pulled_commits > 0 && own_commits == 0 && plain_branch(*repo, name);
  // The upstream of the rebase: the commit after which the user's own commits start.
  const std::string& replay_after = rewritten ? *rewritten : tracking;

  // A signature asks for a key, maybe for a passphrase: nothing any person would see from here.
  // A fast-forward signs nothing.
  looking.reset();
  listing_paths.reset();
  if (!up_to_date && !moves_only) {
    if (!sign) sign = sign_setting(*repo, limits.read);
    if (auto signs = signing_needed(*repo, replay_after, limits.read, *sign); !signs) {
      return fail_recorded(PullStep::Rebase, std::move(signs.error()));
    }
  }

  // A clean tree is left alone: the stash would find nothing, at the cost of an index write. The
  // user may have changed the tree while the fetch ran. With nothing to rebase that changes
  // nothing. A fast-forward refuses to overwrite an edit and carries any other, so the first
  // answer serves while the user's index is the one that the check saw (a refusal looks again,
  // below). A rebase that replays commits must not meet edits that the check missed: it looks
  // again.
  const bool answer_holds =
      up_to_date || (moves_only && checked_index && index_stamp(repo->git_dir) == checked_index);
  // The index as last seen holding nothing but HEAD's entries: the fast-forward's reset would
  // drop a change staged since (it keeps the file, not the staging).
  std::optional<IndexStamp> nothing_staged;
  if (clean && answer_holds) nothing_staged = checked_index;
  if (clean && !answer_holds) {
    if (!still_clean) {
      looked_at = index_stamp(repo->git_dir);
      still_clean = nothing_to_stash(*repo, settings.untracked_cache, limits.read);
    }
    clean = *still_clean;
    if (clean) nothing_staged = looked_at;
  }
  if (auto still = attached_branch(*repo, limits.read); !still || *still != *branch_ref) {
    return fail(PullStep::Stash, switched_error(*branch_ref, still ? *still : "a detached HEAD"));
  }
  const auto set_aside = [&]() -> Result {
    Result stashed = run_in(*repo, StepKind::Stash,
                            {"stash", "push", "--include-untracked", "-m",
                             "orvo-sync: set aside before pulling " + name},
                            limits.stash);
    if (stashed && !stashed->starts_with("No local changes")) {
      if (auto id = run_in(*repo, StepKind::ReadOnly,
                           {"rev-parse", "--verify", "--quiet", "refs/stash"}, limits.read)) {
        // An entry that holds nothing goes again, so that pulls do not pile them up.
        if (holds_nothing(*repo, *id, limits.read)) {
          (void)run_in(*repo, StepKind::Stash, {"stash", "drop", "--quiet", "stash@{0}"},
                       limits.stash);
        } else {
          report.stash_commit = std::move(*id);
        }
      }
    }
    return stashed;
  };
  const auto stashed = clean ? Result(std::string()) : set_aside();
  if (stashed && !clean) nothing_staged = index_stamp(repo->git_dir);
  // A stash that failed may have taken part of the tree, or none of it (git says "No local
  // changes to save" with success): no rebase may run over either. A file git names is named.
  if (!stashed) {
    if (std::holds_alternative<git::Timeout>(stashed.error())) {
      report.advice = largest_untracked(*repo, limits.read);
    }
    return fail_recorded(PullStep::Stash, naming_the_file(stashed.error(), repo->directory),
                         report.advice);
  }

  // Ignored files where origin's new files go: git's checkout would overwrite them.
  if (!up_to_date) {
    report.kept_ignored = in_the_way(*repo, "HEAD", tracking, limits.read, added);
    if (!report.kept_ignored.empty()) {
      nothing_staged.reset();  // the index is written again
      const auto kept = keep_ignored(*repo, report.kept_ignored, tracking, limits.stash);
      if (!kept) {
        return fail_recorded(PullStep::Stash, naming_the_file(kept.error(), repo->directory));
      }
      if (auto id = run_in(*repo, StepKind::ReadOnly,
                           {"rev-parse", "--verify", "--quiet", "refs/stash"}, limits.read)) {
        report.kept_ignored_commit = std::move(*id);
      }
    }
  }

  if (auto free = locks_absent(*repo, repo->git_dir, *branch_ref); !free) {
    return fail_recorded(PullStep::Rebase, std::move(free.error()));
  }
  // The tree is clean, found so or made so by the stash; with nothing new upstream the rebase
  // would only read the whole index to say "up to date", and its success is recorded all the same.
  const bool skip_rebase = up_to_date;
  Result rebased = Result(std::string());
  if (!skip_rebase) {
    if (auto still = attached_branch(*repo, limits.read); !still || *still != *branch_ref) {
      return fail(PullStep::Rebase,
                  switched_error(*branch_ref, still ? *still : "a detached HEAD"));
    }
  }
  if (!skip_rebase && moves_only) {
    rebased = fast_forward(*repo, *branch_ref, tracking, nothing_staged, settings.hooks_path,
                           limits.rebase);
    // Refused, with nothing changed: an edit made during the fetch may stand in the way, and the
    // stash takes it as it would have before. Not after a checkout cut short by a write: what
    // is in the tree then is the checkout's own, undone below.
    if (!rebased && clean && !checkout_cut(rebased.error()) &&
        !nothing_to_stash(*repo, settings.untracked_cache, limits.read)) {
      const Result again = set_aside();
      if (!again) {
        return fail_recorded(PullStep::Stash, naming_the_file(again.error(), repo->directory));
      }
      rebased = fast_forward(*repo, *branch_ref, tracking, index_stamp(repo->git_dir),
                             settings.hooks_path, limits.rebase);
    }
  } else if (!skip_rebase) {
    // commit.gpgSign is off for the rebase, since signing_needed found nothing to sign: a
    // setting changed since then starts no signing program either.
    std::vector<std::string> args = {
        "-c",     "maintenance.auto=false", "-c", "commit.gpgSign=false", "rebase", "-X",
        "theirs", "--no-autostash"};
    if (rewritten) {
      args.insert(args.end(), {"--onto", tracking, *rewritten});
    } else {
      args.push_back(tracking);
    }
    write_marker(*repo, *branch_ref, stored_or_asked(*repo, tracking, limits.read),
                 stored_or_asked(*repo, *branch_ref, limits.read));
    rebased = run_in(*repo, StepKind::Rebase, args, limits.rebase, std::nullopt);
    if (!git::holds_rebase_state(repo->git_dir)) remove_marker(*repo);
  }
  // Success is the branch, attached, holding the tracking ref: a rebase that exits 0 on a HEAD
  // that something left detached has moved no branch.
  if (rebased && !skip_rebase) {
    if (auto after = attached_branch(*repo, limits.read); !after || *after != *branch_ref) {
      rebased = after ? Result(tl::unexpected(git::Nonzero{"fatal: HEAD moved from " + *branch_ref +
                                                           " to " + *after + "\n"}))
                      : after;
    }
  }
  // A checkout that could not write its files (a full disk) leaves them half-written, and the
  // next pull's stash would take them for the user's edits: the tree held none before (set
  // aside, or found clean), so what the checkout wrote goes back.
  if (!rebased && !skip_rebase) undo_cut_checkout(*repo, rebased.error(), tracking, limits);
  if (stopped()) return fail(PullStep::Rebase, git::Timeout{});
  // The rebase never talks to the remote: its failure is an ordinary one, whatever it prints.
  note_record(record(rebased, false));
  if (!rebased) return fail(PullStep::Rebase, std::move(rebased.error()));
  return report;
}

void recover_interrupted_rebase(const fs::path& directory, const PullLimits& limits) {
  if (!git_dir_in_rebase(directory)) return;
  if (const auto repo = open_repo(directory)) {
    const auto held = hold_pull_lock(*repo, limits.lock_wait);
    if (!held) return;             // a pull that runs repairs it itself
    (void)recover(*repo, limits);  // the user's operation, or a lock, is left as it is
  } else {
    bump_recovered_aborts();  // an abort that could not start counts as one that failed
  }
}

}  // namespace detail

bool gitfile_rebase_in_progress(const fs::path& directory) {
  const auto dir = git::gitfile_dir(directory);
  return dir && git::holds_rebase_state(*dir);
}

void bump_recovered_aborts() {
  (void)app_settings::change_sync_settings([](app_settings::SyncSettings& settings) {
    settings.recovered_aborts = saturating_increment(settings.recovered_aborts);
  });
}

void record_sync_outcome(const tl::expected<std::string, git::GitError>& result) {
  const auto* nonzero = result ? nullptr : std::get_if<git::Nonzero>(&result.error());
  (void)record_outcome(result, nonzero != nullptr && is_remote_404(nonzero->stderr_text));
}

bool rebase_in_progress(const fs::path& directory) {
  return git_dir_in_rebase(directory).has_value();
}

tl::expected<std::optional<std::string>, git::GitError> checked_out_branch(
    const fs::path& directory) {
  const auto repo = open_repo(directory);
  if (!repo) return tl::unexpected(repo.error());
  constexpr std::string_view heads = "refs/heads/";
  // A branch that a rebase has detached HEAD from is the one the pull brings up to date: the
  // pull repairs that rebase first.
  const auto rebased = [&repo]() -> std::optional<std::string> {
    if (repo->git_dir.empty() || !git::holds_rebase_state(repo->git_dir)) return std::nullopt;
    auto name = git::read_rebase_state(repo->git_dir).head_name;
    if (!name || !name->starts_with("refs/heads/")) return std::nullopt;
    return name->substr(std::string_view("refs/heads/").size());
  };
  if (!repo->git_dir.empty()) {
    const fs::path head = repo->git_dir / "HEAD";
    if (const auto line = git::read_state_line(head)) {
      if (line->starts_with("ref: ")) {
        const std::string_view ref = std::string_view(*line).substr(5);
        if (ref.starts_with(heads)) return std::string(ref.substr(heads.size()));
        return std::nullopt;
      }
      if (git::is_object_id(*line, 40) || git::is_object_id(*line, 64)) return rebased();
    }
    // Only a symbolic link is read otherwise by git; anything else (a pipe) is never waited on.
    std::error_code error;
    if (!fs::is_symlink(head, error)) {
      return tl::unexpected(git::Io{std::make_error_code(std::errc::invalid_argument)});
    }
  }
  // No ".git" (git's error tells), or a HEAD that is a symbolic link, which git reads.
  const auto named =
      run_in(*repo, StepKind::ReadOnly, {"rev-parse", "--symbolic-full-name", "HEAD"},
             detail::PullLimits{}.read);
  if (!named) return tl::unexpected(named.error());
  if (named->starts_with(heads)) return named->substr(heads.size());
  return rebased();
}

std::optional<std::string> stash_entry(const fs::path& directory, std::string_view commit) {
  const auto repo = open_repo(directory);
  if (!repo) return std::nullopt;
  const auto list = run_in(*repo, StepKind::ReadOnly, {"rev-list", "--walk-reflogs", "refs/stash"},
                           detail::PullLimits{}.read);
  if (!list) return std::nullopt;
  std::optional<std::string> entry;
  std::size_t n = 0;
  for_each_line(*list, [&](std::string_view line) {
    if (!entry && line == commit) entry = fmt::format("stash@{{{}}}", n);
    ++n;
  });
  return entry;
}

bool valid_branch_name(std::string_view name) { return is_valid_branch_name(name); }

}  // namespace orvo::sync
