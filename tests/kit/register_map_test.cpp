// RegisterMap: guest accesses of every width and alignment against a table of registers.
#include <gtest/gtest.h>
#include <libostrel/kit/register_map.h>

#include <cstring>
#include <vector>

namespace kit_test {
namespace {

using libostrel::kit::Access;
using libostrel::kit::Code;
using libostrel::kit::Register;
using libostrel::kit::RegisterMap;
using libostrel::kit::RegisterWrite;

// 0x00 RW dword, 0x04 W1C dword, 0x08 W1S dword, 0x0C RO dword, 0x10 WO dword (a doorbell),
// 0x18 RW qword, 0x20 RO byte; nothing at 0x14 to 0x17 or past 0x20.
class RegisterMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Register registers[] = {
        {0x00, 4, 0x11223344, Access::ReadWrite, nullptr, nullptr},
        {0x04, 4, 0x000000FF, Access::WriteOneToClear, nullptr, nullptr},
        {0x08, 4, 0x00000001, Access::WriteOneToSet, nullptr, nullptr},
        {0x0C, 4, 0xC0DEC0DE, Access::ReadOnly, nullptr, nullptr},
        {0x10, 4, 0, Access::WriteOnly, nullptr,
         [this](const RegisterWrite& write, uint64_t) { doorbells_.push_back(write); }},
        {0x18, 8, 0x0102030405060708, Access::ReadWrite, nullptr, nullptr},
        {0x20, 1, 0x7E, Access::ReadOnly, nullptr, nullptr},
    };
    for (const Register& r : registers) ASSERT_TRUE(map_.Declare(r).ok());
  }
  uint64_t ReadAt(uint64_t offset, uint32_t length) {
    uint8_t bytes[8] = {};
    map_.Read(offset, std::span<uint8_t>(bytes, length));
    uint64_t value = 0;
    std::memcpy(&value, bytes, length);
    return value;
  }
  void WriteAt(uint64_t offset, uint32_t length, uint64_t value) {
    uint8_t bytes[8];
    std::memcpy(bytes, &value, sizeof bytes);
    map_.Write(offset, std::span<const uint8_t>(bytes, length));
  }

  RegisterMap map_;
  std::vector<RegisterWrite> doorbells_;
};

// A device that decodes only aligned dwords answers a driver's byte read of a status field, or a
// qword read across two registers, with garbage; the map answers each by the one rule.
TEST_F(RegisterMapTest, ReadsOfAnyWidthAndAlignmentAssembleFromTheRegisters) {
  const struct {
    uint64_t offset;
    uint32_t length;
    uint64_t expected;
  } cases[] = {
      {0x00, 4, 0x11223344},
      {0x01, 1, 0x33},                  // one byte inside a dword
      {0x02, 2, 0x1122},                // the upper half
      {0x03, 2, 0xFF11},                // straddles into the W1C register: 0xFF is its low byte
      {0x00, 8, 0x000000FF11223344},    // two dword registers in one qword
      {0x0C, 8, 0x00000000C0DEC0DE},    // RO, then the doorbell, which reads 0
      {0x14, 4, 0xFFFFFFFF},            // nothing there
      {0x12, 4, 0xFFFF0000},            // half doorbell, half nothing
      {0x1C, 4, 0x01020304},            // the qword's upper dword
      {0x20, 2, 0xFF7E},                // the RO byte and nothing after it
      {0x1000, 8, 0xFFFFFFFFFFFFFFFF},  // far past the table
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadAt(c.offset, c.length), c.expected) << std::hex << "read of " << c.length << " at 0x" << c.offset;
  }
}

