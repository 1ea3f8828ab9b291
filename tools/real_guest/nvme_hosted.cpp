// The NVMe example as a real guest's disk: created and registered as any host would, then judged
// by what the guest left in the namespace and whether its driver shut the controller down.
#include <memory>
#include <vector>

#include <libostrel/nvme/file_backend.h>
#include <libostrel/nvme/memory_backend.h>

#include <fstream>
#include <string>

#include "hosted_device.h"
#include "nvme_contract.h"
#include "nvme_device.h"

namespace real_guest {
namespace {

constexpr LibOstrelGuid kInstanceId = {0x0e57d3a0, 0x4e56, 0x4d45, {0x80, 0x04, 0, 0, 0, 0, 0, 1}};
constexpr uint64_t kBlockSize = ::nvme::MemoryBackend::kBlockSize;

class NvmeHosted final : public HostedDevice {
 public:
  bool UseNamespaceFile(const std::string& path) override {
    namespace_file_ = path;
    return true;
  }

  HDV_DEVICE Register() override {
    auto created = CreateDevice();
    if (!created.ok()) {
      Say("host", "creating the NVMe device failed (%s)", created.status().name());
      return nullptr;
    }
    device_ = std::move(created).value();
    Say("host", "NVMe controller with a %llu MiB namespace in %s",
        static_cast<unsigned long long>(nvme::kNamespaceBytes >> 20),
        namespace_file_.empty() ? "memory" : ("the file " + namespace_file_ + " (file backend, io_uring)").c_str());
    return HdvSimFindDevice(device_->device().handle());
  }

  bool Verdict() override {
    std::vector<uint8_t> expected(nvme::kPatternBytes);
    nvme::FillPattern(expected.data(), expected.size());
    std::vector<uint8_t> stored(nvme::kPatternBytes);
    if (::nvme::StorageBackend* memory = device_->storage(); memory != nullptr) {
      memory->Read(nvme::kPatternOffset / kBlockSize, stored);
    } else {
      std::ifstream file(namespace_file_, std::ios::binary);
      file.seekg(static_cast<std::streamoff>(nvme::kPatternOffset));
      file.read(reinterpret_cast<char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
    }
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
  // The device over the namespace in memory, or in the file through the file backend.
  libostrel::kit::Result<std::unique_ptr<::nvme::NvmeDevice>> CreateDevice() {
    static int compute_system;  // any non-null value stands for the VM under the simulator
    constexpr uint64_t kBlocks = nvme::kNamespaceBytes / kBlockSize;
    if (namespace_file_.empty()) {
      return ::nvme::NvmeDevice::Create(&compute_system, kInstanceId, std::make_unique<::nvme::MemoryBackend>(kBlocks));
    }
    auto file = ::nvme::FileBackend::Open(namespace_file_, kBlocks);
    if (file == nullptr) {
      Say("host", "cannot open %s as the namespace", namespace_file_.c_str());
      return libostrel::kit::Code::InvalidArgument;
    }
    return ::nvme::NvmeDevice::Create(&compute_system, kInstanceId, std::move(file));
  }

  std::string namespace_file_;  // empty: the namespace in memory
  std::unique_ptr<::nvme::NvmeDevice> device_;
};

}  // namespace

std::unique_ptr<HostedDevice> MakeNvmeDevice() { return std::make_unique<NvmeHosted>(); }

}  // namespace real_guest
