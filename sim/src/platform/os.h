// The operating-system seam of the simulator: shared memory, views of sections, events.
// os_linux.cpp and os_windows.cpp implement what touches the OS, section by section in this
// order; the moves, which only hand the handles over, are defined here once.
#pragma once

#include <cstdint>
#include <utility>

namespace hdvsim::os {

// A platform handle as HDV carries it: a Windows HANDLE, or on Linux a file descriptor
// (memfd for sections, eventfd for doorbells) cast to a pointer.
using NativeHandle = void*;

// Why a platform call failed, in terms the simulator maps to HRESULTs.
enum class Failure { kNone, kBadHandle, kOutOfRange, kDenied, kNoMemory };

// ---- Shared memory ----

// An anonymous shared-memory object of a fixed size, zero-filled at creation.
class SharedMemory {
 public:
  SharedMemory() noexcept = default;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;
  SharedMemory(SharedMemory&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  SharedMemory& operator=(SharedMemory&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~SharedMemory() { Close(); }

  static SharedMemory Create(uint64_t size, Failure* failure) noexcept;
  // The simulator's own handle to the same section, so it holds whatever the caller closes;
  // kBadHandle for a null or closed handle.
  static SharedMemory Duplicate(NativeHandle section, Failure* failure) noexcept;
  NativeHandle handle() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != nullptr; }

 private:
  void Close() noexcept;
  NativeHandle handle_ = nullptr;
};

// ---- Views ----

// A mapping of length bytes of a section from a byte offset. The offset need not be aligned:
// the view starts at the granule below it, and data() points at the requested byte; only the
// pages holding the requested bytes are accessible (Windows maps from its 64 KiB granule and
// the pages before the requested one are made inaccessible). Unmapped on destruction, so
// nothing can reach the memory through a stale record.
class MappedView {
 public:
  MappedView() noexcept = default;
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;
  MappedView(MappedView&& other) noexcept { TakeFrom(other); }
  MappedView& operator=(MappedView&& other) noexcept {
    if (this != &other) {
      Unmap();
      TakeFrom(other);
    }
    return *this;
  }
  ~MappedView() { Unmap(); }

  // Refuses (kOutOfRange) a view reaching past the section's end, where the platform can tell;
  // Linux rounds the section's size up to whole pages, as Windows sizes sections.
  static MappedView Map(NativeHandle section, uint64_t offset, uint64_t length, bool writable,
                        Failure* failure) noexcept;
  // Leaves the view mapped (its addresses stay taken) but inaccessible, so a stale pointer into
  // it faults instead of reaching the memory.
  void Revoke() noexcept;
  uint8_t* data() const noexcept { return data_; }
  uint64_t length() const noexcept { return length_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

 private:
  void Unmap() noexcept;
  void TakeFrom(MappedView& other) noexcept {
    base_ = std::exchange(other.base_, nullptr);
    base_length_ = std::exchange(other.base_length_, 0);
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  void* base_ = nullptr;
  uint64_t base_length_ = 0;
  uint8_t* data_ = nullptr;
  uint64_t length_ = 0;
};

// ---- Events ----

// The simulator's own duplicate of a doorbell event, so the caller may close theirs, and a
// reused handle value never receives a ring. Closed on destruction.
class Event {
 public:
  Event() noexcept = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  Event(Event&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Event& operator=(Event&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~Event() { Close(); }

  // Duplicates `event` if it names an event object (Windows) or an eventfd (Linux); anything
  // else (closed, made up, a section, a file) fails with kBadHandle.
  static Event Duplicate(NativeHandle event, Failure* failure) noexcept;
  // SetEvent, or an 8-byte 1 added to the eventfd's counter.
  bool Signal() const noexcept;
  explicit operator bool() const noexcept { return handle_ != nullptr; }

 private:
  void Close() noexcept;
  NativeHandle handle_ = nullptr;
};

}  // namespace hdvsim::os
