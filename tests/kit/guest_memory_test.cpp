// GuestMemory and Aperture: typed and scatter-gather copies, ranges refused before any call,
// apertures that cannot leak.
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "kit_fixture.h"

namespace kit_test {
namespace {

using libostrel::kit::Code;
using libostrel::kit::GuestRange;
using Memory = libostrel::kit::GuestMemory;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

class GuestMemoryTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    device_.emplace(NewDevice());
    instance_ = Registered(*device_, model_);
    ASSERT_EQ(HdvSimPowerOn(instance_), 0);
    powered_on_ = true;
  }
  void TearDown() override {
    if (powered_on_) {
      EXPECT_EQ(HdvSimPowerOff(instance_), 0);
    }
    device_.reset();
    KitTest::TearDown();
  }
  static uint32_t LibraryCalls() {
    return HdvSimJournalCountOf("HdvReadGuestMemory") + HdvSimJournalCountOf("HdvWriteGuestMemory") +
           HdvSimJournalCountOf("HdvCreateGuestMemoryAperture");
  }

  libostrel::kit::Model model_;
  std::optional<libostrel::kit::Device> device_;
  HDV_DEVICE instance_ = nullptr;
  bool powered_on_ = false;
};

struct Descriptor {
  uint64_t address;
  uint32_t length;
  uint16_t flags;
  uint16_t id;
};

TEST_F(GuestMemoryTest, TypedValuesAndScatterGatherListsReachTheRightBytes) {
  const auto memory = device_->Memory();
  const Descriptor written{0x123456789A, 512, 0x8001, 7};
  ASSERT_TRUE(memory.Write(0x2000, written).ok());
  const auto read = memory.Read<Descriptor>(0x2000);
  ASSERT_TRUE(read.ok()) << read.status().name();
  EXPECT_EQ(std::memcmp(&*read, &written, sizeof written), 0);

  // Three pieces of one 10-byte buffer, the middle one across a page edge.
  const GuestRange pieces[] = {{0x5000, 3}, {0x6FFE, 4}, {0x9000, 3}};
  const std::array<uint8_t, 10> out = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(memory.Scatter(pieces, out).ok());
  uint8_t middle[4] = {};
  ASSERT_EQ(HdvSimGuestRamRead(0x6FFE, 4, middle), 0);
  EXPECT_EQ(middle[0], 4);
  EXPECT_EQ(middle[3], 7);
  std::array<uint8_t, 10> back{};
  ASSERT_TRUE(memory.Gather(pieces, back).ok());
  EXPECT_EQ(back, out);
}

// A range whose end wraps past 2^64 would reach low guest memory when the address arithmetic is
// done in 64 bits; a length above 4 GiB would be cut by the library's 32-bit count. Each is
// refused before the library is called, and so is a list that does not fill its buffer exactly.
TEST_F(GuestMemoryTest, RangesThatWrapOrDoNotFitAreRefusedBeforeAnyCall) {
  const auto memory = device_->Memory();
  uint8_t buffer[16] = {};
  const std::span<uint8_t> huge(buffer, uint64_t{1} << 32);  // never touched: refused first
  const struct {
    const char* name;
    Code expected;
    libostrel::kit::Status (*run)(const Memory&, std::span<uint8_t>, std::span<uint8_t>);
  } cases[] = {
      {"read ending past 2^64", Code::KitRangeWraps,
       [](const Memory& m, std::span<uint8_t> b, std::span<uint8_t>) { return m.Read(kMax - 3, b.first(8)); }},
      {"write ending past 2^64", Code::KitRangeWraps,
       [](const Memory& m, std::span<uint8_t> b, std::span<uint8_t>) {
         return m.Write(kMax, std::span<const uint8_t>(b.first(2)));
       }},
      {"typed read ending past 2^64", Code::KitRangeWraps,
       [](const Memory& m, std::span<uint8_t>, std::span<uint8_t>) { return m.Read<uint64_t>(kMax - 6).status(); }},
      {"4 GiB in one read", Code::KitLengthTooLarge,
       [](const Memory& m, std::span<uint8_t>, std::span<uint8_t> h) { return m.Read(0, h); }},
      {"a list's second piece wraps", Code::KitRangeWraps,
       [](const Memory& m, std::span<uint8_t> b, std::span<uint8_t>) {
         const GuestRange list[] = {{0x1000, 8}, {kMax - 1, 8}};
         return m.Gather(list, b);
       }},
      {"a list shorter than its buffer", Code::KitSizeMismatch,
       [](const Memory& m, std::span<uint8_t> b, std::span<uint8_t>) {
         const GuestRange list[] = {{0x1000, 8}, {0x3000, 4}};
         return m.Gather(list, b);
       }},
      {"a list longer than its buffer", Code::KitSizeMismatch,
       [](const Memory& m, std::span<uint8_t> b, std::span<uint8_t>) {
         const GuestRange list[] = {{0x1000, 8}, {0x3000, 16}};
         return m.Scatter(list, std::span<const uint8_t>(b));
       }},
      {"an aperture ending past 2^64", Code::KitRangeWraps,
       [](const Memory& m, std::span<uint8_t>, std::span<uint8_t>) { return m.Map(kMax - 100, 4096).status(); }},
  };
  for (const auto& c : cases) {
    const uint32_t calls_before = LibraryCalls();
    EXPECT_EQ(c.run(memory, std::span<uint8_t>(buffer), huge).code(), c.expected) << c.name;
    EXPECT_EQ(LibraryCalls(), calls_before) << c.name << " reached the library";
  }
  // A range that ends exactly at 2^64 does not wrap: the kit passes it on, and HDV refuses it.
  EXPECT_EQ(memory.Read(kMax - 7, std::span<uint8_t>(buffer, 8)).code(), Code::GuestAccessFailed);
}

// An aperture is released when it goes out of scope, and one that outlives its Device keeps the
// device until it is released through it (the library cannot release it afterwards).
TEST_F(GuestMemoryTest, AperturesAreReleasedOnScopeExitEvenAfterTheirDevice) {
  {
    auto aperture = device_->Memory().Map(0x4000, 64);
    ASSERT_TRUE(aperture.ok()) << aperture.status().name();
    aperture->bytes()[0] = 0x5A;
    EXPECT_EQ(HdvSimApertureCount(), 1u);
  }
  EXPECT_EQ(HdvSimApertureCount(), 0u);
  uint8_t byte = 0;
  ASSERT_EQ(HdvSimGuestRamRead(0x4000, 1, &byte), 0);
  EXPECT_EQ(byte, 0x5A);

  auto kept = device_->Memory().Map(0x8000, 16);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(HdvSimPowerOff(instance_), 0);
  powered_on_ = false;
  device_.reset();
  EXPECT_EQ(HdvSimApertureCount(), 1u);
  kept = libostrel::kit::Status(Code::KitNoDevice);  // releases it
  EXPECT_EQ(HdvSimApertureCount(), 0u);
}

}  // namespace
}  // namespace kit_test
