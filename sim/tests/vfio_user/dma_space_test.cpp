// The client's memory as the device reaches it: copies inside and across maps, what a map
// refuses (files that could shrink under it among them), unmapping, and apertures (write
// protection, and faulting once their map is gone).
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <dirent.h>

#include <cstring>

#include "client.h"
#include "core/hresults.h"
#include "vfio_user/dma_space.h"

namespace hdvsim::vfio_user {
namespace {

constexpr uint64_t kBase = 0x100000;
constexpr uint64_t kSize = 0x10000;

using testing::MemoryFile;

size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (::readdir(folder) != nullptr) ++count;
    ::closedir(folder);
  }
  return count;
}

// Guest memory of two adjacent maps over one file, the way a client shares its RAM, and the
// host's own view of that file to check what the device did.
class DmaSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = MemoryFile(2 * kSize);
    host_ = static_cast<uint8_t*>(::mmap(nullptr, 2 * kSize, PROT_READ | PROT_WRITE, MAP_SHARED, file_.get(), 0));
    ASSERT_NE(host_, MAP_FAILED);
    ASSERT_EQ(dma_.Map({32, kDmaReadable | kDmaWritable, 0, kBase, kSize}, Dup()), 0u);
    ASSERT_EQ(dma_.Map({32, kDmaReadable | kDmaWritable, kSize, kBase + kSize, kSize}, Dup()), 0u);
  }
  void TearDown() override { ::munmap(host_, 2 * kSize); }
  UniqueFd Dup() const { return UniqueFd(::dup(file_.get())); }

  UniqueFd file_;
  uint8_t* host_ = nullptr;
  DmaSpace dma_;
};

TEST_F(DmaSpaceTest, CopiesReachTheClientsMemoryAndRunAcrossAdjacentMaps) {
  const char text[] = "across the seam between two maps";
  const uint64_t at = kBase + kSize - 10;
  ASSERT_EQ(dma_.Write(at, sizeof(text), reinterpret_cast<const uint8_t*>(text)), kOk);
  EXPECT_EQ(std::memcmp(host_ + kSize - 10, text, sizeof(text)), 0);
  char back[sizeof(text)] = {};
  ASSERT_EQ(dma_.Read(at, sizeof(back), reinterpret_cast<uint8_t*>(back)), kOk);
  EXPECT_STREQ(back, text);
}

// A zero-byte copy may come without a buffer, as HDV's callers may make it.
TEST_F(DmaSpaceTest, AZeroByteCopyInsideAMapNeedsNoBuffer) {
  EXPECT_EQ(dma_.Write(kBase + 8, 0, nullptr), kOk);
  EXPECT_EQ(dma_.Read(kBase + 8, 0, nullptr), kOk);
}

TEST_F(DmaSpaceTest, AccessesOutsideTheMapsMoveNothing) {
  uint8_t buffer[16];
  std::memset(buffer, 0xA5, sizeof(buffer));
  const struct {
    const char* what;
    uint64_t address;
    uint32_t length;
  } cases[] = {
      {"below the first map", kBase - 8, 16},
      {"past the last map", kBase + 2 * kSize - 8, 16},
      {"far out", 0xFFFFFFFFFFFFFFF0ull, 16},
      {"wrapping around", 0xFFFFFFFFFFFFFFFFull, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dma_.Write(c.address, c.length, buffer), kInvalidArg) << c.what;
    EXPECT_EQ(dma_.Read(c.address, c.length, buffer), kInvalidArg) << c.what;
  }
  EXPECT_EQ(host_[0], 0) << "a refused write left the maps alone";
  EXPECT_EQ(host_[2 * kSize - 1], 0);
}

TEST_F(DmaSpaceTest, MapsAreRefusedWhenTheyOverlapOrTheFileCannotBackThem) {
  const struct {
    const char* what;
    DmaMapPayload request;
    uint64_t file_size;
    uint32_t expected;
  } cases[] = {
      {"overlapping the first map", {32, kDmaReadable, 0, kBase + 0x1000, 0x1000}, kSize, EEXIST},
      {"ending inside the first map", {32, kDmaReadable, 0, kBase - 0x1000, 0x2000}, kSize, EEXIST},
      {"size zero", {32, kDmaReadable, 0, 0x1000000, 0}, kSize, EINVAL},
      {"no access", {32, 0, 0, 0x1000000, 0x1000}, kSize, EINVAL},
      {"unknown flags", {32, kDmaReadable | 4, 0, 0x1000000, 0x1000}, kSize, EINVAL},
      {"longer than the file", {32, kDmaReadable, 0, 0x1000000, 2 * kSize}, kSize, EINVAL},
      {"an offset past the file", {32, kDmaReadable, kSize, 0x1000000, 0x1000}, kSize, EINVAL},
      {"an offset off a page", {32, kDmaReadable, 0x10, 0x1000000, 0x1000}, kSize, EINVAL},
      {"wrapping the address space", {32, kDmaReadable, 0, 0xFFFFFFFFFFFFF000ull, 0x2000}, kSize, EINVAL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dma_.Map(c.request, MemoryFile(c.file_size)), c.expected) << c.what;
  }
  EXPECT_EQ(dma_.Map({32, kDmaReadable, 0, 0x1000000, 0x1000}, UniqueFd(::eventfd(0, 0))),
            static_cast<uint32_t>(EINVAL))
      << "a descriptor that is not a file";
  EXPECT_EQ(dma_.map_count(), 2u);
}

