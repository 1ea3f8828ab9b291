// The sample DMA engine as a real guest's device: created and registered as any host would,
// then judged by what it saw: the guest's greeting in its BAR 2 window and its finished jobs.
#include <cstring>

#include "hosted_device.h"
#include "sample_contract.h"
#include "sample_device.h"

namespace real_guest {
namespace {

constexpr LibOstrelGuid kInstanceId = {0x0e57d3a0, 0x0002, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}};

class SampleHosted final : public HostedDevice {
 public:
  HDV_DEVICE Register() override {
    static int compute_system;  // any non-null value stands for the VM under the simulator
    libostrel::kit::Status status;
    device_ = ::sample::SampleDevice::Create(&compute_system, kInstanceId,
                                             [](const std::string& line) { Say("device", "%s", line.c_str()); },
                                             &status);
    if (device_ == nullptr) {
      Say("host", "creating the sample device failed (%s)", status.name());
      return nullptr;
    }
    status = device_->Register();
    if (!status.ok()) {
      Say("host", "registering the sample device failed (%s)", status.name());
      return nullptr;
    }
    // HDV knows the device by the library's handle, its context.
    return HdvSimFindDevice(device_->handle());
  }

  bool Verdict() override {
    bool held = true;
    const uint8_t* window = device_->window();
    const bool greeted = window != nullptr &&
                         std::memcmp(window + sample::kGreetingOffset, sample::kGreeting, sizeof(sample::kGreeting)) == 0;
    Say("check", "%s: the guest's write to BAR 2 at 0x%llx is in the host's window memory%s%s",
        greeted ? "ok" : "FAILED", static_cast<unsigned long long>(sample::kGreetingOffset), greeted ? ": " : "",
        greeted ? sample::kGreeting : "");
    held = held && greeted;
    const ::sample::SampleDevice::Observed seen = device_->observed();
    const bool worked = seen.starts >= 1 && seen.first_writes >= 1 && seen.jobs_finished >= sample::kJobs;
    Say("check", "%s: the device saw %u starts, %u stops, %u first writes and finished %u jobs", worked ? "ok" : "FAILED",
        seen.starts, seen.stops, seen.first_writes, seen.jobs_finished);
    held = held && worked;
    device_.reset();
    return held;
  }

 private:
  std::unique_ptr<::sample::SampleDevice> device_;
};

}  // namespace

std::unique_ptr<HostedDevice> MakeSampleDevice() { return std::make_unique<SampleHosted>(); }

}  // namespace real_guest
