// The ssh command a fetch gets: git's own choice of program and kind, with the option that keeps
// that kind from asking a person, or nothing where no option is known to be sound.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/git/ssh_command.h"

namespace orvo::git {
namespace {

TEST(BatchSshCommand, KeepsGitsChoiceOfProgramAndAddsTheKindsOwnOption) {
  struct Case {
    std::string name;
    SshSetup setup;
    std::optional<std::string> command;
  };
  const Case cases[] = {
      {"nothing configured: git runs ssh", {}, "ssh -o BatchMode=yes"},
      {"GIT_SSH_COMMAND, its words kept",
       {.command_variable = "ssh -i key -F cfg"},
       "ssh -o BatchMode=yes -i key -F cfg"},
      {"GIT_SSH_COMMAND wins over core.sshCommand and GIT_SSH",
       {.command_variable = "ssh -v", .command_setting = "plink", .program_variable = "plink"},
       "ssh -o BatchMode=yes -v"},
      {"core.sshCommand wins over GIT_SSH",
       {.command_setting = "ssh -i key", .program_variable = "plink"},
       "ssh -o BatchMode=yes -i key"},
      // ssh takes the first value of an option: the user's own "no" comes later and loses.
      {"the user's BatchMode=no",
       {.command_variable = "ssh -o BatchMode=no"},
       "ssh -o BatchMode=yes -o BatchMode=no"},
      {"a quoted program with a space",
       {.command_setting = "\"C:/Program Files/OpenSSH/ssh.exe\" -F cfg"},
       "\"C:/Program Files/OpenSSH/ssh.exe\" -o BatchMode=yes -F cfg"},
      {"a blank escaped by a backslash",
       {.command_variable = "/opt/my\\ tools/ssh -v"},
       "/opt/my\\ tools/ssh -o BatchMode=yes -v"},
      {"a tab after the program", {.command_variable = "ssh\t-v"}, "ssh -o BatchMode=yes\t-v"},
      {"the file name's letter case", {.command_variable = "SSH.EXE"}, "SSH.EXE -o BatchMode=yes"},
      // GIT_SSH is a program run without a shell: it becomes one quoted word.
      {"GIT_SSH, a plain path",
       {.program_variable = "/usr/local/bin/ssh"},
       "/usr/local/bin/ssh -o BatchMode=yes"},
      {"GIT_SSH with a blank and a quote",
       {.program_variable = "/opt/it's mine/ssh"},
       "'/opt/it'\\''s mine/ssh' -o BatchMode=yes"},
      {"GIT_SSH naming plink",
       {.program_variable = "C:/PuTTY/plink.exe"},
       "C:/PuTTY/plink.exe -batch"},
      {"plink in a command",
       {.command_variable = "PLINK -load session"},
       "PLINK -batch -load session"},
      {"ssh.variant putty for another name",
       {.command_variable = "kitty -load s", .variant_setting = "putty"},
       "kitty -batch -load s"},
      {"ssh.variant plink",
       {.program_variable = "/bin/my-plink", .variant_setting = "plink"},
       "/bin/my-plink -batch"},
      // As git reads the kind: a name it does not know means OpenSSH.
      {"ssh.variant of an unknown name",
       {.command_variable = "myssh", .variant_setting = "openssh"},
       "myssh -o BatchMode=yes"},
      {"GIT_SSH_VARIANT wins over ssh.variant",
       {.command_variable = "myssh", .variant_variable = "ssh", .variant_setting = "simple"},
       "myssh -o BatchMode=yes"},
      // Where git already passes -batch, or the program's options are unknown: nothing.
      {"TortoisePlink", {.program_variable = "C:/TortoiseGit/bin/TortoisePlink.exe"}, std::nullopt},
      {"ssh.variant simple", {.variant_setting = "simple"}, std::nullopt},
      {"ssh.variant auto", {.command_variable = "ssh", .variant_variable = "auto"}, std::nullopt},
      {"an unknown program", {.command_variable = "my-ssh-wrapper -v"}, std::nullopt},
      {"a program after a variable assignment", {.command_variable = "X=1 ssh"}, std::nullopt},
      {"a quote left open", {.command_variable = "\"ssh -v"}, std::nullopt},
      {"a backslash at the end", {.command_variable = "ssh\\"}, std::nullopt},
      {"a leading blank", {.command_variable = " ssh", .variant_setting = "ssh"}, std::nullopt},
      {"an empty GIT_SSH_COMMAND", {.command_variable = ""}, std::nullopt},
      {"an empty GIT_SSH", {.program_variable = ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(batch_ssh_command(c.setup), c.command);
  }
}

}  // namespace
}  // namespace orvo::git
