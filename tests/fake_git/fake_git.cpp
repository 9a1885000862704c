// A stand-in for git in tests. Its behaviour is a list of directives, run in order:
//   out=TEXT / err=TEXT     write TEXT (escapes \n \r \t \s for space, \\, \xHH) to stdout / stderr
//   out-bytes=N / err-bytes=N   write N bytes of 'x' (a flood) to stdout / stderr
//   exit=N                  exit with status N (the default is 0 after the last directive)
//   sleep-ms=N              sleep N milliseconds
//   ignore-term             ignore SIGTERM (and SIGINT, SIGHUP); nothing to ignore on Windows
//   term-removes=PATH       on SIGTERM, remove PATH (UTF-8) and end, as git does with its
//                           lock files; nothing to catch on Windows
//   grandchild-ms=N         start a copy of itself that keeps stdout and stderr open for N ms;
//                           after pid-file, add the copy's pid to that file
//   stubborn-grandchild-ms=N   the same, with a copy that ignores SIGTERM
//   pid-file=PATH           write own pid to PATH (UTF-8)
//   cat-stdin               copy standard input to standard output
//   list-fds                print every inherited handle beyond the standard three, one per
//                           line (on Windows: every such pipe handle)
//   args                    print each argument on its own line
//   env=NAME                print "NAME=value" of that environment variable, or "NAME unset",
//                           and a line feed
//   fail-if-arg=TEXT        when an argument equals TEXT (escapes as above), say so on stderr
//                           and exit with status 129, as git does for an option it does not know
//   raise=N                 end by signal N with its default action (POSIX; on Windows the C
//                           runtime's raise)
//   signals                 print "ignored: N N ..." and "blocked: N N ...", each a line: the
//                           signals this process started with ignored or blocked (POSIX)
//   tty                     print "tty" when the controlling terminal can be opened, else
//                           "no tty" (POSIX)
// The directives come from the arguments when the first one is "fake"; otherwise from the
// environment variable FAKE_GIT_<COMMAND> (COMMAND the first argument after any "-C dir" and
// "-c key=value" pairs, upper-cased, '-' as '_'), else FAKE_GIT, separated by spaces.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_git/platform.h"

namespace fake_git {
namespace {

std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 's':
        out += ' ';
        break;
      case 'x':
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
        break;
      default:
        out += c;
    }
  }
  return out;
}

void flood(int fd, std::size_t n) {
  const std::string block(std::size_t{1} << 16, 'x');
  while (n > 0) {
    const std::size_t part = n < block.size() ? n : block.size();
    write_all(fd, std::string_view(block).substr(0, part));
    n -= part;
  }
}

std::vector<std::string> directives_from_env(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i + 1 < args.size() && (args[i] == "-C" || args[i] == "-c")) i += 2;
  std::string name = "FAKE_GIT";
  if (i < args.size()) {
    std::string command = "FAKE_GIT_";
    for (char c : args[i]) command += c == '-' ? '_' : static_cast<char>(std::toupper(c));
    if (get_env(command)) name = command;
  }
  std::vector<std::string> out;
  const std::string value = get_env(name).value_or("");
  std::string_view rest = value;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    if (space != 0) out.emplace_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return out;
}

}  // namespace

int fake_git_main(const std::vector<std::string>& args) {
  std::vector<std::string> directives;
  if (!args.empty() && args[0] == "fake") {
    directives.assign(args.begin() + 1, args.end());
  } else {
    directives = directives_from_env(args);
  }

  std::filesystem::path pid_file;
  for (const std::string& d : directives) {
    const std::size_t eq = d.find('=');
    const std::string key = d.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : d.substr(eq + 1);
    if (key == "out") {
      write_all(1, unescape(value));
    } else if (key == "err") {
      write_all(2, unescape(value));
    } else if (key == "out-bytes") {
      flood(1, std::stoull(value));
    } else if (key == "err-bytes") {
      flood(2, std::stoull(value));
    } else if (key == "exit") {
      return std::stoi(value);
    } else if (key == "sleep-ms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(value)));
    } else if (key == "ignore-term") {
      ignore_termination();
    } else if (key == "term-removes") {
      remove_on_termination(path_from_utf8(value));
    } else if (key == "grandchild-ms" || key == "stubborn-grandchild-ms") {
      std::vector<std::string> copy{"sleep-ms=" + value};
      if (key == "stubborn-grandchild-ms") copy.insert(copy.begin(), "ignore-term");
      const auto pid = start_copy(copy);
      if (!pid) return 121;
      if (!pid_file.empty()) std::ofstream(pid_file, std::ios::app) << *pid << '\n';
    } else if (key == "pid-file") {
      pid_file = path_from_utf8(value);
      std::ofstream(pid_file) << own_pid() << '\n';
    } else if (key == "cat-stdin") {
      char buffer[4096];
      while (const std::size_t n = read_input(buffer)) write_all(1, std::string_view(buffer, n));
    } else if (key == "list-fds") {
      for (const std::string& handle : stray_handles()) write_all(1, handle + "\n");
    } else if (key == "args") {
      for (const std::string& a : args) write_all(1, a + "\n");
    } else if (key == "env") {
      const std::optional<std::string> found = get_env(value);
      write_all(1, value + (found ? "=" + *found : " unset") + "\n");
    } else if (key == "fail-if-arg") {
      const std::string rejected = unescape(value);
      for (const std::string& a : args) {
        if (a != rejected) continue;
        write_all(2, "fake_git: rejected argument " + a + "\n");
        return 129;
      }
    } else if (key == "raise") {
      end_by_signal(std::stoi(value));
    } else if (key == "signals") {
      write_all(1, signal_report());
    } else if (key == "tty") {
      write_all(1, has_terminal() ? "tty\n" : "no tty\n");
    } else {
      write_all(2, "fake_git: unknown directive " + d + "\n");
      return 125;
    }
  }
  return 0;
}

}  // namespace fake_git
