// Registers that real PCI keeps read-only: every guest write replaces a whole dword of the image,
// and the kit writes what the device declared back, so a reboot finds the device it declared.
#include <cstdint>
#include <optional>

#include "kit_fixture.h"

namespace kit_test {
namespace {

using libostrel::kit::Bar;
using libostrel::kit::CapabilityChain;
using libostrel::kit::Callbacks;
using libostrel::kit::Identity;

constexpr Identity kIdentity = {.vendor_id = 0x1AF4, .device_id = 0x1234, .revision_id = 0x02, .base_class = 0x08,
                                .sub_class = 0x80, .prog_if = 0x01, .subsystem_vendor_id = 0x1AF4,
                                .subsystem_id = 0x0042};

// A device with identity, interrupt pin A, BAR 0, MSI (4 vectors) at 0x40 and Power Management at
// 0x50; each test registers model_ and boots the guest once.
class ReadOnlyTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    device_.emplace(NewDevice());
    const Bar bars[] = {Bar::Memory32(0, 4096)};
    CapabilityChain chain;
    ASSERT_TRUE(chain.AddMsi(4).ok());
    ASSERT_TRUE(chain.AddPowerManagement(0x50).ok());
    const auto config = device_->Config();
    for (const libostrel::kit::Status s :
         {config.SetIdentity(kIdentity), config.SetInterruptPin(1), config.DeclareBars(bars), config.Apply(chain)}) {
      ASSERT_TRUE(s.ok()) << s.name();
    }
  }
  void TearDown() override {
    device_.reset();
    KitTest::TearDown();
  }
  // Registers model_, powers the VM on and lets the guest enumerate the function.
  void RegisterAndBoot() {
    instance_ = Registered(*device_, model_);
    ASSERT_EQ(HdvSimPowerOn(instance_), 0);
    HdvSimEnumeration found{};
    ASSERT_EQ(HdvSimEnumerate(instance_, &found), 0);
  }
  uint32_t GuestRead(uint32_t offset) const {
    uint32_t value = 0;
    EXPECT_EQ(HdvSimConfigRead(instance_, offset, &value), 0) << std::hex << offset;
    return value;
  }

  Callbacks model_;
  std::optional<libostrel::kit::Device> device_;
  HDV_DEVICE instance_ = nullptr;
};

// A guest that enables the function with a dword write at 0x04 and a zero status half (legal on
// real PCI, where the status bits are read-only or write-one-to-clear) left an image without the
// Capabilities List bit: after a power cycle the guest found no capability list and could not
// program MSI. The kit puts the bit back at the stop.
TEST_F(ReadOnlyTest, ARebootAfterACommandDwordWriteFindsTheMsiCapability) {
  RegisterAndBoot();
  ASSERT_EQ(HdvSimConfigWrite(instance_, 0x04, 0x00000006), 0);  // memory decode and bus master
  ASSERT_EQ(HdvSimPowerOff(instance_), 0);

  ASSERT_EQ(HdvSimPowerOn(instance_), 0);
  HdvSimEnumeration found{};
  ASSERT_EQ(HdvSimEnumerate(instance_, &found), 0);
  EXPECT_EQ(found.capability_count, 2);
  EXPECT_EQ(found.msi_offset, 0x40);
  ASSERT_EQ(HdvSimProgramMsi(instance_, 0xFEE00000, 0x41), 0);
  EXPECT_TRUE(device_->Interrupts().Signal().ok());
  EXPECT_EQ(HdvSimInterruptCount(), 1u);
  EXPECT_EQ(HdvSimPowerOff(instance_), 0);
}

// Each guest write hits a dword holding read-only bits; after the stop those bits hold what the
// device declared (through the kit, the library or its OnRegistered), and the bits the guest may
// write hold what it wrote.
TEST_F(ReadOnlyTest, TheStopRestoresTheDeclaredBitsAndKeepsTheGuestsOwn) {
  model_.registered = [](libostrel::kit::ConfigImage image) { image[0x09] = 0x02; };  // programming interface
  RegisterAndBoot();
  // A declaration of the device's own after registration counts too.
  ASSERT_TRUE(device_->Config().Write<uint16_t>(0x2E, 0x0043).ok());

  const struct {
    const char* name;
    uint32_t offset;
    uint32_t guest_writes;
    uint32_t after_stop;
  } cases[] = {
      {"vendor and device ID", 0x00, 0x00000000, 0x12341AF4},
      {"status half zero: the Capabilities List bit", 0x04, 0x00000006, 0x00100006},
      {"revision and class, the interface set in OnRegistered", 0x08, 0x00000000, 0x08800202},
      {"header type; cache line, latency timer and BIST are the guest's", 0x0C, 0xFFFFFFFF, 0xFF00FFFF},
      {"subsystem, its ID written after registration", 0x2C, 0x00000000, 0x00431AF4},
      {"capability pointer", 0x34, 0x00000000, 0x00000040},
      {"interrupt pin; the line is the guest's", 0x3C, 0x0000000B, 0x0000010B},
      {"MSI ID, next and capable bits; enable and multiple message enable are the guest's", 0x40, 0x00710000,
       0x00F55005},
      {"Power Management ID and capabilities", 0x50, 0x00000000, 0x00030001},
      {"Power Management control: D3 is the guest's", 0x54, 0x00000003, 0x00000003},
  };
  for (const auto& c : cases) ASSERT_EQ(HdvSimConfigWrite(instance_, c.offset, c.guest_writes), 0) << c.name;
  EXPECT_EQ(GuestRead(0x04), 0x00000006u) << "during the run the guest reads what it wrote";
  ASSERT_EQ(HdvSimPowerOff(instance_), 0);
  for (const auto& c : cases) EXPECT_EQ(GuestRead(c.offset), c.after_stop) << c.name;
}

