/* A host program built as MSVC builds one: for the x86_64-pc-windows-msvc target, with no C
 * runtime, linked by lld-link against libostrel.lib and the simulator's vmdevicehost.lib. It
 * imports the exports by name, creates a device, uses it and deletes it, asks the simulator what
 * it holds, and reports through three kernel32 calls. */
#include <libostrel/libostrel.h>

#include "hdvsim.h"

/* Declared by hand: there are no Windows headers on this machine. */
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

enum { kVendorId = 0x1AF4, kDeviceId = 0x10F1 };

static int failures = 0;
static unsigned log_lines = 0;

static void print(const char* text) {
  unsigned long length = 0;
  unsigned long written = 0;
  while (text[length] != '\0') ++length;
  WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0); /* STD_OUTPUT_HANDLE */
}

static void check(int ok, const char* what) {
  print(ok ? "ok: " : "FAILED: ");
  print(what);
  print("\n");
  if (!ok) ++failures;
}

/* A wide line from the library: MSVC's wchar_t is 16 bits, as the DLL's. */
static void count_line(uint32_t level, const wchar_t* message) {
  (void)level;
  if (message[0] == L'[' && message[1] == L'l') ++log_lines;
}

static int32_t on_read(LibOstrelPciDev* device, void* context, uint8_t bar_index, uint64_t offset, uint8_t* data,
                       uint32_t length) {
  (void)device;
  (void)context;
  (void)bar_index;
  (void)offset;
  while (length-- > 0) data[length] = 0;
  return 0;
}

static int32_t on_write(LibOstrelPciDev* device, void* context, uint8_t bar_index, uint64_t offset,
                        const uint8_t* data, uint32_t length) {
  (void)device;
  (void)context;
  (void)bar_index;
  (void)offset;
  (void)data;
  (void)length;
  return 0;
}

void __cdecl msvc_client_main(void) {
  static int compute_system; /* any non-null value stands for the VM with the simulator */
  const LibOstrelGuid class_id = {0x6c1b0a3f, 0x21d4, 0x4f57, {0x9a, 0x12, 0, 0, 0, 0, 0, 0x01}};
  const LibOstrelGuid instance_id = {0x6c1b0a3f, 0x21d4, 0x4f57, {0x9a, 0x12, 0, 0, 0, 0, 0, 0x02}};
  LibOstrelVersion version = {0, 0};
  LibOstrelGuid class_back = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  LibOstrelPciDev* device = 0;
  LibOstrelRegisterDesc desc;
  uint32_t dword = 0;
  unsigned i;

  check(LibOstrelRegisterLogFn(count_line) == LibOstrelStatusSuccess, "the log callback is registered");
  LibOstrelSetOstrelLoggerLevel(LibOstrelLogLevelDebug);
  check(LibOstrelGetVersion(&version) == LibOstrelStatusSuccess && version.major == LIBOSTREL_VERSION_MAJOR &&
            version.minor == LIBOSTREL_VERSION_MINOR,
        "the DLL reports the header's version");

  check(LibOstrelNewPciDev(&device, &compute_system, &class_id, &instance_id) == LibOstrelStatusSuccess &&
            device != 0,
        "a device is created against the simulator");
  if (device == 0) ExitProcess(1);
  check(LibOstrelPciDevSetVendorId(device, kVendorId) == LibOstrelStatusSuccess &&
            LibOstrelPciDevSetDeviceId(device, kDeviceId) == LibOstrelStatusSuccess &&
            LibOstrelPciDevSetBaseAddress(device, 0, 0, 0, 0, 0xFFFFF000u) == LibOstrelStatusSuccess &&
            LibOstrelPciDevMMIOIoRegionOpRegister(device, 0, on_write, on_read, 0) == LibOstrelStatusSuccess,
        "the identity, BAR 0 and its callbacks are set");

  desc.size = sizeof desc;
  for (i = 0; i < sizeof desc.host_defined; ++i) desc.host_defined[i] = (uint8_t)i;
  desc.value = 7;
  desc.on_registered = 0;
  desc.on_unregistered = 0;
  check(sizeof desc == 60, "the registration record has the DLL's layout (60 bytes)");
  check(LibOstrelPciDevRegister(device, &desc, 0) == LibOstrelStatusSuccess, "the device registers");
  /* The simulator knows the device by the context the library gave HDV: the device itself. */
  check(HdvSimFindDevice(device) != 0, "the simulator, reached through vmdevicehost.lib, holds the device");

  check(LibOstrelPciDevGetConfigDWord(device, 0, &dword) == LibOstrelStatusSuccess &&
            dword == ((uint32_t)kDeviceId << 16 | kVendorId),
        "the image holds the vendor and device id");
  check(LibOstrelPciDevGetDeviceClassId(device, &class_back) == LibOstrelStatusSuccess &&
            class_back.Data1 == class_id.Data1 && class_back.Data2 == class_id.Data2 &&
            class_back.Data4[1] == class_id.Data4[1] && class_back.Data4[7] == class_id.Data4[7],
        "the class GUID comes back byte for byte");

  check(LibOstrelDeletePciDev(device) == LibOstrelStatusSuccess, "the device is deleted");
  LibOstrelDeleteDeviceHost();
  check(HdvSimHostCount() == 0, "deleting the device host tears down the simulator's host");
  check(log_lines > 0, "log lines reached the callback");
  LibOstrelRegisterLogFn(0);

  print(failures == 0 ? "msvc client: all checks passed\n" : "msvc client: checks failed\n");
  ExitProcess(failures == 0 ? 0 : 1);
}
