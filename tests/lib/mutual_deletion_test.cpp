// Callbacks of different devices that delete each other's device: each deletion waits for the
// other device's callbacks, so the one that would close the cycle is refused, changes nothing,
// and lets the others finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hdvsim.h"
#include "libostrel/libostrel.h"
#include "support/device_fixture.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace libostrel::testing {
namespace {

constexpr uint32_t kBar0Mask = 0xFFFF0000u;  // a 64 KiB memory BAR

// One device of the ring: its write callback deletes the next device of the ring once every
// device's write callback has begun, so that each deletion meets a callback in flight.
struct RingDevice {
  LibOstrelPciDev* device = nullptr;
  HDV_DEVICE hdv = nullptr;
  RingDevice* next = nullptr;
  std::atomic<int>* in_callbacks = nullptr;
  int ring_size = 0;
  LibOstrelStatus deletion_status = -1;
  std::atomic<bool> unregistered{false};
};

int32_t DeleteTheNextDevice(LibOstrelPciDev*, void* context, uint8_t, uint64_t, const uint8_t*, uint32_t) {
  auto& self = *static_cast<RingDevice*>(context);
  self.in_callbacks->fetch_add(1);
  while (self.in_callbacks->load() < self.ring_size) std::this_thread::yield();
  self.deletion_status = LibOstrelDeletePciDev(self.next->device);
  return 0;
}
int32_t ReadNothing(LibOstrelPciDev*, void*, uint8_t, uint64_t, uint8_t* data, uint32_t length) {
  std::memset(data, 0, length);
  return 0;
}
void NoteUnregistered(LibOstrelPciDev*, void* context) { static_cast<RingDevice*>(context)->unregistered = true; }

class MutualDeletionTest : public DeviceTest {
 protected:
  // A registered, powered-on device whose writes delete the next one of the ring.
  void MakeRingDevice(RingDevice& ring_device, uint32_t index, std::atomic<int>& in_callbacks, int ring_size) {
    LibOstrelGuid instance_id = kInstanceId;
    instance_id.Data1 += index;
    ASSERT_EQ(LibOstrelNewPciDev(&ring_device.device, kHcsSystem, &kClassId, &instance_id), LibOstrelStatusSuccess);
    ring_device.in_callbacks = &in_callbacks;
    ring_device.ring_size = ring_size;
    ASSERT_EQ(LibOstrelPciDevSetBaseAddressRaw(ring_device.device, 0, kBar0Mask), LibOstrelStatusSuccess);
    ASSERT_EQ(LibOstrelPciDevMMIOIoRegionOpRegister(ring_device.device, 0, &DeleteTheNextDevice, &ReadNothing,
                                                    &ring_device),
              LibOstrelStatusSuccess);
    LibOstrelRegisterDesc desc = MakeDesc(nullptr, &NoteUnregistered);
    ASSERT_EQ(LibOstrelPciDevRegister(ring_device.device, &desc, &ring_device), LibOstrelStatusSuccess);
    ring_device.hdv = HdvSimFindDevice(ring_device.device);
    ASSERT_NE(ring_device.hdv, nullptr);
    ASSERT_EQ(HdvSimPowerOn(ring_device.hdv), HDV_S_OK);
  }
};

// Two devices deleting each other, and a ring of three (A deletes B, B deletes C, C deletes A):
// one deletion of the ring is refused with 2 and a line, the others succeed, and the refused
// device still works and can be deleted afterwards.
TEST_F(MutualDeletionTest, TheDeletionThatClosesACycleIsRefusedAndTheOthersFinish) {
  ASSERT_EQ(LibOstrelDeletePciDev(device_), LibOstrelStatusSuccess);  // the ring's devices are the test's own
  device_ = nullptr;
  for (const int ring_size : {2, 3}) {
    SCOPED_TRACE(ring_size);
    LogCapture log;
    std::atomic<int> in_callbacks{0};
    std::vector<RingDevice> ring(ring_size);
    for (int i = 0; i < ring_size; ++i) MakeRingDevice(ring[i], static_cast<uint32_t>(i + 1), in_callbacks, ring_size);
    for (int i = 0; i < ring_size; ++i) ring[i].next = &ring[(i + 1) % ring_size];

    RunOrFailOnDeadlock("callbacks deleting each other's devices", [&] {
      std::vector<std::thread> guests;
      for (RingDevice& ring_device : ring) {
        guests.emplace_back([&ring_device] {
          const uint32_t value = 1;
          EXPECT_EQ(HdvSimBarWrite(ring_device.hdv, 0, 0, sizeof value, &value), HDV_S_OK);
        });
      }
      for (std::thread& guest : guests) guest.join();
    });

    int refused = 0;
    for (const RingDevice& ring_device : ring) {
      if (ring_device.deletion_status == LibOstrelStatusInvalidArgument) {
        ++refused;
      } else {
        EXPECT_EQ(ring_device.deletion_status, LibOstrelStatusSuccess);
      }
    }
    EXPECT_EQ(refused, 1) << "exactly one deletion closes the cycle";
    const std::vector<std::wstring> lines = log.texts();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::wstring& line) {
                              return line.starts_with(L"[libostrel] LibOstrelDeletePciDev refused");
                            }),
              1);
    for (RingDevice& ring_device : ring) {
      const bool survived = !ring_device.unregistered.load();
      // The device whose deletion was refused is the next of the one that got 2.
      const bool was_refused = std::any_of(ring.begin(), ring.end(), [&](const RingDevice& other) {
        return other.next == &ring_device && other.deletion_status == LibOstrelStatusInvalidArgument;
      });
      EXPECT_EQ(survived, was_refused);
      if (!survived) continue;
      uint16_t vendor = 0;
      EXPECT_EQ(LibOstrelPciDevGetConfigWord(ring_device.device, 0, &vendor), LibOstrelStatusSuccess);
      EXPECT_EQ(LibOstrelDeletePciDev(ring_device.device), LibOstrelStatusSuccess) << "deleted once the cycle is gone";
      EXPECT_TRUE(ring_device.unregistered.load());
    }
    ResetProcessState();
  }
}

}  // namespace
}  // namespace libostrel::testing
