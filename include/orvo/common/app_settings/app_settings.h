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

// The record, or the default one whatever goes wrong: for a caller that only decides what to
// do next. Creates and changes no file. The content is scanned without recursion and only the
// "sync" value's fields are parsed, so a file nested a million levels deep costs no stack.
// Older writers' forms are read too: "sync" as an array of the fields in order, a state as an
// object with one null member named by it.
ORVO_COMMON_EXPORT SyncSettings load_sync_settings();

// Why a stored record could not be read. `error` is the system's for CannotRead (on Windows,
// a file that another program holds past a wait of about half a second too).
enum class ReadFault { CannotRead, NotJson, Undecodable };
struct ReadError {
  ReadFault fault;
  std::error_code error;

  bool operator==(const ReadError&) const = default;
};

// load_sync_settings for a caller that tells a person: the default only when nothing is stored
// (no file, no "sync", a null one), the reason when a record may be there but is unreadable.
// Exactly when this fails, change_sync_settings writes nothing.
ORVO_COMMON_EXPORT tl::expected<SyncSettings, ReadError> read_sync_settings();

// Stores `settings` whole: the person's own choice, so it may replace what cannot be read.
// Only the bytes of the "sync" member change, since other programs and newer versions keep
// their own members there (in the file, and in "sync"). Content that is not JSON with an object
// at the top is kept as "settings.json.unreadable" (".unreadable.<n>" once taken; the newest
// ten stay) before it is replaced; when that copy fails, nothing is written. Writes nothing
// either when the bytes would not change, or when the file is there but cannot be read (its
// other members would be lost). The replacement is atomic, so a crash never tears the file; it
// keeps a symbolic link, the permission bits, and the owner where this process may set it.
ORVO_COMMON_EXPORT tl::expected<void, IoError> save_sync_settings(const SyncSettings& settings);

// The read-modify-write of the record: `change` gets the stored record under the lock and the
// result is stored as save_sync_settings stores it, so writers of different fields never lose
// each other's changes. Exactly when read_sync_settings fails, it writes nothing and does not
// call `change` (std::errc::operation_canceled for content that does not decode): a record
// built from the default would overwrite the person's choices.
//
// `change` runs while the lock is held: it must be quick and must not call this module, or it
// waits for itself. An exception from it passes through and writes nothing.
ORVO_COMMON_EXPORT tl::expected<void, IoError> change_sync_settings(
    const std::function<void(SyncSettings&)>& change);

}  // namespace orvo::app_settings
