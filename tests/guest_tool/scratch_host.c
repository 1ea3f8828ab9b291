/* scratch_host.c: a device host that serves one register device to a real VM over vfio-user,
 * waits until the VM has come and gone (or SIGTERM/SIGINT), and judges what the guest left.
 *
 *   scratch_host SOCKET_PATH
 */
#include <libostrel/libostrel.h>
#include "hdvsim_vfio_user.h"

#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "scratch_device.h"

static _Atomic uint32_t scratch; /* written on the server's thread, read by main at the end */

static int32_t on_read(LibOstrelPciDev* device, void* context, uint8_t bar_index, uint64_t offset,
                       uint8_t* data, uint32_t length) {
  (void)device;
  (void)context;
  (void)bar_index;
  const uint32_t value = offset == SCRATCH_REG_ID ? SCRATCH_ID_VALUE : offset == SCRATCH_REG_SCRATCH ? scratch : 0;
  memset(data, 0, length);
  memcpy(data, &value, length < sizeof value ? length : sizeof value);
  return 0;
}

static int32_t on_write(LibOstrelPciDev* device, void* context, uint8_t bar_index, uint64_t offset,
                        const uint8_t* data, uint32_t length) {
  (void)device;
  (void)context;
  (void)bar_index;
  if (offset == SCRATCH_REG_SCRATCH && length == sizeof(uint32_t)) {
    uint32_t value;
    memcpy(&value, data, sizeof value);
    scratch = value;
  }
  return 0;
}

int main(int argc, char** argv) {
  static int compute_system; /* the simulator takes any non-null VM handle */
  const LibOstrelGuid class_id = {0x0e575c7a, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
  const LibOstrelGuid instance_id = {0x0e575c7a, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
  LibOstrelPciDev* device = NULL;
  LibOstrelRegisterDesc desc;
  HdvSimVfioUserServer* server = NULL;
  sigset_t stop_signals;
  int stop_signal = 0;
  int served = 0;

  if (argc != 2) {
    fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    return 2;
  }
  /* Blocked before any thread starts, so every thread inherits the mask and the signals wait
   * until main takes them: the server is closed in order, never from a handler. */
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);

  if (LibOstrelNewPciDev(&device, &compute_system, &class_id, &instance_id) != LibOstrelStatusSuccess) {
    printf("host: no device: is the simulator (libvmdevicehost.so) found?\n");
    return 1;
  }
  LibOstrelPciDevSetVendorId(device, SCRATCH_VENDOR_ID);
  LibOstrelPciDevSetDeviceId(device, SCRATCH_DEVICE_ID);
  LibOstrelPciDevSetClassBase(device, 0x08);
  LibOstrelPciDevSetClassSub(device, 0x80);
  LibOstrelPciDevSetBaseAddress(device, 0, 0, 0, 0, 0xFFFFF000u);
  LibOstrelPciDevMMIOIoRegionOpRegister(device, 0, on_write, on_read, NULL);
  memset(&desc, 0, sizeof desc);
  desc.size = sizeof desc;
  if (LibOstrelPciDevRegister(device, &desc, NULL) != LibOstrelStatusSuccess) {
    printf("host: registering the device failed\n");
    return 1;
  }

  /* The library gives HDV the device as its context. */
  if (HdvSimVfioUserListen(HdvSimFindDevice(device), argv[1], &server) < 0) {
    printf("host: cannot listen on %s\n", argv[1]);
    return 1;
  }
  printf("host: listening on %s\n", argv[1]);
  fflush(stdout);
  while (!served && stop_signal <= 0) {
    const struct timespec now = {0, 0};
    served = HdvSimVfioUserWaitForConnections(server, 1, 100) >= 0;
    if (!served) stop_signal = sigtimedwait(&stop_signals, NULL, &now);
  }
  HdvSimVfioUserClose(server); /* ends a connection still open: the VM's power-off */

  const uint32_t seen = scratch;
  const int held = served && seen == SCRATCH_GUEST_VALUE;
  if (!served) printf("host: stopped by signal %d before the VM had come and gone\n", stop_signal);
  printf("host: the scratch register holds 0x%08x\n", (unsigned)seen);
  printf("host: verdict: %s\n", held ? "PASS" : "FAIL");
  LibOstrelDeletePciDev(device);
  LibOstrelDeleteDeviceHost();
  return held ? 0 : 1;
}
