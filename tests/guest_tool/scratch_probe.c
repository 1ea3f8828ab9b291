/* scratch_probe.c: runs in the guest. Finds the scratch device in sysfs, enables it, maps its
 * BAR 0 and uses both registers. Exit status 0 when everything held. */
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "scratch_device.h"

static unsigned long read_hex(const char* folder, const char* name) {
  char path[512];
  char text[32] = {0};
  snprintf(path, sizeof path, "%s/%s", folder, name);
  FILE* file = fopen(path, "r");
  if (file == NULL) return 0;
  if (fgets(text, sizeof text, file) == NULL) text[0] = 0;
  fclose(file);
  return strtoul(text, NULL, 16);
}

static int write_text(const char* folder, const char* name, const char* text) {
  char path[512];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  const int fd = open(path, O_WRONLY);
  const int ok = fd >= 0 && write(fd, text, strlen(text)) == (ssize_t)strlen(text);
  if (fd >= 0) close(fd);
  return ok;
}

int main(void) {
  char folder[512] = {0};
  DIR* devices = opendir("/sys/bus/pci/devices");
  struct dirent* entry;
  while (devices != NULL && (entry = readdir(devices)) != NULL) {
    char candidate[512];
    snprintf(candidate, sizeof candidate, "/sys/bus/pci/devices/%s", entry->d_name);
    if (read_hex(candidate, "vendor") == SCRATCH_VENDOR_ID && read_hex(candidate, "device") == SCRATCH_DEVICE_ID) {
      snprintf(folder, sizeof folder, "%s", candidate);
    }
  }
  if (devices != NULL) closedir(devices);
  if (folder[0] == 0) {
    printf("probe: FAILED: no device %04x:%04x on the bus\n", SCRATCH_VENDOR_ID, SCRATCH_DEVICE_ID);
    return 1;
  }
  printf("probe: the device is %s\n", folder);
  /* Without a driver, nothing has turned memory decoding on. */
  if (!write_text(folder, "enable", "1")) {
    printf("probe: FAILED: cannot enable the device\n");
    return 1;
  }
  char path[600];
  snprintf(path, sizeof path, "%s/resource0", folder);
  const int fd = open(path, O_RDWR | O_SYNC);
  volatile uint32_t* bar = fd < 0 ? MAP_FAILED : mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (bar == MAP_FAILED) {
    printf("probe: FAILED: cannot map BAR 0\n");
    return 1;
  }
  const uint32_t id = bar[SCRATCH_REG_ID / 4];
  bar[SCRATCH_REG_SCRATCH / 4] = SCRATCH_GUEST_VALUE;
  const uint32_t scratch = bar[SCRATCH_REG_SCRATCH / 4];
  printf("probe: identity 0x%08x, scratch 0x%08x after writing 0x%08x\n", (unsigned)id, (unsigned)scratch,
         (unsigned)SCRATCH_GUEST_VALUE);
  return id == SCRATCH_ID_VALUE && scratch == SCRATCH_GUEST_VALUE ? 0 : 1;
}
