// Storage: the bytes behind the controller's one namespace, held in memory or in a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nvme {

// Offsets and lengths are in bytes and always lie inside size(): the controller checks the LBA
// range before it calls. Reads and writes may run on any thread.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual uint64_t size() const = 0;
  // The bytes themselves when they sit in this process's memory (so DMA can go straight to
  // them), else null.
  virtual uint8_t* bytes() { return nullptr; }
  virtual bool Read(uint64_t offset, void* out, size_t length) = 0;
  virtual bool Write(uint64_t offset, const void* in, size_t length) = 0;
  virtual bool Zero(uint64_t offset, uint64_t length) = 0;
  virtual bool Flush() = 0;
};

class MemoryStorage final : public Storage {
 public:
  explicit MemoryStorage(uint64_t size) : bytes_(size) {}
  uint64_t size() const override { return bytes_.size(); }
  uint8_t* bytes() override { return bytes_.data(); }
  bool Read(uint64_t offset, void* out, size_t length) override;
  bool Write(uint64_t offset, const void* in, size_t length) override;
  bool Zero(uint64_t offset, uint64_t length) override;
  bool Flush() override { return true; }

 private:
  std::vector<uint8_t> bytes_;
};

// A file of a fixed size, created or extended with zeros as needed; its size is the
// namespace's. One stream, so accesses take turns.
class FileStorage final : public Storage {
 public:
  // Null when the file cannot be opened or sized.
  static std::unique_ptr<FileStorage> Open(const std::string& path, uint64_t size);
  uint64_t size() const override { return size_; }
  bool Read(uint64_t offset, void* out, size_t length) override;
  bool Write(uint64_t offset, const void* in, size_t length) override;
  bool Zero(uint64_t offset, uint64_t length) override;
  bool Flush() override;

 private:
  FileStorage(std::fstream file, uint64_t size) : file_(std::move(file)), size_(size) {}
  bool WriteLocked(uint64_t offset, const void* in, size_t length);

  std::mutex mutex_;
  std::fstream file_;
  const uint64_t size_;
};

}  // namespace nvme
