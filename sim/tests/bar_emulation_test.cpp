// The guest's BAR registers as the simulator answers them, a VM reboot in both BAR modes, and
// what learning the BARs at power-on checks.
#include "support/sim_fixture.h"

namespace hdvsim::testing {
namespace {

// BAR 0: 32-bit 4 KiB; BAR 1: I/O 256 bytes; BARs 2-3: 64-bit prefetchable 8 GiB; BAR 5: 1 MiB.
constexpr std::array<uint32_t, HDV_PCI_BAR_COUNT> kMasks = {0xFFFFF000, 0xFFFFFF01, 0x0000000C,
                                                            0xFFFFFFFE, 0,          0xFFF00000};

class BarEmulationTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    fake_.SetUpIdentityAndMsi(true);
    fake_.SetBarMasks(kMasks);
  }
  uint32_t GuestRead(uint32_t offset) {
    uint32_t value = 0;
    EXPECT_EQ(HdvSimConfigRead(device_, offset, &value), HDV_S_OK);
    return value;
  }
  size_t BarWritesSeenByDevice() const {
    const std::vector<uint32_t> offsets = fake_.ConfigWriteOffsets();
    return std::count_if(offsets.begin(), offsets.end(),
                         [](uint32_t offset) { return offset + 4 > 0x10 && offset < 0x28; });
  }
};

TEST_F(BarEmulationTest, TheSimulatorAnswersTheBarRegistersOnceThePowerOnLearnedThem) {
  ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
  EXPECT_EQ(GuestRead(0x10), 0u) << "address 0 after power-on";
  EXPECT_EQ(GuestRead(0x14), 0x1u) << "with the type bits";
  ASSERT_EQ(HdvSimConfigWrite(device_, 0x10, 0xFFFFFFFF), HDV_S_OK);
  EXPECT_EQ(GuestRead(0x10), kMasks[0]) << "a guest that sizes the BAR reads back the mask";

  HdvSimEnumeration found{};
  ASSERT_EQ(HdvSimEnumerate(device_, &found), HDV_S_OK);
  EXPECT_EQ(GuestRead(0x10), static_cast<uint32_t>(found.bars[0].address));
  EXPECT_EQ(GuestRead(0x18), static_cast<uint32_t>(found.bars[2].address) | 0xCu);
  EXPECT_EQ(GuestRead(0x1C), static_cast<uint32_t>(found.bars[2].address >> 32));
  EXPECT_EQ(BarWritesSeenByDevice(), 0u);
  for (uint32_t i = 0; i < HDV_PCI_BAR_COUNT; ++i) EXPECT_EQ(fake_.Config(0x10 + 4 * i), kMasks[i]) << "BAR " << i;
  EXPECT_EQ(fake_.Config(0x04) & 0x7u, 0x7u) << "the command register still reaches the device";
}

TEST_F(BarEmulationTest, DwordsStraddlingTheRegistersKeepTheDevicesBarBytes) {
  ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
  fake_.SetConfig(0x0C, 0x00800010);
  ASSERT_EQ(HdvSimConfigWrite(device_, 0x0E, 0xAAAA5555), HDV_S_OK);
  EXPECT_EQ(fake_.Config(0x0C), 0x55550010u) << "the header bytes reach the device";
  EXPECT_EQ(fake_.Config(0x10), kMasks[0]) << "the BAR bytes do not";
  EXPECT_EQ(GuestRead(0x10), 0x0000A000u) << "they go to the emulated register, 4 KiB-aligned";
  EXPECT_EQ(GuestRead(0x0E), 0xA0005555u) << "read back with the emulated bytes";
}

TEST_F(BarEmulationTest, BeforeTheBarsAreKnownOrWhenForwardedTheDeviceAnswers) {
  ASSERT_EQ(HdvSimConfigWrite(device_, 0x10, 0xC0000000), HDV_S_OK);
  EXPECT_EQ(fake_.Config(0x10), 0xC0000000u) << "no power-on yet";
  fake_.SetBarMasks(kMasks);
  ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
  ASSERT_EQ(HdvSimSetBarForwarding(device_, 1), HDV_S_OK);
  ASSERT_EQ(HdvSimConfigWrite(device_, 0x10, 0xC0000000), HDV_S_OK);
  EXPECT_EQ(fake_.Config(0x10), 0xC0000000u);
  EXPECT_EQ(GuestRead(0x10), 0xC0000000u);
  ASSERT_EQ(HdvSimSetBarForwarding(device_, 0), HDV_S_OK);
  EXPECT_EQ(GuestRead(0x10), 0u) << "the emulated register was not written meanwhile";
  EXPECT_EQ(HdvSimSetBarForwarding(nullptr, 1), HDV_E_HANDLE);
}

