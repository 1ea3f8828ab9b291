// Guest memory access: copies to and from the simulator's guest RAM, apertures onto it,
// failure statuses and lines, and the refused arguments.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/pci_device.h"
#include "support/device_fixture.h"
#include "support/log_capture.h"
#include "support/sim_journal.h"

namespace libostrel::testing {
namespace {

// Drives the four guest memory exports on a registered device and checks the result from the
// guest's side through the HdvSim calls, which reach the same RAM without the library. What one
// side writes the other must read back, so a wrong address or length shows up as wrong bytes.
// Failures come from faults injected into a named HDV entry, from a device built on an empty
// module, or from a device that was not registered. The simulator's journal shows which calls got
// as far as HDV and with what arguments, and LogCapture holds the lines written meanwhile.
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005);

class GuestMemoryTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    hdv_ = Register();
    // A fatal failure in SetUp keeps the test body from running, so no test of this fixture goes
    // on with a null handle.
    ASSERT_NE(hdv_, nullptr);
  }
  HDV_DEVICE hdv_ = nullptr;
};

TEST_F(GuestMemoryTest, ReadsAndWritesReachGuestRam) {
  const std::array<uint8_t, 6> in_guest = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  // Six bytes from 0x1FFD end at 0x2002, so the copy crosses the 4 KiB boundary at 0x2000 with
  // three bytes on each side.
  ASSERT_EQ(HdvSimGuestRamWrite(0x1FFD, in_guest.size(), in_guest.data()), HDV_S_OK);
  std::array<uint8_t, 6> read{};
  ASSERT_EQ(LibOstrelPciDevReadGuestMemory(device_, 0x1FFD, read.size(), read.data()), LibOstrelStatusSuccess);
  EXPECT_EQ(read, in_guest);

  const std::array<uint8_t, 5> from_host = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
  ASSERT_EQ(LibOstrelPciDevWriteGuestMemory(device_, 0x2103, from_host.size(), from_host.data()),
            LibOstrelStatusSuccess);
  // The write covers 0x2103 to 0x2107, and this read takes one byte more at each end, 0x2102 and
  // 0x2108. Both must still be zero, which shows that the copy neither starts early nor runs over.
  // It also relies on guest RAM there being zero beforehand; the first copy ended at 0x2002.
  std::array<uint8_t, 7> around{};
  ASSERT_EQ(HdvSimGuestRamRead(0x2102, around.size(), around.data()), HDV_S_OK);
  EXPECT_EQ(around, (std::array<uint8_t, 7>{0, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0}));
}

// The aperture is guest RAM itself, writable both ways; the library always asks for a
// writable one.
TEST_F(GuestMemoryTest, ApertureMapsGuestRamWritably) {
  void* aperture = nullptr;
  ASSERT_EQ(LibOstrelPciDevPhysicalMemoryGetAddr(device_, 0x3000, 0x1000, &aperture), LibOstrelStatusSuccess);
  ASSERT_NE(aperture, nullptr);
  EXPECT_EQ(HdvSimApertureCount(), 1u);
  const auto requests = JournalEntriesOf("HdvCreateGuestMemoryAperture");
  ASSERT_EQ(requests.size(), 1u);
  // The journal prints the size in decimal, so 0x1000 appears as 4096.
  EXPECT_TRUE(Contains(requests[0], "gpa=0x3000, byte_count=4096, write_protected=0,")) << requests[0];

  const uint32_t from_host = 0x8BADF00D;
  // Offset 0x10 in an aperture at 0x3000 is guest address 0x3010, where the simulator must find
  // the value with no further library call.
  std::memcpy(static_cast<uint8_t*>(aperture) + 0x10, &from_host, sizeof from_host);
  uint32_t seen_by_guest = 0;
  ASSERT_EQ(HdvSimGuestRamRead(0x3010, sizeof seen_by_guest, &seen_by_guest), HDV_S_OK);
  EXPECT_EQ(seen_by_guest, from_host);

  const uint16_t from_guest = 0x1357;
  // The other direction uses the last two bytes of the mapping: 0x3FFE is offset 0xFFE, and the
  // value ends exactly at 0x4000.
  ASSERT_EQ(HdvSimGuestRamWrite(0x3FFE, sizeof from_guest, &from_guest), HDV_S_OK);
  uint16_t seen_by_host = 0;
  std::memcpy(&seen_by_host, static_cast<uint8_t*>(aperture) + 0xFFE, sizeof seen_by_host);
  EXPECT_EQ(seen_by_host, from_guest);

  EXPECT_EQ(LibOstrelPciDevPhysicalMemoryFreeMappedAddr(device_, aperture), LibOstrelStatusSuccess);
  EXPECT_EQ(HdvSimApertureCount(), 0u);
}

