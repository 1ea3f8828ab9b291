// Faults at every boundary the library leans on: each HDV entry refusing in turn, the platform
// refusing a section or a view, and memory running out for a region record or a device object.
// Each export must answer its own status, write its own lines and leave nothing half-made.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "device/pci_device.h"
#include "hdvsim.h"
#include "libostrel/libostrel.h"
#include "memory/mmio_region_mapping.h"
#include "platform/platform.h"
#include "support/device_fixture.h"
#include "support/log_capture.h"
#include "support/os_handle.h"

// ---- Allocation that fails on demand ----
// The library allocates its device objects and region records with new(std::nothrow); these
// replacements refuse the next such allocation of an armed size and otherwise allocate as usual.
namespace {
std::atomic<size_t> g_refused_nothrow_size{0};

bool RefuseNow(size_t size) noexcept {
  size_t armed = g_refused_nothrow_size.load(std::memory_order_relaxed);
  return armed == size && armed != 0 && g_refused_nothrow_size.compare_exchange_strong(armed, 0);
}
}  // namespace

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (RefuseNow(size)) return nullptr;
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  if (RefuseNow(size)) return nullptr;
  try {
    return ::operator new(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

namespace libostrel::testing {
namespace {

constexpr HRESULT kInjected = static_cast<HRESULT>(0x8007045D);  // HRESULT_FROM_WIN32(ERROR_IO_DEVICE)
void* const kUntouched = reinterpret_cast<void*>(0x5A5A5A5A);

std::vector<std::wstring> ErrorLines(const LogCapture& log) {
  std::vector<std::wstring> errors;
  for (const LogLine& line : log.lines()) {
    if (line.level == LibOstrelLogLevelError) errors.push_back(line.text);
  }
  return errors;
}

class FaultInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProcessState(); }
  void TearDown() override {
    DeleteDevice();
    ResetProcessState();
  }

  void Fresh(bool create_device, bool registered) {
    DeleteDevice();
    ResetProcessState();
    out_ = kUntouched;
    aperture_ = nullptr;
    if (!create_device) return;
    ASSERT_EQ(LibOstrelNewPciDev(&device_, kHcsSystem, &kClassId, &kInstanceId), LibOstrelStatusSuccess);
    ASSERT_NE(device_, nullptr);
    if (!registered) return;
    LibOstrelRegisterDesc desc{};
    desc.size = sizeof desc;
    ASSERT_EQ(LibOstrelPciDevRegister(device_, &desc, nullptr), LibOstrelStatusSuccess);
    hdv_ = HdvSimFindDevice(device_);
    ASSERT_NE(hdv_, nullptr);
  }
  void DeleteDevice() {
    if (device_ != nullptr) LibOstrelDeletePciDev(device_);
    device_ = nullptr;
    hdv_ = nullptr;
  }

  PciDevice& pci() { return *PciDevice::FromHandle(device_); }
  void* handle() { return static_cast<void*>(device_); }
  // The region map and HDV's ranges of a BAR agree, and hold this many regions.
  void ExpectRegions(uint8_t bar, size_t count) {
    EXPECT_EQ(pci().RegionCount(bar), count) << "library regions of BAR " << unsigned{bar};
    EXPECT_EQ(HdvSimRangeCount(hdv_, bar), count) << "HDV ranges of BAR " << unsigned{bar};
  }
  std::wstring MappingLine(HRESULT hr, unsigned bar, uint64_t offset, uint64_t size) {
    return Format(L"[libostrel] MappingMmioRegion failed (0x%x), pci instance(%p), bar_index(0x%x), mem_offset(%llu), "
                  L"mem_size(%llu)",
                  static_cast<unsigned>(hr), handle(), bar, static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(size));
  }

  LibOstrelPciDev* device_ = nullptr;
  HDV_DEVICE hdv_ = nullptr;
  void* out_ = kUntouched;
  void* aperture_ = nullptr;
};

// Each HDV entry the library calls refuses once, reached through each export that calls it.
TEST_F(FaultInjectionTest, EachHdvEntryRefusingKeepsTheExportsStatusLineAndState) {
  struct Row {
    const char* entry;
    const char* reached_by;
    bool create_device;
    bool registered;
    std::function<void()> prepare;  // runs before the fault is armed
    uint32_t faults;
    std::function<LibOstrelStatus()> call;
    LibOstrelStatus status;
    std::function<std::vector<std::wstring>()> error_lines;
    std::function<void()> check_state;
    size_t closed_sections = 0;  // library-owned sections the call ends, refused or not
  };
  uint8_t buffer[16];
  const auto nothing = [] {};
  const Row rows[] = {
      {"HdvInitializeDeviceHost", "LibOstrelNewDeviceHost", false, false, nothing, 1,
       [] { return LibOstrelNewDeviceHost(kHcsSystem); }, LibOstrelStatusDeviceHostUnavailable,
       [] {
         return std::vector<std::wstring>{Format(L"[libostrel] HdvInitializeDeviceHost failed(0x%x), hcs_system(%p)",
                                                 static_cast<unsigned>(kInjected), kHcsSystem)};
       },
       [] {
         EXPECT_EQ(HdvSimHostCount(), 0u);
         EXPECT_EQ(LibOstrelNewDeviceHost(kHcsSystem), LibOstrelStatusSuccess) << "the creation guard stayed claimed";
         EXPECT_EQ(HdvSimHostCount(), 1u);
       }},
      {"HdvInitializeDeviceHost", "LibOstrelNewPciDev", false, false, nothing, 1,
       [&] {
         return LibOstrelNewPciDev(reinterpret_cast<LibOstrelPciDev**>(&out_), kHcsSystem, &kClassId, &kInstanceId);
       },
       LibOstrelStatusDeviceHostUnavailable,
       [] {
         return std::vector<std::wstring>{Format(L"[libostrel] HdvInitializeDeviceHost failed(0x%x), hcs_system(%p)",
                                                 static_cast<unsigned>(kInjected), kHcsSystem)};
       },
       [&] {
         EXPECT_EQ(out_, kUntouched) << "a refused creation wrote a handle";
         EXPECT_EQ(HdvSimHostCount(), 0u);
         ASSERT_EQ(LibOstrelNewPciDev(&device_, kHcsSystem, &kClassId, &kInstanceId), LibOstrelStatusSuccess);
         EXPECT_NE(device_, nullptr);
       }},
      {"HdvCreateDeviceInstance", "LibOstrelPciDevRegister", true, false, nothing, 1,
       [&] {
         LibOstrelRegisterDesc desc{};
         desc.size = sizeof desc;
         return LibOstrelPciDevRegister(device_, &desc, nullptr);
       },
       LibOstrelStatusRegisterFailed,
       [&] {
         return std::vector<std::wstring>{Format(L"[libostrel] HdvCreateDeviceInstance failed(0x%x), hdv_device_host(%p)",
                                                 static_cast<unsigned>(kInjected), pci().device_host())};
       },
       [&] {
         EXPECT_EQ(pci().hdv_device(), nullptr) << "a refused registration kept a handle";
         EXPECT_EQ(HdvSimDeviceCount(), 0u);
         LibOstrelRegisterDesc desc{};
         desc.size = sizeof desc;
         EXPECT_EQ(LibOstrelPciDevRegister(device_, &desc, nullptr), LibOstrelStatusSuccess);
         EXPECT_EQ(pci().hdv_device(), HdvSimFindDevice(device_));
       }},
      {"HdvReadGuestMemory", "LibOstrelPciDevReadGuestMemory", true, true,
       [&] { std::memset(buffer, 0xC3, sizeof buffer); }, 1,
       [&] { return LibOstrelPciDevReadGuestMemory(device_, 0x1000, sizeof buffer, buffer); },
       LibOstrelStatusGuestAccessFailed,
       [&] {
         return std::vector<std::wstring>{
             Format(L"[libostrel] ReadGuestMemory failed (0x%x), pci instance(%p), gpa(%llu) , length(%u)",
                    static_cast<unsigned>(kInjected), handle(), 0x1000ull, 16u)};
       },
       [&] {
         for (uint8_t byte : buffer) ASSERT_EQ(byte, 0xC3) << "a refused read filled the buffer";
       }},
      {"HdvWriteGuestMemory", "LibOstrelPciDevWriteGuestMemory", true, true,
       [&] { std::memset(buffer, 0xC3, sizeof buffer); }, 1,
       [&] { return LibOstrelPciDevWriteGuestMemory(device_, 0x2000, sizeof buffer, buffer); },
       LibOstrelStatusWriteGuestMemoryFailed,
       [&] {
         return std::vector<std::wstring>{
             Format(L"[libostrel] WriteGuestMemory failed (0x%x), pci instance(%p), gpa(%llu) , length(%u)",
                    static_cast<unsigned>(kInjected), handle(), 0x2000ull, 16u)};
       },
       [&] {
         uint8_t ram[16];
         ASSERT_EQ(HdvSimGuestRamRead(0x2000, sizeof ram, ram), HDV_S_OK);
         for (uint8_t byte : ram) ASSERT_EQ(byte, 0) << "a refused write reached guest memory";
       }},
      {"HdvCreateGuestMemoryAperture", "LibOstrelPciDevPhysicalMemoryGetAddr", true, true, nothing, 1,
       [&] { return LibOstrelPciDevPhysicalMemoryGetAddr(device_, 0x3000, 0x1000, &out_); },
       LibOstrelStatusPhysicalMemoryGetAddrFailed,
       [&] {
         return std::vector<std::wstring>{
             Format(L"[libostrel] LibOstrelPciDevPhysicalMemoryGetAddr failed (0x%x), pci instance(%p), gpa(%llu)",
                    static_cast<unsigned>(kInjected), handle(), 0x3000ull)};
       },
       [&] {
         EXPECT_EQ(out_, kUntouched);
         EXPECT_EQ(HdvSimApertureCount(), 0u);
       }},
      {"HdvDestroyGuestMemoryAperture", "LibOstrelPciDevPhysicalMemoryFreeMappedAddr", true, true,
       [&] { ASSERT_EQ(LibOstrelPciDevPhysicalMemoryGetAddr(device_, 0x3000, 0x1000, &aperture_), 0); }, 1,
       [&] { return LibOstrelPciDevPhysicalMemoryFreeMappedAddr(device_, aperture_); },
       LibOstrelStatusPhysicalMemoryFreeFailed,
       [&] {
         return std::vector<std::wstring>{Format(L"[libostrel] LibOstrelPciDevPhysicalMemoryFreeMappedAddr failed "
                                                 L"(0x%x), pci instance(%p), mapped_address_hva(%p)",
                                                 static_cast<unsigned>(kInjected), handle(), aperture_)};
       },
       [&] {
         EXPECT_EQ(HdvSimApertureCount(), 1u) << "HDV kept the aperture it refused to release";
         EXPECT_EQ(LibOstrelPciDevPhysicalMemoryFreeMappedAddr(device_, aperture_), LibOstrelStatusSuccess);
         EXPECT_EQ(HdvSimApertureCount(), 0u);
       }},
      {"HdvDeliverGuestInterrupt", "LibOstrelPciDevDeliverMsiInterrupt", true, true, nothing, 1,
       [&] { return LibOstrelPciDevDeliverMsiInterrupt(device_, 0xFEE00000u, 0x41); },
       LibOstrelStatusGuestAccessFailed,
       [&] {
         return std::vector<std::wstring>{Format(
             L"[libostrel] DeliverMsiInterrupt failed (0x%x), pci instance(%p), msi_address(%llu) , data(%u)",
             static_cast<unsigned>(kInjected), handle(), 0xFEE00000ull, 0x41u)};
       },
       [] { EXPECT_EQ(HdvSimInterruptCount(), 0u); }},
      // The refused range is not ended: HDV never made it.
      {"HdvCreateSectionBackedMmioRange", "LibOstrelPciDevMMIOMemRegionCreateEx", true, true, nothing, 1,
       [&] { return LibOstrelPciDevMMIOMemRegionCreateEx(device_, 2, 0x4000, 0x2000, &out_); },
       LibOstrelStatusMmioRegionMapFailed,
       [&] {
         return std::vector<std::wstring>{
             Format(L"[libostrel] MapSingleRegion failed (0x%x), bar(%u), size(%llu)", static_cast<unsigned>(kInjected),
                    2u, 0x2000ull),
             MappingLine(kInjected, 2, 0x4000, 0x2000)};
       },
       [&] {
         EXPECT_EQ(out_, kUntouched);
         ExpectRegions(2, 0);
       }},
      // Ending a range that HDV refuses to end: the record goes, the export succeeds, and HDV keeps the range.
      {"HdvDestroySectionBackedMmioRange", "LibOstrelPciDevMMIOMemRegionDestroyEx", true, true,
       [&] { ASSERT_EQ(LibOstrelPciDevMMIOMemRegionCreateEx(device_, 3, 0x1000, 0x1000, &out_), 0); }, 1,
       [&] { return LibOstrelPciDevMMIOMemRegionDestroyEx(device_, 3, 0x1000); }, LibOstrelStatusSuccess,
       [] {
         return std::vector<std::wstring>{Format(L"[libostrel] DestroyMmioRegionMappings failed (0x%x), pci_bar_(3)",
                                                 static_cast<unsigned>(kInjected))};
       },
       [&] {
         EXPECT_EQ(pci().RegionCount(3), 0u);
         EXPECT_EQ(HdvSimRangeCount(hdv_, 3), 1u);
       },
       1},
      // Deletion goes on through every refused range, BAR 0 first, and still frees the device.
      {"HdvDestroySectionBackedMmioRange", "LibOstrelDeletePciDev", true, true,
       [&] {
         ASSERT_EQ(LibOstrelPciDevMMIOMemRegionCreate(device_, 0, 0x1000, &out_), 0);
         ASSERT_EQ(LibOstrelPciDevMMIOMemRegionCreate(device_, 5, 0x1000, &out_), 0);
       },
       2,
       [&] {
         const LibOstrelStatus status = LibOstrelDeletePciDev(device_);
         device_ = nullptr;
         return status;
       },
       LibOstrelStatusSuccess,
       [] {
         return std::vector<std::wstring>{Format(L"[libostrel] DestroyMmioRegionMappings failed (0x%x), pci_bar_(0)",
                                                 static_cast<unsigned>(kInjected)),
                                          Format(L"[libostrel] DestroyMmioRegionMappings failed (0x%x), pci_bar_(5)",
                                                 static_cast<unsigned>(kInjected))};
       },
       [] { EXPECT_EQ(HdvSimTotalRangeCount(), 2u) << "HDV kept both ranges it refused to end"; },
       2},
      // The result of tearing the host down is ignored: no line, and the library lets go of the host.
      {"HdvTeardownDeviceHost", "LibOstrelDeleteDeviceHost", false, false,
       [] { ASSERT_EQ(LibOstrelNewDeviceHost(kHcsSystem), 0); }, 1,
       [] {
         LibOstrelDeleteDeviceHost();
         return LibOstrelStatusSuccess;
       },
       LibOstrelStatusSuccess, [] { return std::vector<std::wstring>{}; },
       [] { EXPECT_EQ(HdvSimHostCount(), 1u); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.entry << " reached by " << row.reached_by);
    Fresh(row.create_device, row.registered);
    row.prepare();
    const size_t descriptors = OpenDescriptorCount();
    LogCapture log(LibOstrelLogLevelDebug);
    ASSERT_EQ(HdvSimInjectFault(row.entry, kInjected, row.faults), HDV_S_OK);
    EXPECT_EQ(row.call(), row.status);
    EXPECT_EQ(ErrorLines(log), row.error_lines());
    ASSERT_EQ(HdvSimInjectFault(row.entry, kInjected, 0), HDV_S_OK);
    if (kCountsDescriptors) EXPECT_EQ(OpenDescriptorCount(), descriptors - row.closed_sections) << "a section was left open or closed";
    row.check_state();
  }
}

// No export reaches these entries; faults armed in them change nothing along a device's whole life.
// (MSI delivery is left to the MSI tests: the simulator takes it only from a started device whose
// guest programmed MSI.)
TEST_F(FaultInjectionTest, EntriesNoExportCallsNeverMatter) {
  const char* const unused[] = {"HdvInitializeDeviceHostEx", "HdvRegisterDoorbell", "HdvUnregisterDoorbell"};
  for (const char* entry : unused) ASSERT_EQ(HdvSimInjectFault(entry, kInjected, 1000), HDV_S_OK);
  LogCapture log(LibOstrelLogLevelError);
  Fresh(true, true);
  void* region = nullptr;
  void* aperture = nullptr;
  uint8_t bytes[8] = {};
  const LibOstrelStatus statuses[] = {
      LibOstrelPciDevMMIOMemRegionCreate(device_, 0, 0x1000, &region),
      LibOstrelPciDevMMIOMemRegionDestroy(device_, 0),
      LibOstrelPciDevPhysicalMemoryGetAddr(device_, 0, 0x1000, &aperture),
      LibOstrelPciDevPhysicalMemoryFreeMappedAddr(device_, aperture),
      LibOstrelPciDevWriteGuestMemory(device_, 0, sizeof bytes, bytes),
      LibOstrelPciDevReadGuestMemory(device_, 0, sizeof bytes, bytes),
  };
  for (LibOstrelStatus status : statuses) EXPECT_EQ(status, LibOstrelStatusSuccess);
  ASSERT_EQ(HdvSimPowerOn(hdv_), HDV_S_OK);
  ASSERT_EQ(HdvSimPowerOff(hdv_), HDV_S_OK);
  DeleteDevice();
  LibOstrelDeleteDeviceHost();
  EXPECT_TRUE(ErrorLines(log).empty());
  for (const char* entry : unused) EXPECT_EQ(HdvSimJournalCountOf(entry), 0u) << entry;
}

// The platform refuses the section, or the view of it: its line, the operation's and the
// export's, status 10, and no section, view, record or HDV range remains. A region that stood
// at the offset was ended first and stays ended.
TEST_F(FaultInjectionTest, RefusedSectionOrViewLeavesNoHalfMadeRegion) {
  struct Case {
    const char* what;
    void (*arm)(uint32_t);
    uint32_t error;
    const wchar_t* platform_line;
    bool region_stood_there;
  };
  const Case cases[] = {
      {"section", &platform::testing::FailNextSectionCreate, 1455,
       L"[libostrel] CreateFileMappingW failed (0x5af), size(12288)", false},
      {"view", &platform::testing::FailNextViewMap, 8, L"[libostrel] MapViewOfFile failed (0x8), size(12288)", false},
      {"section over an old region", &platform::testing::FailNextSectionCreate, 8,
       L"[libostrel] CreateFileMappingW failed (0x8), size(12288)", true},
      {"view over an old region", &platform::testing::FailNextViewMap, 1455,
       L"[libostrel] MapViewOfFile failed (0x5af), size(12288)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh(true, true);
    if (c.region_stood_there) ASSERT_EQ(LibOstrelPciDevMMIOMemRegionCreateEx(device_, 1, 0x2000, 0x1000, &out_), 0);
    out_ = kUntouched;
    const size_t descriptors = OpenDescriptorCount();
    const uint32_t range_requests = HdvSimJournalCountOf("HdvCreateSectionBackedMmioRange");
    LogCapture log(LibOstrelLogLevelDebug);
    c.arm(c.error);
    EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreateEx(device_, 1, 0x2000, 0x3000, &out_),
              LibOstrelStatusMmioRegionMapFailed);
    const HRESULT hr = platform::HresultFromWin32(c.error);
    const std::vector<std::wstring> expected = {
        c.platform_line,
        Format(L"[libostrel] MapSingleRegion failed (0x%x), bar(%u), size(%llu)", static_cast<unsigned>(hr), 1u,
               0x3000ull),
        MappingLine(hr, 1, 0x2000, 0x3000)};
    EXPECT_EQ(log.texts(), expected) << "a failed create writes only level-1 lines";
    EXPECT_EQ(out_, kUntouched);
    EXPECT_EQ(HdvSimJournalCountOf("HdvCreateSectionBackedMmioRange"), range_requests) << "HDV was asked for a range";
    if (kCountsDescriptors) {
      EXPECT_EQ(OpenDescriptorCount(), descriptors - (c.region_stood_there ? kDescriptorsPerRegion : 0));
    }
    ExpectRegions(1, 0);
    // The fault was one-shot: the same create now succeeds.
    EXPECT_EQ(LibOstrelPciDevMMIOMemRegionCreateEx(device_, 1, 0x2000, 0x3000, &out_), LibOstrelStatusSuccess);
    ExpectRegions(1, 1);
  }
}

// No memory for the region record: E_OUTOFMEMORY reported by the export's line alone, status
// 10, and neither the platform nor HDV was asked for anything.
TEST_F(FaultInjectionTest, RegionRecordThatCannotBeAllocatedLeavesNothingBehind) {
  Fresh(true, true);
  uint32_t error = 0;
  platform::Section section = platform::Section::CreatePagingFile(0x1000, &error);
  platform::View view = platform::View::MapWhole(section, &error);
  ASSERT_TRUE(view);
  struct Case {
    const char* what;
    std::function<LibOstrelStatus()> create;
    std::wstring line;
  };
  const Case cases[] = {
      {"library-owned", [&] { return LibOstrelPciDevMMIOMemRegionCreateEx(device_, 4, 0x1000, 0x1000, &out_); },
       MappingLine(HDV_E_OUTOFMEMORY, 4, 0x1000, 0x1000)},
      {"caller-supplied",
       [&] {
         return LibOstrelPciDevMMIOMemRegionCreateWithHandle(device_, 4, 0x1000, 0x1000, view.address(),
                                                             section.handle());
       },
       Format(L"[libostrel] MappingMmioRegion failed (0x%x), pci instance(%p), bar_index(0x%x), mem_offset(%llu), "
              L"mem_size(%llu), mapped_address_hva(%p), section_handle(%p)",
              static_cast<unsigned>(HDV_E_OUTOFMEMORY), handle(), 4u, 0x1000ull, 0x1000ull, view.address(),
              section.handle())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A region already at the offset is ended before the record is allocated, and stays ended.
    ASSERT_EQ(LibOstrelPciDevMMIOMemRegionCreateEx(device_, 4, 0x1000, 0x1000, &out_), 0);
    out_ = kUntouched;
    const uint32_t range_requests = HdvSimJournalCountOf("HdvCreateSectionBackedMmioRange");
    const size_t descriptors = OpenDescriptorCount();
    LogCapture log(LibOstrelLogLevelDebug);
    g_refused_nothrow_size.store(sizeof(MmioRegionMapping));
    EXPECT_EQ(c.create(), LibOstrelStatusMmioRegionMapFailed);
    EXPECT_EQ(g_refused_nothrow_size.load(), 0u) << "the record was not allocated with new(std::nothrow)";
    g_refused_nothrow_size.store(0);
    EXPECT_EQ(log.texts(), std::vector<std::wstring>{c.line});
    EXPECT_EQ(out_, kUntouched);
    EXPECT_EQ(HdvSimJournalCountOf("HdvCreateSectionBackedMmioRange"), range_requests);
    if (kCountsDescriptors) {
      EXPECT_EQ(OpenDescriptorCount(), descriptors - kDescriptorsPerRegion) << "only the old region's section was closed";
    }
    ExpectRegions(4, 0);
    EXPECT_TRUE(SectionHandleIsOpen(section.handle()));
  }
}

// No memory for the device object: status 0 with a null handle, which the line prints; HDV
// never hears of a device, and the next creation works.
TEST_F(FaultInjectionTest, DeviceThatCannotBeAllocatedIsANullHandle) {
  LogCapture log(LibOstrelLogLevelDebug);
  LibOstrelPciDev* device = reinterpret_cast<LibOstrelPciDev*>(kUntouched);
  g_refused_nothrow_size.store(sizeof(PciDevice));
  EXPECT_EQ(LibOstrelNewPciDev(&device, kHcsSystem, &kClassId, &kInstanceId), LibOstrelStatusSuccess);
  EXPECT_EQ(g_refused_nothrow_size.load(), 0u) << "the device was not allocated with new(std::nothrow)";
  g_refused_nothrow_size.store(0);
  EXPECT_EQ(device, nullptr);
  const std::vector<std::wstring> expected = {
      Format(L"[libostrel] LibOstrelNewPciDev was called, vm instance(%p), pci instance(%p)", kHcsSystem,
             static_cast<void*>(nullptr))};
  EXPECT_EQ(log.texts(), expected);
  EXPECT_EQ(HdvSimDeviceCount(), 0u);
  EXPECT_EQ(HdvSimHostCount(), 1u) << "the device host is made before the device";

  ASSERT_EQ(LibOstrelNewPciDev(&device_, kHcsSystem, &kClassId, &kInstanceId), LibOstrelStatusSuccess);
  EXPECT_NE(device_, nullptr);
}

}  // namespace
}  // namespace libostrel::testing
