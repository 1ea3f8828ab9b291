// SparseBackend: a storage backend of the consumer's own, its blocks in a map and its calls counted.
#pragma once

#include <libostrel/nvme/storage_backend.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <span>

// Only the blocks ever written take memory; the others read as zeros. Deallocated blocks go.
class SparseBackend final : public nvme::StorageBackend {
 public:
  static constexpr uint32_t kBlockSize = 512;
  using Block = std::array<uint8_t, kBlockSize>;

  explicit SparseBackend(uint64_t block_count) : block_count_(block_count) {}

  uint32_t block_size() const override { return kBlockSize; }
  uint64_t block_count() const override { return block_count_; }

  bool Read(uint64_t first_block, std::span<uint8_t> out) override {
    ++reads;
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < out.size() / kBlockSize; ++i) {
      const auto found = blocks_.find(first_block + i);
      uint8_t* to = out.data() + i * kBlockSize;
      if (found == blocks_.end()) {
        std::memset(to, 0, kBlockSize);
      } else {
        std::memcpy(to, found->second.data(), kBlockSize);
      }
    }
    return true;
  }

  bool Write(uint64_t first_block, std::span<const uint8_t> in) override {
    ++writes;
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < in.size() / kBlockSize; ++i) {
      std::memcpy(blocks_[first_block + i].data(), in.data() + i * kBlockSize, kBlockSize);
    }
    return true;
  }

  bool Flush() override {
    ++flushes;  // nothing is volatile here
    return true;
  }

  bool Deallocate(uint64_t first_block, uint64_t count) override {
    ++deallocations;
    std::lock_guard lock(mutex_);
    blocks_.erase(blocks_.lower_bound(first_block), blocks_.lower_bound(first_block + count));
    return true;
  }

  // The blocks held, for the program's checks.
  std::map<uint64_t, Block> blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
  }
  std::atomic<unsigned> reads = 0, writes = 0, flushes = 0, deallocations = 0;

 private:
  const uint64_t block_count_;
  mutable std::mutex mutex_;  // guards blocks_: the controller calls from its worker and from register writes
  std::map<uint64_t, Block> blocks_;
};
