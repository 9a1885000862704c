// The ssh command a fetch runs, as git would choose it, told never to ask a person.
#include "common/git/ssh_command.h"

#include <string_view>

#include "common/os/path.h"

namespace orvo::git {
namespace {

// git's kinds of ssh program (its ssh.variant), by what each takes on its command line.
enum class Kind { Auto, Ssh, Plink, Putty, TortoisePlink, Simple };

// As git reads GIT_SSH_VARIANT and ssh.variant: exact names, and any other name is OpenSSH.
Kind kind_named(std::string_view name) {
  if (name == "auto") return Kind::Auto;
  if (name == "plink") return Kind::Plink;
  if (name == "putty") return Kind::Putty;
  if (name == "tortoiseplink") return Kind::TortoisePlink;
  if (name == "simple") return Kind::Simple;
  return Kind::Ssh;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// As git tells the kind from the program's file name, its letter case aside.
Kind kind_of_program(std::string_view program) {
  const std::string name = os::path_to_utf8(os::path_from_utf8(program).filename());
  for (const auto& [known, kind] : {std::pair{"ssh", Kind::Ssh}, std::pair{"plink", Kind::Plink},
                                    std::pair{"tortoiseplink", Kind::TortoisePlink}}) {
    if (equals_ignoring_case(name, known) ||
        equals_ignoring_case(name, std::string(known) + ".exe")) {
      return kind;
    }
  }
  return Kind::Auto;
}

struct FirstWord {
  std::string word;     // its text, the quotes taken away
  std::size_t end = 0;  // where it ends in the command
};

// The first word of a command as git takes it apart (its split_cmdline): blanks end a word
// outside quotes; single and double quotes group; a backslash outside single quotes takes the
// next character as it is. Absent when a quote is left open or a backslash ends the text.
std::optional<FirstWord> first_word(std::string_view command) {
  FirstWord first;
  char quoted = 0;
  std::size_t i = 0;
  for (; i < command.size(); ++i) {
    char c = command[i];
    if (quoted == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) break;
    if (quoted == 0 && (c == '\'' || c == '"')) {
      quoted = c;
      continue;
    }
    if (quoted != 0 && c == quoted) {
      quoted = 0;
      continue;
    }
    if (c == '\\' && quoted != '\'') {
      if (++i == command.size()) return std::nullopt;
      c = command[i];
    }
    first.word += c;
  }
  if (quoted != 0) return std::nullopt;
  first.end = i;
  return first;
}

// One word for the shell that runs GIT_SSH_COMMAND: as it is when nothing in it means anything
// to a shell, else in single quotes.
std::string shell_word(std::string_view text) {
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789-_./:@%+,=") == std::string_view::npos;
  if (plain) return std::string(text);
  std::string word = "'";
  for (const char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  return word;
}

}  // namespace

std::optional<std::string> batch_ssh_command(const SshSetup& setup) {
  // git's order: GIT_SSH_COMMAND, core.sshCommand (both through a shell), then GIT_SSH, a
  // program run as it is, then "ssh".
  const std::optional<std::string>& command =
      setup.command_variable ? setup.command_variable : setup.command_setting;
  std::string program;
  std::string head;
  std::string rest;
  if (command) {
    auto first = first_word(*command);
    if (!first || first->word.empty()) return std::nullopt;
    program = std::move(first->word);
    head = command->substr(0, first->end);
    rest = command->substr(first->end);
  } else {
    program = setup.program_variable.value_or("ssh");
    if (program.empty()) return std::nullopt;
    head = shell_word(program);
  }
  const std::optional<std::string>& variant =
      setup.variant_variable ? setup.variant_variable : setup.variant_setting;
  const Kind kind = variant ? kind_named(*variant) : kind_of_program(program);
  switch (kind) {
    case Kind::Ssh:
      return head + " -o BatchMode=yes" + rest;
    case Kind::Plink:
    case Kind::Putty:
      return head + " -batch" + rest;
    case Kind::TortoisePlink:
    case Kind::Simple:
    case Kind::Auto:
      break;
  }
  return std::nullopt;
}

}  // namespace orvo::git
