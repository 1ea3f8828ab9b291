// Deleting a registered device from inside its own callbacks, and while a callback of it is in
// flight on another thread: no thread waits for itself or for a thread that waits for it, and
// nothing a callback in flight does brings the host's code or a region back to the deleted device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "hdvsim.h"
#include "libostrel/libostrel.h"
#include "support/device_fixture.h"
#include "support/watchdog.h"

namespace libostrel::testing {
namespace {

constexpr uint32_t kBar0Mask = 0xFFFF0000u;  // a 64 KiB memory BAR

// The host's side of one device: what its callbacks saw and whether the device is deleted.
struct Host {
  LibOstrelPciDev* device = nullptr;
  HDV_DEVICE hdv = nullptr;
  std::atomic<uint32_t> host_calls{0};  // read, write, first_write, start and stop calls
  std::atomic<uint32_t> unregistered{0};
  std::atomic<bool> deleted{false};  // on_unregistered has returned
  std::atomic<uint32_t> calls_after_deletion{0};

  void Count() {
    if (deleted.load()) calls_after_deletion.fetch_add(1);
    host_calls.fetch_add(1);
  }
};

Host& HostOf(void* context) { return *static_cast<Host*>(context); }

int32_t CountRead(LibOstrelPciDev*, void* context, uint8_t, uint64_t, uint8_t* data, uint32_t length) {
  HostOf(context).Count();
  std::memset(data, 0x5A, length);
  return 0;
}
int32_t CountWrite(LibOstrelPciDev*, void* context, uint8_t, uint64_t, const uint8_t*, uint32_t) {
  HostOf(context).Count();
  return 0;
}
void CountLifeCycle(LibOstrelPciDev*, void* context) { HostOf(context).Count(); }
void Unregistered(LibOstrelPciDev*, void* context) {
  HostOf(context).unregistered.fetch_add(1);
  HostOf(context).deleted.store(true);
}
void DeleteOwnDevice(LibOstrelPciDev* device, void* context) {
  HostOf(context).Count();
  EXPECT_EQ(LibOstrelDeletePciDev(device), LibOstrelStatusSuccess);
}
int32_t DeleteOwnDeviceOnRead(LibOstrelPciDev* device, void* context, uint8_t, uint64_t, uint8_t*, uint32_t) {
  DeleteOwnDevice(device, context);
  return 0;
}
int32_t DeleteOwnDeviceOnWrite(LibOstrelPciDev* device, void* context, uint8_t, uint64_t, const uint8_t*, uint32_t) {
  DeleteOwnDevice(device, context);
  return 0;
}

HRESULT GuestRead(HDV_DEVICE hdv, uint64_t offset, uint64_t* data) { return HdvSimBarRead(hdv, 0, offset, 8, data); }
HRESULT GuestWrite(HDV_DEVICE hdv, uint64_t offset) {
  const uint32_t data = 0x11223344u;
  return HdvSimBarWrite(hdv, 0, offset, sizeof data, &data);
}

// The host's callbacks of a test; each one not named counts its calls.
struct IoCallbacks {
  LibOstrelIoRegionReadFn read = &CountRead;
  LibOstrelIoRegionWriteFn write = &CountWrite;
};
struct LifeCycleCallbacks {
  LibOstrelLifeCycleFn start = &CountLifeCycle;
  LibOstrelLifeCycleFn first_write = &CountLifeCycle;
  LibOstrelLifeCycleFn stop = &CountLifeCycle;
};

class DeletionInCallbackTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    host_.device = device_;
    ASSERT_EQ(LibOstrelPciDevSetVendorId(device_, 0x1AF4), LibOstrelStatusSuccess);
    ASSERT_EQ(LibOstrelPciDevSetBaseAddressRaw(device_, 0, kBar0Mask), LibOstrelStatusSuccess);
  }
  void TearDown() override {
    if (host_.deleted.load()) device_ = nullptr;  // parked; the host's teardown frees it
    DeviceTest::TearDown();
  }

  // Registers the callbacks, then the device with on_unregistered, and powers the VM on.
  void RegisterAndPowerOn(IoCallbacks io, LifeCycleCallbacks life_cycle) {
    ASSERT_EQ(LibOstrelPciDevMMIOIoRegionOpRegister(device_, 0, io.write, io.read, &host_), LibOstrelStatusSuccess);
    ASSERT_EQ(LibOstrelPciDevLifeCycleOpRegister(device_, life_cycle.start, life_cycle.first_write, life_cycle.stop,
                                                 &host_),
              LibOstrelStatusSuccess);
    host_.hdv = Register(MakeDesc(nullptr, &Unregistered), &host_);
    ASSERT_NE(host_.hdv, nullptr);
    HdvSimPowerOn(host_.hdv);  // a start that deletes the device has its power-on refused
  }