TEST_F(GuestMemoryTest, FreeingAnUnknownApertureFailsWithItsLine) {
  LogCapture log(4);
  // An address that no mapping call returned. The test only passes it on and never dereferences
  // it.
  void* const unknown = reinterpret_cast<void*>(0x7000);
  EXPECT_EQ(LibOstrelPciDevPhysicalMemoryFreeMappedAddr(device_, unknown), LibOstrelStatusPhysicalMemoryFreeFailed);
  // Comparing the whole list also proves that this is the only line, even with debug lines let
  // through.
  EXPECT_EQ(log.texts(), std::vector<std::wstring>{Format(
                             L"[libostrel] LibOstrelPciDevPhysicalMemoryFreeMappedAddr failed (0x%x), pci instance(%p), "
                             L"mapped_address_hva(%p)",
                             0x80070490u, static_cast<void*>(device_), unknown)});
}

// Each export turns HDV's failure into its own status and one level-1 line; gpa and length
// print as unsigned decimals even where they would be negative as signed values.
TEST_F(GuestMemoryTest, HdvFailuresGiveTheExportsStatusAndLine) {
  // Both values have their top bit set. The address must print as 18446744073709547520, not -4096,
  // and the length as 2147483649, not -2147483647. The length is far beyond the 8-byte buffer, so
  // the read and write cases rely on the injected fault ending the call before any byte is copied.
  constexpr uint64_t kGpa = 0xFFFFFFFFFFFFF000ull;
  constexpr uint32_t kLength = 0x80000001u;
  uint8_t buffer[8] = {};
  void* aperture = nullptr;
  struct Case {
    const char* entry;
    std::function<LibOstrelStatus()> call;
    LibOstrelStatus status;
    std::wstring line;
  };
  // A %p argument must be a void pointer, and variadic arguments are not converted to one, hence
  // this copy of the handle for the expected lines.
  const void* device = device_;
  // The lambdas capture by reference and run only in the loop below, while the buffer and the
  // aperture variable are still alive. The aperture line carries no length, unlike those for read
  // and write.
  const Case cases[] = {
      {"HdvReadGuestMemory", [&] { return LibOstrelPciDevReadGuestMemory(device_, kGpa, kLength, buffer); },
       LibOstrelStatusGuestAccessFailed,
       Format(L"[libostrel] ReadGuestMemory failed (0x80070005), pci instance(%p), gpa(%llu) , length(%u)", device,
              static_cast<unsigned long long>(kGpa), kLength)},
      {"HdvWriteGuestMemory", [&] { return LibOstrelPciDevWriteGuestMemory(device_, kGpa, kLength, buffer); },
       LibOstrelStatusWriteGuestMemoryFailed,
       Format(L"[libostrel] WriteGuestMemory failed (0x80070005), pci instance(%p), gpa(%llu) , length(%u)", device,
              static_cast<unsigned long long>(kGpa), kLength)},
      {"HdvCreateGuestMemoryAperture",
       [&] { return LibOstrelPciDevPhysicalMemoryGetAddr(device_, kGpa, kLength, &aperture); },
       LibOstrelStatusPhysicalMemoryGetAddrFailed,
       Format(L"[libostrel] LibOstrelPciDevPhysicalMemoryGetAddr failed (0x80070005), pci instance(%p), gpa(%llu)",
              device, static_cast<unsigned long long>(kGpa))},
      {"HdvDestroyGuestMemoryAperture",
       [&] { return LibOstrelPciDevPhysicalMemoryFreeMappedAddr(device_, buffer); },
       LibOstrelStatusPhysicalMemoryFreeFailed,
       Format(L"[libostrel] LibOstrelPciDevPhysicalMemoryFreeMappedAddr failed (0x80070005), pci instance(%p), "
              L"mapped_address_hva(%p)",
              device, static_cast<void*>(buffer))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // The fault is set for this case's entry just before its call, so an export that went to
    // another entry would not meet it.
    ASSERT_EQ(HdvSimInjectFault(c.entry, kAccessDenied, 1), HDV_S_OK);
    LogCapture log(4);
    EXPECT_EQ(c.call(), c.status);
    ExpectOnlyLine(log.lines(), LibOstrelLogLevelError, c.line);
    // A failing call is journaled too. A count of one means that the export did reach HDV and did
    // not try again.
    EXPECT_EQ(HdvSimJournalCountOf(c.entry), 1u);
  }
}

// A device whose HDV module has none of the entries: every call answers E_NOTIMPL.
TEST_F(GuestMemoryTest, MissingEntriesFailWithNotImplemented) {
  const GUID id{};
  // Built directly instead of through LibOstrelNewPciDev, so that the test can hand it an empty
  // module. The unique_ptr owns the device, and the handle is usable only while it lives.
  auto bare = std::make_unique<PciDevice>(platform::Module{}, nullptr, nullptr, id, id);
  const void* handle = bare->handle();
  uint8_t buffer[4] = {};
  void* aperture = nullptr;
  LogCapture log(1);
  EXPECT_EQ(LibOstrelPciDevReadGuestMemory(bare->handle(), 0x10, 4, buffer), LibOstrelStatusGuestAccessFailed);
  EXPECT_EQ(LibOstrelPciDevWriteGuestMemory(bare->handle(), 0x10, 4, buffer), LibOstrelStatusWriteGuestMemoryFailed);
  EXPECT_EQ(LibOstrelPciDevPhysicalMemoryGetAddr(bare->handle(), 0x10, 4, &aperture),
            LibOstrelStatusPhysicalMemoryGetAddrFailed);
  // Any non-null address will do here, as there is no entry to look it up.
  EXPECT_EQ(LibOstrelPciDevPhysicalMemoryFreeMappedAddr(bare->handle(), buffer),
            LibOstrelStatusPhysicalMemoryFreeFailed);
  // One line for each call, in call order. The address 0x10 prints as 16.
  const std::vector<std::wstring> expected = {
      Format(L"[libostrel] ReadGuestMemory failed (0x80004001), pci instance(%p), gpa(16) , length(4)", handle),
      Format(L"[libostrel] WriteGuestMemory failed (0x80004001), pci instance(%p), gpa(16) , length(4)", handle),
      Format(L"[libostrel] LibOstrelPciDevPhysicalMemoryGetAddr failed (0x80004001), pci instance(%p), gpa(16)",
             handle),
      Format(L"[libostrel] LibOstrelPciDevPhysicalMemoryFreeMappedAddr failed (0x80004001), pci instance(%p), "
             L"mapped_address_hva(%p)",
             handle, static_cast<void*>(buffer))};
  EXPECT_EQ(log.texts(), expected);
  // No export in this test leads to these two, so they are called on the object itself.
  EXPECT_EQ(bare->Reserved1(), HDV_E_NOTIMPL);
  EXPECT_EQ(bare->Reserved2(), HDV_E_NOTIMPL);
}

// Refused before HDV is called: a null device, a null buffer for a non-empty copy, a null
// out address for an aperture.
TEST_F(GuestMemoryTest, RefusedArgumentsNeverReachHdv) {
  uint8_t buffer[4] = {};
  void* aperture = nullptr;
  struct Case {
    const char* name;
    std::function<LibOstrelStatus()> call;
  };
  // The null-buffer cases take the smallest non-empty length, 1, and the largest, 0xFFFFFFFF.
  // Length 0 is left out because such a copy is not refused.
  const Case cases[] = {
      {"read null device", [&] { return LibOstrelPciDevReadGuestMemory(nullptr, 0, 4, buffer); }},
      {"write null device", [&] { return LibOstrelPciDevWriteGuestMemory(nullptr, 0, 4, buffer); }},
      {"aperture null device", [&] { return LibOstrelPciDevPhysicalMemoryGetAddr(nullptr, 0, 4, &aperture); }},
      {"free null device", [&] { return LibOstrelPciDevPhysicalMemoryFreeMappedAddr(nullptr, buffer); }},
      {"read null buffer", [&] { return LibOstrelPciDevReadGuestMemory(device_, 0, 1, nullptr); }},
      {"write null buffer", [&] { return LibOstrelPciDevWriteGuestMemory(device_, 0, 0xFFFFFFFFu, nullptr); }},
      {"aperture null out", [&] { return LibOstrelPciDevPhysicalMemoryGetAddr(device_, 0, 0x1000, nullptr); }},
  };
  LogCapture log(4);
  // Registering the device may already have left entries, so the count is compared with this one
  // and not with zero.
  const uint32_t journal_before = HdvSimJournalCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), LibOstrelStatusInvalidArgument);
  }
  EXPECT_EQ(HdvSimJournalCount(), journal_before);
  // A refused aperture call must leave the caller's out variable as it was.
  EXPECT_EQ(aperture, nullptr);
  // Refusals are silent even at threshold 4.
  EXPECT_TRUE(log.lines().empty());
}

