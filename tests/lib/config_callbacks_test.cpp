// HDV's configuration callbacks: GetDetails, the guest's dword reads and writes and their
// window, first straight through the callback table, then through the simulated guest.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hdvsim.h"
#include "libostrel/libostrel.h"
#include "support/callback_table_guest.h"
#include "support/device_fixture.h"
#include "support/log_capture.h"

namespace libostrel::testing {
namespace {

constexpr uint32_t kImageSize = LIBOSTREL_CONFIG_SPACE_SIZE;
constexpr uint8_t kPoison = 0xAB;

uint8_t PatternByte(uint32_t offset) { return static_cast<uint8_t>(offset * 7 + 3); }
uint32_t PatternDword(uint32_t offset) {
  return uint32_t{PatternByte(offset)} | uint32_t{PatternByte(offset + 1)} << 8 |
         uint32_t{PatternByte(offset + 2)} << 16 | uint32_t{PatternByte(offset + 3)} << 24;
}

// Programs the identity registers through their setters; the programming interface has no
// setter of its own and is written as the byte at 0x09.
void SetIdentity(LibOstrelPciDev* device, const HDV_PCI_PNP_ID& id) {
  LibOstrelPciDevSetVendorId(device, id.VendorID);
  LibOstrelPciDevSetDeviceId(device, id.DeviceID);
  LibOstrelPciDevSetRevisionId(device, id.RevisionID);
  LibOstrelPciDevSetConfigByte(device, 0x09, id.ProgIf);
  LibOstrelPciDevSetClassSub(device, id.SubClass);
  LibOstrelPciDevSetClassBase(device, id.BaseClass);
  LibOstrelPciDevSetSubSystemVendorId(device, id.SubVendorID);
  LibOstrelPciDevSetSubSystemId(device, id.SubSystemID);
}

void ExpectIdentity(const HDV_PCI_PNP_ID& actual, const HDV_PCI_PNP_ID& expected) {
  EXPECT_EQ(actual.VendorID, expected.VendorID);
  EXPECT_EQ(actual.DeviceID, expected.DeviceID);
  EXPECT_EQ(actual.RevisionID, expected.RevisionID);
  EXPECT_EQ(actual.ProgIf, expected.ProgIf);
  EXPECT_EQ(actual.SubClass, expected.SubClass);
  EXPECT_EQ(actual.BaseClass, expected.BaseClass);
  EXPECT_EQ(actual.SubVendorID, expected.SubVendorID);
  EXPECT_EQ(actual.SubSystemID, expected.SubSystemID);
}

class ConfigCallbacksTest : public DeviceTest {
 protected:
  void FillWithPattern() {
    for (uint32_t offset = 0; offset < kImageSize; ++offset) {
      ASSERT_EQ(LibOstrelPciDevSetConfigByte(device_, offset, PatternByte(offset)), LibOstrelStatusSuccess);
    }
  }
  std::vector<uint8_t> Image() {
    std::vector<uint8_t> image(kImageSize);
    for (uint32_t offset = 0; offset < kImageSize; ++offset) {
      EXPECT_EQ(LibOstrelPciDevGetConfigByte(device_, offset, &image[offset]), LibOstrelStatusSuccess);
    }
    return image;
  }
  uint32_t HostDword(uint32_t offset) {
    uint32_t value = 0;
    EXPECT_EQ(LibOstrelPciDevGetConfigDWord(device_, offset, &value), LibOstrelStatusSuccess);
    return value;
  }
};

// ---- GetDetails ----

struct Details {
  HDV_PCI_PNP_ID id;
  std::array<uint32_t, 8> bars;  // two spare slots show that nothing is written past six
};

Details PoisonedDetails() {
  Details details;
  std::memset(&details, kPoison, sizeof details);
  return details;
}

TEST_F(ConfigCallbacksTest, GetDetailsRefusesAWrongCountOrANullAddress) {
  const Details poisoned = PoisonedDetails();
  LogCapture log(LibOstrelLogLevelDebug);
  for (const uint32_t count : {0u, 1u, 5u, 7u, 0xFFFFFFFFu}) {
    SCOPED_TRACE("count " + std::to_string(count));
    Details details = PoisonedDetails();
    EXPECT_EQ(TableGetDetails(device_, &details.id, count, details.bars.data()), HDV_E_INVALIDARG);
    EXPECT_EQ(std::memcmp(&details, &poisoned, sizeof details), 0);
  }
  {
    SCOPED_TRACE("null pnp id");
    Details details = PoisonedDetails();
    EXPECT_EQ(TableGetDetails(device_, nullptr, 6, details.bars.data()), HDV_E_INVALIDARG);
    EXPECT_EQ(std::memcmp(&details, &poisoned, sizeof details), 0);
  }
  {
    SCOPED_TRACE("null probed bars");
    Details details = PoisonedDetails();
    EXPECT_EQ(TableGetDetails(device_, &details.id, 6, nullptr), HDV_E_INVALIDARG);
    EXPECT_EQ(std::memcmp(&details, &poisoned, sizeof details), 0);
  }
  EXPECT_EQ(TableGetDetails(device_, nullptr, 6, nullptr), HDV_E_INVALIDARG);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConfigCallbacksTest, GetDetailsOfANewDeviceIsAllZero) {
  LogCapture log(LibOstrelLogLevelInfo);
  Details details = PoisonedDetails();
  ASSERT_EQ(TableGetDetails(device_, &details.id, 6, details.bars.data()), HDV_S_OK);
  EXPECT_EQ(details.id.VendorID | details.id.DeviceID | details.id.RevisionID | details.id.ProgIf |
                details.id.SubClass | details.id.BaseClass | details.id.SubVendorID | details.id.SubSystemID,
            0);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(details.bars[i], 0u) << "BAR " << i;
  EXPECT_EQ(details.bars[6], 0xABABABABu);
  EXPECT_EQ(log.texts(), std::vector<std::wstring>{L"[libostrel] GetDetails (0x0,0x0,0x0,0x0,0x0,0x0,0x0,0x0), "
                                                   L"(0x0,0x0,0x0,0x0,0x0,0x0)"});
}

// The registers between the identity fields are set to ones, so a field read from the
// wrong offset or width shows up.
TEST_F(ConfigCallbacksTest, GetDetailsReportsTheImagesIdentityAndBars) {
  for (const uint32_t filler : {0x04u, 0x0Cu, 0x28u, 0x30u}) LibOstrelPciDevSetConfigDWord(device_, filler, 0xFFFFFFFF);
  constexpr HDV_PCI_PNP_ID kIdentity = {0x1AF4, 0x1041, 0x01, 0x02, 0x80, 0x05, 0x15AD, 0x07A0};
  SetIdentity(device_, kIdentity);
  LibOstrelPciDevSetBaseAddress(device_, 0, 0, 0, 0, 0xFFFFF000);
  LibOstrelPciDevSetBaseAddress(device_, 2, 0, 1, 1, 0xFFF00000);
  LibOstrelPciDevSetBaseAddressRaw(device_, 3, 0xFFFFFFFF);
  LibOstrelPciDevSetBaseAddress(device_, 5, 1, 0, 0, 0xFFFFFF00);

  LogCapture log(LibOstrelLogLevelInfo);
  Details details = PoisonedDetails();
  ASSERT_EQ(TableGetDetails(device_, &details.id, 6, details.bars.data()), HDV_S_OK);
  ExpectIdentity(details.id, kIdentity);
  const std::array<uint32_t, 8> bars = {0xFFFFF000, 0, 0xFFF0000C, 0xFFFFFFFF, 0, 0xFFFFFF01, 0xABABABAB, 0xABABABAB};
  EXPECT_EQ(details.bars, bars);

  ExpectOnlyLine(log.lines(), LibOstrelLogLevelInfo, L"[libostrel] GetDetails (0x1af4,0x1041,0x1,0x2,0x80,0x5,0x15ad,0x7a0), "
                           L"(0xfffff000,0x0,0xfff0000c,0xffffffff,0x0,0xffffff01)");
}

// ---- ReadConfigSpace and WriteConfigSpace ----

// The dword that an offset addresses, or none outside the guest's window.
struct GuestCycle {
  uint32_t offset;
  std::optional<uint32_t> dword;
};

const GuestCycle kGuestCycles[] = {
    {0, 0},       {1, 0},       {2, 0},       {3, 0},          {0x13, 0x10},       {0x42, 0x40},
    {3164, 3164}, {3167, 3164}, {3168, std::nullopt},          {3171, std::nullopt},
    {3172, std::nullopt},       {4092, std::nullopt},          {0xFFFFFFFF, std::nullopt},
};

TEST_F(ConfigCallbacksTest, ReadConfigSpaceClearsTheLowBitsAndEndsAt3168) {
  FillWithPattern();
  for (const GuestCycle& cycle : kGuestCycles) {
    SCOPED_TRACE("offset " + std::to_string(cycle.offset));
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(TableConfigRead(device_, cycle.offset, &value), HDV_S_OK);
    EXPECT_EQ(value, cycle.dword ? PatternDword(*cycle.dword) : 0u);
  }
  // The last dword is the host's alone: readable through the accessors only.
  EXPECT_EQ(HostDword(3168), PatternDword(3168));
}

TEST_F(ConfigCallbacksTest, ReadConfigSpaceRefusesANullValueAddress) {
  EXPECT_EQ(TableConfigRead(device_, 0, nullptr), HDV_E_INVALIDARG);
}

TEST_F(ConfigCallbacksTest, WriteConfigSpaceReplacesTheWholeAddressedDword) {
  constexpr uint32_t kWritten = 0xC0FFEE11;
  for (const GuestCycle& cycle : kGuestCycles) {
    SCOPED_TRACE("offset " + std::to_string(cycle.offset));
    FillWithPattern();
    std::vector<uint8_t> expected = Image();
    if (cycle.dword) {
      const uint8_t little_endian[] = {0x11, 0xEE, 0xFF, 0xC0};
      std::memcpy(&expected[*cycle.dword], little_endian, sizeof little_endian);
    }
    EXPECT_EQ(TableConfigWrite(device_, cycle.offset, kWritten), HDV_S_OK);
    EXPECT_EQ(Image(), expected);
  }
}

// ---- Through the simulated guest ----

TEST_F(ConfigCallbacksTest, GuestCyclesReachTheImageThroughHdv) {
  LibOstrelPciDevSetVendorId(device_, 0x8086);
  LibOstrelPciDevSetDeviceId(device_, 0x100E);
  LibOstrelPciDevSetConfigDWord(device_, 3168, 0x44332211);
  const HDV_DEVICE hdv = Register();
  ASSERT_NE(hdv, nullptr);

  uint32_t value = 0;
  EXPECT_EQ(HdvSimConfigRead(hdv, 0x02, &value), HDV_S_OK);
  EXPECT_EQ(value, 0x100E8086u);
  EXPECT_EQ(HdvSimConfigRead(hdv, 3168, &value), HDV_S_OK);
  EXPECT_EQ(value, 0u);

  EXPECT_EQ(HdvSimConfigWrite(hdv, 0x00, 0x22221111), HDV_S_OK);
  EXPECT_EQ(HdvSimConfigWrite(hdv, 0x10, 0xFFFFFFFF), HDV_S_OK);
  EXPECT_EQ(HdvSimConfigWrite(hdv, 3168, 0x99999999), HDV_S_OK);
  EXPECT_EQ(HdvSimConfigRead(hdv, 0x10, &value), HDV_S_OK);
  EXPECT_EQ(value, 0xFFFFFFFFu);
  EXPECT_EQ(HostDword(3168), 0x44332211u);

  HDV_PCI_PNP_ID id{};
  std::array<uint32_t, 6> bars{};
  ASSERT_EQ(HdvSimGetDetails(hdv, &id, 6, bars.data()), HDV_S_OK);
  EXPECT_EQ(id.VendorID, 0x1111);
  EXPECT_EQ(id.DeviceID, 0x2222);
  EXPECT_EQ(bars[0], 0xFFFFFFFFu);
}

// The guest sizes BARs from what GetDetails reports, so the host programs size masks; the
// guest reads the addresses it then assigns back with the host's type bits kept, while the
// image keeps the masks: the simulator answers the BAR registers, as HDV does.
TEST_F(ConfigCallbacksTest, SimulatedGuestEnumeratesTheDevice) {
  constexpr HDV_PCI_PNP_ID kIdentity = {0x1AF4, 0x1052, 0x01, 0x00, 0x00, 0x09, 0x1AF4, 0x1100};
  SetIdentity(device_, kIdentity);
  LibOstrelPciDevSetBaseAddress(device_, 0, 0, 0, 0, 0xFFFFF000);  // 4 KiB, 32-bit
  LibOstrelPciDevSetBaseAddress(device_, 2, 0, 1, 1, 0xFFFFC000);  // 16 KiB, 64-bit prefetchable
  LibOstrelPciDevSetBaseAddressRaw(device_, 3, 0xFFFFFFFF);
  const HDV_DEVICE hdv = Register();
  ASSERT_NE(hdv, nullptr);

  HdvSimEnumeration found{};
  ASSERT_EQ(HdvSimEnumerate(hdv, &found), HDV_S_OK);
  ExpectIdentity(found.id, kIdentity);

  EXPECT_EQ(found.bars[0].size, 0x1000u);
  EXPECT_EQ(found.bars[2].size, 0x4000u);
  EXPECT_EQ(found.bars[2].is_64bit, 1);
  EXPECT_EQ(found.bars[2].prefetchable, 1);
  EXPECT_EQ(found.bars[1].size, 0u);
  uint32_t guest_view[3] = {};
  ASSERT_EQ(HdvSimConfigRead(hdv, 0x10, &guest_view[0]), HDV_S_OK);
  ASSERT_EQ(HdvSimConfigRead(hdv, 0x18, &guest_view[1]), HDV_S_OK);
  ASSERT_EQ(HdvSimConfigRead(hdv, 0x1C, &guest_view[2]), HDV_S_OK);
  EXPECT_EQ(guest_view[0], static_cast<uint32_t>(found.bars[0].address));
  EXPECT_EQ(guest_view[1], static_cast<uint32_t>(found.bars[2].address) | 0xCu);
  EXPECT_EQ(guest_view[2], static_cast<uint32_t>(found.bars[2].address >> 32));
  EXPECT_EQ(HostDword(0x10), 0xFFFFF000u);
  EXPECT_EQ(HostDword(0x18), 0xFFFFC00Cu);
  EXPECT_EQ(HostDword(0x1C), 0xFFFFFFFFu);
}

// Host setters and guest cycles on one device from several threads. Every value written
// has equal bytes per dword (per word for the identity registers) and differs from the
// values written by the others, so a torn access shows as a value whose bytes differ.
TEST_F(ConfigCallbacksTest, ConcurrentHostAndGuestAccessesStayWhole) {
  const HDV_DEVICE hdv = Register();
  ASSERT_NE(hdv, nullptr);
  constexpr int kRounds = 2000;
  constexpr uint32_t kSharedDwords[] = {0x80, 0x84};  // written by host and guest
  constexpr uint32_t kQwordOffset = 0x88;             // written by the host as one qword
  constexpr uint32_t kReadDwords[] = {0x80, 0x84, 0x88, 0x8C};
  std::atomic<int> torn{0};
  std::atomic<int> failed_calls{0};
  const auto uniform = [](uint64_t value, uint32_t bytes) {
    for (uint32_t i = 1; i < bytes; ++i)
      if (((value >> (8 * i)) & 0xFF) != (value & 0xFF)) return false;
    return true;
  };
  const auto check = [&](int result) {
    if (result != 0) ++failed_calls;
  };

  // Held until every thread exists, so that their loops overlap instead of running one
  // after another.
  std::atomic<bool> go{false};
  const auto wait_for_start = [&] {
    while (!go.load()) std::this_thread::yield();
  };

  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // host: dwords, and a qword
    wait_for_start();
    for (int k = 0; k < kRounds; ++k) {
      check(LibOstrelPciDevSetConfigDWord(device_, kSharedDwords[k % 2], 0x11111111u * static_cast<uint32_t>(k % 15 + 1)));
      check(LibOstrelPciDevSetConfigQWord(device_, kQwordOffset, 0x0101010101010101ull * static_cast<uint64_t>(k % 255 + 1)));
      uint64_t qword = 0;
      check(LibOstrelPciDevGetConfigQWord(device_, kQwordOffset, &qword));
      if (!uniform(qword, 8)) ++torn;
    }
  });
  threads.emplace_back([&] {  // host: identity words, and reads of the shared dwords
    wait_for_start();
    for (int k = 0; k < kRounds; ++k) {
      const auto pattern = static_cast<uint16_t>(0x0101 * (k % 255 + 1));
      check(LibOstrelPciDevSetVendorId(device_, pattern));
      check(LibOstrelPciDevSetDeviceId(device_, static_cast<uint16_t>(~pattern)));
      uint32_t dword = 0;
      check(LibOstrelPciDevGetConfigDWord(device_, kReadDwords[k % 4], &dword));
      if (!uniform(dword, 4)) ++torn;
    }
  });
  for (int guest = 0; guest < 2; ++guest) {
    threads.emplace_back([&, guest] {  // guest: configuration cycles
      wait_for_start();
      for (int k = 0; k < kRounds; ++k) {
        check(HdvSimConfigWrite(hdv, kSharedDwords[(k + guest) % 2],
                                0x11111111u * static_cast<uint32_t>((k + guest) % 15 + 1)));
        uint32_t dword = 0;
        check(HdvSimConfigRead(hdv, kReadDwords[(k + guest) % 4], &dword));
        if (!uniform(dword, 4)) ++torn;
        check(HdvSimConfigRead(hdv, 0x00, &dword));
        if (!uniform(dword & 0xFFFF, 2) || !uniform(dword >> 16, 2)) ++torn;
      }
    });
  }
  threads.emplace_back([&] {  // HDV asking for the details meanwhile
    wait_for_start();
    for (int k = 0; k < kRounds / 10; ++k) {
      HDV_PCI_PNP_ID id{};
      std::array<uint32_t, 6> bars{};
      check(HdvSimGetDetails(hdv, &id, 6, bars.data()));
      if (!uniform(id.VendorID, 2) || !uniform(id.DeviceID, 2)) ++torn;
    }
  });
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(failed_calls.load(), 0);
}

}  // namespace
}  // namespace libostrel::testing
