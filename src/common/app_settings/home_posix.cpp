// POSIX side of default_home_dir(): only the choice of rule lives here.
#include "common/app_settings/app_settings.h"
#include "common/app_settings/home_rules.h"
#include "common/os/env.h"

namespace orvo::app_settings {

std::filesystem::path default_home_dir() { return posix_default_home(os::get_env); }

std::optional<std::string> home_path_fault(const std::filesystem::path&) { return std::nullopt; }

}  // namespace orvo::app_settings
