// A registered device deleted while its VM still runs: the guest keeps calling it through HDV,
// and it must answer as a function that is gone, on memory that stays valid until the device
// host is torn down, without reaching any host callback.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hdvsim.h"
#include "libostrel/libostrel.h"
#include "support/device_fixture.h"
#include "support/log_capture.h"

namespace libostrel::testing {
namespace {

constexpr HRESULT kDeviceRemoved = static_cast<HRESULT>(0x80070651L);
constexpr uint32_t kBar0Mask = 0xFFFF0000u;  // a 64 KiB memory BAR
constexpr uint32_t kMsiOffset = 0x40;

// Every host callback counts itself; after deletion only on_unregistered may have run.
struct HostCalls {
  std::atomic<uint32_t> reads{0}, writes{0}, starts{0}, stops{0}, first_writes{0}, unregistered{0};
  std::atomic<bool> unregistered_returned{false};
  std::atomic<uint32_t> after_unregistered{0};  // callbacks that began after on_unregistered returned
  std::atomic<int> running{0};                   // host callbacks running now
  std::atomic<int> running_at_unregistered{-1};  // as on_unregistered found it

  void Count(std::atomic<uint32_t>& counter) {
    if (unregistered_returned.load()) after_unregistered.fetch_add(1);
    counter.fetch_add(1);
  }
  uint32_t AllButUnregistered() const {
    return reads.load() + writes.load() + starts.load() + stops.load() + first_writes.load();
  }
};

HostCalls& Calls(void* context) { return *static_cast<HostCalls*>(context); }

// Takes its time, so that a deletion is likely to find reads under way.
int32_t HostRead(LibOstrelPciDev*, void* context, uint8_t, uint64_t, uint8_t* data, uint32_t length) {
  HostCalls& calls = Calls(context);
  calls.running.fetch_add(1);
  calls.Count(calls.reads);
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  std::memset(data, 0x5A, length);
  calls.running.fetch_sub(1);
  return 0;
}
int32_t HostWrite(LibOstrelPciDev*, void* context, uint8_t, uint64_t, const uint8_t*, uint32_t) {
  Calls(context).Count(Calls(context).writes);
  return 0;
}
void HostStart(LibOstrelPciDev*, void* context) { Calls(context).Count(Calls(context).starts); }
void HostStop(LibOstrelPciDev*, void* context) { Calls(context).Count(Calls(context).stops); }
void HostFirstWrite(LibOstrelPciDev*, void* context) { Calls(context).Count(Calls(context).first_writes); }
void HostUnregistered(LibOstrelPciDev*, void* context) {
  Calls(context).running_at_unregistered.store(Calls(context).running.load());
  Calls(context).unregistered.fetch_add(1);
  Calls(context).unregistered_returned.store(true);
}

class ParkedDeviceTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ASSERT_EQ(LibOstrelPciDevSetVendorId(device_, 0x1AF4), LibOstrelStatusSuccess);
    ASSERT_EQ(LibOstrelPciDevSetBaseAddressRaw(device_, 0, kBar0Mask), LibOstrelStatusSuccess);
    // An MSI capability, so that the guest has something to program before the deletion.
    LibOstrelPciDevSetConfigWord(device_, 0x06, 0x0010);
    LibOstrelPciDevSetConfigByte(device_, 0x34, kMsiOffset);
    LibOstrelPciDevSetConfigByte(device_, kMsiOffset, 0x05);
    LibOstrelPciDevSetConfigWord(device_, kMsiOffset + 2, 0x0080);
    LibOstrelPciDevMMIOIoRegionOpRegister(device_, 0, &HostWrite, &HostRead, &calls_);
    LibOstrelPciDevLifeCycleOpRegister(device_, &HostStart, &HostFirstWrite, &HostStop, &calls_);
    hdv_ = Register(MakeDesc(nullptr, &HostUnregistered), &calls_);
    ASSERT_NE(hdv_, nullptr);
    ASSERT_EQ(HdvSimPowerOn(hdv_), HDV_S_OK);
    HdvSimEnumeration enumeration{};
    ASSERT_EQ(HdvSimEnumerate(hdv_, &enumeration), HDV_S_OK);
    ASSERT_EQ(HdvSimProgramMsi(hdv_, 0xFEE00000u, 0x41), HDV_S_OK);
  }

