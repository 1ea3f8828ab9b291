// Device, Model and Region: ownership, callbacks as C++, and regions that cannot end each other.
#include <atomic>
#include <optional>
#include <stdexcept>

#include "caller_section.h"
#include "kit_fixture.h"

namespace kit_test {
namespace {

using libostrel::kit::Callbacks;
using libostrel::kit::Code;

// An exception thrown by a model would cross the library's C frames and HDV's; the kit stops it at
// the callback, answers the guest as for an empty read, and counts it.
TEST_F(KitTest, ExceptionsFromTheModelStopAtTheKit) {
  auto device = NewDevice();
  const libostrel::kit::Bar bars[] = {libostrel::kit::Bar::Memory32(0, 4096)};
  ASSERT_TRUE(device.Config().DeclareBars(bars).ok());
  Callbacks model;
  model.start = [] { throw std::runtime_error("start"); };
  model.read = [](uint8_t, uint64_t, std::span<uint8_t> data) {
    data[0] = 0;  // half an answer, then a failure
    throw std::runtime_error("read");
  };
  model.write = [](uint8_t, uint64_t, std::span<const uint8_t>) { throw 42; };
  const HDV_DEVICE instance = Registered(device, model);
  ASSERT_EQ(HdvSimPowerOn(instance), 0);
  HdvSimEnumeration found{};
  ASSERT_EQ(HdvSimEnumerate(instance, &found), 0);

  uint32_t value = 0;
  EXPECT_EQ(HdvSimBarRead(instance, 0, 0x10, 4, &value), 0);
  EXPECT_EQ(value, 0xFFFFFFFFu) << "a failed read reads as all ones, not half filled";
  EXPECT_EQ(HdvSimBarWrite(instance, 0, 0x10, 4, &value), 0);
  EXPECT_EQ(device.exceptions_caught(), 3u);
  EXPECT_EQ(HdvSimPowerOff(instance), 0);
}

// The model sees the device's life as HDV drives it: first_write once in the device's life, not
// once per power-on, and intercepted accesses with their BAR and offset.
TEST_F(KitTest, TheModelReceivesLifeCycleAndInterceptedAccesses) {
  auto device = NewDevice();
  const libostrel::kit::Bar bars[] = {libostrel::kit::Bar::Memory32(0, 4096), libostrel::kit::Bar::Memory32(1, 4096)};
  ASSERT_TRUE(device.Config().DeclareBars(bars).ok());
  std::atomic<int> registered{0}, starts{0}, stops{0}, first_writes{0};
  std::atomic<uint64_t> last_write{0};
  Callbacks model;
  model.registered = [&](libostrel::kit::ConfigImage image) { registered += image[0x10] == 0 ? 1 : 100; };
  model.start = [&] { ++starts; };
  model.stop = [&] {
    ++stops;
    // Where the guest's BAR address writes reach the image, the next boot needs the masks back.
    EXPECT_TRUE(device.Config().RestoreBars().ok());
  };
  model.first_write = [&] { ++first_writes; };
  model.read = [](uint8_t bar, uint64_t offset, std::span<uint8_t> data) {
    data[0] = static_cast<uint8_t>(bar * 0x10 + offset);
  };
  model.write = [&](uint8_t bar, uint64_t offset, std::span<const uint8_t> data) {
    last_write = uint64_t{bar} << 32 | offset << 8 | data[0];
  };
  const HDV_DEVICE instance = Registered(device, model);
  EXPECT_EQ(registered, 1);
  for (int boot = 0; boot < 2; ++boot) {
    ASSERT_EQ(HdvSimPowerOn(instance), 0);
    HdvSimEnumeration found{};
    ASSERT_EQ(HdvSimEnumerate(instance, &found), 0) << "boot " << boot;
    uint8_t byte = 0x77;
    ASSERT_EQ(HdvSimBarWrite(instance, 1, 0x24, 1, &byte), 0);
    ASSERT_EQ(HdvSimBarRead(instance, 1, 0x3, 1, &byte), 0);
    EXPECT_EQ(byte, 0x13);
    ASSERT_EQ(HdvSimPowerOff(instance), 0);
  }
  EXPECT_EQ(last_write, uint64_t{1} << 32 | 0x24 << 8 | 0x77);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(first_writes, 1) << "first_write belongs to the device's first write, not each boot's";
}

// A model destroyed before its device (declared after it, say) would be called from the device's
// deletion; destroying a model detaches it instead.
TEST_F(KitTest, AModelDestroyedBeforeItsDeviceIsNotCalledAgain) {
  int unregistered = 0;
  {
    auto device = NewDevice();
    Callbacks model;  // declared after the device, so destroyed first
    model.unregistered = [&] { ++unregistered; };
    Registered(device, model);
  }
  EXPECT_EQ(unregistered, 0);

  LibOstrelGuid second = kInstanceId;
  second.Data4[7] ^= 0xFF;
  Callbacks lives_on;
  lives_on.unregistered = [&] { ++unregistered; };
  {
    auto device = NewDevice(second);
    Registered(device, lives_on);
  }
  EXPECT_EQ(unregistered, 1) << "a model that outlives its device hears of the deletion";
}

class RegionTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    device_.emplace(NewDevice());
    const libostrel::kit::Bar bars[] = {libostrel::kit::Bar::Memory32(2, 0x10000)};
    ASSERT_TRUE(device_->Config().DeclareBars(bars).ok());
    instance_ = Registered(*device_, model_);
  }
  void TearDown() override {
    device_.reset();
    KitTest::TearDown();
  }

  libostrel::kit::Model model_;
  std::optional<libostrel::kit::Device> device_;
  HDV_DEVICE instance_ = nullptr;
};

