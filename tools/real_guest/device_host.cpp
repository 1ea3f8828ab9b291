// The real-guest device host: creates a device on libostrel, with the HDV simulator serving its
// instance to a real VM over vfio-user, waits for the VM to come and go, and prints a verdict.
//
//   real_guest_host --device NAME --socket PATH [--connections N] [--timeout SECONDS]
//                   [--inject-fault ENTRY]   (the first call of that HDV entry fails)
//                   [--namespace-file PATH]  (the NVMe device's namespace in this file, not in memory)
//
// It prints "host: listening on PATH" once a VM may connect. SIGTERM or SIGINT ends the wait:
// the server closes (ending a connection still open, which QEMU survives, unlike the death of
// the server's process) and the verdict follows as usual. Exit status 0 only when the VM
// connected and went away and the device's checks held.
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libostrel/libostrel.h>

#include "hdvsim_vfio_user.h"
#include "hosted_device.h"

namespace {

using real_guest::Say;

struct Options {
  std::string device = "sample";
  std::string socket;
  uint32_t connections = 1;
  uint32_t timeout_seconds = 600;
  std::string faulty_entry;
  std::string namespace_file;
};

bool Parse(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--device") {
      options->device = value;
    } else if (name == "--socket") {
      options->socket = value;
    } else if (name == "--connections") {
      options->connections = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    } else if (name == "--inject-fault") {
      options->faulty_entry = value;
    } else if (name == "--namespace-file") {
      options->namespace_file = value;
    } else if (name == "--timeout") {
      options->timeout_seconds = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !options->socket.empty() && options->connections > 0;
}

void OnLibraryLine(uint32_t level, const wchar_t* line) {
  if (level <= LibOstrelLogLevelWarning) Say("library", "%ls", line);
}

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

// Waits until the VM has come and gone (true), the time is up or a stop signal came (false, with
// the signal or 0). The stop signals are blocked in every thread, so they wait as pending until
// taken here: no handler runs.
bool WaitForVm(HdvSimVfioUserServer* server, const Options& options, int* stop_signal) {
  const sigset_t signals = StopSignals();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  constexpr uint32_t kSliceMs = 100;
  for (;;) {
    if (HdvSimVfioUserWaitForConnections(server, options.connections, kSliceMs) >= 0) return true;
    const timespec now = {0, 0};
    const int taken = sigtimedwait(&signals, nullptr, &now);
    if (taken > 0) {
      *stop_signal = taken;
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s --device {%s} --socket PATH [--connections N] [--timeout SECONDS] [--inject-fault ENTRY]"
                 " [--namespace-file PATH]\n",
                 argv[0], real_guest::HostedDeviceNames().c_str());
    return 2;
  }
  const real_guest::HostedDeviceFactory make = real_guest::FindHostedDevice(options.device);
  if (make == nullptr) {
    std::fprintf(stderr, "real_guest_host: no device named %s (known: %s)\n", options.device.c_str(),
                 real_guest::HostedDeviceNames().c_str());
    return 2;
  }
  // Before any thread starts: the library's and the server's threads inherit the mask.
  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  LibOstrelRegisterLogFn(&OnLibraryLine);
  if (!options.faulty_entry.empty()) {
    if (HdvSimInjectFault(options.faulty_entry.c_str(), HDV_E_FAIL, 1) < 0) {
      std::fprintf(stderr, "real_guest_host: %s is not an HDV entry point\n", options.faulty_entry.c_str());
      return 2;
    }
    Say("host", "the first %s call will fail (0x%x)", options.faulty_entry.c_str(), static_cast<unsigned>(HDV_E_FAIL));
  }

  std::unique_ptr<real_guest::HostedDevice> device = make();
  if (!options.namespace_file.empty() && !device->UseNamespaceFile(options.namespace_file)) {
    std::fprintf(stderr, "real_guest_host: the %s device keeps no namespace in a file\n", options.device.c_str());
    return 2;
  }
  const HDV_DEVICE instance = device->Register();
  if (instance == nullptr) return 1;
  HdvSimVfioUserServer* server = nullptr;
  const HRESULT listening = HdvSimVfioUserListen(instance, options.socket.c_str(), &server);
  if (listening < 0) {
    Say("host", "cannot listen on %s (0x%x)", options.socket.c_str(), static_cast<unsigned>(listening));
    return 1;
  }
  Say("host", "listening on %s", options.socket.c_str());

  int stop_signal = 0;
  const bool served = WaitForVm(server, options, &stop_signal);
  if (stop_signal != 0) Say("host", "%s: closing the server", stop_signal == SIGTERM ? "SIGTERM" : "SIGINT");
  HdvSimVfioUserStats stats{};
  HdvSimVfioUserGetStats(server, &stats);
  HdvSimVfioUserClose(server);  // ends a connection still open: the VM's power-off
  Say("host", "%u connection(s) served: %u messages, %u error replies, %u device resets; MSI %u delivered, %u refused",
      stats.connections_ended, stats.messages, stats.error_replies, stats.device_resets, stats.interrupts_delivered,
      stats.interrupts_refused);

  bool held = served;
  if (!served && stop_signal == 0) Say("check", "FAILED: the VM did not come and go within %u s", options.timeout_seconds);
  if (!served && stop_signal != 0) Say("check", "FAILED: the VM had not come and gone when the signal came");
  const bool powered = stats.last_power_on >= 0;
  Say("check", "%s: every connection powered the device on (last 0x%x)", powered ? "ok" : "FAILED",
      static_cast<unsigned>(stats.last_power_on));
  held = held && powered;
  held = device->Verdict() && held;
  device.reset();
  LibOstrelDeleteDeviceHost();
  LibOstrelRegisterLogFn(nullptr);
  Say("host", "verdict: %s", held ? "PASS" : "FAIL");
  return held ? 0 : 1;
}
