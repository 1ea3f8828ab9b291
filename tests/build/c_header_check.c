/* Plain C client of the public header: it must compile as strict C99, link against the shared
 * library and reach every export. Calls that need a device get a null handle, which every such
 * export refuses with status 2 before doing anything. */
#include <libostrel/libostrel.h>

#include <stdio.h>
#include <wchar.h>

static int failures = 0;
static unsigned log_lines = 0;

static void expect_status(const char* call, LibOstrelStatus actual, LibOstrelStatus expected) {
  if (actual != expected) {
    fprintf(stderr, "%s returned %d, expected %d\n", call, (int)actual, (int)expected);
    ++failures;
  }
}

static void count_line(uint32_t level, const wchar_t* message) {
  (void)level;
  if (message != NULL && wcsncmp(message, L"[libostrel] ", 12) == 0) ++log_lines;
}

static void ignore_report(uint32_t code, const wchar_t* text) {
  (void)code;
  (void)text;
}

static void check_version_and_logging(void) {
  LibOstrelVersion version = {-1, -1};
  expect_status("LibOstrelGetVersion(NULL)", LibOstrelGetVersion(NULL), LibOstrelStatusInvalidArgument);
  expect_status("LibOstrelRegisterLogFn", LibOstrelRegisterLogFn(count_line), LibOstrelStatusSuccess);
  LibOstrelSetOstrelLoggerLevel(LibOstrelLogLevelDebug);
  expect_status("LibOstrelGetVersion", LibOstrelGetVersion(&version), LibOstrelStatusSuccess);
  if (version.major != LIBOSTREL_VERSION_MAJOR || version.minor != LIBOSTREL_VERSION_MINOR) {
    fprintf(stderr, "version %d.%d, header says %d.%d\n", (int)version.major, (int)version.minor,
            LIBOSTREL_VERSION_MAJOR, LIBOSTREL_VERSION_MINOR);
    ++failures;
  }
  if (log_lines == 0) {
    fprintf(stderr, "no log line reached the C callback at threshold 4\n");
    ++failures;
  }
  expect_status("LibOstrelRegisterReportFn", LibOstrelRegisterReportFn(ignore_report), LibOstrelStatusSuccess);
  expect_status("LibOstrelRegisterReportFn(NULL)", LibOstrelRegisterReportFn(NULL), LibOstrelStatusSuccess);
  expect_status("LibOstrelRegisterLogFn(NULL)", LibOstrelRegisterLogFn(NULL), LibOstrelStatusSuccess);
  LibOstrelSetOstrelLoggerLevel(LibOstrelLogLevelInfo);
}

static void check_device_host(void) {
  /* Whether a device host can be made depends on vmdevicehost being reachable; both answers are
   * valid here, and deleting must be safe either way (and when there is none). */
  LibOstrelStatus status = LibOstrelNewDeviceHost(NULL);
  if (status != LibOstrelStatusSuccess && status != LibOstrelStatusDeviceHostUnavailable) {
    fprintf(stderr, "LibOstrelNewDeviceHost returned %d\n", (int)status);
    ++failures;
  }
  LibOstrelDeleteDeviceHost();
  LibOstrelDeleteDeviceHost();
}

