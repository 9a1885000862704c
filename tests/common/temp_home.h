// The fixture of tests that use the settings file: it holds lock_process("env"), makes a fresh
// temporary root and points ORVO_HOME at the home in it for the whole test. Everything ends in
// reverse order: ORVO_HOME is restored, the root is removed, then the lock is released.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "common/sync_fixtures.h"
#include "common/temp_dir.h"
#include "common/test_lock.h"

namespace orvo::test {

class TempHome : public testing::Test {
 protected:
  // The home is `home_in_root` below the root, not made; by default the root itself.
  explicit TempHome(std::filesystem::path home_in_root = {})
      : home_in_root_(std::move(home_in_root)) {}

  // A subclass that has its own calls this first, under ASSERT_NO_FATAL_FAILURE.
  void SetUp() override {
    auto root = TempDir::make("orvo-home");
    ASSERT_TRUE(root) << "cannot create the temporary root: " << root.error().message();
    root_.emplace(std::move(*root));
    home_.emplace(home());
  }

  const std::filesystem::path& root() const { return root_->path(); }
  std::filesystem::path home() const {
    return home_in_root_.empty() ? root() : root() / home_in_root_;
  }

 private:
  std::unique_lock<std::mutex> lock_ = lock_process("env");
  std::filesystem::path home_in_root_;
  std::optional<TempDir> root_;
  std::optional<HomeEnvGuard> home_;
};

}  // namespace orvo::test
