// A device host on the installed C++ device kit that links nothing else (not the simulator's
// control API): the library itself must find the HDV module, on Linux the simulator installed
// beside libostrel.so, with no search path set.
#include <libostrel/kit/kit.h>

#include <cstdio>
#include <utility>

namespace kit = libostrel::kit;

namespace {

int failures = 0;

void Check(const kit::Status& status, const char* what) {
  std::printf("%s: %s (%s)\n", status.ok() ? "ok" : "FAILED", what, status.name());
  if (!status.ok()) ++failures;
}

}  // namespace

int main() {
  static int compute_system;  // any non-null value stands for the VM with the simulator
  const LibOstrelGuid class_id = {0x6c1b0a3e, 0x21d4, 0x4f57, {0x9a, 0x12, 0, 0, 0, 0, 0, 0x01}};
  const LibOstrelGuid instance_id = {0x6c1b0a3e, 0x21d4, 0x4f57, {0x9a, 0x12, 0, 0, 0, 0, 0, 0x02}};

  auto created = kit::Device::Create(&compute_system, class_id, instance_id);
  Check(created.status(), "a device is created: the library found the simulator as vmdevicehost");
  if (!created.ok()) return 1;
  {
    kit::Device device = std::move(created).value();
    const kit::Bar bars[] = {kit::Bar::Memory32(0, 4096)};
    kit::CapabilityChain capabilities;
    Check(device.Config().SetIdentity({.vendor_id = 0x1AF4, .device_id = 0x10F1}), "the identity is set");
    Check(device.Config().DeclareBars(bars), "BAR 0 is declared");
    Check(capabilities.AddMsi(), "the MSI capability is built");
    Check(device.Config().Apply(capabilities), "the capability list is written");
    kit::Callbacks model;
    Check(device.Register(model), "the device registers with HDV");
  }
  LibOstrelDeleteDeviceHost();
  std::printf("kit host: %s\n", failures == 0 ? "all checks passed" : "checks failed");
  return failures == 0 ? 0 : 1;
}
