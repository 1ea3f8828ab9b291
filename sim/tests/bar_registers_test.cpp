// The emulated BAR registers: sizing, address writes, type bits, partial and straddling access.
#include "pci/bar_registers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace hdvsim {
namespace {

// BAR 0: 32-bit 4 KiB; BAR 1: I/O 256 bytes with a 16-bit decoder; BARs 2-3: 64-bit prefetchable
// 8 GiB; BAR 4: none; BAR 5: 32-bit 1 MiB.
constexpr ProbedBars kProbed = {0xFFFFF000, 0x0000FF01, 0x0000000C, 0xFFFFFFFE, 0, 0xFFF00000};

BarRegisters Registers() {
  const BarDecoding decoding = DecodeProbedBars(kProbed);
  EXPECT_TRUE(decoding.valid);
  return BarRegisters(kProbed, decoding.layouts);
}

TEST(BarRegistersTest, AllOnesReadsBackTheSizingMaskAndResetReadsTheTypeBits) {
  BarRegisters registers = Registers();
  const uint32_t after_reset[HDV_PCI_BAR_COUNT] = {0x0, 0x1, 0xC, 0x0, 0x0, 0x0};
  for (uint32_t i = 0; i < HDV_PCI_BAR_COUNT; ++i) {
    SCOPED_TRACE("BAR " + std::to_string(i));
    const uint32_t offset = 0x10 + 4 * i;
    EXPECT_EQ(registers.ReadDword(offset), after_reset[i]);
    registers.WriteDword(offset, 0xFFFFFFFF);
    EXPECT_EQ(registers.ReadDword(offset), kProbed[i]);
  }
}

TEST(BarRegistersTest, AddressWritesKeepOnlyTheDecodedBitsAndTheTypeBits) {
  BarRegisters registers = Registers();
  registers.WriteDword(0x10, 0xC0000FFF);  // low bits below 4 KiB and the type bits are not writable
  EXPECT_EQ(registers.ReadDword(0x10), 0xC0000000u);
  EXPECT_EQ(registers.Address(0), 0xC0000000u);

  registers.WriteDword(0x14, 0xFFFF1234);  // a 16-bit I/O decoder: upper half stays 0
  EXPECT_EQ(registers.ReadDword(0x14), 0x00001201u);
  EXPECT_EQ(registers.Address(1), 0x1200u);

  registers.WriteDword(0x18, 0xFFFFFFF0);  // 8 GiB: nothing of the low half decodes
  registers.WriteDword(0x1C, 0x00000083);
  EXPECT_EQ(registers.ReadDword(0x18), 0x0000000Cu);
  EXPECT_EQ(registers.ReadDword(0x1C), 0x00000082u) << "bit 32 is below the size";
  EXPECT_EQ(registers.Address(2), 0x8200000000ull);

  registers.WriteDword(0x20, 0xFFFFFFFF);
  EXPECT_EQ(registers.ReadDword(0x20), 0u) << "an unimplemented BAR stays 0";
  EXPECT_EQ(registers.Address(4), 0u);
}

TEST(BarRegistersTest, ByteAccessesTouchOnlyTheBarBytes) {
  BarRegisters registers = Registers();
  EXPECT_TRUE(BarRegisters::Touches(0x0E, 4));
  EXPECT_TRUE(BarRegisters::Touches(0x27, 1));
  EXPECT_FALSE(BarRegisters::Touches(0x0C, 4));
  EXPECT_FALSE(BarRegisters::Touches(0x28, 4));
  EXPECT_FALSE(BarRegisters::Touches(0xFFFFFFFF, 4)) << "no wrap-around";

  const uint8_t word[2] = {0x00, 0xD0};
  registers.Write(0x12, 2, word);  // the upper half of BAR 0
  EXPECT_EQ(registers.ReadDword(0x10), 0xD0000000u);

  uint8_t bytes[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  registers.Read(0x0E, 4, bytes);  // two header bytes, two BAR 0 bytes
  EXPECT_EQ(bytes[0], 0xAA);
  EXPECT_EQ(bytes[1], 0xAA);
  EXPECT_EQ(bytes[2], 0x00);
  EXPECT_EQ(bytes[3], 0x00);

  const uint8_t ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  registers.Write(0x26, 4, ones);  // the upper half of BAR 5 and two bytes past the registers
  EXPECT_EQ(registers.ReadDword(0x24), 0xFFF00000u);
}

}  // namespace
}  // namespace hdvsim
