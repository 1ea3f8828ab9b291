// FileBackend: a namespace held in a file, reached asynchronously and as durable as it says.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "async_storage_backend.h"

namespace nvme {

/// A file of at least block_count blocks, created or extended with zeros as needed (a longer
/// file keeps its tail, which the namespace never reaches), served with many requests in flight:
/// io_uring on Linux, overlapped I/O with a completion port on Windows. Requests end on the
/// backend's own completion thread, in the order the operating system finishes them.
///
/// Durability, as properties() states it:
/// - By default writes go to the operating system's cache of the file and a completed write may
///   be lost at a power failure until a flush: volatile_write_cache is true, the guest sends
///   Flush, which becomes fdatasync (Linux) or FlushFileBuffers (Windows) and covers every write
///   completed before it. A write with FUA is written through on its own (RWF_DSYNC on Linux, a
///   second handle opened with FILE_FLAG_WRITE_THROUGH on Windows) and completes only once
///   durable, so honours_fua is true.
/// - With Options::write_through every write is written through (O_DSYNC, FILE_FLAG_WRITE_THROUGH)
///   and durable once it completes: no volatile cache, and the controller sends no flush.
///
/// Write Zeroes becomes fallocate's zero range on Linux (a hole punched where the filesystem
/// has no zero range, and writes of zeros where it has neither), writes of zeros on Windows.
/// Deallocate punches a hole on Linux (the blocks then read as zeros) and is not offered on
/// Windows, where the controller answers it without a request (it is a hint).
class FileBackend final : public AsyncStorageBackend {
 public:
  /// How the file is opened.
  struct Options {
    uint32_t block_size = 512;   ///< 512 or 4096, the namespace's LBA format
    bool write_through = false;  ///< every write durable before it completes; no volatile cache
  };

  /// Null when the file cannot be created, opened or sized, the block size is neither 512 nor
  /// 4096, or the operating system refuses the asynchronous machinery (Linux without io_uring).
  static std::unique_ptr<FileBackend> Open(const std::string& path, uint64_t block_count, Options options);
  /// Open with the default options: 512-byte blocks, the operating system's cache of the file.
  static std::unique_ptr<FileBackend> Open(const std::string& path, uint64_t block_count) {
    return Open(path, block_count, Options{});
  }
  /// Waits for every request in flight to end, then closes the file.
  ~FileBackend() override;
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  StorageProperties properties() const override { return properties_; }
  /// Queues the request; it goes to the operating system at the next Unplug.
  void Submit(StorageRequest& request) override;
  /// Hands every request queued since the last call to the operating system at once.
  void Unplug() override;

  /// The operating system's machinery, one implementation per OS (file_backend_linux.cpp,
  /// file_backend_windows.cpp).
  class Engine;

 private:
  FileBackend(std::unique_ptr<Engine> engine, const StorageProperties& properties);

  std::unique_ptr<Engine> engine_;
  const StorageProperties properties_;
};

}  // namespace nvme
