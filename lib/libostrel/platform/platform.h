// The operating-system seam: the platform module, paging-file sections and their views, the
// once-guard, the process-wide barrier, the thread pointer and the ANSI code page.
// platform_windows.cpp and platform_linux.cpp implement it, section by section in this order;
// CMake compiles exactly one.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#if defined(_WIN32)
#include <intrin.h>
#else
#include <condition_variable>
#include <mutex>
#endif

namespace libostrel::platform {

// Win32 error codes that the Linux side maps errno to, and that log lines print.
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidParameter = 87;

// HRESULT_FROM_WIN32: the code itself when 0 or negative, else 0x8007xxxx.
constexpr int32_t HresultFromWin32(uint32_t code) noexcept {
  return static_cast<int32_t>(code) <= 0 ? static_cast<int32_t>(code)
                                         : static_cast<int32_t>(0x80070000u | (code & 0xFFFFu));
}

// ---- Platform module ----

// The system's account of a failed load of the platform module, as one line of text that names
// the module and the system's error: Windows gives a code (GetLastError), Linux's dlopen gives
// no code, only dlerror's words. Fixed size, so recording it allocates nothing.
struct LoadFailure {
  static constexpr size_t kCapacity = 512;
  wchar_t text[kCapacity] = {};
};

// A reference to the HDV platform module, loaded from the system directory only (Linux: the
// loader's search for libvmdevicehost.so, then the file of that name beside the library's own
// file). A failed load yields an empty
// module whose symbols are all null, and fills *failure when one is given; nothing fails at load.
class Module {
 public:
  Module() noexcept = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  Module(Module&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  // The other module releases what this one held.
  Module& operator=(Module&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Module();

  static Module LoadHdv(LoadFailure* failure = nullptr) noexcept;
  void* Symbol(const char* name) const noexcept;
  bool loaded() const noexcept { return handle_ != nullptr; }
  // Gives up this reference without releasing it: the module stays loaded for good.
  void Pin() noexcept { handle_ = nullptr; }

 private:
  void* handle_ = nullptr;
};

// ---- Sections and views ----

// A paging-file-backed section. On Windows the handle is a section HANDLE; on Linux it is
// the file descriptor of an anonymous shared-memory object (never below 3), cast to a pointer.
class Section {
 public:
  Section() noexcept = default;
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;
  Section(Section&& other) noexcept : handle_(other.handle_), size_(other.size_) { other.handle_ = nullptr; }
  // The other section closes what this one held.
  Section& operator=(Section&& other) noexcept {
    std::swap(handle_, other.handle_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~Section() { Close(); }

  // Creates a read-write section of exactly size bytes; a size of 0 is refused. On failure
  // the section is empty and *error holds the Win32 code.
  static Section CreatePagingFile(uint64_t size, uint32_t* error) noexcept;
  void Close() noexcept;
  void* handle() const noexcept { return handle_; }
  uint64_t size() const noexcept { return size_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
  uint64_t size_ = 0;
};

// A read-write view of a whole section.
class View {
 public:
  View() noexcept = default;
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  View(View&& other) noexcept : address_(other.address_), size_(other.size_) { other.address_ = nullptr; }
  // The other view unmaps what this one held.
  View& operator=(View&& other) noexcept {
    std::swap(address_, other.address_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~View() { Unmap(); }

  static View MapWhole(const Section& section, uint32_t* error) noexcept;
  void Unmap() noexcept;
  void* address() const noexcept { return address_; }
  explicit operator bool() const noexcept { return address_ != nullptr; }

 private:
  void* address_ = nullptr;
  uint64_t size_ = 0;
};

// ---- Test-only section faults ----

// Tests arm a Win32 code here to make the next section creation or view mapping fail as the
// system would, before anything is created. Unarmed, a section call pays one relaxed load.
namespace testing {
inline std::atomic<uint32_t> g_next_section_create_error{0};
inline std::atomic<uint32_t> g_next_view_map_error{0};

inline void FailNextSectionCreate(uint32_t win32_error) noexcept { g_next_section_create_error.store(win32_error); }
inline void FailNextViewMap(uint32_t win32_error) noexcept { g_next_view_map_error.store(win32_error); }

// The armed code, consumed; 0 when none is armed.
inline uint32_t TakeArmedError(std::atomic<uint32_t>& armed) noexcept {
  if (armed.load(std::memory_order_relaxed) == 0) return 0;
  return armed.exchange(0, std::memory_order_acq_rel);
}
}  // namespace testing

// ---- Once-guard ----

// One-time initialisation with INIT_ONCE semantics: one caller runs the step, the others
// wait for it; a step that ends by an exception leaves the guard not run. After
// completion, passing the guard is a single acquire load.
class OnceGuard {
 public:
  OnceGuard() noexcept = default;
  OnceGuard(const OnceGuard&) = delete;
  OnceGuard& operator=(const OnceGuard&) = delete;

  template <class Step>
  void Run(Step&& step) {
    if (completed_.load(std::memory_order_acquire)) return;
    if (!Begin()) return;  // completed by another caller while we waited
    try {
      step();
    } catch (...) {
      Complete(false);
      throw;
    }
    Complete(true);
  }

  bool completed() const noexcept { return completed_.load(std::memory_order_acquire); }

 private:
  // True when the caller must run the step and then call Complete.
  bool Begin() noexcept;
  void Complete(bool succeeded) noexcept;

  std::atomic<bool> completed_{false};
#if defined(_WIN32)
  void* init_once_ = nullptr;  // INIT_ONCE, statically initialised to zero
#else
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
#endif
};

// ---- Process-wide barrier ----

// Returns once every thread of the process has passed a full memory fence: a store that a
// thread made before one of its later loads, ordered only by the compiler, is then visible to
// the caller, or that load sees what the caller stored before this call. The light half of an
// asymmetric fence, for paths too hot for a fence of their own (Linux: membarrier, private
// expedited; Windows: FlushProcessWriteBuffers). Takes microseconds: for rare callers only.
void ProcessWideBarrier() noexcept;

// ---- Thread pointer ----

// One pointer of the calling thread's own, null until the thread sets it, read on hot paths:
// Windows keeps it in a TLS index of the system, read from the TEB by one %gs-relative load
// (the compiler's emulated thread_local goes through winpthreads, which is many times slower),
// Linux in a thread_local of the initial-exec model (one %fs-relative load, in the shared
// library too).
#if defined(_WIN32)
namespace thread_pointer_detail {
extern "C" __declspec(dllimport) void* __stdcall TlsGetValue(unsigned long index);
extern unsigned long g_index;
// TEB.TlsSlots, the first 64 indexes, as winternl.h lays the TEB out on x64; what TlsGetValue
// itself reads for them, without the call.
inline constexpr unsigned long kTebTlsSlots = 0x1480;
inline constexpr unsigned long kTebTlsSlotCount = 64;
}  // namespace thread_pointer_detail
inline void* ThreadPointer() noexcept {
  const unsigned long index = thread_pointer_detail::g_index;
  if (index < thread_pointer_detail::kTebTlsSlotCount) [[likely]] {
    constexpr unsigned long kSlotSize = sizeof(void*);
    return reinterpret_cast<void*>(__readgsqword(thread_pointer_detail::kTebTlsSlots + index * kSlotSize));
  }
  return thread_pointer_detail::TlsGetValue(index);
}
#else
namespace thread_pointer_detail {
[[gnu::tls_model("initial-exec")]] extern constinit thread_local void* t_pointer;
}  // namespace thread_pointer_detail
inline void* ThreadPointer() noexcept { return thread_pointer_detail::t_pointer; }
#endif
void SetThreadPointer(void* value) noexcept;

// ---- ANSI code page ----

// Widens 8-bit text with the system's ANSI code page (Windows: MultiByteToWideChar with
// CP_ACP; Linux: each byte as the code point of the same value). Empty when nothing converts.
std::wstring WidenAnsi(std::string_view text);

}  // namespace libostrel::platform
