// How a failed pull is judged and stored: the remote's texts, the back-off, redaction and bounds.
#include "common/sync/failure.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace orvo::sync {
namespace {

using namespace std::chrono_literals;

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool ends_authority(char c) {
  constexpr std::string_view enders = "/?#'\"`<>()[]{}|\\ \t\r\n\f\v";
  return enders.find(c) != std::string_view::npos;
}

// Whether the text before an authority's first '/' can only be the start of "user:password":
// it has a ':' that is not followed by a port (digits only). "host" and "host:8080" are a host,
// so an '@' after their '/' belongs to the path; "alice:12" may be either and is read as a host.
bool is_user_and_password(std::string_view before_slash) {
  const std::size_t colon = before_slash.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view port = before_slash.substr(colon + 1);
  return port.empty() ||
         !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_remote_404(std::string_view error_output) {
  constexpr std::array<std::string_view, 3> marks = {"404", "Repository not found",
                                                     "remote: Repository"};
  return std::any_of(marks.begin(), marks.end(), [&](std::string_view mark) {
    return error_output.find(mark) != std::string_view::npos;
  });
}

bool fetch_says_remote_missing(std::string_view error_output) {
  if (error_output.find("Repository not found") != std::string_view::npos) return true;
  while (!error_output.empty()) {
    const std::size_t end = error_output.find('\n');
    const std::string_view line = error_output.substr(0, end);
    error_output =
        end == std::string_view::npos ? std::string_view() : error_output.substr(end + 1);
    const std::size_t named = line.find("repository '");
    if (named != std::string_view::npos &&
        line.find("' not found", named + 12) != std::string_view::npos) {
      return true;
    }
    for (std::size_t at = line.find("error: 404"); at != std::string_view::npos;
         at = line.find("error: 404", at + 1)) {
      const std::size_t after = at + 10;
      if (after == line.size() || !std::isdigit(static_cast<unsigned char>(line[after]))) {
        return true;
      }
    }
  }
  return false;
}

bool fetch_needs_person(std::string_view error_output) {
  constexpr std::array<std::string_view, 6> marks = {
      "could not read Username",       // git found no credentials and could not ask
      "could not read Password",       //
      "terminal prompts disabled",     //
      "Authentication failed",         // git: the remote refused the credentials it got
      "Permission denied (",           // ssh: "user@host: Permission denied (publickey)."
      "Host key verification failed",  // ssh: an unknown or changed host key
  };
  if (std::any_of(marks.begin(), marks.end(), [&](std::string_view mark) {
        return error_output.find(mark) != std::string_view::npos;
      })) {
    return true;
  }
  // curl through git: "The requested URL returned error: 403", maybe with the reason phrase.
  constexpr std::string_view status = "The requested URL returned error: ";
  for (std::size_t at = error_output.find(status); at != std::string_view::npos;
       at = error_output.find(status, at + 1)) {
    const std::string_view code = error_output.substr(at + status.size(), 4);
    if ((code.starts_with("401") || code.starts_with("403")) &&
        (code.size() == 3 || !std::isdigit(static_cast<unsigned char>(code[3])))) {
      return true;
    }
  }
  return false;
}

bool fetch_never_passes(std::string_view error_output) {
  constexpr std::array<std::string_view, 3> marks = {
      "couldn't find remote ref",                // the branch was deleted on the remote
      "does not appear to be a git repository",  // a URL naming nothing, no origin at all
      "unable to find remote helper",            // a scheme git cannot talk
  };
  return std::any_of(marks.begin(), marks.end(), [&](std::string_view mark) {
    return error_output.find(mark) != std::string_view::npos;
  });
}

std::chrono::seconds retry_backoff(std::uint32_t step) {
  constexpr std::array<std::chrono::seconds, 6> ladder = {60s, 300s, 900s, 3600s, 21600s, 86400s};
  return ladder[std::min<std::size_t>(step, ladder.size() - 1)];
}

std::string redact_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  // Where the last search for a password's end stopped: the first '@' or character that ends
  // an authority (a '/' aside) at or after where it began. A later search that begins at or
  // before that point stops there too, so every character is looked at once, whatever repeats.
  std::size_t far_stop = 0;
  std::size_t far_from = std::string_view::npos;
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    // A scheme is one letter and then letters, digits, '+', '-' or '.'.
    std::size_t scheme = sep;
    while (scheme > 0 && is_scheme_char(text[scheme - 1])) --scheme;
    while (scheme < sep && !std::isalpha(static_cast<unsigned char>(text[scheme]))) ++scheme;
    // A "://" inside user information already masked is part of a password, no URL.
    if (scheme == sep || sep < copied) continue;
    const std::size_t start = sep + 3;
    std::size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    std::size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos && end < text.size() && text[end] == '/' &&
        is_user_and_password(text.substr(start, end - start))) {
      // A password may hold a '/': the user information then ends at the first '@' after it.
      if (far_from == std::string_view::npos || end < far_from || end > far_stop) {
        std::size_t far = end;
        while (far < text.size() && text[far] != '@' &&
               (text[far] == '/' || !ends_authority(text[far]))) {
          ++far;
        }
        far_from = end;
        far_stop = far;
      }
      if (far_stop < text.size() && text[far_stop] == '@') at = far_stop - start;
    }
    if (at == std::string_view::npos || at == 0) continue;
    out.append(text.substr(copied, start - copied));
    out.append("***");
    copied = start + at;
  }
  out.append(text.substr(copied));
  return out;
}

std::string bounded_reason(std::string_view text) {
  if (text.size() <= reason_limit) return std::string(text);
  const auto continuation = [&text](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80;
  };
  // The start says what failed, the end what git made of it ("fatal: ..." comes last). Room
  // is left for the mark with a count of any length.
  constexpr std::size_t room = reason_limit - std::string_view("\n[ bytes cut]\n").size() - 20;
  std::size_t head = room * 3 / 4;
  while (head > 0 && continuation(head)) --head;
  std::size_t tail = text.size() - (room - room * 3 / 4);
  while (tail < text.size() && continuation(tail)) ++tail;
  std::string out(text.substr(0, head));
  out += fmt::format("\n[{} bytes cut]\n", tail - head);
  out.append(text.substr(tail));
  return out;
}

}  // namespace orvo::sync
