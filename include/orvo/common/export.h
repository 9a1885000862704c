// ORVO_COMMON_EXPORT marks what a shared build of the library exports, the public interface
// only; the rest stays hidden. The macro comes from orvo_common_export.h, which the build makes
// for its kind of library (empty for a static one) and installs beside this header.
#pragma once

#include "orvo_common_export.h"