// An empty copy with no buffer is HDV's to judge: it reaches HDV, and HDV's answer decides.
TEST_F(GuestMemoryTest, EmptyCopyWithoutBufferIsPassedToHdv) {
  struct Case {
    const char* entry;
    std::function<LibOstrelStatus()> call;
    LibOstrelStatus failure;
  };
  const Case cases[] = {
      {"HdvReadGuestMemory", [&] { return LibOstrelPciDevReadGuestMemory(device_, 0x40, 0, nullptr); },
       LibOstrelStatusGuestAccessFailed},
      {"HdvWriteGuestMemory", [&] { return LibOstrelPciDevWriteGuestMemory(device_, 0x40, 0, nullptr); },
       LibOstrelStatusWriteGuestMemoryFailed},
  };
  // Each case makes the same call twice, first with no fault and then with one. Success followed
  // by failure shows that the status comes from HDV and is not decided by the library for empty
  // copies.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(c.call(), LibOstrelStatusSuccess);
    ASSERT_EQ(HdvSimInjectFault(c.entry, kAccessDenied, 1), HDV_S_OK);
    EXPECT_EQ(c.call(), c.failure);
    const auto calls = JournalEntriesOf(c.entry);
    // Both calls are in the journal, the failed one included. The first entry must show the zero
    // length and the null buffer passed on unchanged.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(Contains(calls[0], "byte_count=0, buffer=0x0)")) << calls[0];
  }
}

