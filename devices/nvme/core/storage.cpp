// Storage: the memory-backed and file-backed namespaces.
#include "storage.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace nvme {

bool MemoryStorage::Read(uint64_t offset, void* out, size_t length) {
  std::memcpy(out, bytes_.data() + offset, length);
  return true;
}

bool MemoryStorage::Write(uint64_t offset, const void* in, size_t length) {
  std::memcpy(bytes_.data() + offset, in, length);
  return true;
}

bool MemoryStorage::Zero(uint64_t offset, uint64_t length) {
  std::memset(bytes_.data() + offset, 0, static_cast<size_t>(length));
  return true;
}

std::unique_ptr<FileStorage> FileStorage::Open(const std::string& path, uint64_t size) {
  std::error_code error;
  if (!std::filesystem::exists(path, error)) std::ofstream(path, std::ios::binary);
  const auto current = std::filesystem::file_size(path, error);
  if (error) return nullptr;
  // A shorter file grows with zeros; a longer one keeps its tail, which the namespace never reaches.
  if (current < size) {
    std::filesystem::resize_file(path, size, error);
    if (error) return nullptr;
  }
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return nullptr;
  return std::unique_ptr<FileStorage>(new FileStorage(std::move(file), size));
}

bool FileStorage::Read(uint64_t offset, void* out, size_t length) {
  std::lock_guard lock(mutex_);
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(offset));
  file_.read(static_cast<char*>(out), static_cast<std::streamsize>(length));
  return static_cast<bool>(file_);
}

bool FileStorage::Write(uint64_t offset, const void* in, size_t length) {
  std::lock_guard lock(mutex_);
  return WriteLocked(offset, in, length);
}

bool FileStorage::WriteLocked(uint64_t offset, const void* in, size_t length) {
  file_.clear();
  file_.seekp(static_cast<std::streamoff>(offset));
  file_.write(static_cast<const char*>(in), static_cast<std::streamsize>(length));
  return static_cast<bool>(file_);
}

bool FileStorage::Zero(uint64_t offset, uint64_t length) {
  static const std::vector<char> zeros(64 * 1024);
  std::lock_guard lock(mutex_);
  for (uint64_t done = 0; done < length;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(zeros.size(), length - done));
    if (!WriteLocked(offset + done, zeros.data(), chunk)) return false;
    done += chunk;
  }
  return true;
}

bool FileStorage::Flush() {
  std::lock_guard lock(mutex_);
  file_.flush();
  return static_cast<bool>(file_);
}

}  // namespace nvme
