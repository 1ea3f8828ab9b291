// Guest RAM through HDV's copies and apertures, and through the guest side.
#include "support/sim_fixture.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace hdvsim::testing {
namespace {

using GuestMemoryTest = SimTest;

TEST_F(GuestMemoryTest, DefaultsTo16MiBAndResizes) {
  EXPECT_EQ(HdvSimGuestRamSize(), 16ull << 20);
  const uint8_t byte = 1;
  ASSERT_EQ(HdvSimGuestRamWrite(0x100, 1, &byte), HDV_S_OK);
  ASSERT_EQ(HdvSimSetGuestRamSize(64 * 1024), HDV_S_OK);
  EXPECT_EQ(HdvSimGuestRamSize(), 64u * 1024);
  uint8_t read = 0xFF;
  ASSERT_EQ(HdvSimGuestRamRead(0x100, 1, &read), HDV_S_OK);
  EXPECT_EQ(read, 0) << "a resize zeroes";
  EXPECT_EQ(HdvSimSetGuestRamSize(0), HDV_E_INVALIDARG);
  EXPECT_EQ(HdvSimSetGuestRamSize((1ull << 30) + 1), HDV_E_INVALIDARG);
  EXPECT_EQ(HdvSimGuestRamSize(), 64u * 1024) << "a refused resize changes nothing";
}

TEST_F(GuestMemoryTest, HdvCopiesAndTheGuestSeeTheSameMemory) {
  const uint32_t written = 0xCAFEF00D;
  ASSERT_EQ(HdvWriteGuestMemory(device_, 0x2000, 4, reinterpret_cast<const uint8_t*>(&written)), HDV_S_OK);
  uint32_t seen = 0;
  ASSERT_EQ(HdvSimGuestRamRead(0x2000, 4, &seen), HDV_S_OK);
  EXPECT_EQ(seen, written);
  const uint32_t from_guest = 0x12345678;
  ASSERT_EQ(HdvSimGuestRamWrite(0x3000, 4, &from_guest), HDV_S_OK);
  ASSERT_EQ(HdvReadGuestMemory(device_, 0x3000, 4, reinterpret_cast<uint8_t*>(&seen)), HDV_S_OK);
  EXPECT_EQ(seen, from_guest);
}

TEST_F(GuestMemoryTest, CopiesAreBoundsChecked) {
  ASSERT_EQ(HdvSimSetGuestRamSize(0x10000), HDV_S_OK);
  struct Case {
    const char* name;
    uint64_t gpa;
    uint32_t length;
    bool with_buffer;
    HRESULT expected;
  };
  const Case cases[] = {
      {"last byte", 0xFFFF, 1, true, HDV_S_OK},
      {"one past the end", 0xFFFF, 2, true, HDV_E_INVALIDARG},
      {"at the end", 0x10000, 1, true, HDV_E_INVALIDARG},
      {"zero length at the end, no buffer", 0x10000, 0, false, HDV_S_OK},
      {"zero length past the end", 0x10001, 0, false, HDV_E_INVALIDARG},
      {"wrapping", UINT64_MAX, 2, true, HDV_E_INVALIDARG},
      {"null buffer", 0, 4, false, HDV_E_POINTER},
  };
  for (const Case& c : cases) {
    uint8_t buffer[4] = {};
    uint8_t* pointer = c.with_buffer ? buffer : nullptr;
    EXPECT_EQ(HdvReadGuestMemory(device_, c.gpa, c.length, pointer), c.expected) << c.name;
    EXPECT_EQ(HdvWriteGuestMemory(device_, c.gpa, c.length, pointer), c.expected) << c.name;
    EXPECT_EQ(HdvSimGuestRamRead(c.gpa, c.length, pointer), c.expected) << c.name;
  }
  uint8_t byte = 0;
  EXPECT_EQ(HdvReadGuestMemory(nullptr, 0, 1, &byte), HDV_E_HANDLE);
  EXPECT_EQ(HdvWriteGuestMemory(reinterpret_cast<HDV_DEVICE>(0x99), 0, 1, &byte), HDV_E_HANDLE);
}

TEST_F(GuestMemoryTest, AperturesShowGuestMemoryInPlace) {
  void* aperture = nullptr;
  ASSERT_EQ(HdvCreateGuestMemoryAperture(device_, 0x12345, 0x100, 0, &aperture), HDV_S_OK);
  ASSERT_NE(aperture, nullptr);
  EXPECT_EQ(HdvSimApertureCount(), 1u);
  static_cast<uint8_t*>(aperture)[0] = 0x77;
  uint8_t byte = 0;
  ASSERT_EQ(HdvSimGuestRamRead(0x12345, 1, &byte), HDV_S_OK);
  EXPECT_EQ(byte, 0x77);
  byte = 0x88;
  ASSERT_EQ(HdvSimGuestRamWrite(0x12345 + 0xFF, 1, &byte), HDV_S_OK);
  EXPECT_EQ(static_cast<uint8_t*>(aperture)[0xFF], 0x88);

  void* second = nullptr;
  ASSERT_EQ(HdvCreateGuestMemoryAperture(device_, 0x12345, 0x100, 1, &second), HDV_S_OK);
  EXPECT_NE(second, aperture) << "each aperture is a view of its own";
  EXPECT_EQ(static_cast<uint8_t*>(second)[0], 0x77);
  EXPECT_EQ(HdvDestroyGuestMemoryAperture(device_, aperture), HDV_S_OK);
  EXPECT_EQ(HdvDestroyGuestMemoryAperture(device_, second), HDV_S_OK);
  EXPECT_EQ(HdvSimApertureCount(), 0u);
}

TEST_F(GuestMemoryTest, ApertureCreationRefusesBadArguments) {
  ASSERT_EQ(HdvSimSetGuestRamSize(0x10000), HDV_S_OK);
  void* aperture = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(HdvCreateGuestMemoryAperture(device_, 0, 0, 0, &aperture), HDV_E_INVALIDARG) << "zero bytes";
  EXPECT_EQ(HdvCreateGuestMemoryAperture(device_, 0xFFFF, 2, 0, &aperture), HDV_E_INVALIDARG) << "past the end";
  EXPECT_EQ(HdvCreateGuestMemoryAperture(device_, 0, 1, 0, nullptr), HDV_E_POINTER);
  EXPECT_EQ(HdvCreateGuestMemoryAperture(nullptr, 0, 1, 0, &aperture), HDV_E_HANDLE);
  EXPECT_EQ(aperture, reinterpret_cast<void*>(0x1)) << "not written on failure";
  EXPECT_EQ(HdvSimApertureCount(), 0u);
}

TEST_F(GuestMemoryTest, DestroyRefusesAddressesItDidNotHandOut) {
  void* aperture = nullptr;
  ASSERT_EQ(HdvCreateGuestMemoryAperture(device_, 0x1000, 0x10, 0, &aperture), HDV_S_OK);
  FakeDevice other_fake;
  HDV_DEVICE other = nullptr;
  ASSERT_EQ(CreateInstance(other_fake, kInstanceB, &other), HDV_S_OK);
  EXPECT_EQ(HdvDestroyGuestMemoryAperture(device_, static_cast<uint8_t*>(aperture) + 1), HDV_E_NOT_FOUND)
      << "inside, not the address handed out";
  EXPECT_EQ(HdvDestroyGuestMemoryAperture(device_, nullptr), HDV_E_NOT_FOUND);
  EXPECT_EQ(HdvDestroyGuestMemoryAperture(other, aperture), HDV_E_NOT_FOUND) << "another device's aperture";
  EXPECT_EQ(HdvDestroyGuestMemoryAperture(nullptr, aperture), HDV_E_HANDLE);
  EXPECT_EQ(HdvSimApertureCount(), 1u);
  EXPECT_EQ(HdvDestroyGuestMemoryAperture(device_, aperture), HDV_S_OK);
  EXPECT_EQ(HdvDestroyGuestMemoryAperture(device_, aperture), HDV_E_NOT_FOUND) << "already released";
}

#if !defined(_WIN32) && GTEST_HAS_DEATH_TEST
TEST_F(GuestMemoryTest, AWriteProtectedApertureFaultsOnWrite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* aperture = nullptr;
  ASSERT_EQ(HdvCreateGuestMemoryAperture(device_, 0x4000, 0x10, 1, &aperture), HDV_S_OK);
  EXPECT_DEATH(static_cast<volatile uint8_t*>(aperture)[0] = 1, "");
}
#endif

// An aperture reaches the pages that hold the bytes asked for and no others (Windows maps
// from its 64 KiB granule, so the pages before are made inaccessible there).
TEST_F(GuestMemoryTest, AnApertureMapsOnlyThePagesAskedFor) {
  const struct {
    const char* name;
    uint64_t gpa;
    uint32_t length;
  } cases[] = {
      {"16 bytes inside a page, off the granule", 0x12010, 16},
      {"16 bytes across a page edge", 0x23FF8, 16},
      {"a whole page on a granule", 0x30000, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* aperture = nullptr;
    ASSERT_EQ(HdvCreateGuestMemoryAperture(device_, c.gpa, c.length, 0, &aperture), HDV_S_OK);
    const auto first = reinterpret_cast<uintptr_t>(aperture);
    const AccessibleRegion region = RegionAround(aperture);
    EXPECT_EQ(region.start, first / 4096 * 4096);
    EXPECT_EQ(region.end, (first + c.length + 4095) / 4096 * 4096);
    EXPECT_EQ(HdvDestroyGuestMemoryAperture(device_, aperture), HDV_S_OK);
  }
}

// A VM that powers off, or a host torn down, takes the guest's memory away: the device's
// apertures then fault, and the device may still give them back.
TEST_F(GuestMemoryTest, StaleAperturesFaultAndCanStillBeReleased) {
  for (const bool teardown : {false, true}) {
    SCOPED_TRACE(teardown ? "host teardown" : "power-off");
    ASSERT_EQ(HdvSimPowerOn(device_), HDV_S_OK);
    void* aperture = nullptr;
    ASSERT_EQ(HdvCreateGuestMemoryAperture(device_, 0x4000, 64, 0, &aperture), HDV_S_OK);
    static_cast<uint8_t*>(aperture)[0] = 0x77;
    ASSERT_NE(RegionAround(aperture).end, 0u);
    if (teardown) {
      ASSERT_EQ(HdvTeardownDeviceHost(host_), HDV_S_OK);
    } else {
      ASSERT_EQ(HdvSimPowerOff(device_), HDV_S_OK);
    }
    const AccessibleRegion stale = RegionAround(aperture);
    EXPECT_EQ(stale.start, stale.end) << "a write through it would fault";
    EXPECT_EQ(HdvSimApertureCount(), 1u);
    EXPECT_EQ(HdvDestroyGuestMemoryAperture(device_, aperture), HDV_S_OK);
    EXPECT_EQ(HdvSimApertureCount(), 0u);
    uint8_t byte = 0;
    ASSERT_EQ(HdvSimGuestRamRead(0x4000, 1, &byte), HDV_S_OK);
    EXPECT_EQ(byte, 0x77) << "what was written before stays in guest RAM";
  }
}

#if !defined(_WIN32)
// With standard input closed, a new descriptor would be 0, which travels as a null handle: the
// simulator keeps its own descriptors above the standard streams.
TEST(GuestRamDescriptorTest, NewGuestRamIsMadeWithStandardInputClosed) {
  HdvSimReset();
  const int saved_input = dup(0);
  ASSERT_GE(saved_input, 0);
  close(0);
  const HRESULT resized = HdvSimSetGuestRamSize(2u << 20);
  const uint64_t size = HdvSimGuestRamSize();
  const uint8_t written = 0x5A;
  const HRESULT wrote = HdvSimGuestRamWrite((2u << 20) - 1, 1, &written);
  dup2(saved_input, 0);
  close(saved_input);
  EXPECT_EQ(resized, HDV_S_OK);
  EXPECT_EQ(size, 2u << 20);
  EXPECT_EQ(wrote, HDV_S_OK);
  HdvSimReset();
}
#endif

}  // namespace
}  // namespace hdvsim::testing
