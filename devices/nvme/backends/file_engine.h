// FileBackend::Engine: what each operating system's asynchronous file machinery offers FileBackend.
#pragma once

#include <libostrel/nvme/file_backend.h>

#include <memory>
#include <string>

namespace nvme {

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
