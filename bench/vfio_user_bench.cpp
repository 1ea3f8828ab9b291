// A real VM's guest accesses as they reach a device: a REGION_READ round trip over the
// vfio-user socket to a library device's intercepted BAR 0 and to its config space, beside the
// same BAR read issued straight to the simulator (the baseline: what the socket, the framing
// and the dispatch add). Linux only, as the server is.
#if defined(__linux__)
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "bench_process.h"
#include "client.h"
#include "hdvsim_vfio_user.h"
#include "register_file_handlers.h"

namespace libostrel::bench {
namespace {

namespace vu = hdvsim::vfio_user;

// A registered library device with a 4 KiB BAR 0 answered by the register file, powered on by
// a vfio-user connection whose client end the benchmark holds, past the version handshake.
class ServedDevice {
 public:
  ServedDevice() {
    LibOstrelPciDevSetBaseAddressRaw(device_.get(), 0, 0xFFFFF000);
    if (LibOstrelPciDevMMIOIoRegionOpRegister(device_.get(), 0, &RegisterFileWrite, &RegisterFileRead, &registers_) !=
            LibOstrelStatusSuccess ||
        !device_.Register()) {
      return;
    }
    instance_ = HdvSimFindDevice(device_.get());
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    client_ = pair[0];
    if (HdvSimVfioUserServeSocket(instance_, pair[1], &server_) < 0) return;
    ok_ = RoundTrip(vu::testing::VersionCommand(), nullptr, 0);
  }
  ~ServedDevice() {
    if (client_ >= 0) ::close(client_);
    HdvSimVfioUserClose(server_);
  }

  bool ok() const { return ok_; }
  HDV_DEVICE instance() const { return instance_; }

  // One request out, its whole reply in; data gets the bytes after the reply's access header.
  bool RoundTrip(const vu::Message& request, void* data, size_t length) {
    const std::vector<uint8_t> bytes = vu::testing::Bytes(request);
    if (::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
    vu::Header header{};
    if (::recv(client_, &header, sizeof(header), MSG_WAITALL) != sizeof(header)) return false;
    if ((header.flags & vu::kFlagError) != 0 || header.size < sizeof(header)) return false;
    reply_.resize(header.size - sizeof(header));
    if (!reply_.empty() &&
        ::recv(client_, reply_.data(), reply_.size(), MSG_WAITALL) != static_cast<ssize_t>(reply_.size())) {
      return false;
    }
    if (length != 0) std::memcpy(data, reply_.data() + sizeof(vu::RegionAccessPayload), length);
    return true;
  }

 private:
  // First, so the library and the simulator are clean before the device is made.
  struct CleanProcess {
    CleanProcess() { ResetProcessState(); }
  } clean_;
  ScopedDevice device_;
  RegisterFile registers_{};
  HDV_DEVICE instance_ = nullptr;
  HdvSimVfioUserServer* server_ = nullptr;
  int client_ = -1;
  std::vector<uint8_t> reply_;
  bool ok_ = false;
};

void ReadOverSocket(benchmark::State& state, uint32_t region, uint64_t offset) {
  ServedDevice served;
  if (!served.ok()) {
    state.SkipWithError("the device could not be served");
    return;
  }
  const vu::Message request = vu::testing::RegionCommand(vu::kRegionRead, region, offset, 4);
  uint32_t value = 0;
  for (auto _ : state) {
    if (!served.RoundTrip(request, &value, sizeof(value))) {
      state.SkipWithError("a round trip failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
}

void BM_VfioUserBarReadRoundTrip(benchmark::State& state) { ReadOverSocket(state, 0, kScratchOffset); }
void BM_VfioUserConfigReadRoundTrip(benchmark::State& state) { ReadOverSocket(state, vu::kConfigRegion, 0x00); }

// The baseline: the same intercepted read, issued by the simulator's guest side in-process.
void BM_SimulatorBarRead(benchmark::State& state) {
  ServedDevice served;
  if (!served.ok()) {
    state.SkipWithError("the device could not be served");
    return;
  }
  uint32_t value = 0;
  for (auto _ : state) {
    if (HdvSimBarRead(served.instance(), 0, kScratchOffset, sizeof(value), &value) < 0) {
      state.SkipWithError("the read failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
}

BENCHMARK(BM_SimulatorBarRead);
BENCHMARK(BM_VfioUserBarReadRoundTrip);
BENCHMARK(BM_VfioUserConfigReadRoundTrip);

}  // namespace
}  // namespace libostrel::bench
#endif
