// The one exception type of this component: a fatal error that ends the current operation.
// Raised only where no result value can carry the failure: no home directory can be found or
// made. Its text is the fixed message, ": ", then the cause.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "export.h"

namespace orvo {

class ORVO_COMMON_EXPORT FatalError : public std::runtime_error {
 public:
  FatalError(std::string_view message, std::string_view cause)
      : std::runtime_error(std::string(message) + ": " + std::string(cause)) {}
  // For a directory that could not be made: `path` is the one the caller asked for.
  FatalError(std::string_view message, std::string_view cause, std::filesystem::path path)
      : std::runtime_error(std::string(message) + ": " + std::string(cause)),
        path_(std::make_shared<const std::filesystem::path>(std::move(path))) {}

  // The directory that could not be made; empty when none could even be named (no variable
  // that gives one).
  std::filesystem::path path() const { return path_ ? *path_ : std::filesystem::path(); }

 private:
  // Shared, so that copying the exception cannot throw.
  std::shared_ptr<const std::filesystem::path> path_;
};

}  // namespace orvo
