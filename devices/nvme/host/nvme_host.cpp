// nvme_host: hosts the example NVMe controller and plays a guest NVMe driver against it in the
// HDV simulator: enumeration, MSI, enabling, Identify, I/O queues, random data written and read
// back, shutdown and power-off. Prints what each side does; exit status 0 only when every check held.
//
//   nvme_host [--namespace-file PATH] [--size-mib N]
//     --namespace-file PATH  keep the namespace in this file (created or grown as needed)
//     --size-mib N           namespace size in MiB (default 64)
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <random>
#include <string>
#include <vector>

#include <libostrel/nvme/file_backend.h>
#include <libostrel/nvme/memory_backend.h>
#include <libostrel/nvme/nvme_function.h>

#include "hdvsim.h"
#include "nvme_driver.h"
#include "sim_guest_bus.h"

namespace {

constexpr LibOstrelGuid kInstanceId = {0x0e57d3a0, 0x4e56, 0x4d45, {0x80, 0x02, 0, 0, 0, 0, 0, 1}};
constexpr uint64_t kMsiAddress = 0xFEE00000;
constexpr uint32_t kMsiData = 0x30;

int g_failures = 0;

bool Check(bool held, const char* what) {
  std::printf("  %s %s\n", held ? "ok  " : "FAIL", what);
  if (!held) ++g_failures;
  return held;
}

std::string Text(const std::vector<uint8_t>& page, size_t offset, size_t width) {
  std::string text(page.begin() + static_cast<ptrdiff_t>(offset), page.begin() + static_cast<ptrdiff_t>(offset + width));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The guest's part while the VM runs.
// Reads the host's copy of blocks from the namespace, to find what the guest wrote there.
using StoredReader = std::function<void(uint64_t first_block, std::span<uint8_t> out)>;

void DriveGuest(HDV_DEVICE instance, nvme::NvmeFunction& device, const StoredReader& read_stored) {
  using nvme::Status;
  HdvSimEnumeration found{};
  if (!Check(HdvSimEnumerate(instance, &found) == 0, "the guest enumerated the function")) return;
  std::printf("[guest] class %02x:%02x, BAR 0: %" PRIu64 " KiB 64-bit memory at 0x%" PRIx64 ", MSI at 0x%02x\n",
              found.id.BaseClass, found.id.SubClass, found.bars[0].size / 1024, found.bars[0].address, found.msi_offset);
  Check(HdvSimProgramMsi(instance, kMsiAddress, kMsiData) == 0, "MSI programmed");

  nvme_test::SimGuestBus bus(instance);
  nvme_test::NvmeDriver driver(bus);
  if (!Check(driver.Enable(), "the controller became ready")) return;
  std::vector<uint8_t> page;
  Check(driver.Identify(nvme::cns::kController, 0, page) == Status::kSuccess, "Identify Controller");
  std::printf("[guest] model \"%s\", serial \"%s\", firmware \"%s\"\n", Text(page, 24, 40).c_str(),
              Text(page, 4, 20).c_str(), Text(page, 64, 8).c_str());
  Check(driver.Identify(nvme::cns::kNamespace, 1, page) == Status::kSuccess, "Identify Namespace 1");
  uint64_t blocks = 0;
  std::memcpy(&blocks, page.data(), sizeof blocks);
  std::printf("[guest] namespace 1: %" PRIu64 " blocks of 512 bytes (%" PRIu64 " MiB)\n", blocks, blocks >> 11);
  Check(blocks == device.block_count(), "the namespace has the host's size");

  constexpr uint16_t kQueues = 2;
  Check(driver.SetQueueCount(kQueues) == Status::kSuccess, "two I/O queue pairs allocated");
  for (uint16_t q = 1; q <= kQueues; ++q) Check(driver.CreateQueuePair(q, 64, q) == Status::kSuccess, "queue pair created");

  std::mt19937_64 random(2026);
  const uint32_t interrupts_before = HdvSimInterruptCount();
  int verified = 0;
  for (int i = 0; i < 16; ++i) {
    const uint32_t count = 8 + static_cast<uint32_t>(random() % 120);
    const uint64_t lba = random() % (blocks - count);
    const uint16_t queue = static_cast<uint16_t>(1 + i % kQueues);
    std::vector<uint8_t> data(count * 512);
    for (auto& byte : data) byte = static_cast<uint8_t>(random());
    const uint64_t source = driver.pages().Take(count / 8 + 2) + 0x200;  // buffers cross pages
    const uint64_t target = driver.pages().Take(count / 8 + 2) + 0x200;
    bus.RamWrite(source, data.data(), static_cast<uint32_t>(data.size()));
    const bool written =
        driver.Execute(queue, driver.ReadWriteCommand(nvme::io::kWrite, lba, count, source)) == Status::kSuccess;
    const bool read = driver.Execute(queue, driver.ReadWriteCommand(nvme::io::kRead, lba, count, target)) == Status::kSuccess;
    std::vector<uint8_t> back(data.size());
    bus.RamRead(target, back.data(), static_cast<uint32_t>(back.size()));
    std::vector<uint8_t> stored(data.size());
    read_stored(lba, stored);
    if (written && read && back == data && stored == data) ++verified;
  }
  std::printf("[guest] 16 random writes and reads of 4 to 64 KiB on two queues; %u interrupts\n",
              HdvSimInterruptCount() - interrupts_before);
  Check(verified == 16, "every read returned what was written, and the host's namespace holds it");
  Check(HdvSimInterruptCount() > interrupts_before, "the completions were signalled by MSI");
  Check(driver.Shutdown(), "shutdown complete");
}

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--namespace-file PATH] [--size-mib N]\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string namespace_file;
  uint64_t namespace_mib = 64;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--namespace-file" && i + 1 < argc) {
      namespace_file = argv[++i];
    } else if (arg == "--size-mib" && i + 1 < argc) {
      const long mib = std::strtol(argv[++i], nullptr, 10);
      if (mib <= 0 || mib > 4096) return Usage(argv[0]);
      namespace_mib = static_cast<uint64_t>(mib);
    } else {
      return Usage(argv[0]);
    }
  }

  HdvSimReset();
  HdvSimSetGuestRamSize(64ull << 20);
  // On Windows this is the HCS_SYSTEM of the VM; the simulator takes any non-null value.
  static int simulated_compute_system;
  std::printf("[host] NVMe controller, %" PRIu64 " MiB namespace in %s\n", namespace_mib,
              namespace_file.empty() ? "memory" : namespace_file.c_str());
  {
    const uint64_t blocks = namespace_mib << 11;
    // The namespace in memory, or in a file through the asynchronous file backend.
    std::unique_ptr<nvme::FileBackend> file;
    if (!namespace_file.empty() && (file = nvme::FileBackend::Open(namespace_file, blocks)) == nullptr) {
      std::printf("[host] cannot open %s\n", namespace_file.c_str());
      return 1;
    }
    auto created = file != nullptr
                       ? nvme::NvmeFunction::Create(&simulated_compute_system, kInstanceId,
                                                    std::unique_ptr<nvme::AsyncStorageBackend>(std::move(file)))
                       : nvme::NvmeFunction::Create(&simulated_compute_system, kInstanceId,
                                                    std::unique_ptr<nvme::StorageBackend>(
                                                        std::make_unique<nvme::MemoryBackend>(blocks)));
    if (!Check(created.ok(), "the device was created and registered")) {
      std::printf("[host] status %s\n", created.status().name());
      return 1;
    }
    nvme::NvmeFunction& device = *created.value();
    const HDV_DEVICE instance = HdvSimFindDevice(device.device().handle());
    std::printf("[guest] power on\n");
    if (Check(HdvSimPowerOn(instance) == 0, "the VM powered on")) {
      // The memory backend's blocks, or the file's bytes (a completed write is in the file,
      // whether or not it reached the disk yet).
      const StoredReader read_stored = [&](uint64_t first_block, std::span<uint8_t> out) {
        if (nvme::StorageBackend* memory = device.storage(); memory != nullptr) {
          memory->Read(first_block, out);
          return;
        }
        std::ifstream stored(namespace_file, std::ios::binary);
        stored.seekg(static_cast<std::streamoff>(first_block * 512));
        stored.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
      };
      DriveGuest(instance, device, read_stored);
      std::printf("[guest] power off\n");
      Check(HdvSimPowerOff(instance) == 0, "the VM powered off");
    }
    Check(HdvSimApertureCount() == 0, "every guest-memory aperture was released");
    Check(device.exceptions_caught() == 0, "no callback ended in an exception");
  }
  LibOstrelDeleteDeviceHost();
  std::printf("%s\n", g_failures == 0 ? "verdict: every check held" : "verdict: FAILED");
  return g_failures == 0 ? 0 : 1;
}
