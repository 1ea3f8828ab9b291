// Log lines written while the library holds a lock: delivered after the release, unchanged and
// in order, so that log callbacks reaching into other devices and regions cannot deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/pci_device.h"
#include "hdvsim.h"
#include "libostrel/libostrel.h"
#include "support/callback_table_guest.h"
#include "support/device_fixture.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace libostrel::testing {
namespace {

constexpr LibOstrelGuid kOtherInstanceId = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 5, 5, 5, 5}};

// The host code of these tests runs under a lock of the library (on_registered under the
// device mutex, first_write under the first-write guard) and makes calls that log.
struct HostCode {
  std::atomic<bool> returned{false};
};

std::mutex g_lines_mutex;
std::vector<std::pair<std::wstring, bool>> g_lines;  // text, and whether the host code had returned
HostCode* g_host_code = nullptr;

void RecordWithHostCodeState(uint32_t, const wchar_t* text) {
  std::lock_guard lock(g_lines_mutex);
  g_lines.emplace_back(text, g_host_code->returned.load());
}

std::wstring SubSystemLine(LibOstrelPciDev* device, unsigned value) {
  return Format(L"[libostrel] LibOstrelPciDevSetSubSystemId was called, pci instance(%p), sub_system_id(0x%x)",
                static_cast<void*>(device), value);
}

// Three calls that each write a level-3 line; the region's line comes from under a BAR mutex
// nested inside the lock the host code already runs under.
void CallsThatLog(LibOstrelPciDev* device) {
  void* address = nullptr;
  LibOstrelPciDevSetSubSystemId(device, 1);
  EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreateEx(device, 1, 0, 0x1000, &address), LibOstrelStatusSuccess);
  LibOstrelPciDevSetSubSystemId(device, 2);
}

class DeferredLogTest : public DeviceTest {
 protected:
  void TearDown() override {
    LibOstrelRegisterLogFn(nullptr);
    DeviceTest::TearDown();
  }
};

TEST_F(DeferredLogTest, LinesOfHostCodeUnderALockArriveAfterItInOrderAndUnchanged) {
  const LibOstrelRegisteredFn on_registered = [](LibOstrelPciDev* device, void* context, uint8_t*) {
    CallsThatLog(device);
    static_cast<HostCode*>(context)->returned = true;
  };
  const LibOstrelLifeCycleFn first_write = [](LibOstrelPciDev* device, void* context) {
    CallsThatLog(device);
    static_cast<HostCode*>(context)->returned = true;
  };
  struct Case {
    const char* name;
    bool through_first_write;
  };
  for (const Case& c : {Case{"on_registered", false}, Case{"first_write", true}}) {
    SCOPED_TRACE(c.name);
    LibOstrelDeletePciDev(device_);
    ResetProcessState();  // HDV keeps the deleted device's instance
    ASSERT_EQ(LibOstrelNewPciDev(&device_, kHcsSystem, &kClassId, &kInstanceId), LibOstrelStatusSuccess);
    HostCode host_code;
    g_host_code = &host_code;
    g_lines.clear();
    LibOstrelSetOstrelLoggerLevel(LibOstrelLogLevelInfo);
    if (c.through_first_write) {
      Register();
      ASSERT_EQ(LibOstrelPciDevLifeCycleOpRegister(device_, nullptr, first_write, nullptr, &host_code),
                LibOstrelStatusSuccess);
      LibOstrelRegisterLogFn(&RecordWithHostCodeState);
      const uint8_t byte = 0x5A;
      EXPECT_EQ(PciDevice::callback_table()->WriteInterceptedMemory(HdvContext(device_), HDV_PCI_BAR0, 0, 1, &byte),
                HDV_S_OK);
    } else {
      LibOstrelRegisterLogFn(&RecordWithHostCodeState);
      Register(MakeDesc(on_registered), &host_code);
    }
    LibOstrelRegisterLogFn(nullptr);

    ASSERT_GE(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0].first, SubSystemLine(device_, 1));
    EXPECT_EQ(g_lines[1].first.rfind(L"[libostrel] [PciDevice] CreateMmioRegionMappings 1 0 1 ", 0), 0u)
        << "the region's line comes second";
    EXPECT_EQ(g_lines[2].first, SubSystemLine(device_, 2));
    if (!c.through_first_write) {
      ASSERT_EQ(g_lines.size(), 4u);
      EXPECT_EQ(g_lines[3].first, L"[libostrel] RegisterDevice success");
    }
    for (const auto& [text, after_host_code] : g_lines) {
      EXPECT_TRUE(after_host_code) << "delivered while the host code still held the lock: " << ::testing::PrintToString(text);
    }
  }
}

// ---- Log callbacks that reach into another device or region ----

// Which device this thread's log callback reads, and whether it has done so already.
thread_local LibOstrelPciDev* t_read_in_callback = nullptr;
thread_local bool t_done = false;
Meeting* g_meeting = nullptr;

