// BAR declarations, the capability chain and configuration accesses: what the guest enumerates.
#include <array>
#include <vector>

#include "kit_fixture.h"

namespace kit_test {
namespace {

using libostrel::kit::Bar;
using libostrel::kit::CapabilityChain;
using libostrel::kit::Code;
using libostrel::kit::EncodeBars;

struct BarCase {
  const char* name;
  std::vector<Bar> bars;
  Code expected;
  std::array<uint32_t, 6> registers;  // when expected is Success
};

// A device that writes a size (0x1000) where HDV wants the sizing mask, or a mask with holes, gets
// a BAR it did not mean; the declarations refuse what PCI cannot express.
TEST(EncodeBars, WritesSizingMasksAndRefusesWhatPciCannotExpress) {
  const BarCase cases[] = {
      {"32-bit 4 KiB", {Bar::Memory32(0, 4096)}, Code::Success, {0xFFFFF000, 0, 0, 0, 0, 0}},
      {"32-bit prefetchable 64 KiB at 2", {Bar::Memory32(2, 0x10000, true)}, Code::Success, {0, 0, 0xFFFF0008, 0, 0, 0}},
      {"64-bit 1 MiB takes the next register", {Bar::Memory64(0, 1 << 20)}, Code::Success,
       {0xFFF00004, 0xFFFFFFFF, 0, 0, 0, 0}},
      {"64-bit 8 GiB prefetchable", {Bar::Memory64(4, uint64_t{8} << 30, true)}, Code::Success,
       {0, 0, 0, 0, 0x0000000C, 0xFFFFFFFE}},
      {"I/O 256 bytes", {Bar::Io(1, 256)}, Code::Success, {0, 0xFFFFFF01, 0, 0, 0, 0}},
      {"size not a power of two", {Bar::Memory32(0, 0x3000)}, Code::KitBadBar, {}},
      {"memory below 16 bytes", {Bar::Memory32(0, 8)}, Code::KitBadBar, {}},
      {"32-bit above 2 GiB", {Bar::Memory32(0, uint64_t{4} << 30)}, Code::KitBadBar, {}},
      {"I/O above 256 bytes", {Bar::Io(0, 512)}, Code::KitBadBar, {}},
      {"prefetchable I/O", {Bar{0, Bar::Kind::Io, 16, true}}, Code::KitBadBar, {}},
      {"64-bit at the last register", {Bar::Memory64(5, 4096)}, Code::KitBadBar, {}},
      {"index past 5", {Bar::Memory32(6, 4096)}, Code::KitBadBar, {}},
      {"on a 64-bit BAR's upper half", {Bar::Memory64(0, 4096), Bar::Memory32(1, 4096)}, Code::KitBadBar, {}},
      {"one register twice", {Bar::Memory32(3, 4096), Bar::Io(3, 16)}, Code::KitBadBar, {}},
  };
  for (const BarCase& c : cases) {
    const auto encoded = EncodeBars(c.bars);
    EXPECT_EQ(encoded.status().code(), c.expected) << c.name << ": " << encoded.status().name();
    if (c.expected == Code::Success && encoded.ok()) {
      EXPECT_EQ(*encoded, c.registers) << c.name;
    }
  }
}

struct ChainStep {
  enum Kind { kMsi, kPm, kPcie, kVendor } kind;
  uint8_t offset;
  Code expected;
};

TEST(CapabilityChain, RefusesOverlapMisalignmentAndTheEndOfTheStandardArea) {
  const struct {
    const char* name;
    std::vector<ChainStep> steps;
  } cases[] = {
      {"MSI, PM and PCIe side by side",
       {{ChainStep::kMsi, 0x40, Code::Success}, {ChainStep::kPm, 0x50, Code::Success},
        {ChainStep::kPcie, 0x58, Code::Success}}},
      {"PM on MSI's last dword", {{ChainStep::kMsi, 0x40, Code::Success}, {ChainStep::kPm, 0x4C, Code::KitCapabilityOverlap}}},
      {"MSI where PM already is", {{ChainStep::kPm, 0x40, Code::Success}, {ChainStep::kMsi, 0x40, Code::KitCapabilityOverlap}}},
      {"a 5-byte vendor capability takes two whole dwords",
       {{ChainStep::kVendor, 0x60, Code::Success}, {ChainStep::kPm, 0x64, Code::KitCapabilityOverlap},
        {ChainStep::kPm, 0x68, Code::Success}}},
      {"not on a dword", {{ChainStep::kPm, 0x52, Code::KitCapabilityMisaligned}}},
      {"inside the header", {{ChainStep::kPm, 0x3C, Code::KitCapabilityMisaligned}}},
      {"PCIe (0x3C bytes) from 0xC8 ends past 0xFF", {{ChainStep::kPcie, 0xC8, Code::KitCapabilityPastHeader}}},
      {"PCIe ending at 0xFF exactly", {{ChainStep::kPcie, 0xC4, Code::Success}}},
  };
  for (const auto& c : cases) {
    CapabilityChain chain;
    for (const ChainStep& step : c.steps) {
      const uint8_t payload[2] = {0xAB, 0xCD};
      libostrel::kit::Status status;
      switch (step.kind) {
        case ChainStep::kMsi: status = chain.AddMsi(); break;
        case ChainStep::kPm: status = chain.AddPowerManagement(step.offset); break;
        case ChainStep::kPcie: status = chain.AddPciExpressEndpoint(step.offset); break;
        case ChainStep::kVendor: status = chain.AddVendorSpecific(step.offset, payload); break;
      }
      EXPECT_EQ(status.code(), step.expected) << c.name << " at 0x" << std::hex << int{step.offset} << ": "
                                              << status.name();
    }
  }
}

// Multiple message capable holds log2 of the vectors, so only powers of two up to 32 can be offered;
// the refusal is the kit's own code, not a library status.
TEST(CapabilityChain, MsiOffersAPowerOfTwoFromOneTo32Vectors) {
  for (const int vectors : {1, 2, 4, 8, 16, 32}) {
    EXPECT_TRUE(CapabilityChain().AddMsi(static_cast<uint8_t>(vectors)).ok()) << vectors;
  }
  for (const int vectors : {0, 3, 24, 33, 64}) {
    EXPECT_EQ(CapabilityChain().AddMsi(static_cast<uint8_t>(vectors)).code(), Code::KitMsiVectorCount) << vectors;
  }
}

// The command register as the guest drives it: nothing allowed before enumeration, decoding and
// bus mastering after, and bus mastering gone when the driver clears it (as it does before it
// frees the buffers a job may still be using).
TEST_F(KitTest, TheCommandRegisterSaysWhatTheGuestAllows) {
  auto device = NewDevice();
  const Bar bars[] = {Bar::Memory32(0, 4096)};
  ASSERT_TRUE(device.Config().DeclareBars(bars).ok());
  libostrel::kit::Model model;
  const HDV_DEVICE instance = Registered(device, model);
  ASSERT_EQ(HdvSimPowerOn(instance), 0);
  const auto before = device.Config().Command();
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(before->memory_decode || before->bus_master || before->io_decode);

  HdvSimEnumeration found{};
  ASSERT_EQ(HdvSimEnumerate(instance, &found), 0);
  const auto enumerated = device.Config().Command();
  ASSERT_TRUE(enumerated.ok());
  EXPECT_TRUE(enumerated->memory_decode && enumerated->bus_master);
  EXPECT_FALSE(enumerated->io_decode) << "no I/O BAR, no I/O decoding";

  const uint32_t without_bus_master = enumerated->value & ~uint32_t{libostrel::kit::pci::kCommandBusMaster};
  ASSERT_EQ(HdvSimConfigWrite(instance, 0x04, without_bus_master), 0);
  const auto cleared = device.Config().Command();
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared->memory_decode);
  EXPECT_FALSE(cleared->bus_master);
  EXPECT_EQ(HdvSimPowerOff(instance), 0);
}

// The guest finds what was declared: sizes from the masks, and the capabilities in list order,
// linked and announced without the author placing a pointer or a status bit.
TEST_F(KitTest, TheGuestEnumeratesTheDeclaredBarsAndCapabilities) {
  auto device = NewDevice();
  const Bar bars[] = {Bar::Memory32(0, 4096), Bar::Memory64(2, 1 << 20, true)};
  ASSERT_TRUE(device.Config().DeclareBars(bars).ok());
  CapabilityChain chain;
  const uint8_t vendor_payload[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(chain.AddMsi().ok());
  ASSERT_TRUE(chain.AddPciExpressEndpoint(0x60).ok());
  ASSERT_TRUE(chain.AddPowerManagement(0x50).ok());
  ASSERT_TRUE(chain.AddVendorSpecific(0xA0, vendor_payload).ok());
  ASSERT_TRUE(device.Config().Apply(chain).ok());
  libostrel::kit::Model model;
  const HDV_DEVICE instance = Registered(device, model);
  ASSERT_EQ(HdvSimPowerOn(instance), 0);

  HdvSimEnumeration found{};
  ASSERT_EQ(HdvSimEnumerate(instance, &found), 0);
  EXPECT_EQ(found.bars[0].size, 4096u);
  EXPECT_EQ(found.bars[2].size, uint64_t{1} << 20);
  EXPECT_TRUE(found.bars[2].is_64bit && found.bars[2].prefetchable);
  EXPECT_EQ(found.bars[1].size + found.bars[3].size + found.bars[4].size + found.bars[5].size, 0u);
  ASSERT_EQ(found.capability_count, 4);
  const uint8_t ids[] = {0x05, 0x10, 0x01, 0x09};
  const uint8_t offsets[] = {0x40, 0x60, 0x50, 0xA0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(found.capability_ids[i], ids[i]) << i;
    EXPECT_EQ(found.capability_offsets[i], offsets[i]) << i;
  }
  EXPECT_EQ(found.msi_offset, 0x40);
  uint32_t vendor_header = 0;
  ASSERT_EQ(HdvSimConfigRead(instance, 0xA0, &vendor_header), 0);
  EXPECT_EQ(vendor_header >> 16 & 0xFF, 8u) << "the vendor capability's length byte counts its header";
  EXPECT_EQ(HdvSimPowerOff(instance), 0);
}

// Where the guest's BAR writes reach the device (the simulator's forwarding mode), the image holds
// the assigned addresses after a boot and the next power-on would report them as sizing masks;
// the kit puts the declared masks back after each stop, so the second enumeration finds the same
// BARs in either mode, with a model that does nothing about it.
TEST_F(KitTest, ARebootEnumeratesTheSameBarsWhetherBarWritesAreEmulatedOrForwarded) {
  for (const int32_t forward : {0, 1}) {
    LibOstrelGuid instance_id = kInstanceId;
    instance_id.Data4[7] = static_cast<uint8_t>(forward);
    auto device = NewDevice(instance_id);
    const Bar bars[] = {Bar::Memory32(0, 4096), Bar::Memory64(2, 1 << 20), Bar::Io(4, 64)};
    ASSERT_TRUE(device.Config().DeclareBars(bars).ok());
    libostrel::kit::Model model;
    const HDV_DEVICE instance = Registered(device, model);
    ASSERT_EQ(HdvSimSetBarForwarding(instance, forward), 0);
    HdvSimEnumeration boots[2]{};
    for (HdvSimEnumeration& found : boots) {
      ASSERT_EQ(HdvSimPowerOn(instance), 0) << "forward " << forward;
      ASSERT_EQ(HdvSimEnumerate(instance, &found), 0) << "forward " << forward;
      ASSERT_EQ(HdvSimPowerOff(instance), 0);
    }
    for (int bar = 0; bar < 6; ++bar) {
      EXPECT_EQ(boots[1].bars[bar].size, boots[0].bars[bar].size) << "forward " << forward << ", BAR " << bar;
      EXPECT_EQ(boots[1].bars[bar].is_io, boots[0].bars[bar].is_io) << "forward " << forward << ", BAR " << bar;
    }
    EXPECT_EQ(boots[1].bars[2].size, uint64_t{1} << 20) << "forward " << forward;
    EXPECT_EQ(boots[1].bars[4].size, 64u) << "forward " << forward;
  }
}

// The library answers success and 0 for a read past the image's end and drops such a write; the
// kit refuses both, so a wrong offset is not mistaken for a register holding 0.
TEST_F(KitTest, ConfigurationAccessesPastTheImageAreRefused) {
  auto device = NewDevice();
  const auto config = device.Config();
  EXPECT_EQ(config.Read<uint32_t>(LIBOSTREL_CONFIG_SPACE_SIZE - 4).status().code(), Code::Success);
  EXPECT_EQ(config.Read<uint32_t>(LIBOSTREL_CONFIG_SPACE_SIZE - 3).status().code(), Code::KitOutOfRange);
  EXPECT_EQ(config.Read<uint8_t>(0xFFFFFFFF).status().code(), Code::KitOutOfRange);
  EXPECT_EQ(config.Write<uint64_t>(LIBOSTREL_CONFIG_SPACE_SIZE - 4, 1).code(), Code::KitOutOfRange);
  ASSERT_TRUE(config.Write<uint16_t>(0x2C, 0xBEEF).ok());
  EXPECT_EQ(config.Read<uint16_t>(0x2C).value_or(0), 0xBEEF);
}

}  // namespace
}  // namespace kit_test
