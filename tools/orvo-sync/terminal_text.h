// Text from git, the remote or the settings file as the command prints it: no byte of it may
// reach a terminal as a control (a title, a cleared screen, a colour).
#pragma once

#include <string>
#include <string_view>

enum class Backslash { Kept, Escaped };

// `text` with every control character written out: line feed, carriage return and tab as \n, \r
// and \t, the other C0 controls and DEL as \xHH, a C1 control (U+0080 to U+009F, which some
// terminals take as ESC and a letter) as the \xHH of its two UTF-8 bytes, and each byte that is
// not part of valid UTF-8 as \xHH. A backslash is written as \\ when `backslash` says so, which
// makes the form reversible; words for a person keep it, so that a Windows path stays readable.
std::string escape_controls(std::string_view text, Backslash backslash);
