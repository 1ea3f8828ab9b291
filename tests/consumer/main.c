/* A host program built against an installed libostrel: it makes one device, registers it with
 * the simulator, reads the identity back with the guest's configuration cycles and deletes it. */
#include <libostrel/libostrel.h>

#include "hdvsim.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

enum { kVendorId = 0x1AF4, kDeviceId = 0x10F0, kRevisionId = 0x07, kClassBase = 0x08, kClassSub = 0x80 };

static int failures = 0;

static void check(int ok, const char* what) {
  printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

static void print_log(uint32_t level, const wchar_t* message) {
  if (level <= LibOstrelLogLevelWarning) fprintf(stderr, "log %u: %ls\n", (unsigned)level, message);
}

int main(void) {
  static int compute_system; /* any non-null value stands for the VM with the simulator */
  const LibOstrelGuid class_id = {0x6c1b0a3e, 0x21d4, 0x4f57, {0x9a, 0x11, 0, 0, 0, 0, 0, 0x01}};
  const LibOstrelGuid instance_id = {0x6c1b0a3e, 0x21d4, 0x4f57, {0x9a, 0x11, 0, 0, 0, 0, 0, 0x02}};
  LibOstrelVersion version = {0, 0};
  LibOstrelPciDev* device = NULL;
  LibOstrelRegisterDesc desc;
  HDV_DEVICE guest_view;
  HdvSimDeviceInfo info;
  uint32_t dword = 0;

  LibOstrelRegisterLogFn(print_log);
  check(LibOstrelGetVersion(&version) == LibOstrelStatusSuccess && version.major == LIBOSTREL_VERSION_MAJOR &&
            version.minor == LIBOSTREL_VERSION_MINOR,
        "the installed library reports the installed header's version");

  if (LibOstrelNewPciDev(&device, &compute_system, &class_id, &instance_id) != LibOstrelStatusSuccess ||
      device == NULL) {
    check(0, "a device is created: the library found the simulator as vmdevicehost");
    return 1;
  }
  check(LibOstrelPciDevSetVendorId(device, kVendorId) == LibOstrelStatusSuccess &&
            LibOstrelPciDevSetDeviceId(device, kDeviceId) == LibOstrelStatusSuccess &&
            LibOstrelPciDevSetRevisionId(device, kRevisionId) == LibOstrelStatusSuccess &&
            LibOstrelPciDevSetClassBase(device, kClassBase) == LibOstrelStatusSuccess &&
            LibOstrelPciDevSetClassSub(device, kClassSub) == LibOstrelStatusSuccess,
        "the identity is set");

  memset(&desc, 0, sizeof desc);
  desc.size = sizeof desc;
  check(LibOstrelPciDevRegister(device, &desc, NULL) == LibOstrelStatusSuccess, "the device registers");

  /* The simulator knows the device by the context the library gave HDV: the device itself. */
  guest_view = HdvSimFindDevice(device);
  check(guest_view != NULL, "the simulator holds the registered device");
  if (guest_view != NULL) {
    check(HdvSimConfigRead(guest_view, 0, &dword) >= 0 && dword == ((uint32_t)kDeviceId << 16 | kVendorId),
          "the guest reads vendor and device id");
    check(HdvSimConfigRead(guest_view, 8, &dword) >= 0 &&
              dword == ((uint32_t)kClassBase << 24 | (uint32_t)kClassSub << 16 | kRevisionId),
          "the guest reads class and revision");
  }

  check(LibOstrelDeletePciDev(device) == LibOstrelStatusSuccess, "the device is deleted");
  LibOstrelDeleteDeviceHost();
  check(HdvSimHostCount() == 0, "deleting the device host tears down the simulator's host");
  if (guest_view != NULL) {
    check(HdvSimGetDeviceInfo(guest_view, &info) >= 0 && info.functional == 0,
          "the deleted device no longer answers the guest");
  }

  LibOstrelRegisterLogFn(NULL);
  printf("consumer: %s\n", failures == 0 ? "all checks passed" : "checks failed");
  return failures == 0 ? 0 : 1;
}
