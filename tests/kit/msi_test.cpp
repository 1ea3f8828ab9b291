// Msi::Signal: a message goes out only as the guest programmed it, and only when it may.
#include <atomic>
#include <thread>
#include <vector>

#include "kit_fixture.h"

namespace kit_test {
namespace {

using libostrel::kit::CapabilityChain;
using libostrel::kit::Code;
using libostrel::kit::Device;
using libostrel::kit::Model;

constexpr uint64_t kAddress = 0xFEE01000;
constexpr uint32_t kData = 0x4120;

class MsiTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    device_.emplace(NewDevice());
    CapabilityChain chain;
    ASSERT_TRUE(chain.AddMsi(8).ok());
    ASSERT_TRUE(device_->Config().Apply(chain).ok());
    instance_ = Registered(*device_, model_);
    ASSERT_EQ(HdvSimPowerOn(instance_), 0);
    HdvSimEnumeration found{};
    ASSERT_EQ(HdvSimEnumerate(instance_, &found), 0);  // turns bus mastering on
  }
  void TearDown() override {
    EXPECT_EQ(HdvSimPowerOff(instance_), 0);
    device_.reset();
    KitTest::TearDown();
  }
  // The guest's message control: enable bit and multiple message enable (log2 of the vectors).
  void WriteControl(bool enable, uint32_t log2_vectors) {
    uint32_t head = 0;
    ASSERT_EQ(HdvSimConfigRead(instance_, 0x40, &head), 0);
    const uint32_t control = (head >> 16 & ~0x71u) | (enable ? 1u : 0u) | log2_vectors << 4;
    ASSERT_EQ(HdvSimConfigWrite(instance_, 0x40, (head & 0xFFFF) | control << 16), 0);
  }
  void Program(uint64_t address, uint32_t data) {
    ASSERT_EQ(HdvSimConfigWrite(instance_, 0x44, static_cast<uint32_t>(address)), 0);
    ASSERT_EQ(HdvSimConfigWrite(instance_, 0x48, static_cast<uint32_t>(address >> 32)), 0);
    ASSERT_EQ(HdvSimConfigWrite(instance_, 0x4C, data), 0);
  }

  Model model_;
  std::optional<Device> device_;
  HDV_DEVICE instance_ = nullptr;
};

// The guest driver enables all eight vectors the capability offers; the platform takes each
// vector's message as the one the guest meant.
TEST_F(MsiTest, EveryEnabledVectorReachesTheGuest) {
  ASSERT_EQ(HdvSimProgramMsiVectors(instance_, kAddress, kData, 8), 0);
  HdvSimClearInterrupts();
  for (uint32_t vector = 0; vector < 8; ++vector) EXPECT_TRUE(device_->Interrupts().Signal(vector).ok()) << vector;
  EXPECT_EQ(device_->Interrupts().Signal(8).code(), Code::KitMsiVectorNotEnabled);
  ASSERT_EQ(HdvSimInterruptCount(), 8u);
  EXPECT_EQ(HdvSimRefusedInterruptCount(), 0u);
  for (uint32_t vector = 0; vector < 8; ++vector) {
    uint32_t data = 0;
    ASSERT_EQ(HdvSimInterruptAt(vector, nullptr, nullptr, &data), 0);
    EXPECT_EQ(data, kData | vector);
  }
}