// Before registration the device has no HDV handle; HDV refuses the null requestor and the
// refusal is reported like any other.
TEST(GuestMemoryBeforeRegistration, HdvsAnswerToTheNullHandleIsReported) {
  // This is a plain TEST without the fixture, so it has to reset the process state itself, before
  // and after.
  ResetProcessState();
  LibOstrelPciDev* device = nullptr;
  // The device is created but not registered, which is the state under test. The test owns it and
  // deletes it below.
  ASSERT_EQ(LibOstrelNewPciDev(&device, kHcsSystem, &kClassId, &kInstanceId), LibOstrelStatusSuccess);
  uint8_t buffer[4] = {};
  EXPECT_EQ(LibOstrelPciDevReadGuestMemory(device, 0, sizeof buffer, buffer), LibOstrelStatusGuestAccessFailed);
  const auto calls = JournalEntriesOf("HdvReadGuestMemory");
  ASSERT_EQ(calls.size(), 1u);
  // The null handle has to show up in HDV's journal; the status alone could also come from a check
  // inside the library.
  EXPECT_TRUE(Contains(calls[0], "(dev=0x0,")) << calls[0];
  EXPECT_EQ(LibOstrelDeletePciDev(device), LibOstrelStatusSuccess);
  ResetProcessState();
}

}  // namespace
}  // namespace libostrel::testing