static void check_null_device_refused(void) {
  LibOstrelPciDev* const none = NULL;
  LibOstrelGuid guid = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  LibOstrelRegisterDesc desc;
  uint8_t byte_value = 0;
  uint16_t word_value = 0;
  uint32_t dword_value = 0;
  uint64_t qword_value = 0;
  void* address = NULL;
  uint8_t buffer[4] = {0, 0, 0, 0};
  const LibOstrelStatus refused = LibOstrelStatusInvalidArgument;

  desc.size = (uint32_t)sizeof desc;
  desc.value = 0;
  desc.on_registered = NULL;
  desc.on_unregistered = NULL;
  if (sizeof desc != 60) {
    fprintf(stderr, "LibOstrelRegisterDesc is %u bytes in C, expected 60\n", (unsigned)sizeof desc);
    ++failures;
  }

  expect_status("LibOstrelNewPciDev", LibOstrelNewPciDev(NULL, NULL, &guid, &guid), refused);
  expect_status("LibOstrelDeletePciDev", LibOstrelDeletePciDev(none), refused);
  expect_status("LibOstrelPciDevGetDeviceClassId", LibOstrelPciDevGetDeviceClassId(none, &guid), refused);
  expect_status("LibOstrelPciDevGetDeviceInstanceId", LibOstrelPciDevGetDeviceInstanceId(none, &guid), refused);

  expect_status("LibOstrelPciDevRegister", LibOstrelPciDevRegister(none, &desc, NULL), refused);
  expect_status("LibOstrelPciDevLifeCycleOpRegister", LibOstrelPciDevLifeCycleOpRegister(none, NULL, NULL, NULL, NULL),
                refused);
  expect_status("LibOstrelPciDevLifeCycleOpUnregister", LibOstrelPciDevLifeCycleOpUnregister(none), refused);

  expect_status("LibOstrelPciDevGetConfigByte", LibOstrelPciDevGetConfigByte(none, 0, &byte_value), refused);
  expect_status("LibOstrelPciDevGetConfigWord", LibOstrelPciDevGetConfigWord(none, 0, &word_value), refused);
  expect_status("LibOstrelPciDevGetConfigDWord", LibOstrelPciDevGetConfigDWord(none, 0, &dword_value), refused);
  expect_status("LibOstrelPciDevGetConfigQWord", LibOstrelPciDevGetConfigQWord(none, 0, &qword_value), refused);
  expect_status("LibOstrelPciDevSetConfigByte", LibOstrelPciDevSetConfigByte(none, 0, 1), refused);
  expect_status("LibOstrelPciDevSetConfigWord", LibOstrelPciDevSetConfigWord(none, 0, 1), refused);
  expect_status("LibOstrelPciDevSetConfigDWord", LibOstrelPciDevSetConfigDWord(none, 0, 1), refused);
  expect_status("LibOstrelPciDevSetConfigQWord", LibOstrelPciDevSetConfigQWord(none, 0, 1), refused);

  expect_status("LibOstrelPciDevSetVendorId", LibOstrelPciDevSetVendorId(none, 0x1af4), refused);
  expect_status("LibOstrelPciDevSetDeviceId", LibOstrelPciDevSetDeviceId(none, 0x1000), refused);
  expect_status("LibOstrelPciDevSetRevisionId", LibOstrelPciDevSetRevisionId(none, 1), refused);
  expect_status("LibOstrelPciDevSetClassSub", LibOstrelPciDevSetClassSub(none, 0), refused);
  expect_status("LibOstrelPciDevSetClassBase", LibOstrelPciDevSetClassBase(none, 2), refused);
  expect_status("LibOstrelPciDevSetSubSystemVendorId", LibOstrelPciDevSetSubSystemVendorId(none, 0x1af4), refused);
  expect_status("LibOstrelPciDevSetSubSystemId", LibOstrelPciDevSetSubSystemId(none, 1), refused);
  expect_status("LibOstrelPciDevSetInterruptLine", LibOstrelPciDevSetInterruptLine(none, 10), refused);
  expect_status("LibOstrelPciDevSetInterruptPin", LibOstrelPciDevSetInterruptPin(none, 1), refused);

  expect_status("LibOstrelPciDevSetBaseAddress", LibOstrelPciDevSetBaseAddress(none, 0, 0, 0, 1, 0xfe000000u), refused);
  expect_status("LibOstrelPciDevSetBaseAddressRaw", LibOstrelPciDevSetBaseAddressRaw(none, 0, 0xfe000000u), refused);

  expect_status("LibOstrelPciDevGetMsiInterruptInfo", LibOstrelPciDevGetMsiInterruptInfo(none, &qword_value, &dword_value),
                refused);
  expect_status("LibOstrelPciDevDeliverMsiInterrupt", LibOstrelPciDevDeliverMsiInterrupt(none, 0xfee00000u, 0x41),
                refused);

  expect_status("LibOstrelPciDevMMIOIoRegionOpRegister", LibOstrelPciDevMMIOIoRegionOpRegister(none, 0, NULL, NULL, NULL),
                refused);
  expect_status("LibOstrelPciDevMMIOIoRegionOpUnRegister", LibOstrelPciDevMMIOIoRegionOpUnRegister(none, 0), refused);

  expect_status("LibOstrelPciDevMMIOMemRegionCreate", LibOstrelPciDevMMIOMemRegionCreate(none, 0, 4096, &address),
                refused);
  expect_status("LibOstrelPciDevMMIOMemRegionCreateEx",
                LibOstrelPciDevMMIOMemRegionCreateEx(none, 0, 4096, 4096, &address), refused);
  expect_status("LibOstrelPciDevMMIOMemRegionCreateWithHandle",
                LibOstrelPciDevMMIOMemRegionCreateWithHandle(none, 0, 0, 4096, buffer, NULL), refused);
  expect_status("LibOstrelPciDevMMIOMemRegionDestroy", LibOstrelPciDevMMIOMemRegionDestroy(none, 0), refused);
  expect_status("LibOstrelPciDevMMIOMemRegionDestroyEx", LibOstrelPciDevMMIOMemRegionDestroyEx(none, 0, 4096), refused);

  expect_status("LibOstrelPciDevPhysicalMemoryGetAddr", LibOstrelPciDevPhysicalMemoryGetAddr(none, 0, 4096, &address),
                refused);
  expect_status("LibOstrelPciDevPhysicalMemoryFreeMappedAddr", LibOstrelPciDevPhysicalMemoryFreeMappedAddr(none, buffer),
                refused);
  expect_status("LibOstrelPciDevReadGuestMemory", LibOstrelPciDevReadGuestMemory(none, 0, sizeof buffer, buffer),
                refused);
  expect_status("LibOstrelPciDevWriteGuestMemory", LibOstrelPciDevWriteGuestMemory(none, 0, sizeof buffer, buffer),
                refused);
  if (address != NULL) {
    fprintf(stderr, "a refused call wrote an address\n");
    ++failures;
  }
}

int main(void) {
  check_version_and_logging();
  check_device_host();
  check_null_device_refused();
  if (failures != 0) {
    fprintf(stderr, "C client: %d check(s) failed\n", failures);
    return 1;
  }
  printf("C client reached every export\n");
  return 0;
}
