// The NVMe function in the simulator, driven by the scripted guest driver: enumeration, data end
// to end, many commands on several queues with their MSI vectors, a coalesced interrupt, errors
// through the library's guest-memory calls, disable and re-enable, power cycles with commands in
// flight, a file namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <libostrel/nvme/file_backend.h>

#include "pci_function.h"
#include "queued_memory_backend.h"
#include "random_bytes.h"
#include "recording_backend.h"
#include "registers.h"
#include "sim_nvme_fixture.h"

namespace nvme_test {
namespace {

// Backends that only state a size, for creation to weigh; no call reaches their blocks.
class SizeOnlyBackend final : public nvme::StorageBackend {
 public:
  SizeOnlyBackend(uint32_t block_size, uint64_t block_count) : block_size_(block_size), block_count_(block_count) {}
  uint32_t block_size() const override { return block_size_; }
  uint64_t block_count() const override { return block_count_; }
  bool Read(uint64_t, std::span<uint8_t>) override { return false; }
  bool Write(uint64_t, std::span<const uint8_t>) override { return false; }
  bool Flush() override { return false; }
  bool Deallocate(uint64_t, uint64_t) override { return false; }

 private:
  const uint32_t block_size_;
  const uint64_t block_count_;
};
class PropertiesOnlyBackend final : public nvme::AsyncStorageBackend {
 public:
  explicit PropertiesOnlyBackend(const nvme::StorageProperties& properties) : properties_(properties) {}
  nvme::StorageProperties properties() const override { return properties_; }
  void Submit(nvme::StorageRequest& request) override { request.Complete(nvme::StorageResult::kInternal); }

