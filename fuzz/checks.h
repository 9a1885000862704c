// The properties the fuzz targets check, one function per target. Each takes the input bytes
// and returns what went wrong, or nothing when every property held. The libFuzzer entries
// (fuzz_*.cpp) abort on a failure; the regression test replays the seed corpus and every input
// that once failed through the same functions in the ordinary test build.
//
// The checks need a scratch directory of their own: the settings check points ORVO_HOME at it,
// so its caller must be the only user of the environment while it runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace orvo::fuzz {

// Writes the bytes as settings.json in `home` (with ORVO_HOME set to it; anything else in `home`
// is removed first), then: a load never throws; a save of a record derived from the loaded one
// succeeds; a second load gives exactly the saved record back. When the original is one JSON
// object (after a byte order mark, which is kept) the file then holds its other top-level
// members with their values, their order and their very bytes, "sync" in its place, the members
// of the old "sync" object that are not fields with their very bytes, every line that the save
// wrote ending as the file's first line does (CR LF or LF), and has grown by no more than the
// new member; otherwise a non-empty original is kept beside the file as
// settings.json.unreadable. Saving the same record again leaves the file as it is.
std::optional<std::string> check_settings_file(std::span<const std::uint8_t> bytes,
                                               const std::filesystem::path& home);

// The first four bytes are a signed delay in seconds, the rest a time stamp. Adding the delay
// either leaves the text as it was (it does not parse, or the delay is zero and the text is in
// the canonical form) or gives a canonical UTC time stamp from which subtracting the delay
// gives the canonical form of the original.
std::optional<std::string> check_timestamp(std::span<const std::uint8_t> bytes);

// Writes the bytes as a ".git" file in a working copy under `scratch`, beside a git directory
// that holds a rebase marker. A file that is not UTF-8, or has no "gitdir:" line, shows no
// rebase; the same text with a line naming the marked directory added shows one; turning every
// line feed into CR LF does not change the answer.
std::optional<std::string> check_gitfile(std::span<const std::uint8_t> bytes,
                                         const std::filesystem::path& scratch);

// The bytes as a remote's error output. The redaction gives what a plain, quadratic reading of
// the same rules gives; a URL with a password appended after a space loses its password; and
// the bounded reason of the result fits its limit, keeps valid UTF-8 valid, and is the result
// itself when that fits, else a start and an end of it around a mark that counts what was cut.
std::optional<std::string> check_redaction(std::span<const std::uint8_t> bytes);

// The bytes as a step record in the git directory `scratch`/.git. A record that parses names
// only refs that git's rules allow and locks below the git directory or the common directory, has
// a span of at most a day, and formats to a text that parses to the same record again.
std::optional<std::string> check_step_record(std::span<const std::uint8_t> bytes,
                                             const std::filesystem::path& scratch);

}  // namespace orvo::fuzz
