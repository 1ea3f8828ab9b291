// The whole life of a device over and over: create, register, map regions of both kinds, use
// them, delete. Every cycle must leave HDV without a range and the process without a descriptor
// or mapping more than before; leaks of memory are LeakSanitizer's to report at exit.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "hdvsim.h"
#include "libostrel/libostrel.h"
#include "platform/platform.h"
#include "stress_budget.h"
#include "support/device_fixture.h"
#include "support/os_handle.h"

namespace libostrel::testing {
namespace {

void CountUnregistered(LibOstrelPciDev*, void* context) { ++*static_cast<uint64_t*>(context); }

TEST(LifeCycleSoak, ThousandsOfCyclesLeaveHdvCleanAndNothingOpen) {
  ResetProcessState();
  const uint64_t cycles = SoakCycles();
  uint32_t error = 0;
  platform::Section caller_section = platform::Section::CreatePagingFile(0x1000, &error);
  platform::View caller_view = platform::View::MapWhole(caller_section, &error);
  ASSERT_TRUE(caller_view) << "error " << error;
  const size_t descriptors_before = OpenDescriptorCount();

  uint64_t unregistered = 0;
  uint64_t regions = 0;
  uint64_t done = 0;
  for (; done < cycles; ++done) {
    // HDV refuses a second instance with the same identifier, and deletion does not end one.
    LibOstrelGuid instance = kInstanceId;
    instance.Data1 = static_cast<uint32_t>(done);
    LibOstrelPciDev* device = nullptr;
    ASSERT_EQ(LibOstrelNewPciDev(&device, kHcsSystem, &kClassId, &instance), LibOstrelStatusSuccess);
    ASSERT_NE(device, nullptr) << "cycle " << done;
    // BARs that hold the ranges below: the simulator ends a range outside its BAR at power-on.
    LibOstrelPciDevSetBaseAddressRaw(device, 0, 0xFFFFE000);  // 8 KiB
    LibOstrelPciDevSetBaseAddressRaw(device, 2, 0xFFFFC000);  // 16 KiB
    LibOstrelPciDevSetBaseAddressRaw(device, 4, 0xFFFFF000);  // 4 KiB
    LibOstrelRegisterDesc desc{};
    desc.size = sizeof desc;
    desc.on_unregistered = &CountUnregistered;
    ASSERT_EQ(LibOstrelPciDevRegister(device, &desc, &unregistered), LibOstrelStatusSuccess) << "cycle " << done;
    const HDV_DEVICE hdv = HdvSimFindDevice(device);

    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(LibOstrelPciDevMMIOMemRegionCreate(device, 0, 0x2000, &first), LibOstrelStatusSuccess);
    ASSERT_EQ(LibOstrelPciDevMMIOMemRegionCreateEx(device, 2, 0x3000, 0x1000, &second), LibOstrelStatusSuccess);
    ASSERT_EQ(LibOstrelPciDevMMIOMemRegionCreateWithHandle(device, 4, 0, 0x1000, caller_view.address(),
                                                           caller_section.handle()),
              LibOstrelStatusSuccess);
    regions += 3;
    const uint32_t value = static_cast<uint32_t>(done);
    std::memcpy(static_cast<uint8_t*>(first) + 0x1FFC, &value, sizeof value);
    uint32_t seen = 0;
    ASSERT_EQ(HdvSimBarRead(hdv, 0, 0x1FFC, sizeof seen, &seen), HDV_S_OK);
    ASSERT_EQ(seen, value) << "cycle " << done;
    ASSERT_EQ(HdvSimTotalRangeCount(), 3u) << "cycle " << done;
    ASSERT_EQ(HdvSimPowerOn(hdv), HDV_S_OK) << "cycle " << done;
    ASSERT_EQ(HdvSimTotalRangeCount(), 3u) << "cycle " << done << ": a range was ended at power-on";
    ASSERT_EQ(HdvSimPowerOff(hdv), HDV_S_OK) << "cycle " << done;
    LibOstrelPciDevSetConfigDWord(device, 0, 0x10001AF4);

    ASSERT_EQ(LibOstrelDeletePciDev(device), LibOstrelStatusSuccess);
    ASSERT_EQ(HdvSimTotalRangeCount(), 0u) << "cycle " << done << " left a range in HDV";
    if (done % 512 == 511) HdvSimClearJournal();  // the journal would otherwise grow with the run
  }
  EXPECT_EQ(unregistered, cycles);
  if (kCountsDescriptors) EXPECT_EQ(OpenDescriptorCount(), descriptors_before) << "sections left open";
  std::printf("[soak] cycles=%" PRIu64 " regions=%" PRIu64 "\n", done, regions);
  ResetProcessState();
}

}  // namespace
}  // namespace libostrel::testing
