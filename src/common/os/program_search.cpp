// How PATH names folders on each platform, never a relative one; text work only.
#include "common/os/program_search.h"

namespace orvo::os {
namespace {

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// Whether a folder's meaning leaves out the current folder. The current drive may still count,
// as it does for "\dir".
bool independent_of_current_folder(std::wstring_view folder) {
  if (folder.size() >= 3 && is_drive_letter(folder[0]) && folder[1] == L':' &&
      is_separator(folder[2])) {
    return true;  // C:\dir
  }
  // \dir, and \\server\share, \\?\..., \\.\... which start with two separators.
  return !folder.empty() && is_separator(folder[0]);
}

std::wstring_view trimmed(std::wstring_view text) {
  while (!text.empty() && text.front() == L' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == L' ') text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::wstring> windows_path_folders(std::wstring_view path) {
  std::vector<std::wstring> folders;
  std::wstring entry;
  bool quoted = false;
  const auto finish = [&] {
    const std::wstring_view folder = trimmed(entry);
    if (independent_of_current_folder(folder)) folders.emplace_back(folder);
    entry.clear();
  };
  for (const wchar_t c : path) {
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      finish();
    } else {
      entry += c;
    }
  }
  finish();
  return folders;
}

std::vector<std::string> posix_path_folders(std::string_view path) {
  std::vector<std::string> folders;
  for (;;) {
    const std::size_t colon = path.find(':');
    const std::string_view entry = path.substr(0, colon);
    if (entry.starts_with('/')) folders.emplace_back(entry);
    if (colon == std::string_view::npos) return folders;
    path.remove_prefix(colon + 1);
  }
}

std::wstring windows_join(std::wstring_view folder, std::wstring_view file) {
  std::wstring joined(folder);
  if (joined.empty() || !is_separator(joined.back())) joined += L'\\';
  joined += file;
  return joined;
}

}  // namespace orvo::os
