// FileBackend: the file created and sized, the properties it states, requests to its engine.
#include <libostrel/nvme/file_backend.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "file_engine.h"

namespace nvme {

std::unique_ptr<FileBackend> FileBackend::Open(const std::string& path, uint64_t block_count, Options options) {
  if ((options.block_size != 512 && options.block_size != 4096) || block_count == 0 ||
      block_count > UINT64_MAX / options.block_size) {
    return nullptr;
  }
  const uint64_t size = block_count * options.block_size;
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    std::ofstream created(path, std::ios::binary);
    if (!created) return nullptr;
  }
  const auto current = std::filesystem::file_size(path, error);
  if (error) return nullptr;
  if (current < size) {
    std::filesystem::resize_file(path, size, error);
    if (error) return nullptr;
  }
  auto engine = OpenFileEngine(path, options.block_size, options.write_through);
  if (!engine) return nullptr;
  StorageProperties properties;
  properties.block_size = options.block_size;
  properties.block_count = block_count;
  properties.volatile_write_cache = !options.write_through;
  properties.honours_fua = true;
  properties.write_zeroes = true;
  properties.deallocate = FileEngineDeallocates();
  return std::unique_ptr<FileBackend>(new FileBackend(std::move(engine), properties));
}

FileBackend::FileBackend(std::unique_ptr<Engine> engine, const StorageProperties& properties)
    : engine_(std::move(engine)), properties_(properties) {}

FileBackend::~FileBackend() = default;

void FileBackend::Submit(StorageRequest& request) { engine_->Submit(request); }

void FileBackend::Unplug() { engine_->Unplug(); }

}  // namespace nvme
