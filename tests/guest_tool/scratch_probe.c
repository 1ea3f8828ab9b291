/* scratch_probe.c: runs in the guest, which has no driver for the device. Finds the scratch
 * device in sysfs, checks its capability list, enables it, uses its registers, sends an MSI,
 * writes the command register with the status half zero and resets the function through sysfs;
 * then asks for a reboot (exit status SCRATCH_PROBE_REBOOT), and in the second boot checks that
 * the function came back whole and writes the status half zero once more, for the host to
 * judge after the power-off. Exit status 0 when everything held, 1 otherwise. */
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "scratch_device.h"

static char folder[512];
static int config_fd = -1;
static volatile uint32_t* bar;
static int failures;

static void check(int held, const char* what) {
  printf("probe: %s: %s\n", held ? "ok" : "FAILED", what);
  if (!held) ++failures;
}

static unsigned long read_hex(const char* at, const char* name) {
  char path[600];
  char text[32] = {0};
  snprintf(path, sizeof path, "%s/%s", at, name);
  FILE* file = fopen(path, "r");
  if (file == NULL) return 0;
  if (fgets(text, sizeof text, file) == NULL) text[0] = 0;
  fclose(file);
  return strtoul(text, NULL, 16);
}

static int write_text(const char* name, const char* text) {
  char path[600];
  snprintf(path, sizeof path, "%s/%s", folder, name);
  const int fd = open(path, O_WRONLY);
  const int ok = fd >= 0 && write(fd, text, strlen(text)) == (ssize_t)strlen(text);
  if (fd >= 0) close(fd);
  return ok;
}

/* Configuration space through sysfs: what the guest's kernel reads and writes, through QEMU. */
static uint32_t config_read(unsigned offset, unsigned length) {
  uint32_t value = 0;
  if (pread(config_fd, &value, length, offset) != (ssize_t)length) return 0xFFFFFFFFu;
  return value;
}

static void config_write(unsigned offset, unsigned length, uint32_t value) {
  if (pwrite(config_fd, &value, length, offset) != (ssize_t)length) printf("probe: config write at 0x%x failed\n", offset);
}

/* The offset of the capability with this ID, walking the list from 0x34; 0 if it is absent. */
static unsigned find_capability(unsigned id) {
  if ((config_read(0x06, 2) & 0x10) == 0) return 0;
  unsigned at = config_read(0x34, 1) & 0xFC;
  for (int seen = 0; at >= 0x40 && seen < 48; ++seen) {
    if (config_read(at, 1) == id) return at;
    at = config_read(at + 1, 1) & 0xFC;
  }
  return 0;
}

static void check_capabilities(const char* when) {
  printf("probe: %s: status 0x%04x, capability pointer 0x%02x\n", when, (unsigned)config_read(0x06, 2),
         (unsigned)config_read(0x34, 1));
  check((config_read(0x06, 2) & 0x10) != 0, "the status register announces a capability list");
  check(config_read(0x34, 1) == SCRATCH_PM_OFFSET, "0x34 points at the first capability");
  check(find_capability(0x05) == SCRATCH_MSI_OFFSET, "MSI (05h) is in the list");
  check(find_capability(0x01) == SCRATCH_PM_OFFSET, "Power Management (01h) is in the list");
}

static uint32_t ring(void) {
  bar[SCRATCH_REG_DOORBELL / 4] = 1;
  return bar[SCRATCH_REG_RESULT / 4];
}

static int find_device(void) {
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
  return folder[0] != 0;
}

/* MSI by hand, with no driver to take it: the local APIC, an unclaimed vector. Bus Master is on. */
static void send_msi(const char* when) {
  check(ring() == SCRATCH_REFUSED_MSI_DISABLED, "the doorbell sends no MSI before MSI is enabled");
  config_write(SCRATCH_MSI_OFFSET + 4, 4, 0xFEE00000u);
  config_write(SCRATCH_MSI_OFFSET + 8, 4, 0);
  config_write(SCRATCH_MSI_OFFSET + 12, 2, 0x00EE);
  config_write(SCRATCH_MSI_OFFSET + 2, 2, config_read(SCRATCH_MSI_OFFSET + 2, 2) | 1);
  const uint32_t sent = ring();
  printf("probe: %s: doorbell with MSI enabled: result 0x%x\n", when, (unsigned)sent);
  check(sent == 0, "the doorbell's MSI went out");
  config_write(SCRATCH_MSI_OFFSET + 2, 2, config_read(SCRATCH_MSI_OFFSET + 2, 2) & ~1u);
}

