#include "common/sync/sync.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <system_error>
#include <variant>

#include "common/app_settings/app_settings.h"
#include "common/os/env.h"
#include "common/sync/sync_detail.h"
#include "common/text/utf8.h"

namespace orvo::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// A path exists when its metadata can be read, following links; any error means it does not.
bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

bool holds_rebase_marker(const fs::path& git_dir) {
  return path_exists(git_dir / "rebase-merge") || path_exists(git_dir / "rebase-apply");
}

std::optional<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

std::string reason_for(const git::GitError& error) {
  struct Reason {
    std::string operator()(const git::SpawnFailed&) const { return "spawn-failed"; }
    std::string operator()(const git::Timeout&) const { return "timeout"; }
    std::string operator()(const git::Nonzero& e) const {
      // The text is stored in the clear: a remote URL in it must not carry a password.
      const std::string redacted = redact_url_credentials(e.stderr_text);
      return "nonzero: " + std::string(text::trim_white_space(redacted));
    }
    std::string operator()(const git::Io& e) const { return "io: " + e.error.message(); }
  };
  return std::visit(Reason{}, error);
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool ends_authority(char c) {
  constexpr std::string_view enders = "/?#'\"`<>()[]{}|\\ \t\r\n\f\v";
  return enders.find(c) != std::string_view::npos;
}

}  // namespace

tl::expected<void, git::GitError> pull_branch(std::string_view branch, const fs::path& directory) {
  return detail::pull_branch(branch, directory, detail::PullLimits{});
}

void recover_interrupted_rebase(const fs::path& directory) {
  detail::recover_interrupted_rebase(directory, detail::PullLimits{});
}

namespace detail {

tl::expected<void, git::GitError> pull_branch(std::string_view branch, const fs::path& directory,
                                              const PullLimits& limits) {
  recover_interrupted_rebase(directory, limits);
  const std::string dir = os::path_to_utf8(directory);
  const std::string name(branch);

  const std::array stash{std::string("-C"), dir, std::string("stash"),
                         std::string("--include-untracked")};
  (void)git::run_git(stash, std::nullopt, limits.step);

  // "--end-of-options" keeps a branch name such as "--upload-pack=<command>" a refspec.
  const std::array fetch{std::string("-C"),     dir,
                         std::string("fetch"),  std::string("--end-of-options"),
                         std::string("origin"), name};
  if (auto fetched = git::run_git(fetch, std::nullopt, limits.step); !fetched) {
    return tl::unexpected(std::move(fetched.error()));
  }

  const std::array rebase{std::string("-C"),     dir,
                          std::string("rebase"), std::string("-X"),
                          std::string("theirs"), "origin/" + name};
  auto rebased = git::run_git(rebase, std::nullopt, limits.step);
  record_sync_outcome(rebased);
  if (!rebased) return tl::unexpected(std::move(rebased.error()));
  return {};
}

void recover_interrupted_rebase(const fs::path& directory, const PullLimits& limits) {
  if (!holds_rebase_marker(directory / ".git") && !gitfile_rebase_in_progress(directory)) return;
  const std::array abort{std::string("-C"), os::path_to_utf8(directory), std::string("rebase"),
                         std::string("--abort")};
  (void)git::run_git(abort, std::nullopt, limits.abort);
  // Counted even when the abort failed: the marker stays, and the next pull tries again.
  bump_recovered_aborts();
}

}  // namespace detail

bool gitfile_rebase_in_progress(const fs::path& directory) {
  const fs::path file = directory / ".git";
  std::error_code error;
  if (!fs::is_regular_file(file, error)) return false;
  const auto content = read_utf8_file(file);
  if (!content) return false;

  constexpr std::string_view prefix = "gitdir:";
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

    line = text::trim_white_space(line);
    if (!line.starts_with(prefix)) continue;
    fs::path git_dir = os::path_from_utf8(text::trim_white_space(line.substr(prefix.size())));
    if (git_dir.is_relative()) git_dir = directory / git_dir;
    if (holds_rebase_marker(git_dir)) return true;
  }
  return false;
}

void bump_recovered_aborts() {
  app_settings::SyncSettings settings = app_settings::load_sync_settings();
  settings.recovered_aborts = saturating_increment(settings.recovered_aborts);
  (void)app_settings::save_sync_settings(settings);
}

void record_sync_outcome(const tl::expected<std::string, git::GitError>& result) {
  app_settings::SyncSettings settings = app_settings::load_sync_settings();
  // One reading of the clock for both time stamps of a failure.
  const std::string now = now_rfc3339();
  if (result) {
    settings.consecutive_failures = 0;
    settings.last_failure_reason.reset();
    settings.last_failure_ts.reset();
    settings.next_retry_after_ts.reset();
  } else if (const auto* nonzero = std::get_if<git::Nonzero>(&result.error());
             nonzero != nullptr && is_remote_404(nonzero->stderr_text)) {
    settings.state = app_settings::SyncState::Failing;
    settings.last_failure_reason = "remote-404";
    settings.last_failure_ts = now;
  } else {
    settings.consecutive_failures = saturating_increment(settings.consecutive_failures);
    settings.last_failure_ts = now;
    settings.last_failure_reason = reason_for(result.error());
    const std::uint32_t step = settings.consecutive_failures - 1;  // the count is at least 1 here
    settings.next_retry_after_ts = add_seconds_to_timestamp(now, retry_backoff(step));
  }
  (void)app_settings::save_sync_settings(settings);
}

bool is_remote_404(std::string_view error_output) {
  constexpr std::array<std::string_view, 3> marks = {"404", "Repository not found",
                                                     "remote: Repository"};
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
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos;
       sep = text.find("://", sep + 3)) {
    // A scheme is one letter and then letters, digits, '+', '-' or '.'.
    std::size_t scheme = sep;
    while (scheme > 0 && is_scheme_char(text[scheme - 1])) --scheme;
    while (scheme < sep && !std::isalpha(static_cast<unsigned char>(text[scheme]))) ++scheme;
    if (scheme == sep) continue;
    const std::size_t start = sep + 3;
    std::size_t end = start;
    while (end < text.size() && !ends_authority(text[end])) ++end;
    const std::size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos || at == 0) continue;
    out.append(text.substr(copied, start - copied));
    out.append("***");
    copied = start + at;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace orvo::sync
