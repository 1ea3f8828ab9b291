// Registration with HDV, on_registered under the device mutex, and the life-cycle callbacks.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/pci_device.h"
#include "support/callback_table_guest.h"
#include "support/device_fixture.h"
#include "support/log_capture.h"

namespace libostrel::testing {
namespace {

constexpr HRESULT kRefused = static_cast<HRESULT>(0x80070005);

class RegistrationTest : public DeviceTest {};

TEST_F(RegistrationTest, RecordOfAnotherSizeIsRefused) {
  LogCapture log(4);
  for (const uint32_t size : {0u, 59u, 61u}) {
    SCOPED_TRACE(size);
    LibOstrelRegisterDesc desc = MakeDesc();
    desc.size = size;
    EXPECT_EQ(LibOstrelPciDevRegister(device_, &desc, nullptr), LibOstrelStatusInvalidArgument);
  }
  EXPECT_EQ(LibOstrelPciDevRegister(device_, nullptr, nullptr), LibOstrelStatusInvalidArgument);
  EXPECT_EQ(HdvSimJournalCountOf("HdvCreateDeviceInstance"), 0u);
  EXPECT_TRUE(log.lines().empty());
}

void NoOpRegistered(LibOstrelPciDev*, void*, uint8_t*) {}
void NoOpUnregistered(LibOstrelPciDev*, void*) {}

TEST_F(RegistrationTest, SuccessLogsTheInfoLineAndTheRegisterLine) {
  LogCapture log(4);
  int context = 0;
  const LibOstrelRegisterDesc desc = MakeDesc(&NoOpRegistered, &NoOpUnregistered, -42);
  ASSERT_EQ(LibOstrelPciDevRegister(device_, &desc, &context), LibOstrelStatusSuccess);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, LibOstrelLogLevelInfo);
  EXPECT_EQ(lines[0].text, L"[libostrel] RegisterDevice success");
  EXPECT_EQ(lines[1].level, LibOstrelLogLevelDebug);
  EXPECT_EQ(lines[1].text,
            Format(L"[libostrel] LibOstrelPciDevRegister was called, pci instance(%p) context(%p) hdv_device(%d,%p,%p)",
                   static_cast<void*>(device_), static_cast<void*>(&context), -42,
                   reinterpret_cast<void*>(&NoOpRegistered), reinterpret_cast<void*>(&NoOpUnregistered)));
}

struct RegisteredCall {
  int calls = 0;
  LibOstrelPciDev* device = nullptr;
  uint8_t* image = nullptr;
  HDV_DEVICE hdv_at_call = nullptr;
  uint32_t vendor_read_back = 0;
};

void RecordRegistered(LibOstrelPciDev* device, void* context, uint8_t* image) {
  auto* call = static_cast<RegisteredCall*>(context);
  ++call->calls;
  call->device = device;
  call->image = image;
  call->hdv_at_call = PciDevice::FromHandle(device)->hdv_device();
  // The device mutex is recursive: the accessors of the same device work in here.
  image[0] = 0x34;
  image[1] = 0x12;
  uint16_t vendor = 0;
  LibOstrelPciDevGetConfigWord(device, 0, &vendor);
  LibOstrelPciDevSetDeviceId(device, 0xBEEF);
  call->vendor_read_back = vendor;
}

TEST_F(RegistrationTest, OnRegisteredRunsOnceAfterTheHandleIsSetWithTheDevicesImage) {
  RegisteredCall call;
  const HDV_DEVICE hdv = Register(MakeDesc(&RecordRegistered), &call);
  ASSERT_NE(hdv, nullptr);
  EXPECT_EQ(call.calls, 1);
  EXPECT_EQ(call.device, device_);
  EXPECT_EQ(call.hdv_at_call, hdv);
  EXPECT_EQ(call.vendor_read_back, 0x1234u);
  uint32_t id = 0;
  ASSERT_EQ(LibOstrelPciDevGetConfigDWord(device_, 0, &id), LibOstrelStatusSuccess);
  EXPECT_EQ(id, 0xBEEF1234u);
  // The image the callback saw is the one the guest reads.
  uint32_t guest_id = 0;
  ASSERT_EQ(HdvSimConfigRead(hdv, 0, &guest_id), HDV_S_OK);
  EXPECT_EQ(guest_id, 0xBEEF1234u);
}

// While on_registered runs, HDV's configuration reads on other threads wait for it.
TEST_F(RegistrationTest, ConfigurationReadsWaitForOnRegistered) {
  struct Context {
    std::atomic<bool> in_callback{false};
    std::atomic<bool> release{false};
  } context;
  LibOstrelRegisteredFn hold = [](LibOstrelPciDev*, void* ctx, uint8_t* image) {
    auto* c = static_cast<Context*>(ctx);
    c->in_callback = true;
    while (!c->release.load()) std::this_thread::yield();
    image[0] = 0xAB;  // written before the waiting read may run
  };
  std::thread registering([&] { Register(MakeDesc(hold), &context); });
  while (!context.in_callback.load()) std::this_thread::yield();
  uint32_t value = 0;
  std::atomic<bool> reader_started{false};
  std::thread reader([&] {
    reader_started = true;
    TableConfigRead(device_, 0, &value);
  });
  while (!reader_started.load()) std::this_thread::yield();
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();  // give an unguarded read time to slip in
  context.release = true;
  registering.join();
  reader.join();
  EXPECT_EQ(value & 0xFF, 0xABu) << "a configuration read ran inside on_registered";
}

TEST_F(RegistrationTest, RefusalLogsItsLineSkipsOnRegisteredAndStillUnregistersAtDeletion) {
  LogCapture log(4);
  ASSERT_EQ(HdvSimInjectFault("HdvCreateDeviceInstance", kRefused, 1), HDV_S_OK);
  RegisteredCall call;
  static int unregistered = 0;
  unregistered = 0;
  LibOstrelRegisterDesc desc = MakeDesc(&RecordRegistered, [](LibOstrelPciDev*, void*) { ++unregistered; });
  EXPECT_EQ(LibOstrelPciDevRegister(device_, &desc, &call), LibOstrelStatusRegisterFailed);
  EXPECT_EQ(call.calls, 0);
  EXPECT_EQ(PciDevice::FromHandle(device_)->hdv_device(), nullptr);
  ExpectOnlyLine(log.lines(), LibOstrelLogLevelError, Format(L"[libostrel] HdvCreateDeviceInstance failed(0x%x), hdv_device_host(%p)",
                                  static_cast<unsigned>(kRefused), PciDevice::FromHandle(device_)->device_host()));
  LibOstrelDeletePciDev(device_);
  device_ = nullptr;
  EXPECT_EQ(unregistered, 1);
}

TEST_F(RegistrationTest, SecondRegistrationAsksHdvAgainWhichRefusesTheSameInstance) {
  Register();
  const LibOstrelRegisterDesc desc = MakeDesc();
  EXPECT_EQ(LibOstrelPciDevRegister(device_, &desc, nullptr), LibOstrelStatusRegisterFailed);
  EXPECT_EQ(HdvSimJournalCountOf("HdvCreateDeviceInstance"), 2u);
}

// The refused second registration has still replaced the stored on_unregistered and context:
// deletion calls the second pair only.
TEST_F(RegistrationTest, RefusedSecondRegistrationReplacesTheUnregisteredCallbackAndContext) {
  static std::vector<std::pair<std::string, void*>> calls;
  calls.clear();
  const LibOstrelUnregisteredFn first = [](LibOstrelPciDev*, void* context) { calls.emplace_back("first", context); };
  const LibOstrelUnregisteredFn second = [](LibOstrelPciDev*, void* context) { calls.emplace_back("second", context); };
  int first_context = 0;
  int second_context = 0;
  Register(MakeDesc(nullptr, first), &first_context);
  const LibOstrelRegisterDesc again = MakeDesc(nullptr, second);
  ASSERT_EQ(LibOstrelPciDevRegister(device_, &again, &second_context), LibOstrelStatusRegisterFailed);
  LibOstrelDeletePciDev(device_);
  device_ = nullptr;
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, void*>>{{"second", &second_context}}));
}

