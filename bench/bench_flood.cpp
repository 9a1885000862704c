// Stands in for git in the benchmark of output that is not valid UTF-8: writes the number of
// bytes its last argument gives (the fake git's "out-bytes=N", or N) to standard output, lines of
// text with one byte 0xFF in every 4 KiB. Run as "git", so that the runner starts it.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

namespace {

constexpr std::size_t block = 4096;

bool write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string last = argv[argc - 1];
  std::size_t left = std::stoull(last.substr(last.find('=') + 1));
  // 256 blocks at a time, as the fake git floods.
  std::vector<char> text(256 * block);
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = i % 64 == 63 ? '\n' : static_cast<char>('a' + i % 26);
  }
  for (std::size_t at = block / 2; at < text.size(); at += block) text[at] = '\xFF';
  while (left > 0) {
    const std::size_t n = left < text.size() ? left : text.size();
    if (!write_all(text.data(), n)) return 1;
    left -= n;
  }
  return 0;
}
