// Collects a child's output of unknown size without copying it while it grows. Bytes land in a
// list of chunks that grow with the total. A large output then moves once into one string that
// has reserved room for far more than it will likely need, where the system backs only the
// pages that are filled (os::lazily_backed_bytes), and is read straight into it, checked as
// UTF-8 while what a read brought is still in the processor's cache. Where nothing is backed
// lazily, the chunks are joined once at the end, each freed as soon as it is copied. Peak
// memory stays near the output's size plus one chunk.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orvo::os {

class OutputBuffer {
 public:
  // Free space to read into; never empty.
  std::span<char> space();
  // Marks `n` bytes of the last `space()` as filled.
  void commit(std::size_t n);
  std::size_t size() const { return total_; }
  // Whether the bytes are known to be well-formed UTF-8; false when they are not, or when they
  // were not checked (an output that stayed in chunks).
  bool known_utf8() const { return direct_ && !malformed_ && checked_ == total_; }
  // The whole output as one string; leaves the buffer empty.
  std::string take();

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };
  // Moves the chunks into `text`, an empty string with room for them, which becomes `text_`.
  void read_into_text(std::string text);

  std::vector<Chunk> chunks_;
  // Once `direct_`: the output, then the space handed out, zeroed as resize leaves it.
  std::string text_;
  bool direct_ = false;
  std::size_t checked_ = 0;  // once `direct_`: the well-formed UTF-8 at the start of `text_`
  bool malformed_ = false;
  std::size_t used_ = 0;  // bytes filled in the last chunk
  std::size_t total_ = 0;
};

// An empty string with room for `size` bytes, its memory advised as the buffer's chunks are.
std::string reserved_text(std::size_t size);

}  // namespace orvo::os