// ---- Life cycle ----

struct LifeCycleTrace {
  std::vector<std::string> events;
  void* context_seen = nullptr;
};
void TraceStart(LibOstrelPciDev*, void* context) {
  static_cast<LifeCycleTrace*>(context)->events.push_back("start");
}
void TraceStop(LibOstrelPciDev*, void* context) { static_cast<LifeCycleTrace*>(context)->events.push_back("stop"); }

TEST_F(RegistrationTest, PowerCycleLogsEachCallbackAndRunsStartAndStop) {
  const HDV_DEVICE hdv = Register();
  LifeCycleTrace trace;
  ASSERT_EQ(LibOstrelPciDevLifeCycleOpRegister(device_, &TraceStart, nullptr, &TraceStop, &trace),
            LibOstrelStatusSuccess);
  LogCapture log(3);
  ASSERT_EQ(HdvSimPowerOn(hdv), HDV_S_OK);
  ASSERT_EQ(HdvSimPowerOff(hdv), HDV_S_OK);
  EXPECT_EQ(trace.events, (std::vector<std::string>{"start", "stop"}));
  const auto texts = log.texts();
  const std::vector<std::wstring> expected_order = {
      L"[libostrel] Initialize the emulated device", L"[libostrel] start the emulated device",
      L"[libostrel] stop the emulated device", L"[libostrel] Teardown the emulated device"};
  size_t next = 0;
  for (const auto& text : texts)
    if (next < expected_order.size() && text == expected_order[next]) ++next;
  EXPECT_EQ(next, expected_order.size()) << "life-cycle lines missing or out of order";
}

