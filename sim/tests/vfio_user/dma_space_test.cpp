// The client's memory as the device reaches it: copies inside and across maps, what a map
// refuses (files that could shrink under it among them), unmapping as VFIO's type1 IOMMU does,
// hugetlbfs memory with holes, and apertures (across maps, over read-only maps, write
// protection, and what is left of them once their map is gone).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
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
      {"an address off a page", {32, kDmaReadable, 0, 0x1000010, 0x1000}, kSize, EINVAL},
      {"a size off a page", {32, kDmaReadable, 0, 0x1000000, 0x1010}, kSize, EINVAL},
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
  ASSERT_EQ(dma_.Map({32, kDmaWritable, 0, 0x1001000, 0x1000}, MemoryFile(0x1000)), 0u);
  EXPECT_EQ(dma_.Write(0x1001000, 1, &byte), kOk);
  EXPECT_EQ(dma_.Read(0x1001000, 1, &byte), kInvalidArg);
  void* mapped = nullptr;
  EXPECT_EQ(dma_.CreateAperture(0x1001000, 16, false, &mapped), kInvalidArg) << "an aperture of write-only memory";
}

// As VFIO's type1 IOMMU: QEMU unmaps an IOMMU's space in large ranges at a guest's reset, and
// each must take every map inside it, or the rebooted guest's maps of the same addresses are
// refused as overlaps.
TEST_F(DmaSpaceTest, AnUnmapRemovesEveryMapWhollyInsideItsRangeAndRefusesToSplitOne) {
  const struct {
    const char* what;
    uint64_t address;
    uint64_t size;
    uint32_t expected;
    bool first_left;
    bool second_left;
  } cases[] = {
      {"a range that holds no map", 0x900000, 0x1000, 0, true, true},
      {"the first map exactly", kBase, kSize, 0, false, true},
      {"both maps and more", 0, 0x80000000, 0, false, false},
      {"up to the end of the address space", kBase + kSize, 0 - (kBase + kSize), 0, true, false},
      {"a range starting inside the first map", kBase + 0x1000, kSize, EINVAL, true, true},
      {"a range ending inside the second map", kBase, kSize + 0x1000, EINVAL, true, true},
      {"size zero", kBase, 0, EINVAL, true, true},
      {"a range past the end of the address space", 0xFFFFFFFFFFFFF000ull, 0x2000, EINVAL, true, true},
  };
  for (const auto& c : cases) {
    DmaSpace dma;
    ASSERT_EQ(dma.Map({32, kDmaReadable | kDmaWritable, 0, kBase, kSize}, Dup()), 0u);
    ASSERT_EQ(dma.Map({32, kDmaReadable | kDmaWritable, kSize, kBase + kSize, kSize}, Dup()), 0u);
    EXPECT_EQ(dma.Unmap(c.address, c.size), c.expected) << c.what;
    EXPECT_EQ(dma.map_count(), size_t{c.first_left} + size_t{c.second_left}) << c.what;
    for (const auto& [start, left] : {std::pair{kBase, c.first_left}, std::pair{kBase + kSize, c.second_left}}) {
      uint8_t byte = 0;
      EXPECT_EQ(dma.Read(start + 8, 1, &byte), left ? kOk : kInvalidArg) << c.what;
      EXPECT_EQ(dma.Map({32, kDmaReadable, 0, start, kSize}, Dup()), left ? EEXIST : 0u)
          << c.what << ": a removed map's addresses are free again";
    }
  }
}

TEST_F(DmaSpaceTest, AnApertureIsAMappingOfTheClientsMemoryAtAnyByteOffset) {
  void* mapped = nullptr;
  ASSERT_EQ(dma_.CreateAperture(kBase + 0x1FF0, 64, false, &mapped), kOk);
  std::memcpy(mapped, "through the aperture", 21);
  EXPECT_STREQ(reinterpret_cast<const char*>(host_ + 0x1FF0), "through the aperture");
  EXPECT_EQ(dma_.aperture_count(), 1u);
  EXPECT_EQ(dma_.CreateAperture(kBase, 0, false, &mapped), kInvalidArg);
  EXPECT_EQ(dma_.CreateAperture(kBase + 2 * kSize - 8, 16, false, &mapped), kInvalidArg) << "past the maps";
  EXPECT_EQ(dma_.DestroyAperture(host_), kNotFound);
}

