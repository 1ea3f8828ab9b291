// Device hosts and device instances: creation checks, duplicates, teardown.
#include "support/sim_fixture.h"

namespace hdvsim::testing {
namespace {

TEST(DeviceHostTest, CreatesAndTearsDownHosts) {
  HdvSimReset();
  HDV_HOST first = nullptr, second = nullptr;
  ASSERT_EQ(HdvInitializeDeviceHost(FakeComputeSystem(1), &first), HDV_S_OK);
  ASSERT_EQ(HdvInitializeDeviceHostEx(FakeComputeSystem(2), HdvDeviceHostFlagInitializeComSecurity, &second),
            HDV_S_OK);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(HdvSimHostCount(), 2u);
  EXPECT_EQ(HdvTeardownDeviceHost(first), HDV_S_OK);
  EXPECT_EQ(HdvSimHostCount(), 1u);
  EXPECT_EQ(HdvTeardownDeviceHost(first), HDV_E_HANDLE) << "a second teardown of one host";
  HdvSimReset();
}

TEST(DeviceHostTest, RefusesBadHostArgumentsAndLeavesOutUnwritten) {
  HdvSimReset();
  HDV_HOST host = nullptr;
  EXPECT_EQ(HdvInitializeDeviceHost(nullptr, &host), HDV_E_HANDLE);
  EXPECT_EQ(HdvInitializeDeviceHost(FakeComputeSystem(), nullptr), HDV_E_POINTER);
  EXPECT_EQ(HdvInitializeDeviceHostEx(FakeComputeSystem(), static_cast<HDV_DEVICE_HOST_FLAGS>(2), &host),
            HDV_E_INVALIDARG);
  EXPECT_EQ(host, nullptr);
  EXPECT_EQ(HdvTeardownDeviceHost(nullptr), HDV_E_HANDLE);
  EXPECT_EQ(HdvTeardownDeviceHost(reinterpret_cast<HDV_HOST>(0x1234)), HDV_E_HANDLE);
  EXPECT_EQ(HdvSimHostCount(), 0u);
}

TEST(DeviceHostTest, OneLiveHostPerComputeSystem) {
  HdvSimReset();
  HDV_HOST host = nullptr, again = nullptr;
  ASSERT_EQ(HdvInitializeDeviceHost(FakeComputeSystem(), &host), HDV_S_OK);
  EXPECT_EQ(HdvInitializeDeviceHost(FakeComputeSystem(), &again), HDV_E_ALREADY_EXISTS);
  ASSERT_EQ(HdvTeardownDeviceHost(host), HDV_S_OK);
  EXPECT_EQ(HdvInitializeDeviceHost(FakeComputeSystem(), &again), HDV_S_OK) << "after the first was torn down";
  EXPECT_NE(again, host) << "handles are never reused";
}

TEST(DeviceHostTest, HandlesFromBeforeAResetAreStale) {
  HdvSimReset();
  HDV_HOST host = nullptr;
  ASSERT_EQ(HdvInitializeDeviceHost(FakeComputeSystem(), &host), HDV_S_OK);
  HdvSimReset();
  EXPECT_EQ(HdvTeardownDeviceHost(host), HDV_E_HANDLE);
}

using DeviceInstanceTest = SimTest;

TEST_F(DeviceInstanceTest, KeepsTableContextAndIdentifiers) {
  HdvSimDeviceInfo info{};
  ASSERT_EQ(HdvSimGetDeviceInfo(device_, &info), HDV_S_OK);
  EXPECT_EQ(info.host, host_);
  EXPECT_EQ(info.context, &fake_);
  EXPECT_EQ(info.table, &FakeDevice::kTable);
  EXPECT_EQ(std::memcmp(&info.class_id, &kClassId, sizeof(GUID)), 0);
  EXPECT_EQ(std::memcmp(&info.instance_id, &kInstanceA, sizeof(GUID)), 0);
  EXPECT_EQ(info.functional, 1);
  EXPECT_EQ(info.started, 0);
  EXPECT_EQ(HdvSimDeviceCount(), 1u);
  EXPECT_EQ(HdvSimDeviceAt(0), device_);
  EXPECT_EQ(HdvSimDeviceAt(1), nullptr);
  EXPECT_EQ(HdvSimFindDevice(&fake_), device_);
  EXPECT_EQ(HdvSimFindDevice(nullptr), nullptr);
}

TEST_F(DeviceInstanceTest, RefusesASecondInstanceWithTheSameGuidOnOneHost) {
  FakeDevice other;
  HDV_DEVICE duplicate = nullptr, distinct = nullptr;
  EXPECT_EQ(CreateInstance(other, kInstanceA, &duplicate), HDV_E_ALREADY_EXISTS);
  EXPECT_EQ(duplicate, nullptr);
  EXPECT_EQ(CreateInstance(other, kInstanceB, &distinct), HDV_S_OK);
  EXPECT_EQ(HdvSimFindDevice(&other), distinct);

  HDV_HOST second_host = nullptr;
  HDV_DEVICE on_second = nullptr;
  ASSERT_EQ(HdvInitializeDeviceHost(FakeComputeSystem(2), &second_host), HDV_S_OK);
  EXPECT_EQ(HdvCreateDeviceInstance(second_host, HdvDeviceTypePCI, &kClassId, &kInstanceA, &FakeDevice::kTable,
                                    &other, &on_second),
            HDV_S_OK)
      << "the same instance GUID on another host";
}

struct BadCreation {
  const char* name;
  HRESULT expected;
  void (*spoil)(HDV_HOST* host, HDV_DEVICE_TYPE* type, const GUID** class_id, const GUID** instance_id,
                HDV_PCI_DEVICE_INTERFACE* table, const void** table_pointer, HDV_DEVICE** out);
};

HDV_DEVICE g_unused_out = nullptr;

const BadCreation kBadCreations[] = {
    {"null host", HDV_E_HANDLE, [](HDV_HOST* h, auto*, auto*, auto*, auto*, auto*, auto*) { *h = nullptr; }},
    {"unknown host", HDV_E_HANDLE,
     [](HDV_HOST* h, auto*, auto*, auto*, auto*, auto*, auto*) { *h = reinterpret_cast<HDV_HOST>(0x77); }},
    {"undefined type", HDV_E_INVALIDARG,
     [](auto*, HDV_DEVICE_TYPE* t, auto*, auto*, auto*, auto*, auto*) { *t = HdvDeviceTypeUndefined; }},
    {"null class id", HDV_E_POINTER, [](auto*, auto*, const GUID** c, auto*, auto*, auto*, auto*) { *c = nullptr; }},
    {"null instance id", HDV_E_POINTER,
     [](auto*, auto*, auto*, const GUID** i, auto*, auto*, auto*) { *i = nullptr; }},
    {"null table", HDV_E_POINTER,
     [](auto*, auto*, auto*, auto*, auto*, const void** p, auto*) { *p = nullptr; }},
    {"version 0", HDV_E_INVALIDARG,
     [](auto*, auto*, auto*, auto*, HDV_PCI_DEVICE_INTERFACE* t, auto*, auto*) {
       t->Version = HdvPciDeviceInterfaceVersionInvalid;
     }},
    {"version 2", HDV_E_INVALIDARG,
     [](auto*, auto*, auto*, auto*, HDV_PCI_DEVICE_INTERFACE* t, auto*, auto*) {
       t->Version = static_cast<HDV_PCI_INTERFACE_VERSION>(2);
     }},
    {"null Initialize", HDV_E_INVALIDARG,
     [](auto*, auto*, auto*, auto*, HDV_PCI_DEVICE_INTERFACE* t, auto*, auto*) { t->Initialize = nullptr; }},
    {"null GetDetails", HDV_E_INVALIDARG,
     [](auto*, auto*, auto*, auto*, HDV_PCI_DEVICE_INTERFACE* t, auto*, auto*) { t->GetDetails = nullptr; }},
    {"null WriteInterceptedMemory", HDV_E_INVALIDARG,
     [](auto*, auto*, auto*, auto*, HDV_PCI_DEVICE_INTERFACE* t, auto*, auto*) {
       t->WriteInterceptedMemory = nullptr;
     }},
    {"null out handle", HDV_E_POINTER,
     [](auto*, auto*, auto*, auto*, auto*, auto*, HDV_DEVICE** o) { *o = nullptr; }},
};

TEST_F(DeviceInstanceTest, RefusesBadCreationArgumentsWithoutCreatingAnything) {
  for (const BadCreation& bad : kBadCreations) {
    HDV_HOST host = host_;
    HDV_DEVICE_TYPE type = HdvDeviceTypePCI;
    const GUID* class_id = &kClassId;
    const GUID* instance_id = &kInstanceB;
    HDV_PCI_DEVICE_INTERFACE table = FakeDevice::kTable;
    const void* table_pointer = &table;
    HDV_DEVICE created = nullptr;
    HDV_DEVICE* out = &created;
    bad.spoil(&host, &type, &class_id, &instance_id, &table, &table_pointer, &out);
    EXPECT_EQ(HdvCreateDeviceInstance(host, type, class_id, instance_id, table_pointer, &fake_, out), bad.expected)
        << bad.name;
    EXPECT_EQ(created, nullptr) << bad.name;
    EXPECT_EQ(HdvSimDeviceCount(), 1u) << bad.name;
  }
}

TEST_F(DeviceInstanceTest, HostTeardownMakesItsInstancesNonFunctionalWithoutCallbacks) {
  TestSection section(HDV_PAGE_SIZE);
  ASSERT_EQ(MapFirstPage(section.handle()), HDV_S_OK);
  ASSERT_EQ(HdvTeardownDeviceHost(host_), HDV_S_OK);

  HdvSimDeviceInfo info{};
  ASSERT_EQ(HdvSimGetDeviceInfo(device_, &info), HDV_S_OK);
  EXPECT_EQ(info.functional, 0);
  EXPECT_TRUE(fake_.Calls().empty()) << "teardown calls no device callback";
  EXPECT_EQ(HdvSimTotalRangeCount(), 0u) << "its ranges end";
  uint8_t byte = 0;
  void* aperture = nullptr;
  EXPECT_EQ(HdvReadGuestMemory(device_, 0, 1, &byte), HDV_E_NOT_READY);
  EXPECT_EQ(HdvWriteGuestMemory(device_, 0, 1, &byte), HDV_E_NOT_READY);
  EXPECT_EQ(HdvCreateGuestMemoryAperture(device_, 0, 1, 0, &aperture), HDV_E_NOT_READY);
  EXPECT_EQ(HdvDeliverGuestInterrupt(device_, 0xFEE00000, 1), HDV_E_NOT_READY);
  EXPECT_EQ(HdvDestroySectionBackedMmioRange(device_, HDV_PCI_BAR0, 0), HDV_E_NOT_READY);
  EXPECT_EQ(HdvSimPowerOn(device_), HDV_E_NOT_READY);
  EXPECT_EQ(HdvSimDeviceCount(), 1u) << "the instance is still counted";

  FakeDevice later;
  HDV_DEVICE none = nullptr;
  EXPECT_EQ(CreateInstance(later, kInstanceB, &none), HDV_E_HANDLE) << "on a torn-down host";
}

}  // namespace
}  // namespace hdvsim::testing
