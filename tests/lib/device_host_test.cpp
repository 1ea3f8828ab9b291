// The process-wide device host: creation guard, refusal and retry, implicit creation, deletion.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/device_fixture.h"
#include "support/log_capture.h"

namespace libostrel::testing {
namespace {

constexpr HRESULT kRefused = static_cast<HRESULT>(0x80004005);

class DeviceHostTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProcessState(); }
  void TearDown() override { ResetProcessState(); }

  static uint32_t HostCreations() { return HdvSimJournalCountOf("HdvInitializeDeviceHost"); }
  static std::wstring RefusalLine(HRESULT hr, void* hcs) {
    return Format(L"[libostrel] HdvInitializeDeviceHost failed(0x%x), hcs_system(%p)", static_cast<unsigned>(hr), hcs);
  }
};

TEST_F(DeviceHostTest, SecondCreationDoesNotAskHdvAgain) {
  EXPECT_EQ(LibOstrelNewDeviceHost(kHcsSystem), LibOstrelStatusSuccess);
  EXPECT_EQ(LibOstrelNewDeviceHost(reinterpret_cast<void*>(0x999)), LibOstrelStatusSuccess);
  EXPECT_EQ(HostCreations(), 1u);
  EXPECT_EQ(HdvSimHostCount(), 1u);
}

TEST_F(DeviceHostTest, RefusalIsLoggedAndTheNextCallAsksAgain) {
  LogCapture log(3);
  ASSERT_EQ(HdvSimInjectFault("HdvInitializeDeviceHost", kRefused, 1), HDV_S_OK);
  EXPECT_EQ(LibOstrelNewDeviceHost(kHcsSystem), LibOstrelStatusDeviceHostUnavailable);
  EXPECT_EQ(log.texts(), std::vector<std::wstring>{RefusalLine(kRefused, kHcsSystem)});
  EXPECT_EQ(log.lines()[0].level, LibOstrelLogLevelError);
  EXPECT_EQ(LibOstrelNewDeviceHost(kHcsSystem), LibOstrelStatusSuccess);
  EXPECT_EQ(HostCreations(), 2u);
  EXPECT_EQ(HdvSimHostCount(), 1u);
}

TEST_F(DeviceHostTest, NewPciDevCreatesTheHostItselfAndReportsARefusal) {
  LogCapture log(3);
  ASSERT_EQ(HdvSimInjectFault("HdvInitializeDeviceHost", kRefused, 1), HDV_S_OK);
  auto* const untouched = reinterpret_cast<LibOstrelPciDev*>(0x1);
  LibOstrelPciDev* device = untouched;
  EXPECT_EQ(LibOstrelNewPciDev(&device, kHcsSystem, &kClassId, &kInstanceId), LibOstrelStatusDeviceHostUnavailable);
  EXPECT_EQ(device, untouched);
  EXPECT_TRUE(log.Contains(RefusalLine(kRefused, kHcsSystem)));

  // The refusal cleared the guard: the next device creates the host from its own handle.
  ASSERT_EQ(LibOstrelNewPciDev(&device, kHcsSystem, &kClassId, &kInstanceId), LibOstrelStatusSuccess);
  EXPECT_EQ(HdvSimHostCount(), 1u);
  EXPECT_EQ(HostCreations(), 2u);
  LibOstrelDeletePciDev(device);
}

TEST_F(DeviceHostTest, DeleteWithoutHostDoesNothingAndDeletionAllowsANewHost) {
  LibOstrelDeleteDeviceHost();
  EXPECT_EQ(HdvSimJournalCountOf("HdvTeardownDeviceHost"), 0u);

  ASSERT_EQ(LibOstrelNewDeviceHost(kHcsSystem), LibOstrelStatusSuccess);
  LibOstrelDeleteDeviceHost();
  EXPECT_EQ(HdvSimJournalCountOf("HdvTeardownDeviceHost"), 1u);
  EXPECT_EQ(HdvSimHostCount(), 0u);
  LibOstrelDeleteDeviceHost();
  EXPECT_EQ(HdvSimJournalCountOf("HdvTeardownDeviceHost"), 1u);

  LibOstrelPciDev* device = nullptr;
  ASSERT_EQ(LibOstrelNewPciDev(&device, kHcsSystem, &kClassId, &kInstanceId), LibOstrelStatusSuccess);
  EXPECT_EQ(HostCreations(), 2u);
  EXPECT_EQ(HdvSimHostCount(), 1u);
  LibOstrelDeletePciDev(device);
}

// Two deletions at once: exactly one of them hands the host to HDV's teardown, and the other
// finds no host; a second teardown of one handle is what the real HDV would see as a freed handle.
TEST_F(DeviceHostTest, ConcurrentDeletionsTearTheHostDownOnce) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(LibOstrelNewDeviceHost(kHcsSystem), LibOstrelStatusSuccess);
    const uint32_t teardowns_before = HdvSimJournalCountOf("HdvTeardownDeviceHost");
    std::atomic<int> ready{0};
    auto delete_host = [&] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      LibOstrelDeleteDeviceHost();
    };
    std::thread first(delete_host);
    std::thread second(delete_host);
    first.join();
    second.join();
    ASSERT_EQ(HdvSimJournalCountOf("HdvTeardownDeviceHost") - teardowns_before, 1u) << "round " << round;
    ASSERT_EQ(HdvSimHostCount(), 0u) << "round " << round;
  }
}

TEST_F(DeviceHostTest, ConcurrentCreatorsMakeExactlyOneHost) {
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  std::vector<LibOstrelPciDev*> devices(kThreads, nullptr);
  std::vector<LibOstrelStatus> statuses(kThreads, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      statuses[i] = i % 2 == 0 ? LibOstrelNewDeviceHost(kHcsSystem)
                               : LibOstrelNewPciDev(&devices[i], kHcsSystem, &kClassId, &kInstanceId);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(HostCreations(), 1u);
  EXPECT_EQ(HdvSimHostCount(), 1u);
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      EXPECT_EQ(statuses[i], LibOstrelStatusSuccess);
    } else if (statuses[i] == LibOstrelStatusSuccess) {
      EXPECT_NE(devices[i], nullptr);
      LibOstrelDeletePciDev(devices[i]);
    } else {
      // Found the creation still running: no host yet, so no device.
      EXPECT_EQ(statuses[i], LibOstrelStatusDeviceHostUnavailable);
      EXPECT_EQ(devices[i], nullptr);
    }
  }
}

}  // namespace
}  // namespace libostrel::testing
