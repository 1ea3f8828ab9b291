// CallbackBackend: a StorageBackend whose blocks are a C backend's, reached through its callbacks.
#pragma once

#include <libostrel/nvme.h>
#include <libostrel/nvme/storage_backend.h>

#include <cstdint>
#include <span>

namespace nvme::c_api {

// The backend table is copied at creation. The synchronous form calls the callbacks as they
// are; the asynchronous form submits each operation and waits for its completion.
class CallbackBackend final : public StorageBackend {
 public:
  // The table must have passed CheckBackend.
  explicit CallbackBackend(const LibOstrelNvmeBackend& table) : table_(table) {}

  uint32_t block_size() const override { return table_.block_size; }
  uint64_t block_count() const override { return table_.block_count; }
  bool Read(uint64_t first_block, std::span<uint8_t> out) override;
  bool Write(uint64_t first_block, std::span<const uint8_t> in) override;
  bool Flush() override;
  bool Deallocate(uint64_t first_block, uint64_t block_count) override;

 private:
  bool asynchronous() const { return table_.submit != nullptr; }
  uint32_t BlocksIn(size_t bytes) const { return static_cast<uint32_t>(bytes / table_.block_size); }
  // Submits io to the asynchronous form and waits until the backend completes it.
  LibOstrelNvmeResult SubmitAndWait(const LibOstrelNvmeIo& io);

  const LibOstrelNvmeBackend table_;
};

// Why a backend table cannot serve, or LibOstrelNvmeStatusSuccess. The table's size was checked.
LibOstrelNvmeStatus CheckBackend(const LibOstrelNvmeBackend& table);

}  // namespace nvme::c_api
