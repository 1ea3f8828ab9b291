// FileBackend: a namespace of 512-byte blocks held in a file.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "storage_backend.h"

namespace nvme {

/// A file of at least block_count blocks, created or extended with zeros as needed; a longer file
/// keeps its tail, which the namespace never reaches. One stream, so accesses take turns.
/// Deallocated blocks keep their data.
class FileBackend final : public StorageBackend {
 public:
  static constexpr uint32_t kBlockSize = 512;  ///< the block size the controller offers

  /// Null when the file cannot be created, opened or sized.
  static std::unique_ptr<FileBackend> Open(const std::string& path, uint64_t block_count);

  uint32_t block_size() const override { return kBlockSize; }
  uint64_t block_count() const override { return block_count_; }
  bool Read(uint64_t first_block, std::span<uint8_t> out) override;
  bool Write(uint64_t first_block, std::span<const uint8_t> in) override;
  bool Flush() override;
  bool Deallocate(uint64_t, uint64_t) override { return true; }

 private:
  FileBackend(std::fstream file, uint64_t block_count) : file_(std::move(file)), block_count_(block_count) {}

  std::mutex mutex_;  // guards file_
  std::fstream file_;
  const uint64_t block_count_;
};

}  // namespace nvme
