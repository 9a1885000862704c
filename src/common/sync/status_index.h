// The pull's own copy of a working copy's index, which the check for a clean tree reads instead
// of the user's.
//
// Why: most pulls find a clean tree, and the check must read every folder for files that are
// neither tracked nor ignored, which at 100,000 files costs more than all of `git pull`. git's
// untracked cache spares that scan, but it lives in the index, and once it is in the user's
// index every plain `git status` there warns after the folder is moved. So the check runs on a
// copy: the same entries, and the cache of our own, kept in the git directory as
// "orvo-sync-status-index-<index checksum>-<place>". The name holds the checksum git writes at
// the end of the user's index, so a copy is used only while the user's index holds exactly what
// it was copied from, and a hash of the folder and system, which the cache is only good for.
// The copy keeps the user's index's modification time, so that git still tells the entries
// written in the same tick as the index ("racy") and compares their content.
//
// What the cache does stays git's. The first check of an index runs on the user's index without
// writing it, and makes the copy meanwhile: most such checks are the only one of their index,
// since the pull goes on to write it. The copy's own checks ask for the cache
// (core.untrackedCache=true) unless the user said "true" or "false", which git then follows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvo::sync {

// The start of a copy's name; git's lock of a copy is that name and ".lock".
inline constexpr std::string_view status_index_prefix = "orvo-sync-status-index-";

struct StatusIndex {
  std::filesystem::path path;
  bool fresh = false;  // copied just now
};

// The copy of `git_dir`'s index that matches it now, made when there is none; other copies go.
// Nothing when there can be none: no index, an index without a checksum (index.skipHash), a split
// index (its shared part is named from the index), or a file that cannot be read or written.
std::optional<StatusIndex> status_index(const std::filesystem::path& git_dir,
                                        std::string_view work_tree);

// The copy that status_index would give, where one was made already; nothing makes one.
std::optional<std::filesystem::path> matching_status_index(const std::filesystem::path& git_dir,
                                                           std::string_view work_tree);

// Removes a copy that git could not use, so that the next check makes a new one.
void drop_status_index(const std::filesystem::path& path);

// Removes every copy in `git_dir` that does not match its index now: after a pull has written
// the index (a stash, a rebase), the copy of the old one could never serve again.
void drop_stale_status_indexes(const std::filesystem::path& git_dir, std::string_view work_tree);

// git's checksum at the end of an index's `bytes` (its last 20: SHA-1, or the end of SHA-256),
// or nothing where git wrote none (zeros: index.skipHash) or the bytes are too few.
std::optional<std::string_view> index_checksum(std::string_view bytes);

// The user's index as a check found it: git replaces the index whole, by a rename, so an index
// with the same size and time is the one that was there. Nothing when it cannot be read.
struct IndexStamp {
  std::uintmax_t size = 0;
  std::filesystem::file_time_type time;
  bool operator==(const IndexStamp&) const = default;
};
std::optional<IndexStamp> index_stamp(const std::filesystem::path& git_dir);

}  // namespace orvo::sync
