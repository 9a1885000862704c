// The settings store: the tool's home directory and the sync record kept in its settings file.
//
// Nothing is cached. Every call reads the environment and the file system afresh, so a change
// of ORVO_HOME takes effect on the next call. Code that changes ORVO_HOME must do so while no
// other thread uses this module.
//
// Every access of the settings file holds a lock for as long as it runs: a mutex of this
// process and a lock on "settings.json.lock" beside the file, which other processes take too
// (flock on POSIX, LockFileEx on Windows; the system drops it when its holder ends, however it
// ends). A save or a change holds it alone; loads hold it together, once a writer has made the
// lock file. So change_sync_settings is one read-modify-write that no other writer can come
// between: writers of different fields, in any threads and processes, never lose each other's
// changes. A save of a whole record still replaces whatever another writer stored before it.
//
// The only exceptions are orvo::FatalError, thrown when no home directory can be found or
// created; every function that resolves the home directory passes it on unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "../export.h"

namespace orvo::app_settings {

// The home directory, resolved in this order:
//   1. ORVO_HOME when it is set, valid Unicode and not empty, taken verbatim (no trimming, no
//      expansion; a relative value stays relative to the current directory). If nothing exists
//      there it is created with every missing parent; failing that, FatalError
//      "Failed to create ORVO_HOME directory: <cause>".
//   2. Otherwise default_home_dir(), created the same way; failing that, FatalError
//      "Failed to create orvo home directory: <cause>".
// On Windows, a path that the system would not keep as given (a folder name ending in a space
// or a dot, a drive-relative path such as "C:", a missing drive) fails first, with the same
// FatalError and that cause.
// The path is returned as resolved, neither made absolute nor normalised. Whatever already
// exists there (a regular file, say) is returned as it is; the settings file operations then
// fall back or report their own error.
ORVO_COMMON_EXPORT std::filesystem::path app_home_dir();

// The per-user default location; computes the path only, creates nothing.
//   Windows: %LOCALAPPDATA%\orvo when LOCALAPPDATA is set and not empty, otherwise
//     %USERPROFILE%\AppData\Local\orvo (an empty USERPROFILE gives that path relative to the
//     current directory). Neither set: FatalError "LOCALAPPDATA or USERPROFILE must be set on
//     Windows: <cause>".
//   Other systems: $XDG_DATA_HOME/orvo when that is an absolute path, otherwise
//     $HOME/.local/share/orvo when HOME is an absolute path. Neither: FatalError
//     "XDG_DATA_HOME or HOME must be set to an absolute path: <cause>".
// A variable that is not valid Unicode counts as unset.
ORVO_COMMON_EXPORT std::filesystem::path default_home_dir();

// app_home_dir() / "settings.json", resolved afresh (and so possibly creating the home
// directory, or throwing its FatalError) on every call.
ORVO_COMMON_EXPORT std::filesystem::path settings_path();

// The user's sync opt-in state. Stored as "unset", "enabled", "declined", "remind-later",
// "failing".
enum class SyncState { Unset, Enabled, Declined, RemindLater, Failing };

// The stored text of a state, as above.
ORVO_COMMON_EXPORT std::string_view to_text(SyncState state);

// The persisted sync record: the member "sync" of the settings file, written in field order.
// A default-constructed record is the default record. Time stamps are opaque texts to the store;
// an empty text is a present value, distinct from an absent one. Every field has an initializer,
// which keeps -Wmissing-field-initializers quiet for designated initializers that name a few.
struct SyncSettings {
  SyncState state = SyncState::Unset;
  std::optional<std::string> remote_url = std::nullopt;
  std::optional<std::string> last_prompted_ts = std::nullopt;
  std::optional<std::string> remind_after_ts = std::nullopt;
  std::optional<std::string> acked_ts = std::nullopt;
  std::uint32_t consecutive_failures = 0;
  std::uint32_t recovered_aborts = 0;
  std::optional<std::string> last_failure_ts = std::nullopt;
  std::optional<std::string> last_failure_reason = std::nullopt;
  std::optional<std::string> next_retry_after_ts = std::nullopt;

  bool operator==(const SyncSettings&) const = default;
};

// The failure of a save: the operating system's error, or for a record that cannot be written
// as JSON (a text that is not valid UTF-8) std::errc::illegal_byte_sequence with the JSON
// writer's message. `message` is empty for operating-system errors.
struct IoError {
  std::error_code error;
  std::string message;

