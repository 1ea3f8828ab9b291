// CallbackStorage: a synchronous StorageBackend whose calls are a C backend's callbacks.
#pragma once

#include <libostrel/nvme.h>
#include <libostrel/nvme/storage_backend.h>

#include <cstdint>
#include <span>

namespace nvme::c_api {

// The table is copied at creation and must have passed CheckBackend in its synchronous form.
// The controller serves it from its pool of threads, up to the table's max_parallel_calls.
class CallbackStorage final : public StorageBackend {
 public:
  explicit CallbackStorage(const LibOstrelNvmeBackend& table) : table_(table) {}

  uint32_t block_size() const override { return table_.block_size; }
  uint64_t block_count() const override { return table_.block_count; }
  bool volatile_write_cache() const override;
  bool honours_fua() const override;
  uint32_t max_parallel_calls() const override;

  StorageResult ReadBlocks(uint64_t first_block, std::span<uint8_t> out) override;
  StorageResult WriteBlocks(uint64_t first_block, std::span<const uint8_t> in, bool fua) override;
  StorageResult FlushCache() override;
  StorageResult WriteZeroes(uint64_t first_block, uint64_t block_count) override;
  StorageResult DeallocateBlocks(uint64_t first_block, uint64_t block_count) override;

  // The older calls, which the controller no longer makes, in terms of the ones above.
  bool Read(uint64_t first_block, std::span<uint8_t> out) override;
  bool Write(uint64_t first_block, std::span<const uint8_t> in) override;
  bool Flush() override;
  bool Deallocate(uint64_t first_block, uint64_t block_count) override;

 private:
  uint32_t BlocksIn(size_t bytes) const { return static_cast<uint32_t>(bytes / table_.block_size); }

  const LibOstrelNvmeBackend table_;
};

}  // namespace nvme::c_api