// Under a virtual IOMMU a guest's buffer of several pages is several DMA maps, whose pages may
// lie anywhere in the client's file: the aperture lays them out one after another.
TEST_F(DmaSpaceTest, AnApertureRunsAcrossAdjacentMapsOfPagesFromAnywhereInTheFile) {
  constexpr uint64_t kIova = 0x40000000;
  ASSERT_EQ(dma_.Map({32, kDmaReadable | kDmaWritable, 0x3000, kIova, 0x1000}, Dup()), 0u);
  ASSERT_EQ(dma_.Map({32, kDmaReadable | kDmaWritable, 0x1000, kIova + 0x1000, 0x2000}, Dup()), 0u);
  void* mapped = nullptr;
  ASSERT_EQ(dma_.CreateAperture(kIova + 0xFF0, 0x1020, false, &mapped), kOk);
  auto* bytes = static_cast<uint8_t*>(mapped);
  std::memset(bytes, 'x', 0x1020);
  EXPECT_EQ(host_[0x3FF0], 'x');
  EXPECT_EQ(host_[0x3FFF], 'x');
  EXPECT_EQ(host_[0x1000], 'x') << "the second map's first page follows the first map's last";
  EXPECT_EQ(host_[0x200F], 'x');
  EXPECT_EQ(host_[0x2010], 0);
  host_[0x2000] = 'y';
  EXPECT_EQ(bytes[0x1010], 'y');
  EXPECT_EQ(dma_.DestroyAperture(mapped), kOk);
  EXPECT_EQ(dma_.CreateAperture(kIova + 0x2000, 0x2000, false, &mapped), kInvalidArg) << "past the second map";
}

// A buffer a guest's IOMMU maps for the device to read only.
TEST_F(DmaSpaceTest, AWritableApertureOverAReadOnlyMapReadsItLiveAndKeepsTheDevicesWritesToItself) {
  constexpr uint64_t kIova = 0x40000000;
  ASSERT_EQ(dma_.Map({32, kDmaReadable, 0x2000, kIova, 0x2000}, Dup()), 0u);
  void* mapped = nullptr;
  ASSERT_EQ(dma_.CreateAperture(kIova + 0x10, 0x1800, false, &mapped), kOk);
  auto* bytes = static_cast<volatile uint8_t*>(mapped);
  host_[0x2010] = 'g';
  host_[0x3000] = 'h';
  EXPECT_EQ(bytes[0], 'g') << "the guest's bytes, read live";
  bytes[0] = 'd';
  EXPECT_EQ(bytes[0], 'd');
  EXPECT_EQ(host_[0x2010], 'g') << "the device's write stayed out of the guest's memory";
  uint8_t byte = 0;
  ASSERT_EQ(dma_.Read(kIova + 0x10, 1, &byte), kOk);
  EXPECT_EQ(byte, 'g') << "copies read the guest's memory";
  host_[0x3000] = 'i';
  EXPECT_EQ(bytes[0xFF0], 'i') << "a page the device did not write still follows the guest";

  void* second = nullptr;
  ASSERT_EQ(dma_.CreateAperture(kIova + 0x10, 16, true, &second), kOk) << "and a read-only one";
  EXPECT_EQ(*static_cast<volatile uint8_t*>(second), 'g');
  EXPECT_EQ(dma_.DestroyAperture(second), kOk);
  EXPECT_EQ(dma_.DestroyAperture(mapped), kOk);
}

// What a device still holding an aperture meets once the client unmaps the memory under it: no
// fault, no access to the client's memory, failing copies; and the memory again once the
// client maps something at those addresses.
TEST_F(DmaSpaceTest, AnApertureWhoseMapIsGoneKeepsMemoryOfItsOwnUntilAMapReturns) {
  void* mapped = nullptr;
  ASSERT_EQ(dma_.CreateAperture(kBase + kSize - 0x10, 0x20, false, &mapped), kOk);
  auto* bytes = static_cast<volatile uint8_t*>(mapped);
  host_[kSize - 0x10] = 'a';
  host_[kSize] = 'b';
  ASSERT_EQ(dma_.Unmap(kBase, kSize), 0u);
  EXPECT_EQ(bytes[0], 0) << "zeroed memory of its own";
  bytes[0] = 'z';
  EXPECT_EQ(bytes[0], 'z');
  EXPECT_EQ(host_[kSize - 0x10], 'a') << "the write reached no memory of the client's";
  EXPECT_EQ(bytes[0x10], 'b') << "the stretch over the second map still reaches it";
  uint8_t byte = 0;
  EXPECT_EQ(dma_.Read(kBase + kSize - 0x10, 1, &byte), kInvalidArg) << "how the device can tell";

  host_[0xFF0] = 'm';
  ASSERT_EQ(dma_.Map({32, kDmaReadable | kDmaWritable, 0, kBase + kSize - 0x1000, 0x1000}, Dup()), 0u);
  EXPECT_EQ(bytes[0], 'm') << "a new map at the address: the aperture reaches its pages";
  bytes[1] = 'n';
  EXPECT_EQ(host_[0xFF1], 'n');
  dma_.Clear();
  bytes[0x10] = 'c';
  EXPECT_EQ(host_[kSize], 'b');
  EXPECT_EQ(dma_.aperture_count(), 1u);
  EXPECT_EQ(dma_.DestroyAperture(mapped), kOk);
  EXPECT_EQ(dma_.aperture_count(), 0u);
}

// A value of /proc/meminfo, or -1.
long MemInfo(const char* name) {
  FILE* file = std::fopen("/proc/meminfo", "r");
  if (file == nullptr) return -1;
  char line[128];
  long value = -1;
  while (std::fgets(line, sizeof(line), file) != nullptr) {
    if (std::strncmp(line, name, std::strlen(name)) == 0) value = std::strtol(line + std::strlen(name), nullptr, 10);
  }
  std::fclose(file);
  return value;
}

