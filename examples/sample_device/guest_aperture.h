// GuestAperture: a mapping of guest memory into the host, released when it goes out of scope.
#pragma once

#include <libostrel/libostrel.h>

#include <cstdint>

namespace sample {

class GuestAperture {
 public:
  GuestAperture(LibOstrelPciDev* device, uint64_t gpa, uint32_t length) : device_(device) {
    void* mapped = nullptr;
    status_ = LibOstrelPciDevPhysicalMemoryGetAddr(device, gpa, length, &mapped);
    if (status_ == LibOstrelStatusSuccess) data_ = static_cast<uint8_t*>(mapped);
  }
  ~GuestAperture() {
    // Apertures are the host's to release; a leaked one pins guest memory until the VM ends.
    if (data_ != nullptr) LibOstrelPciDevPhysicalMemoryFreeMappedAddr(device_, data_);
  }
  GuestAperture(const GuestAperture&) = delete;
  GuestAperture& operator=(const GuestAperture&) = delete;

  // Null when the mapping failed; status() tells why.
  uint8_t* data() const { return data_; }
  LibOstrelStatus status() const { return status_; }

 private:
  LibOstrelPciDev* device_;
  uint8_t* data_ = nullptr;
  LibOstrelStatus status_ = LibOstrelStatusSuccess;
};

}  // namespace sample