 private:
  const nvme::StorageProperties properties_;
};

namespace io = nvme::io;
namespace reg = nvme::reg;
using nvme::kPageSize;

uint32_t ConfigRead(HDV_DEVICE instance, uint32_t offset) {
  uint32_t value = 0;
  EXPECT_EQ(HdvSimConfigRead(instance, offset, &value), 0);
  return value;
}

struct Interrupt {
  uint64_t address;
  uint32_t data;
};
std::vector<Interrupt> Interrupts() {
  std::vector<Interrupt> seen(HdvSimInterruptCount());
  for (uint32_t i = 0; i < seen.size(); ++i) HdvSimInterruptAt(i, nullptr, &seen[i].address, &seen[i].data);
  return seen;
}

// Waits until an interrupt with this data is recorded. The interrupt of a command follows its
// completion entry, so an earlier command's interrupt can still land after the guest has seen
// that completion and cleared the record: the first one recorded is not always the awaited one.
// Each wait asks for one more than the interrupts looked at, so that one recorded between the
// look and the next wait is looked at too.
bool WaitForInterruptWithData(uint32_t data) {
  for (uint32_t count = 1; HdvSimWaitForInterrupts(count, 10000) == 0;) {
    const std::vector<Interrupt> seen = Interrupts();
    for (const Interrupt& interrupt : seen) {
      if (interrupt.data == data) return true;
    }
    count = static_cast<uint32_t>(seen.size()) + 1;
  }
  return false;
}

// Waits until the controller posts the queue's next completion, which stays there for the
// driver to reap.
bool WaitForPostedCompletion(GuestBus& bus, const NvmeDriver& driver, uint16_t queue_id) {
  const NvmeDriver::Queue& queue = driver.queue(queue_id);
  return bus.WaitUntil([&] {
    nvme::CompletionEntry entry{};
    bus.RamRead(queue.cq_base + queue.cq_head * 16, &entry, sizeof entry);
    return ((entry.status & 1) != 0) == queue.phase;
  });
}

using NvmeInSimulator = SimNvmeTest;

TEST_F(NvmeInSimulator, EnumeratesAsAnNvmeControllerWithOneWideBarAndMsi) {
  EXPECT_EQ(found.id.BaseClass, 0x01);
  EXPECT_EQ(found.id.SubClass, 0x08);
  EXPECT_EQ(ConfigRead(instance, 0x08) >> 8, 0x010802u) << "class code with the NVMe programming interface";
  EXPECT_EQ(found.bars[0].size, reg::kBarSize);
  EXPECT_TRUE(found.bars[0].is_64bit);
  EXPECT_FALSE(found.bars[0].is_io);
  EXPECT_EQ(found.msi_offset, 0x40);
  const uint16_t control = static_cast<uint16_t>(ConfigRead(instance, 0x40) >> 16);
  EXPECT_EQ((control >> 1) & 7, 3) << "8 vectors offered";
  EXPECT_NE(control & 0x80, 0) << "64-bit message address";
  EXPECT_EQ(found.msix_offset, 0xC0);
  EXPECT_EQ(found.msix_vectors, 8);
  EXPECT_EQ(found.msix_table_bar, 0);
  EXPECT_EQ(found.msix_table_offset, 0x2000u);
  EXPECT_EQ(found.msix_pba_offset, 0x3000u);
  EXPECT_EQ(bus->Read32(reg::kVs), reg::kVersion);
}

// A guest that grants MSI one message (x86 Linux without interrupt remapping) enables MSI-X and
// gets a vector per queue: each queue's interrupt is its own entry's message, a masked entry holds
// it pending, and the unmask sends it.
TEST_F(NvmeInSimulator, EachQueueSignalsItsOwnMsixEntry) {
  constexpr uint64_t kEntryAddress = 0xFEE03000;
  for (uint32_t v = 0; v < 8; ++v) ASSERT_EQ(HdvSimProgramMsix(instance, v, kEntryAddress + 16 * v, 0x60 + v), 0);
  EnableWithQueues(6);
  for (uint16_t q = 1; q <= 6; ++q) {
    HdvSimClearInterrupts();
    ASSERT_EQ(driver->Execute(q, Command(io::kFlush, 1)), nvme::Status::kSuccess);
    EXPECT_TRUE(WaitForInterruptWithData(0x60u + q)) << "queue " << q;
    EXPECT_EQ(Interrupts().back().address, kEntryAddress + 16 * q) << "queue " << q;
  }
  ASSERT_EQ(HdvSimMaskMsixVector(instance, 2, 1), 0);
  HdvSimClearInterrupts();
  driver->Place(2, Command(io::kFlush, 1));
  driver->Ring(2);
  ASSERT_TRUE(WaitForPostedCompletion(*bus, *driver, 2));
  ASSERT_TRUE(bus->WaitUntil([&] { return bus->Read64(0x3000) == 1u << 2; })) << "vector 2 pending";
  EXPECT_EQ(HdvSimInterruptCount(), 0u);
  ASSERT_EQ(HdvSimMaskMsixVector(instance, 2, 0), 0);
  ASSERT_EQ(HdvSimWaitForInterrupts(1, 10000), 0);
  EXPECT_EQ(Interrupts().front().data, 0x62u);
  EXPECT_EQ(HdvSimRefusedInterruptCount(), 0u);
}

TEST_F(NvmeInSimulator, RandomDataRoundTripsEndToEndThroughEveryPrpShape) {
  EnableWithQueues(2);
  std::vector<uint8_t> identify;
  ASSERT_EQ(driver->Identify(nvme::cns::kNamespace, 1, identify), nvme::Status::kSuccess);
  uint64_t blocks = 0;
  std::memcpy(&blocks, identify.data(), sizeof blocks);
  EXPECT_EQ(blocks, (16ull << 20) / 512);

  std::mt19937 random(7);
  driver->set_prp_list_room(3);  // long transfers chain their PRP lists
  for (int i = 0; i < 24; ++i) {
    const uint32_t count = 1 + random() % 256;
    const uint64_t lba = random() % (blocks - count);
    const uint64_t offset = (random() % 1024) * 4;  // page-crossing buffers at any dword
    const uint16_t queue = static_cast<uint16_t>(1 + i % 2);
    const uint32_t bytes = count * 512;
    const uint64_t source = driver->pages().Take(count / 8 + 2) + offset;
    const uint64_t target = driver->pages().Take(count / 8 + 2) + offset;
    const auto data = RandomBytes(bytes, static_cast<uint32_t>(i));
    bus->RamWrite(source, data.data(), bytes);
    ASSERT_EQ(driver->Execute(queue, driver->ReadWriteCommand(io::kWrite, lba, count, source)), nvme::Status::kSuccess);
    EXPECT_EQ(std::memcmp(device->storage()->bytes() + lba * 512, data.data(), bytes), 0) << "the host sees write " << i;
    ASSERT_EQ(driver->Execute(queue, driver->ReadWriteCommand(io::kRead, lba, count, target)), nvme::Status::kSuccess);
    std::vector<uint8_t> back(bytes);
    bus->RamRead(target, back.data(), bytes);
    EXPECT_EQ(back, data) << "read " << i << ": " << count << " blocks at " << lba;
  }
}

TEST_F(NvmeInSimulator, ManyCommandsInFlightOnSeveralQueuesCompleteAndInterrupt) {
  constexpr uint16_t kQueues = 4;
  constexpr uint32_t kPerQueue = 60;
  EnableWithQueues(kQueues);
  HdvSimClearInterrupts();
  const uint64_t buffers = driver->pages().Take(kQueues * kPerQueue);
  std::vector<std::set<uint16_t>> expected(kQueues + 1);
  for (uint16_t q = 1; q <= kQueues; ++q) {
    for (uint32_t i = 0; i < kPerQueue; ++i) {
      const uint64_t slot = (q - 1u) * kPerQueue + i;
      const auto data = RandomBytes(kPageSize, static_cast<uint32_t>(slot));
      bus->RamWrite(buffers + slot * kPageSize, data.data(), kPageSize);
      expected[q].insert(driver->Place(q, driver->ReadWriteCommand(io::kWrite, slot * 8, 8, buffers + slot * kPageSize)));
    }
  }
  for (uint16_t q = 1; q <= kQueues; ++q) driver->Ring(q);
  for (uint16_t q = 1; q <= kQueues; ++q) {
    std::set<uint16_t> seen;
    for (const auto& completion : driver->WaitFor(q, kPerQueue)) {
      EXPECT_EQ(nvme::DecodeStatus(completion.status), nvme::Status::kSuccess);
      seen.insert(completion.command_id);
    }
    EXPECT_EQ(seen, expected[q]) << "queue " << q;
  }
  for (uint64_t slot = 0; slot < kQueues * kPerQueue; ++slot) {
    const auto data = RandomBytes(kPageSize, static_cast<uint32_t>(slot));
    ASSERT_EQ(std::memcmp(device->storage()->bytes() + slot * kPageSize, data.data(), kPageSize), 0) << "slot " << slot;
  }
  // One vector enabled: every queue's interrupt is the programmed message.
  const auto interrupts = Interrupts();
  EXPECT_FALSE(interrupts.empty());
  for (const Interrupt& interrupt : interrupts) {
    EXPECT_EQ(interrupt.address, kMsiAddress);
    EXPECT_EQ(interrupt.data, kMsiData);
  }
}

TEST_F(NvmeInSimulator, ShadowDoorbellsCarryCommandsWhetherTheWorkerIsAwakeOrAsleep) {
  ASSERT_TRUE(driver->Enable());
  ASSERT_EQ(driver->ConfigureShadowDoorbells(), nvme::Status::kSuccess);
  for (uint16_t q = 1; q <= 2; ++q) ASSERT_EQ(driver->CreateQueuePair(q, 16, q), nvme::Status::kSuccess);
  constexpr uint32_t kCommands = 120;
  const uint64_t buffers = driver->pages().Take(kCommands);
  for (uint32_t i = 0; i < kCommands; ++i) {
    const auto queue = static_cast<uint16_t>(1 + i % 2);
    const auto data = RandomBytes(kPageSize, i);
    bus->RamWrite(buffers + i * kPageSize, data.data(), kPageSize);
    const auto completion = driver->Run(queue, driver->ReadWriteCommand(io::kWrite, i * 8, 8, buffers + i * kPageSize));
    ASSERT_TRUE(completion.has_value()) << "command " << i << " lost";
    EXPECT_EQ(nvme::DecodeStatus(completion->status), nvme::Status::kSuccess);
    // Now and then long enough for the worker to arm the event indexes and sleep.
    if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (uint32_t i = 0; i < kCommands; ++i) {
    const auto data = RandomBytes(kPageSize, i);
    ASSERT_EQ(std::memcmp(device->storage()->bytes() + i * kPageSize, data.data(), kPageSize), 0) << "block " << i * 8;
  }
  EXPECT_GT(driver->spared_doorbells(), 0u) << "completion heads went to memory only";
}

TEST_F(NvmeInSimulator, EachQueueSignalsItsVectorUnderMultipleMessageEnable) {
  // The guest enables 4 of the 8 vectors (multiple message enable 2) with data 0x40.
  const uint32_t dword = ConfigRead(instance, 0x40);
  ASSERT_EQ(HdvSimConfigWrite(instance, 0x40, (dword & 0xFF8FFFFF) | 0x00210000), 0);
  EnableWithQueues(6);
  for (uint16_t q = 1; q <= 6; ++q) {
    HdvSimClearInterrupts();
    ASSERT_EQ(driver->Execute(q, Command(io::kFlush, 1)), nvme::Status::kSuccess);
    EXPECT_TRUE(WaitForInterruptWithData(kMsiData | (q & 3u))) << "queue " << q << ": vectors above 3 fold onto 0 to 3";
  }
  // Masked, the vector stays quiet; unmasking sends it for the entry still waiting.
  bus->Write32(reg::kIntms, 1u << 2);
  HdvSimClearInterrupts();
  driver->Place(2, Command(io::kFlush, 1));
  driver->Ring(2);
  ASSERT_TRUE(WaitForPostedCompletion(*bus, *driver, 2));
  EXPECT_EQ(HdvSimInterruptCount(), 0u);
  bus->Write32(reg::kIntmc, 1u << 2);
  ASSERT_EQ(HdvSimWaitForInterrupts(1, 10000), 0);
  EXPECT_EQ(Interrupts().front().data, kMsiData | 2u);
}

TEST_F(NvmeInSimulator, AnInterruptHeldByCoalescingGoesOutOnceDueWhileTheWorkerWaits) {
  EnableWithQueues(1);
  // 500 us or eight entries: one flush stays below the threshold, and the worker, which looks for
  // work 200 us before it sleeps, is asleep by the time the interrupt falls due.
  ASSERT_EQ(driver->Execute(0, Command(nvme::admin::kSetFeatures, 0, nvme::feature::kInterruptCoalescing, 5u << 8 | 7)),
            nvme::Status::kSuccess);
  for (int i = 0; i < 3; ++i) {
    HdvSimClearInterrupts();
    driver->Place(1, Command(io::kFlush, 1));
    driver->Ring(1);
    EXPECT_EQ(HdvSimWaitForInterrupts(1, 10000), 0) << "command " << i << ": the held interrupt never went out";
    ASSERT_EQ(driver->WaitFor(1, 1).size(), 1u);
  }
}

TEST_F(NvmeInSimulator, BadCommandsGetTheirStatusThroughTheLibrary) {
  EnableWithQueues(1);
  const uint64_t buffer = driver->pages().Take(2);
  const uint64_t ram = bus->RamSize();
  auto read = [&](uint64_t lba, uint32_t blocks) { return driver->ReadWriteCommand(io::kRead, lba, blocks, buffer); };
  SubmissionEntry outside = read(0, 8);
  outside.prp1 = ram;
  SubmissionEntry half_outside = read(0, 16);
  half_outside.prp1 = ram - kPageSize;
  half_outside.prp2 = ram;
  SubmissionEntry misaligned = read(0, 1);
  misaligned.prp1 = buffer + 1;
  struct Case {
    const char* name;
    uint16_t queue;
    SubmissionEntry entry;
    nvme::Status expected;
  };
  const Case cases[] = {
      {"an unknown I/O opcode", 1, Command(0x7E, 1), nvme::Status::kInvalidOpcode},
      {"an unknown admin opcode", 0, Command(0x7E), nvme::Status::kInvalidOpcode},
      {"a bad namespace", 1, Command(io::kFlush, 9), nvme::Status::kInvalidNamespace},
      {"past the last block", 1, read(device->block_count(), 1), nvme::Status::kLbaOutOfRange},
      {"data outside guest RAM", 1, outside, nvme::Status::kDataTransferError},
      {"data running out of guest RAM", 1, half_outside, nvme::Status::kDataTransferError},
      {"a misaligned PRP", 1, misaligned, nvme::Status::kInvalidPrpOffset},
      {"deleting a queue that does not exist", 0, Command(nvme::admin::kDeleteSubmissionQueue, 0, 7),
       nvme::Status::kInvalidQueueIdentifier},
      {"an unknown Identify structure", 0, Command(nvme::admin::kIdentify, 0, 0x55), nvme::Status::kInvalidField},
  };
  for (const Case& c : cases) EXPECT_EQ(driver->Execute(c.queue, c.entry), c.expected) << c.name;

  // HDV refusing a copy of guest memory is a data transfer error too.
  ASSERT_EQ(HdvSimInjectFault("HdvWriteGuestMemory", static_cast<HRESULT>(0x80004005), 1), 0);
  EXPECT_EQ(driver->Execute(1, read(0, 8)), nvme::Status::kDataTransferError);
  EXPECT_EQ(driver->Execute(1, read(0, 8)), nvme::Status::kSuccess) << "and the next command works";
}

TEST_F(NvmeInSimulator, DisableAndReenableKeepTheNamespace) {
  EnableWithQueues(1);
  const uint64_t buffer = driver->pages().Take(2);
  const auto data = RandomBytes(2 * kPageSize, 11);
  bus->RamWrite(buffer, data.data(), 2 * kPageSize);
  ASSERT_EQ(driver->Execute(1, driver->ReadWriteCommand(io::kWrite, 100, 16, buffer)), nvme::Status::kSuccess);
  ASSERT_TRUE(driver->Disable());
  EXPECT_EQ(bus->Read32(reg::kCsts), 0u);
  EnableWithQueues(1);
  const uint64_t target = driver->pages().Take(2);
  ASSERT_EQ(driver->Execute(1, driver->ReadWriteCommand(io::kRead, 100, 16, target)), nvme::Status::kSuccess);
  std::vector<uint8_t> back(data.size());
  bus->RamRead(target, back.data(), static_cast<uint32_t>(back.size()));
  EXPECT_EQ(back, data);
}

// The capabilities Linux reads to choose a reset: Power Management with No_Soft_Reset (so D3hot and
// back is no reset) and PCI Express with Function Level Reset, where QEMU's NVMe has them; MSI-X
// last.
TEST_F(NvmeInSimulator, OffersFunctionLevelResetBesideMsiAndPowerManagement) {
  ASSERT_EQ(found.capability_count, 4);
  const uint8_t ids[] = {0x05, 0x01, 0x10, 0x11};
  const uint8_t offsets[] = {0x40, nvme::pci::kPowerManagementOffset, nvme::pci::kPciExpressOffset,
                             nvme::pci::kMsixCapability};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(found.capability_ids[i], ids[i]) << i;
    EXPECT_EQ(found.capability_offsets[i], offsets[i]) << i;
  }
  EXPECT_NE(ConfigRead(instance, nvme::pci::kPciExpressOffset + 4) & 1u << 28, 0u) << "Function Level Reset capable";
  EXPECT_NE(ConfigRead(instance, nvme::pci::kPowerManagementOffset + 4) & 1u << 3, 0u) << "No_Soft_Reset";
}

// A Function Level Reset as Linux asks for it (Initiate FLR in Device Control, then nothing for
// 100 ms): the controller returns to its power-on state with its queues and what they held, the
// configuration registers to theirs (no bus mastering, MSI off) but for Max_Payload_Size, and the
// guest can then enumerate and use the function again with the namespace as it was.
TEST_F(NvmeInSimulator, FunctionLevelResetReturnsTheFunctionToItsPowerOnState) {
  EnableWithQueues(1);
  const uint64_t buffer = driver->pages().Take(2);
  const auto data = RandomBytes(2 * kPageSize, 31);
  bus->RamWrite(buffer, data.data(), 2 * kPageSize);
  ASSERT_EQ(driver->Execute(1, driver->ReadWriteCommand(io::kWrite, 40, 16, buffer)), nvme::Status::kSuccess);
  // Commands left in the queue without a doorbell: the reset drops them.
  for (int i = 0; i < 4; ++i) driver->Place(1, driver->ReadWriteCommand(io::kWrite, 200, 8, buffer));
  ASSERT_EQ(HdvSimProgramMsix(instance, 1, 0xFEE03000, 0x61), 0);

  constexpr uint32_t kDeviceControl = nvme::pci::kPciExpressOffset + 8;
  constexpr uint32_t kMaxPayload256 = 1u << 5;
  ASSERT_EQ(HdvSimConfigWrite(instance, kDeviceControl, 0x8000 | kMaxPayload256), 0);
  bus->set_deadline(std::chrono::seconds(5));
  ASSERT_TRUE(bus->WaitUntil([&] { return device->function_resets() == 1; }));
  EXPECT_EQ(ConfigRead(instance, kDeviceControl) & 0x8000, 0u) << "Initiate Function Level Reset reads 0 again";
  EXPECT_EQ(ConfigRead(instance, kDeviceControl) & 0xFFFF, kMaxPayload256) << "Max_Payload_Size kept";
  EXPECT_EQ(ConfigRead(instance, 0x04) & 0x7, 0u) << "no decoding, no bus mastering";
  EXPECT_EQ(ConfigRead(instance, 0x40) >> 16 & 1, 0u) << "MSI disabled";
  EXPECT_EQ(ConfigRead(instance, nvme::pci::kMsixCapability) >> 30, 0u) << "MSI-X disabled, the function unmasked";
  EXPECT_EQ(bus->Read32(nvme::pci::kMsixTableOffset + 16 + 12), 1u) << "the table's entries masked";
  EXPECT_EQ(bus->Read32(nvme::pci::kMsixTableOffset + 16 + 8), 0u) << "and zero";
  EXPECT_EQ(bus->Read32(reg::kCc), 0u);
  EXPECT_EQ(bus->Read32(reg::kCsts), 0u);
  EXPECT_EQ(bus->Read32(reg::kAqa), 0u) << "the admin queue's registers too, unlike a controller reset";
  EXPECT_EQ(bus->Read64(reg::kAsq), 0u);

  ASSERT_EQ(HdvSimEnumerate(instance, &found), 0);
  ASSERT_EQ(HdvSimProgramMsi(instance, kMsiAddress, kMsiData), 0);
  driver.emplace(*bus);
  EnableWithQueues(1);
  EXPECT_EQ(driver->Execute(1, Command(io::kFlush, 1)), nvme::Status::kSuccess);
  const uint64_t target = driver->pages().Take(2);
  ASSERT_EQ(driver->Execute(1, driver->ReadWriteCommand(io::kRead, 40, 16, target)), nvme::Status::kSuccess);
  std::vector<uint8_t> back(data.size());
  bus->RamRead(target, back.data(), static_cast<uint32_t>(back.size()));
  EXPECT_EQ(back, data) << "the namespace kept its data";
  const uint8_t* dropped = device->storage()->bytes() + 200 * 512;
  EXPECT_TRUE(std::all_of(dropped, dropped + 8 * 512, [](uint8_t b) { return b == 0; }))
      << "the commands the reset dropped never ran";
}

TEST_F(NvmeInSimulator, PowerOffWithCommandsInFlightStopsCleanlyAndTheNextBootStartsReset) {
  constexpr uint16_t kQueues = 3;
  EnableWithQueues(kQueues, 256);
  const uint64_t buffer = driver->pages().Take(32);
  for (uint16_t q = 1; q <= kQueues; ++q) {
    for (int i = 0; i < 200; ++i) driver->Place(q, driver->ReadWriteCommand(io::kWrite, i * 256ull, 256, buffer));
  }
  for (uint16_t q = 1; q <= kQueues; ++q) driver->Ring(q);
  PowerOff();
  EXPECT_EQ(HdvSimApertureCount(), 0u) << "the queues' apertures went with the stop";
  const uint32_t interrupts = HdvSimInterruptCount();

  PowerOn();
  EXPECT_EQ(bus->Read32(reg::kCsts), 0u) << "a fresh controller";
  EXPECT_EQ(bus->Read32(reg::kCc), 0u);
  EXPECT_EQ(HdvSimInterruptCount(), interrupts) << "nothing from the old queues";
  EnableWithQueues(1);
  EXPECT_EQ(driver->Execute(1, Command(io::kFlush, 1)), nvme::Status::kSuccess);
  ASSERT_TRUE(driver->Shutdown());
  PowerOff();
}

TEST_F(NvmeInSimulator, QueuesMappedAsAperturesWorkAndGoWithTheStop) {
  nvme::NvmeDevice::Options options;
  options.map_queues = true;
  Start(std::make_unique<nvme::MemoryBackend>(kNamespaceBlocks), options);
  EnableWithQueues(2);
  EXPECT_EQ(HdvSimApertureCount(), 6u) << "admin and two I/O queue pairs, one aperture per ring";
  const uint64_t buffer = driver->pages().Take(5) + 0x30;
  const auto data = RandomBytes(16 * 1024, 21);
  bus->RamWrite(buffer, data.data(), static_cast<uint32_t>(data.size()));
  for (uint16_t q = 1; q <= 2; ++q) {
    ASSERT_EQ(driver->Execute(q, driver->ReadWriteCommand(io::kWrite, 64 * q, 32, buffer)), nvme::Status::kSuccess);
    EXPECT_EQ(std::memcmp(device->storage()->bytes() + 64 * q * 512, data.data(), data.size()), 0) << "queue " << q;
  }
  ASSERT_EQ(driver->DeleteQueuePair(2), nvme::Status::kSuccess);
  EXPECT_EQ(HdvSimApertureCount(), 4u) << "a deleted queue's rings are unmapped";
  PowerOff();
  EXPECT_EQ(HdvSimApertureCount(), 0u);
}

TEST_F(NvmeInSimulator, AFileNamespaceHoldsTheDataAfterTheDeviceIsGone) {
  const auto path = std::filesystem::temp_directory_path() / ("nvme_namespace_test_" + std::to_string(std::random_device()()));
  // Removed however the test ends, a failed assertion included.
  struct RemovedAtExit {
    const std::filesystem::path& path;
    ~RemovedAtExit() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } removed_at_exit{path};
  Start(nvme::FileBackend::Open(path.string(), 2048));
  EnableWithQueues(1);
  EXPECT_EQ(device->block_count(), 2048u);
  const uint64_t buffer = driver->pages().Take(3) + 0x100;
  const auto data = RandomBytes(8192, 5);
  bus->RamWrite(buffer, data.data(), 8192);
  ASSERT_EQ(driver->Execute(1, driver->ReadWriteCommand(io::kWrite, 2032, 16, buffer)), nvme::Status::kSuccess);
  ASSERT_EQ(driver->Execute(1, Command(io::kFlush, 1)), nvme::Status::kSuccess);
  ASSERT_EQ(driver->Execute(1, Command(io::kWriteZeroes, 1, 2040, 0, 3)), nvme::Status::kSuccess);
  ASSERT_TRUE(driver->Shutdown());
  Finish();

  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_EQ(stored.size(), 1u << 20);
  EXPECT_EQ(std::memcmp(stored.data() + 2032 * 512, data.data(), 8 * 512), 0);
  EXPECT_TRUE(std::all_of(stored.begin() + 2040 * 512, stored.begin() + 2044 * 512, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(std::memcmp(stored.data() + 2044 * 512, data.data() + 12 * 512, 4 * 512), 0);
}

// The walk-through's asynchronous backend of 4 KiB blocks: commands on two queues in flight
// together, each ended from the backend's own thread, the data round trip, Write Zeroes as its
// own request, and a Flush with no cache to flush.
TEST_F(NvmeInSimulator, AnAsynchronousBackendOf4KibBlocksServesCommandsInFlight) {
  Start(std::make_unique<QueuedMemoryBackend>(1024));
  EnableWithQueues(2);
  EXPECT_EQ(device->block_count(), 1024u);
  EXPECT_EQ(device->block_size(), 4096u);
  EXPECT_EQ(device->storage(), nullptr) << "no synchronous backend";
  constexpr uint32_t kPerQueue = 40;
  std::vector<std::vector<uint8_t>> written;
  for (uint32_t i = 0; i < 2 * kPerQueue; ++i) {
    written.push_back(RandomBytes(2 * 4096, 100 + i));
    const uint64_t buffer = driver->pages().Take(3) + 0x40;
    bus->RamWrite(buffer, written.back().data(), 2 * 4096);
    driver->Place(static_cast<uint16_t>(1 + i % 2), driver->ReadWriteCommand(io::kWrite, 2 * i, 2, buffer, 4096));
  }
  driver->Ring(1);
  driver->Ring(2);
  for (uint16_t q = 1; q <= 2; ++q) {
    const auto completions = driver->WaitFor(q, kPerQueue);
    ASSERT_EQ(completions.size(), kPerQueue);
    for (const auto& completion : completions) EXPECT_EQ(nvme::DecodeStatus(completion.status), nvme::Status::kSuccess);
  }
  ASSERT_EQ(driver->Execute(1, Command(io::kWriteZeroes, 1, 2, 0, 0)), nvme::Status::kSuccess);  // block 2 only
  ASSERT_EQ(driver->Execute(2, Command(io::kFlush, 1)), nvme::Status::kSuccess);
  for (uint32_t i = 0; i < 2 * kPerQueue; ++i) {
    const uint64_t target = driver->pages().Take(3);
    ASSERT_EQ(driver->Execute(1, driver->ReadWriteCommand(io::kRead, 2 * i, 2, target, 4096)), nvme::Status::kSuccess);
    std::vector<uint8_t> back(2 * 4096);
    bus->RamRead(target, back.data(), static_cast<uint32_t>(back.size()));
    std::vector<uint8_t> expected = written[i];
    if (i == 1) std::fill(expected.begin(), expected.begin() + 4096, 0);
    ASSERT_EQ(back, expected) << "write " << i;
  }
  ASSERT_TRUE(driver->Shutdown());
}

TEST_F(NvmeInSimulator, CreationRefusesNoStorageSizesItCannotServeAndLimitsTheRegistersCannotReport) {
  constexpr LibOstrelGuid kOtherInstance = {0x0e57d3a0, 0x4e56, 0x4d45, {0x80, 0x01, 0, 0, 0, 0, 0, 2}};
  auto create = [&](std::unique_ptr<nvme::StorageBackend> storage, nvme::DeviceOptions options = {}) {
    return nvme::NvmeDevice::Create(reinterpret_cast<void*>(0x4e56), kOtherInstance, std::move(storage), options)
        .status()
        .code();
  };
  EXPECT_EQ(create(nullptr), libostrel::kit::Code::InvalidArgument);
  EXPECT_EQ(nvme::NvmeDevice::Create(reinterpret_cast<void*>(0x4e56), kOtherInstance,
                                     std::unique_ptr<nvme::AsyncStorageBackend>())
                .status()
                .code(),
            libostrel::kit::Code::InvalidArgument);

  // Sizes the namespace cannot serve: no blocks (the guest would find a controller without a
  // namespace), a block size with no LBA format, and byte counts that wrap past 2^64, through
  // either interface.
  const struct {
    const char* name;
    uint32_t block_size;
    uint64_t block_count;
  } kUnservable[] = {
      {"no blocks", 512, 0},
      {"blocks of 1 KiB", 1024, 64},
      {"2^55 + 1 blocks of 512 bytes", 512, (uint64_t{1} << 55) + 1},
      {"2^52 + 1 blocks of 4 KiB", 4096, (uint64_t{1} << 52) + 1},
  };
  for (const auto& c : kUnservable) {
    EXPECT_EQ(create(std::make_unique<SizeOnlyBackend>(c.block_size, c.block_count)), libostrel::kit::Code::KitStorageSize)
        << c.name;
    nvme::StorageProperties properties;
    properties.block_size = c.block_size;
    properties.block_count = c.block_count;
    EXPECT_EQ(nvme::NvmeDevice::Create(reinterpret_cast<void*>(0x4e56), kOtherInstance,
                                       std::make_unique<PropertiesOnlyBackend>(properties))
                  .status()
                  .code(),
              libostrel::kit::Code::KitStorageSize)
        << c.name << ", asynchronous";
  }

  // Each would otherwise report nonsense: CAP.MQES and Number of Queues are 0's based (a zero
  // wraps to 65535 and spills into CAP's next fields), and a vector past the function's eight
  // would be accepted for a queue whose interrupts could never be sent.
  const struct {
    const char* name;
    uint16_t io_queue_pairs, max_queue_entries, interrupt_vectors;
  } kRefused[] = {
      {"no I/O queue pair", 0, 1024, 8},
      {"queues of one entry", 16, 1, 8},
      {"queues of no entry", 16, 0, 8},
      {"no vector", 16, 1024, 0},
      {"more vectors than the function offers", 16, 1024, 9},
  };
  for (const auto& c : kRefused) {
    nvme::DeviceOptions options;
    options.controller.io_queue_pairs = c.io_queue_pairs;
    options.controller.max_queue_entries = c.max_queue_entries;
    options.controller.interrupt_vectors = c.interrupt_vectors;
    EXPECT_EQ(create(std::make_unique<RecordingBackend>(64, 512), options), libostrel::kit::Code::InvalidArgument)
        << c.name;
  }
  nvme::DeviceOptions smallest;
  smallest.controller.io_queue_pairs = 1;
  smallest.controller.max_queue_entries = 2;
  smallest.controller.interrupt_vectors = 1;
  EXPECT_EQ(create(std::make_unique<RecordingBackend>(64, 512), smallest), libostrel::kit::Code::Success)
      << "the smallest limits are reportable";
}

}  // namespace
}  // namespace nvme_test
