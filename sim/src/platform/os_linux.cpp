// Linux implementation of the simulator's platform seam: memfd, mmap, eventfd.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/os.h"

namespace hdvsim::os {
namespace {

// Sections and events travel as descriptors cast to pointers; 0 to 2 are the standard streams,
// never a memfd or an eventfd, so they (and a null handle) read as no descriptor at all.
int FdOf(NativeHandle handle) noexcept {
  const auto value = reinterpret_cast<intptr_t>(handle);
  return (value < 3 || value > INT32_MAX) ? -1 : static_cast<int>(value);
}

NativeHandle HandleOf(int fd) noexcept { return reinterpret_cast<NativeHandle>(static_cast<intptr_t>(fd)); }

// A descriptor of the simulator's own never takes 0 to 2: those read as no descriptor at all
// (0 as a null handle), should the process have closed a standard stream. Takes fd over.
int AboveStandardStreams(int fd) noexcept {
  if (fd < 0 || fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

uint64_t PageSize() noexcept {
  const long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uint64_t>(size) : 4096u;
}

}  // namespace

// ---- Shared memory ----

void SharedMemory::Close() noexcept {
  if (handle_ != nullptr) close(FdOf(handle_));
  handle_ = nullptr;
}

SharedMemory SharedMemory::Create(uint64_t size, Failure* failure) noexcept {
  SharedMemory memory;
  const int fd = AboveStandardStreams(memfd_create("hdvsim", MFD_CLOEXEC));
  if (fd < 0) {
    *failure = Failure::kNoMemory;
    return memory;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    *failure = Failure::kNoMemory;
    return memory;
  }
  memory.handle_ = HandleOf(fd);
  *failure = Failure::kNone;
  return memory;
}

SharedMemory SharedMemory::Duplicate(NativeHandle section, Failure* failure) noexcept {
  SharedMemory memory;
  const int fd = section == nullptr ? -1 : fcntl(FdOf(section), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    *failure = Failure::kBadHandle;
    return memory;
  }
  memory.handle_ = HandleOf(fd);
  *failure = Failure::kNone;
  return memory;
}

// ---- Views ----

void MappedView::Unmap() noexcept {
  if (base_ != nullptr) munmap(base_, base_length_);
  base_ = nullptr;
  data_ = nullptr;
  base_length_ = length_ = 0;
}

void MappedView::Revoke() noexcept {
  if (base_ != nullptr) mprotect(base_, base_length_, PROT_NONE);
}

MappedView MappedView::Map(NativeHandle section, uint64_t offset, uint64_t length, bool writable,
                           Failure* failure) noexcept {
  MappedView view;
  const int fd = FdOf(section);
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) {
    *failure = Failure::kBadHandle;
    return view;
  }
  // Pages past the end of the object would raise SIGBUS when touched; refuse them up front.
  const uint64_t page = PageSize();
  const uint64_t object_size = static_cast<uint64_t>(info.st_size);
  const uint64_t rounded_size = (object_size + page - 1) / page * page;
  if (length == 0 || offset > rounded_size || length > rounded_size - offset) {
    *failure = Failure::kOutOfRange;
    return view;
  }
  const uint64_t base_offset = offset / page * page;
  const uint64_t base_length = length + (offset - base_offset);
  const int protection = writable ? (PROT_READ | PROT_WRITE) : PROT_READ;
  void* base = mmap(nullptr, base_length, protection, MAP_SHARED, fd, static_cast<off_t>(base_offset));
  if (base == MAP_FAILED) {
    *failure = errno == EACCES ? Failure::kDenied : (errno == ENOMEM ? Failure::kNoMemory : Failure::kBadHandle);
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
  if (handle_ != nullptr) close(FdOf(handle_));
  handle_ = nullptr;
}

Event Event::Duplicate(NativeHandle event, Failure* failure) noexcept {
  Event duplicate;
  *failure = Failure::kBadHandle;
  const int fd = FdOf(event);
  if (fd < 0) return duplicate;
  // An eventfd is an anonymous inode whose link names it; a memfd or a file reads otherwise.
  char path[32], target[32] = {};
  std::snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(path, target, sizeof(target) - 1);
  if (length <= 0 || std::strcmp(target, "anon_inode:[eventfd]") != 0) return duplicate;
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return duplicate;
  duplicate.handle_ = HandleOf(own);
  *failure = Failure::kNone;
  return duplicate;
}

bool Event::Signal() const noexcept {
  const uint64_t one = 1;
  return handle_ != nullptr && write(FdOf(handle_), &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one));
}

}  // namespace hdvsim::os
