#include "common/sync_fixtures.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/os/path.h"
#include "common/text/utf8.h"

namespace orvo::test {
namespace {

namespace fs = std::filesystem;
using os::Captured;

constexpr std::string_view home_variable = "ORVO_HOME";

// FAIL() returns from the function it is in, so it lives in one of its own; callers return next.
void fail(std::string_view message) { FAIL() << message; }

std::string decoded(std::string_view bytes) { return text::decode_utf8_lossy(bytes); }

// The path as UTF-8 text; absent (after failing the test) when it is not valid Unicode. The
// lossy conversion only round-trips when nothing had to be replaced.
std::optional<std::string> path_text(const fs::path& path) {
  std::string text = os::path_to_utf8(path);
  if (os::path_from_utf8(text).native() != path.native()) {
    fail(fmt::format("path is not valid Unicode text: {}", text));
    return std::nullopt;
  }
  return text;
}

// errno as the stream library left it; streams have no error code of their own.
std::string last_system_error() {
  const int error = errno;
  return error != 0 ? std::error_code(error, std::generic_category()).message()
                    : "unknown I/O error";
}

// Starts git with `args` and waits for it, without a limit. `spawn_failure` begins the message
// for a git that cannot be started.
std::optional<Captured> run(const std::vector<std::string>& args, std::string_view spawn_failure) {
  auto child = os::Child::start("git", args, os::Input::Null);
  if (!child) {
    fail(fmt::format("{}: {}", spawn_failure, child.error().message()));
    return std::nullopt;
  }
  auto captured = child->communicate();
  if (!captured) {
    fail(fmt::format("git {} could not be read or waited for: {}", args,
                     captured.error().message()));
    return std::nullopt;
  }
  return std::move(*captured);
}

// The internal forms take the directory as text, already checked by path_text.
std::optional<Captured> output_in(const std::string& directory,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> command{"-C", directory};
  command.insert(command.end(), args.begin(), args.end());
  return run(command, "git spawn failed");
}

// git_output that fails the test on a non-zero exit; absent after a failure.
std::optional<Captured> checked_in(const std::string& directory,
                                   const std::vector<std::string>& args) {
  auto captured = output_in(directory, args);
  if (!captured) return std::nullopt;
  if (!captured->exit.success()) {
    fail(fmt::format("git {} failed in {}: {}", args, directory, decoded(captured->err)));
    return std::nullopt;
  }
  return captured;
}

std::optional<std::string> stdout_in(const std::string& directory,
                                     const std::vector<std::string>& args) {
  const auto captured = checked_in(directory, args);
  if (!captured) return std::nullopt;
  return std::string(text::trim_white_space(decoded(captured->out)));
}

}  // namespace

bool git_available() {
  // The version text is not wanted: the pipes are read and dropped.
  const std::vector<std::string> args{"--version"};
  auto child = os::Child::start("git", args, os::Input::Null);
  if (!child) return false;
  const auto captured = child->communicate();
  return captured && captured->exit.success();
}

void init_bare_repo(const fs::path& path) {
  const auto text = path_text(path);
  if (!text) return;
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return fail(fmt::format("cannot create {}: {}", *text, error.message()));

  const auto flagged =
      run({"init", "--bare", "--initial-branch=main", *text}, "git init --bare spawn failed");
  if (!flagged) return;
  if (flagged->exit.success()) return;
  // Older gits do not know the flag; whatever the cause, try once without it.
  const auto plain = run({"init", "--bare", *text}, "git init --bare (no flag) spawn failed");
  if (!plain) return;
  if (!plain->exit.success()) fail(fmt::format("git init --bare failed: {}", decoded(plain->err)));
}

void clone_repo(const fs::path& source, const fs::path& destination) {
  const auto source_text = path_text(source);
  if (!source_text) return;
  const auto destination_text = path_text(destination);
  if (!destination_text) return;
  const auto cloned = run({"clone", *source_text, *destination_text}, "git clone spawn failed");
  if (!cloned) return;
  if (!cloned->exit.success()) {
    return fail(fmt::format("git clone failed: {}", decoded(cloned->err)));
  }
  if (!checked_in(*destination_text, {"config", "user.email", std::string(test_email)})) return;
  checked_in(*destination_text, {"config", "user.name", "orvo-test"});
}

std::string current_branch(const fs::path& directory) {
  return git_stdout(directory, {"symbolic-ref", "--short", "HEAD"});
}

std::string commit_file(const fs::path& directory, std::string_view file_name,
                        std::string_view content, std::string_view message) {
  const auto directory_text = path_text(directory);
  if (!directory_text) return "";
  const fs::path file = directory / os::path_from_utf8(file_name);
  {
    errno = 0;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) {
      fail(fmt::format("cannot write {}: {}", os::path_to_utf8(file), last_system_error()));
      return "";
    }
  }
  if (!checked_in(*directory_text, {"add", std::string(file_name)})) return "";

  const auto committed =
      output_in(*directory_text, {"-c", fmt::format("user.email={}", test_email), "-c",
                                  "user.name=orvo-test", "commit", "-m", std::string(message)});
  if (!committed) return "";
  if (!committed->exit.success()) {
    fail(fmt::format("git commit failed in {}: {}", *directory_text, decoded(committed->err)));
    return "";
  }
  return stdout_in(*directory_text, {"rev-parse", "--short", "HEAD"}).value_or("");
}

Captured git_output(const fs::path& directory, const std::vector<std::string>& args) {
  const auto text = path_text(directory);
  if (!text) return {};
  return output_in(*text, args).value_or(Captured{});
}

void git_checked(const fs::path& directory, const std::vector<std::string>& args) {
  if (const auto text = path_text(directory)) checked_in(*text, args);
}

std::string git_stdout(const fs::path& directory, const std::vector<std::string>& args) {
  const auto text = path_text(directory);
  if (!text) return "";
  return stdout_in(*text, args).value_or("");
}

std::string read_normalized(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (in.bad() || !text::is_valid_utf8(bytes)) return "";
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text += bytes[i];
  }
  return text;
}

HomeEnvGuard::HomeEnvGuard(const fs::path& home) {
  if (const auto text = path_text(home)) home_.emplace(std::string(home_variable), *text);
}

void write_file(const fs::path& path, std::string_view content) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) fail(fmt::format("cannot write {}: {}", os::path_to_utf8(path), last_system_error()));
}

std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = os::path_to_utf8(it->path().lexically_relative(root));
    std::error_code type_error;
    const fs::file_type type = it->symlink_status(type_error).type();
    if (type == fs::file_type::directory) {
      entries[name] = "<dir>";
    } else if (type == fs::file_type::regular) {
      std::ifstream in(it->path(), std::ios::binary);
      std::string bytes(std::istreambuf_iterator<char>(in), {});
      entries[name] = in.bad() || !in.is_open() ? "<unreadable>" : std::move(bytes);
    } else {
      entries[name] = "<other>";
    }
  }
  if (error) entries["<walk>"] = error.message();
  return entries;
}

}  // namespace orvo::test
