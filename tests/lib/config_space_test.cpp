// The configuration-space image through its exports: zero start, the bounds rule at the
// image's end, little-endian layout, identity setters and their log lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libostrel/libostrel.h"
#include "support/device_fixture.h"
#include "support/log_capture.h"

namespace libostrel::testing {
namespace {

// Checks the generic byte, word, dword and qword accessors and the identity setters against a
// byte-by-byte copy of the whole image. A table of widths, adapted to one 64-bit signature, lets
// the same loops run over all four sizes, and a second table does the same for the setters with
// their offsets, log levels and log lines. Most tests put a known pattern in place, build the
// expected bytes by hand, make one call and compare. The last test calls the accessors from inside
// the registration callback.
constexpr uint32_t kImageSize = LIBOSTREL_CONFIG_SPACE_SIZE;
// The same byte in every position keeps the value recognisable at any width: a byte out variable
// starts as 0xA5, a word as 0xA5A5.
constexpr uint64_t kSentinel = 0xA5A5A5A5A5A5A5A5ull;

// One width of the generic accessors, widened to 64 bits so a table can drive all four.
struct Width {
  const char* name;
  uint32_t bytes;
  // The image size less the width: with 3172 bytes a dword last fits at 3168. Larger offsets up to
  // the size still succeed but touch nothing.
  uint32_t last_offset_carried_out;
  // The 64-bit value is both input and output: its low bytes seed the narrow out variable, and the
  // result replaces all of it.
  LibOstrelStatus (*get)(LibOstrelPciDev*, uint32_t, uint64_t*);
  LibOstrelStatus (*set)(LibOstrelPciDev*, uint32_t, uint64_t);
};

// The out variable starts as *value's low bytes, so an untouched out stays recognisable.
template <class T, LibOstrelStatus (*Get)(LibOstrelPciDev*, uint32_t, T*)>
LibOstrelStatus GetWidened(LibOstrelPciDev* device, uint32_t offset, uint64_t* value) {
  T narrow = static_cast<T>(*value);
  // The narrow variable is copied back whatever the status. The copy zero-extends, so a refused
  // word read turns the sentinel into 0xA5A5 and not back into the full 64 bits.
  const LibOstrelStatus status = Get(device, offset, &narrow);
  *value = narrow;
  return status;
}

// The accessor is a template argument, so each instance is a plain function that fits the table's
// pointer type. High bytes are dropped: 0xF8F7F6F5F4F3F2F1 reaches a word setter as 0xF2F1.
template <class T, LibOstrelStatus (*Set)(LibOstrelPciDev*, uint32_t, T)>
LibOstrelStatus SetNarrowed(LibOstrelPciDev* device, uint32_t offset, uint64_t value) {
  return Set(device, offset, static_cast<T>(value));
}

const Width kWidths[] = {
    {"byte", 1, 3171, &GetWidened<uint8_t, LibOstrelPciDevGetConfigByte>,
     &SetNarrowed<uint8_t, LibOstrelPciDevSetConfigByte>},
    {"word", 2, 3170, &GetWidened<uint16_t, LibOstrelPciDevGetConfigWord>,
     &SetNarrowed<uint16_t, LibOstrelPciDevSetConfigWord>},
    {"dword", 4, 3168, &GetWidened<uint32_t, LibOstrelPciDevGetConfigDWord>,
     &SetNarrowed<uint32_t, LibOstrelPciDevSetConfigDWord>},
    {"qword", 8, 3164, &GetWidened<uint64_t, LibOstrelPciDevGetConfigQWord>,
     &SetNarrowed<uint64_t, LibOstrelPciDevSetConfigQWord>},
};

// Eight bytes are a case of their own because shifting a 64-bit value by 64 is undefined. For two
// bytes the mask is (1 << 16) - 1 = 0xFFFF.
uint64_t Truncate(uint64_t value, uint32_t bytes) { return bytes == 8 ? value : value & ((1ull << (8 * bytes)) - 1); }

class ConfigSpaceTest : public DeviceTest {
 protected:
  // Reads through the byte getter alone, so multi-byte accesses are judged by the single bytes
  // they leave behind.
  std::vector<uint8_t> Image() {
    std::vector<uint8_t> image(kImageSize);
    for (uint32_t offset = 0; offset < kImageSize; ++offset) {
      EXPECT_EQ(LibOstrelPciDevGetConfigByte(device_, offset, &image[offset]), LibOstrelStatusSuccess);
    }
    return image;
  }
  // Covers first up to but not including end. The pattern is a plain function pointer, so only
  // lambdas without captures can be passed.
  void Fill(uint32_t first, uint32_t end, uint8_t (*byte_at)(uint32_t)) {
    for (uint32_t offset = first; offset < end; ++offset) {
      ASSERT_EQ(LibOstrelPciDevSetConfigByte(device_, offset, byte_at(offset)), LibOstrelStatusSuccess);
    }
  }
};

TEST_F(ConfigSpaceTest, NewDeviceReadsZeroAtEveryOffsetAndWidth) {
  for (const Width& width : kWidths) {
    SCOPED_TRACE(width.name);
    // The loop includes the image size itself and the last offsets where a wide access no longer
    // fits; these too must succeed and overwrite the sentinel with 0.
    for (uint32_t offset = 0; offset <= kImageSize; ++offset) {
      uint64_t value = kSentinel;
      ASSERT_EQ(width.get(device_, offset, &value), LibOstrelStatusSuccess) << "offset " << offset;
      ASSERT_EQ(value, 0u) << "offset " << offset;
    }
  }
}

// Offsets up to the image size are accepted; an access is carried out only when it lies
// wholly inside the image, otherwise a get yields 0 and a set changes nothing. Above the
// image size the call is refused and the out variable is left alone.
TEST_F(ConfigSpaceTest, BoundsRuleAtTheImageEnd) {
  // The last 24 bytes, from 3148 on, leave 16 patterned bytes below the lowest offset tried, so a
  // write that strays downwards is seen.
  constexpr uint32_t kTailStart = kImageSize - 24;
  constexpr uint64_t kWritten = 0xF8F7F6F5F4F3F2F1ull;
  // Yields 0x40 to 0x7F, never 0 and never one of the bytes F1 to F8 in kWritten, so pattern, zero
  // result and written data cannot be confused.
  const auto tail_pattern = [](uint32_t offset) { return static_cast<uint8_t>(0x40 + offset % 64); };
  // 3164, 3168, 3170 and 3171 are the last fits for qword, dword, word and byte. 3172 is accepted
  // but holds no byte, and 3173 is the first offset refused.
  const uint32_t offsets[] = {3164, 3165, 3168, 3169, 3170, 3171, 3172, 3173};

  for (const Width& width : kWidths) {
    for (const uint32_t offset : offsets) {
      SCOPED_TRACE(std::string(width.name) + " at " + std::to_string(offset));
      // Refilled for every case, since the set at the end of the previous one may have overwritten
      // part of the tail.
      Fill(kTailStart, kImageSize, tail_pattern);
      // Gives three outcomes. A word at 3170 is carried out; at 3171 it succeeds but reads 0 and
      // writes nothing; at 3173 it is refused.
      const bool refused = offset > kImageSize;
      const bool carried_out = offset <= width.last_offset_carried_out;
      const LibOstrelStatus expected_status = refused ? LibOstrelStatusInvalidArgument : LibOstrelStatusSuccess;

      uint64_t expected_read = 0;
      if (refused) {
        expected_read = Truncate(kSentinel, width.bytes);
      } else if (carried_out) {
        // Goes from the highest byte down so that the lowest offset ends up in the low bits: a
        // word at 3170 has bytes 0x62 and 0x63 and is expected as 0x6362. The test i-- > 0 lets
        // the unsigned counter stop after index 0.
        for (uint32_t i = width.bytes; i-- > 0;) expected_read = (expected_read << 8) | tail_pattern(offset + i);
      }
      uint64_t value = kSentinel;
      EXPECT_EQ(width.get(device_, offset, &value), expected_status);
      EXPECT_EQ(value, expected_read);

      std::vector<uint8_t> expected_image = Image();
      if (carried_out) {
        // Lays the written value over the copy low byte first, so a word at 3170 leaves 0xF1 there
        // and 0xF2 at 3171. Without this step the expected image is simply the unchanged one.
        for (uint32_t i = 0; i < width.bytes; ++i) expected_image[offset + i] = static_cast<uint8_t>(kWritten >> (8 * i));
      }
      EXPECT_EQ(width.set(device_, offset, kWritten), expected_status);
      EXPECT_EQ(Image(), expected_image);
    }
  }
}

TEST_F(ConfigSpaceTest, MultiByteValuesAreLittleEndianAtAnyOffset) {
  ASSERT_EQ(LibOstrelPciDevSetConfigDWord(device_, 0x10, 0x12345678), LibOstrelStatusSuccess);
  uint8_t byte = 0;
  uint16_t word = 0;
  uint32_t dword = 0;
  uint64_t qword = 0;
  EXPECT_EQ(LibOstrelPciDevGetConfigByte(device_, 0x10, &byte), LibOstrelStatusSuccess);
  EXPECT_EQ(byte, 0x78);
  EXPECT_EQ(LibOstrelPciDevGetConfigByte(device_, 0x13, &byte), LibOstrelStatusSuccess);
  EXPECT_EQ(byte, 0x12);
  // Offset 0x11 holds 0x56 and 0x12 holds 0x34, so an unaligned word inside the dword reads
  // 0x3456.
  EXPECT_EQ(LibOstrelPciDevGetConfigWord(device_, 0x11, &word), LibOstrelStatusSuccess);
  EXPECT_EQ(word, 0x3456);

  // An odd offset for a qword, then a word written into its middle.
  ASSERT_EQ(LibOstrelPciDevSetConfigQWord(device_, 0x101, 0x0123456789ABCDEFull), LibOstrelStatusSuccess);
  // Replaces the bytes 0x67 and 0x45, the fifth and sixth of the qword, with 0xEF and 0xBE.
  ASSERT_EQ(LibOstrelPciDevSetConfigWord(device_, 0x105, 0xBEEF), LibOstrelStatusSuccess);
  const std::vector<uint8_t> image = Image();
  const std::vector<uint8_t> expected = {0x00, 0xEF, 0xCD, 0xAB, 0x89, 0xEF, 0xBE, 0x23, 0x01, 0x00};
  // The slice begins one byte before the qword and ends one after it; the zeros at both ends show
  // that neither write spilled over.
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + 0x100, image.begin() + 0x10A), expected);
  // Starts two bytes before the inserted word, so AB 89 from the qword and EF BE from the word
  // combine to 0xBEEF89AB.
  EXPECT_EQ(LibOstrelPciDevGetConfigDWord(device_, 0x103, &dword), LibOstrelStatusSuccess);
  EXPECT_EQ(dword, 0xBEEF89ABu);
  EXPECT_EQ(LibOstrelPciDevGetConfigQWord(device_, 0x100, &qword), LibOstrelStatusSuccess);
  EXPECT_EQ(qword, 0x23BEEF89ABCDEF00ull);
}