  // Deletes the device as a careless host would, with the VM still on.
  void DeleteTooEarly() {
    ASSERT_EQ(LibOstrelDeletePciDev(device_), LibOstrelStatusSuccess);
    device_ = nullptr;
    ASSERT_EQ(calls_.unregistered.load(), 1u);
    host_calls_at_deletion_ = calls_.AllButUnregistered();
  }

  void ExpectNoHostCallbackSinceDeletion() {
    EXPECT_EQ(calls_.AllButUnregistered(), host_calls_at_deletion_) << "a host callback ran for a deleted device";
    EXPECT_EQ(calls_.unregistered.load(), 1u);
  }

  HostCalls calls_;
  HDV_DEVICE hdv_ = nullptr;
  uint32_t host_calls_at_deletion_ = 0;
};

uint64_t AllOnes(uint32_t length) { return length == 8 ? ~0ull : (1ull << (8 * length)) - 1; }

// Each guest action on the deleted device, with the answer it must get.
TEST_F(ParkedDeviceTest, EveryGuestActionAfterDeletionMeetsAFunctionThatIsGone) {
  DeleteTooEarly();
  LogCapture log(LibOstrelLogLevelDebug);

  struct Row {
    const char* what;
    std::function<void(HDV_DEVICE)> act;
  };
  const Row rows[] = {
      {"configuration reads find all ones everywhere",
       [](HDV_DEVICE hdv) {
         for (uint32_t offset : {0x00u, 0x04u, 0x2Cu, 0x34u, kMsiOffset, 0x100u, 0xFFCu}) {
           uint32_t value = 0;
           EXPECT_EQ(HdvSimConfigRead(hdv, offset, &value), HDV_S_OK) << offset;
           EXPECT_EQ(value, 0xFFFFFFFFu) << "offset 0x" << std::hex << offset;
         }
       }},
      {"configuration writes are dropped, MSI control included",
       [](HDV_DEVICE hdv) {
         for (uint32_t offset : {0x04u, kMsiOffset, kMsiOffset + 4, 0x80u}) {
           EXPECT_EQ(HdvSimConfigWrite(hdv, offset, 0x00010007u), HDV_S_OK) << offset;
           uint32_t value = 0;
           HdvSimConfigRead(hdv, offset, &value);
           EXPECT_EQ(value, 0xFFFFFFFFu) << "offset 0x" << std::hex << offset;
         }
       }},
      {"intercepted reads of every width find all ones",
       [](HDV_DEVICE hdv) {
         for (uint32_t length : {1u, 2u, 4u, 8u}) {
           uint64_t data = 0;
           EXPECT_EQ(HdvSimBarRead(hdv, 0, 0x18, length, &data), HDV_S_OK) << length;
           EXPECT_EQ(data, AllOnes(length)) << "length " << length;
         }
       }},
      {"intercepted writes of every width go nowhere",
       [](HDV_DEVICE hdv) {
         for (uint32_t length : {1u, 2u, 4u, 8u}) {
           const uint64_t data = 0x1122334455667788ull;
           EXPECT_EQ(HdvSimBarWrite(hdv, 0, 0x20, length, &data), HDV_S_OK) << length;
         }
       }},
      {"MSI programming reaches nothing (no capability is left to find)",
       [](HDV_DEVICE hdv) { EXPECT_LT(HdvSimProgramMsi(hdv, 0xFEE00000u, 0x42), 0); }},
      {"GetDetails is refused",
       [](HDV_DEVICE hdv) {
         HDV_PCI_PNP_ID id{};
         uint32_t bars[6] = {};
         EXPECT_EQ(HdvSimGetDetails(hdv, &id, 6, bars), kDeviceRemoved);
       }},
      {"power off runs Stop and Teardown, which do nothing",
       [](HDV_DEVICE hdv) { EXPECT_EQ(HdvSimPowerOff(hdv), HDV_S_OK); }},
      {"power on is refused at Initialize, and the next power off cleans up",
       [](HDV_DEVICE hdv) {
         EXPECT_EQ(HdvSimPowerOn(hdv), kDeviceRemoved);
         HdvSimPowerOff(hdv);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.act(hdv_);
  }
  ExpectNoHostCallbackSinceDeletion();
  EXPECT_EQ(HdvSimInterruptCount(), 0u);
  EXPECT_TRUE(log.texts().empty()) << "a deleted device wrote a line, e.g. "
                                   << std::string(log.texts().front().begin(), log.texts().front().end());
}

// The device stays parked until the device host goes; then a new host and device work as ever.
TEST_F(ParkedDeviceTest, TearingTheHostDownFreesParkedDevicesAndANewHostWorks) {
  DeleteTooEarly();
  LibOstrelPciDev* second = nullptr;
  ASSERT_EQ(LibOstrelNewPciDev(&second, kHcsSystem, &kClassId, &kClassId), LibOstrelStatusSuccess);
  LibOstrelRegisterDesc desc = MakeDesc();
  ASSERT_EQ(LibOstrelPciDevRegister(second, &desc, nullptr), LibOstrelStatusSuccess);
  ASSERT_EQ(LibOstrelDeletePciDev(second), LibOstrelStatusSuccess);

  // Two parked devices; LeakSanitizer reports them at exit unless the teardown frees them.
  LibOstrelDeleteDeviceHost();
  ASSERT_EQ(HdvSimHostCount(), 0u);

  ASSERT_EQ(LibOstrelNewDeviceHost(kHcsSystem), LibOstrelStatusSuccess);
  ASSERT_EQ(LibOstrelNewPciDev(&device_, kHcsSystem, &kClassId, &kInstanceId), LibOstrelStatusSuccess);
  ASSERT_EQ(LibOstrelPciDevSetVendorId(device_, 0x1B36), LibOstrelStatusSuccess);
  const HDV_DEVICE fresh = Register();
  ASSERT_NE(fresh, nullptr);
  ASSERT_EQ(HdvSimPowerOn(fresh), HDV_S_OK);
  uint32_t id = 0;
  ASSERT_EQ(HdvSimConfigRead(fresh, 0, &id), HDV_S_OK);
  EXPECT_EQ(id & 0xFFFFu, 0x1B36u);
  EXPECT_EQ(HdvSimPowerOff(fresh), HDV_S_OK);
}

// A device deleted after its host was torn down can no longer be called, so it is freed at once;
// a device never registered is freed at once too. Both would otherwise show as leaks.
TEST_F(ParkedDeviceTest, DevicesHdvCannotCallAreFreedAtOnce) {
  LibOstrelDeleteDeviceHost();
  DeleteTooEarly();
  LibOstrelPciDev* unregistered = nullptr;
  ASSERT_EQ(LibOstrelNewPciDev(&unregistered, kHcsSystem, &kClassId, &kClassId), LibOstrelStatusSuccess);
  ASSERT_EQ(LibOstrelDeletePciDev(unregistered), LibOstrelStatusSuccess);
}

// Deletion while guest threads hammer the device: every access before, during and after it
// finishes on valid memory (the sanitizer legs); deletion waits for the host callbacks under way
// before on_unregistered runs, and none begins once it has returned.
TEST_F(ParkedDeviceTest, DeletionWhileGuestThreadsRun) {
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> running{0};
  const std::array<std::function<void(uint32_t)>, 4> guests = {
      [&](uint32_t n) {
        uint32_t value = 0;
        HdvSimConfigRead(hdv_, (n * 4) % 0x100, &value);
      },
      [&](uint32_t n) { HdvSimConfigWrite(hdv_, n % 2 == 0 ? kMsiOffset : 0x80, 0x00810005u); },
      [&](uint32_t n) {
        uint64_t data = 0;
        HdvSimBarRead(hdv_, 0, (n * 8) % 0x1000, 8, &data);
      },
      [&](uint32_t n) {
        const uint32_t data = n;
        HdvSimBarWrite(hdv_, 0, (n * 4) % 0x1000, 4, &data);
      },
  };
  std::vector<std::thread> threads;
  for (const auto& guest : guests) {
    threads.emplace_back([&] {
      running.fetch_add(1);
      for (uint32_t n = 0; !stop.load(); ++n) guest(n);
    });
  }
  while (running.load() < guests.size()) std::this_thread::yield();
  while (calls_.reads.load() < 100 || calls_.writes.load() < 100) std::this_thread::yield();
  DeleteTooEarly();
  // Let the guests run against the deleted device for a while, then stop them.
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(calls_.running_at_unregistered.load(), 0) << "on_unregistered ran beside a host callback";
  EXPECT_EQ(calls_.after_unregistered.load(), 0u) << "a host callback began after on_unregistered returned";
  LibOstrelDeleteDeviceHost();
}

}  // namespace
}  // namespace libostrel::testing
