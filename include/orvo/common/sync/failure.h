// How a failed pull is judged and stored: which failures mean the remote is gone, when to try
// again, and what of git's error output may be written down.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../export.h"

namespace orvo::sync {

// Whether git's error output says the remote repository does not exist, by the stored record's
// rule: "404", "Repository not found" or "remote: Repository" anywhere. Broad on purpose (a
// commit id may hold "404"); it judges only what record_sync_outcome is given.
ORVO_COMMON_EXPORT bool is_remote_404(std::string_view error_output);

// The same question for the pull's own fetch, whose output a remote fills with its own text, so
// a stray "404" (a port, a time, an object id) must not turn sync off: git's "repository '<url>'
// not found", a server's "Repository not found", or an HTTP "error: 404" not followed by a digit.
ORVO_COMMON_EXPORT bool fetch_says_remote_missing(std::string_view error_output);

// Whether a fetch's error output says that it failed for want of a person: credentials that
// nobody can give ("could not read Username for '...': terminal prompts disabled"), credentials
// the remote refused ("Authentication failed", HTTP 401 or 403), an ssh key it refused
// ("Permission denied (publickey)") or a host key nobody confirmed ("Host key verification
// failed"). Such a fetch fails the same way at every try until someone acts. Failures that pass
// by themselves (a host that cannot be resolved, a connection refused or timed out, a network
// unreachable) answer no. The texts are git's, curl's (through git) and OpenSSH's, matched
// case-sensitively anywhere in the output.
ORVO_COMMON_EXPORT bool fetch_needs_person(std::string_view error_output);

// Whether a fetch's error output says that it can never succeed as things stand, so that only a
// change by a person (of the remote, of origin's URL) lets it pass: the branch is not on the
// remote ("couldn't find remote ref"), origin names no repository or is no remote at all ("does
// not appear to be a git repository"), or its URL has a scheme no installed git can talk
// ("unable to find remote helper"). Failures that pass by themselves answer no, as for
// fetch_needs_person. Matched case-sensitively anywhere in the output.
ORVO_COMMON_EXPORT bool fetch_never_passes(std::string_view error_output);

// The back-off ladder: 60 s, 5 min, 15 min, 1 h, 6 h, then 24 h for step 5 and above.
ORVO_COMMON_EXPORT std::chrono::seconds retry_backoff(std::uint32_t step);

// Replaces the user information of every URL in `text` ("https://user:token@host" becomes
// "https://***@host"), so stored error texts carry no credentials. Linear in the size of
// `text`, whatever a remote prints: it runs on git's whole error output.
ORVO_COMMON_EXPORT std::string redact_url_credentials(std::string_view text);

// The largest failure reason that is stored, in bytes: a remote may print megabytes, and the
// settings file is read whole by everyone who asks for the sync's state.
inline constexpr std::size_t reason_limit = 4096;

// `text` as it is when it fits `reason_limit`; else its start and its end, each cut on a UTF-8
// character boundary, around a line "[<n> bytes cut]", all of it within `reason_limit`.
ORVO_COMMON_EXPORT std::string bounded_reason(std::string_view text);

}  // namespace orvo::sync