TEST_F(ConfigSpaceTest, GenericAccessorsWriteNoLogLine) {
  LogCapture log(LibOstrelLogLevelDebug);
  for (const Width& width : kWidths) {
    uint64_t value = 0;
    EXPECT_EQ(width.set(device_, 0x80, 0x1122334455667788ull), LibOstrelStatusSuccess);
    EXPECT_EQ(width.get(device_, 0x80, &value), LibOstrelStatusSuccess);
    // One past the image size is the first refused offset; a refusal must be as silent as a
    // success.
    EXPECT_EQ(width.get(device_, kImageSize + 1, &value), LibOstrelStatusInvalidArgument);
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ConfigSpaceTest, NullHandleOrOutAddressIsRefusedWithoutALine) {
  LogCapture log(LibOstrelLogLevelDebug);
  // The out variables start non-zero, so a refused getter that still stored a 0 or anything else
  // would be noticed further down.
  uint8_t byte = 0x5A;
  uint16_t word = 0x5A5A;
  uint32_t dword = 0x5A5A5A5A;
  uint64_t qword = 0x5A5A5A5A5A5A5A5Aull;
  // Getters appear with a null handle and with a null out address, setters with a null handle
  // only, as they have no out address.
  const std::function<LibOstrelStatus()> calls[] = {
      [&] { return LibOstrelPciDevGetConfigByte(nullptr, 0, &byte); },
      [&] { return LibOstrelPciDevGetConfigWord(nullptr, 0, &word); },
      [&] { return LibOstrelPciDevGetConfigDWord(nullptr, 0, &dword); },
      [&] { return LibOstrelPciDevGetConfigQWord(nullptr, 0, &qword); },
      [&] { return LibOstrelPciDevGetConfigByte(device_, 0, nullptr); },
      [&] { return LibOstrelPciDevGetConfigWord(device_, 0, nullptr); },
      [&] { return LibOstrelPciDevGetConfigDWord(device_, 0, nullptr); },
      [&] { return LibOstrelPciDevGetConfigQWord(device_, 0, nullptr); },
      [&] { return LibOstrelPciDevSetConfigByte(nullptr, 0, 1); },
      [&] { return LibOstrelPciDevSetConfigWord(nullptr, 0, 1); },
      [&] { return LibOstrelPciDevSetConfigDWord(nullptr, 0, 1); },
      [&] { return LibOstrelPciDevSetConfigQWord(nullptr, 0, 1); },
      [&] { return LibOstrelPciDevSetVendorId(nullptr, 1); },
      [&] { return LibOstrelPciDevSetDeviceId(nullptr, 1); },
      [&] { return LibOstrelPciDevSetRevisionId(nullptr, 1); },
      [&] { return LibOstrelPciDevSetClassSub(nullptr, 1); },
      [&] { return LibOstrelPciDevSetClassBase(nullptr, 1); },
      [&] { return LibOstrelPciDevSetSubSystemVendorId(nullptr, 1); },
      [&] { return LibOstrelPciDevSetSubSystemId(nullptr, 1); },
      [&] { return LibOstrelPciDevSetInterruptLine(nullptr, 1); },
      [&] { return LibOstrelPciDevSetInterruptPin(nullptr, 1); },
  };
  // The calls carry no names, so the position in the table, counted from 0, identifies a failure.
  for (size_t i = 0; i < std::size(calls); ++i) {
    EXPECT_EQ(calls[i](), LibOstrelStatusInvalidArgument) << "call #" << i;
  }
  EXPECT_EQ(byte, 0x5A);
  EXPECT_EQ(word, 0x5A5A);
  EXPECT_EQ(dword, 0x5A5A5A5Au);
  EXPECT_EQ(qword, 0x5A5A5A5A5A5A5A5Aull);
  EXPECT_TRUE(log.lines().empty());
  // Calls given the real handle with a null out address must leave its image untouched too.
  for (const uint8_t value : Image()) ASSERT_EQ(value, 0);
}

struct IdentitySetter {
  const char* name;
  // Takes 16 bits for every setter; the lambdas for one-byte registers narrow the value, so
  // callers should pass one that fits.
  std::function<LibOstrelStatus(LibOstrelPciDev*, uint16_t)> call;
  uint32_t offset;
  uint32_t bytes;
  uint32_t level;
  // A format string that takes the device pointer and then the value as unsigned, in that order.
  const wchar_t* line;
};

// The subsystem setter is the one row at info level; the others log at debug, which the threshold
// test below relies on.
const IdentitySetter kIdentitySetters[] = {
    {"vendor", [](LibOstrelPciDev* d, uint16_t v) { return LibOstrelPciDevSetVendorId(d, v); }, 0x00, 2,
     LibOstrelLogLevelDebug, L"[libostrel] LibOstrelPciDevSetVendorId was called, pci instance(%p), vendor_id(0x%x)"},
    {"device", [](LibOstrelPciDev* d, uint16_t v) { return LibOstrelPciDevSetDeviceId(d, v); }, 0x02, 2,
     LibOstrelLogLevelDebug, L"[libostrel] LibOstrelPciDevSetDeviceId was called, pci instance(%p), device_id(0x%x)"},
    {"revision", [](LibOstrelPciDev* d, uint16_t v) { return LibOstrelPciDevSetRevisionId(d, static_cast<uint8_t>(v)); },
     0x08, 1, LibOstrelLogLevelDebug,
     L"[libostrel] LibOstrelPciDevSetRevisionId was called, pci instance(%p), revision_id(0x%x)"},
    {"sub class", [](LibOstrelPciDev* d, uint16_t v) { return LibOstrelPciDevSetClassSub(d, static_cast<uint8_t>(v)); },
     0x0A, 1, LibOstrelLogLevelDebug,
     L"[libostrel] LibOstrelPciDevSetClassSub was called, pci instance(%p), sub_class(0x%x)"},
    {"base class",
     [](LibOstrelPciDev* d, uint16_t v) { return LibOstrelPciDevSetClassBase(d, static_cast<uint8_t>(v)); }, 0x0B, 1,
     LibOstrelLogLevelDebug, L"[libostrel] LibOstrelPciDevSetClassBase was called, pci instance(%p), base_class(0x%x)"},
    {"subsystem vendor", [](LibOstrelPciDev* d, uint16_t v) { return LibOstrelPciDevSetSubSystemVendorId(d, v); }, 0x2C,
     2, LibOstrelLogLevelDebug,
     L"[libostrel] LibOstrelPciDevSetSubSystemVendorId was called, pci instance(%p), sub_vendor_id(0x%x)"},
    {"subsystem", [](LibOstrelPciDev* d, uint16_t v) { return LibOstrelPciDevSetSubSystemId(d, v); }, 0x2E, 2,
     LibOstrelLogLevelInfo,
     L"[libostrel] LibOstrelPciDevSetSubSystemId was called, pci instance(%p), sub_system_id(0x%x)"},
    {"interrupt line",
     [](LibOstrelPciDev* d, uint16_t v) { return LibOstrelPciDevSetInterruptLine(d, static_cast<uint8_t>(v)); }, 0x3C,
     1, LibOstrelLogLevelDebug,
     L"[libostrel] LibOstrelPciDevSetInterruptLine was called, pci instance(%p), interrupt_line(0x%x)"},
    {"interrupt pin",
     [](LibOstrelPciDev* d, uint16_t v) { return LibOstrelPciDevSetInterruptPin(d, static_cast<uint8_t>(v)); }, 0x3D,
     1, LibOstrelLogLevelDebug,
     L"[libostrel] LibOstrelPciDevSetInterruptPin was called, pci instance(%p), interrupt_pin(0x%x)"},
};

TEST_F(ConfigSpaceTest, IdentitySetterChangesOnlyItsRegisterAndLogsAtItsLevel) {
  constexpr uint8_t kBackground = 0xEE;
  for (const IdentitySetter& setter : kIdentitySetters) {
    SCOPED_TRACE(setter.name);
    // The range up to 0x50 takes in every register in the table, the highest being 0x3D, with
    // background on both sides. The lambda may use kBackground without a capture because it is a
    // constant expression.
    Fill(0, 0x50, [](uint32_t) { return kBackground; });
    // 0x1234 has two different bytes, so a swapped order would show; 0xA5 fits the one-byte
    // registers without loss.
    const uint16_t value = setter.bytes == 2 ? 0x1234 : 0xA5;
    std::vector<uint8_t> expected = Image();
    for (uint32_t i = 0; i < setter.bytes; ++i) expected[setter.offset + i] = static_cast<uint8_t>(value >> (8 * i));

    // Opened anew for each row and after the fill, so that only this setter's line is compared.
    LogCapture log(LibOstrelLogLevelDebug);
    EXPECT_EQ(setter.call(device_, value), LibOstrelStatusSuccess);
    const std::vector<LogLine> lines = log.lines();
    EXPECT_EQ(Image(), expected);
    ExpectOnlyLine(lines, setter.level, Format(setter.line, static_cast<void*>(device_), unsigned{value}));
  }
}

TEST_F(ConfigSpaceTest, AtInfoThresholdOnlyTheSubsystemIdSetterLogs) {
  LogCapture log(LibOstrelLogLevelInfo);
  // 0x42 fits in one byte, so the narrowing lambdas pass it on unchanged.
  for (const IdentitySetter& setter : kIdentitySetters) ASSERT_EQ(setter.call(device_, 0x42), LibOstrelStatusSuccess);
  const std::vector<std::wstring> expected = {
      Format(L"[libostrel] LibOstrelPciDevSetSubSystemId was called, pci instance(%p), sub_system_id(0x%x)",
             static_cast<void*>(device_), 0x42u)};
  EXPECT_EQ(log.texts(), expected);
}

// on_registered runs with the device mutex held; the accessors of its own device take that
// mutex again on the same thread, which a non-recursive mutex would turn into a deadlock.
TEST_F(ConfigSpaceTest, OnRegisteredMayUseTheAccessorsOfItsOwnDevice) {
  // Carries results out of the callback, which cannot capture. The status starts at -1, which is
  // not success, so a callback that never ran fails the first check below.
  struct Seen {
    uint16_t vendor_in_place = 0;
    uint32_t dword_at_zero = 0;
    LibOstrelStatus get_status = -1;
  } seen;
  const LibOstrelRegisteredFn on_registered = [](LibOstrelPciDev* device, void* context, uint8_t* config_space) {
    auto& out = *static_cast<Seen*>(context);
    LibOstrelPciDevSetVendorId(device, 0x1AF4);
    LibOstrelPciDevSetConfigWord(device, 0x02, 0x1041);
    config_space[0x08] = 0x07;  // in place, beside the accessors
    // Puts the vendor id together from the raw bytes, 0xF4 | 0x1A << 8 = 0x1AF4, which shows that
    // the setter wrote to the very memory the callback was handed.
    out.vendor_in_place = static_cast<uint16_t>(config_space[0] | config_space[1] << 8);
    // The device id is the upper word, so 0x1041 above 0x1AF4 reads as 0x10411AF4.
    out.get_status = LibOstrelPciDevGetConfigDWord(device, 0x00, &out.dword_at_zero);
  };
  // The address of seen is passed as the context the callback casts back to Seen, and the checks
  // that follow need the callback to have run by the time Register returns.
  Register(MakeDesc(on_registered), &seen);

  EXPECT_EQ(seen.get_status, LibOstrelStatusSuccess);
  EXPECT_EQ(seen.vendor_in_place, 0x1AF4);
  EXPECT_EQ(seen.dword_at_zero, 0x10411AF4u);
  // The byte stored directly through config_space must be visible to the ordinary getter after
  // registration, so the pointer refers to the live image and not to a copy.
  uint8_t revision = 0;
  EXPECT_EQ(LibOstrelPciDevGetConfigByte(device_, 0x08, &revision), LibOstrelStatusSuccess);
  EXPECT_EQ(revision, 0x07);
}

}  // namespace
}  // namespace libostrel::testing
