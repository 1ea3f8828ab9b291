// Guest configuration cycles and intercepted BAR accesses.
#include "support/sim_fixture.h"

namespace hdvsim::testing {
namespace {

using GuestAccessTest = SimTest;

TEST_F(GuestAccessTest, ConfigurationCyclesReachTheDevice) {
  ASSERT_EQ(HdvSimConfigWrite(device_, 0x44, 0xFEE00000), HDV_S_OK);
  uint32_t value = 0;
  ASSERT_EQ(HdvSimConfigRead(device_, 0x44, &value), HDV_S_OK);
  EXPECT_EQ(value, 0xFEE00000u);
  EXPECT_EQ(fake_.Config(0x44), 0xFEE00000u);
  ASSERT_EQ(HdvSimConfigRead(device_, 4092, &value), HDV_S_OK) << "the last dword";
}

TEST_F(GuestAccessTest, ConfigurationCyclesRefuseBadArguments) {
  uint32_t value = 7;
  EXPECT_EQ(HdvSimConfigRead(device_, 4093, &value), HDV_E_INVALIDARG);
  EXPECT_EQ(HdvSimConfigWrite(device_, 4096, 0), HDV_E_INVALIDARG);
  EXPECT_EQ(HdvSimConfigRead(device_, 0, nullptr), HDV_E_POINTER);
  EXPECT_EQ(HdvSimConfigRead(nullptr, 0, &value), HDV_E_HANDLE);
  EXPECT_EQ(value, 7u);
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(GuestAccessTest, AFailedConfigurationReadReadsAllOnes) {
  fake_.FailCallback("ReadConfigSpace", HDV_E_FAIL);
  uint32_t value = 0;
  EXPECT_EQ(HdvSimConfigRead(device_, 0, &value), HDV_E_FAIL);
  EXPECT_EQ(value, 0xFFFFFFFFu);
}

TEST_F(GuestAccessTest, BarAccessesOfEachLengthAreForwarded) {
  for (uint32_t length : {1u, 2u, 4u, 8u}) {
    uint8_t read[8] = {};
    ASSERT_EQ(HdvSimBarRead(device_, 3, 0x100, length, read), HDV_S_OK) << length;
    for (uint32_t i = 0; i < length; ++i) EXPECT_EQ(read[i], InterceptedByte(3, 0x100 + i)) << length;
    const uint64_t value = 0x1122334455667788ull;
    ASSERT_EQ(HdvSimBarWrite(device_, 2, 0x20, length, &value), HDV_S_OK) << length;
    const InterceptedWrite write = fake_.Writes().back();
    EXPECT_EQ(write.bar, 2u);
    EXPECT_EQ(write.offset, 0x20u);
    EXPECT_EQ(write.length, length);
    EXPECT_EQ(write.value, length == 8 ? value : value & ((1ull << (8 * length)) - 1));
  }
}

TEST_F(GuestAccessTest, BarAccessesRefuseBadShapes) {
  struct Case {
    const char* name;
    uint32_t bar;
    uint64_t offset;
    uint32_t length;
    HRESULT expected;
  };
  const Case cases[] = {
      {"length 0", 0, 0, 0, HDV_E_INVALIDARG},  {"length 3", 0, 0, 3, HDV_E_INVALIDARG},
      {"length 16", 0, 0, 16, HDV_E_INVALIDARG}, {"BAR 6", 6, 0, 4, HDV_E_INVALIDARG},
      {"wraps", 0, UINT64_MAX - 2, 4, HDV_E_INVALIDARG},
  };
  uint64_t data = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(HdvSimBarRead(device_, c.bar, c.offset, c.length, &data), c.expected) << c.name;
    EXPECT_EQ(HdvSimBarWrite(device_, c.bar, c.offset, c.length, &data), c.expected) << c.name;
  }
  EXPECT_EQ(HdvSimBarRead(device_, 0, 0, 4, nullptr), HDV_E_POINTER);
  EXPECT_EQ(HdvSimBarWrite(nullptr, 0, 0, 4, &data), HDV_E_HANDLE);
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(GuestAccessTest, OnceBarSizesAreKnownAccessesStayInsideTheBar) {
  LearnBars({0xFFFFF000, 0, 0, 0, 0, 0});  // BAR 0: 4 KiB
  uint32_t data = 0;
  EXPECT_EQ(HdvSimBarRead(device_, 0, 0xFFC, 4, &data), HDV_S_OK) << "last dword";
  EXPECT_EQ(HdvSimBarRead(device_, 0, 0xFFD, 4, &data), HDV_E_INVALIDARG) << "one byte past the end";
  EXPECT_EQ(HdvSimBarRead(device_, 0, 0x1000, 1, &data), HDV_E_INVALIDARG);
  EXPECT_EQ(HdvSimBarWrite(device_, 1, 0, 4, &data), HDV_E_INVALIDARG) << "not implemented";
}

TEST_F(GuestAccessTest, AFailedInterceptedReadReadsAllOnes) {
  fake_.FailCallback("ReadInterceptedMemory", HDV_E_FAIL);
  uint32_t data = 0;
  EXPECT_EQ(HdvSimBarRead(device_, 0, 0, 4, &data), HDV_E_FAIL);
  EXPECT_EQ(data, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace hdvsim::testing