// On the first line of a thread that has a device to read: meets the other thread, so both
// are inside their callbacks at once, then reads that device's configuration.
void MeetThenReadConfiguration(uint32_t, const wchar_t*) {
  if (t_read_in_callback == nullptr || t_done) return;
  t_done = true;
  g_meeting->Arrive();
  uint32_t value = 0;
  EXPECT_EQ(LibOstrelPciDevGetConfigDWord(t_read_in_callback, 0, &value), LibOstrelStatusSuccess);
}

// A guest write at 0x40 on each of two devices, each thread's callback reading the other
// device: with the MSI line delivered under the device mutex, each waits for the other's mutex.
TEST_F(DeferredLogTest, MsiLinesOfTwoDevicesWithCallbacksReadingTheOtherDevice) {
  LibOstrelPciDev* other = nullptr;
  ASSERT_EQ(LibOstrelNewPciDev(&other, kHcsSystem, &kClassId, &kOtherInstanceId), LibOstrelStatusSuccess);
  Meeting meeting;
  g_meeting = &meeting;
  LibOstrelSetOstrelLoggerLevel(LibOstrelLogLevelInfo);
  LibOstrelRegisterLogFn(&MeetThenReadConfiguration);
  RunOrFailOnDeadlock("two MSI writes with cross-reading log callbacks", [&] {
    auto write_msi_control = [](LibOstrelPciDev* written, LibOstrelPciDev* read) {
      t_read_in_callback = read;
      EXPECT_EQ(TableConfigWrite(written, 0x40, 0x00810005), HDV_S_OK);
      EXPECT_TRUE(t_done) << "the MSI line did not arrive";
    };
    std::thread first(write_msi_control, device_, other);
    std::thread second(write_msi_control, other, device_);
    first.join();
    second.join();
  });
  LibOstrelRegisterLogFn(nullptr);
  LibOstrelDeletePciDev(other);
}

// A region line on one thread whose callback reads the device, while on_registered of the same
// device, under the device mutex, creates a region on that BAR: with the line delivered under
// the BAR mutex, the two threads take the two mutexes in opposite orders.
TEST_F(DeferredLogTest, RegionLineCallbackReadingTheDeviceBesideOnRegisteredCreatingARegion) {
  struct Scenario {
    Meeting registered;  // on_registered has begun, with the device mutex held
    Meeting line_seen;   // the other thread's region line has reached its callback
  } scenario;
  Meeting& line_seen = scenario.line_seen;
  g_meeting = &line_seen;
  const LibOstrelRegisteredFn create_region = [](LibOstrelPciDev* device, void* context, uint8_t*) {
    auto* s = static_cast<Scenario*>(context);
    s->registered.Arrive();
    s->line_seen.Arrive();
    void* address = nullptr;
    EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreateEx(device, 0, 0x1000, 0x1000, &address), LibOstrelStatusSuccess);
  };
  LibOstrelSetOstrelLoggerLevel(LibOstrelLogLevelInfo);
  LibOstrelRegisterLogFn(&MeetThenReadConfiguration);
  RunOrFailOnDeadlock("a region line's callback beside on_registered creating a region", [&] {
    std::thread registering([&] { Register(MakeDesc(create_region), &scenario); });
    std::thread mapping([&] {
      t_read_in_callback = device_;
      scenario.registered.Arrive();
      void* address = nullptr;
      EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreate(device_, 0, 0x1000, &address), LibOstrelStatusSuccess);
      EXPECT_TRUE(t_done) << "the region line did not arrive";
    });
    registering.join();
    mapping.join();
  });
  LibOstrelRegisterLogFn(nullptr);
  EXPECT_EQ(PciDevice::FromHandle(device_)->RegionCount(0), 2u);
}

// The region line of BAR 0 reaches a callback that creates a second region on BAR 0 of the same
// device: with the line delivered under that BAR's mutex, which is not recursive, the thread
// would wait for itself.
LibOstrelPciDev* g_device_of_line = nullptr;
std::atomic<int> g_nested_creations{0};

void CreateRegionOnTheSameBar(uint32_t, const wchar_t* text) {
  if (std::wstring(text).rfind(L"[libostrel] [PciDevice] CreateMmioRegionMappings 0 0 ", 0) != 0) return;
  ++g_nested_creations;
  void* address = nullptr;
  EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreateEx(g_device_of_line, 0, 0x1000, 0x1000, &address),
            LibOstrelStatusSuccess);
}

TEST_F(DeferredLogTest, RegionLineCallbackCreatingARegionOnTheSameBar) {
  Register();
  g_device_of_line = device_;
  g_nested_creations = 0;
  LibOstrelSetOstrelLoggerLevel(LibOstrelLogLevelInfo);
  LibOstrelRegisterLogFn(&CreateRegionOnTheSameBar);
  RunOrFailOnDeadlock("a region line's callback creating a region on the same BAR", [&] {
    void* address = nullptr;
    EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreate(device_, 0, 0x1000, &address), LibOstrelStatusSuccess);
  });
  LibOstrelRegisterLogFn(nullptr);
  EXPECT_EQ(g_nested_creations.load(), 1);
  EXPECT_EQ(PciDevice::FromHandle(device_)->RegionCount(0), 2u);
}

}  // namespace
}  // namespace libostrel::testing
