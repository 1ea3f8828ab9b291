// The platform seam on Linux: dlopen, memfd sections with mmap views, a mutex-and-condition
// once-guard, membarrier, a thread_local, byte-wise widening. Same section order as
// platform_windows.cpp.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "platform/platform.h"

namespace libostrel::platform {

// ---- Error mapping ----

namespace {

uint32_t Win32FromErrno(int error) noexcept {
  switch (error) {
    case ENOMEM: return kErrorNotEnoughMemory;
    case EINVAL: return kErrorInvalidParameter;
    case EACCES:
    case EPERM: return 5;  // ERROR_ACCESS_DENIED
    case EMFILE:
    case ENFILE: return 4;    // ERROR_TOO_MANY_OPEN_FILES
    case ENOSPC: return 112;  // ERROR_DISK_FULL
    default: return 31;       // ERROR_GEN_FAILURE
  }
}

int FdOf(void* handle) noexcept { return static_cast<int>(reinterpret_cast<intptr_t>(handle)); }

}  // namespace

// ---- Platform module ----

Module::~Module() {
  if (handle_ != nullptr) dlclose(handle_);
}

namespace {

constexpr char kHdvModuleName[] = "libvmdevicehost.so";

// Writes "dlopen(<what>) failed: <dlerror's text>" into failure, widened byte for byte as
// WidenAnsi does, without allocating. dlerror is read at once, before another dl call.
void RecordLoadFailure(const char* what, LoadFailure* failure) noexcept {
  const char* reason = dlerror();
  if (failure == nullptr) return;
  int used = std::swprintf(failure->text, LoadFailure::kCapacity, L"dlopen(");
  for (const char* text : {what, ") failed: ", reason}) {
    for (const char* c = text; used > 0 && c != nullptr && *c != '\0' && used + 1 < int{LoadFailure::kCapacity}; ++c) {
      failure->text[used++] = static_cast<wchar_t>(static_cast<unsigned char>(*c));
    }
  }
  if (used > 0) failure->text[used] = L'\0';
}

// Any object of this library's own, for dladdr to name the file it was loaded from.
const char kThisModuleAnchor = 0;

// The path of libvmdevicehost.so in the folder of the file that holds this library (libostrel.so
// in an installed tree, or a program that links the library's objects), into path. False when
// the loader names no folder or the path does not fit.
bool ModuleBesideThisLibrary(char (&path)[PATH_MAX]) noexcept {
  Dl_info info{};
  if (dladdr(&kThisModuleAnchor, &info) == 0 || info.dli_fname == nullptr) return false;
  const char* const last_slash = std::strrchr(info.dli_fname, '/');
  if (last_slash == nullptr) return false;
  const size_t folder_length = static_cast<size_t>(last_slash - info.dli_fname) + 1;
  if (folder_length + sizeof kHdvModuleName > sizeof path) return false;
  std::memcpy(path, info.dli_fname, folder_length);
  std::memcpy(path + folder_length, kHdvModuleName, sizeof kHdvModuleName);
  return true;
}

}  // namespace

// The loader's own search first (LD_LIBRARY_PATH, the caller's run path, the system's folders),
// so a test or a user can point the library at another simulator; then the file installed beside
// the library, which an installed tree holds without any search path set. Windows has no such
// second place: there the module comes from the system directory only.
Module Module::LoadHdv(LoadFailure* failure) noexcept {
  Module module;
  module.handle_ = dlopen(kHdvModuleName, RTLD_NOW | RTLD_LOCAL);
  if (module.handle_ != nullptr) return module;
  RecordLoadFailure(kHdvModuleName, failure);
  char beside[PATH_MAX];
  // A file that is not there leaves the search's account standing; one that is there but does
  // not load replaces it, since its reason is the one worth reading.
  if (!ModuleBesideThisLibrary(beside) || access(beside, F_OK) != 0) return module;
  module.handle_ = dlopen(beside, RTLD_NOW | RTLD_LOCAL);
  if (module.handle_ == nullptr) RecordLoadFailure(beside, failure);
  return module;
}

void* Module::Symbol(const char* name) const noexcept { return handle_ == nullptr ? nullptr : dlsym(handle_, name); }

// ---- Sections and views ----

Section Section::CreatePagingFile(uint64_t size, uint32_t* error) noexcept {
  Section section;
  *error = testing::TakeArmedError(testing::g_next_section_create_error);
  if (*error != 0) return section;
  if (size == 0 || size > static_cast<uint64_t>(INT64_MAX)) {
    *error = kErrorInvalidParameter;  // as CreateFileMappingW answers for an empty paging-file section
    return section;
  }
  const int fd = memfd_create("libostrel-section", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    *error = Win32FromErrno(errno);
    return section;
  }
  // Keep descriptors 0 to 2 free, so a handle is never null and never a standard stream.
  int handle_fd = fd;
  if (fd < 3) {
    handle_fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    close(fd);
    if (handle_fd < 0) {
      *error = Win32FromErrno(saved);
      return section;
    }
  }
  // Sealed at its size, as a Windows section keeps the size it was made with: whoever is given
  // the descriptor (a real guest's VMM maps section-backed ranges through it) can never cut it
  // short under this process's views.
  if (ftruncate(handle_fd, static_cast<off_t>(size)) != 0 ||
      fcntl(handle_fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    *error = Win32FromErrno(errno);
    close(handle_fd);
    return section;
  }
  section.handle_ = reinterpret_cast<void*>(static_cast<intptr_t>(handle_fd));
  section.size_ = size;
  return section;
}

void Section::Close() noexcept {
  if (handle_ == nullptr) return;
  close(FdOf(handle_));
  handle_ = nullptr;
  size_ = 0;
}

View View::MapWhole(const Section& section, uint32_t* error) noexcept {
  View view;
  *error = testing::TakeArmedError(testing::g_next_view_map_error);
  if (*error != 0) return view;
  if (!section) {
    *error = 6;  // ERROR_INVALID_HANDLE
    return view;
  }
  void* address = mmap(nullptr, section.size(), PROT_READ | PROT_WRITE, MAP_SHARED, FdOf(section.handle()), 0);
  if (address == MAP_FAILED) {
    *error = Win32FromErrno(errno);
    return view;
  }
  view.address_ = address;
  view.size_ = section.size();
  return view;
}

void View::Unmap() noexcept {
  if (address_ == nullptr) return;
  munmap(address_, size_);
  address_ = nullptr;
  size_ = 0;
}

// ---- Once-guard ----

bool OnceGuard::Begin() noexcept {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !running_; });
  if (completed_.load(std::memory_order_relaxed)) return false;
  running_ = true;
  return true;
}