// The VM powers off and on and the guest enumerates again; under forwarding the device's BAR
// registers hold the addresses the guest wrote unless the device puts its masks back in Stop.
TEST_F(BarEmulationTest, ASecondEnumerationAfterARebootInEitherMode) {
  struct Case {
    const char* name;
    bool forward;
    bool restore_in_stop;
    HRESULT second_power_on;
  };
  const Case cases[] = {
      {"emulated", false, false, HDV_S_OK},
      {"forwarded, masks restored in Stop", true, true, HDV_S_OK},
      {"forwarded, addresses left in the registers", true, false, HDV_E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice fake;
    fake.SetUpIdentityAndMsi(true);
    fake.SetBarMasks(kMasks);
    if (c.restore_in_stop) fake.on_stop = [&fake] { fake.SetBarMasks(kMasks); };
    HDV_DEVICE device = nullptr;
    ASSERT_EQ(CreateInstance(fake, kInstanceB, &device), HDV_S_OK);
    ASSERT_EQ(HdvSimSetBarForwarding(device, c.forward ? 1 : 0), HDV_S_OK);

    HdvSimEnumeration first{}, second{};
    ASSERT_EQ(HdvSimPowerOn(device), HDV_S_OK);
    ASSERT_EQ(HdvSimEnumerate(device, &first), HDV_S_OK);
    ASSERT_EQ(HdvSimPowerOff(device), HDV_S_OK);
    HdvSimClearJournal();
    ASSERT_EQ(HdvSimPowerOn(device), c.second_power_on);
    if (c.second_power_on == HDV_S_OK) {
      ASSERT_EQ(HdvSimEnumerate(device, &second), HDV_S_OK);
      for (uint32_t i = 0; i < HDV_PCI_BAR_COUNT; ++i) {
        EXPECT_EQ(second.bars[i].size, first.bars[i].size) << "BAR " << i;
        EXPECT_EQ(second.bars[i].address, first.bars[i].address) << "BAR " << i << ": its address came back";
      }
    } else {
      EXPECT_EQ(fake.Calls().back(), "GetDetails") << "Start is not called";
      ASSERT_EQ(HdvSimJournalCountOf("HdvSimPowerOn"), 1u);
      EXPECT_NE(JournalLine(0).find("BAR 1 probed 0x00001001"), std::string::npos)
          << "the I/O address read as a mask: " << JournalLine(0);
    }
    HdvSimReset();
    ASSERT_EQ(HdvInitializeDeviceHost(FakeComputeSystem(), &host_), HDV_S_OK);
  }
}

TEST_F(BarEmulationTest, APowerOnWithAValueThatIsNoMaskFailsBeforeStart) {
  fake_.SetBarMasks({0xFFFFF000, 0x1000, 0, 0, 0, 0});  // BAR 1 holds its size, not its mask
  EXPECT_EQ(HdvSimPowerOn(device_), HDV_E_INVALIDARG);
  EXPECT_EQ(fake_.Calls(), (std::vector<std::string>{"Initialize", "SetConfiguration", "GetDetails"}));
  const std::string line = JournalLine(HdvSimJournalCount() - 1);
  EXPECT_EQ(line.rfind("HdvSimPowerOn(dev=0x", 0), 0u) << line;
  EXPECT_NE(line.find("BAR 1 probed 0x00001000: not a sizing mask) -> 0x80070057"), std::string::npos) << line;
  ASSERT_EQ(HdvSimPowerOff(device_), HDV_S_OK) << "the device stays initialized";
  EXPECT_EQ(fake_.Calls().back(), "Teardown");

  HDV_PCI_PNP_ID id{};
  uint32_t probed[HDV_PCI_BAR_COUNT] = {};
  EXPECT_EQ(HdvSimGetDetails(device_, &id, HDV_PCI_BAR_COUNT, probed), HDV_S_OK) << "the device's answer";
  EXPECT_EQ(HdvSimJournalCountOf("HdvSimGetDetails"), 1u) << "the refusal is journalled";
  HdvSimEnumeration found{};
  EXPECT_EQ(HdvSimEnumerate(device_, &found), HDV_E_INVALIDARG);
}

TEST_F(BarEmulationTest, RangesMadeBeforeThePowerOnAreCheckedAgainstTheLearnedBars) {
  fake_.SetBarMasks({0xFFFF0000, 0, 0xFFFF0000, 0, 0xFFFFFF01, 0});  // 64 KiB, -, 64 KiB, -, I/O
  TestSection section(64 * HDV_PAGE_SIZE);
  auto create = [&](uint32_t bar, uint64_t offset_pages, uint64_t length_pages) {
    return HdvCreateSectionBackedMmioRange(device_, static_cast<HDV_PCI_BAR_SELECTOR>(bar), offset_pages, length_pages,
                                           HdvMmioMappingFlagWriteable, section.handle(), 0);
  };
  ASSERT_EQ(create(0, 0, 16), HDV_S_OK) << "the whole of BAR 0: fits";
  ASSERT_EQ(create(1, 0, 16), HDV_S_OK) << "BAR 1 is not implemented";
  ASSERT_EQ(create(2, 0, 64), HDV_S_OK) << "256 KiB on a 64 KiB BAR";
  ASSERT_EQ(create(4, 0, 1), HDV_S_OK) << "an I/O BAR";
  HdvSimClearJournal();
  ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
  EXPECT_EQ(HdvSimRangeCount(device_, 0), 1u);
  EXPECT_EQ(HdvSimTotalRangeCount(), 1u);
  ASSERT_EQ(HdvSimJournalCountOf("HdvSimPowerOn"), 3u);
  EXPECT_NE(JournalLine(0).find("ended range bar=1 offset_pages=0x0 length_pages=0x10: outside memory BAR 1"),
            std::string::npos)
      << JournalLine(0);
  EXPECT_NE(JournalLine(1).find("bar=2 offset_pages=0x0 length_pages=0x40: outside memory BAR 2 of 0x10000 bytes"),
            std::string::npos)
      << JournalLine(1);
}

TEST_F(BarEmulationTest, BarAddressesComeBackAtPowerOffReEnumerationAndTeardown) {
  // A 256 MiB BAR: the 32-bit window holds three, so a fourth placement needs one handed back.
  fake_.SetBarMasks({0xF0000000, 0, 0, 0, 0, 0});
  HdvSimEnumeration found{};
  for (int boot = 0; boot < 5; ++boot) {
    ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK) << boot;
    ASSERT_EQ(HdvSimEnumerate(device_, &found), HDV_S_OK) << "boot " << boot;
    ASSERT_EQ(HdvSimEnumerate(device_, &found), HDV_S_OK) << "boot " << boot << ", again";
    ASSERT_EQ(HdvSimPowerOff(device_), HDV_S_OK);
  }
  ASSERT_EQ(HdvTeardownDeviceHost(host_), HDV_S_OK);
  for (uintptr_t vm = 2; vm < 7; ++vm) {
    FakeDevice fake;
    fake.SetBarMasks({0xF0000000, 0, 0, 0, 0, 0});
    HDV_HOST host = nullptr;
    HDV_DEVICE device = nullptr;
    ASSERT_EQ(HdvInitializeDeviceHost(FakeComputeSystem(vm), &host), HDV_S_OK);
    ASSERT_EQ(
        HdvCreateDeviceInstance(host, HdvDeviceTypePCI, &kClassId, &kInstanceA, &FakeDevice::kTable, &fake, &device),
        HDV_S_OK);
    ASSERT_EQ(HdvSimEnumerate(device, &found), HDV_S_OK) << "VM " << vm << " after its predecessor's teardown";
    ASSERT_EQ(HdvTeardownDeviceHost(host), HDV_S_OK);
  }
}

}  // namespace
}  // namespace hdvsim::testing
