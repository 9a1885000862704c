// The fixture and helpers of the settings store tests (app_settings_test.cpp and, on POSIX
// systems, app_settings_posix_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_settings/app_settings.h"
#include "common/fatal.h"
#include "common/os/path.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "common/temp_home.h"
#include "common/test_lock.h"

namespace orvo::app_settings {

inline void PrintTo(const SyncSettings& s, std::ostream* out) {
  const auto text = [](const std::optional<std::string>& t) {
    return t ? testing::PrintToString(*t) : std::string("absent");
  };
  *out << "{state " << static_cast<int>(s.state) << ", remote_url " << text(s.remote_url)
       << ", last_prompted_ts " << text(s.last_prompted_ts) << ", remind_after_ts "
       << text(s.remind_after_ts) << ", acked_ts " << text(s.acked_ts) << ", consecutive_failures "
       << s.consecutive_failures << ", recovered_aborts " << s.recovered_aborts
       << ", last_failure_ts " << text(s.last_failure_ts) << ", last_failure_reason "
       << text(s.last_failure_reason) << ", next_retry_after_ts " << text(s.next_retry_after_ts)
       << "}";
}

inline void PrintTo(const IoError& e, std::ostream* out) {
  *out << e.error << " (" << e.error.message() << ") " << testing::PrintToString(e.message);
}

namespace fs = std::filesystem;

using test::ScopedEnv;

// A save's result, with the error shown when it failed.
inline testing::AssertionResult succeeded(const tl::expected<void, IoError>& result) {
  if (result) return testing::AssertionSuccess();
  return testing::AssertionFailure() << testing::PrintToString(result.error());
}

template <class F>
std::string fatal_text(F&& call) {
  try {
    call();
  } catch (const FatalError& error) {
    return error.what();
  }
  return "<no FatalError>";
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void spill(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The file a save writes when it finds nothing usable: only "sync", at the default record.
inline constexpr std::string_view default_file = R"({
  "sync": {
    "state": "unset",
    "remote_url": null,
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  }
})";

// A fresh temporary root with ORVO_HOME pointing at root/home (not created yet).
class SettingsStore : public test::TempHome {
 protected:
  SettingsStore() : TempHome("home") {}

  fs::path file() const { return home() / "settings.json"; }

  SyncSettings load_from(std::string_view content) {
    spill(file(), content);
    return load_sync_settings();
  }
};

}  // namespace orvo::app_settings
