// What a killed step left: its record, the locks it may have made, the one rule that removes them.
#include "common/sync/lock_repair.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include "common/os/file.h"
#include "common/os/machine.h"
#include "common/os/path.h"
#include "common/sync/refname.h"
#include "common/sync/status_index.h"
#include "common/text/utf8.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using os::NativeView;

template <class T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Which directory a listing walks: its top-level names that are locks differ.
enum class LockFolder { GitDir, CommonDir };

bool is_top_level_lock(NativeView name, LockFolder folder) {
  if (folder == LockFolder::GitDir) return os::name_ends_with(name, ".lock");
  return os::name_equals(name, "packed-refs.lock") || os::name_equals(name, "config.lock") ||
         os::name_equals(name, "shallow.lock");
}

// A directory entry that is a directory itself, not through a link (a link could loop). Asked
// of the entry, which on Linux has its type from the listing itself, so no entry costs a call;
// where it has none (Windows), a folder costs two calls and a file one.
bool is_real_directory(const fs::directory_entry& entry) {
  std::error_code error;
  if (!entry.is_directory(error) || error) return false;
  return !entry.is_symlink(error) && !error;
}

void add_top_level(const fs::path& dir, LockFolder folder, std::vector<fs::path>& out) {
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    if (is_top_level_lock(path.filename().native(), folder) && !is_real_directory(*it)) {
      out.push_back(path);
    }
  }
}

// Every "*.lock" below `refs`, walked without recursion so that a failure only skips one folder.
void add_ref_locks(const fs::path& refs, std::vector<fs::path>& out) {
  std::vector<fs::path> pending{refs};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
      if (is_real_directory(*it)) {
        pending.push_back(it->path());
      } else if (os::name_ends_with(it->path().filename().native(), ".lock")) {
        out.push_back(it->path());
      }
    }
  }
}

// The object store's fixed-name locks of the maintenance that git runs after a fetch or a rebase.
void add_object_locks(const fs::path& objects, std::vector<fs::path>& out) {
  for (const char* relative : {"maintenance.lock", "info/commit-graph.lock"}) {
    fs::path path = objects / relative;
    std::error_code error;
    const fs::file_type type = fs::symlink_status(path, error).type();
    if (!error && type != fs::file_type::not_found && type != fs::file_type::directory) {
      out.push_back(std::move(path));
    }
  }
}

fs::path absolute_or_same(const fs::path& path) {
  auto absolute = os::normal_absolute_path(path);
  return absolute ? *absolute : path;
}

bool same_directory(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

// Whether `path` names something below `base` as written and with every link of its folders
// resolved (the file itself is never followed: a link there is removed as itself).
bool lies_below(const fs::path& path, const fs::path& base) {
  const auto below = [](const fs::path& p, const fs::path& b) {
    const fs::path relative = p.lexically_relative(b);
    return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
  };
  if (!below(path.lexically_normal(), base.lexically_normal())) return false;
  std::error_code error;
  const fs::path folder = fs::canonical(path.parent_path(), error);
  if (error) return false;
  const fs::path root = fs::canonical(base, error);
  if (error) return false;
  return folder == root || below(folder / path.filename(), root);
}

// Removes `path` when it lies in the git directory or the common directory; reports nothing.
void remove_inside(const fs::path& path, const fs::path& git, const fs::path& common) {
  if (!lies_below(path, git) && !lies_below(path, common)) return;
  std::error_code error;
  fs::remove(path, error);  // gone already, or cannot go: left as it is
}

}  // namespace

LockSet list_git_locks(const fs::path& git_dir, const fs::path& common_dir) {
  LockSet locks;
  const fs::path git = absolute_or_same(git_dir);
  add_top_level(git, LockFolder::GitDir, locks.paths);
  add_ref_locks(git / "refs", locks.paths);
  const fs::path common = common_dir.empty() ? git : absolute_or_same(common_dir);
  if (!same_directory(git, common)) {
    add_top_level(common, LockFolder::CommonDir, locks.paths);
    add_ref_locks(common / "refs", locks.paths);
  }
  add_object_locks(common / "objects", locks.paths);
  std::sort(locks.paths.begin(), locks.paths.end());
  return locks;
}