TEST_F(RegistrationTest, CallbacksWithoutARecordOnlyLog) {
  auto* const table = PciDevice::callback_table();
  LogCapture log(3);
  EXPECT_EQ(table->Initialize(device_), HDV_S_OK);
  EXPECT_EQ(table->SetConfiguration(device_, 3, nullptr), HDV_S_OK);
  EXPECT_EQ(table->Start(device_), HDV_S_OK);
  table->Stop(device_);
  table->Teardown(device_);
  EXPECT_EQ(log.texts(), (std::vector<std::wstring>{
                             L"[libostrel] Initialize the emulated device", L"[libostrel] start the emulated device",
                             L"[libostrel] stop the emulated device", L"[libostrel] Teardown the emulated device"}));
}

TEST_F(RegistrationTest, UnregisteringOrStoringNullsLeavesNothingToCall) {
  auto* const table = PciDevice::callback_table();
  LifeCycleTrace trace;
  LibOstrelLifeCycleFn first_write = [](LibOstrelPciDev*, void* context) {
    static_cast<LifeCycleTrace*>(context)->events.push_back("first_write");
  };
  const uint8_t byte = 1;

  ASSERT_EQ(LibOstrelPciDevLifeCycleOpRegister(device_, &TraceStart, first_write, &TraceStop, &trace),
            LibOstrelStatusSuccess);
  ASSERT_EQ(LibOstrelPciDevLifeCycleOpUnregister(device_), LibOstrelStatusSuccess);
  table->Start(device_);
  table->Stop(device_);
  table->WriteInterceptedMemory(device_, HDV_PCI_BAR0, 0, 1, &byte);

  ASSERT_EQ(LibOstrelPciDevLifeCycleOpRegister(device_, &TraceStart, first_write, &TraceStop, &trace),
            LibOstrelStatusSuccess);
  ASSERT_EQ(LibOstrelPciDevLifeCycleOpRegister(device_, nullptr, nullptr, nullptr, &trace), LibOstrelStatusSuccess);
  table->Start(device_);
  table->Stop(device_);
  EXPECT_TRUE(trace.events.empty());
}

TEST_F(RegistrationTest, ThrowingStartCallbackDoesNotUnwindIntoHdv) {
  LibOstrelLifeCycleFn throwing = [](LibOstrelPciDev*, void*) { throw 7; };
  LibOstrelPciDevLifeCycleOpRegister(device_, throwing, nullptr, throwing, nullptr);
  auto* const table = PciDevice::callback_table();
  EXPECT_LT(table->Start(device_), 0);
  table->Stop(device_);  // must return normally
}

}  // namespace
}  // namespace libostrel::testing
