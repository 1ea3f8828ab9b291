// Windows implementation of the simulator's platform seam: paging-file sections, views, events.
#include <windows.h>

#include <cstdint>
#include <cwchar>

#include "platform/os.h"

namespace hdvsim::os {
namespace {

uint64_t AllocationGranularity() noexcept {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwAllocationGranularity != 0 ? info.dwAllocationGranularity : 65536u;
}

Failure FailureOf(DWORD error) noexcept {
  switch (error) {
    case ERROR_INVALID_HANDLE:
      return Failure::kBadHandle;
    case ERROR_ACCESS_DENIED:
      return Failure::kDenied;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return Failure::kNoMemory;
    default:
      return Failure::kOutOfRange;
  }
}

}  // namespace

// ---- Shared memory ----

void SharedMemory::Close() noexcept {
  if (handle_ != nullptr) CloseHandle(handle_);
  handle_ = nullptr;
}

SharedMemory SharedMemory::Create(uint64_t size, Failure* failure) noexcept {
  SharedMemory memory;
  HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                      static_cast<DWORD>(size >> 32), static_cast<DWORD>(size), nullptr);
  if (section == nullptr) {
    *failure = Failure::kNoMemory;
    return memory;
  }
  memory.handle_ = section;
  *failure = Failure::kNone;
  return memory;
}

SharedMemory SharedMemory::Duplicate(NativeHandle section, Failure* failure) noexcept {
  SharedMemory memory;
  HANDLE own = nullptr;
  if (section == nullptr || section == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), section, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    *failure = Failure::kBadHandle;
    return memory;
  }
  memory.handle_ = own;
  *failure = Failure::kNone;
  return memory;
}

// ---- Views ----

void MappedView::Unmap() noexcept {
  if (base_ != nullptr) UnmapViewOfFile(base_);
  base_ = nullptr;
  data_ = nullptr;
  base_length_ = length_ = 0;
}

void MappedView::Revoke() noexcept {
  DWORD previous = 0;
  if (base_ != nullptr) VirtualProtect(base_, static_cast<SIZE_T>(base_length_), PAGE_NOACCESS, &previous);
}

MappedView MappedView::Map(NativeHandle section, uint64_t offset, uint64_t length, bool writable,
                           Failure* failure) noexcept {
  MappedView view;
  if (section == nullptr || section == INVALID_HANDLE_VALUE) {
    *failure = Failure::kBadHandle;
    return view;
  }
  if (length == 0) {
    *failure = Failure::kOutOfRange;
    return view;
  }
  // View offsets must be multiples of the allocation granularity. A first view to the end of
  // the section (length 0) tells by its region size how far the section reaches, so a range
  // past that end is refused rather than left to fault; the view kept then maps no more than
  // the requested pages.
  const uint64_t granule = AllocationGranularity();
  const uint64_t base_offset = offset / granule * granule;
  const uint64_t base_length = length + (offset - base_offset);
  const DWORD access = writable ? (FILE_MAP_READ | FILE_MAP_WRITE) : FILE_MAP_READ;
  const DWORD offset_high = static_cast<DWORD>(base_offset >> 32), offset_low = static_cast<DWORD>(base_offset);
  void* probe = MapViewOfFile(section, access, offset_high, offset_low, 0);
  if (probe == nullptr) {
    *failure = FailureOf(GetLastError());
    return view;
  }
  MEMORY_BASIC_INFORMATION region{};
  const bool fits = VirtualQuery(probe, &region, sizeof(region)) != 0 && region.RegionSize >= base_length;
  UnmapViewOfFile(probe);
  if (!fits) {
    *failure = Failure::kOutOfRange;
    return view;
  }
  void* base = MapViewOfFile(section, access, offset_high, offset_low, static_cast<SIZE_T>(base_length));
  if (base == nullptr) {
    *failure = FailureOf(GetLastError());
    return view;
  }
  constexpr uint64_t kPage = 4096;
  const uint64_t leading = (offset - base_offset) / kPage * kPage;  // whole pages before the requested one
  DWORD previous = 0;
  if (leading != 0 && !VirtualProtect(base, static_cast<SIZE_T>(leading), PAGE_NOACCESS, &previous)) {
    UnmapViewOfFile(base);
    *failure = Failure::kNoMemory;
    return view;
  }
  view.base_ = base;
  view.base_length_ = base_length;
  view.data_ = static_cast<uint8_t*>(base) + (offset - base_offset);
  view.length_ = length;
  *failure = Failure::kNone;
  return view;
}

// ---- Events ----

void Event::Close() noexcept {
  if (handle_ != nullptr) CloseHandle(handle_);
  handle_ = nullptr;
}

Event Event::Duplicate(NativeHandle event, Failure* failure) noexcept {
  Event duplicate;
  *failure = Failure::kBadHandle;
  if (event == nullptr || event == INVALID_HANDLE_VALUE) return duplicate;
  HANDLE own = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return duplicate;  // closed or made up
  }
  // The object's type, as the kernel names it; it needs no access right on the handle.
  using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  struct TypeName {  // the UNICODE_STRING that opens the type information
    USHORT length;
    USHORT maximum_length;
    const wchar_t* buffer;
  };
  alignas(8) unsigned char information[512] = {};
  constexpr int kObjectTypeInformation = 2;
  const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  const auto* name = reinterpret_cast<const TypeName*>(information);
  const bool is_event = query != nullptr &&
                        query(own, kObjectTypeInformation, information, sizeof(information), nullptr) >= 0 &&
                        name->buffer != nullptr && name->length == 5 * sizeof(wchar_t) &&
                        std::wmemcmp(name->buffer, L"Event", 5) == 0;
  if (!is_event) {
    CloseHandle(own);
    return duplicate;
  }
  duplicate.handle_ = own;
  *failure = Failure::kNone;
  return duplicate;
}

bool Event::Signal() const noexcept { return handle_ != nullptr && SetEvent(handle_) != FALSE; }

}  // namespace hdvsim::os