// The library calls the kit at no guest configuration write; a device that sees a chance during
// a run (a register write that starts the device, say) restores the bits there itself.
TEST_F(ReadOnlyTest, ADeviceMayRestoreDuringARun) {
  RegisterAndBoot();
  ASSERT_EQ(HdvSimConfigWrite(instance_, 0x04, 0x00000006), 0);
  ASSERT_TRUE(device_->Config().RestoreReadOnly().ok());
  EXPECT_EQ(GuestRead(0x04), 0x00100006u);
  ASSERT_EQ(HdvSimProgramMsi(instance_, 0xFEE00000, 0x41), 0) << "the same run finds the list again";
  EXPECT_EQ(HdvSimPowerOff(instance_), 0);
}

// A Function Level Reset returns the writable registers too: the enumeration's command, the
// guest's MSI programming and power state go back to what the device declared; the bits the
// device names stay (here the interrupt line, standing in for what PCI keeps across the reset).
// The BARs are written back as declared as well, which a platform that emulates BAR writes (the
// simulator's default) does not show the guest.
TEST_F(ReadOnlyTest, ResettingRegistersWritesTheDeclaredValuesBackButTheKeptBits) {
  RegisterAndBoot();
  ASSERT_EQ(HdvSimProgramMsi(instance_, 0xFEE00000, 0x41), 0);
  ASSERT_EQ(HdvSimConfigWrite(instance_, 0x54, 0x00000003), 0);  // D3hot
  ASSERT_EQ(HdvSimConfigWrite(instance_, 0x3C, 0x0000010B), 0);  // interrupt line 11
  ASSERT_NE(GuestRead(0x04) & 0x6, 0u) << "and enabled decoding and bus mastering";

  const libostrel::kit::ConfigSpace::KeptBits kept[] = {{0x3C, 0xFF}};
  ASSERT_TRUE(device_->Config().ResetRegisters(kept).ok());
  const struct {
    const char* name;
    uint32_t offset;
    uint32_t after_reset;
  } cases[] = {
      {"command off, the Capabilities List bit kept", 0x04, 0x00100000},
      {"interrupt line kept, pin as declared", 0x3C, 0x0000010B},
      {"MSI disabled, multiple message enable cleared", 0x40, 0x00845005},
      {"MSI address cleared", 0x44, 0x00000000},
      {"D0", 0x54, 0x00000000},
  };
  for (const auto& c : cases) EXPECT_EQ(GuestRead(c.offset), c.after_reset) << c.name;
  EXPECT_FALSE(device_->Interrupts().Signal().ok()) << "no MSI until the guest enables it again";
  EXPECT_EQ(HdvSimPowerOff(instance_), 0);
}

// The options a guest reads to choose a reset: Function Level Reset capable in Device
// Capabilities, and No_Soft_Reset, which the guest cannot clear.
TEST_F(KitTest, CapabilityOptionsOfferFunctionLevelResetAndNoSoftReset) {
  auto device = NewDevice();
  CapabilityChain chain;
  ASSERT_TRUE(chain.AddMsi().ok());
  ASSERT_TRUE(chain.AddPowerManagement(0x60, {.no_soft_reset = true}).ok());
  ASSERT_TRUE(chain.AddPciExpressEndpoint(0x80, {.function_level_reset = true}).ok());
  ASSERT_TRUE(device.Config().Apply(chain).ok());
  Callbacks model;
  const HDV_DEVICE instance = Registered(device, model);
  ASSERT_EQ(HdvSimPowerOn(instance), 0);
  uint32_t value = 0;
  ASSERT_EQ(HdvSimConfigRead(instance, 0x84, &value), 0);
  EXPECT_EQ(value, 1u << 28) << "device capabilities: Function Level Reset";
  ASSERT_EQ(HdvSimConfigRead(instance, 0x64, &value), 0);
  EXPECT_EQ(value, 1u << 3) << "No_Soft_Reset in D0";
  ASSERT_EQ(HdvSimConfigWrite(instance, 0x64, 0x00000003), 0);  // the guest's D3hot clears the bit
  ASSERT_EQ(HdvSimPowerOff(instance), 0);
  ASSERT_EQ(HdvSimConfigRead(instance, 0x64, &value), 0);
  EXPECT_EQ(value, 0x0Bu) << "No_Soft_Reset back, the power state the guest's";
}

}  // namespace
}  // namespace kit_test
