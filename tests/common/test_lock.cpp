#include "common/test_lock.h"

#include <map>
#include <string>

namespace orvo::test {

std::unique_lock<std::mutex> lock_process(std::string_view name) {
  static std::mutex registry_mutex;
  // Node-based: a mutex never moves once made, and none is ever removed.
  static std::map<std::string, std::mutex, std::less<>> registry;
  std::mutex* lock = nullptr;
  {
    std::lock_guard guard(registry_mutex);
    auto it = registry.find(name);
    if (it == registry.end()) it = registry.try_emplace(std::string(name)).first;
    lock = &it->second;
  }
  return std::unique_lock(*lock);
}

}  // namespace orvo::test
