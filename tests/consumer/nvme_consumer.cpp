// A device host built against an installed libostrel::nvme: the NVMe controller over a backend of
// its own (sparse_backend.h), and a guest NVMe driver played through the simulator that writes,
// reads, flushes and deallocates, then checks that each went through the backend.
#include <libostrel/nvme/nvme_function.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "hdvsim.h"
#include "sparse_backend.h"

namespace {

constexpr LibOstrelGuid kInstanceId = {0x6c1b0a3e, 0x21d4, 0x4f57, {0x9a, 0x11, 0, 0, 0, 0, 0, 0x03}};
constexpr uint64_t kNamespaceBlocks = 2048;  // 1 MiB

// BAR 0 registers and the queue layout the guest below uses.
constexpr uint64_t kCc = 0x14, kCsts = 0x1C, kAqa = 0x24, kAsq = 0x28, kAcq = 0x30, kDoorbells = 0x1000;
constexpr uint32_t kQueueEntries = 8;
constexpr uint64_t kAdminSq = 0x10000, kAdminCq = 0x11000, kIoSq = 0x12000, kIoCq = 0x13000;
constexpr uint64_t kData = 0x20000, kReadBack = 0x21000, kRangeList = 0x22000;

int g_failures = 0;

void Check(bool held, const char* what) {
  std::printf("%s: %s\n", held ? "ok" : "FAILED", what);
  if (!held) ++g_failures;
}

struct Command {
  uint8_t opcode = 0;
  uint8_t flags = 0;
  uint16_t id = 0;
  uint32_t nsid = 0;
  uint64_t reserved = 0;
  uint64_t metadata = 0;
  uint64_t prp1 = 0;
  uint64_t prp2 = 0;
  uint32_t cdw10 = 0, cdw11 = 0, cdw12 = 0, cdw13 = 0, cdw14 = 0, cdw15 = 0;
};
static_assert(sizeof(Command) == 64);

// The guest's side of one queue pair, polling its completion queue.
class Guest {
 public:
  explicit Guest(HDV_DEVICE device) : device_(device) {}

  uint32_t Read32(uint64_t offset) {
    uint32_t value = ~0u;
    HdvSimBarRead(device_, 0, offset, sizeof value, &value);
    return value;
  }
  void Write32(uint64_t offset, uint32_t value) { HdvSimBarWrite(device_, 0, offset, sizeof value, &value); }
  void Write64(uint64_t offset, uint64_t value) { HdvSimBarWrite(device_, 0, offset, sizeof value, &value); }

  // Waits up to ten seconds for CSTS & mask to equal want.
  bool WaitForStatus(uint32_t mask, uint32_t want) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((Read32(kCsts) & mask) != want) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }

  bool Enable() {
    Write32(kAqa, (kQueueEntries - 1) << 16 | (kQueueEntries - 1));
    Write64(kAsq, kAdminSq);
    Write64(kAcq, kAdminCq);
    Write32(kCc, 1u | 6u << 16 | 4u << 20);  // enabled, 64-byte submissions, 16-byte completions
    return WaitForStatus(1, 1);
  }

  bool Shutdown() {
    Write32(kCc, Read32(kCc) | 1u << 14);  // normal shutdown
    return WaitForStatus(0xC, 0x8);        // shutdown complete
  }

  // Submits on queue 0 (admin) or 1 and waits for the completion; answers its status field.
  uint16_t Execute(uint16_t queue, Command command) {
    Pair& pair = pairs_[queue];
    command.id = next_id_++;
    HdvSimGuestRamWrite(pair.sq + pair.tail * sizeof command, sizeof command, &command);
    pair.tail = (pair.tail + 1) % kQueueEntries;
    Write32(kDoorbells + 8u * queue, pair.tail);

    const uint64_t entry = pair.cq + pair.head * 16u;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint16_t status = 0;
    for (;;) {
      HdvSimGuestRamRead(entry + 14, sizeof status, &status);
      if ((status & 1) == pair.phase) break;
      if (std::chrono::steady_clock::now() > give_up) return 0xFFFF;
      std::this_thread::yield();
    }
    pair.head = (pair.head + 1) % kQueueEntries;
    if (pair.head == 0) pair.phase ^= 1;
    Write32(kDoorbells + 8u * queue + 4, pair.head);
    return static_cast<uint16_t>(status >> 1);
  }

 private:
  struct Pair {
    uint64_t sq, cq;
    uint32_t tail = 0, head = 0;
    uint16_t phase = 1;
  };
  HDV_DEVICE device_;
  Pair pairs_[2] = {{kAdminSq, kAdminCq}, {kIoSq, kIoCq}};
  uint16_t next_id_ = 1;
};

