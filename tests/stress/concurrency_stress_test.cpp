// Many threads on one registered, powered-on device at once: guest configuration cycles (MSI
// enable writes included), intercepted BAR accesses, host accessors and identity setters, GetDetails,
// MSI delivery, guest memory and region churn on owned and shared BARs, while a log callback
// records every line. Afterwards nothing may be torn, lost, leaked or out of step with HDV.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/pci_device.h"
#include "hdvsim.h"
#include "libostrel/libostrel.h"
#include "platform/platform.h"
#include "stress_budget.h"
#include "support/callback_table_guest.h"
#include "support/device_fixture.h"

namespace libostrel::testing {
namespace {

// Dwords that only whole same-byte values (0x01010101 * k) are ever written to, by the guest
// and the host; any read with unequal bytes was torn.
constexpr uint32_t kTornFirst = 0x80;
constexpr uint32_t kTornCount = 16;
constexpr uint32_t TornOffset(uint32_t index) { return kTornFirst + 4 * (index % kTornCount); }
constexpr uint32_t SameBytes(uint32_t k) { return 0x01010101u * (k & 0xFFu); }
constexpr bool HasSameBytes(uint32_t value) { return value == SameBytes(value & 0xFFu); }

// Every BAR is a 1 MiB 32-bit memory BAR, as HDV probes it at power-on.
constexpr uint32_t kBarMask = 0xFFF00000u;
constexpr uint64_t kBarSize = 0x100000;
// BARs 4 and 5 never get a region, so every guest access to them is intercepted.
constexpr uint32_t kFirstInterceptedBar = 4;
constexpr uint32_t kCallerSuppliedBar = 3;
constexpr uint32_t kSharedBar = 2;

enum Op : size_t {
  kGuestConfigRead,
  kGuestConfigWrite,
  kMsiControlWrite,
  kGetDetails,
  kHostConfigSet,
  kHostConfigGet,
  kIdentitySet,
  kInterceptedRead,
  kInterceptedWrite,
  kIoOpsRegister,
  kMsiDelivery,
  kMsiRefused,
  kGuestMemory,
  kAperture,
  kRegionCreate,
  kRegionDestroy,
  kOpCount
};
constexpr const char* kOpNames[kOpCount] = {
    "guest_config_read", "guest_config_write", "msi_control_write", "get_details", "host_config_set",
    "host_config_get",   "identity_set",       "intercepted_read",  "intercepted_write", "io_ops_register",
    "msi_delivery",      "msi_refused",        "guest_memory",       "aperture",          "region_create",     "region_destroy"};

using OpCounts = std::array<uint64_t, kOpCount>;

// What the threads share: callback tallies and the first problems they met.
struct Shared {
  std::atomic<uint64_t> read_callbacks{0};
  std::atomic<uint64_t> write_callbacks{0};
  std::atomic<uint64_t> first_writes{0};
  std::atomic<uint64_t> starts{0};
  std::atomic<uint64_t> log_lines[5]{};

  std::mutex problems_mutex;
  std::vector<std::string> problems;
  std::atomic<uint64_t> problem_count{0};