TEST_F(RegisterMapTest, WritesFollowEachRegistersAccessKindByteForByte) {
  const struct {
    const char* name;
    uint64_t offset;
    uint32_t length;
    uint64_t value;
    uint64_t read_offset;
    uint64_t expected;
  } cases[] = {
      {"RW dword", 0x00, 4, 0xAABBCCDD, 0x00, 0xAABBCCDD},
      {"RW byte changes only that byte", 0x02, 1, 0x99, 0x00, 0x11993344},
      {"W1C clears only the ones written", 0x04, 4, 0x0F, 0x04, 0xF0},
      {"W1C byte write of the second byte clears nothing of the first", 0x05, 1, 0xFF, 0x04, 0xFF},
      {"W1S sets", 0x08, 4, 0x30, 0x08, 0x31},
      {"RO drops the write", 0x0C, 4, 0, 0x0C, 0xC0DEC0DE},
      {"qword write spans RW and W1C", 0x00, 8, 0x0000000100000000, 0x04, 0xFE},
      {"RW qword, upper dword alone", 0x1C, 4, 0xDEADBEEF, 0x18, 0xDEADBEEF05060708},
      {"half over nothing, half into the qword", 0x16, 4, 0x12345678, 0x18, 0x0102030405061234},
  };
  for (const auto& c : cases) {
    map_.Reset();
    WriteAt(c.offset, c.length, c.value);
    EXPECT_EQ(map_.Get(c.read_offset), c.expected) << c.name;
  }
}

TEST_F(RegisterMapTest, AWriteOnlyRegisterGivesTheHookWhatWasWrittenAndKeepsNothing) {
  WriteAt(0x10, 4, 0x2);
  WriteAt(0x12, 2, 0xABCD);
  ASSERT_EQ(doorbells_.size(), 2u);
  EXPECT_EQ(doorbells_[0].value, 0x2u);
  EXPECT_EQ(doorbells_[0].mask, 0xFFFFFFFFu);
  EXPECT_EQ(doorbells_[1].value, 0xABCD0000u) << "the bytes stay in their places";
  EXPECT_EQ(doorbells_[1].mask, 0xFFFF0000u);
  EXPECT_EQ(ReadAt(0x10, 4), 0u);
}

TEST_F(RegisterMapTest, ResetPutsBackTheDeclaredValuesAndReadHooksSeeTheStoredOne) {
  WriteAt(0x00, 4, 0);
  WriteAt(0x04, 4, 0xFF);
  map_.Reset();
  EXPECT_EQ(ReadAt(0x00, 4), 0x11223344u);
  EXPECT_EQ(ReadAt(0x04, 4), 0xFFu);

  RegisterMap counted;
  int reads = 0;
  ASSERT_TRUE(counted.Declare({0x0, 4, 7, Access::ReadOnly, [&](uint64_t stored) { return stored + ++reads; }, nullptr}).ok());
  uint8_t bytes[4];
  counted.Read(0x1, std::span<uint8_t>(bytes, 2));
  EXPECT_EQ(reads, 1) << "one hook call for an access, however many of its bytes are read";
  EXPECT_EQ(bytes[0], 0);  // (7 + 1) >> 8
}

TEST(RegisterMapDeclare, RefusesRegistersThatCouldNotBeDecodedByTheRule) {
  RegisterMap map;
  ASSERT_TRUE(map.Declare({0x10, 4, 0, Access::ReadWrite, nullptr, nullptr}).ok());
  const struct {
    uint64_t offset;
    uint8_t width;
    Code expected;
  } cases[] = {
      {0x20, 3, Code::KitRegisterMisaligned}, {0x22, 4, Code::KitRegisterMisaligned},
      {0x24, 8, Code::KitRegisterMisaligned}, {0x10, 1, Code::KitRegisterOverlap},
      {0x13, 1, Code::KitRegisterOverlap},    {0x10, 8, Code::KitRegisterOverlap},
      {0x0C, 4, Code::Success},               {0x14, 2, Code::Success},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map.Declare({c.offset, c.width, 0, Access::ReadWrite, nullptr, nullptr}).code(), c.expected)
        << std::hex << "width " << int{c.width} << " at 0x" << c.offset;
  }
}

}  // namespace
}  // namespace kit_test
