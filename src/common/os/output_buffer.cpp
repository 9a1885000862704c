// A child's output collected in growing chunks and joined once, so that it is never re-copied.
#include "common/os/output_buffer.h"

#include <algorithm>

#include "common/os/hints.h"

namespace orvo::os {
namespace {
constexpr std::size_t first_chunk = std::size_t{16} << 10;
// Large enough to keep the chunk count small, small enough that the join's overhead stays a
// small fraction of a large output.
constexpr std::size_t largest_chunk = std::size_t{64} << 20;
// From this size on, memory is mapped for the buffer alone, so advice on it touches nothing
// else; a page fault per small page is most of what filling a large output costs.
constexpr std::size_t large_pages_from = std::size_t{32} << 20;

char* advised(char* data, std::size_t size) {
  if (size >= large_pages_from) os::prefer_large_pages(data, size);
  return data;
}
}  // namespace

std::string reserved_text(std::size_t size) {
  std::string out;
  out.reserve(size);
  advised(out.data(), size);
  return out;
}

std::span<char> OutputBuffer::space() {
  if (chunks_.empty() || used_ == chunks_.back().size) {
    // Doubling the total: few small chunks, and each freed one fits where the next goes.
    const std::size_t size = std::clamp(total_, first_chunk, largest_chunk);
    // new char[] leaves the bytes uninitialised: no page is touched before a read fills it.
    chunks_.push_back({std::unique_ptr<char[]>(advised(new char[size], size)), size});
    used_ = 0;
  }
  Chunk& last = chunks_.back();
  return {last.data.get() + used_, last.size - used_};
}

std::string OutputBuffer::take() {
  std::string out;
  out.reserve(total_);
  advised(out.data(), total_);
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const std::size_t filled = i + 1 == chunks_.size() ? used_ : chunks_[i].size;
    out.append(chunks_[i].data.get(), filled);
    chunks_[i].data.reset();
  }
  chunks_.clear();
  used_ = 0;
  total_ = 0;
  return out;
}

}  // namespace orvo::os
