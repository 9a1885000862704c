// Serialises tests that change process-wide state: environment variables, the search path, the
// current directory. Every holder of the same name runs strictly before or after the others;
// different names do not exclude each other. The integration test takes the empty name.
#pragma once

#include <mutex>
#include <string_view>

namespace orvo::test {

std::unique_lock<std::mutex> lock_process(std::string_view name);

}  // namespace orvo::test
