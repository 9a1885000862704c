// The command's options, taken as git takes its own.
#include "options.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>

namespace orvo_sync {

// Turns the command's arguments into a Command, or into a UsageError that carries the words to
// show. The work takes two passes because an option may stand before the command's name: the first
// pass matches each argument against one table of options and collects what was given, without
// asking whether it fits. Once the name is known, the second pass checks each collected option
// against that command and fills in the matching settings. The first mistake met ends the parse,
// and nothing is printed here.
const std::string_view help_text =
    R"(Usage: orvo-sync [-C DIR] pull [-b BRANCH] [--if-due] [-q]
       orvo-sync status [--porcelain[=v1]]
       orvo-sync enable | disable [-q]
       orvo-sync --help | --version

Pulls BRANCH from "origin" into the working copy in DIR without relying on upstream tracking,
and keeps the outcome in the sync record of settings.json in the home directory (ORVO_HOME,
else the platform's default). `orvo-sync status` names the file.

pull        One pull. Your uncommitted edits and untracked files are set aside in git's stash
            first (an entry named "orvo-sync: set aside before pulling BRANCH"); a rebase that
            an earlier pull left unfinished is aborted.
  -C DIR, -CDIR        the working copy (default: the current folder); before or after the
                       command's name, and relative to the one before when given again
  -b BRANCH, --branch=BRANCH
                       the branch (default: the branch checked out in DIR)
  --if-due             pull only if the record says so: sync is enabled and its retry time has
                       passed
  -q, --quiet          print nothing on success or when skipped; failures are still told on
                       stderr
status      The sync record in words, and the settings file it is kept in.
  --porcelain[=v1]     one key=value line per field, always the same keys in the same order;
                       an absent value is empty; "\", line feed, carriage return, tab and other
                       control characters in values are written as \\, \n, \r, \t and \xHH
enable      Turns automatic pulls on (state "enabled"), also after the remote went missing
            (state "failing").
disable     Turns automatic pulls off (state "declined").
Short options cluster (-qC DIR); "--" ends the options.

Exit status:
   0  pulled or up to date; the record printed or changed
   1  needs a person: a conflict, credentials, a git operation in progress, a detached HEAD,
      sync "failing", a settings file that cannot be read
  64  wrong usage, an invalid branch name included
  70  internal error
  73  the home directory cannot be created (its path is told)
  75  try again later: not due, the remote cannot be reached, git took too long, another pull
      of this working copy is running
)";

namespace {

enum class Option { Directory, Branch, IfDue, Quiet, Porcelain, Help, Version };
// AfterEqualsOnly leaves the next argument alone: in `status --porcelain v1` the "v1" counts as a
// second word and is refused, while `--porcelain=v1` is accepted.
enum class Value { None, Required, AfterEqualsOnly };

struct OptionForm {
  char short_name;  // '\0': none
  std::string_view long_name;
  Value value;
  Option option;
};

// Both lookups search this table, where '\0' and "" mark a form that does not exist. A new option
// also needs its place in allowed() and in the switch of parse(), and the array's size must grow
// with it.
constexpr std::array<OptionForm, 7> option_forms{{
    {'C', "", Value::Required, Option::Directory},
    {'b', "branch", Value::Required, Option::Branch},
    {'\0', "if-due", Value::None, Option::IfDue},
    {'q', "quiet", Value::None, Option::Quiet},
    {'\0', "porcelain", Value::AfterEqualsOnly, Option::Porcelain},
    {'h', "help", Value::None, Option::Help},
    {'\0', "version", Value::None, Option::Version},
}};

struct Given {
  Option option;
  std::string spelling;  // as written, for the words of an error
  std::string value;
  // Tells `--porcelain` from `--porcelain=`: both leave the value empty, but the second was given
  // one and is refused as an unknown format.
  bool has_value = false;
};

const OptionForm* find_short(char c) {
  const auto* it = std::find_if(option_forms.begin(), option_forms.end(),
                                [c](const OptionForm& s) { return s.short_name == c; });
  return it == option_forms.end() ? nullptr : &*it;
}

// Names must match in full, so `--bran` is unknown. The check for an empty long name keeps `--=x`,
// whose name part is empty, from matching the row of -C.
const OptionForm* find_long(std::string_view name) {
  const auto* it = std::find_if(
      option_forms.begin(), option_forms.end(),
      [name](const OptionForm& s) { return !s.long_name.empty() && s.long_name == name; });
  return it == option_forms.end() ? nullptr : &*it;
}

// The last line stands for both enable and disable, so the caller must have ruled out unknown
// names first.
bool allowed(std::string_view command, Option option) {
  const auto in = [option](std::initializer_list<Option> list) {
    return std::find(list.begin(), list.end(), option) != list.end();
  };
  if (command == "pull")
    return in({Option::Directory, Option::Branch, Option::IfDue, Option::Quiet});
  if (command == "status") return in({Option::Directory, Option::Porcelain});
  return in({Option::Directory, Option::Quiet});  // enable, disable
}

}  // namespace

// `args` must not include the program's name, since the first word that is no option becomes the
// command. An empty list gives "no command given".
std::variant<Command, UsageError> parse(std::span<const std::string_view> args) {
  std::optional<std::string_view> name;
  std::vector<Given> given;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" counts as a word, and after "--" so does everything else, even "-q".
    if (options_ended || !arg.starts_with('-') || arg == "-") {
      if (!name) {
        name = arg;
        continue;
      }
      return UsageError{fmt::format("{} takes no argument '{}'", *name, arg)};
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // The value of an option that takes one: after '=', glued on, or the next argument.
    const auto next_value = [&]() -> std::optional<std::string> {
      // Moves the outer loop's index onto the argument it takes, so the loop then steps past it.
      // The argument is taken whatever it looks like: `-b -q` names a branch "-q".
      if (i + 1 == args.size()) return std::nullopt;
      return std::string(args[++i]);
    };
    if (arg.starts_with("--")) {
      const std::size_t equals = arg.find('=');
      const OptionForm* form =
          find_long(arg.substr(2, equals == std::string_view::npos ? equals : equals - 2));
      if (form == nullptr)
        return UsageError{fmt::format("unknown option '{}'", arg.substr(0, equals))};
      Given g{form->option, "--" + std::string(form->long_name), {}, false};
      if (equals != std::string_view::npos) {
        if (form->value == Value::None) {
          return UsageError{fmt::format("option '{}' takes no value", g.spelling)};
        }
        g.value = std::string(arg.substr(equals + 1));
        g.has_value = true;
      } else if (form->value == Value::Required) {
        auto value = next_value();
        if (!value) return UsageError{fmt::format("{} needs a value", g.spelling)};
        g.value = std::move(*value);
        g.has_value = true;
      }
      // Help wins as soon as it is met: `--help --bogus` shows the help, while `--bogus --help`
      // has already failed.
      if (g.option == Option::Help) return Command{Help{}, {}};
      given.push_back(std::move(g));
      continue;
    }
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const OptionForm* form = find_short(arg[j]);
      if (form == nullptr) return UsageError{fmt::format("unknown option '-{}'", arg[j])};
      Given g{form->option, std::string("-") + arg[j], {}, false};
      if (form->value == Value::Required) {
        // The rest of the cluster is the value, unchanged: `-qCnotes` gives "notes", and
        // `-C=notes` gives "=notes", since only long options split at '='.
        if (j + 1 < arg.size()) {
          g.value = std::string(arg.substr(j + 1));
        } else {
          auto value = next_value();
          if (!value) return UsageError{fmt::format("{} needs a value", g.spelling)};
          g.value = std::move(*value);
        }
        g.has_value = true;
        // Ends the cluster, whose remaining letters were the value and must not be read as
        // options.
        j = arg.size();
      }
      if (g.option == Option::Help) return Command{Help{}, {}};
      given.push_back(std::move(g));
    }
  }

