// Collects a child's output of unknown size without copying it while it grows: bytes land in a
// list of chunks that grow with the total, and are joined once at the end, each chunk freed as
// soon as it is copied. Peak memory stays near the output's size plus one chunk.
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
  void commit(std::size_t n) {
    used_ += n;
    total_ += n;
  }
  std::size_t size() const { return total_; }
  // Joins the chunks into one string and leaves the buffer empty.
  std::string take();

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };
  std::vector<Chunk> chunks_;
  std::size_t used_ = 0;  // bytes filled in the last chunk
  std::size_t total_ = 0;
};

// An empty string with room for `size` bytes, its memory advised as the buffer's chunks are.
std::string reserved_text(std::size_t size);

}  // namespace orvo::os
