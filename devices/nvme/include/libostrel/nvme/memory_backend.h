// MemoryBackend: a namespace of blocks held in this process's memory.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "storage_backend.h"

namespace nvme {

/// Zeroed at creation, gone with the object. Its bytes() are the blocks, so the controller moves
/// data between them and guest memory with no call per command. Deallocated blocks keep their data.
class MemoryBackend final : public StorageBackend {
 public:
  static constexpr uint32_t kBlockSize = 512;  ///< the block size unless one is given

  /// block_count zeroed blocks of block_size bytes (512 or 4096 for the controller to serve them).
  explicit MemoryBackend(uint64_t block_count, uint32_t block_size = kBlockSize)
      : block_size_(block_size), bytes_(block_count * block_size) {}

  uint32_t block_size() const override { return block_size_; }
  uint64_t block_count() const override { return bytes_.size() / block_size_; }
  bool Read(uint64_t first_block, std::span<uint8_t> out) override;
  bool Write(uint64_t first_block, std::span<const uint8_t> in) override;
  bool Flush() override { return true; }
  bool Deallocate(uint64_t, uint64_t) override { return true; }
  uint8_t* bytes() override { return bytes_.data(); }

 private:
  const uint32_t block_size_;
  std::vector<uint8_t> bytes_;
};

}  // namespace nvme
