// CallbackStorage: each storage call as the C callback, its answer as the storage interface's result.
#include "callback_storage.h"

#include "storage_result.h"

namespace nvme::c_api {

// Forwards each storage call to the C table with the table's own context as first argument, and
// turns the numeric answer into a StorageResult through ToStorageResult. A span's size becomes a
// block count by division, so 4096 bytes over 512-byte blocks are passed as 8. Where an optional
// callback is null, the answer is given here and the backend isn't called. The bool calls at the
// end go through the calls that return a result and keep only whether it was kOk.
bool CallbackStorage::volatile_write_cache() const { return !HasProperty(table_, LibOstrelNvmeBackendDurableWrites); }
bool CallbackStorage::honours_fua() const { return HasProperty(table_, LibOstrelNvmeBackendHonoursFua); }
uint32_t CallbackStorage::max_parallel_calls() const {
  // Zero means the table sets no limit of its own, so the base class's default applies.
  return table_.max_parallel_calls != 0 ? table_.max_parallel_calls : StorageBackend::max_parallel_calls();
}

StorageResult CallbackStorage::ReadBlocks(uint64_t first_block, std::span<uint8_t> out) {
  return ToStorageResult(table_.read(table_.context, first_block, BlocksIn(out.size()), out.data()));
}

StorageResult CallbackStorage::WriteBlocks(uint64_t first_block, std::span<const uint8_t> in, bool fua) {
  const uint32_t flags = fua ? uint32_t{LibOstrelNvmeWriteFua} : 0u;
  return ToStorageResult(table_.write(table_.context, first_block, BlocksIn(in.size()), in.data(), flags));
}

StorageResult CallbackStorage::FlushCache() { return ToStorageResult(table_.flush(table_.context)); }

// Without the callback the controller writes zeros itself (and flushes after a FUA request).
StorageResult CallbackStorage::WriteZeroes(uint64_t first_block, uint64_t block_count) {
  if (table_.write_zeroes == nullptr) return StorageResult::kUnsupported;
  // The flags are 0 because this call has no FUA argument to pass on.
  return ToStorageResult(table_.write_zeroes(table_.context, first_block, block_count, 0));
}

// Without the callback the hint is dropped.
StorageResult CallbackStorage::DeallocateBlocks(uint64_t first_block, uint64_t block_count) {
  if (table_.deallocate == nullptr) return StorageResult::kOk;
  return ToStorageResult(table_.deallocate(table_.context, first_block, block_count));
}

bool CallbackStorage::Read(uint64_t first_block, std::span<uint8_t> out) {
  return ReadBlocks(first_block, out) == StorageResult::kOk;
}
bool CallbackStorage::Write(uint64_t first_block, std::span<const uint8_t> in) {
  return WriteBlocks(first_block, in, false) == StorageResult::kOk;
}
bool CallbackStorage::Flush() { return FlushCache() == StorageResult::kOk; }
bool CallbackStorage::Deallocate(uint64_t first_block, uint64_t block_count) {
  return DeallocateBlocks(first_block, block_count) == StorageResult::kOk;
}

}  // namespace nvme::c_api