// The library maps whole pages only, so a region of 6 KiB would show the guest 4 KiB of it and
// send the rest to the intercept callbacks; such regions are refused.
// HDV makes ranges of registered devices only: the kit says so before asking the library, whose
// answer would only say that the mapping failed.
TEST_F(KitTest, ARegionBeforeRegistrationIsRefusedAsNotRegistered) {
  auto device = NewDevice();
  const libostrel::kit::Bar bars[] = {libostrel::kit::Bar::Memory32(2, 0x10000)};
  ASSERT_TRUE(device.Config().DeclareBars(bars).ok());
  EXPECT_EQ(device.MapRegion(2, 0, 0x1000).status().code(), Code::KitNotRegistered);
  Callbacks callbacks;
  libostrel::kit::Result<libostrel::kit::Region> in_on_registered = Code::KitNoDevice;
  callbacks.registered = [&](libostrel::kit::ConfigImage) { in_on_registered = device.MapRegion(2, 0, 0x1000); };
  Registered(device, callbacks);
  EXPECT_TRUE(in_on_registered.ok()) << in_on_registered.status().name();
}

TEST_F(RegionTest, RegionsAreWholePages) {
  const struct {
    uint8_t bar;
    uint64_t offset;
    uint64_t size;
    Code expected;
  } cases[] = {
      {2, 0, 0x1800, Code::KitRegionNotPageAligned}, {2, 0x800, 0x1000, Code::KitRegionNotPageAligned},
      {2, 0, 0, Code::KitRegionNotPageAligned},      {6, 0, 0x1000, Code::KitOutOfRange},
      {2, 0xFFFFFFFFFFFFF000, 0x2000, Code::KitRangeWraps},
      {2, 0x1000, 0x2000, Code::Success},
  };
  for (const auto& c : cases) {
    const auto region = device_->MapRegion(c.bar, c.offset, c.size);
    EXPECT_EQ(region.status().code(), c.expected) << std::hex << "bar " << int{c.bar} << " offset 0x" << c.offset
                                                  << " size 0x" << c.size;
  }
  EXPECT_EQ(HdvSimRangeCount(instance_, 2), 0u) << "the region made last ended with its scope";
}

// The library ends a region when another is made at its BAR and offset, leaving the first owner
// with memory the guest no longer sees; the kit refuses a region on bytes a live one holds.
TEST_F(RegionTest, ASecondRegionOnLiveBytesIsRefusedAndTheFirstKeepsItsRange) {
  auto first = device_->MapRegion(2, 0x2000, 0x4000);
  ASSERT_TRUE(first.ok()) << first.status().name();
  for (const uint64_t offset : {0x2000, 0x1000, 0x5000}) {
    const auto second = device_->MapRegion(2, offset, 0x2000);
    EXPECT_EQ(second.status().code(), Code::KitRegionOverlap) << std::hex << "at 0x" << offset;
  }
  EXPECT_EQ(HdvSimRangeCount(instance_, 2), 1u);
  EXPECT_TRUE(device_->MapRegion(2, 0x6000, 0x1000).ok()) << "right after it is free";
  first->bytes()[0] = 0x42;
  ASSERT_EQ(HdvSimPowerOn(instance_), 0);
  HdvSimEnumeration found{};
  ASSERT_EQ(HdvSimEnumerate(instance_, &found), 0);
  uint8_t byte = 0;
  ASSERT_EQ(HdvSimBarRead(instance_, 2, 0x2000, 1, &byte), 0);
  EXPECT_EQ(byte, 0x42);
  ASSERT_EQ(HdvSimPowerOff(instance_), 0);
}

// A region on the caller's own section: the guest reaches the caller's view, the range ends with
// the Region, and the section stays the caller's (neither the kit nor the library closes it).
TEST_F(RegionTest, ACallerSectionBacksARegionUntilItsScopeEnds) {
  CallerSection section(0x2000);
  ASSERT_FALSE(section.view().empty());
  section.view()[0x10] = 0x3C;
  {
    auto region = device_->MapCallerRegion(2, 0x4000, section.view(), section.handle());
    ASSERT_TRUE(region.ok()) << region.status().name();
    EXPECT_EQ(device_->MapRegion(2, 0x5000, 0x1000).status().code(), Code::KitRegionOverlap);
    ASSERT_EQ(HdvSimPowerOn(instance_), 0);
    HdvSimEnumeration found{};
    ASSERT_EQ(HdvSimEnumerate(instance_, &found), 0);
    uint8_t byte = 0;
    ASSERT_EQ(HdvSimBarRead(instance_, 2, 0x4010, 1, &byte), 0);
    EXPECT_EQ(byte, 0x3C);
    ASSERT_EQ(HdvSimPowerOff(instance_), 0);
    EXPECT_EQ(HdvSimRangeCount(instance_, 2), 1u);
  }
  EXPECT_EQ(HdvSimRangeCount(instance_, 2), 0u);
  section.view()[0] = 1;  // still mapped: the caller's view was left alone
  EXPECT_TRUE(device_->MapRegion(2, 0x4000, 0x2000).ok()) << "the bytes are free again";
}

// Deleting a device ends its regions; a region released afterwards must not reach the freed device.
TEST_F(RegionTest, ARegionThatOutlivesItsDeviceReleasesNothing) {
  auto region = device_->MapRegion(2, 0, 0x1000);
  ASSERT_TRUE(region.ok());
  device_.reset();
  EXPECT_EQ(HdvSimRangeCount(instance_, 2), 0u);
  region = libostrel::kit::Status(Code::KitNoDevice);  // ends the Region: nothing to call
  EXPECT_EQ(HdvSimJournalCountOf("HdvDestroySectionBackedMmioRange"), 1u);
}

}  // namespace
}  // namespace kit_test
