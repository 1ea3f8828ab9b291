// AsyncStorageBackend: the interface the NVMe controller submits storage requests through and hears of their ends.
#pragma once

#include <cstdint>
#include <span>

#include "storage_result.h"

namespace nvme {

/// What a StorageRequest asks of the storage.
enum class StorageOperation : uint8_t {
  kRead = 0,         ///< fill `data` with the blocks from `first_block` on
  kWrite = 1,        ///< store `data` as the blocks from `first_block` on
  kFlush = 2,        ///< make every write already completed durable; no blocks, no data
  kWriteZeroes = 3,  ///< make `block_count` blocks from `first_block` on read as zeros; no data
  kDeallocate = 4,   ///< the guest no longer needs `block_count` blocks from `first_block` on; no data
};

class StorageRequest;

/// Told of each request's end. The controller implements it; a backend only calls it, through
/// StorageRequest::Complete.
class StorageCompletion {
 public:
  /// `request` has ended with `result`. Called once per request, from whatever thread the
  /// backend finishes on, possibly inside the Submit call that started the request. It returns
  /// quickly and takes no lock a backend may hold, so a backend may call it with its own locks
  /// held; it never throws.
  virtual void StorageRequestCompleted(StorageRequest& request, StorageResult result) noexcept = 0;

 protected:
  ~StorageCompletion() = default;
};

/// One request to the storage, made by the controller and owned by it. The request and the
/// memory `data` points to stay valid and untouched by the controller from Submit until the
/// backend calls Complete; after that call the backend may touch neither. Every range lies
/// inside the namespace: the controller checks it against StorageProperties::block_count first.
class StorageRequest {
 public:
  StorageOperation operation = StorageOperation::kRead;  ///< what to do
  /// Force Unit Access, for kWrite and kWriteZeroes: complete only once the blocks are durable,
  /// as after a kFlush. Set only for a backend whose properties say honours_fua.
  bool fua = false;
  uint64_t first_block = 0;  ///< the range's first block, for every operation but kFlush
  uint64_t block_count = 0;  ///< the range's length in blocks (at least 1), for every operation but kFlush
  /// kRead: the buffer to fill, block_count * block_size bytes; kWrite: the bytes to store
  /// (the backend only reads them); empty for the other operations. Host memory of the
  /// controller's own, never guest memory, so a guest cannot change it under the backend.
  std::span<uint8_t> data;
  /// Who hears of the end; set by the controller before Submit.
  StorageCompletion* completion = nullptr;
  /// Free for the submitter's own use (the controller keeps its command there); backends leave it.
  uint64_t tag = 0;

  /// Ends the request: the backend calls it exactly once per submitted request.
  void Complete(StorageResult result) noexcept { completion->StorageRequestCompleted(*this, result); }
};

/// What a backend is and offers, read once when the controller is created. The controller
/// serves the namespace from it: its LBA format, the size it reports, Identify Controller's
/// Volatile Write Cache bit and the optional commands it offers.
struct StorageProperties {
  /// Bytes per block: 512 or 4096, which becomes the namespace's one LBA format. A backend of
  /// another block size is refused at creation.
  uint32_t block_size = 512;
  /// The namespace's size in blocks: at least 1, and block_count * block_size must fit in 64
  /// bits; creation refuses other sizes.
  uint64_t block_count = 0;
  /// True when a completed write may still be lost at a power failure until a kFlush: Identify
  /// reports a volatile write cache and the guest sends flushes. False when every completed
  /// write is already durable: the controller then never sends kFlush and never sets fua.
  bool volatile_write_cache = true;
  /// True when the backend makes a write with `fua` durable before completing it. When false
  /// (and the cache is volatile), the controller sends a kFlush after each write the guest
  /// marked FUA and completes the guest's command only after that flush.
  bool honours_fua = false;
  /// True when the backend takes kWriteZeroes. When false, the controller does not offer Write
  /// Zeroes to the guest (Identify's ONCS) and answers it with Invalid Opcode.
  bool write_zeroes = false;
  /// True when the backend takes kDeallocate. When false, Dataset Management's deallocate
  /// succeeds without reaching the backend (it is a hint; the namespace promises nothing about
  /// what a deallocated block reads as).
  bool deallocate = false;
};

/// Storage that takes requests and finishes them later, in any order, from any thread: what
/// lets the controller keep as many commands in flight as the guest's queues hold. A backend
/// of an author's own implements properties() and Submit; the controller keeps to these rules:
///
/// - Submit is called from the controller's threads, possibly from several at once, never from
///   inside StorageRequestCompleted. It must not block on the request's end: it starts the work
///   (or does it, for storage that is fast) and returns.
/// - Each submitted request ends with one call of StorageRequest::Complete, from any thread,
///   before or after Submit returns. Requests in flight together may end in any order; the
///   controller posts each command's completion as its request ends.
/// - Requests in flight at once are independent: the controller sends two writes of the same
///   block together only when the guest did, and then either may land last, as on any disk.
/// - A kFlush covers the writes that completed before it was submitted (what NVMe asks of a
///   Flush); writes still in flight when it is submitted may or may not be covered.
/// - The controller waits for every request in flight to end before it resets, shuts down or is
///   destroyed: a backend must end every request it took, even failed, and must outlive the
///   controller. It ends them without waiting for another call from the controller (a thread of
///   its own, the kernel's completions, or inside Submit), since the controller may be waiting.
/// - No call may throw.
class AsyncStorageBackend {
 public:
  virtual ~AsyncStorageBackend() = default;

  /// What the backend is and offers; read once, when the controller is created.
  virtual StorageProperties properties() const = 0;
  /// Starts `request`. See the class's rules.
  virtual void Submit(StorageRequest& request) = 0;
  /// Told after the controller has submitted a batch of requests (those of one pass over the
  /// guest's queues): a backend that gathers submissions to send them together (one io_uring
  /// enter for many entries) sends them now. A backend must not hold a request back for longer
  /// than until this call. The default does nothing.
  virtual void Unplug() {}
  /// The fast path of storage held in this process's memory: block_size * block_count bytes,
  /// which the controller then reads and writes itself, on its own thread, with no request
  /// (guest DMA straight to and from them, Write Zeroes as a memset); the backend then sees
  /// only kFlush and kDeallocate. Null, the default, for storage reached through requests.
  virtual uint8_t* bytes() { return nullptr; }
};

}  // namespace nvme
