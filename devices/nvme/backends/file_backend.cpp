// FileBackend: opening and sizing the file, and block reads and writes through one stream.
#include <libostrel/nvme/file_backend.h>

#include <filesystem>
#include <system_error>

namespace nvme {

std::unique_ptr<FileBackend> FileBackend::Open(const std::string& path, uint64_t block_count) {
  const uint64_t size = block_count * kBlockSize;
  std::error_code error;
  if (!std::filesystem::exists(path, error)) std::ofstream(path, std::ios::binary);
  const auto current = std::filesystem::file_size(path, error);
  if (error) return nullptr;
  if (current < size) {
    std::filesystem::resize_file(path, size, error);
    if (error) return nullptr;
  }
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return nullptr;
  return std::unique_ptr<FileBackend>(new FileBackend(std::move(file), block_count));
}

bool FileBackend::Read(uint64_t first_block, std::span<uint8_t> out) {
  std::lock_guard lock(mutex_);
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(first_block * kBlockSize));
  file_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file_);
}

bool FileBackend::Write(uint64_t first_block, std::span<const uint8_t> in) {
  std::lock_guard lock(mutex_);
  file_.clear();
  file_.seekp(static_cast<std::streamoff>(first_block * kBlockSize));
  file_.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
  return static_cast<bool>(file_);
}

bool FileBackend::Flush() {
  std::lock_guard lock(mutex_);
  file_.flush();
  return static_cast<bool>(file_);
}

}  // namespace nvme
