// MSI-X through the kit: the capability checked against the BARs, the table and PBA served in the
// BAR, masks and pending bits as PCI has them, and Signal choosing MSI-X or MSI as the guest enabled.
#include <atomic>
#include <cstdint>
#include <optional>

#include "kit_fixture.h"

namespace kit_test {
namespace {

using libostrel::kit::Bar;
using libostrel::kit::Callbacks;
using libostrel::kit::CapabilityChain;
using libostrel::kit::Code;
using libostrel::kit::Device;
using libostrel::kit::MsixLayout;

constexpr uint8_t kMsix = 0x50;
constexpr uint64_t kTable = 0x2000;
constexpr uint64_t kPba = 0x3000;
constexpr MsixLayout kLayout = {.vectors = 8, .table_bar = 0, .table_offset = kTable, .pba_bar = 0, .pba_offset = kPba};
constexpr Bar kBars[] = {Bar::Memory32(0, 16384), Bar::Io(2, 32), Bar::Memory64(3, 4096)};
constexpr uint64_t kAddress = 0xFEE01000;
constexpr uint64_t kMsiAddress = 0xFEE0F000;

TEST(MsixCapabilityTest, AddMsixChecksTheLayoutAgainstTheBarsAndItself) {
  const struct {
    const char* name;
    MsixLayout layout;
    Code expected;
  } cases[] = {
      {"table and PBA in BAR 0", kLayout, Code::Success},
      {"table in BAR 0, PBA in 64-bit BAR 3", {8, 0, 0x2000, 3, 0}, Code::Success},
      {"a full table of 2048 entries", {2048, 0, 0, 0, 0x3F00}, Code::KitMsixLayout},  // 32 KiB: past BAR 0
      {"no entry", {0, 0, 0x2000, 0, 0x3000}, Code::KitMsixVectorCount},
      {"2049 entries", {2049, 3, 0, 0, 0}, Code::KitMsixVectorCount},
      {"table offset not a multiple of 8", {8, 0, 0x2004, 0, 0x3000}, Code::KitMsixLayout},
      {"PBA offset not a multiple of 8", {8, 0, 0x2000, 0, 0x3004}, Code::KitMsixLayout},
      {"table in an undeclared BAR", {8, 1, 0, 0, 0x3000}, Code::KitMsixLayout},
      {"table in an I/O BAR", {1, 2, 0, 0, 0x3000}, Code::KitMsixLayout},
      {"table past its BAR's end", {8, 0, 0x3F90, 0, 0x3000}, Code::KitMsixLayout},
      {"PBA past its BAR's end", {8, 0, 0x2000, 3, 0x1000}, Code::KitMsixLayout},
      {"PBA on the table's last entry", {8, 0, 0x2000, 0, 0x2070}, Code::KitMsixLayout},
      {"PBA right after the table", {8, 0, 0x2000, 0, 0x2080}, Code::Success},
  };
  for (const auto& c : cases) {
    CapabilityChain chain;
    EXPECT_EQ(chain.AddMsix(kMsix, c.layout, kBars).code(), c.expected) << c.name;
    EXPECT_EQ(chain.msix().has_value(), c.expected == Code::Success) << c.name;
  }
  CapabilityChain chain;
  ASSERT_TRUE(chain.AddMsix(kMsix, kLayout, kBars).ok());
  EXPECT_EQ(chain.AddMsix(0x80, kLayout, kBars).code(), Code::KitMsixLayout) << "a second MSI-X capability";
  EXPECT_EQ(chain.AddPowerManagement(0x58).code(), Code::KitCapabilityOverlap) << "its 12 bytes are taken";
}

// A device with MSI (8 vectors) at 0x40 and MSI-X (8 entries) at 0x50, table and PBA in BAR 0;
// the model counts the BAR accesses it sees.
class MsixTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    model_.read = [this](uint8_t, uint64_t, std::span<uint8_t>) { ++model_accesses_; };
    model_.write = [this](uint8_t, uint64_t, std::span<const uint8_t>) { ++model_accesses_; };
    device_.emplace(NewDevice());
    CapabilityChain chain;
    ASSERT_TRUE(chain.AddMsi(8).ok());
    ASSERT_TRUE(chain.AddMsix(kMsix, kLayout, kBars).ok());
    ASSERT_TRUE(device_->Config().DeclareBars(kBars).ok());
    ASSERT_TRUE(device_->Config().Apply(chain).ok());
    instance_ = Registered(*device_, model_);
    ASSERT_EQ(HdvSimPowerOn(instance_), 0);
    ASSERT_EQ(HdvSimEnumerate(instance_, &found_), 0);
    HdvSimClearInterrupts();
  }
  void TearDown() override {
    EXPECT_EQ(HdvSimPowerOff(instance_), 0);
    device_.reset();
    KitTest::TearDown();
  }
  uint64_t GuestRead(uint64_t offset, uint32_t length = 4) {
    uint64_t value = 0;
    EXPECT_EQ(HdvSimBarRead(instance_, 0, offset, length, &value), 0);
    return value;
  }
  void SetControl(uint16_t control) {
    uint32_t header = 0;
    ASSERT_EQ(HdvSimConfigRead(instance_, kMsix, &header), 0);
    ASSERT_EQ(HdvSimConfigWrite(instance_, kMsix, (header & 0xFFFF) | uint32_t{control} << 16), 0);
  }
  static uint32_t DataOf(uint32_t vector) { return 0x4100 + vector; }
  // The guest programs every entry, each with its own address and data.
  void ProgramAll() {
    for (uint32_t v = 0; v < 8; ++v) ASSERT_EQ(HdvSimProgramMsix(instance_, v, kAddress + 16 * v, DataOf(v)), 0);
  }
  void ExpectDelivered(uint32_t index, uint32_t vector) {
    uint64_t address = 0;
    uint32_t data = 0;
    ASSERT_EQ(HdvSimInterruptAt(index, nullptr, &address, &data), 0) << index;
    EXPECT_EQ(address, kAddress + 16 * vector) << index;
    EXPECT_EQ(data, DataOf(vector)) << index;
  }

