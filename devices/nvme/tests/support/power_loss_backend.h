// PowerLossBackend: storage with a volatile write cache that loses everything not flushed when the power goes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include <libostrel/nvme/storage_backend.h>

namespace nvme_test {

// Writes land in a cache; Flush (or a FUA write, when the backend honours FUA) moves them to
// the medium, which alone survives PowerLoss. After the loss every call fails, as a disk
// without power does. The medium outlives the backend, so a second device can boot from it.
class PowerLossBackend final : public nvme::StorageBackend {
 public:
  static constexpr uint32_t kBlockSize = 512;
  using Block = std::array<uint8_t, kBlockSize>;
  struct Medium {
    std::mutex mutex;
    std::map<uint64_t, Block> blocks;  // what survives; blocks never written read as zeros
  };

  PowerLossBackend(std::shared_ptr<Medium> medium, uint64_t block_count, bool honours_fua)
      : medium_(std::move(medium)), block_count_(block_count), honours_fua_(honours_fua) {}

  uint32_t block_size() const override { return kBlockSize; }
  uint64_t block_count() const override { return block_count_; }
  bool honours_fua() const override { return honours_fua_; }

  bool Read(uint64_t first_block, std::span<uint8_t> out) override {
    std::lock_guard lock(medium_->mutex);
    if (lost_) return false;
    for (size_t i = 0; i < out.size() / kBlockSize; ++i) {
      const uint64_t lba = first_block + i;
      const Block* block = Find(cache_, lba);
      if (block == nullptr) block = Find(medium_->blocks, lba);
      uint8_t* to = out.data() + i * kBlockSize;
      if (block == nullptr) {
        std::memset(to, 0, kBlockSize);
      } else {
        std::memcpy(to, block->data(), kBlockSize);
      }
    }
    return true;
  }
  bool Write(uint64_t first_block, std::span<const uint8_t> in) override {
    return WriteBlocks(first_block, in, false) == nvme::StorageResult::kOk;
  }
  nvme::StorageResult WriteBlocks(uint64_t first_block, std::span<const uint8_t> in, bool fua) override {
    std::lock_guard lock(medium_->mutex);
    if (lost_) return nvme::StorageResult::kWriteFault;
    auto& layer = fua ? medium_->blocks : cache_;
    for (size_t i = 0; i < in.size() / kBlockSize; ++i) {
      if (fua) cache_.erase(first_block + i);  // the cache may not later undo the durable write
      std::memcpy(layer[first_block + i].data(), in.data() + i * kBlockSize, kBlockSize);
    }
    return nvme::StorageResult::kOk;
  }
  bool Flush() override {
    std::lock_guard lock(medium_->mutex);
    if (lost_) return false;
    for (const auto& [lba, block] : cache_) medium_->blocks[lba] = block;
    cache_.clear();
    return true;
  }
  bool Deallocate(uint64_t, uint64_t) override { return true; }

  // The power goes: the cache is lost, and nothing more reaches the medium.
  void PowerLoss() {
    std::lock_guard lock(medium_->mutex);
    cache_.clear();
    lost_ = true;
  }

 private:
  static const Block* Find(const std::map<uint64_t, Block>& layer, uint64_t lba) {
    const auto found = layer.find(lba);
    return found == layer.end() ? nullptr : &found->second;
  }

  const std::shared_ptr<Medium> medium_;
  const uint64_t block_count_;
  const bool honours_fua_;
  std::map<uint64_t, Block> cache_;  // under medium_->mutex
  bool lost_ = false;
};

}  // namespace nvme_test
