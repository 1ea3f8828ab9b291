// The platform seam on Windows: the real Win32 loader, section, INIT_ONCE, write-buffer flush,
// TLS index and code-page calls. Same section order as platform_linux.cpp.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cwchar>

#include "platform/platform.h"

namespace libostrel::platform {

static_assert(sizeof(INIT_ONCE) == sizeof(void*), "OnceGuard stores INIT_ONCE as one pointer");

// ---- Error mapping ----
// Win32 codes are used as they are.

// ---- Platform module ----

Module::~Module() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

Module Module::LoadHdv(LoadFailure* failure) noexcept {
  Module module;
  // The system directory only: a vmdevicehost.dll planted beside the application is never loaded.
  module.handle_ = LoadLibraryExW(L"vmdevicehost.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module.handle_ == nullptr && failure != nullptr) {
    const DWORD error = GetLastError();
    std::swprintf(failure->text, LoadFailure::kCapacity,
                  L"LoadLibraryExW(vmdevicehost.dll) from the system directory failed(%lu)", error);
  }
  return module;
}

void* Module::Symbol(const char* name) const noexcept {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

// ---- Sections and views ----

Section Section::CreatePagingFile(uint64_t size, uint32_t* error) noexcept {
  Section section;
  *error = testing::TakeArmedError(testing::g_next_section_create_error);
  if (*error != 0) return section;
  HANDLE handle = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
                                     static_cast<DWORD>(size & 0xFFFFFFFFu), nullptr);
  if (handle == nullptr) {
    *error = GetLastError();
    return section;
  }
  section.handle_ = handle;
  section.size_ = size;
  return section;
}

void Section::Close() noexcept {
  if (handle_ == nullptr) return;
  CloseHandle(handle_);
  handle_ = nullptr;
  size_ = 0;
}

View View::MapWhole(const Section& section, uint32_t* error) noexcept {
  View view;
  *error = testing::TakeArmedError(testing::g_next_view_map_error);
  if (*error != 0) return view;
  void* address = MapViewOfFile(section.handle(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
  if (address == nullptr) {
    *error = GetLastError();
    return view;
  }
  view.address_ = address;
  view.size_ = section.size();
  return view;
}

void View::Unmap() noexcept {
  if (address_ == nullptr) return;
  UnmapViewOfFile(address_);
  address_ = nullptr;
  size_ = 0;
}

// ---- Once-guard ----

bool OnceGuard::Begin() noexcept {
  BOOL pending = FALSE;
  // This does not fail for a valid guard; should it ever, retry rather than let a write be
  // forwarded before the step has run.
  while (!InitOnceBeginInitialize(reinterpret_cast<INIT_ONCE*>(&init_once_), 0, &pending, nullptr)) {
    if (completed_.load(std::memory_order_acquire)) return false;
    SwitchToThread();
  }
  return pending != FALSE;
}

void OnceGuard::Complete(bool succeeded) noexcept {
  InitOnceComplete(reinterpret_cast<INIT_ONCE*>(&init_once_), succeeded ? 0 : INIT_ONCE_INIT_FAILED, nullptr);
  if (succeeded) completed_.store(true, std::memory_order_release);
}

// ---- Process-wide barrier ----

void ProcessWideBarrier() noexcept { FlushProcessWriteBuffers(); }

// ---- Thread pointer ----

// Allocated when the library is loaded, before any thread can reach a hot path. In a process
// that has used up every index it is TLS_OUT_OF_INDEXES, whose pointer always reads null: the
// callers then take their slow path each time, which stays correct.
unsigned long thread_pointer_detail::g_index = TlsAlloc();

void SetThreadPointer(void* value) noexcept { TlsSetValue(thread_pointer_detail::g_index, value); }

// ---- ANSI code page ----

std::wstring WidenAnsi(std::string_view text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

}  // namespace libostrel::platform