// A mapping for the test's life.
struct ScopedView {
  void* view = MAP_FAILED;
  size_t length = 0;
  ScopedView(size_t bytes, int fd, int flags)
      : view(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, fd, 0)), length(bytes) {}
  ~ScopedView() {
    if (view != MAP_FAILED) ::munmap(view, length);
  }
};

// Guest RAM as QEMU's memory-backend-memfd,hugetlb=on makes it, with a huge page punched out
// after the map (sealing forbids a shrink, not a hole). A touch of the hole is refilled from the
// pool while it has a free huge page, and is SIGBUS once it has none: copies must fail instead.
// Needs free huge pages (vm.nr_hugepages); skipped where the machine has none.
TEST(DmaSpaceHugePagesTest, AHoleThePoolCannotRefillFailsTheCopyAndTheHostLives) {
  // The pool is the machine's: test programs of other builds running this test at the same
  // time take turns.
  const UniqueFd lock(::open("/tmp/hdvsim-huge-pages-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  const long huge_page = MemInfo("Hugepagesize:") * 1024;
  if (MemInfo("HugePages_Free:") < 2 || huge_page <= 0) GTEST_SKIP() << "needs 2 free huge pages (vm.nr_hugepages)";
  const auto page = static_cast<size_t>(huge_page);
  UniqueFd ram(::memfd_create("guest-ram", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB));
  ASSERT_TRUE(ram);
  ASSERT_EQ(::ftruncate(ram.get(), static_cast<off_t>(2 * page)), 0);
  ASSERT_EQ(::fcntl(ram.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
  ScopedView host_view(2 * page, ram.get(), MAP_SHARED);
  if (host_view.view == MAP_FAILED) GTEST_SKIP() << "the pool's free huge pages are taken";
  auto* host = static_cast<uint8_t*>(host_view.view);
  std::memset(host, 'r', 2 * page);

  DmaSpace dma;
  constexpr uint64_t kRam = 0x10000000;
  ASSERT_EQ(dma.Map({32, kDmaReadable | kDmaWritable, 0, kRam, 2 * page}, UniqueFd(::dup(ram.get()))), 0u);
  ASSERT_EQ(::fallocate(ram.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(page),
                        static_cast<off_t>(page)),
            0);
  const uint64_t in_hole = kRam + page + 0x100;
  uint8_t bytes[16] = {};
  {
    ScopedView pool(static_cast<size_t>(MemInfo("HugePages_Free:")) * page, -1,
                    MAP_SHARED | MAP_ANONYMOUS | MAP_HUGETLB | MAP_POPULATE);  // every free huge page
    if (pool.view == MAP_FAILED) GTEST_SKIP() << "could not take the free huge pages";
    if (MemInfo("HugePages_Free:") != MemInfo("HugePages_Rsvd:")) GTEST_SKIP() << "the pool grew meanwhile";
    EXPECT_EQ(dma.Write(in_hole, sizeof(bytes), bytes), kInvalidArg);
    EXPECT_EQ(dma.Read(kRam + page - 8, sizeof(bytes), bytes), kInvalidArg) << "a copy running into the hole";
    EXPECT_EQ(dma.Write(kRam + 0x10, 4, reinterpret_cast<const uint8_t*>("live")), kOk) << "the rest still works";
    EXPECT_EQ(std::memcmp(host + 0x10, "live", 4), 0);
  }
  std::memset(bytes, 'w', sizeof(bytes));
  EXPECT_EQ(dma.Write(in_hole, sizeof(bytes), bytes), kOk) << "with a free page again the hole is refilled";
  EXPECT_EQ(host[page + 0x100], 'w');

  // As QEMU announces the RAM above the legacy ranges: at an offset inside a huge page.
  constexpr uint64_t kHigh = 0xC0000;
  ASSERT_EQ(dma.Map({32, kDmaReadable, kHigh, kHigh, page - kHigh}, UniqueFd(::dup(ram.get()))), 0u);
  host[kHigh] = 'h';
  ASSERT_EQ(dma.Read(kHigh, 1, bytes), kOk);
  EXPECT_EQ(bytes[0], 'h');
  void* mapped = nullptr;
  EXPECT_EQ(dma.CreateAperture(kRam, 16, false, &mapped), kInvalidArg)
      << "an aperture over pages that can vanish: a hole would fault the device's own access";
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

TEST_F(DmaSpaceDeathTest, AWriteProtectedApertureStaysReadOnlyOnceItsMapIsGone) {
  void* mapped = nullptr;
  ASSERT_EQ(dma_.CreateAperture(kBase, 16, true, &mapped), kOk);
  ASSERT_EQ(dma_.Unmap(kBase, kSize), 0u);
  EXPECT_EQ(*static_cast<volatile uint8_t*>(mapped), 0);
  EXPECT_DEATH(*static_cast<volatile uint8_t*>(mapped) = 1, "");
  EXPECT_EQ(dma_.DestroyAperture(mapped), kOk);
}

}  // namespace
}  // namespace hdvsim::vfio_user
