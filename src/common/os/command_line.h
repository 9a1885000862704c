// The one command line that Windows passes to a new process in place of an argument vector.
// Pure text work, built on every platform so that its tests run everywhere; only
// process_windows.cpp uses it.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace orvo::os {

// Joins `program` and `args` so that the C runtime's parser (and CommandLineToArgvW) splits the
// line back into exactly these strings. `program` is put in double quotes as it is: the runtime
// takes the first word up to the next quote without backslash escapes, so it must not itself
// contain a double quote (no Windows path does). Each argument is quoted only when it needs it:
// when it is empty or holds a space, tab, line feed, vertical tab or double quote.
std::string windows_command_line(std::string_view program, std::span<const std::string> args);

}  // namespace orvo::os
