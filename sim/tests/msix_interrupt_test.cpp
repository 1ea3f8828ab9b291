// MSI-X delivery: the simulator takes a message only as an unmasked entry of the guest's table
// holds it, and counts every other one as the device's fault.
#include <map>

#include "support/sim_fixture.h"

namespace hdvsim::testing {
namespace {

constexpr uint64_t kTableOffset = 0x800;
constexpr uint64_t kEntryAddress = 0xFEE02000;

// The guest's write of MSI-X message control.
void SetMsixControl(HDV_DEVICE device, uint16_t control) {
  uint32_t header = 0;
  ASSERT_EQ(HdvSimConfigRead(device, 0x50, &header), HDV_S_OK);
  ASSERT_EQ(HdvSimConfigWrite(device, 0x50, (header & 0xFFFF) | uint32_t{control} << 16), HDV_S_OK);
}

// A fake function with MSI at 0x40 and, in place of its vendor capability, MSI-X at 0x50: four
// entries at BAR 0 + 0x800, the PBA at + 0xC00. The guest programs MSI, then vector 1 of MSI-X.
class MsixInterruptTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    fake_.SetUpIdentityAndMsi(true);
    fake_.SetConfig(0x50, 0x0003 << 16 | 0x11);  // 4 entries, no next capability
    fake_.SetConfig(0x54, kTableOffset | 0);
    fake_.SetConfig(0x58, 0xC00 | 0);
    fake_.SetBarMasks({0xFFFFF000, 0, 0, 0, 0, 0});
    ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
    HdvSimEnumeration found{};
    ASSERT_EQ(HdvSimEnumerate(device_, &found), HDV_S_OK);
    ASSERT_EQ(found.msix_offset, 0x50);
    ASSERT_EQ(found.msix_vectors, 4);
    ASSERT_EQ(found.msix_table_offset, kTableOffset);
    ASSERT_EQ(found.msix_pba_offset, 0xC00u);
    ASSERT_EQ(HdvSimProgramMsi(device_, kMsiAddress, kMsiData), HDV_S_OK);
  }
  void SetControl(uint16_t control) { SetMsixControl(device_, control); }
};

TEST_F(MsixInterruptTest, TheGuestDriverWritesTheTableThroughTheBar) {
  ASSERT_EQ(HdvSimProgramMsix(device_, 1, kEntryAddress, 0x4321), HDV_S_OK);
  uint32_t header = 0;
  ASSERT_EQ(HdvSimConfigRead(device_, 0x50, &header), HDV_S_OK);
  EXPECT_EQ(header >> 16, 0x8003u) << "enabled, the function unmasked again";
  // The device saw every entry masked, then entry 1's address, data and unmask, as dword writes.
  std::map<uint64_t, uint64_t> last;
  for (const InterceptedWrite& w : fake_.Writes()) {
    EXPECT_EQ(w.length, 4u);
    last[w.offset] = w.value;
  }
  EXPECT_EQ(last[kTableOffset + 0x10], kEntryAddress);
  EXPECT_EQ(last[kTableOffset + 0x14], 0u);
  EXPECT_EQ(last[kTableOffset + 0x18], 0x4321u);
  EXPECT_EQ(last[kTableOffset + 0x1C], 0u);
  for (const uint64_t other : {0x0Cull, 0x2Cull, 0x3Cull}) EXPECT_EQ(last[kTableOffset + other], 1u) << other;
  EXPECT_EQ(HdvSimProgramMsix(device_, 4, kEntryAddress, 0), HDV_E_INVALIDARG);
  EXPECT_EQ(HdvSimProgramMsix(device_, 0, kEntryAddress + 2, 0), HDV_E_INVALIDARG);
}

// Each case starts with vector 1 programmed and changes one thing before the device sends.
TEST_F(MsixInterruptTest, OnlyAnEnabledUnmaskedProgrammedEntryIsHeard) {
  struct Case {
    const char* name;
    void (*change)(HDV_DEVICE device);
    uint64_t address;
    uint32_t data;
    HRESULT expected;
  };
  const Case cases[] = {
      {"as programmed", [](HDV_DEVICE) {}, kEntryAddress, 0x4321, HDV_S_OK},
      {"another data", [](HDV_DEVICE) {}, kEntryAddress, 0x4322, HDV_E_INVALIDARG},
      {"an unprogrammed entry's zeros", [](HDV_DEVICE) {}, 0, 0, HDV_E_INVALIDARG},
      {"MSI's message while MSI-X is enabled", [](HDV_DEVICE) {}, kMsiAddress, kMsiData, HDV_E_INVALIDARG},
      {"the entry masked",
       [](HDV_DEVICE d) { ASSERT_EQ(HdvSimMaskMsixVector(d, 1, 1), HDV_S_OK); }, kEntryAddress, 0x4321,
       HDV_E_INVALIDARG},
      {"masked and unmasked again",
       [](HDV_DEVICE d) {
         ASSERT_EQ(HdvSimMaskMsixVector(d, 1, 1), HDV_S_OK);
         ASSERT_EQ(HdvSimMaskMsixVector(d, 1, 0), HDV_S_OK);
       },
       kEntryAddress, 0x4321, HDV_S_OK},
      {"the function masked", [](HDV_DEVICE d) { SetMsixControl(d, 0xC003); }, kEntryAddress, 0x4321,
       HDV_E_INVALIDARG},
      {"MSI-X disabled: the entry's message", [](HDV_DEVICE d) { SetMsixControl(d, 0x0003); }, kEntryAddress,
       0x4321, HDV_E_INVALIDARG},
      {"MSI-X disabled: MSI's message", [](HDV_DEVICE d) { SetMsixControl(d, 0x0003); }, kMsiAddress, kMsiData,
       HDV_S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetControl(0x0003);
    ASSERT_EQ(HdvSimMaskMsixVector(device_, 1, 1), HDV_S_OK);
    ASSERT_EQ(HdvSimProgramMsix(device_, 1, kEntryAddress, 0x4321), HDV_S_OK);
    c.change(device_);
    HdvSimClearInterrupts();
    EXPECT_EQ(HdvDeliverGuestInterrupt(device_, c.address, c.data), c.expected);
    EXPECT_EQ(HdvSimInterruptCount(), c.expected == HDV_S_OK ? 1u : 0u);
    EXPECT_EQ(HdvSimRefusedInterruptCount(), c.expected == HDV_S_OK ? 0u : 1u);
  }
}

// A power-on starts a new boot: the table the guest wrote before is forgotten.
TEST_F(MsixInterruptTest, APowerOnForgetsTheTable) {
  ASSERT_EQ(HdvSimProgramMsix(device_, 1, kEntryAddress, 0x4321), HDV_S_OK);
  ASSERT_EQ(HdvSimPowerOff(device_), HDV_S_OK);
  ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
  HdvSimEnumeration found{};
  ASSERT_EQ(HdvSimEnumerate(device_, &found), HDV_S_OK);
  // The device's image still says enabled; the guest of this boot programmed nothing.
  SetControl(0x8003);
  EXPECT_EQ(HdvDeliverGuestInterrupt(device_, kEntryAddress, 0x4321), HDV_E_INVALIDARG);
  EXPECT_EQ(HdvSimRefusedInterruptCount(), 1u);
}

}  // namespace
}  // namespace hdvsim::testing
