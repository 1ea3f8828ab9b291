// Whether a section handle is still open, asked of the operating system directly.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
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

}  // namespace libostrel::testing
