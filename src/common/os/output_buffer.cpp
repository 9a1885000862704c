// A child's output collected in growing chunks, and a large one read straight into its string.
#include "common/os/output_buffer.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "common/os/hints.h"
#include "common/text/utf8.h"

namespace orvo::os {
namespace {
constexpr std::size_t first_chunk = std::size_t{16} << 10;
// Large enough to keep the chunk count small, small enough that the join's overhead stays a
// small fraction of a large output.
constexpr std::size_t largest_chunk = std::size_t{64} << 20;
// From this size on, memory is mapped for the buffer alone, so advice on it touches nothing
// else; a page fault per small page is most of what filling a large output costs.
constexpr std::size_t large_pages_from = std::size_t{32} << 20;
// From this total on, the output is read straight into its string where room for it can be
// reserved lazily: what the chunks held is copied once, a small part of what is to come.
constexpr std::size_t direct_from = std::size_t{16} << 20;
// How much of the string is handed out at once; resize zeroes it, and a step that stays in the
// processor's cache until the read fills it costs a fraction of the copy the join would make.
constexpr std::size_t direct_step = std::size_t{1} << 20;

char* advised(char* data, std::size_t size) {
  if (size >= large_pages_from) os::prefer_large_pages(data, size);
  return data;
}

// `room` bytes reserved, or nothing where the system refuses them: the heuristic of an older
// kernel weighs a reservation against the memory free at the time, touched or not. The chunks
// then go on, as where nothing is backed lazily.
std::optional<std::string> lazily_reserved(std::size_t room) {
  try {
    return reserved_text(room);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}
}  // namespace

std::string reserved_text(std::size_t size) {
  std::string out;
  out.reserve(size);
  advised(out.data(), size);
  return out;
}

void OutputBuffer::read_into_text(std::string text) {
  text_ = std::move(text);
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    const std::size_t filled = i + 1 == chunks_.size() ? used_ : chunks_[i].size;
    text_.append(chunks_[i].data.get(), filled);
    chunks_[i].data.reset();
  }
  chunks_.clear();
  direct_ = true;
  checked_ = 0;
  malformed_ = false;
}

void OutputBuffer::commit(std::size_t n) {
  used_ += n;
  total_ += n;
  if (!direct_ || malformed_) return;
  checked_ += text::valid_utf8_prefix(std::string_view(text_).substr(checked_, total_ - checked_));
  // Four bytes or more that do not start a whole sequence are malformed; fewer may be one cut.
  malformed_ = total_ - checked_ >= 4;
}

std::span<char> OutputBuffer::space() {
  const bool last_full = chunks_.empty() || used_ == chunks_.back().size;
  if (!direct_ && last_full && total_ >= direct_from) {
    // Room for four times what came so far at least, or the chunks go on.
    if (const std::size_t room = os::lazily_backed_bytes(); room / 4 >= total_) {
      if (auto text = lazily_reserved(room)) read_into_text(std::move(*text));
    }
  }
  if (direct_) {
    // Past the reserved room, resize grows the string as it would any other.
    if (text_.size() == total_) text_.resize(total_ + direct_step);
    return {text_.data() + total_, text_.size() - total_};
  }
  if (last_full) {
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
  if (!direct_) read_into_text(reserved_text(total_));
  text_.resize(total_);  // drops the space handed out beyond the output
  direct_ = false;
  used_ = 0;
  total_ = 0;
  return std::exchange(text_, std::string());
}

}  // namespace orvo::os
