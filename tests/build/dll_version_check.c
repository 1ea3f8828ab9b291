/* Windows only: the version resource of the loaded libostrel.dll agrees with the header's version
 * macros and with what LibOstrelGetVersion reports. */
#include <libostrel/libostrel.h>

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(void) {
  HMODULE module = GetModuleHandleW(L"libostrel.dll");
  wchar_t path[MAX_PATH];
  DWORD ignored = 0;
  DWORD size;
  void* data;
  VS_FIXEDFILEINFO* info = NULL;
  UINT info_size = 0;
  LibOstrelVersion version = {0, 0};
  int failures = 0;

  if (module == NULL || GetModuleFileNameW(module, path, MAX_PATH) == 0) {
    fprintf(stderr, "libostrel.dll is not loaded\n");
    return 1;
  }
  size = GetFileVersionInfoSizeW(path, &ignored);
  data = size != 0 ? malloc(size) : NULL;
  if (data == NULL || !GetFileVersionInfoW(path, 0, size, data) ||
      !VerQueryValueW(data, L"\\", (void**)&info, &info_size) || info_size < sizeof *info) {
    fprintf(stderr, "libostrel.dll has no readable version resource\n");
    free(data);
    return 1;
  }
  if (HIWORD(info->dwFileVersionMS) != LIBOSTREL_VERSION_MAJOR ||
      LOWORD(info->dwFileVersionMS) != LIBOSTREL_VERSION_MINOR ||
      HIWORD(info->dwProductVersionMS) != LIBOSTREL_VERSION_MAJOR ||
      LOWORD(info->dwProductVersionMS) != LIBOSTREL_VERSION_MINOR) {
    fprintf(stderr, "resource says file %u.%u, product %u.%u; header says %d.%d\n",
            (unsigned)HIWORD(info->dwFileVersionMS), (unsigned)LOWORD(info->dwFileVersionMS),
            (unsigned)HIWORD(info->dwProductVersionMS), (unsigned)LOWORD(info->dwProductVersionMS),
            LIBOSTREL_VERSION_MAJOR, LIBOSTREL_VERSION_MINOR);
    ++failures;
  }
  if (info->dwFileType != VFT_DLL) {
    fprintf(stderr, "resource file type %lu is not VFT_DLL\n", (unsigned long)info->dwFileType);
    ++failures;
  }
  free(data);

  if (LibOstrelGetVersion(&version) != LibOstrelStatusSuccess || version.major != LIBOSTREL_VERSION_MAJOR ||
      version.minor != LIBOSTREL_VERSION_MINOR) {
    fprintf(stderr, "LibOstrelGetVersion disagrees with the header\n");
    ++failures;
  }
  if (failures == 0) printf("version resource %d.%d matches the interface version\n", (int)version.major, (int)version.minor);
  return failures == 0 ? 0 : 1;
}
