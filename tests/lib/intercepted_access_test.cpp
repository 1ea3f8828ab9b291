// Intercepted BAR accesses: forwarding to the host callbacks, their registration, and the
// once-guard that runs first_write before the first forwarded write.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device/pci_device.h"
#include "support/device_fixture.h"
#include "support/log_capture.h"

namespace libostrel::testing {
namespace {

constexpr int32_t kCallbackFailure = static_cast<int32_t>(0x80004005);

// What the host callbacks saw, in call order.
struct Access {
  std::string kind;  // "read", "write" or "first_write"
  LibOstrelPciDev* device = nullptr;
  void* context = nullptr;
  uint8_t bar = 0;
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
};

class Recorder {
 public:
  void Add(Access access) {
    std::lock_guard lock(mutex_);
    accesses_.push_back(std::move(access));
  }
  std::vector<Access> accesses() const {
    std::lock_guard lock(mutex_);
    return accesses_;
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& access : accesses()) out.push_back(access.kind);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    accesses_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Access> accesses_;
};

// The callbacks find their Recorder through the context; both report a failure, which the
// library must not pass on to HDV.
int32_t RecordRead(LibOstrelPciDev* device, void* context, uint8_t bar, uint64_t offset, uint8_t* data,
                   uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
  static_cast<Recorder*>(context)->Add({"read", device, context, bar, offset, std::vector<uint8_t>(data, data + length)});
  return kCallbackFailure;
}

int32_t RecordWrite(LibOstrelPciDev* device, void* context, uint8_t bar, uint64_t offset, const uint8_t* data,
                    uint32_t length) {
  static_cast<Recorder*>(context)->Add({"write", device, context, bar, offset, std::vector<uint8_t>(data, data + length)});
  return kCallbackFailure;
}

void RecordFirstWrite(LibOstrelPciDev* device, void* context) {
  static_cast<Recorder*>(context)->Add({"first_write", device, context, 0, 0, {}});
}

class InterceptedAccessTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    hdv_ = Register();
    ASSERT_NE(hdv_, nullptr);
  }

  void RegisterRecorder(uint8_t bar_index = 0) {
    ASSERT_EQ(LibOstrelPciDevMMIOIoRegionOpRegister(device_, bar_index, &RecordWrite, &RecordRead, &recorder_),
              LibOstrelStatusSuccess);
  }
  void RegisterFirstWrite(LibOstrelLifeCycleFn first_write, void* context) {
    ASSERT_EQ(LibOstrelPciDevLifeCycleOpRegister(device_, nullptr, first_write, nullptr, context),
              LibOstrelStatusSuccess);
  }
  HRESULT GuestWrite(uint32_t bar = 0, uint64_t offset = 0) {
    const uint32_t value = 0x11223344;
    return HdvSimBarWrite(hdv_, bar, offset, sizeof value, &value);
  }
  HRESULT GuestRead(uint32_t bar = 0, uint64_t offset = 0) {
    uint32_t value = 0;
    return HdvSimBarRead(hdv_, bar, offset, sizeof value, &value);
  }

  HDV_DEVICE hdv_ = nullptr;
  Recorder recorder_;
};

// Registered with BAR index 3, the one record serves every BAR; each access reaches its
// callback with the device, the context, the BAR that HDV named, the offset, the data
// (before the length) and the length; the callbacks' failures do not reach HDV.
TEST_F(InterceptedAccessTest, AccessesReachTheCallbacksWithHdvsArguments) {
  RegisterRecorder(3);
  struct Case {
    uint32_t bar;
    uint64_t offset;
    uint32_t length;
  };
  const Case cases[] = {{0, 0, 1}, {5, 0x1234, 2}, {2, 0xFFF8, 4}, {1, 0x100000008ull, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bar " << c.bar << " offset " << c.offset << " length " << c.length);
    recorder_.Clear();
    const std::array<uint8_t, 8> written = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(HdvSimBarWrite(hdv_, c.bar, c.offset, c.length, written.data()), HDV_S_OK);
    std::array<uint8_t, 8> read{};
    ASSERT_EQ(HdvSimBarRead(hdv_, c.bar, c.offset, c.length, read.data()), HDV_S_OK);

    const auto accesses = recorder_.accesses();
    ASSERT_EQ(accesses.size(), 2u);
    const std::vector<uint8_t> expected_read = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    const std::vector<uint8_t> expected_written(written.begin(), written.begin() + c.length);
    for (const Access& access : accesses) {
      EXPECT_EQ(access.device, device_);
      EXPECT_EQ(access.context, &recorder_);
      EXPECT_EQ(access.bar, c.bar);
      EXPECT_EQ(access.offset, c.offset);
    }
    EXPECT_EQ(accesses[0].kind, "write");
    EXPECT_EQ(accesses[0].bytes, expected_written);
    EXPECT_EQ(accesses[1].kind, "read");
    EXPECT_EQ(accesses[1].bytes.size(), c.length);
    EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.begin() + c.length),
              std::vector<uint8_t>(expected_read.begin(), expected_read.begin() + c.length))
        << "the guest must get the bytes the read callback filled in";
  }
}

