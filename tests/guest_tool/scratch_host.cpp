// scratch_host.cpp: serves the scratch device to a real VM over vfio-user, waits until the VM has
// come and gone (or SIGTERM/SIGINT), and judges what the guest left.
//
//   scratch_host SOCKET_PATH
#include <hdvsim_vfio_user.h>

#include <signal.h>
#include <time.h>

#include <cstdio>

#include "scratch_model.h"

extern "C" {
#include "scratch_device.h"
}

namespace {

int failures = 0;

void Check(bool held, const char* what) {
  std::printf("host: %s: %s\n", held ? "ok" : "FAILED", what);
  if (!held) ++failures;
}

// Serves the device until the VM has come and gone, then checks it.
int Serve(const char* socket_path) {
  // Blocked before any thread starts, so every thread inherits the mask and the signals wait
  // until main takes them: the server is closed in order, never from a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  static int vm;  // the simulator takes any non-null VM handle
  const LibOstrelGuid class_id = {0x0e575c7a, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
  const LibOstrelGuid instance_id = {0x0e575c7a, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
  auto created = scratch::CreateDevice(&vm, class_id, instance_id);
  if (!created.ok()) {
    std::printf("host: no device (%s): is the simulator (libvmdevicehost.so) found?\n", created.status().name());
    return 1;
  }
  scratch::kit::Device device = std::move(created).value();
  scratch::Model model(device);
  if (const scratch::kit::Status s = device.Register(model); !s.ok()) {
    std::printf("host: registering the device failed (%s)\n", s.name());
    return 1;
  }

  // The library gives HDV the device as its context.
  HdvSimVfioUserServer* server = nullptr;
  if (HdvSimVfioUserListen(HdvSimFindDevice(device.handle()), socket_path, &server) < 0) {
    std::printf("host: cannot listen on %s\n", socket_path);
    return 1;
  }
  std::printf("host: listening on %s\n", socket_path);
  std::fflush(stdout);
  bool served = false;
  int stop_signal = 0;
  while (!served && stop_signal <= 0) {
    const timespec now = {0, 0};
    served = HdvSimVfioUserWaitForConnections(server, 1, 100) >= 0;
    if (!served) stop_signal = sigtimedwait(&stop_signals, nullptr, &now);
  }
  HdvSimVfioUserStats stats{};
  (void)HdvSimVfioUserGetStats(server, &stats);
  HdvSimVfioUserClose(server);  // ends a connection still open: the VM's power-off

  if (!served) std::printf("host: stopped by signal %d before the VM had come and gone\n", stop_signal);
  std::printf("host: %u starts, %u device resets asked, %u MSIs sent (%u delivered, %u refused by the server)\n",
              model.starts(), stats.device_resets, model.interrupts_sent(), stats.interrupts_delivered,
              stats.interrupts_refused);
  Check(served, "the VM came and went");
  Check(model.mark() == SCRATCH_REBOOTED_MARK && model.scratch() == SCRATCH_AFTER_REBOOT_VALUE,
        "the guest rebooted and used the registers after it");
  Check(model.interrupts_sent() >= 2, "an MSI went out in each boot");
  // The guest's last configuration write left the status half zero; the stop at the power-off
  // must have restored the bits real hardware keeps.
  const auto status = device.Config().Read<uint16_t>(0x06);
  const auto pointer = device.Config().Read<uint8_t>(0x34);
  Check(status.ok() && (*status & 0x10) != 0, "the image's status register announces the capability list");
  Check(pointer.ok() && *pointer == SCRATCH_PM_OFFSET, "0x34 points at the first capability");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    return 2;
  }
  const int status = Serve(argv[1]);  // the device is gone when it returns
  LibOstrelDeleteDeviceHost();
  std::printf("host: verdict: %s\n", status == 0 ? "PASS" : "FAIL");
  return status;
}