  bool operator==(const IoError&) const = default;
};

// Reads the record from the settings file. Never fails: a missing or unreadable file, content
// that is not UTF-8 JSON with an object at the top, a missing "sync" member, or a "sync" value
// that does not decode all give the default record (never a partly decoded one). Never changes
// the file, and creates none: the lock file is waited on only when a writer has made it. A
// UTF-8 byte order mark in front is allowed; a NUL byte or anything but white space after the
// top-level value makes the content not JSON, and so does what the JSON library refuses though
// the grammar allows it (a number beyond a double's range, a lone surrogate). Nesting of any
// depth is read without recursion; only the "sync" value's fields are ever built as a tree.
//
// Accepted forms of "sync": an object whose members named like fields are decoded (others are
// ignored, missing ones keep their default), or an array of at most ten values taken in field
// order. Texts are strings or null; counters are integers written without sign, fraction or
// exponent, at most 4294967295; the state is one of its stored texts, or an object with exactly
// one member named so whose value is null. A member name given twice counts once, with its last
// value.
ORVO_COMMON_EXPORT SyncSettings load_sync_settings();

// Why a stored record could not be read: the file is there but cannot be read (refused, a
// directory, on Windows held by another program past the wait of about half a second), its
// content is not UTF-8 JSON with an object at the top (an empty file included), or its "sync"
// member is there but does not decode. `error` is the system's error for CannotRead, and empty
// otherwise.
enum class ReadFault { CannotRead, NotJson, Undecodable };
struct ReadError {
  ReadFault fault;
  std::error_code error;

  bool operator==(const ReadError&) const = default;
};

// load_sync_settings for a caller that tells a person: the default record only when nothing is
// stored (no file, no "sync" member, a null one), and the reason when a record may be stored
// but could not be read. Exactly when this fails, change_sync_settings writes nothing.
ORVO_COMMON_EXPORT tl::expected<SyncSettings, ReadError> read_sync_settings();

// Writes the record as the member "sync" of the settings file and changes no other byte of it:
// the record replaces the value of the first "sync" member (later ones are removed with the
// separator in front of them), or is added as the last member; other members keep their exact
// text, a byte order mark stays, and the file grows by no more than the new member and a line
// for each member of the old "sync" that is not a field (see below). The record is
// written in the layout: two spaces of indentation per level, ": " after names, non-ASCII
// characters as UTF-8, the ten fields in their order. Members of the stored "sync" object that
// are not fields (a newer version's) stay in it with their exact text, each after the field it
// followed. Lines end as the file's first line does (CR LF or LF; LF for a new file). A file
// this store wrote itself so stays in that layout as a whole, with no line feed after the final
// brace.
//
// Content that is not UTF-8 JSON with an object at the top is replaced by an object holding only
// "sync", after its bytes have been kept beside the file as "settings.json.unreadable" (or, once
// that name is taken, ".unreadable.<n>", n one above the highest there); the same bytes are kept
// once, and of these copies the newest 10 stay, older ones are removed. When the copy cannot be
// made, the save fails and changes nothing. A save that would write the bytes already there
// writes nothing and succeeds.
//
// The file is replaced atomically: a crash leaves either the old or the new content, and a later
// save removes the temporary files that no writer holds any more, whatever process or PID
// namespace wrote them. When the settings file is a symbolic link, the file it points to is
// replaced and the link stays; the replacement keeps the old file's permission bits, and its
// owner where this process may set it. Returns the error, and writes nothing, when the lock
// cannot be taken, or when the existing file cannot be read for a reason other than its absence
// (so its other members are never dropped) or cannot be written to. On Windows, a file that
// another program holds open without sharing is tried again for about half a second first.
ORVO_COMMON_EXPORT tl::expected<void, IoError> save_sync_settings(const SyncSettings& settings);

// One read-modify-write of the record under the lock: loads it as load_sync_settings does,
// calls `change` on it, and saves the result as save_sync_settings does, with no other writer
// in between. The record that `change` gets is the default only when the file is missing or
// holds no "sync" (or a null one). Writes nothing and returns the error when the file cannot be
// read for another reason, without calling `change`; so do content that is not UTF-8 JSON with
// an object at the top (a file cut short, an editor's slip) and a "sync" member that is there
// but does not decode (a state text of a newer version, a counter edited by hand), with
// std::errc::operation_canceled, since a record built from the default would overwrite the
// person's choices. Only an explicit save_sync_settings replaces such content.
//
// `change` runs while the lock is held: it must be quick and must not call this module, or it
// waits for itself. An exception from it passes through and writes nothing.
ORVO_COMMON_EXPORT tl::expected<void, IoError> change_sync_settings(
    const std::function<void(SyncSettings&)>& change);

// change_sync_settings that replaces the stored record by `settings` whole: for a caller that
// has a record already. It keeps the protection of an undecodable "sync"; what another writer
// stored between the caller's load and this call is overwritten, which change_sync_settings
// avoids.
ORVO_COMMON_EXPORT tl::expected<void, IoError> update_sync_settings(const SyncSettings& settings);

}  // namespace orvo::app_settings
