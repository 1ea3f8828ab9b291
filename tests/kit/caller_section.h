// CallerSection: a memory section and its view made by the test itself, as a host process that
// supplies its own region memory would make them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kit_test {

class CallerSection {
 public:
  explicit CallerSection(size_t size) : size_(size) {
#if defined(_WIN32)
    handle_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size), nullptr);
    if (handle_ != nullptr) view_ = MapViewOfFile(handle_, FILE_MAP_ALL_ACCESS, 0, 0, size);
#else
    // On Linux a section is a shared-memory descriptor, passed as the handle's value.
    const int fd = memfd_create("kit-test-section", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) == 0) {
      handle_ = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
      void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (view != MAP_FAILED) view_ = view;
    }
#endif
  }
  ~CallerSection() {
#if defined(_WIN32)
    if (view_ != nullptr) UnmapViewOfFile(view_);
    if (handle_ != nullptr) CloseHandle(handle_);
#else
    if (view_ != nullptr) munmap(view_, size_);
    if (handle_ != nullptr) close(static_cast<int>(reinterpret_cast<intptr_t>(handle_)));
#endif
  }
  CallerSection(const CallerSection&) = delete;
  CallerSection& operator=(const CallerSection&) = delete;

  void* handle() const { return handle_; }
  std::span<uint8_t> view() const { return {static_cast<uint8_t*>(view_), view_ != nullptr ? size_ : 0}; }

 private:
  size_t size_;
  void* handle_ = nullptr;
  void* view_ = nullptr;
};

}  // namespace kit_test