// A raw delivery sends whatever it is given; Signal refuses each state in which the guest would
// receive a message it did not ask for, and delivers nothing then.
TEST_F(MsiTest, SignalDeliversOnlyWhatTheGuestEnabled) {
  Program(kAddress, kData);
  const struct {
    const char* name;
    bool enable;
    uint32_t log2_vectors;
    bool bus_master;
    uint32_t vector;
    Code expected;
    uint32_t data;  // delivered, when expected is Success
  } cases[] = {
      {"MSI disabled", false, 0, true, 0, Code::KitMsiDisabled, 0},
      {"one vector enabled, vector 0", true, 0, true, 0, Code::Success, kData},
      {"one vector enabled, vector 1", true, 0, true, 1, Code::KitMsiVectorNotEnabled, 0},
      {"four enabled, vector 3 in the data's low bits", true, 2, true, 3, Code::Success, kData | 3},
      {"four enabled, vector 4", true, 2, true, 4, Code::KitMsiVectorNotEnabled, 0},
      {"eight offered, eight enabled, vector 7", true, 3, true, 7, Code::Success, kData | 7},
      {"more enabled than offered: vector 8 of 16", true, 4, true, 8, Code::KitMsiVectorNotEnabled, 0},
      {"bus mastering off", true, 0, false, 0, Code::KitBusMasterDisabled, 0},
  };
  for (const auto& c : cases) {
    HdvSimClearInterrupts();
    WriteControl(c.enable, c.log2_vectors);
    uint32_t command = 0;
    ASSERT_EQ(HdvSimConfigRead(instance_, 0x04, &command), 0);
    ASSERT_EQ(HdvSimConfigWrite(instance_, 0x04, c.bus_master ? command | 4u : command & ~4u), 0);
    EXPECT_EQ(device_->Interrupts().Signal(c.vector).code(), c.expected) << c.name;
    if (c.expected != Code::Success) {
      EXPECT_EQ(HdvSimInterruptCount(), 0u) << c.name;
      continue;
    }
    uint64_t address = 0;
    uint32_t data = 0;
    ASSERT_EQ(HdvSimInterruptAt(0, nullptr, &address, &data), 0) << c.name;
    EXPECT_EQ(address, kAddress) << c.name;
    EXPECT_EQ(data, c.data) << c.name;
  }
}

// A guest that reprograms MSI round after round, disabling it around each change, while the
// device signals: every message delivered is one round's whole message, never one round's address
// with another's data or high half, and none is sent in the middle of a change. (Each round's
// message differs from every other's, as the check cannot tell a change that was undone between
// its reads; see Msi::Read.)
TEST_F(MsiTest, AGuestReprogrammingMsiNeverGetsAMixedMessage) {
  constexpr uint64_t kBase = 0xFEE00000;
  const auto address_of = [](uint64_t round) { return (round % 2) << 32 | (kBase + (round << 4)); };
  const auto data_of = [](uint64_t round) { return static_cast<uint32_t>(0x1000 + round); };
  Program(address_of(0), data_of(0));
  WriteControl(true, 0);
  std::atomic<bool> done{false};
  std::thread guest([&] {
    for (uint64_t round = 1; round < 3000; ++round) {
      WriteControl(false, 0);
      Program(address_of(round), data_of(round));
      WriteControl(true, 0);
    }
    done = true;
  });
  uint32_t delivered = 0;
  while (!done) {
    // A message read whole just before the guest's next change reaches HDV after it: the
    // simulator then refuses it (GuestAccessFailed), as it takes only what the guest programs now.
    const auto status = device_->Interrupts().Signal(0);
    EXPECT_TRUE(status.ok() || status.code() == Code::KitMsiDisabled || status.code() == Code::KitMsiUnsettled ||
                status.code() == Code::GuestAccessFailed)
        << status.name();
    delivered += status.ok() ? 1 : 0;
  }
  guest.join();
  ASSERT_EQ(HdvSimInterruptCount(), delivered);
  for (uint32_t i = 0; i < delivered; ++i) {
    uint64_t address = 0;
    uint32_t data = 0;
    ASSERT_EQ(HdvSimInterruptAt(i, nullptr, &address, &data), 0);
    const uint64_t round = ((address & 0xFFFFFFFF) - kBase) >> 4;
    EXPECT_TRUE(address == address_of(round) && data == data_of(round))
        << "interrupt " << i << ": 0x" << std::hex << address << " / 0x" << data;
  }
}

TEST_F(KitTest, SignalWithoutAnMsiCapabilityAtItsFixedPlaceIsRefused) {
  auto device = NewDevice();
  EXPECT_EQ(device.Interrupts().Signal(0).code(), Code::KitMsiAbsent);
  EXPECT_EQ(HdvSimInterruptCount(), 0u);
}

}  // namespace
}  // namespace kit_test
