// The device object: creation, identifiers, the HDV instance it registers, deletion order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/pci_device.h"
#include "support/device_fixture.h"
#include "support/log_capture.h"
#include "support/sim_journal.h"

namespace libostrel::testing {
namespace {

bool SameGuid(const LibOstrelGuid& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool SameGuid(const LibOstrelGuid& a, const LibOstrelGuid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class PciDeviceTest : public DeviceTest {};

TEST_F(PciDeviceTest, NewPciDevRefusesEachNullArgumentWithoutTouchingTheHost) {
  ResetProcessState();
  LogCapture log(4);
  LibOstrelPciDev* device = nullptr;
  struct Case {
    const char* name;
    LibOstrelPciDev** out;
    void* hcs;
    const LibOstrelGuid* class_id;
    const LibOstrelGuid* instance_id;
  };
  const Case cases[] = {{"device_out", nullptr, kHcsSystem, &kClassId, &kInstanceId},
                        {"hcs_system", &device, nullptr, &kClassId, &kInstanceId},
                        {"class_id", &device, kHcsSystem, nullptr, &kInstanceId},
                        {"instance_id", &device, kHcsSystem, &kClassId, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LibOstrelNewPciDev(c.out, c.hcs, c.class_id, c.instance_id), LibOstrelStatusInvalidArgument);
    EXPECT_EQ(device, nullptr);
  }
  EXPECT_EQ(HdvSimJournalCount(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PciDeviceTest, NewPciDevLogsTheSystemAndTheNewHandle) {
  LogCapture log(3);
  LibOstrelPciDev* other = nullptr;
  ASSERT_EQ(LibOstrelNewPciDev(&other, kHcsSystem, &kInstanceId, &kClassId), LibOstrelStatusSuccess);
  EXPECT_EQ(log.texts(), std::vector<std::wstring>{Format(
                             L"[libostrel] LibOstrelNewPciDev was called, vm instance(%p), pci instance(%p)",
                             kHcsSystem, static_cast<void*>(other))});
  EXPECT_NE(other, device_);
  LibOstrelDeletePciDev(other);
}

TEST_F(PciDeviceTest, GettersReturnTheBytesGivenAtCreation) {
  LogCapture log(4);
  LibOstrelGuid class_id{}, instance_id{};
  ASSERT_EQ(LibOstrelPciDevGetDeviceClassId(device_, &class_id), LibOstrelStatusSuccess);
  ASSERT_EQ(LibOstrelPciDevGetDeviceInstanceId(device_, &instance_id), LibOstrelStatusSuccess);
  EXPECT_TRUE(SameGuid(class_id, kClassId));
  EXPECT_TRUE(SameGuid(instance_id, kInstanceId));
  EXPECT_EQ(log.texts(),
            (std::vector<std::wstring>{
                Format(L"[libostrel] LibOstrelPciDevGetDeviceClassId was called, pci instance(%p)", device_),
                Format(L"[libostrel] LibOstrelPciDevGetDeviceInstanceId was called, pci instance(%p)", device_)}));
}

TEST_F(PciDeviceTest, NullHandleOrOutAddressIsRefusedSilently) {
  LogCapture log(4);
  LibOstrelGuid id{};
  EXPECT_EQ(LibOstrelPciDevGetDeviceClassId(nullptr, &id), LibOstrelStatusInvalidArgument);
  EXPECT_EQ(LibOstrelPciDevGetDeviceInstanceId(nullptr, &id), LibOstrelStatusInvalidArgument);
  EXPECT_EQ(LibOstrelPciDevGetDeviceClassId(device_, nullptr), LibOstrelStatusInvalidArgument);
  EXPECT_EQ(LibOstrelPciDevGetDeviceInstanceId(device_, nullptr), LibOstrelStatusInvalidArgument);
  EXPECT_EQ(LibOstrelDeletePciDev(nullptr), LibOstrelStatusInvalidArgument);
  EXPECT_EQ(LibOstrelPciDevRegister(nullptr, nullptr, nullptr), LibOstrelStatusInvalidArgument);
  EXPECT_EQ(LibOstrelPciDevLifeCycleOpRegister(nullptr, nullptr, nullptr, nullptr, nullptr),
            LibOstrelStatusInvalidArgument);
  EXPECT_EQ(LibOstrelPciDevLifeCycleOpUnregister(nullptr), LibOstrelStatusInvalidArgument);
  EXPECT_TRUE(SameGuid(id, LibOstrelGuid{}));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PciDeviceTest, RegistrationHandsHdvTheLibraryTableAndTheDeviceAsContext) {
  const HDV_DEVICE hdv = Register();
  ASSERT_NE(hdv, nullptr);
  HdvSimDeviceInfo info{};
  ASSERT_EQ(HdvSimGetDeviceInfo(hdv, &info), HDV_S_OK);
  EXPECT_EQ(info.context, static_cast<void*>(device_));
  EXPECT_EQ(info.table, PciDevice::callback_table());
  EXPECT_EQ(info.table->Version, HdvPciDeviceInterfaceVersion1);
  EXPECT_TRUE(SameGuid(kClassId, info.class_id));
  EXPECT_TRUE(SameGuid(kInstanceId, info.instance_id));
  EXPECT_EQ(PciDevice::FromHandle(device_)->hdv_device(), hdv);
}

TEST_F(PciDeviceTest, DeletingAnUnregisteredDeviceLogsTwoLinesAndCallsNothing) {
  LogCapture log(3);
  LibOstrelPciDev* const device = device_;
  device_ = nullptr;
  EXPECT_EQ(LibOstrelDeletePciDev(device), LibOstrelStatusSuccess);
  EXPECT_EQ(log.texts(), (std::vector<std::wstring>{
                             L"[libostrel] UnRegisterDevice finish",
                             Format(L"[libostrel] LibOstrelDeletePciDev was called, pci instance(%p)",
                                    static_cast<void*>(device))}));
  EXPECT_EQ(HdvSimJournalCountOf("HdvDestroySectionBackedMmioRange"), 0u);
}

// Deletion clears both callback records, ends the regions BAR 0 first, then runs
// on_unregistered with the registration context.
struct DeletionTrace {
  std::vector<std::string> events;
  int write_callbacks = 0;
};
DeletionTrace* g_trace = nullptr;

int32_t TraceWrite(LibOstrelPciDev*, void*, uint8_t, uint64_t, const uint8_t*, uint32_t) {
  ++g_trace->write_callbacks;
  return 0;
}
void TraceFirstWrite(LibOstrelPciDev*, void*) { g_trace->events.push_back("first_write"); }

void TraceUnregistered(LibOstrelPciDev* device, void* context) {
  g_trace->events.push_back(std::string("unregistered:") + static_cast<const char*>(context));
  g_trace->events.push_back("ranges:" + std::to_string(HdvSimTotalRangeCount()));
  // The records are already cleared: an intercepted write now reaches no host callback.
  const uint8_t byte = 0;
  PciDevice::callback_table()->WriteInterceptedMemory(device, HDV_PCI_BAR0, 0, 1, &byte);
}

TEST_F(PciDeviceTest, DeletionClearsRecordsEndsRegionsBarZeroFirstThenUnregisters) {
  DeletionTrace trace;
  g_trace = &trace;
  char context[] = "ctx";
  Register(MakeDesc(nullptr, &TraceUnregistered), context);
  void* address = nullptr;
  for (const uint8_t bar : {uint8_t{3}, uint8_t{0}, uint8_t{5}}) {
    ASSERT_EQ(LibOstrelPciDevMMIOMemRegionCreateEx(device_, bar, 0x1000u * bar, 0x1000, &address),
              LibOstrelStatusSuccess);
  }
  ASSERT_EQ(HdvSimTotalRangeCount(), 3u);
  LibOstrelPciDevMMIOIoRegionOpRegister(device_, 0, &TraceWrite, nullptr, nullptr);
  LibOstrelPciDevLifeCycleOpRegister(device_, nullptr, &TraceFirstWrite, nullptr, nullptr);

  LogCapture log(3);
  HdvSimClearJournal();  // from here on it holds only what the deletion asked of HDV
  ASSERT_EQ(LibOstrelDeletePciDev(device_), LibOstrelStatusSuccess);
  LibOstrelPciDev* const deleted = device_;
  device_ = nullptr;

  EXPECT_EQ(trace.events, (std::vector<std::string>{"unregistered:ctx", "ranges:0"}));
  EXPECT_EQ(trace.write_callbacks, 0);
  const std::vector<std::string> destroyed = JournalEntriesOf("HdvDestroySectionBackedMmioRange");
  ASSERT_EQ(destroyed.size(), 3u);
  EXPECT_TRUE(Contains(destroyed[0], "bar=0")) << destroyed[0];
  EXPECT_TRUE(Contains(destroyed[1], "bar=3")) << destroyed[1];
  EXPECT_TRUE(Contains(destroyed[2], "bar=5")) << destroyed[2];
  const auto texts = log.texts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], L"[libostrel] UnRegisterDevice finish");
  EXPECT_EQ(texts.back(), Format(L"[libostrel] LibOstrelDeletePciDev was called, pci instance(%p)",
                                 static_cast<void*>(deleted)));
  g_trace = nullptr;
}

}  // namespace
}  // namespace libostrel::testing