  Callbacks model_;
  std::atomic<int> model_accesses_{0};
  std::optional<Device> device_;
  HDV_DEVICE instance_ = nullptr;
  HdvSimEnumeration found_{};
};

TEST_F(MsixTest, TheGuestFindsTheCapabilityAndAMaskedTableInTheBar) {
  EXPECT_EQ(found_.msix_offset, kMsix);
  EXPECT_EQ(found_.msix_vectors, 8);
  EXPECT_EQ(found_.msix_table_bar, 0);
  EXPECT_EQ(found_.msix_table_offset, kTable);
  EXPECT_EQ(found_.msix_pba_offset, kPba);
  for (uint32_t v = 0; v < 8; ++v) {
    EXPECT_EQ(GuestRead(kTable + 16 * v, 8), 0u) << v;           // address
    EXPECT_EQ(GuestRead(kTable + 16 * v + 12), 1u) << v;         // vector control: masked
  }
  EXPECT_EQ(GuestRead(kPba, 8), 0u);
  GuestRead(kTable + 8 * 16);  // past the table: the model's
  EXPECT_EQ(model_accesses_.load(), 1);
  EXPECT_EQ(device_->MapRegion(0, 0x2000, 4096).status().code(), Code::KitRegionOverlap);
  EXPECT_EQ(device_->MapRegion(0, 0x3000, 4096).status().code(), Code::KitRegionOverlap);
  EXPECT_TRUE(device_->MapRegion(0, 0x1000, 4096).ok());
}

