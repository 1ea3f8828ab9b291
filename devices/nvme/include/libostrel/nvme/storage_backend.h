// StorageBackend: the synchronous interface of a simple backend, each call doing its work before it returns.
#pragma once

#include <cstdint>
#include <span>

#include "storage_result.h"

namespace nvme {

/// The namespace's blocks behind calls that finish before they return: the simple way to write
/// a backend. The controller serves one through an adapter (see threaded_backend.h): calls run
/// on a pool of threads, up to max_parallel_calls() at once, so a backend with latency still
/// sees the guest's queue depth. A backend in this process's memory offers bytes() instead and
/// is served on the controller's own thread.
///
/// The controller checks every range against block_count() before it calls, so `first_block`
/// and the span's length (a whole number of blocks) always lie inside the namespace. No call
/// may throw. Calls come from any thread, and up to max_parallel_calls() of them at once: a
/// backend that keeps state shared between calls guards it, or answers 1 there.
///
/// Two generations of calls: the four `bool` calls every backend implements (false is a
/// failure the guest sees as Internal Error), and the calls that answer a StorageResult, which
/// the controller makes. Each of those has a default that uses the `bool` calls, so a backend
/// written for the first generation works as it did; a backend overrides them to name a
/// failure's kind, to take FUA, or to zero and deallocate blocks itself.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  /// Bytes per block: 512 or 4096, the namespace's LBA format. Other sizes are refused when the
  /// device is created.
  virtual uint32_t block_size() const = 0;
  /// The namespace's size in blocks: at least 1, and size_in_bytes() must fit in 64 bits;
  /// creation refuses other sizes.
  virtual uint64_t block_count() const = 0;

  /// Fills out with the blocks from first_block on; false on failure.
  virtual bool Read(uint64_t first_block, std::span<uint8_t> out) = 0;
  /// Stores in as the blocks from first_block on; false on failure.
  virtual bool Write(uint64_t first_block, std::span<const uint8_t> in) = 0;
  /// Makes every write that returned before this call durable; false on failure.
  virtual bool Flush() = 0;
  /// The guest no longer needs these blocks (Dataset Management's deallocate). A hint: the
  /// namespace promises nothing about what a deallocated block reads as, so a backend may drop
  /// the data, zero it or keep it. False on failure.
  virtual bool Deallocate(uint64_t first_block, uint64_t block_count) = 0;

  /// True, the default, when a write that returned may still be lost at a power failure until
  /// Flush returns (a cache, a file in the page cache): the guest is told of a volatile write
  /// cache and sends flushes. False when every write is durable once it returns.
  virtual bool volatile_write_cache() const { return true; }
  /// True when WriteBlocks with `fua` makes the data durable before it returns (O_DSYNC,
  /// write-through). False, the default: the controller calls FlushCache after a FUA write
  /// instead.
  virtual bool honours_fua() const { return false; }
  /// How many calls the adapter makes at once, from as many threads (32 by default); 1 gives
  /// the calls one at a time, for a backend that cannot take them together.
  virtual uint32_t max_parallel_calls() const { return 32; }

  /// Read with a result: by default Read's, a failure being kInternal.
  virtual StorageResult ReadBlocks(uint64_t first_block, std::span<uint8_t> out) {
    return Read(first_block, out) ? StorageResult::kOk : StorageResult::kInternal;
  }
  /// Write with a result; `fua` is set only when honours_fua() answers true. By default Write's,
  /// a failure being kInternal.
  virtual StorageResult WriteBlocks(uint64_t first_block, std::span<const uint8_t> in, bool fua) {
    static_cast<void>(fua);
    return Write(first_block, in) ? StorageResult::kOk : StorageResult::kInternal;
  }
  /// Flush with a result: by default Flush's, a failure being kInternal.
  virtual StorageResult FlushCache() { return Flush() ? StorageResult::kOk : StorageResult::kInternal; }
  /// Makes block_count blocks from first_block on read as zeros. kUnsupported, the default, has
  /// the adapter write zeros through WriteBlocks instead, 64 KiB at a time.
  virtual StorageResult WriteZeroes(uint64_t first_block, uint64_t block_count) {
    static_cast<void>(first_block);
    static_cast<void>(block_count);
    return StorageResult::kUnsupported;
  }
  /// Deallocate with a result: by default Deallocate's, a failure being kInternal.
  virtual StorageResult DeallocateBlocks(uint64_t first_block, uint64_t block_count) {
    return Deallocate(first_block, block_count) ? StorageResult::kOk : StorageResult::kInternal;
  }

  /// The fast path of a backend whose blocks lie in this process's memory: the
  /// block_size() * block_count() bytes themselves, which the controller then reads and writes
  /// directly on its own thread (guest DMA straight to and from them, and Write Zeroes as a
  /// memset) instead of calling Read and Write. Null, the default, when the blocks are elsewhere.
  virtual uint8_t* bytes() { return nullptr; }

  /// block_size() * block_count(), the namespace in bytes (wrapped past 2^64 for a size that
  /// creation refuses).
  uint64_t size_in_bytes() const { return uint64_t{block_size()} * block_count(); }
};

}  // namespace nvme
