// The NVMe example as a real guest's disk: created and registered as any host would, then judged
// by what the guest left in the namespace and whether its driver shut the controller down.
#include <memory>
#include <vector>

#include <libostrel/nvme/memory_backend.h>

#include "hosted_device.h"
#include "nvme_contract.h"
#include "nvme_device.h"

namespace real_guest {
namespace {

constexpr LibOstrelGuid kInstanceId = {0x0e57d3a0, 0x4e56, 0x4d45, {0x80, 0x04, 0, 0, 0, 0, 0, 1}};
constexpr uint64_t kBlockSize = ::nvme::MemoryBackend::kBlockSize;

class NvmeHosted final : public HostedDevice {
 public:
  HDV_DEVICE Register() override {
    static int compute_system;  // any non-null value stands for the VM under the simulator
    auto created = ::nvme::NvmeDevice::Create(
        &compute_system, kInstanceId, std::make_unique<::nvme::MemoryBackend>(nvme::kNamespaceBytes / kBlockSize));
    if (!created.ok()) {
      Say("host", "creating the NVMe device failed (%s)", created.status().name());
      return nullptr;
    }
    device_ = std::move(created).value();
    Say("host", "NVMe controller with a %llu MiB namespace in memory",
        static_cast<unsigned long long>(nvme::kNamespaceBytes >> 20));
    return HdvSimFindDevice(device_->device().handle());
  }

  bool Verdict() override {
    std::vector<uint8_t> expected(nvme::kPatternBytes);
    nvme::FillPattern(expected.data(), expected.size());
    std::vector<uint8_t> stored(nvme::kPatternBytes);
    device_->storage()->Read(nvme::kPatternOffset / kBlockSize, stored);
    const bool found = stored == expected;
    Say("check", "%s: the guest's %zu KiB pattern is in the namespace at %llu MiB", found ? "ok" : "FAILED",
        nvme::kPatternBytes / 1024, static_cast<unsigned long long>(nvme::kPatternOffset >> 20));
    const uint32_t shutdowns = device_->shutdowns();
    Say("check", "%s: the guest's driver shut the controller down before power-off (%u shutdowns)",
        shutdowns > 0 ? "ok" : "FAILED", shutdowns);
    const uint32_t resets = device_->function_resets();
    Say("check", "%s: the guest's reset through sysfs reached the function as a Function Level Reset (%u)",
        resets > 0 ? "ok" : "FAILED", resets);
    const bool quiet = device_->exceptions_caught() == 0;
    Say("check", "%s: no callback ended in an exception", quiet ? "ok" : "FAILED");
    device_.reset();
    return found && shutdowns > 0 && resets > 0 && quiet;
  }

 private:
  std::unique_ptr<::nvme::NvmeDevice> device_;
};

}  // namespace

std::unique_ptr<HostedDevice> MakeNvmeDevice() { return std::make_unique<NvmeHosted>(); }

}  // namespace real_guest
