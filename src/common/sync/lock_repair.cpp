#include "common/sync/lock_repair.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <system_error>

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using NativeView = std::basic_string_view<fs::path::value_type>;

// ASCII patterns compared against the native name unit by unit, so no conversion can fail.
bool starts_with(NativeView name, std::string_view prefix) {
  return name.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), name.begin(),
                    [](char a, fs::path::value_type b) { return fs::path::value_type(a) == b; });
}

bool ends_with(NativeView name, std::string_view suffix) {
  return name.size() >= suffix.size() &&
         std::equal(suffix.begin(), suffix.end(), name.end() - std::ptrdiff_t(suffix.size()),
                    [](char a, fs::path::value_type b) { return fs::path::value_type(a) == b; });
}

bool equals(NativeView name, std::string_view text) {
  return name.size() == text.size() && starts_with(name, text);
}

enum class Scope { GitDir, CommonDir };

bool is_top_level_lock(NativeView name, Scope scope) {
  if (scope == Scope::GitDir) return ends_with(name, ".lock");
  return equals(name, "packed-refs.lock") || equals(name, "config.lock") ||
         equals(name, "shallow.lock");
}

// A directory entry that is a directory itself, not through a link (a link could loop). Asked
// of the entry, which on Linux has its type from the listing itself, so no entry costs a call;
// where it has none (Windows), a folder costs two calls and a file one.
bool is_real_directory(const fs::directory_entry& entry) {
  std::error_code error;
  if (!entry.is_directory(error) || error) return false;
  return !entry.is_symlink(error) && !error;
}

void add_top_level(const fs::path& dir, Scope scope, std::vector<fs::path>& out) {
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    if (is_top_level_lock(path.filename().native(), scope) && !is_real_directory(*it)) {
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
      } else if (ends_with(it->path().filename().native(), ".lock")) {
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
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  return error ? path : absolute.lexically_normal();
}

bool same_directory(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

}  // namespace

LockSet list_git_locks(const fs::path& git_dir, const fs::path& common_dir) {
  LockSet locks;
  const fs::path git = absolute_or_same(git_dir);
  add_top_level(git, Scope::GitDir, locks.paths);
  add_ref_locks(git / "refs", locks.paths);
  const fs::path common = common_dir.empty() ? git : absolute_or_same(common_dir);
  if (!same_directory(git, common)) {
    add_top_level(common, Scope::CommonDir, locks.paths);
    add_ref_locks(common / "refs", locks.paths);
  }
  add_object_locks(common / "objects", locks.paths);
  std::sort(locks.paths.begin(), locks.paths.end());
  return locks;
}

void remove_new_locks(const LockSet& before, const LockSet& after) {
  std::vector<fs::path> appeared;
  std::set_difference(after.paths.begin(), after.paths.end(), before.paths.begin(),
                      before.paths.end(), std::back_inserter(appeared));
  for (const fs::path& lock : appeared) {
    std::error_code error;
    fs::remove(lock, error);  // a lock that is gone already, or cannot go, is left as it is
  }
}

}  // namespace orvo::sync
