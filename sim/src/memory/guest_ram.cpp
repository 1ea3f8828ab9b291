// Guest RAM and apertures into it.
#include "memory/guest_ram.h"

#include <algorithm>
#include <cstring>

#include "core/hresults.h"

namespace hdvsim {

GuestRam::GuestRam() { Resize(kDefaultSize); }

HRESULT GuestRam::Resize(uint64_t size) {
  if (size == 0 || size > kMaxSize) return kInvalidArg;
  os::Failure failure = os::Failure::kNone;
  os::SharedMemory memory = os::SharedMemory::Create(size, &failure);
  if (!memory) return HresultOf(failure);
  os::MappedView view = os::MappedView::Map(memory.handle(), 0, size, true, &failure);
  if (!view) return HresultOf(failure);
  std::lock_guard lock(mutex_);
  view_ = std::move(view);
  memory_ = std::move(memory);
  return kOk;
}

uint64_t GuestRam::size() const {
  std::lock_guard lock(mutex_);
  return view_.length();
}

bool GuestRam::Covers(uint64_t gpa, uint64_t length) const noexcept {
  const uint64_t size = view_.length();
  return gpa <= size && length <= size - gpa;
}

HRESULT GuestRam::CheckCopy(uint64_t gpa, uint32_t length, const void* data) const noexcept {
  if (!Covers(gpa, length)) return kInvalidArg;
  if (length != 0 && data == nullptr) return kPointer;
  return kOk;
}

HRESULT GuestRam::Read(uint64_t gpa, uint32_t length, void* data) const {
  std::lock_guard lock(mutex_);
  if (HRESULT hr = CheckCopy(gpa, length, data); Failed(hr) || length == 0) return hr;
  std::memcpy(data, view_.data() + gpa, length);
  return kOk;
}

HRESULT GuestRam::Write(uint64_t gpa, uint32_t length, const void* data) {
  std::lock_guard lock(mutex_);
  if (HRESULT hr = CheckCopy(gpa, length, data); Failed(hr) || length == 0) return hr;
  std::memcpy(view_.data() + gpa, data, length);
  return kOk;
}

HRESULT GuestRam::CreateAperture(uintptr_t owner, uint64_t gpa, uint32_t length, bool write_protected,
                                 void** address) {
  if (address == nullptr) return kPointer;
  std::lock_guard lock(mutex_);
  if (length == 0 || !Covers(gpa, length)) return kInvalidArg;
  os::Failure failure = os::Failure::kNone;
  os::MappedView view = os::MappedView::Map(memory_.handle(), gpa, length, !write_protected, &failure);
  if (!view) return HresultOf(failure);
  void* mapped = view.data();
  apertures_.push_back(Aperture{owner, std::move(view)});
  *address = mapped;
  return kOk;
}

HRESULT GuestRam::DestroyAperture(uintptr_t owner, void* address) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(apertures_.begin(), apertures_.end(), [&](const Aperture& aperture) {
    return aperture.owner == owner && aperture.view.data() == address;
  });
  if (it == apertures_.end()) return kNotFound;  // a null address is never handed out
  apertures_.erase(it);
  return kOk;
}

void GuestRam::RevokeApertures(uintptr_t owner) {
  std::lock_guard lock(mutex_);
  for (Aperture& aperture : apertures_) {
    if (aperture.owner == owner) aperture.view.Revoke();
  }
}

uint32_t GuestRam::ApertureCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(apertures_.size());
}

void GuestRam::ReleaseApertures() {
  std::lock_guard lock(mutex_);
  apertures_.clear();
}

}  // namespace hdvsim