TEST_F(MsixTest, EveryProgrammedVectorReachesTheGuestWithItsOwnMessage) {
  ProgramAll();
  EXPECT_EQ(model_accesses_.load(), 0) << "table writes are the kit's";
  for (uint32_t v = 0; v < 8; ++v) EXPECT_TRUE(device_->Interrupts().Signal(7 - v).ok()) << v;
  EXPECT_EQ(device_->Interrupts().Signal(8).code(), Code::KitMsiVectorNotEnabled);
  ASSERT_EQ(HdvSimInterruptCount(), 8u);
  EXPECT_EQ(HdvSimRefusedInterruptCount(), 0u);
  for (uint32_t i = 0; i < 8; ++i) ExpectDelivered(i, 7 - i);
}

TEST_F(MsixTest, AMaskedVectorIsPendingAndItsMessageGoesOutOnUnmask) {
  ProgramAll();
  ASSERT_EQ(HdvSimMaskMsixVector(instance_, 3, 1), 0);
  EXPECT_EQ(device_->Interrupts().Signal(3).code(), Code::KitMsixMasked);
  EXPECT_EQ(device_->Interrupts().Signal(3).code(), Code::KitMsixMasked) << "one pending bit, however often";
  EXPECT_TRUE(device_->Interrupts().Signal(4).ok()) << "other vectors go on";
  EXPECT_EQ(GuestRead(kPba, 8), 1u << 3);
  ASSERT_EQ(HdvSimInterruptCount(), 1u);
  ASSERT_EQ(HdvSimMaskMsixVector(instance_, 3, 0), 0);
  ASSERT_EQ(HdvSimInterruptCount(), 2u) << "sent by the unmasking write";
  ExpectDelivered(1, 3);
  EXPECT_EQ(GuestRead(kPba, 8), 0u);
  EXPECT_EQ(HdvSimRefusedInterruptCount(), 0u);
}

TEST_F(MsixTest, TheFunctionMaskHoldsEveryVectorUntilTheGuestClearsIt) {
  ProgramAll();
  SetControl(0xC007);
  EXPECT_EQ(device_->Interrupts().Signal(1).code(), Code::KitMsixMasked);
  EXPECT_EQ(device_->Interrupts().Signal(6).code(), Code::KitMsixMasked);
  EXPECT_EQ(GuestRead(kPba, 8), (1u << 1) | (1u << 6));
  EXPECT_EQ(device_->Interrupts().SendPendingMsix().code(), Code::KitMsixMasked);
  SetControl(0x8007);
  EXPECT_EQ(HdvSimInterruptCount(), 0u) << "a configuration write reaches no callback";
  GuestRead(0);  // the next access the device sees sends them
  ASSERT_EQ(HdvSimInterruptCount(), 2u);
  ExpectDelivered(0, 1);
  ExpectDelivered(1, 6);
  EXPECT_EQ(HdvSimRefusedInterruptCount(), 0u);
  // Or the device's own call, when the guest touches nothing.
  SetControl(0xC007);
  EXPECT_EQ(device_->Interrupts().Signal(2).code(), Code::KitMsixMasked);
  SetControl(0x8007);
  EXPECT_TRUE(device_->Interrupts().SendPendingMsix().ok());
  ASSERT_EQ(HdvSimInterruptCount(), 3u);
  ExpectDelivered(2, 2);
}

