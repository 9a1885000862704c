// A fresh, uniquely named directory under the system's temporary directory, removed with its
// content when the scope ends (a failed removal is ignored).
#pragma once

#include <filesystem>
#include <string_view>

#include <tl/expected.hpp>

namespace orvo::test {

class TempDir {
 public:
  static tl::expected<TempDir, std::error_code> make(std::string_view prefix = "orvo-test");
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace orvo::test
