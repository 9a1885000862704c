// What fake_git needs from the operating system; fake_git_linux.cpp and fake_git_windows.cpp
// implement it, and their main() hands the arguments, as UTF-8, to fake_git_main().
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fake_git {

// The arguments after the program name.
int fake_git_main(const std::vector<std::string>& args);

// Writes all bytes to standard output (1) or standard error (2), unchanged; exits with 120 when
// that fails.
void write_all(int stream, std::string_view bytes);

// Reads standard input; 0 at its end.
std::size_t read_input(std::span<char> buffer);

// A variable's value, absent when it is unset.
std::optional<std::string> get_env(const std::string& name);

std::uint32_t own_pid();

// Stops the polite requests to end from ending this process (they do not exist on Windows).
void ignore_termination();

// On the polite request to end (SIGTERM), removes `path`, then ends as that signal would.
void remove_on_termination(const std::filesystem::path& path);

// Starts a copy of this program with "fake" and `directives` as its arguments, sharing this
// process's standard handles. Its process id, or nothing when it cannot be started.
std::optional<std::uint32_t> start_copy(const std::vector<std::string>& directives);

// Handles this process got from its parent beside the standard three: POSIX descriptors above
// 2; on Windows, pipe handles other than the standard ones, the kind another run's leaked pipe
// would be. One line each.
std::vector<std::string> stray_handles();

// Ends this process by `signal` with the signal's default action.
void end_by_signal(int signal);

// "ignored: ..." and "blocked: ..." lines: the numbers of the signals this process ignores and
// blocks, each after a space. Windows has neither: both lists are empty there.
std::string signal_report();

// Whether this process can open its controlling terminal (POSIX); false on Windows.
bool has_terminal();

// A file name given as UTF-8 text.
std::filesystem::path path_from_utf8(const std::string& text);

}  // namespace fake_git