namespace {

constexpr std::string_view record_prefix = "orvo-step-";

fs::path common_of(const GitDirs& dirs) {
  return dirs.common_dir.empty() ? dirs.git_dir : dirs.common_dir;
}

bool is_plain_file(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular && !error;
}

std::optional<fs::file_time_type> modified(const fs::path& path) {
  std::error_code error;
  const fs::file_time_type time = fs::last_write_time(path, error);
  if (error) return std::nullopt;
  return time;
}

// The destination refs that a fetch's refspecs name: the part after ':' of every argument that
// has one, a leading '+' aside.
std::vector<std::string> fetch_destinations(std::span<const std::string> args) {
  std::vector<std::string> refs;
  for (const std::string& arg : args) {
    const std::size_t colon = arg.find(':');
    if (arg.starts_with('-') || colon == std::string::npos) continue;
    std::string destination = arg.substr(colon + 1);
    if (destination.starts_with("refs/")) refs.push_back(std::move(destination));
  }
  return refs;
}

// The ref that a symbolic-ref file (HEAD) or a rebase's "head-name" names, if a branch.
std::optional<std::string> named_branch(const fs::path& file, std::string_view prefix) {
  auto content = os::read_file(file);
  if (!content) return std::nullopt;
  std::string_view text(*content);
  if (!text.starts_with(prefix)) return std::nullopt;
  text.remove_prefix(prefix.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  if (!text.starts_with("refs/heads/") || text.find('\n') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(text);
}

// Which branch locks a kind takes besides its fixed names.
enum class Refs { None, Fetched, Head, HeadAndRebased };

// What each kind of step takes. G: top-level names in the git directory, where "x*y" is every
// name that starts with x and ends with y; C: paths in the common directory.
struct KindLocks {
  StepKind kind;
  std::string_view name;  // as a record names the kind
  std::array<std::string_view, 7> git_dir;
  std::array<std::string_view, 4> common;
  Refs refs;
};

// A fetch or a rebase may start git's maintenance, which locks the object store. A stash's reset
// moves HEAD and ORIG_HEAD; its temporary index "index.stash.<pid>" is as large as the index. The
// status check writes only the pull's copies of the index (status_index.h), never "index.lock".
// The pull's fast-forward runs as a rebase step: it holds "index.lock" itself, and git, working
// on that copy, locks "index.lock.lock".
constexpr std::array<KindLocks, 6> kinds{{
    {StepKind::ReadOnly, "read-only", {}, {}, Refs::None},
    {StepKind::Fetch,
     "fetch",
     {"FETCH_HEAD.lock"},
     {"packed-refs.lock", "shallow.lock", "objects/maintenance.lock",
      "objects/info/commit-graph.lock"},
     Refs::Fetched},
    {StepKind::Stash,
     "stash",
     {"index.lock", "HEAD.lock", "ORIG_HEAD.lock", "index.stash.*"},
     {"refs/stash.lock", "logs/refs/stash.lock"},
     Refs::Head},
    {StepKind::Rebase,
     "rebase",
     {"index.lock", "index.lock.lock", "HEAD.lock", "ORIG_HEAD.lock", "REBASE_HEAD.lock",
      "CHERRY_PICK_HEAD.lock", "AUTO_MERGE.lock"},
     {"packed-refs.lock", "objects/maintenance.lock", "objects/info/commit-graph.lock"},
     Refs::HeadAndRebased},
    {StepKind::Status, "status", {"orvo-sync-status-index-*.lock"}, {}, Refs::None},
    {StepKind::Other, "other", {}, {}, Refs::None},
}};
static_assert(kinds[4].git_dir[0].starts_with(status_index_prefix));

const KindLocks& locks_of(StepKind kind) {
  return *std::find_if(kinds.begin(), kinds.end(),
                       [&](const KindLocks& k) { return k.kind == kind; });
}

bool matches(NativeView name, std::string_view pattern) {
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return os::name_equals(name, pattern);
  return os::name_starts_with(name, pattern.substr(0, star)) &&
         os::name_ends_with(name, pattern.substr(star + 1));
}

}  // namespace

StepScope step_scope(StepKind kind, const GitDirs& dirs, std::span<const std::string> args) {
  StepScope scope{kind, {}};
  const Refs refs = locks_of(kind).refs;
  if (refs == Refs::Fetched) scope.refs = fetch_destinations(args);
  if (refs == Refs::Head || refs == Refs::HeadAndRebased) {
    if (auto head = named_branch(dirs.git_dir / "HEAD", "ref: ")) scope.refs.push_back(*head);
  }
  if (refs == Refs::HeadAndRebased) {
    for (const char* state : {"rebase-merge", "rebase-apply"}) {
      if (auto name = named_branch(dirs.git_dir / state / "head-name", "")) {
        scope.refs.push_back(std::move(*name));
      }
    }
  }
  std::sort(scope.refs.begin(), scope.refs.end());
  scope.refs.erase(std::unique(scope.refs.begin(), scope.refs.end()), scope.refs.end());
  return scope;
}

LockSet list_step_locks(const GitDirs& dirs, const StepScope& scope) {
  if (scope.kind == StepKind::Other) return list_git_locks(dirs.git_dir, dirs.common_dir);
  const KindLocks& names = locks_of(scope.kind);
  LockSet locks;
  const fs::path git = absolute_or_same(dirs.git_dir);
  const fs::path common = absolute_or_same(common_of(dirs));
  std::error_code error;
  for (fs::directory_iterator it(git, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().native();
    const bool named = std::any_of(names.git_dir.begin(), names.git_dir.end(), [&](auto pattern) {
      return !pattern.empty() && matches(name, pattern);
    });
    if (named && !is_real_directory(*it)) locks.paths.push_back(it->path());
  }
  std::vector<std::string> relatives(names.common.begin(), names.common.end());
  for (const std::string& ref : scope.refs) relatives.push_back(ref + ".lock");
  for (const std::string& relative : relatives) {
    fs::path path = common / os::path_from_utf8(relative);
    if (!relative.empty() && is_plain_file(path)) locks.paths.push_back(std::move(path));
  }
  // A fetch that names no destination may take any remote-tracking ref.
  if (names.refs == Refs::Fetched && scope.refs.empty()) {
    add_ref_locks(common / "refs" / "remotes", locks.paths);
  }
  std::sort(locks.paths.begin(), locks.paths.end());
  locks.paths.erase(std::unique(locks.paths.begin(), locks.paths.end()), locks.paths.end());
  return locks;
}

namespace {

// Whether a process with this id runs (an ended one kept for its exit status has not), or may,
// being another user's.
bool still_runs(std::uint32_t pid) {
  return os::process_identity(pid).has_value() || os::process_runs_as(pid, std::string_view());
}

// The pid that names a stash's temporary index or its lock ("index.stash.<pid>[.lock]").
std::optional<std::uint32_t> stash_index_pid(const fs::path& path) {
  std::string name = os::path_to_utf8(path.filename());
  constexpr std::string_view prefix = "index.stash.";
  if (!name.starts_with(prefix)) return std::nullopt;
  if (name.ends_with(".lock")) name.resize(name.size() - 5);
  std::uint32_t pid = 0;
  if (!parse_number(std::string_view(name).substr(prefix.size()), pid)) return std::nullopt;
  return pid;
}

// Removes what the step of `scope`, whose git had the id `git_pid` (0: unknown) and has ended,
// left: the locks in `appeared`, and a stash's temporary index (as large as the index) with its
// lock, which git names by the pid of the git that made it: the step's own, or one of a process
// that has ended (git may run under a launcher, whose pid is the step's). A live process's stays.
// Temporary object and pack files stay: nothing tells the step's from those of a git of the
// user's running beside it, and git's gc clears them.
void remove_left(const GitDirs& dirs, std::uint32_t git_pid,
                 const std::vector<fs::path>& appeared) {
  const fs::path git = absolute_or_same(dirs.git_dir);
  const fs::path common = absolute_or_same(common_of(dirs));
  for (const fs::path& path : appeared) {
    const auto stash_pid = stash_index_pid(path);
    if (stash_pid && *stash_pid != git_pid && still_runs(*stash_pid)) continue;
    remove_inside(path, git, common);
  }
}

std::vector<fs::path> appeared_since(const LockSet& before, const LockSet& now) {
  std::vector<fs::path> appeared;
  std::set_difference(now.paths.begin(), now.paths.end(), before.paths.begin(), before.paths.end(),
                      std::back_inserter(appeared));
  return appeared;
}

}  // namespace

void sweep_killed_step(const GitDirs& dirs, const StepScope& scope, const LockSet& before,
                       std::uint32_t git_pid) {
  remove_left(dirs, git_pid, appeared_since(before, list_step_locks(dirs, scope)));
}

bool git_was_killed(const git::GitError& error) {
  if (std::holds_alternative<git::Timeout>(error)) return true;
  const auto* nonzero = std::get_if<git::Nonzero>(&error);
  return nonzero != nullptr && nonzero->signal.has_value();
}

namespace {

std::optional<StepKind> kind_named(std::string_view name) {
  const auto* found =
      std::find_if(kinds.begin(), kinds.end(), [&](const KindLocks& k) { return k.name == name; });
  if (found == kinds.end()) return std::nullopt;
  return found->kind;
}

// A lock path as the record keeps it: "g <name>" in the git directory, "c <path>" relative to
// the common directory, '/'-separated UTF-8. Absent for a path in neither.
std::optional<std::string> lock_line(const fs::path& lock, const fs::path& git,
                                     const fs::path& common) {
  for (const auto& [base, tag] : {std::pair{git, "g "}, std::pair{common, "c "}}) {
    const fs::path relative = lock.lexically_relative(base);
    if (relative.empty() || *relative.begin() == "..") continue;
    // Components joined by '/': a '\\' inside a POSIX name is part of the name.
    std::string text;
    for (const fs::path& component : relative) {
      if (!text.empty()) text += '/';
      text += os::path_to_utf8(component);
    }
    if (text.find('\n') != std::string::npos) return std::nullopt;
    return tag + text;
  }
  return std::nullopt;
}

}  // namespace

std::string format_step_record(const StepRecord& record, const GitDirs& dirs) {
  const fs::path git = absolute_or_same(dirs.git_dir);
  const fs::path common = absolute_or_same(common_of(dirs));
  std::string text = "orvo step record 1\n";
  text += "kind " + std::string(locks_of(record.scope.kind).name) + "\n";
  text += "machine " + record.machine + "\n";
  text += "boot " + record.boot + "\n";
  for (const std::string& ref : record.scope.refs) text += "ref " + ref + "\n";
  text += "host " + std::to_string(record.host_pid) + " " + record.host_identity + "\n";
  text += "git " + std::to_string(record.git_pid) + " " + record.git_identity + "\n";
  text += "span-ms " + std::to_string(record.span.count()) + "\n";
  for (const fs::path& lock : record.before.paths) {
    if (auto line = lock_line(lock, git, common)) text += "lock " + *line + "\n";
  }
  text += "end\n";
  return text;
}

std::optional<StepRecord> parse_step_record(std::string_view text, const GitDirs& dirs) {
  const fs::path git = absolute_or_same(dirs.git_dir);
  const fs::path common = absolute_or_same(common_of(dirs));
  StepRecord record;
  bool header = false;
  bool kind = false;
  bool host = false;
  bool git_line = false;
  bool span = false;
  bool machine = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // cut short while written
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (!header) {
      if (line != "orvo step record 1") return std::nullopt;
      header = true;
    } else if (line == "end") {
      if (!text.empty() || !kind || !machine || !host || !git_line || !span) return std::nullopt;
      std::sort(record.before.paths.begin(), record.before.paths.end());
      return record;
    } else if (key == "kind") {
      const auto named = kind_named(value);
      if (!named) return std::nullopt;
      record.scope.kind = *named;
      kind = true;
    } else if (key == "machine") {
      record.machine = std::string(value);
      machine = true;
    } else if (key == "boot") {
      record.boot = std::string(value);
    } else if (key == "ref") {
      // git's own rules: no "..", no control character, no component that starts with '.'.
      if (!value.starts_with("refs/") || !is_valid_refname(value)) return std::nullopt;
      record.scope.refs.emplace_back(value);
    } else if (key == "host" || key == "git") {
      const std::size_t gap = value.find(' ');
      if (gap == std::string_view::npos) return std::nullopt;
      std::uint32_t pid = 0;
      if (!parse_number(value.substr(0, gap), pid)) return std::nullopt;
      const std::string identity(value.substr(gap + 1));
      if (key == "host") {
        record.host_pid = pid;
        record.host_identity = identity;
        host = true;
      } else {
        record.git_pid = pid;
        record.git_identity = identity;
        git_line = true;
      }
    } else if (key == "span-ms") {
      std::int64_t ms = 0;
      if (!parse_number(value, ms) || ms < 0) return std::nullopt;
      // No step runs longer than a day: a far-reaching span would overflow the time stamps.
      record.span = std::min(std::chrono::milliseconds(ms), longest_span);
      span = true;
    } else if (key == "lock") {
      if (value.size() < 3 || value[1] != ' ' || (value[0] != 'g' && value[0] != 'c')) {
        return std::nullopt;
      }
      // Written as UTF-8; anything else would name another file once decoded.
      if (!text::is_valid_utf8(value)) return std::nullopt;
      const fs::path relative = os::path_from_utf8(value.substr(2));
      if (relative.empty() || relative.has_root_name() || relative.has_root_directory()) {
        return std::nullopt;
      }
      const fs::path& base = value[0] == 'g' ? git : common;
      fs::path lock = (base / relative).lexically_normal();
      const fs::path inside = lock.lexically_relative(base.lexically_normal());
      if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".") return std::nullopt;
      record.before.paths.push_back(std::move(lock));
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

fs::path write_step_record(const GitDirs& dirs, const StepRecord& record) {
  // The host's id keeps hosts apart, the time and the thread the steps of one host, some of
  // which run at once.
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::size_t thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
  fs::path path = absolute_or_same(dirs.git_dir) /
                  (std::string(record_prefix) + std::to_string(record.host_pid) + "-" +
                   std::to_string(now) + "-" + std::to_string(thread % 1000000));
  // Whole or not at all, and never through a link planted at the name.
  if (os::replace_file(path, format_step_record(record, dirs))) return path;
  return {};
}

bool rewrite_step_record(const fs::path& path, const GitDirs& dirs, const StepRecord& record) {
  const auto written = modified(path);
  return written && os::rewrite_file(path, format_step_record(record, dirs), *written).has_value();
}

std::string step_environment_entry(const fs::path& record_file) {
  return "ORVO_SYNC_STEP=" + os::path_to_utf8(record_file.filename());
}

void remove_step_record(const fs::path& path) {
  if (path.empty()) return;
  std::error_code error;
  fs::remove(path, error);
}

namespace {

// A record's name as write_step_record makes it: "orvo-step-<host pid>-<time>-<thread>". Other
// names that start alike (a record's temporary file while it is written) are no record.
bool is_record_name(std::string_view name) {
  if (!name.starts_with(record_prefix)) return false;
  name.remove_prefix(record_prefix.size());
  int numbers = 0;
  for (;;) {
    const std::size_t dash = name.find('-');
    const std::string_view number = name.substr(0, dash);
    if (number.empty() || number.size() > 20 ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    ++numbers;
    if (dash == std::string_view::npos) break;
    name.remove_prefix(dash + 1);
  }
  return numbers == 3;
}

// The record name inside "<record name>.<16 hex digits>.tmp", the name a record has while
// os::replace_file writes it.
std::optional<std::string_view> record_of_temporary(std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  constexpr std::size_t random_digits = 16;
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  if (name.size() < random_digits + 1 || name[name.size() - random_digits - 1] != '.') {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(name.size() - random_digits);
  if (!std::all_of(digits.begin(), digits.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  name.remove_suffix(random_digits + 1);
  if (!is_record_name(name)) return std::nullopt;
  return name;
}

// A record's temporary file that its host left when it died while writing it. Whole, it is
// judged by its host as a record is; empty, by the host's id in its name: no process with it may
// run here. Anything else stays (it is only a few hundred bytes).
void repair_record_temporary(const GitDirs& dirs, const fs::path& path, std::string_view record) {
  const auto text = os::read_file_tail(path, record_size_limit + 1);
  if (!text || text->size() > record_size_limit) return;
  bool gone = false;
  if (text->empty()) {
    record.remove_prefix(record_prefix.size());
    std::uint32_t pid = 0;
    const auto [end, error] = std::from_chars(record.data(), record.data() + record.size(), pid);
    gone = error == std::errc() && end != record.data() && !still_runs(pid);
  } else if (const auto parsed = parse_step_record(*text, dirs)) {
    gone = parsed->machine == os::machine_name() &&
           !os::process_runs_as(parsed->host_pid, parsed->host_identity);
  }
  if (gone) remove_step_record(path);
}

void repair_from_record(const GitDirs& dirs, const fs::path& path) {
  const auto written = modified(path);
  if (!written) return;
  const auto text = os::read_file_tail(path, record_size_limit + 1);
  const auto record =
      text && text->size() <= record_size_limit ? parse_step_record(*text, dirs) : std::nullopt;
  if (!record) {
    // A record is renamed into place whole: one that does not parse was planted or broken, and
    // goes without anything it names being touched.
    remove_step_record(path);
    return;
  }
  if (record->machine != os::machine_name()) return;
  // A record of an earlier boot names processes that have all ended.
  const std::string boot = os::boot_id();
  if (boot.empty() || record->boot == boot) {
    if (os::process_runs_as(record->host_pid, record->host_identity)) return;
    if (!record->git_identity.empty() &&
        os::process_runs_as(record->git_pid, record->git_identity)) {
      return;
    }
    // git, or a process it started (also one that outlives git), is known by the record's entry
    // in its environment (POSIX): what it holds is not left yet.
    if (os::process_with_environment_runs(step_environment_entry(path))) return;
  }
  const fs::file_time_type from = *written - record_slack;
  const fs::file_time_type to = *written + record->span + record_slack;
  // A lock dated after the step's last possible moment was taken by someone else.
  std::vector<fs::path> appeared =
      appeared_since(record->before, list_step_locks(dirs, record->scope));
  std::erase_if(appeared, [&](const fs::path& lock) {
    const auto time = modified(lock);
    return !time || *time < from || *time > to;
  });
  remove_left(dirs, record->git_identity.empty() ? 0 : record->git_pid, appeared);
  remove_step_record(path);
}

}  // namespace

LockSet repair_left_locks(const GitDirs& dirs, const StepScope& scope) {
  std::vector<fs::path> records;
  std::vector<fs::path> temporaries;
  std::error_code error;
  for (fs::directory_iterator it(absolute_or_same(dirs.git_dir), error), end; !error && it != end;
       it.increment(error)) {
    if (!os::name_starts_with(it->path().filename().native(), record_prefix)) continue;
    const std::string name = os::path_to_utf8(it->path().filename());
    if (is_record_name(name)) {
      records.push_back(it->path());
    } else if (record_of_temporary(name)) {
      temporaries.push_back(it->path());
    }
  }
  for (const fs::path& path : records) repair_from_record(dirs, path);
  for (const fs::path& path : temporaries) {
    const std::string name = os::path_to_utf8(path.filename());
    repair_record_temporary(dirs, path, *record_of_temporary(name));
  }
  return list_step_locks(dirs, scope);
}

}  // namespace orvo::sync
