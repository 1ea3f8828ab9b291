// StorageBackend: the blocks behind the NVMe controller's namespace, the interface every backend implements.
#pragma once

#include <cstdint>
#include <span>

namespace nvme {

/// The namespace's blocks, addressed by block number. The controller checks every range against
/// block_count() before it calls, so `first_block` and the span's length (a whole number of
/// blocks) always lie inside the namespace. Each call answers false on failure, which the guest
/// sees as an Internal Error status; no call may throw.
///
/// Calls come from the device's worker thread and, for Flush at shutdown, from the thread of the
/// guest's register write: a backend must accept calls from any thread.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  /// The controller offers 512-byte blocks; a backend of any other block size is refused when
  /// the device is created.
  virtual uint32_t block_size() const = 0;
  virtual uint64_t block_count() const = 0;  ///< the namespace's size in blocks

  /// Fills out with the blocks from first_block on.
  virtual bool Read(uint64_t first_block, std::span<uint8_t> out) = 0;
  /// Stores in as the blocks from first_block on.
  virtual bool Write(uint64_t first_block, std::span<const uint8_t> in) = 0;
  /// Makes every completed write durable (the guest's Flush, and the controller's shutdown).
  virtual bool Flush() = 0;
  /// The guest no longer needs these blocks (Dataset Management's deallocate). A hint: the
  /// namespace promises nothing about what a deallocated block reads as, so a backend may drop
  /// the data, zero it or keep it.
  virtual bool Deallocate(uint64_t first_block, uint64_t block_count) = 0;

  /// The fast path of a backend whose blocks lie in this process's memory: the
  /// block_size() * block_count() bytes themselves, which the controller then reads and writes
  /// directly (guest DMA straight to and from them, and Write Zeroes as a memset) instead of
  /// calling Read and Write. Null, the default, when the blocks are elsewhere.
  virtual uint8_t* bytes() { return nullptr; }

  /// block_size() * block_count(), the namespace in bytes.
  uint64_t size_in_bytes() const { return uint64_t{block_size()} * block_count(); }
};

}  // namespace nvme