TEST_F(InterceptedAccessTest, ReadWithoutCallbackLeavesHdvsBytes) {
  std::array<uint8_t, 4> bytes = {0x5A, 0x5A, 0x5A, 0x5A};
  EXPECT_EQ(PciDevice::callback_table()->ReadInterceptedMemory(device_, HDV_PCI_BAR1, 0x10, bytes.size(), bytes.data()),
            HDV_S_OK);
  EXPECT_EQ(bytes, (std::array<uint8_t, 4>{0x5A, 0x5A, 0x5A, 0x5A}));
}

// Unregistering names a BAR index that no access uses, and still clears the record for all.
TEST_F(InterceptedAccessTest, UnregisterClearsTheCallbacksOfEveryBar) {
  RegisterRecorder(2);
  ASSERT_EQ(LibOstrelPciDevMMIOIoRegionOpUnRegister(device_, 0x77), LibOstrelStatusSuccess);
  for (uint32_t bar = 0; bar < HDV_PCI_BAR_COUNT; ++bar) {
    SCOPED_TRACE(bar);
    EXPECT_EQ(GuestWrite(bar), HDV_S_OK);
    EXPECT_EQ(GuestRead(bar), HDV_S_OK);
  }
  EXPECT_TRUE(recorder_.accesses().empty());
}

