// The guest driver: enumeration (identity, BAR sizing and assignment, capabilities) and MSI.
#include "support/sim_fixture.h"

namespace hdvsim::testing {
namespace {

class GuestDriverTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    fake_.SetUpIdentityAndMsi(true);
    // BAR 0: 32-bit 4 KiB; BAR 1: I/O 256 bytes; BARs 2-3: 64-bit prefetchable 8 GiB; BAR 4: none;
    // BAR 5: 32-bit 1 MiB.
    fake_.SetBarMasks({0xFFFFF000, 0xFFFFFF01, 0x0000000C, 0xFFFFFFFE, 0, 0xFFF00000});
  }
};

TEST_F(GuestDriverTest, EnumeratesIdentityBarsAndCapabilities) {
  ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
  HdvSimEnumeration found{};
  ASSERT_EQ(HdvSimEnumerate(device_, &found), HDV_S_OK);
  EXPECT_EQ(found.id.VendorID, 0x1AB5);
  EXPECT_EQ(found.id.DeviceID, 0xBEEF);
  EXPECT_EQ(found.id.RevisionID, 0x03);
  EXPECT_EQ(found.id.ProgIf, 0x01);
  EXPECT_EQ(found.id.SubClass, 0x00);
  EXPECT_EQ(found.id.BaseClass, 0x02);
  EXPECT_EQ(found.id.SubVendorID, 0x1AB5);
  EXPECT_EQ(found.id.SubSystemID, 0x7766);

  struct Expected {
    uint64_t size;
    int32_t io, wide, prefetchable;
  };
  const Expected bars[HDV_PCI_BAR_COUNT] = {
      {0x1000, 0, 0, 0}, {0x100, 1, 0, 0}, {8ull << 30, 0, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}, {1u << 20, 0, 0, 0}};
  for (uint32_t i = 0; i < HDV_PCI_BAR_COUNT; ++i) {
    SCOPED_TRACE("BAR " + std::to_string(i));
    const HdvSimBarInfo& bar = found.bars[i];
    EXPECT_EQ(bar.size, bars[i].size);
    EXPECT_EQ(bar.is_io, bars[i].io);
    EXPECT_EQ(bar.is_64bit, bars[i].wide);
    EXPECT_EQ(bar.prefetchable, bars[i].prefetchable);
    if (bar.size != 0) {
      EXPECT_NE(bar.address, 0u);
      EXPECT_EQ(bar.address % bar.size, 0u) << "aligned to its size";
    }
  }
  EXPECT_LT(found.bars[1].address, 0x10000u) << "I/O space";
  EXPECT_GE(found.bars[2].address, 1ull << 32) << "64-bit window";
  EXPECT_NE(found.bars[0].address, found.bars[5].address);

  // The addresses were written to the BARs with the type bits kept, and decoding enabled.
  const uint32_t expected_registers[][2] = {{0x10, static_cast<uint32_t>(found.bars[0].address)},
                                            {0x14, static_cast<uint32_t>(found.bars[1].address) | 1u},
                                            {0x18, static_cast<uint32_t>(found.bars[2].address) | 0xCu},
                                            {0x1C, static_cast<uint32_t>(found.bars[2].address >> 32)}};
  for (const auto& [offset, value] : expected_registers) {
    uint32_t read = 0;
    ASSERT_EQ(HdvSimConfigRead(device_, offset, &read), HDV_S_OK);
    EXPECT_EQ(read, value) << "register 0x" << std::hex << offset;
  }
  EXPECT_EQ(fake_.Config(0x04) & 0x7u, 0x7u) << "I/O, memory and bus master";

  EXPECT_EQ(found.capability_count, 2);
  EXPECT_EQ(found.capability_ids[0], 0x05);
  EXPECT_EQ(found.capability_offsets[0], 0x40);
  EXPECT_EQ(found.capability_ids[1], 0x09);
  EXPECT_EQ(found.capability_offsets[1], 0x50);
  EXPECT_EQ(found.msi_offset, 0x40);
}

TEST_F(GuestDriverTest, BarAddressesDoNotCollideAcrossDevices) {
  FakeDevice other_fake;
  other_fake.SetUpIdentityAndMsi(false);
  other_fake.SetBarMasks({0xFFFFF000, 0, 0, 0, 0, 0});
  HDV_DEVICE other = nullptr;
  ASSERT_EQ(CreateInstance(other_fake, kInstanceB, &other), HDV_S_OK);
  HdvSimEnumeration first{}, second{};
  ASSERT_EQ(HdvSimEnumerate(device_, &first), HDV_S_OK) << "GetDetails is asked for when none ran";
  ASSERT_EQ(HdvSimEnumerate(other, &second), HDV_S_OK);
  EXPECT_NE(first.bars[0].address, second.bars[0].address);
}

