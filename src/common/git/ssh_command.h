// The ssh command a fetch gets so that ssh never asks a person: git's own choice of program and
// of its kind (ssh.variant), with the option that makes that kind fail at once instead of
// prompting, where the kind has one.
#pragma once

#include <optional>
#include <string>

namespace orvo::git {

// What decides the ssh command of a git, as git reads it. An absent field is unset; a field
// that is set but could not be read exactly (not valid Unicode) must not be passed as absent:
// callers then leave ssh as it is.
struct SshSetup {
  std::optional<std::string> command_variable = std::nullopt;  // GIT_SSH_COMMAND
  std::optional<std::string> command_setting = std::nullopt;   // core.sshCommand
  // GIT_SSH: a program, run without a shell.
  std::optional<std::string> program_variable = std::nullopt;
  std::optional<std::string> variant_variable = std::nullopt;  // GIT_SSH_VARIANT
  std::optional<std::string> variant_setting = std::nullopt;   // ssh.variant
};

// The GIT_SSH_COMMAND under which git runs the program it would run for `setup`, with the same
// kind and every word the user gave, plus "-o BatchMode=yes" (OpenSSH) or "-batch" (plink,
// putty) right after the program, so that it wins over an option of the user's. Absent where
// nothing is to be done or nothing can be done soundly: TortoisePlink (git gives it -batch
// itself), the "simple" kind and a program of unknown kind (its options are unknown), and a
// command whose first word git would not take apart (an unfinished quote, a leading blank).
std::optional<std::string> batch_ssh_command(const SshSetup& setup);

}  // namespace orvo::git
