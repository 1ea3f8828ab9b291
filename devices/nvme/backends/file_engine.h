// FileBackend::Engine: what each operating system's asynchronous file machinery offers FileBackend.
#pragma once

#include <libostrel/nvme/file_backend.h>

#include <cstdint>
#include <memory>
#include <string>

namespace nvme {

// The largest piece one read or write takes, and the zeros written where the file zeroes no range
// itself.
inline constexpr uint64_t kMaxPiece = uint64_t{1} << 30;
inline constexpr uint64_t kZeroPiece = uint64_t{1} << 20;

// A request's bytes in the file and what is left of them: a transfer the system finished short
// goes on from where it stopped. Each engine's operation builds on it with its own steps.
struct FileTransfer {
  FileTransfer(StorageRequest& of, uint64_t block_size)
      : request(&of),
        write(of.operation != StorageOperation::kRead),
        offset(of.first_block * block_size),
        left(of.block_count * block_size),
        data(of.operation == StorageOperation::kRead || of.operation == StorageOperation::kWrite ? of.data.data()
                                                                                                 : nullptr) {}

  // The next piece's length, at most limit.
  uint64_t Piece(uint64_t limit) const { return left < limit ? left : limit; }
  // A piece moved `moved` bytes; true when nothing is left.
  bool Moved(uint64_t moved) {
    offset += moved;
    left -= moved;
    if (data != nullptr) data += moved;
    return left == 0;
  }
  // What a piece that moved nothing ends the request with.
  StorageResult Stalled() const { return write ? StorageResult::kWriteFault : StorageResult::kMediaError; }

  StorageRequest* request;
  bool write;  // whether the request changes the file (for the failure's kind)
  uint64_t offset;
  uint64_t left;
  uint8_t* data;  // the next byte of a transfer
};

// Takes requests for the file, hands them to the operating system at Unplug and ends each from a
// completion thread of its own. Its destructor waits for every request it took to end.
class FileBackend::Engine {
 public:
  virtual ~Engine() = default;
  virtual void Submit(StorageRequest& request) = 0;
  virtual void Unplug() = 0;
};

// One per operating system (file_backend_linux.cpp, file_backend_windows.cpp): opens the existing
// file at path for asynchronous I/O in blocks of block_size bytes, every write written through
// with write_through; null when the file or the machinery cannot be had.
std::unique_ptr<FileBackend::Engine> OpenFileEngine(const std::string& path, uint32_t block_size, bool write_through);
// Whether Deallocate reaches the file (a hole punched) on this operating system.
bool FileEngineDeallocates();

}  // namespace nvme
