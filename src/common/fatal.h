// The one exception type of this component: a fatal error that ends the current operation.
// Raised only where no result value can carry the failure: no home directory can be found or
// made. Its text is the fixed message, ": ", then the cause.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "export.h"

namespace orvo {

class ORVO_COMMON_EXPORT FatalError : public std::runtime_error {
 public:
  FatalError(std::string_view message, std::string_view cause)
      : std::runtime_error(std::string(message) + ": " + std::string(cause)) {}
};

}  // namespace orvo
