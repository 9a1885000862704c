// Replays the fuzz targets' seed corpus and every input that once made a target fail through
// the same checks, in the ordinary build: a fixed fault stays fixed without clang or libFuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include "checks.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "common/test_lock.h"

namespace orvo::fuzz {
namespace {

namespace fs = std::filesystem;

using Check =
    std::function<std::optional<std::string>(std::span<const std::uint8_t>, const fs::path&)>;

struct Target {
  const char* name;
  Check check;
};

std::vector<fs::path> inputs_of(const char* target) {
  std::vector<fs::path> files;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = fs::path(ORVO_FUZZ_DIR) / kind / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzRegression, EveryKeptInputPassesItsCheck) {
  // The settings check sets ORVO_HOME.
  const auto lock = test::lock_process("env");
  const test::ScopedEnv home("ORVO_HOME", std::nullopt);
  const Target targets[] = {
      {"settings_file", check_settings_file},
      {"timestamp", [](auto bytes, const fs::path&) { return check_timestamp(bytes); }},
      {"gitfile", check_gitfile},
      {"redaction", [](auto bytes, const fs::path&) { return check_redaction(bytes); }},
      {"step_record", check_step_record},
  };
  for (const Target& target : targets) {
    const std::vector<fs::path> files = inputs_of(target.name);
    EXPECT_FALSE(files.empty()) << "no seed corpus for " << target.name;
    for (const fs::path& file : files) {
      SCOPED_TRACE(file.string());
      const auto scratch = test::TempDir::make("orvo-fuzz-replay");
      ASSERT_TRUE(scratch);
      const std::vector<std::uint8_t> bytes = read_bytes(file);
      EXPECT_EQ(target.check(bytes, scratch->path()), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace orvo::fuzz
