// A stand-in for ssh in tests, as OpenSSH and plink behave where they would need a person (a
// password, an unknown host key): told not to ask ("-o BatchMode=yes", "-oBatchMode=yes",
// "-batch"; of several BatchMode options the first counts, as for OpenSSH), it writes
// FAKE_SSH_REFUSAL and a line end to standard error and exits 255 at once; otherwise it waits
// two minutes for an answer that never comes, as a prompt on a console nobody sees does. Every
// start appends its arguments, one a line, and a line "--" to the file FAKE_SSH_LOG names.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

int main(int argc, char** argv) {
  std::optional<bool> batch;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string_view option;
    if (arg == "-batch") {
      batch = batch.value_or(true);
    } else if (arg == "-o" && i + 1 < argc) {
      option = argv[++i];
    } else if (arg.starts_with("-o")) {
      option = arg.substr(2);
    }
    if (option.starts_with("BatchMode=")) batch = batch.value_or(option == "BatchMode=yes");
  }
  if (const char* log = std::getenv("FAKE_SSH_LOG")) {
    std::ofstream out(log, std::ios::app);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    out << "--\n";
  }
  if (batch.value_or(false)) {
    const char* refusal = std::getenv("FAKE_SSH_REFUSAL");
    std::fprintf(stderr, "%s\r\n", refusal != nullptr ? refusal : "Permission denied (password).");
    return 255;
  }
  std::fputs("password: ", stderr);
  std::fflush(stderr);
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 255;
}