/* Bus Master on, as a driver may write it: the whole dword, the status half zero. */
static void write_status_zero(const char* when) {
  config_write(0x04, 4, (config_read(0x04, 2) | 0x6) & 0xFFFF);
  printf("probe: %s: after the status-zero write 0x04 reads 0x%08x here, the device's image holds 0x%08x\n", when,
         (unsigned)config_read(0x04, 4), (unsigned)bar[SCRATCH_REG_COMMAND / 4]);
  check((bar[SCRATCH_REG_COMMAND / 4] >> 16) == 0, "the write reaches the device's image whole");
}

static void first_boot(void) {
  char path[600];
  bar[SCRATCH_REG_SCRATCH / 4] = SCRATCH_GUEST_VALUE;
  check(bar[SCRATCH_REG_ID / 4] == SCRATCH_ID_VALUE && bar[SCRATCH_REG_SCRATCH / 4] == SCRATCH_GUEST_VALUE,
        "the identity and scratch registers answer");
  check(ring() == SCRATCH_REFUSED_BUS_MASTER, "the doorbell sends no MSI without Bus Master");
  write_status_zero("first boot");
  send_msi("first boot");

  /* The kernel picks the reset method; with the device on the root bus that is Power Management. */
  snprintf(path, sizeof path, "%s/reset_method", folder);
  FILE* method = fopen(path, "r");
  char methods[64] = "?";
  if (method != NULL && fgets(methods, sizeof methods, method) == NULL) methods[0] = 0;
  if (method != NULL) fclose(method);
  methods[strcspn(methods, "\n")] = 0;
  printf("probe: reset methods: %s\n", methods);
  check(write_text("reset", "1"), "the function is reset");
  check_capabilities("after the function reset");
  printf("probe: after the function reset: 0x04 reads 0x%08x here, the device's image holds 0x%08x\n",
         (unsigned)config_read(0x04, 4), (unsigned)bar[SCRATCH_REG_COMMAND / 4]);
  /* QEMU turns the kernel's Power Management reset into two configuration writes (D3hot, D0),
   * not into a reset of the function: the registers keep their values, and the kernel's restore
   * of the saved header rewrites 0x04 with the status QEMU shows. Reported, not judged. */
  printf("probe: the scratch register reads 0x%08x after the function reset (0: the device was reset)\n",
         (unsigned)bar[SCRATCH_REG_SCRATCH / 4]);
  check(bar[SCRATCH_REG_ID / 4] == SCRATCH_ID_VALUE, "the registers answer after the function reset");
  /* Last, for the reboot: the image's status half zero, which the stop must repair. */
  write_status_zero("before the reboot");
  bar[SCRATCH_REG_MARK / 4] = SCRATCH_REBOOTED_MARK;
}

static void after_reboot(void) {
  /* QEMU's reset at the reboot power-cycles the function; the kit restores at the stop. */
  printf("probe: after the reboot: 0x04 reads 0x%08x here, the device's image holds 0x%08x\n",
         (unsigned)config_read(0x04, 4), (unsigned)bar[SCRATCH_REG_COMMAND / 4]);
  check((bar[SCRATCH_REG_COMMAND / 4] >> 16 & 0x10) != 0, "the device's own status register announces the list again");
  check(bar[SCRATCH_REG_SCRATCH / 4] == 0, "the scratch register starts afresh: the reboot reset the device");
  bar[SCRATCH_REG_SCRATCH / 4] = SCRATCH_AFTER_REBOOT_VALUE;
  check(bar[SCRATCH_REG_ID / 4] == SCRATCH_ID_VALUE && bar[SCRATCH_REG_SCRATCH / 4] == SCRATCH_AFTER_REBOOT_VALUE,
        "the registers answer after the reboot");
  write_status_zero("after the reboot");  /* the host judges the image after the power-off */
  send_msi("after the reboot");
}

int main(void) {
  char path[600];
  if (!find_device()) {
    printf("probe: FAILED: no device %04x:%04x on the bus\n", SCRATCH_VENDOR_ID, SCRATCH_DEVICE_ID);
    return 1;
  }
  printf("probe: the device is %s\n", folder);
  snprintf(path, sizeof path, "%s/config", folder);
  config_fd = open(path, O_RDWR);
  check_capabilities("at boot");
  /* Without a driver, nothing has turned memory decoding on. */
  check(write_text("enable", "1"), "the device is enabled");
  snprintf(path, sizeof path, "%s/resource0", folder);
  const int fd = open(path, O_RDWR | O_SYNC);
  bar = fd < 0 ? MAP_FAILED : mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (config_fd < 0 || bar == MAP_FAILED) {
    printf("probe: FAILED: cannot open the configuration space or map BAR 0\n");
    return 1;
  }
  const int rebooted = bar[SCRATCH_REG_MARK / 4] == SCRATCH_REBOOTED_MARK;
  printf("probe: %s\n", rebooted ? "second boot" : "first boot");
  if (rebooted) after_reboot();
  else first_boot();
  if (failures != 0) return 1;
  return rebooted ? 0 : SCRATCH_PROBE_REBOOT;
}
