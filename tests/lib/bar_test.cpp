// The BAR setters: composition of address and type flags, raw values, refused indices.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "device/pci_device.h"
#include "libostrel/libostrel.h"
#include "support/device_fixture.h"
#include "support/log_capture.h"

namespace libostrel::testing {
namespace {

// Drives the two BAR setters through the public calls and compares all six BAR dwords with an
// expected set after each one. Tests that expect a write first fill the BARs with a non-zero
// background, so a setter that touches a neighbouring register shows up as well as one that
// composes a wrong value. Reads go through the dword accessor at 0x10 + 4 * index, which checks
// the setters by a separate path, and PciDevice::GetBaseAddress is compared beside it. Log
// captures open after the fill and must hold the setter's one line, or nothing when a call is
// refused.
constexpr uint32_t kBarBackground = 0x5A5A5A5A;
using Bars = std::array<uint32_t, LIBOSTREL_BAR_COUNT>;

class BarTest : public DeviceTest {
 protected:
  // Uses EXPECT because ASSERT needs a void function; a failed read leaves that slot at the zero
  // it was initialised with.
  Bars ReadBars() {
    Bars bars{};
    for (uint32_t i = 0; i < bars.size(); ++i) {
      EXPECT_EQ(LibOstrelPciDevGetConfigDWord(device_, 0x10 + 4 * i, &bars[i]), LibOstrelStatusSuccess);
    }
    return bars;
  }
  // Every BAR as FillBars leaves it.
  static Bars AllBars(uint32_t value) {
    Bars bars;
    bars.fill(value);
    return bars;
  }
  // ASSERT here ends only this helper, not the test that called it. BAR 5 is the last dword
  // filled, at 0x24, so 0x28 stays as it was.
  void FillBars(uint32_t value) {
    for (uint32_t i = 0; i < LIBOSTREL_BAR_COUNT; ++i) {
      ASSERT_EQ(LibOstrelPciDevSetConfigDWord(device_, 0x10 + 4 * i, value), LibOstrelStatusSuccess);
    }
  }
  PciDevice& Device() { return *PciDevice::FromHandle(device_); }
};

struct Composition {
  const char* what;
  uint8_t index;
  uint8_t is_io;
  uint8_t prefetchable;
  uint8_t is_64bit;
  uint32_t address;
  uint32_t expected;
};

// Memory rows OR in 0x8 for prefetchable and 0x4 for 64-bit, so 0xFE000000 becomes 0xFE00000C. I/O
// rows OR in only 0x1, so 0xE002 becomes 0xE003.
const Composition kCompositions[] = {
    {"64-bit prefetchable memory", 2, 0, 1, 1, 0xFE000000, 0xFE00000C},
    {"I/O ignores the memory flags", 0, 1, 1, 1, 0xC000, 0xC001},
    {"no flags: the address exactly", 3, 0, 0, 0, 0xFEDCBA90, 0xFEDCBA90},
    {"address bits are never masked", 1, 0, 0, 1, 0x1003, 0x1007},
    {"I/O keeps the caller's low bits", 5, 1, 0, 0, 0x0000E002, 0x0000E003},
    {"prefetchable 32-bit memory", 5, 0, 1, 0, 0xF0000000, 0xF0000008},
    {"64-bit at BAR 4 leaves BAR 5 alone", 4, 0, 0, 1, 0xE0000000, 0xE0000004},
    {"any non-zero byte is a set flag", 1, 0, 0x80, 0xFF, 0xD0000000, 0xD000000C},
    {"any non-zero is_io wins", 0, 2, 0, 1, 0x3000, 0x3001},
};

TEST_F(BarTest, SetBaseAddressComposesOnlyTheNamedRegister) {
  for (const Composition& c : kCompositions) {
    SCOPED_TRACE(c.what);
    FillBars(kBarBackground);
    // Only the slot at c.index may leave the background; the 64-bit rows hold to this too, so the
    // next BAR is not written as an upper half.
    Bars expected = AllBars(kBarBackground);
    expected[c.index] = c.expected;

    LogCapture log(LibOstrelLogLevelInfo);
    EXPECT_EQ(LibOstrelPciDevSetBaseAddress(device_, c.index, c.is_io, c.prefetchable, c.is_64bit, c.address),
              LibOstrelStatusSuccess);
    // This runs while the capture is open, so the single-line check below also depends on the
    // dword getter staying silent.
    EXPECT_EQ(ReadBars(), expected);
    EXPECT_EQ(Device().GetBaseAddress(c.index), c.expected);
    // The line prints the flags as passed and the address without the flag bits.
    ExpectOnlyLine(log.lines(), LibOstrelLogLevelInfo,
                   Format(L"[libostrel] LibOstrelPciDevSetBaseAddress was called, pci instance(%p), bar_index(0x%x) "
                          L"detail(%d,%d,%d,0x%x)",
                          static_cast<void*>(device_), unsigned{c.index}, int{c.is_io}, int{c.prefetchable},
                          int{c.is_64bit}, c.address));
  }
}

TEST_F(BarTest, SetBaseAddressRawStoresTheValueUnchanged) {
  const struct {
    uint8_t index;
    uint32_t value;
  } cases[] = {{0, 0xFFFFFFFF}, {3, 0x0000000F}, {5, 0xFEBC0001}};
  // 0x0000000F has every low flag bit set and no address, so any masking or composing of the value
  // would change it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.index));
    FillBars(kBarBackground);
    Bars expected = AllBars(kBarBackground);
    expected[c.index] = c.value;

    LogCapture log(LibOstrelLogLevelInfo);
    EXPECT_EQ(LibOstrelPciDevSetBaseAddressRaw(device_, c.index, c.value), LibOstrelStatusSuccess);
    EXPECT_EQ(ReadBars(), expected);
    ExpectOnlyLine(log.lines(), LibOstrelLogLevelInfo, Format(L"[libostrel] LibOstrelPciDevSetBaseAddressRaw was called, pci instance(%p), bar_index(0x%x), "
                     L"address(%x)",
                     static_cast<void*>(device_), unsigned{c.index}, c.value));
  }
}

// An index past the last BAR names no register: both setters refuse it rather than write
// some other BAR, and say nothing. The image as a whole must stay as it was.
TEST_F(BarTest, IndexAboveFiveIsRefusedAndWritesNothing) {
  FillBars(kBarBackground);
  const Bars expected = AllBars(kBarBackground);
  LogCapture log(LibOstrelLogLevelDebug);
  // Index 6 is the first refused one; by the BAR formula it would land at 0x10 + 4 * 6 = 0x28, the
  // dword read back below.
  for (const uint8_t index : {uint8_t{6}, uint8_t{7}, uint8_t{0x80}, uint8_t{0xFF}}) {
    SCOPED_TRACE(std::to_string(index));
    EXPECT_EQ(LibOstrelPciDevSetBaseAddress(device_, index, 0, 1, 1, 0xFE000000), LibOstrelStatusInvalidArgument);
    EXPECT_EQ(LibOstrelPciDevSetBaseAddressRaw(device_, index, 0xFFFFFFFF), LibOstrelStatusInvalidArgument);
    EXPECT_EQ(ReadBars(), expected);
    uint32_t after_bars = 0;
    EXPECT_EQ(LibOstrelPciDevGetConfigDWord(device_, 0x28, &after_bars), LibOstrelStatusSuccess);
    EXPECT_EQ(after_bars, 0u);
    // Reading such an index yields 0 even though BAR 0 holds a value.
    EXPECT_EQ(Device().GetBaseAddress(index), 0u);
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(BarTest, NullHandleIsRefusedWithoutALine) {
  LogCapture log(LibOstrelLogLevelDebug);
  EXPECT_EQ(LibOstrelPciDevSetBaseAddress(nullptr, 0, 0, 0, 0, 0x1000), LibOstrelStatusInvalidArgument);
  EXPECT_EQ(LibOstrelPciDevSetBaseAddressRaw(nullptr, 0, 0x1000), LibOstrelStatusInvalidArgument);
  EXPECT_TRUE(log.lines().empty());
  // The fixture's device was never filled, so its BARs must still be zero.
  EXPECT_EQ(ReadBars(), Bars{});
}

}  // namespace
}  // namespace libostrel::testing