// A device that offers both uses what the guest enabled; MSI-X wins while enabled.
TEST_F(MsixTest, SignalSendsByWhatTheGuestEnabled) {
  EXPECT_EQ(device_->Interrupts().Signal(0).code(), Code::KitMsiDisabled) << "neither enabled";
  EXPECT_EQ(device_->Interrupts().SignalMsix(0).code(), Code::KitMsixDisabled);
  ASSERT_EQ(HdvSimProgramMsiVectors(instance_, kMsiAddress, 0x60, 8), 0);
  EXPECT_TRUE(device_->Interrupts().Signal(5).ok());
  ProgramAll();
  EXPECT_TRUE(device_->Interrupts().Signal(5).ok());
  SetControl(0x0007);  // MSI-X off again
  EXPECT_TRUE(device_->Interrupts().Signal(5).ok());
  ASSERT_EQ(HdvSimInterruptCount(), 3u);
  EXPECT_EQ(HdvSimRefusedInterruptCount(), 0u);
  uint64_t address = 0;
  uint32_t data = 0;
  ASSERT_EQ(HdvSimInterruptAt(0, nullptr, &address, &data), 0);
  EXPECT_EQ(address, kMsiAddress);
  EXPECT_EQ(data, 0x65u);
  ExpectDelivered(1, 5);
  ASSERT_EQ(HdvSimInterruptAt(2, nullptr, &address, &data), 0);
  EXPECT_EQ(address, kMsiAddress);
  // Bus mastering off refuses either.
  ProgramAll();
  uint32_t command = 0;
  ASSERT_EQ(HdvSimConfigRead(instance_, 0x04, &command), 0);
  ASSERT_EQ(HdvSimConfigWrite(instance_, 0x04, command & ~4u), 0);
  EXPECT_EQ(device_->Interrupts().Signal(0).code(), Code::KitBusMasterDisabled);
}

TEST_F(MsixTest, AResetMasksTheTableAndDisablesMsix) {
  ProgramAll();
  ASSERT_EQ(HdvSimMaskMsixVector(instance_, 2, 1), 0);
  EXPECT_EQ(device_->Interrupts().Signal(2).code(), Code::KitMsixMasked);
  ASSERT_TRUE(device_->Interrupts().ResetMsix().ok());
  EXPECT_EQ(GuestRead(kPba, 8), 0u);
  for (uint32_t v = 0; v < 8; ++v) {
    EXPECT_EQ(GuestRead(kTable + 16 * v, 8), 0u) << v;
    EXPECT_EQ(GuestRead(kTable + 16 * v + 12), 1u) << v;
  }
  const auto state = device_->Interrupts().ReadMsix();
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->enabled);
  EXPECT_FALSE(state->function_masked);
  EXPECT_EQ(state->vectors, 8u);
  EXPECT_EQ(device_->Interrupts().SignalMsix(0).code(), Code::KitMsixDisabled);
  EXPECT_EQ(HdvSimInterruptCount(), 0u);
}

// Writes that PCI ignores: the PBA, vector control's reserved bits, and the capability's
// read-only fields, which the kit writes back at stop.
TEST_F(MsixTest, WhatThePciKeepsReadOnlyStaysAsDeclared) {
  const uint64_t ones = ~uint64_t{0};
  ASSERT_EQ(HdvSimBarWrite(instance_, 0, kPba, 8, &ones), 0);
  EXPECT_EQ(GuestRead(kPba, 8), 0u);
  const uint32_t control = 0xFFFFFFFE;
  ASSERT_EQ(HdvSimBarWrite(instance_, 0, kTable + 12, 4, &control), 0);
  EXPECT_EQ(GuestRead(kTable + 12), 0u) << "only the Mask bit is there";
  ASSERT_EQ(HdvSimConfigWrite(instance_, kMsix, 0xFFFFFFFF), 0);
  ASSERT_EQ(HdvSimConfigWrite(instance_, kMsix + 4, 0xFFFFFFFF), 0);
  ASSERT_EQ(HdvSimConfigWrite(instance_, kMsix + 8, 0xFFFFFFFF), 0);
  ASSERT_EQ(HdvSimPowerOff(instance_), 0);
  uint32_t header = 0, table = 0, pba = 0;
  ASSERT_TRUE(device_->Config().Read<uint32_t>(kMsix).ok());
  header = *device_->Config().Read<uint32_t>(kMsix);
  table = *device_->Config().Read<uint32_t>(kMsix + 4);
  pba = *device_->Config().Read<uint32_t>(kMsix + 8);
  EXPECT_EQ(header, 0xC0070011u) << "ID, no next, 8 entries; Enable and Function Mask as the guest left them";
  EXPECT_EQ(table, kTable);
  EXPECT_EQ(pba, kPba);
  ASSERT_EQ(HdvSimPowerOn(instance_), 0);
}

}  // namespace
}  // namespace kit_test