  const bool version = std::any_of(given.begin(), given.end(),
                                   [](const Given& g) { return g.option == Option::Version; });
  if (version) {
    // The count includes --version itself, so giving it twice is refused too.
    if (name || given.size() > 1) return UsageError{"--version takes nothing else"};
    return Command{Version{}, {}};
  }
  if (!name) return UsageError{"no command given"};
  if (*name != "pull" && *name != "status" && *name != "enable" && *name != "disable") {
    return UsageError{fmt::format("unknown command '{}'", *name)};
  }

  // Help only fills the place until the action is set at the end.
  Command command{Help{}, {}};
  PullOptions pull;
  StatusOptions status;
  SetStateOptions set_state{.enable = *name == "enable"};
  for (const Given& g : given) {
    if (!allowed(*name, g.option)) {
      return UsageError{fmt::format("{} takes no '{}'", *name, g.spelling)};
    }
    switch (g.option) {
      case Option::Directory:
        command.directories.push_back(g.value);
        break;
      case Option::Branch:
        // Checked for each -b, so an empty one is refused even when a later one names a branch.
        if (g.value.empty()) return UsageError{"the branch name is empty"};
        pull.branch = g.value;  // the last one counts, as with git's options
        break;
      case Option::IfDue:
        pull.if_due = true;
        break;
      case Option::Quiet:
        // Set in both, as only the struct of the named command is used below; status never gets
        // here, because allowed() refuses -q for it.
        pull.quiet = set_state.quiet = true;
        break;
      case Option::Porcelain:
        if (g.has_value && g.value != "v1") {
          return UsageError{fmt::format("unknown porcelain format '{}'", g.value)};
        }
        status.porcelain = true;
        break;
      case Option::Help:
      case Option::Version:
        break;  // handled above
    }
  }
  if (*name == "pull") {
    command.action = pull;
  } else if (*name == "status") {
    command.action = status;
  } else {
    command.action = set_state;
  }
  return command;
}

}  // namespace orvo_sync