TEST_F(GuestDriverTest, CapabilityWalksEndOnBadLists) {
  struct Case {
    const char* name;
    uint32_t status, pointer, at_40, at_50;
    uint8_t count;
  };
  const Case cases[] = {
      {"no capability-list bit", 0x00000000, 0x40, 0x00005005, 0x00000009, 0},
      {"pointer into the header", 0x00100000, 0x20, 0x00005005, 0x00000009, 0},
      {"loop", 0x00100000, 0x40, 0x00005005, 0x00004009, 2},
      {"low pointer bits ignored", 0x00100000, 0x43, 0x00005305, 0x00000009, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetConfig(0x04, c.status);
    fake_.SetConfig(0x34, c.pointer);
    fake_.SetConfig(0x40, c.at_40);
    fake_.SetConfig(0x50, c.at_50);
    HdvSimEnumeration found{};
    ASSERT_EQ(HdvSimEnumerate(device_, &found), HDV_S_OK);
    EXPECT_EQ(found.capability_count, c.count);
  }
}

TEST_F(GuestDriverTest, AMissingFunctionIsNotEnumerated) {
  fake_.SetConfig(0x00, 0xFFFFFFFF);
  HdvSimEnumeration found{};
  found.header_type = 0x7F;
  EXPECT_EQ(HdvSimEnumerate(device_, &found), HDV_E_NOT_FOUND);
  EXPECT_EQ(found.header_type, 0x7F) << "out untouched";
  EXPECT_EQ(HdvSimEnumerate(device_, nullptr), HDV_E_POINTER);
}

TEST_F(GuestDriverTest, ProgramsA64BitMsiCapabilityAndEnablesItLast) {
  fake_.SetConfig(0x4C, 0xABCD0000);
  ASSERT_EQ(HdvSimProgramMsi(device_, 0x1FEE01000ull, 0x4321), HDV_S_OK);
  EXPECT_EQ(fake_.Config(0x44), 0xFEE01000u);
  EXPECT_EQ(fake_.Config(0x48), 0x1u);
  EXPECT_EQ(fake_.Config(0x4C), 0xABCD4321u) << "the upper half of the data dword is kept";
  EXPECT_EQ(fake_.Config(0x40), 0x00815005u) << "64-bit, enabled, one vector, ID and next kept";
  const std::vector<uint32_t> writes = fake_.ConfigWriteOffsets();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front(), 0x40u) << "disabled first";
  EXPECT_EQ(writes.back(), 0x40u) << "enabled last";
  EXPECT_EQ(std::count(writes.begin(), writes.end(), 0x40u), 2);
}

TEST_F(GuestDriverTest, ProgramsA32BitMsiCapability) {
  fake_.SetUpIdentityAndMsi(false);
  fake_.SetConfig(0x48, 0);
  ASSERT_EQ(HdvSimProgramMsi(device_, 0xFEE00000, 0x41), HDV_S_OK);
  EXPECT_EQ(fake_.Config(0x44), 0xFEE00000u);
  EXPECT_EQ(fake_.Config(0x48) & 0xFFFF, 0x41u) << "data follows the 32-bit address";
  EXPECT_EQ(fake_.Config(0x40) >> 16, 0x0001u);
}

TEST_F(GuestDriverTest, MsiProgrammingRefusesWhatTheCapabilityCannotHold) {
  struct Case {
    const char* name;
    bool wide;
    uint64_t address;
    uint32_t data;
  };
  const Case cases[] = {
      {"unaligned address", true, 0xFEE00002, 1},
      {"above 4 GiB on a 32-bit capability", false, 0x100000000ull, 1},
      {"data above 16 bits", true, 0xFEE00000, 0x10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetUpIdentityAndMsi(c.wide);
    const size_t writes = fake_.ConfigWriteOffsets().size();
    EXPECT_EQ(HdvSimProgramMsi(device_, c.address, c.data), HDV_E_INVALIDARG);
    EXPECT_EQ(fake_.ConfigWriteOffsets().size(), writes) << "nothing written";
  }
  fake_.SetConfig(0x40, 0x00000011);  // MSI-X only
  EXPECT_EQ(HdvSimProgramMsi(device_, 0xFEE00000, 1), HDV_E_NOT_FOUND);
}

// Multiple message enable as an OS grants it: a power of two, within what the capability offers
// (8 here), with data whose low bits are left to the vector number.
TEST_F(GuestDriverTest, MsiProgrammingEnablesTheVectorsAskedForWithinWhatIsOffered) {
  const struct {
    const char* name;
    uint32_t vectors;
    uint32_t data;
    HRESULT expected;
  } cases[] = {
      {"one", 1, 0x41, HDV_S_OK},
      {"four", 4, 0x40, HDV_S_OK},
      {"all eight offered", 8, 0x48, HDV_S_OK},
      {"none", 0, 0x40, HDV_E_INVALIDARG},
      {"three: not a power of two", 3, 0x40, HDV_E_INVALIDARG},
      {"sixteen: more than offered", 16, 0x40, HDV_E_INVALIDARG},
      {"four, with data in the vector bits", 4, 0x41, HDV_E_INVALIDARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetUpIdentityAndMsi(true);
    fake_.SetConfig(0x40, 0x0086u << 16 | 0x50u << 8 | 0x05u);  // 64-bit, eight vectors offered
    const size_t writes = fake_.ConfigWriteOffsets().size();
    ASSERT_EQ(HdvSimProgramMsiVectors(device_, 0xFEE00000, c.data, c.vectors), c.expected);
    if (c.expected != HDV_S_OK) {
      EXPECT_EQ(fake_.ConfigWriteOffsets().size(), writes) << "nothing written";
      continue;
    }
    uint32_t log2 = 0;
    while ((1u << log2) < c.vectors) ++log2;
    EXPECT_EQ(fake_.Config(0x40) >> 16, 0x0087u | log2 << 4) << "enabled, with log2 of the vectors";
    EXPECT_EQ(fake_.Config(0x4C) & 0xFFFF, c.data);
  }
}

}  // namespace
}  // namespace hdvsim::testing
