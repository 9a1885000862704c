#include "common/fake_git_path.h"

#include <stdexcept>

#include "common/os/path.h"

namespace orvo::test {
namespace {

TempDir make_dir() {
  auto dir = TempDir::make("orvo-path");
  if (!dir)
    throw std::runtime_error("cannot make a search-path directory: " + dir.error().message());
  return std::move(*dir);
}

}  // namespace

std::filesystem::path fake_git_program() { return ORVO_FAKE_GIT; }

// Nothing but our directory: a real git elsewhere must not be found by accident.
SearchPathScope::SearchPathScope(Git git)
    : dir_(make_dir()), path_("PATH", os::path_to_utf8(dir_.path())) {
  if (git == Git::Fake) {
    const std::filesystem::path program = fake_git_program();
    std::filesystem::copy_file(program, dir_.path() / ("git" + program.extension().string()));
  }
}

}  // namespace orvo::test
