// A child for the crash-safety test: saves the sync record in a tight loop until it is killed.
// Save number n, counted from the first argument on, writes saver_record(n) (settings_saver.h)
// into the settings file of ORVO_HOME.
#include <cstdlib>

#include "settings_saver.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  for (auto n = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));; ++n) {
    (void)orvo::app_settings::save_sync_settings(orvo::test::saver_record(n));
  }
}