void OnceGuard::Complete(bool succeeded) noexcept {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    if (succeeded) completed_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

// ---- Process-wide barrier ----

namespace {

long Membarrier(int command) noexcept { return syscall(__NR_membarrier, command, 0, 0); }

// Without membarrier (an old kernel, a sandbox that filters it): taking write access away from
// a page this process has written makes the kernel flush the page from the TLB of every CPU
// that runs one of its threads, by an interrupt that serialises each of them.
void BarrierByProtectionChange() noexcept {
  static std::mutex mutex;
  static void* const page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return;  // neither way is open: nothing left that would serve
  std::lock_guard lock(mutex);
  mprotect(page, 4096, PROT_READ | PROT_WRITE);
  static_cast<volatile char*>(page)[0] = 1;
  mprotect(page, 4096, PROT_READ);
}

}  // namespace

void ProcessWideBarrier() noexcept {
  static const bool registered = Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  if (registered && Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
  BarrierByProtectionChange();
}

// ---- Thread pointer ----

namespace thread_pointer_detail {
[[gnu::tls_model("initial-exec")]] constinit thread_local void* t_pointer = nullptr;
}  // namespace thread_pointer_detail

void SetThreadPointer(void* value) noexcept { thread_pointer_detail::t_pointer = value; }

// ---- ANSI code page ----

std::wstring WidenAnsi(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (const char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

}  // namespace libostrel::platform