  Host host_;
};

// Each kind of callback deletes its own device: the deletion does not wait for the callback it
// is made from, on_unregistered runs once, and the guest then meets a function that is gone.
TEST_F(DeletionInCallbackTest, EachCallbackMayDeleteItsOwnDevice) {
  struct Row {
    const char* callback;
    IoCallbacks io;
    LifeCycleCallbacks life_cycle;
    std::function<void(HDV_DEVICE)> trigger;
  };
  const Row rows[] = {
      {"read", {.read = &DeleteOwnDeviceOnRead}, {},
       [](HDV_DEVICE hdv) {
         uint64_t data = 0;
         EXPECT_EQ(GuestRead(hdv, 0, &data), HDV_S_OK);
       }},
      {"write", {.write = &DeleteOwnDeviceOnWrite}, {.first_write = nullptr},
       [](HDV_DEVICE hdv) { EXPECT_EQ(GuestWrite(hdv, 0), HDV_S_OK); }},
      {"first_write", {}, {.first_write = &DeleteOwnDevice},
       [](HDV_DEVICE hdv) { EXPECT_EQ(GuestWrite(hdv, 0), HDV_S_OK); }},
      {"start", {}, {.start = &DeleteOwnDevice}, [](HDV_DEVICE) {}},  // the power-on's Start
      {"stop", {}, {.stop = &DeleteOwnDevice}, [](HDV_DEVICE hdv) { EXPECT_EQ(HdvSimPowerOff(hdv), HDV_S_OK); }},
  };
  LibOstrelGuid instance_id = kInstanceId;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.callback);
    RunOrFailOnDeadlock(row.callback, [&] {
      RegisterAndPowerOn(row.io, row.life_cycle);
      row.trigger(host_.hdv);
    });
    EXPECT_EQ(host_.unregistered.load(), 1u);
    uint64_t data = 0;
    EXPECT_EQ(GuestRead(host_.hdv, 0, &data), HDV_S_OK);
    EXPECT_EQ(data, ~0ull);
    EXPECT_EQ(host_.calls_after_deletion.load(), 0u);

    // The next row's device, with an instance identifier of its own (HDV keeps the parked one).
    host_.unregistered = 0;
    host_.deleted = false;
    ++instance_id.Data1;
    ASSERT_EQ(LibOstrelNewPciDev(&device_, kHcsSystem, &kClassId, &instance_id), LibOstrelStatusSuccess);
    host_.device = device_;
    ASSERT_EQ(LibOstrelPciDevSetBaseAddressRaw(device_, 0, kBar0Mask), LibOstrelStatusSuccess);
  }
}

// first_write deletes its device while a second guest write of the same device waits for
// first_write to return. The waiting write must not count as a host call under way, or the
// deletion (waiting for it) and the write (waiting for first_write) wait for each other.
struct SecondWrite {
  std::atomic<bool> first_write_began{false};
  std::atomic<bool> sent{false};
};
SecondWrite* g_second_write = nullptr;

void DeleteOnceTheSecondWriteWaits(LibOstrelPciDev* device, void* context) {
  g_second_write->first_write_began.store(true);
  while (!g_second_write->sent.load()) std::this_thread::yield();
  // The second write cannot be seen waiting for first_write; this gives it ample time to get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  DeleteOwnDevice(device, context);
}

TEST_F(DeletionInCallbackTest, FirstWriteDeletingItsDeviceWhileASecondWriteWaitsForIt) {
  SecondWrite second_write;
  g_second_write = &second_write;
  RegisterAndPowerOn({}, {.first_write = &DeleteOnceTheSecondWriteWaits});
  const uint32_t calls_before_writes = host_.host_calls.load();  // start's
  RunOrFailOnDeadlock("first_write deleting its device while a second write waits for it", [&] {
    std::thread first([&] { EXPECT_EQ(GuestWrite(host_.hdv, 0), HDV_S_OK); });
    std::thread second([&] {
      while (!second_write.first_write_began.load()) std::this_thread::yield();
      second_write.sent.store(true);
      EXPECT_EQ(GuestWrite(host_.hdv, 4), HDV_S_OK);
    });
    first.join();
    second.join();
  });
  g_second_write = nullptr;
  EXPECT_EQ(host_.unregistered.load(), 1u);
  EXPECT_EQ(host_.host_calls.load(), calls_before_writes + 1) << "a write was forwarded to the deleted device";
  EXPECT_EQ(host_.calls_after_deletion.load(), 0u);
}

