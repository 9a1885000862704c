// The default home directory of each platform, computed from an environment lookup.
#include "common/app_settings/home_rules.h"

#include <fmt/format.h>

#include "common/fatal.h"
#include "common/os/path.h"

namespace orvo::app_settings {

std::filesystem::path windows_default_home(const EnvLookup& lookup) {
  if (auto local = lookup("LOCALAPPDATA"); local && !local->empty()) {
    return os::path_from_utf8(*local) / "orvo";
  }
  const std::optional<std::string> profile = lookup("USERPROFILE");
  if (!profile) {
    throw FatalError("LOCALAPPDATA or USERPROFILE must be set on Windows",
                     "USERPROFILE is not present or not valid Unicode");
  }
  return os::path_from_utf8(*profile) / "AppData" / "Local" / "orvo";
}

std::filesystem::path posix_default_home(const EnvLookup& lookup) {
  // A relative value is ignored, as the XDG base directory rules ask: it would land the home
  // directory wherever the tool happens to be started.
  if (auto data = lookup("XDG_DATA_HOME"); data && !data->empty()) {
    std::filesystem::path base = os::path_from_utf8(*data);
    if (base.is_absolute()) return base / "orvo";
  }
  const std::optional<std::string> home = lookup("HOME");
  if (!home || home->empty()) {
    throw FatalError("XDG_DATA_HOME or HOME must be set to an absolute path",
                     "HOME is not present, empty or not valid Unicode");
  }
  std::filesystem::path base = os::path_from_utf8(*home);
  if (!base.is_absolute()) {
    throw FatalError("XDG_DATA_HOME or HOME must be set to an absolute path",
                     fmt::format("HOME is not an absolute path: \"{}\"", *home));
  }
  return base / ".local" / "share" / "orvo";
}

}  // namespace orvo::app_settings
