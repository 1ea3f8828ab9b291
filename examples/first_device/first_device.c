/* first_device.c: the shortest complete libostrel host program. */
#include <libostrel/libostrel.h>

#include <stdio.h>
#include <string.h>

/* BAR 0 of the device: 4 KiB that the guest reads and writes through the callbacks below. */
static uint8_t bar0[4096];

static void print_log(uint32_t level, const wchar_t* message) {
  printf("log %u: %ls\n", (unsigned)level, message);
}

static int32_t on_read(LibOstrelPciDev* device, void* context, uint8_t bar_index, uint64_t offset,
                       uint8_t* data, uint32_t length) {
  (void)device;
  (void)context;
  (void)bar_index;
  if (offset <= sizeof bar0 && length <= sizeof bar0 - offset) memcpy(data, bar0 + offset, length);
  return 0;
}

static int32_t on_write(LibOstrelPciDev* device, void* context, uint8_t bar_index, uint64_t offset,
                        const uint8_t* data, uint32_t length) {
  (void)device;
  (void)context;
  (void)bar_index;
  if (offset <= sizeof bar0 && length <= sizeof bar0 - offset) memcpy(bar0 + offset, data, length);
  return 0;
}

int main(void) {
  /* On Windows: the VM's HCS_SYSTEM handle. The simulator accepts any non-null value. */
  static int compute_system;
  const LibOstrelGuid class_id = {0x0e57f157, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
  const LibOstrelGuid instance_id = {0x0e57f157, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
  LibOstrelPciDev* device = NULL;
  LibOstrelRegisterDesc desc;
  LibOstrelStatus status;

  LibOstrelRegisterLogFn(print_log);

  status = LibOstrelNewPciDev(&device, &compute_system, &class_id, &instance_id);
  if (status != LibOstrelStatusSuccess || device == NULL) {
    printf("no device (status %d): is vmdevicehost available?\n", (int)status);
    return 1;
  }

  /* Identity, and BAR 0 as 4 KiB of 32-bit memory: HDV reads the register as its sizing mask. */
  LibOstrelPciDevSetVendorId(device, 0x0E57);
  LibOstrelPciDevSetDeviceId(device, 0x0001);
  LibOstrelPciDevSetClassBase(device, 0x08);
  LibOstrelPciDevSetClassSub(device, 0x80);
  LibOstrelPciDevSetBaseAddress(device, 0, 0, 0, 0, 0xFFFFF000u);
  LibOstrelPciDevMMIOIoRegionOpRegister(device, 0, on_write, on_read, NULL);

  memset(&desc, 0, sizeof desc);
  desc.size = sizeof desc;
  status = LibOstrelPciDevRegister(device, &desc, NULL);
  printf("register: status %d\n", (int)status);

  /* A real host keeps the device registered while the VM runs, and deletes it after. */
  LibOstrelDeletePciDev(device);
  LibOstrelDeleteDeviceHost();
  return status == LibOstrelStatusSuccess ? 0 : 1;
}
