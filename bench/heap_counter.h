// Counts the bytes and blocks that operator new hands out while a HeapCount is open, through
// a replacement of the global allocation functions in this program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace libostrel::bench {

// Open one at a time, on one thread: the counts take every thread's allocations meanwhile.
class HeapCount {
 public:
  HeapCount() noexcept;
  ~HeapCount();
  HeapCount(const HeapCount&) = delete;
  HeapCount& operator=(const HeapCount&) = delete;

  uint64_t bytes() const noexcept;
  uint64_t blocks() const noexcept;

 private:
  uint64_t bytes_at_start_;
  uint64_t blocks_at_start_;
};

}  // namespace libostrel::bench
