// Guest RAM: a shared-memory object the guest side and HDV's guest-memory calls both reach,
// and the apertures (separate views of it) handed to devices.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "hdv/hdv_abi.h"
#include "platform/os.h"

namespace hdvsim {

class GuestRam {
 public:
  static constexpr uint64_t kDefaultSize = 16ull << 20;
  static constexpr uint64_t kMaxSize = 1ull << 30;

  GuestRam();

  // Replaces RAM by a zeroed one of size bytes (0 < size <= kMaxSize). Apertures already
  // handed out keep their views of the former memory until they are destroyed.
  HRESULT Resize(uint64_t size);
  uint64_t size() const;

  // Bounds-checked copies. A zero length checks only that gpa is within RAM (or at its end)
  // and accepts a null buffer.
  HRESULT Read(uint64_t gpa, uint32_t length, void* data) const;
  HRESULT Write(uint64_t gpa, uint32_t length, const void* data);

  // A view of [gpa, gpa + length) of its own, read-only when write_protected, so a write
  // through it faults. Each aperture belongs to the device that asked for it.
  HRESULT CreateAperture(uintptr_t owner, uint64_t gpa, uint32_t length, bool write_protected, void** address);
  // kNotFound for an address that owner was not handed, or that was already released. A
  // revoked aperture is released like any other.
  HRESULT DestroyAperture(uintptr_t owner, void* address);
  // Makes every aperture of owner fault from now on (its VM powered off or its host was torn
  // down); they stay counted, their addresses taken, until the device destroys them.
  void RevokeApertures(uintptr_t owner);
  uint32_t ApertureCount() const;
  void ReleaseApertures();

 private:
  struct Aperture {
    uintptr_t owner;
    os::MappedView view;
  };
  bool Covers(uint64_t gpa, uint64_t length) const noexcept;
  // The checks shared by Read and Write: kInvalidArg outside RAM, kPointer for a missing buffer.
  HRESULT CheckCopy(uint64_t gpa, uint32_t length, const void* data) const noexcept;

  mutable std::mutex mutex_;  // guards every member below
  os::SharedMemory memory_;
  os::MappedView view_;  // the whole of memory_, read-write
  std::vector<Aperture> apertures_;
};

}  // namespace hdvsim