  void Problem(const char* format, ...) {
    problem_count.fetch_add(1);
    std::lock_guard lock(problems_mutex);
    if (problems.size() >= 20) return;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    problems.emplace_back(text);
  }
};

std::atomic<Shared*> g_shared{nullptr};

void RecordLogLine(uint32_t level, const wchar_t* message) {
  Shared* shared = g_shared.load();
  if (shared == nullptr) return;
  shared->log_lines[level <= 4 ? level : 0].fetch_add(1, std::memory_order_relaxed);
  if (level < 1 || level > 4 || std::wcsncmp(message, L"[libostrel] ", 12) != 0) {
    shared->Problem("log line of level %u without the tag", level);
  }
}

// The host's read callback answers every byte with the low byte of the offset, so the guest can
// tell a forwarded read from an unserved one.
int32_t ReadCallback(LibOstrelPciDev*, void* context, uint8_t bar, uint64_t offset, uint8_t* data, uint32_t length) {
  auto* shared = static_cast<Shared*>(context);
  if (bar < kFirstInterceptedBar || bar >= LIBOSTREL_BAR_COUNT) shared->Problem("read forwarded for BAR %u", bar);
  std::memset(data, static_cast<int>(offset & 0xFF), length);
  shared->read_callbacks.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// The guest writes only same-byte data; anything else reached the host changed.
int32_t WriteCallback(LibOstrelPciDev*, void* context, uint8_t bar, uint64_t, const uint8_t* data,
                      uint32_t length) {
  auto* shared = static_cast<Shared*>(context);
  if (bar < kFirstInterceptedBar || bar >= LIBOSTREL_BAR_COUNT) shared->Problem("write forwarded for BAR %u", bar);
  if (shared->first_writes.load() != 1) shared->Problem("a write was forwarded before first_write returned");
  for (uint32_t i = 1; i < length; ++i) {
    if (data[i] != data[0]) shared->Problem("intercepted write data changed on the way");
  }
  shared->write_callbacks.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// Counts on its way out, after yielding for a while, so that a write forwarded before it has
// returned finds the count still 0.
void FirstWrite(LibOstrelPciDev*, void* context) {
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  static_cast<Shared*>(context)->first_writes.fetch_add(1);
}
void Start(LibOstrelPciDev*, void* context) { static_cast<Shared*>(context)->starts.fetch_add(1); }

class ConcurrencyStress : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetProcessState();
    ASSERT_EQ(LibOstrelNewPciDev(&device_, kHcsSystem, &kClassId, &kInstanceId), LibOstrelStatusSuccess);
    ASSERT_NE(device_, nullptr);
    for (uint8_t bar = 0; bar < LIBOSTREL_BAR_COUNT; ++bar) {
      ASSERT_EQ(LibOstrelPciDevSetBaseAddressRaw(device_, bar, kBarMask), LibOstrelStatusSuccess);
    }
    for (uint32_t i = 0; i < kTornCount; ++i) LibOstrelPciDevSetConfigDWord(device_, TornOffset(i), SameBytes(i));
    // A 64-bit MSI capability at 0x40, which the guest driver finds and programs below: the
    // simulator takes only the interrupts its guest programmed.
    LibOstrelPciDevSetConfigWord(device_, 0x06, 0x0010);
    LibOstrelPciDevSetConfigByte(device_, 0x34, 0x40);
    LibOstrelPciDevSetConfigDWord(device_, 0x40, 0x00800005);
    LibOstrelPciDevLifeCycleOpRegister(device_, &Start, &FirstWrite, nullptr, &shared_);
    LibOstrelPciDevMMIOIoRegionOpRegister(device_, 0, &WriteCallback, &ReadCallback, &shared_);
    LibOstrelRegisterDesc desc{};
    desc.size = sizeof desc;
    ASSERT_EQ(LibOstrelPciDevRegister(device_, &desc, nullptr), LibOstrelStatusSuccess);
    hdv_ = HdvSimFindDevice(device_);
    ASSERT_NE(hdv_, nullptr);
    ASSERT_EQ(HdvSimPowerOn(hdv_), HDV_S_OK);
    HdvSimEnumeration found{};
    ASSERT_EQ(HdvSimEnumerate(hdv_, &found), HDV_S_OK);
    ASSERT_EQ(HdvSimProgramMsi(hdv_, 0xFEE00000u, 0x41), HDV_S_OK);

    g_shared.store(&shared_);
    LibOstrelSetOstrelLoggerLevel(LibOstrelLogLevelDebug);
    LibOstrelRegisterLogFn(&RecordLogLine);
  }
  void TearDown() override {
    LibOstrelRegisterLogFn(nullptr);
    g_shared.store(nullptr);
    if (device_ != nullptr) LibOstrelDeletePciDev(device_);
    ResetProcessState();
  }

  PciDevice& pci() { return *PciDevice::FromHandle(device_); }

  // ---- The workers; each returns after its budget and counts what it did ----

  // Guest configuration writes: same-byte dwords, and MSI control toggled at 0x40 with the
  // address and data beside it, then reads of the dedicated dwords.
  void GuestConfigWriter(const Budget& budget, Random& random, OpCounts& ops) {
    for (uint64_t n = 0; budget.More(n); ++n) {
      const uint32_t pick = random.Below(16);
      if (pick == 0) {
        const bool enable = random.Below(2) == 0;
        HdvSimConfigWrite(hdv_, 0x44, 0xFEE00000u);
        HdvSimConfigWrite(hdv_, 0x4C, 0x41);
        Check(HdvSimConfigWrite(hdv_, 0x40, (enable ? 1u : 0u) << 16 | 0x05u), "MSI control write");
        ++ops[kMsiControlWrite];
      } else if (pick < 10) {
        Check(HdvSimConfigWrite(hdv_, TornOffset(pick + static_cast<uint32_t>(n)), SameBytes(random.Below(256))),
              "guest configuration write");
        ++ops[kGuestConfigWrite];
      } else {
        GuestReadTornDword(random.Below(kTornCount), ops);
      }
    }
  }

  // Guest configuration reads anywhere in the guest's range, dedicated dwords checked, and
  // GetDetails straight through the callback table.
  void GuestConfigReader(const Budget& budget, Random& random, OpCounts& ops) {
    for (uint64_t n = 0; budget.More(n); ++n) {
      const uint32_t pick = random.Below(8);
      if (pick == 0) {
        HDV_PCI_PNP_ID id{};
        uint32_t bars[6] = {};
        Check(TableGetDetails(device_, &id, 6, bars), "GetDetails");
        for (uint32_t bar : bars) {
          if (bar != kBarMask) shared_.Problem("GetDetails reported BAR 0x%x", bar);
        }
        ++ops[kGetDetails];
      } else if (pick < 3) {
        uint32_t value = 0;
        Check(HdvSimConfigRead(hdv_, random.Below(1024) * 4, &value), "guest configuration read");
        ++ops[kGuestConfigRead];
      } else {
        GuestReadTornDword(random.Below(kTornCount), ops);
      }
    }
  }

  void GuestReadTornDword(uint32_t index, OpCounts& ops) {
    uint32_t value = 0;
    Check(HdvSimConfigRead(hdv_, TornOffset(index), &value), "guest configuration read");
    if (!HasSameBytes(value)) shared_.Problem("guest read a torn dword 0x%08x at 0x%x", value, TornOffset(index));
    ++ops[kGuestConfigRead];
  }

  // Host setters: same-byte dwords and qwords of two same-byte dwords, and the identity registers.
  void HostSetter(const Budget& budget, Random& random, OpCounts& ops) {
    for (uint64_t n = 0; budget.More(n); ++n) {
      const uint32_t pick = random.Below(8);
      const uint32_t k = random.Below(256);
      if (pick < 4) {
        CheckStatus(LibOstrelPciDevSetConfigDWord(device_, TornOffset(random.Below(kTornCount)), SameBytes(k)),
                    "SetConfigDWord");
        ++ops[kHostConfigSet];
      } else if (pick < 6) {
        const uint64_t value = uint64_t{SameBytes(k)} << 32 | SameBytes(k + 1);
        CheckStatus(LibOstrelPciDevSetConfigQWord(device_, TornOffset(random.Below(kTornCount / 2) * 2), value),
                    "SetConfigQWord");
        ++ops[kHostConfigSet];
      } else {
        const LibOstrelStatus statuses[] = {
            LibOstrelPciDevSetVendorId(device_, static_cast<uint16_t>(0x1AF4 + k)),
            LibOstrelPciDevSetDeviceId(device_, static_cast<uint16_t>(k)),
            LibOstrelPciDevSetRevisionId(device_, static_cast<uint8_t>(k)),
            LibOstrelPciDevSetClassSub(device_, static_cast<uint8_t>(k)),
            LibOstrelPciDevSetClassBase(device_, static_cast<uint8_t>(k)),
            LibOstrelPciDevSetSubSystemVendorId(device_, static_cast<uint16_t>(k)),
            LibOstrelPciDevSetSubSystemId(device_, static_cast<uint16_t>(k)),
            LibOstrelPciDevSetInterruptLine(device_, static_cast<uint8_t>(k)),
            LibOstrelPciDevSetInterruptPin(device_, 1)};
        for (LibOstrelStatus status : statuses) CheckStatus(status, "identity setter");
        ops[kIdentitySet] += std::size(statuses);
      }
    }
  }

  // Host getters of the dedicated dwords, whole qwords over two of them, and the MSI message.
  void HostGetter(const Budget& budget, Random& random, OpCounts& ops) {
    for (uint64_t n = 0; budget.More(n); ++n) {
      const uint32_t pick = random.Below(4);
      if (pick < 2) {
        uint32_t value = 0;
        const uint32_t offset = TornOffset(random.Below(kTornCount));
        CheckStatus(LibOstrelPciDevGetConfigDWord(device_, offset, &value), "GetConfigDWord");
        if (!HasSameBytes(value)) shared_.Problem("host read a torn dword 0x%08x at 0x%x", value, offset);
      } else if (pick == 2) {
        uint64_t value = 0;
        const uint32_t offset = TornOffset(random.Below(kTornCount - 1));
        CheckStatus(LibOstrelPciDevGetConfigQWord(device_, offset, &value), "GetConfigQWord");
        if (!HasSameBytes(static_cast<uint32_t>(value)) || !HasSameBytes(static_cast<uint32_t>(value >> 32))) {
          shared_.Problem("host read a torn qword 0x%016" PRIx64 " at 0x%x", value, offset);
        }
      } else {
        uint64_t address = 0;
        uint32_t data = 0;
        CheckStatus(LibOstrelPciDevGetMsiInterruptInfo(device_, &address, &data), "GetMsiInterruptInfo");
      }
      ++ops[kHostConfigGet];
    }
  }

  // Guest reads of the intercepted BARs, every length the guest can use; each byte must be
  // the one the host's read callback put there.
  void InterceptedReader(const Budget& budget, Random& random, OpCounts& ops) {
    static constexpr uint32_t kLengths[] = {1, 2, 4, 8};
    for (uint64_t n = 0; budget.More(n); ++n) {
      const uint32_t bar = kFirstInterceptedBar + random.Below(2);
      const uint32_t length = kLengths[random.Below(4)];
      const uint64_t offset = random.Below(static_cast<uint32_t>(kBarSize - 8));
      uint8_t data[8];
      std::memset(data, 0xEE, sizeof data);
      Check(HdvSimBarRead(hdv_, bar, offset, length, data), "intercepted read");
      for (uint32_t i = 0; i < length; ++i) {
        if (data[i] != static_cast<uint8_t>(offset & 0xFF)) {
          shared_.Problem("intercepted read of BAR %u at 0x%" PRIx64 " came back unserved", bar, offset);
          break;
        }
      }
      ++ops[kInterceptedRead];
    }
  }

  // Guest writes of same-byte data to the intercepted BARs, and the record re-registered
  // meanwhile with the same callbacks, as a host may do at any time.
  void InterceptedWriter(const Budget& budget, Random& random, OpCounts& ops) {
    static constexpr uint32_t kLengths[] = {1, 2, 4, 8};
    for (uint64_t n = 0; budget.More(n); ++n) {
      if (random.Below(32) == 0) {
        CheckStatus(LibOstrelPciDevMMIOIoRegionOpRegister(device_, static_cast<uint8_t>(random.Below(256)),
                                                          &WriteCallback, &ReadCallback, &shared_),
                    "IoRegionOpRegister");
        ++ops[kIoOpsRegister];
        continue;
      }
      const uint32_t bar = kFirstInterceptedBar + random.Below(2);
      const uint32_t length = kLengths[random.Below(4)];
      uint8_t data[8];
      std::memset(data, static_cast<int>(random.Below(256)), sizeof data);
      Check(HdvSimBarWrite(hdv_, bar, random.Below(static_cast<uint32_t>(kBarSize - 8)), length, data),
            "intercepted write");
      ++ops[kInterceptedWrite];
    }
  }

  // The guest's MSI message; the configuration writer turns MSI off and on meanwhile, so a
  // delivery is either taken or refused by the simulator, and each is counted.
  void MsiDeliverer(const Budget& budget, Random&, OpCounts& ops) {
    for (uint64_t n = 0; budget.More(n); ++n) {
      const LibOstrelStatus status = LibOstrelPciDevDeliverMsiInterrupt(device_, 0xFEE00000u, 0x41);
      if (status == LibOstrelStatusSuccess) {
        ++ops[kMsiDelivery];
      } else if (status == LibOstrelStatusGuestAccessFailed) {
        ++ops[kMsiRefused];
      } else {
        CheckStatus(status, "DeliverMsiInterrupt");
      }
    }
  }

  // Guest memory of its own: copies in and out, and apertures written and read back.
  void GuestMemoryUser(uint32_t slot, const Budget& budget, Random& random, OpCounts& ops) {
    const uint64_t base = 0x200000 + uint64_t{slot} * 0x40000;
    for (uint64_t n = 0; budget.More(n); ++n) {
      const uint64_t gpa = base + random.Below(0x3F000);
      uint8_t out[64];
      std::memset(out, static_cast<int>(n & 0xFF), sizeof out);
      if (random.Below(4) != 0) {
        uint8_t back[64] = {};
        CheckStatus(LibOstrelPciDevWriteGuestMemory(device_, gpa, sizeof out, out), "WriteGuestMemory");
        CheckStatus(LibOstrelPciDevReadGuestMemory(device_, gpa, sizeof back, back), "ReadGuestMemory");
        if (std::memcmp(out, back, sizeof out) != 0) shared_.Problem("guest memory at 0x%" PRIx64 " changed", gpa);
        ops[kGuestMemory] += 2;
        continue;
      }
      void* aperture = nullptr;
      if (CheckStatus(LibOstrelPciDevPhysicalMemoryGetAddr(device_, gpa, 0x1000, &aperture), "PhysicalMemoryGetAddr")) {
        std::memcpy(aperture, out, sizeof out);
        uint8_t back[64] = {};
        CheckStatus(LibOstrelPciDevReadGuestMemory(device_, gpa, sizeof back, back), "ReadGuestMemory");
        if (std::memcmp(out, back, sizeof out) != 0) shared_.Problem("aperture write at 0x%" PRIx64 " lost", gpa);
        CheckStatus(LibOstrelPciDevPhysicalMemoryFreeMappedAddr(device_, aperture), "PhysicalMemoryFreeMappedAddr");
      }
      ops[kAperture] += 2;
    }
  }

  // Library-owned regions on a BAR that this thread alone uses: it keeps its own picture of the
  // map, and checks that the guest sees what the host wrote into each new region.
  void OwnedBarRegions(uint8_t bar, const Budget& budget, Random& random, OpCounts& ops, size_t& regions_left) {
    constexpr uint32_t kSlots = 4;
    std::array<bool, kSlots> present{};
    for (uint64_t n = 0; budget.More(n); ++n) {
      const uint32_t slot = random.Below(kSlots);
      const uint64_t offset = uint64_t{slot} * 0x4000;
      if (present[slot] && random.Below(2) == 0) {
        const LibOstrelStatus status = offset == 0 ? LibOstrelPciDevMMIOMemRegionDestroy(device_, bar)
                                                   : LibOstrelPciDevMMIOMemRegionDestroyEx(device_, bar, offset);
        CheckStatus(status, "MMIOMemRegionDestroy");
        present[slot] = false;
        ++ops[kRegionDestroy];
        continue;
      }
      void* memory = nullptr;
      const uint64_t size = 0x1000 * (1 + random.Below(4));
      const LibOstrelStatus status = offset == 0 ? LibOstrelPciDevMMIOMemRegionCreate(device_, bar, size, &memory)
                                                 : LibOstrelPciDevMMIOMemRegionCreateEx(device_, bar, offset, size, &memory);
      ++ops[kRegionCreate];
      present[slot] = CheckStatus(status, "MMIOMemRegionCreate");
      if (!present[slot]) continue;
      const uint32_t pattern = SameBytes(static_cast<uint32_t>(n) + 1);
      std::memcpy(static_cast<uint8_t*>(memory) + size - 4, &pattern, sizeof pattern);
      uint32_t seen = 0;
      Check(HdvSimBarRead(hdv_, bar, offset + size - 4, sizeof seen, &seen), "guest read of a region");
      if (seen != pattern) shared_.Problem("guest saw 0x%08x in BAR %u region at 0x%" PRIx64, seen, bar, offset);
    }
    regions_left = 0;
    for (bool is_present : present) regions_left += is_present ? 1 : 0;
  }

  // Library-owned regions on a BAR that several threads use: one page per slot, so a region is
  // only ever replaced, never overlapped.
  void SharedBarRegions(const Budget& budget, Random& random, OpCounts& ops) {
    for (uint64_t n = 0; budget.More(n); ++n) {
      const uint64_t offset = uint64_t{random.Below(8)} * 0x1000;
      if (random.Below(2) == 0) {
        CheckStatus(LibOstrelPciDevMMIOMemRegionDestroyEx(device_, kSharedBar, offset), "MMIOMemRegionDestroyEx");
        ++ops[kRegionDestroy];
      } else {
        void* memory = nullptr;
        CheckStatus(LibOstrelPciDevMMIOMemRegionCreateEx(device_, kSharedBar, offset, 0x1000, &memory),
                    "MMIOMemRegionCreateEx");
        ++ops[kRegionCreate];
      }
    }
  }

  // Caller-supplied regions, two sections of the test's own mapped and unmapped in turn.
  void CallerSuppliedRegions(const Budget& budget, Random& random, OpCounts& ops) {
    struct Caller {
      platform::Section section;
      platform::View view;
    };
    std::array<Caller, 2> callers;
    for (Caller& caller : callers) {
      uint32_t error = 0;
      caller.section = platform::Section::CreatePagingFile(0x2000, &error);
      caller.view = platform::View::MapWhole(caller.section, &error);
      if (!caller.view) return shared_.Problem("no caller section, error %u", error);
    }
    for (uint64_t n = 0; budget.More(n); ++n) {
      const uint32_t slot = random.Below(2);
      const uint64_t offset = uint64_t{slot} * 0x8000;
      if (random.Below(2) == 0) {
        CheckStatus(LibOstrelPciDevMMIOMemRegionDestroyEx(device_, kCallerSuppliedBar, offset), "MMIOMemRegionDestroyEx");
        ++ops[kRegionDestroy];
      } else {
        CheckStatus(LibOstrelPciDevMMIOMemRegionCreateWithHandle(device_, kCallerSuppliedBar, offset, 0x2000,
                                                                 callers[slot].view.address(),
                                                                 callers[slot].section.handle()),
                    "MMIOMemRegionCreateWithHandle");
        ++ops[kRegionCreate];
      }
    }
    // The sections outlive their ranges.
    LibOstrelPciDevMMIOMemRegionDestroyEx(device_, kCallerSuppliedBar, 0);
    LibOstrelPciDevMMIOMemRegionDestroyEx(device_, kCallerSuppliedBar, 0x8000);
  }

  bool Check(HRESULT hr, const char* what) {
    if (hr >= 0) return true;
    shared_.Problem("%s failed (0x%x)", what, static_cast<unsigned>(hr));
    return false;
  }
  bool CheckStatus(LibOstrelStatus status, const char* what) {
    if (status == LibOstrelStatusSuccess) return true;
    shared_.Problem("%s answered status %d", what, static_cast<int>(status));
    return false;
  }

  Shared shared_;
  LibOstrelPciDev* device_ = nullptr;
  HDV_DEVICE hdv_ = nullptr;
};

TEST_F(ConcurrencyStress, EveryKindOfCallAtOnceLeavesTheDeviceWholeAndInStepWithHdv) {
  const Budget budget(StressOperationsPerThread(), std::chrono::seconds(StressSeconds()));
  size_t owned_regions[2] = {};
  std::vector<std::function<void(Random&, OpCounts&)>> workers = {
      [&](Random& r, OpCounts& o) { GuestConfigWriter(budget, r, o); },
      [&](Random& r, OpCounts& o) { GuestConfigWriter(budget, r, o); },
      [&](Random& r, OpCounts& o) { GuestConfigReader(budget, r, o); },
      [&](Random& r, OpCounts& o) { HostSetter(budget, r, o); },
      [&](Random& r, OpCounts& o) { HostGetter(budget, r, o); },
      [&](Random& r, OpCounts& o) { InterceptedReader(budget, r, o); },
      [&](Random& r, OpCounts& o) { InterceptedWriter(budget, r, o); },
      [&](Random& r, OpCounts& o) { InterceptedWriter(budget, r, o); },
      [&](Random& r, OpCounts& o) { MsiDeliverer(budget, r, o); },
      [&](Random& r, OpCounts& o) { GuestMemoryUser(0, budget, r, o); },
      [&](Random& r, OpCounts& o) { GuestMemoryUser(1, budget, r, o); },
      [&](Random& r, OpCounts& o) { OwnedBarRegions(0, budget, r, o, owned_regions[0]); },
      [&](Random& r, OpCounts& o) { OwnedBarRegions(1, budget, r, o, owned_regions[1]); },
      [&](Random& r, OpCounts& o) { SharedBarRegions(budget, r, o); },
      [&](Random& r, OpCounts& o) { SharedBarRegions(budget, r, o); },
      [&](Random& r, OpCounts& o) { CallerSuppliedRegions(budget, r, o); },
  };

  std::vector<OpCounts> counts(workers.size(), OpCounts{});
  StartLine start_together(static_cast<int>(workers.size()));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < workers.size(); ++i) {
    threads.emplace_back([&, i] {
      Random random(i + 1);
      start_together.ArriveAndWait();
      workers[i](random, counts[i]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  LibOstrelRegisterLogFn(nullptr);

  OpCounts total{};
  for (const OpCounts& c : counts)
    for (size_t op = 0; op < kOpCount; ++op) total[op] += c[op];
  uint64_t operations = 0;
  for (uint64_t n : total) operations += n;
  std::printf("[stress] threads=%zu operations=%" PRIu64 " log_lines=%" PRIu64 "\n", workers.size(), operations,
              shared_.log_lines[1] + shared_.log_lines[2] + shared_.log_lines[3] + shared_.log_lines[4]);
  for (size_t op = 0; op < kOpCount; ++op) std::printf("[stress]   %s=%" PRIu64 "\n", kOpNames[op], total[op]);

  {
    std::lock_guard lock(shared_.problems_mutex);
    for (const std::string& problem : shared_.problems) ADD_FAILURE() << problem;
  }
  EXPECT_EQ(shared_.problem_count.load(), 0u);

  // Nothing lost on the way to the host or to HDV.
  EXPECT_EQ(shared_.read_callbacks.load(), total[kInterceptedRead]);
  EXPECT_EQ(shared_.write_callbacks.load(), total[kInterceptedWrite]);
  EXPECT_EQ(shared_.first_writes.load(), total[kInterceptedWrite] > 0 ? 1u : 0u);
  EXPECT_EQ(shared_.starts.load(), 1u);
  EXPECT_EQ(HdvSimInterruptCount(), total[kMsiDelivery]);
  EXPECT_EQ(HdvSimRefusedInterruptCount(), total[kMsiRefused]);
  EXPECT_EQ(HdvSimApertureCount(), 0u);
  EXPECT_EQ(shared_.log_lines[0].load(), 0u) << "lines of an unknown level";
  EXPECT_GT(shared_.log_lines[3].load() + shared_.log_lines[4].load(), 0u);

  // The region maps and HDV agree, BAR by BAR, and the owned BARs hold what their thread made.
  for (uint8_t bar = 0; bar < LIBOSTREL_BAR_COUNT; ++bar) {
    SCOPED_TRACE(::testing::Message() << "BAR " << unsigned{bar});
    EXPECT_EQ(pci().RegionCount(bar), HdvSimRangeCount(hdv_, bar));
  }
  EXPECT_EQ(pci().RegionCount(0), owned_regions[0]);
  EXPECT_EQ(pci().RegionCount(1), owned_regions[1]);
  EXPECT_EQ(pci().RegionCount(kCallerSuppliedBar), 0u);
  EXPECT_EQ(pci().RegionCount(4) + pci().RegionCount(5), 0u);

  for (uint32_t i = 0; i < kTornCount; ++i) {
    uint32_t value = 0;
    LibOstrelPciDevGetConfigDWord(device_, TornOffset(i), &value);
    EXPECT_TRUE(HasSameBytes(value)) << std::hex << value;
  }

  ASSERT_EQ(HdvSimPowerOff(hdv_), HDV_S_OK);
  EXPECT_EQ(LibOstrelDeletePciDev(device_), LibOstrelStatusSuccess);
  device_ = nullptr;
  EXPECT_EQ(HdvSimTotalRangeCount(), 0u);
}

}  // namespace
}  // namespace libostrel::testing
