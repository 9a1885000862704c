// git's rules for a git directory, read as git reads them: .git file, commondir, rebase state.
#include "common/git/repository.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "common/os/file.h"
#include "common/os/path.h"
#include "common/text/utf8.h"

namespace orvo::git {
namespace {

namespace fs = std::filesystem;

// A path exists when its metadata can be read, following links; any error means it does not.
bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// The first line of a file, without its line feed; absent when the file is empty or cannot be
// read.
std::optional<std::string> read_first_line(const fs::path& path) {
  auto content = os::read_file(path);
  if (!content || content->empty()) return std::nullopt;
  content->resize(std::min(content->find('\n'), content->size()));
  return std::move(*content);
}

fs::path state_dir(const fs::path& git_dir) {
  return path_exists(git_dir / "rebase-merge") ? git_dir / "rebase-merge"
                                               : git_dir / "rebase-apply";
}

}  // namespace

std::optional<fs::path> gitfile_dir(const fs::path& directory) {
  const fs::path file = directory / ".git";
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return std::nullopt;
  const auto content = os::read_file(file);
  constexpr std::size_t largest = std::size_t{1} << 20;
  constexpr std::string_view prefix = "gitdir: ";
  if (!content || !text::is_valid_utf8(*content) || content->size() > largest ||
      !content->starts_with(prefix)) {
    return std::nullopt;
  }
  std::string_view path(*content);
  path.remove_prefix(prefix.size());
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.remove_suffix(1);
  path = path.substr(0, path.find('\0'));
  if (path.empty()) return std::nullopt;
  fs::path git_dir = os::path_from_utf8(path);
  // A network folder (\\server\share\...) is absolute too, though std::filesystem of mingw-w64
  // takes it for a path on the current drive.
  return os::joined_path(directory, git_dir);
}

std::optional<fs::path> find_git_dir(const fs::path& directory) {
  std::error_code error;
  const fs::path dot_git = directory / ".git";
  if (fs::is_directory(dot_git, error)) return dot_git;
  return gitfile_dir(directory);
}

fs::path common_dir(const fs::path& git_dir) {
  std::optional<std::string> line = read_first_line(git_dir / "commondir");
  if (!line) return {};
  if (line->ends_with('\r')) line->pop_back();
  if (line->empty()) return {};
  fs::path common(*line);
  return os::joined_path(git_dir, common);
}

std::optional<std::string> read_state_line(const fs::path& path) {
  std::optional<std::string> line = read_first_line(path);
  if (!line) return std::nullopt;
  while (!line->empty() && (line->back() == '\r' || line->back() == ' ' || line->back() == '\t')) {
    line->pop_back();
  }
  return line;
}

std::optional<std::string> head_ref(const fs::path& git_dir) {
  auto line = read_state_line(git_dir / "HEAD");
  if (!line || !line->starts_with("ref: ")) return std::nullopt;
  return line->substr(5);
}

bool holds_rebase_state(const fs::path& git_dir) {
  return path_exists(git_dir / "rebase-merge") || path_exists(git_dir / "rebase-apply");
}

RebaseState read_rebase_state(const fs::path& git_dir) {
  const fs::path state = state_dir(git_dir);
  const bool merge = state.filename() == "rebase-merge";
  return RebaseState{
      read_state_line(state / "head-name"), read_state_line(state / "onto"),
      read_state_line(state / "orig-head"),
      merge ? read_state_line(state / "strategy_opts") : std::optional<std::string>()};
}

bool am_in_progress(const fs::path& git_dir) {
  return path_exists(git_dir / "rebase-apply" / "applying");
}

bool rebase_left_heads(const fs::path& git_dir) {
  return path_exists(git_dir / "REBASE_HEAD") || path_exists(git_dir / "AUTO_MERGE");
}

std::optional<std::string> operation_in_progress(const fs::path& git_dir) {
  if (git_dir.empty()) return std::nullopt;
  if (am_in_progress(git_dir)) return "am";
  if (path_exists(git_dir / "MERGE_HEAD")) return "merge";
  if (path_exists(git_dir / "CHERRY_PICK_HEAD")) return "cherry-pick";
  if (path_exists(git_dir / "REVERT_HEAD")) return "revert";
  if (path_exists(git_dir / "sequencer")) {
    // A series of picks or reverts whose last step was committed: its next command tells which.
    const auto next = read_state_line(git_dir / "sequencer" / "todo");
    return next && next->starts_with("revert") ? "revert" : "cherry-pick";
  }
  if (path_exists(git_dir / "BISECT_LOG")) return "bisect";
  return std::nullopt;
}

bool is_object_id(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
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

}  // namespace orvo::git
