// The one command line Windows passes a new process; text work, so it is tested everywhere.
#include "common/os/command_line.h"

namespace orvo::os {
namespace {

void append_quoted(std::string& line, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line += arg;
    return;
  }
  line += '"';
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows: then each one needs a partner, and the
    // quote one more.
    line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  // The closing quote follows: the same doubling.
  line.append(2 * backslashes, '\\');
  line += '"';
}

}  // namespace

std::string windows_command_line(std::string_view program, std::span<const std::string> args) {
  std::string line;
  line += '"';
  line += program;
  line += '"';
  for (const std::string& arg : args) {
    line += ' ';
    append_quoted(line, arg);
  }
  return line;
}

}  // namespace orvo::os
