// RecordingBackend: a storage backend for tests that records every call and can be made to fail.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <libostrel/nvme/storage_backend.h>

namespace nvme_test {

// Blocks in a vector, reached only through the interface; every call is recorded.
class RecordingBackend final : public nvme::StorageBackend {
 public:
  struct Call {
    std::string what;
    uint64_t first_block = 0;
    uint64_t blocks = 0;
    bool operator==(const Call&) const = default;
  };

  explicit RecordingBackend(uint64_t blocks, uint32_t block_size = 512)
      : block_size_(block_size), data_(blocks * block_size) {}

  uint32_t block_size() const override { return block_size_; }
  uint64_t block_count() const override { return data_.size() / block_size_; }
  bool Read(uint64_t first_block, std::span<uint8_t> out) override {
    calls.push_back({"read", first_block, out.size() / block_size_});
    std::memcpy(out.data(), data_.data() + first_block * block_size_, out.size());
    return !failing;
  }
  bool Write(uint64_t first_block, std::span<const uint8_t> in) override {
    calls.push_back({"write", first_block, in.size() / block_size_});
    std::memcpy(data_.data() + first_block * block_size_, in.data(), in.size());
    return !failing;
  }
  bool Flush() override {
    calls.push_back({"flush"});
    return !failing;
  }
  bool Deallocate(uint64_t first_block, uint64_t blocks) override {
    calls.push_back({"deallocate", first_block, blocks});
    return !failing;
  }

  const uint8_t* block(uint64_t lba) const { return data_.data() + lba * block_size_; }

  std::vector<Call> calls;
  bool failing = false;

 private:
  const uint32_t block_size_;
  std::vector<uint8_t> data_;
};

}  // namespace nvme_test
