// A child for the settings tests, in one of two ways:
//   settings_saver <n>: saves the sync record in a tight loop until it is killed. Save number
//     n, counted from the first argument on, writes saver_record(n) (settings_saver.h) into the
//     settings file of ORVO_HOME.
//   settings_saver bump <count> <threads>: each of `threads` threads raises recovered_aborts
//     `count` times through change_sync_settings; exits with 0 when every change succeeded.
#include <atomic>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "settings_saver.h"

namespace {

int bump(unsigned long count, unsigned long threads) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> bumpers;
  for (unsigned long t = 0; t < threads; ++t) {
    bumpers.emplace_back([&] {
      for (unsigned long i = 0; i < count; ++i) {
        if (!orvo::app_settings::change_sync_settings(
                [](orvo::app_settings::SyncSettings& s) { ++s.recovered_aborts; })) {
          failed = true;
        }
      }
    });
  }
  for (std::thread& bumper : bumpers) bumper.join();
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "bump") {
    return bump(std::strtoul(argv[2], nullptr, 10), std::strtoul(argv[3], nullptr, 10));
  }
  if (argc != 2) return 2;
  for (auto n = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));; ++n) {
    (void)orvo::app_settings::save_sync_settings(orvo::test::saver_record(n));
  }
}