Command Io(uint8_t opcode, uint64_t lba = 0, uint32_t blocks = 1, uint64_t buffer = 0) {
  Command command;
  command.opcode = opcode;
  command.nsid = 1;
  command.prp1 = buffer;
  command.cdw10 = static_cast<uint32_t>(lba);
  command.cdw11 = static_cast<uint32_t>(lba >> 32);
  command.cdw12 = blocks - 1;
  return command;
}

void DriveGuest(Guest& guest, const SparseBackend& backend) {
  Check(guest.Enable(), "the controller becomes ready");
  Command create_cq;
  create_cq.opcode = 0x05;
  create_cq.prp1 = kIoCq;
  create_cq.cdw10 = (kQueueEntries - 1) << 16 | 1;
  create_cq.cdw11 = 1;  // contiguous, no interrupts: the guest polls
  Command create_sq;
  create_sq.opcode = 0x01;
  create_sq.prp1 = kIoSq;
  create_sq.cdw10 = (kQueueEntries - 1) << 16 | 1;
  create_sq.cdw11 = 1u << 16 | 1;  // on completion queue 1, contiguous
  Check(guest.Execute(0, create_cq) == 0 && guest.Execute(0, create_sq) == 0, "an I/O queue pair is created");

  // Eight blocks at 100: one page of data.
  std::vector<uint8_t> data(8 * 512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  HdvSimGuestRamWrite(kData, static_cast<uint32_t>(data.size()), data.data());
  Check(guest.Execute(1, Io(0x01, 100, 8, kData)) == 0, "Write succeeds");
  const auto stored = backend.blocks();
  bool held = backend.writes == 1 && stored.size() == 8 && stored.begin()->first == 100;
  for (const auto& [lba, block] : stored) {
    held = held && std::memcmp(block.data(), data.data() + (lba - 100) * 512, 512) == 0;
  }
  Check(held, "the written blocks are in the backend's map");

  Check(guest.Execute(1, Io(0x02, 100, 8, kReadBack)) == 0, "Read succeeds");
  std::vector<uint8_t> back(data.size());
  HdvSimGuestRamRead(kReadBack, static_cast<uint32_t>(back.size()), back.data());
  Check(backend.reads == 1 && back == data, "the read came from the backend with the data written");

  Check(guest.Execute(1, Io(0x00)) == 0 && backend.flushes == 1, "Flush reaches the backend");

  // Deallocate blocks 104 to 107: the attribute's bit in CDW11, one range.
  const uint32_t range[4] = {0, 4, 104, 0};
  HdvSimGuestRamWrite(kRangeList, sizeof range, range);
  Command deallocate = Io(0x09, 0, 1, kRangeList);
  deallocate.cdw10 = 0;
  deallocate.cdw11 = 1u << 2;
  deallocate.cdw12 = 0;
  Check(guest.Execute(1, deallocate) == 0 && backend.deallocations == 1 && backend.blocks().size() == 4,
        "Dataset Management's deallocate drops the blocks from the backend");

  Check(guest.Shutdown() && backend.flushes == 2, "shutdown completes and flushes the backend");
}

}  // namespace

int main() {
  HdvSimReset();
  HdvSimSetGuestRamSize(16ull << 20);
  static int compute_system;  // any non-null value stands for the VM with the simulator
  auto storage = std::make_unique<SparseBackend>(kNamespaceBlocks);
  const SparseBackend& backend = *storage;
  {
    auto created = nvme::NvmeFunction::Create(&compute_system, kInstanceId, std::move(storage));
    if (!created.ok()) {
      std::printf("FAILED: the NVMe function was created (%s)\n", created.status().name());
      return 1;
    }
    std::unique_ptr<nvme::NvmeFunction> function = std::move(created).value();
    Check(function->block_count() == kNamespaceBlocks, "the namespace has the backend's blocks");
    const HDV_DEVICE instance = HdvSimFindDevice(function->device().handle());
    HdvSimEnumeration found{};
    if (instance != nullptr && HdvSimPowerOn(instance) >= 0 && HdvSimEnumerate(instance, &found) >= 0 &&
        HdvSimProgramMsi(instance, 0xFEE00000, 0x40) >= 0) {
      Guest guest(instance);
      DriveGuest(guest, backend);
      Check(HdvSimPowerOff(instance) >= 0, "the VM powers off");
    } else {
      Check(false, "the VM powers on and the guest enumerates the controller");
    }
    Check(function->exceptions_caught() == 0, "no callback ended in an exception");
  }
  LibOstrelDeleteDeviceHost();
  std::printf("nvme consumer: %s\n", g_failures == 0 ? "all checks passed" : "checks failed");
  return g_failures == 0 ? 0 : 1;
}
