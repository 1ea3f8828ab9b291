// Callback records replaced while HDV calls through them: every call must pair a callback with
// the context registered together with it, never with another registration's or with null.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "hdvsim.h"
#include "libostrel/libostrel.h"
#include "stress_budget.h"
#include "support/callback_table_guest.h"
#include "support/device_fixture.h"

namespace libostrel::testing {
namespace {

// A context the callbacks recognise: each callback knows which tag it was registered with.
struct Tag {
  int id;
  std::atomic<uint64_t> calls{0};
};
Tag g_tag_a{1};
Tag g_tag_b{2};
std::atomic<uint64_t> g_mismatches{0};

void Expect(void* context, const Tag& tag) {
  if (context != &tag) {
    g_mismatches.fetch_add(1, std::memory_order_relaxed);
  } else {
    g_tag_a.calls.fetch_add(tag.id == 1 ? 1 : 0, std::memory_order_relaxed);
    g_tag_b.calls.fetch_add(tag.id == 2 ? 1 : 0, std::memory_order_relaxed);
  }
}

int32_t ReadA(LibOstrelPciDev*, void* context, uint8_t, uint64_t, uint8_t* data, uint32_t length) {
  Expect(context, g_tag_a);
  std::memset(data, 0xA, length);
  return 0;
}
int32_t ReadB(LibOstrelPciDev*, void* context, uint8_t, uint64_t, uint8_t* data, uint32_t length) {
  Expect(context, g_tag_b);
  std::memset(data, 0xB, length);
  return 0;
}
void StartA(LibOstrelPciDev*, void* context) { Expect(context, g_tag_a); }
void StopA(LibOstrelPciDev*, void* context) { Expect(context, g_tag_a); }

constexpr uint32_t kBarMask = 0xFFFF0000u;  // a 64 KiB memory BAR

class CallbackRecordStress : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    g_mismatches = 0;
    g_tag_a.calls = 0;
    g_tag_b.calls = 0;
    ASSERT_EQ(LibOstrelPciDevSetBaseAddressRaw(device_, 0, kBarMask), LibOstrelStatusSuccess);
    hdv_ = Register();
    ASSERT_NE(hdv_, nullptr);
  }

  // Runs call() over and over on two threads and change() on this one, until there were at
  // least `changes` changes and `calls` calls on each thread that call() counted by answering
  // true (or the time limit passed).
  template <class Change, class Call>
  void Race(uint64_t changes, uint64_t calls, Change change, Call call) {
    StartLine started(3);
    std::atomic<int> callers_short{2};
    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
      callers.emplace_back([&] {
        started.ArriveAndWait();
        for (uint64_t n = 0; !done.load(std::memory_order_relaxed);) {
          if (call() && ++n == calls) callers_short.fetch_sub(1);
        }
      });
    }
    started.ArriveAndWait();
    const Budget time_limit(UINT64_MAX, std::chrono::seconds(StressSeconds()));
    for (uint64_t n = 0; (n < changes || callers_short.load() > 0) && time_limit.More(n); ++n) change(n);
    done = true;
    for (auto& caller : callers) caller.join();
  }

  HDV_DEVICE hdv_ = nullptr;
};

TEST_F(CallbackRecordStress, SwappedReadCallbacksKeepTheirContexts) {
  ASSERT_EQ(HdvSimPowerOn(hdv_), HDV_S_OK);
  // Registered before the race, so that readers that run ahead of the first change count too.
  LibOstrelPciDevMMIOIoRegionOpRegister(device_, 0, nullptr, &ReadA, &g_tag_a);
  // A read's window between its loads is a few instructions: many changes are needed to hit it.
  Race(50 * StressOperationsPerThread(), StressOperationsPerThread(),
      [&](uint64_t n) {
        switch (n % 3) {
          case 0: LibOstrelPciDevMMIOIoRegionOpRegister(device_, 0, nullptr, &ReadA, &g_tag_a); break;
          case 1: LibOstrelPciDevMMIOIoRegionOpRegister(device_, 0, nullptr, &ReadB, &g_tag_b); break;
          default: LibOstrelPciDevMMIOIoRegionOpUnRegister(device_, 0); break;
        }
      },
      [&] {
        // Through the table, as HDV's access threads call it: the tightest loop gives the
        // changes the most chances to fall between a read's loads.
        uint32_t value = 0;
        PciDevice::callback_table()->ReadInterceptedMemory(HdvContext(device_), HDV_PCI_BAR0, 0x10, sizeof value,
                                                           reinterpret_cast<uint8_t*>(&value));
        return true;
      });
  EXPECT_EQ(g_mismatches.load(), 0u) << "reads ran a callback with another registration's context";
  EXPECT_GT(g_tag_a.calls.load() + g_tag_b.calls.load(), 0u);
  EXPECT_EQ(HdvSimPowerOff(hdv_), HDV_S_OK);
}