TEST_F(InterceptedAccessTest, RegisterAndUnregisterRefuseANullDeviceSilently) {
  LogCapture log(4);
  EXPECT_EQ(LibOstrelPciDevMMIOIoRegionOpRegister(nullptr, 0, &RecordWrite, &RecordRead, &recorder_),
            LibOstrelStatusInvalidArgument);
  EXPECT_EQ(LibOstrelPciDevMMIOIoRegionOpUnRegister(nullptr, 0), LibOstrelStatusInvalidArgument);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(InterceptedAccessTest, RegisterAndUnregisterLogOnlyAtDebugLevel) {
  for (const uint32_t threshold : {3u, 4u}) {
    SCOPED_TRACE(threshold);
    LogCapture log(threshold);
    ASSERT_EQ(LibOstrelPciDevMMIOIoRegionOpRegister(device_, 0xC3, &RecordWrite, &RecordRead, &recorder_),
              LibOstrelStatusSuccess);
    ASSERT_EQ(LibOstrelPciDevMMIOIoRegionOpUnRegister(device_, 0x5), LibOstrelStatusSuccess);
    if (threshold < 4) {
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    // The register line has two blanks before bar_index, the unregister line one; the
    // details are in the order of the call: write, read, context.
    const std::vector<std::wstring> expected = {
        Format(L"[libostrel] LibOstrelPciDevMMIOIoRegionOpRegister was called, pci instance(%p),  "
               L"bar_index(0x%x) detail(%p,%p,%p)",
               static_cast<void*>(device_), 0xC3u, reinterpret_cast<void*>(&RecordWrite),
               reinterpret_cast<void*>(&RecordRead), static_cast<void*>(&recorder_)),
        Format(L"[libostrel] LibOstrelPciDevMMIOIoRegionOpUnRegister was called, pci instance(%p), bar_index(0x%x)",
               static_cast<void*>(device_), 0x5u)};
    EXPECT_EQ(log.texts(), expected);
    for (const auto& line : log.lines()) EXPECT_EQ(line.level, LibOstrelLogLevelDebug);
  }
}

// ---- The first-write once-guard ----

TEST_F(InterceptedAccessTest, FirstWriteRunsOnceBeforeTheFirstForwardedWriteAndReadsDoNotConsumeIt) {
  RegisterRecorder();
  Recorder life_cycle;
  RegisterFirstWrite(&RecordFirstWrite, &life_cycle);

  ASSERT_EQ(GuestRead(), HDV_S_OK);
  EXPECT_TRUE(life_cycle.accesses().empty()) << "a read ran first_write";
  ASSERT_EQ(GuestWrite(), HDV_S_OK);
  ASSERT_EQ(GuestWrite(4, 8), HDV_S_OK);
  ASSERT_EQ(GuestRead(), HDV_S_OK);

  const auto first_writes = life_cycle.accesses();
  ASSERT_EQ(first_writes.size(), 1u);
  EXPECT_EQ(first_writes[0].device, device_);
  EXPECT_EQ(first_writes[0].context, &life_cycle);
  EXPECT_EQ(recorder_.kinds(), (std::vector<std::string>{"read", "write", "write", "read"}));
}

// Both callbacks record into one Recorder, so their relative order is visible.
TEST_F(InterceptedAccessTest, FirstWriteRunsAheadOfTheWriteCallback) {
  RegisterRecorder();
  RegisterFirstWrite(&RecordFirstWrite, &recorder_);
  ASSERT_EQ(GuestWrite(), HDV_S_OK);
  ASSERT_EQ(GuestWrite(), HDV_S_OK);
  EXPECT_EQ(recorder_.kinds(), (std::vector<std::string>{"first_write", "write", "write"}));
}

TEST_F(InterceptedAccessTest, FirstWriteWithoutWriteCallbackStillRunsAndAnswersOk) {
  Recorder life_cycle;
  RegisterFirstWrite(&RecordFirstWrite, &life_cycle);
  EXPECT_EQ(GuestWrite(), HDV_S_OK);
  EXPECT_EQ(life_cycle.kinds(), (std::vector<std::string>{"first_write"}));
}

// The guard is consumed by the first write whatever the record holds at that moment.
TEST_F(InterceptedAccessTest, FirstWriteWhileNoneIsRegisteredConsumesTheGuard) {
  RegisterRecorder();
  ASSERT_EQ(GuestWrite(), HDV_S_OK);
  Recorder life_cycle;
  RegisterFirstWrite(&RecordFirstWrite, &life_cycle);
  ASSERT_EQ(GuestWrite(), HDV_S_OK);
  EXPECT_TRUE(life_cycle.accesses().empty()) << "first_write ran after the first write had passed";
  EXPECT_EQ(recorder_.kinds(), (std::vector<std::string>{"write", "write"}));
}

// Two writes race; first_write holds until both threads are inside their writes, and each
// write callback checks that first_write had already returned when it began.
TEST_F(InterceptedAccessTest, ConcurrentFirstWritesWaitForTheOneFirstWrite) {
  struct Shared {
    std::atomic<int> first_write_calls{0};
    std::atomic<int> writers_arrived{0};
    std::atomic<bool> first_write_returned{false};
    std::atomic<int> writes{0};
    std::atomic<int> writes_before_first_write_returned{0};
  };
  static Shared* shared = nullptr;
  Shared state;
  shared = &state;

  LibOstrelLifeCycleFn first_write = [](LibOstrelPciDev*, void*) {
    shared->first_write_calls.fetch_add(1);
    while (shared->writers_arrived.load() < 2) std::this_thread::yield();
    for (int i = 0; i < 2000; ++i) std::this_thread::yield();  // give an unguarded write time to slip through
    shared->first_write_returned.store(true);
  };
  LibOstrelIoRegionWriteFn write = [](LibOstrelPciDev*, void*, uint8_t, uint64_t, const uint8_t*, uint32_t) {
    if (!shared->first_write_returned.load()) shared->writes_before_first_write_returned.fetch_add(1);
    shared->writes.fetch_add(1);
    return int32_t{0};
  };
  ASSERT_EQ(LibOstrelPciDevMMIOIoRegionOpRegister(device_, 0, write, nullptr, nullptr), LibOstrelStatusSuccess);
  RegisterFirstWrite(first_write, nullptr);

  std::atomic<bool> go{false};
  auto writer = [&](uint32_t bar) {
    while (!go.load()) std::this_thread::yield();
    shared->writers_arrived.fetch_add(1);
    EXPECT_EQ(GuestWrite(bar), HDV_S_OK);
  };
  std::thread a(writer, 0);
  std::thread b(writer, 1);
  go = true;
  a.join();
  b.join();
  shared = nullptr;

  EXPECT_EQ(state.first_write_calls.load(), 1);
  EXPECT_EQ(state.writes.load(), 2);
  EXPECT_EQ(state.writes_before_first_write_returned.load(), 0);
}

// A first_write that throws leaves the guard not run: that write is not forwarded and the
// next write runs first_write again. HDV's entry is called directly, as the exception must
// end in the library's callback barrier and not in the simulator.
TEST_F(InterceptedAccessTest, ThrowingFirstWriteIsRetriedByTheNextWrite) {
  static int first_write_calls = 0;
  first_write_calls = 0;
  LibOstrelLifeCycleFn throw_once = [](LibOstrelPciDev*, void*) {
    if (++first_write_calls == 1) throw std::runtime_error("first_write failed");
  };
  RegisterRecorder();
  RegisterFirstWrite(throw_once, nullptr);
  const uint8_t data[4] = {9, 9, 9, 9};
  const auto write = PciDevice::callback_table()->WriteInterceptedMemory;

  EXPECT_LT(write(device_, HDV_PCI_BAR0, 0, sizeof data, data), 0) << "the exception must become a failure";
  EXPECT_EQ(first_write_calls, 1);
  EXPECT_TRUE(recorder_.accesses().empty()) << "the write whose first_write threw was forwarded";

  EXPECT_EQ(write(device_, HDV_PCI_BAR0, 0, sizeof data, data), HDV_S_OK);
  EXPECT_EQ(first_write_calls, 2);
  EXPECT_EQ(write(device_, HDV_PCI_BAR0, 0, sizeof data, data), HDV_S_OK);
  EXPECT_EQ(first_write_calls, 2);
  EXPECT_EQ(recorder_.kinds(), (std::vector<std::string>{"write", "write"}));
}

}  // namespace
}  // namespace libostrel::testing
