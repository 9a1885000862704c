// What a git directory holds, by git's own rules: the ".git" file of a working copy, "commondir",
// the state files of a rebase and of the other operations git can leave in progress, and the
// environment variables that point git elsewhere. Reads the file system only; runs no git.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvo::git {

// The git directory named by `directory/.git` when it is a file, read as git reads it: the file
// starts with "gitdir: ", and all the rest, without the line ends at its very end and up to a
// NUL, is the path (a file of more lines names a path with line feeds in it, which is no git
// directory). A relative path counts from `directory`. A file that is not UTF-8, or larger than
// git reads, names none.
std::optional<std::filesystem::path> gitfile_dir(const std::filesystem::path& directory);

// The git directory of the working copy at `directory`: ".git" when it is a directory, else the
// one its ".git" file names (gitfile_dir); absent when there is neither.
std::optional<std::filesystem::path> find_git_dir(const std::filesystem::path& directory);

// The common directory that the git directory `git_dir` names in its "commondir" file (a linked
// worktree's), a relative one counting from `git_dir`; empty when it names none.
std::filesystem::path common_dir(const std::filesystem::path& git_dir);

// The first line of a file of git's, without its line end and the white space before it; absent
// when the file is empty or cannot be read.
std::optional<std::string> read_state_line(const std::filesystem::path& path);

// The ref that the HEAD file of `git_dir` names ("ref: <ref>"); absent for a detached HEAD or a
// HEAD that cannot be read.
std::optional<std::string> head_ref(const std::filesystem::path& git_dir);

// Whether a rebase is in progress in `git_dir`: a "rebase-merge" or "rebase-apply" entry.
bool holds_rebase_state(const std::filesystem::path& git_dir);

// What a rebase in progress in `git_dir` keeps in its state folder ("rebase-merge", else
// "rebase-apply"), each line as read_state_line reads it; absent where the file is.
struct RebaseState {
  std::optional<std::string> head_name;      // the branch rebased, or "detached HEAD"
  std::optional<std::string> onto;           // the commit the rebase goes onto
  std::optional<std::string> orig_head;      // the commit HEAD was at when it started
  std::optional<std::string> strategy_opts;  // "-X" options ("--theirs"), merge backend only
};
RebaseState read_rebase_state(const std::filesystem::path& git_dir);

// Whether an am is in progress in `git_dir`: git keeps its state in "rebase-apply" too, and marks
// it with "rebase-apply/applying".
bool am_in_progress(const std::filesystem::path& git_dir);

// Whether a rebase left REBASE_HEAD or AUTO_MERGE in `git_dir` (one that ends removes both).
bool rebase_left_heads(const std::filesystem::path& git_dir);

// The operation other than a rebase that is in progress in `git_dir`, told by the files git keeps
// for it (the ones `git status` reads): "am", "merge", "cherry-pick", "revert" or "bisect";
// absent when there is none, or `git_dir` is empty.
std::optional<std::string> operation_in_progress(const std::filesystem::path& git_dir);

// Whether `text` is an object id of a hash whose ids are `length` hex digits (40 for SHA-1, 64
// for SHA-256).
bool is_object_id(std::string_view text, std::size_t length);

// The environment variables that point git at a repository, index, object store or configuration
// of their own (what `git rev-parse --local-env-vars` prints).
std::span<const std::string_view> repository_local_variables();

}  // namespace orvo::git
