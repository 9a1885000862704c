// The command line of orvo-sync, read as git reads its own: options before or after the
// command's name, short ones clustered ("-qC notes", "-Cnotes"), long ones with their value after
// '=' or as the next argument ("--branch=main", "--branch main"), and "--" to end the options.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvo_sync {

struct Help {};
struct Version {};
struct PullOptions {
  std::optional<std::string> branch;
  bool if_due = false;
  bool quiet = false;
};
struct StatusOptions {
  bool porcelain = false;
};
// Sets the record's state: true for `enable`, false for `disable`.
struct SetStateOptions {
  bool enable = true;
  bool quiet = false;
};
using Action = std::variant<Help, Version, PullOptions, StatusOptions, SetStateOptions>;

struct Command {
  Action action;
  // The -C values in their order, each taken from the one before as git takes them; empty
  // values change nothing.
  std::vector<std::string> directories;
};

struct UsageError {
  std::string message;
};

std::variant<Command, UsageError> parse(std::span<const std::string_view> args);

extern const std::string_view help_text;

}  // namespace orvo_sync
