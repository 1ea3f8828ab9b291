// Whether section handles are open, asked of the operating system directly.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#endif

namespace libostrel::testing {

inline bool SectionHandleIsOpen(void* handle) {
#if defined(_WIN32)
  DWORD flags = 0;
  return GetHandleInformation(static_cast<HANDLE>(handle), &flags) != 0;
#else
  // On Linux a section handle is the descriptor of its shared-memory object.
  return fcntl(static_cast<int>(reinterpret_cast<intptr_t>(handle)), F_GETFD) != -1;
#endif
}

// Open descriptors of this process: sections are descriptors on Linux, so one left open shows
// here. Windows has no such count; checks that use it are skipped there.
#if defined(_WIN32)
inline constexpr bool kCountsDescriptors = false;
inline constexpr size_t kDescriptorsPerRegion = 0;
inline size_t OpenDescriptorCount() { return 0; }
#else
inline constexpr bool kCountsDescriptors = true;
// A region that stands holds two: the library's section, and the HDV simulator's own handle to
// it (which it keeps for a real guest's client to map the range).
inline constexpr size_t kDescriptorsPerRegion = 2;
inline size_t OpenDescriptorCount() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}
#endif

}  // namespace libostrel::testing
