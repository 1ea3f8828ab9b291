// FuzzInput: reads a fuzzer's bytes as a stream of little-endian values, zeros once it runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace libostrel::fuzzing {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return size_ == 0; }

  template <class T>
  T Take() {
    T value{};
    const size_t count = size_ < sizeof value ? size_ : sizeof value;
    if (count != 0) std::memcpy(&value, data_, count);  // little-endian hosts only
    data_ += count;
    size_ -= count;
    return value;
  }
  bool TakeBool() { return (Take<uint8_t>() & 1) != 0; }
  // A value in [0, bound), bound > 0.
  uint32_t TakeBelow(uint32_t bound) { return Take<uint32_t>() % bound; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// An invariant the library broke: report it and stop, so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                   \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                             \
    }                                                                                           \
  } while (0)

}  // namespace libostrel::fuzzing
