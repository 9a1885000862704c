// The settings file as one read found it, for a change that comes later: a caller with time to
// spare earlier (the pull, while git runs) reads and checks it then, and the change, which still
// reads the file under the lock, checks it again only when its bytes differ.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "common/app_settings/app_settings.h"
#include "common/app_settings/json_text.h"

namespace orvo::app_settings {

// A settings file that is JSON with an object at the top, and where that object stands.
struct SettingsSnapshot {
  std::string text;
  std::size_t open = 0;  // the object's braces
  std::size_t close = 0;
  std::vector<json_text::Entry> members;
};

// The settings file, read as a load reads it (under the same lock) and checked; nothing when it
// cannot be read or is not such a file.
std::optional<SettingsSnapshot> snapshot_settings();

// change_sync_settings, with what `earlier` found: the same result whatever became of the file
// since.
tl::expected<void, IoError> change_sync_settings_since(
    const SettingsSnapshot& earlier, const std::function<void(SyncSettings&)>& change);

}  // namespace orvo::app_settings
