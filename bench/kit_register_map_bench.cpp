// The device kit's register map beside a hand-written switch over the same four registers: what
// the table and its access rule cost a device per intercepted dword access.
#include <benchmark/benchmark.h>
#include <libostrel/kit/register_map.h>

#include <cstdint>
#include <span>

#include "register_file_handlers.h"

namespace libostrel::bench {
namespace {

// The same behaviour as RegisterFileRead/Write: control (bit 0 raises status bit 0), status
// (write one to clear, reading clears bit 0), a doorbell that counts its writes, scratch.
class KitRegisterFile {
 public:
  KitRegisterFile() {
    using kit::Access;
    (void)map_.Declare({kControlOffset, 4, 0, Access::ReadWrite, nullptr,
                        [this](const kit::RegisterWrite& write, uint64_t) {
                          if ((write.value & 1u) != 0) map_.Set(kStatusOffset, map_.Get(kStatusOffset) | 1u);
                        }});
    (void)map_.Declare({kStatusOffset, 4, 0, Access::WriteOneToClear,
                        [this](uint64_t stored) {
                          map_.Set(kStatusOffset, stored & ~uint64_t{1});
                          return stored;
                        },
                        nullptr});
    (void)map_.Declare({kDoorbellOffset, 4, 0, Access::ReadWrite, [this](uint64_t) { return doorbells_; },
                        [this](const kit::RegisterWrite&, uint64_t) { ++doorbells_; }});
    (void)map_.Declare({kScratchOffset, 4, 0, Access::ReadWrite, nullptr, nullptr});
  }
  [[gnu::noinline]] void Read(uint64_t offset, uint8_t* data, uint32_t length) {
    map_.Read(offset, std::span<uint8_t>(data, length));
  }
  [[gnu::noinline]] void Write(uint64_t offset, const uint8_t* data, uint32_t length) {
    map_.Write(offset, std::span<const uint8_t>(data, length));
  }

 private:
  kit::RegisterMap map_;
  uint64_t doorbells_ = 0;
};

void BM_SwitchRead(benchmark::State& state) {
  RegisterFile file;
  uint32_t value = 0;
  uint32_t i = 0;
  for (auto _ : state) {
    RegisterFileRead(nullptr, &file, 0, kAccessOffsets[i++ & 3], reinterpret_cast<uint8_t*>(&value), 4);
    benchmark::DoNotOptimize(value);
  }
}
void BM_KitMapRead(benchmark::State& state) {
  KitRegisterFile file;
  uint32_t value = 0;
  uint32_t i = 0;
  for (auto _ : state) {
    file.Read(kAccessOffsets[i++ & 3], reinterpret_cast<uint8_t*>(&value), 4);
    benchmark::DoNotOptimize(value);
  }
}
void BM_SwitchWrite(benchmark::State& state) {
  RegisterFile file;
  uint32_t i = 0;
  for (auto _ : state) {
    const uint32_t value = i;
    RegisterFileWrite(nullptr, &file, 0, kAccessOffsets[i++ & 3], reinterpret_cast<const uint8_t*>(&value), 4);
  }
  benchmark::DoNotOptimize(file);
}
void BM_KitMapWrite(benchmark::State& state) {
  KitRegisterFile file;
  uint32_t i = 0;
  for (auto _ : state) {
    const uint32_t value = i;
    file.Write(kAccessOffsets[i++ & 3], reinterpret_cast<const uint8_t*>(&value), 4);
  }
  benchmark::DoNotOptimize(file);
}

}  // namespace

BENCHMARK(BM_SwitchRead)->Name("BM_RegisterDispatchRead/switch");
BENCHMARK(BM_KitMapRead)->Name("BM_RegisterDispatchRead/kit_map");
BENCHMARK(BM_SwitchWrite)->Name("BM_RegisterDispatchWrite/switch");
BENCHMARK(BM_KitMapWrite)->Name("BM_RegisterDispatchWrite/kit_map");

}  // namespace libostrel::bench
