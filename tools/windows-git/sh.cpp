// A stand-in for sh.exe beside a Windows git.exe built without a shell. git for Windows starts
// its local transport as `sh -c "git-upload-pack '<path>'"`, and runs commands with shell
// characters in them the same way. This runs one simple command: words made of plain, single-
// and double-quoted text, and "$@" for the arguments after the command text. Anything else
// (pipes, redirections, variables, globs, several commands, script files) is refused with a
// message and exit status 127, so that nothing is ever run other than as written.
#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int refused = 127;

int refuse(std::wstring const& what) {
  std::fwprintf(stderr, L"sh: %ls: this sh runs simple commands only\n", what.c_str());
  return refused;
}

// Words that a real shell would treat as keywords or run itself: running a program of that name
// instead would be running the command wrongly.
bool is_shell_word(std::wstring const& word) {
  static wchar_t const* const words[] = {
      L"!",      L"{",    L"}",      L"case",  L"do",       L"done",    L"elif",     L"else",
      L"esac",   L"fi",   L"for",    L"if",    L"in",       L"then",    L"until",    L"while",
      L".",      L":",    L"alias",  L"break", L"cd",       L"command", L"continue", L"eval",
      L"exec",   L"exit", L"export", L"read",  L"readonly", L"return",  L"set",      L"shift",
      L"source", L"test", L"[",      L"trap",  L"type",     L"ulimit",  L"umask",    L"unset",
      L"wait",   L"echo", L"printf", L"true",  L"false",    L"local"};
  for (auto const* w : words) {
    if (word == w) {
      return true;
    }
  }
  return false;
}

struct Parsed {
  std::vector<std::wstring> words;
  std::wstring refused_at;  // empty when the text was accepted
};

// Splits the command text into words; "$@" (as a whole word, quoted) becomes the arguments.
Parsed split(std::wstring const& text, std::vector<std::wstring> const& positional) {
  Parsed out;
  std::wstring word;
  bool in_word = false;
  std::size_t i = 0;
  auto const n = text.size();
  auto fail = [&](std::wstring const& why) {
    out.refused_at = why;
    return out;
  };
  while (i < n) {
    wchar_t const c = text[i];
    if (c == L' ' || c == L'\t') {
      if (in_word) {
        out.words.push_back(word);
        word.clear();
        in_word = false;
      }
      ++i;
    } else if (c == L'\'') {
      auto const end = text.find(L'\'', i + 1);
      if (end == std::wstring::npos) {
        return fail(L"unterminated quote");
      }
      word.append(text, i + 1, end - i - 1);
      in_word = true;
      i = end + 1;
    } else if (c == L'"') {
      if (!in_word && text.compare(i, 4, L"\"$@\"") == 0 &&
          (i + 4 == n || text[i + 4] == L' ' || text[i + 4] == L'\t')) {
        out.words.insert(out.words.end(), positional.begin(), positional.end());
        i += 4;
        continue;
      }
      ++i;
      bool closed = false;
      while (i < n) {
        wchar_t const d = text[i];
        if (d == L'"') {
          closed = true;
          ++i;
          break;
        }
        if (d == L'$' || d == L'`') {
          return fail(std::wstring(L"expansion '") + d + L"' in double quotes");
        }
        if (d == L'\\' && i + 1 < n &&
            (text[i + 1] == L'"' || text[i + 1] == L'\\' || text[i + 1] == L'$' ||
             text[i + 1] == L'`')) {
          word.push_back(text[i + 1]);
          i += 2;
          continue;
        }
        word.push_back(d);
        ++i;
      }
      if (!closed) {
        return fail(L"unterminated quote");
      }
      in_word = true;
    } else if (c == L'\\') {
      if (i + 1 >= n || text[i + 1] == L'\n') {
        return fail(L"line continuation");
      }
      word.push_back(text[i + 1]);
      in_word = true;
      i += 2;
    } else if (std::wstring_view(L"|&;<>()$`*?[]#~{}\n\r").find(c) != std::wstring_view::npos) {
      return fail(std::wstring(L"'") + c + L"'");
    } else {
      if (c == L'=' && out.words.empty()) {
        return fail(L"variable assignment");
      }
      word.push_back(c);
      in_word = true;
      ++i;
    }
  }
  if (in_word) {
    out.words.push_back(word);
  }
  return out;
}

// Quoted so that the C runtime's argument parser gives the child exactly these words.
void append_quoted(std::wstring& line, std::wstring const& arg) {
  if (!line.empty()) {
    line.push_back(L' ');
  }
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t const c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

int run(std::vector<std::wstring> const& words) {
  std::wstring line;
  for (auto const& w : words) {
    append_quoted(line, w);
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // Wine under heavy load now and then fails a start with a passing error; a missing program
  // is final, anything else gets two more tries.
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) Sleep(100);
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                       &pi)) {
      error = ERROR_SUCCESS;
      break;
    }
    error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) break;
  }
  if (error != ERROR_SUCCESS) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      std::fwprintf(stderr, L"sh: %ls: not found\n", words.front().c_str());
    } else {
      std::fwprintf(stderr, L"sh: %ls: cannot be started (error %lu)\n", words.front().c_str(),
                    static_cast<unsigned long>(error));
    }
    return refused;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = refused;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3 || std::wstring(argv[1]) != L"-c") {
    return refuse(argc < 2 ? std::wstring(L"no -c") : std::wstring(L"script ") + argv[1]);
  }
  // sh -c TEXT NAME ARGS...: NAME is $0, ARGS are "$@".
  std::vector<std::wstring> positional;
  for (int i = 4; i < argc; ++i) {
    positional.emplace_back(argv[i]);
  }
  auto const parsed = split(argv[2], positional);
  if (!parsed.refused_at.empty()) {
    return refuse(parsed.refused_at + L" in: " + argv[2]);
  }
  if (parsed.words.empty()) {
    return refuse(L"empty command");
  }
  if (is_shell_word(parsed.words.front())) {
    return refuse(L"shell command '" + parsed.words.front() + L"'");
  }
  return run(parsed.words);
}