TEST_F(CallbackRecordStress, LifeCycleUnregisteredWhileHdvStartsAndStops) {
  LibOstrelPciDevLifeCycleOpRegister(device_, &StartA, nullptr, &StopA, &g_tag_a);
  Race(StressOperationsPerThread(), StressOperationsPerThread() / 4,
      [&](uint64_t n) {
        if (n % 2 == 0) {
          LibOstrelPciDevLifeCycleOpRegister(device_, &StartA, nullptr, &StopA, &g_tag_a);
        } else {
          LibOstrelPciDevLifeCycleOpUnregister(device_);
        }
      },
      [&] {
        // Two power threads: one of them may find the device busy; only whole cycles count.
        if (HdvSimPowerOn(hdv_) != HDV_S_OK) return false;
        HdvSimPowerOff(hdv_);
        return true;
      });
  EXPECT_EQ(g_mismatches.load(), 0u) << "start or stop ran with a context that was not registered with it";
  EXPECT_GT(g_tag_a.calls.load(), 0u);
}

// A read callback in flight while its device is deleted registers records again and again
// until the device answers as gone. A registration that began before the gone answers were
// published and ends after must not replace them: the deleted device would call the host again.
struct DeletionRound {
  std::atomic<bool> read_began{false};
  std::atomic<bool> unregistered{false};
  std::atomic<uint64_t> calls_after_deletion{0};
};

void CountIfDeleted(void* context) {
  auto& round = *static_cast<DeletionRound*>(context);
  if (round.unregistered.load()) round.calls_after_deletion.fetch_add(1);
}
int32_t LateRead(LibOstrelPciDev*, void* context, uint8_t, uint64_t, uint8_t*, uint32_t) {
  CountIfDeleted(context);
  return 0;
}
void LateLifeCycle(LibOstrelPciDev*, void* context) { CountIfDeleted(context); }
void MarkUnregistered(LibOstrelPciDev*, void* context) { static_cast<DeletionRound*>(context)->unregistered = true; }

int32_t RegisterUntilGone(LibOstrelPciDev* device, void* context, uint8_t, uint64_t, uint8_t*, uint32_t) {
  static_cast<DeletionRound*>(context)->read_began = true;
  for (uint32_t value = 0; value != 0xFFFFFFFFu;) {
    LibOstrelPciDevMMIOIoRegionOpRegister(device, 0, nullptr, &LateRead, context);
    LibOstrelPciDevLifeCycleOpRegister(device, &LateLifeCycle, &LateLifeCycle, &LateLifeCycle, context);
    TableConfigRead(device, 0, &value);
  }
  return 0;
}

TEST_F(CallbackRecordStress, RecordsRegisteredDuringDeletionDoNotReplaceTheGoneAnswers) {
  // A registration overlaps the publication in about every other round; a few hundred rounds suffice.
  const Budget budget(StressOperationsPerThread() / 40, std::chrono::seconds(StressSeconds()));
  uint64_t rounds = 0;
  uint64_t late_records = 0;
  for (; budget.More(rounds); ++rounds) {
    // Parked devices keep their memory until their host goes: a new host now and then.
    if (rounds % 256 == 255) LibOstrelDeleteDeviceHost();
    LibOstrelGuid instance_id = kInstanceId;
    instance_id.Data1 += static_cast<uint32_t>(rounds + 1);
    LibOstrelPciDev* device = nullptr;
    ASSERT_EQ(LibOstrelNewPciDev(&device, kHcsSystem, &kClassId, &instance_id), LibOstrelStatusSuccess);
    DeletionRound round;
    LibOstrelPciDevMMIOIoRegionOpRegister(device, 0, nullptr, &RegisterUntilGone, &round);
    LibOstrelRegisterDesc desc = MakeDesc(nullptr, &MarkUnregistered);
    ASSERT_EQ(LibOstrelPciDevRegister(device, &desc, &round), LibOstrelStatusSuccess);

    std::thread reader([&] {
      uint32_t value = 0;
      PciDevice::callback_table()->ReadInterceptedMemory(HdvContext(device), HDV_PCI_BAR0, 0, sizeof value,
                                                         reinterpret_cast<uint8_t*>(&value));
    });
    while (!round.read_began.load()) std::this_thread::yield();
    EXPECT_EQ(LibOstrelDeletePciDev(device), LibOstrelStatusSuccess);
    reader.join();

    // The deleted device, as HDV may still call it: every record it meets must be a gone answer.
    const auto* table = PciDevice::callback_table();
    uint32_t value = 0;
    table->ReadInterceptedMemory(HdvContext(device), HDV_PCI_BAR0, 0, sizeof value, reinterpret_cast<uint8_t*>(&value));
    table->WriteInterceptedMemory(HdvContext(device), HDV_PCI_BAR0, 0, sizeof value, reinterpret_cast<uint8_t*>(&value));
    table->Start(HdvContext(device));
    table->Stop(HdvContext(device));
    if (value != 0xFFFFFFFFu || round.calls_after_deletion.load() != 0) ++late_records;
  }
  EXPECT_EQ(late_records, 0u) << "in " << rounds << " rounds, a record registered during deletion outlived it";
}

}  // namespace
}  // namespace libostrel::testing
