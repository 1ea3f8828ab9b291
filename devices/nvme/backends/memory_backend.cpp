// MemoryBackend: block reads and writes as copies of its bytes.
#include <libostrel/nvme/memory_backend.h>

#include <cstring>

namespace nvme {

bool MemoryBackend::Read(uint64_t first_block, std::span<uint8_t> out) {
  std::memcpy(out.data(), bytes_.data() + first_block * block_size_, out.size());
  return true;
}

bool MemoryBackend::Write(uint64_t first_block, std::span<const uint8_t> in) {
  std::memcpy(bytes_.data() + first_block * block_size_, in.data(), in.size());
  return true;
}

}  // namespace nvme