// A read in flight on another thread while the device is deleted. Its callback creates a region
// before the deletion begins; once the deletion has published the gone answers (and waits for
// this read), it still writes to that region's memory, then creates another region and
// registers new callback records. The region it made first stays mapped until it returns, and
// nothing it did outlives the deletion: no range stays live on the deleted device, and the
// records the guest meets afterwards stay the gone answers.
struct LateRegistration {
  std::atomic<bool> read_began{false};
  LibOstrelStatus early_region_status = LibOstrelStatusInvalidArgument;
  LibOstrelStatus region_status = LibOstrelStatusSuccess;
  LibOstrelStatus io_status = LibOstrelStatusInvalidArgument;
  LibOstrelStatus life_cycle_status = LibOstrelStatusInvalidArgument;
};
LateRegistration* g_late = nullptr;

int32_t RegisterOnceTheDeviceAnswersAsGone(LibOstrelPciDev* device, void* context, uint8_t, uint64_t, uint8_t* data,
                                           uint32_t length) {
  Host& host = HostOf(context);
  host.Count();
  void* early_region = nullptr;
  g_late->early_region_status = LibOstrelPciDevMMIOMemRegionCreateEx(device, 0, 0x2000, 0x1000, &early_region);
  g_late->read_began.store(true);
  for (uint32_t vendor = 0; vendor != 0xFFFFFFFFu;) HdvSimConfigRead(host.hdv, 0, &vendor);
  if (early_region != nullptr) std::memset(early_region, 0xA5, 0x1000);  // faults if it was unmapped
  void* address = nullptr;
  g_late->region_status = LibOstrelPciDevMMIOMemRegionCreateEx(device, 0, 0x1000, 0x1000, &address);
  g_late->io_status = LibOstrelPciDevMMIOIoRegionOpRegister(device, 0, &CountWrite, &CountRead, context);
  g_late->life_cycle_status =
      LibOstrelPciDevLifeCycleOpRegister(device, &CountLifeCycle, &CountLifeCycle, &CountLifeCycle, context);
  std::memset(data, 0x5A, length);
  return 0;
}

TEST_F(DeletionInCallbackTest, ReadInFlightRegisteringRegionsAndRecordsDuringDeletion) {
  LateRegistration late;
  g_late = &late;
  // No first_write has run yet, so a late first_write record would be called by the next write.
  RegisterAndPowerOn({.read = &RegisterOnceTheDeviceAnswersAsGone}, {});
  RunOrFailOnDeadlock("a read in flight registering during deletion", [&] {
    std::thread reader([&] {
      uint64_t data = 0;
      EXPECT_EQ(GuestRead(host_.hdv, 0, &data), HDV_S_OK);
    });
    while (!late.read_began.load()) std::this_thread::yield();
    EXPECT_EQ(LibOstrelDeletePciDev(device_), LibOstrelStatusSuccess);
    reader.join();
  });
  g_late = nullptr;
  ASSERT_EQ(host_.unregistered.load(), 1u);

  EXPECT_EQ(late.early_region_status, LibOstrelStatusSuccess);
  EXPECT_EQ(late.region_status, LibOstrelStatusMmioRegionMapFailed) << "a region was made on a deleted device";
  EXPECT_EQ(HdvSimRangeCount(host_.hdv, 0), 0u) << "a range stayed live on the deleted device";
  // A registration the deletion has overtaken is answered as success, as in on_unregistered.
  EXPECT_EQ(late.io_status, LibOstrelStatusSuccess);
  EXPECT_EQ(late.life_cycle_status, LibOstrelStatusSuccess);
  for (const uint64_t offset : {0x0u, 0x1000u, 0x2000u}) {
    uint64_t data = 0;
    EXPECT_EQ(GuestRead(host_.hdv, offset, &data), HDV_S_OK);
    EXPECT_EQ(data, ~0ull) << "offset 0x" << std::hex << offset;
  }
  EXPECT_EQ(GuestWrite(host_.hdv, 0), HDV_S_OK);
  EXPECT_EQ(HdvSimPowerOff(host_.hdv), HDV_S_OK);
  EXPECT_EQ(host_.calls_after_deletion.load(), 0u) << "a record registered during deletion reached the host";
}

}  // namespace
}  // namespace libostrel::testing