TEST_F(DmaSpaceTest, AFileThatCouldShrinkIsRefusedSoThatCuttingItShortCannotFaultTheHost) {
  UniqueFd file = MemoryFile(0x1000, /*sealed=*/false);
  ASSERT_EQ(dma_.Map({32, kDmaReadable | kDmaWritable, 0, 0x1000000, 0x1000}, UniqueFd(::dup(file.get()))),
            static_cast<uint32_t>(EINVAL));
  ASSERT_EQ(::ftruncate(file.get(), 0), 0);
  uint8_t byte = 0;
  EXPECT_EQ(dma_.Read(0x1000000, 1, &byte), kInvalidArg);
  EXPECT_EQ(::ftruncate(file_.get(), 0), -1) << "the fixture's sealed file keeps its size";
  EXPECT_EQ(dma_.Read(kBase, 1, &byte), kOk);
}

TEST_F(DmaSpaceTest, AMapKeepsNoDescriptorOfTheClients) {
  const size_t before = OpenDescriptors();
  for (uint64_t i = 0; i < 64; ++i) {
    ASSERT_EQ(dma_.Map({32, kDmaReadable, 0, 0x1000000 + i * 0x1000, 0x1000}, MemoryFile(0x1000)), 0u);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  void* mapped = nullptr;
  ASSERT_EQ(dma_.CreateAperture(0x1000000 + 0x800, 16, true, &mapped), kOk) << "apertures need none either";
  EXPECT_EQ(dma_.DestroyAperture(mapped), kOk);
}

TEST_F(DmaSpaceTest, AMapWithoutADescriptorIsRecordedButCannotBeReached) {
  ASSERT_EQ(dma_.Map({32, kDmaReadable, 0, 0xC0000, 0x20000}, UniqueFd()), 0u);
  uint8_t byte = 0;
  EXPECT_EQ(dma_.Read(0xC0000, 1, &byte), kInvalidArg);
  EXPECT_EQ(dma_.Map({32, kDmaReadable, 0, 0xD0000, 0x1000}, UniqueFd()), static_cast<uint32_t>(EEXIST));
}

TEST_F(DmaSpaceTest, DirectionsFollowTheMapsFlags) {
  ASSERT_EQ(dma_.Map({32, kDmaReadable, 0, 0x1000000, 0x1000}, MemoryFile(0x1000)), 0u);
  uint8_t byte = 1;
  EXPECT_EQ(dma_.Read(0x1000000, 1, &byte), kOk);
  EXPECT_EQ(dma_.Write(0x1000000, 1, &byte), kInvalidArg);
  void* mapped = nullptr;
  EXPECT_EQ(dma_.CreateAperture(0x1000000, 16, false, &mapped), kInvalidArg) << "a writable view of read-only memory";
  EXPECT_EQ(dma_.CreateAperture(0x1000000, 16, true, &mapped), kOk);
  EXPECT_EQ(dma_.DestroyAperture(mapped), kOk);
}

TEST_F(DmaSpaceTest, UnmapTakesOnlyAnExactMatch) {
  EXPECT_EQ(dma_.Unmap(kBase, kSize / 2), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(dma_.Unmap(kBase + 0x1000, kSize), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(dma_.Unmap(kBase, kSize), 0u);
  uint8_t byte = 0;
  EXPECT_EQ(dma_.Read(kBase, 1, &byte), kInvalidArg);
  EXPECT_EQ(dma_.Read(kBase + kSize, 1, &byte), kOk);
}

TEST_F(DmaSpaceTest, AnApertureIsAMappingOfTheClientsMemoryAtAnyByteOffset) {
  void* mapped = nullptr;
  ASSERT_EQ(dma_.CreateAperture(kBase + 0x1FF0, 64, false, &mapped), kOk);
  std::memcpy(mapped, "through the aperture", 21);
  EXPECT_STREQ(reinterpret_cast<const char*>(host_ + 0x1FF0), "through the aperture");
  EXPECT_EQ(dma_.aperture_count(), 1u);
  EXPECT_EQ(dma_.CreateAperture(kBase + kSize - 8, 16, false, &mapped), kInvalidArg) << "across two maps";
  EXPECT_EQ(dma_.CreateAperture(kBase, 0, false, &mapped), kInvalidArg);
  EXPECT_EQ(dma_.DestroyAperture(host_), kNotFound);
}

using DmaSpaceDeathTest = DmaSpaceTest;

TEST_F(DmaSpaceDeathTest, AWriteProtectedApertureFaultsOnAWrite) {
  void* mapped = nullptr;
  ASSERT_EQ(dma_.CreateAperture(kBase, 16, true, &mapped), kOk);
  host_[0] = 42;
  EXPECT_EQ(*static_cast<volatile uint8_t*>(mapped), 42);
  EXPECT_DEATH(*static_cast<volatile uint8_t*>(mapped) = 1, "");
  EXPECT_EQ(dma_.DestroyAperture(mapped), kOk);
}

TEST_F(DmaSpaceDeathTest, AnApertureFaultsOnceItsMapIsGoneAndCanStillBeDestroyed) {
  void* mapped = nullptr;
  ASSERT_EQ(dma_.CreateAperture(kBase + 0x100, 16, false, &mapped), kOk);
  ASSERT_EQ(dma_.Unmap(kBase, kSize), 0u);
  EXPECT_DEATH(*static_cast<volatile uint8_t*>(mapped) = 1, "");
  EXPECT_EQ(dma_.aperture_count(), 1u);
  EXPECT_EQ(dma_.DestroyAperture(mapped), kOk);
  EXPECT_EQ(dma_.aperture_count(), 0u);
}

}  // namespace
}  // namespace hdvsim::vfio_user
