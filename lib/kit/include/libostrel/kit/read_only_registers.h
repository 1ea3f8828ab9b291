// ReadOnlyRegisters: the values a device declared in the registers that real PCI hardware keeps
// read-only to the guest, their restoration over what a guest wrote there, and a function reset.
#pragma once

#include <libostrel/libostrel.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>

#include "pci_layout.h"

namespace libostrel::kit::detail {

/// Every guest write replaces the whole dword it hits, so a guest that writes the command dword
/// with a zero status half, as real PCI allows, clears the Capabilities List bit in the image, and
/// the next power-on finds no capability list. This keeps, per byte of the standard area (0x00 to
/// 0xFF), a mask of the bits that are read-only on real hardware and the value the device gave
/// them, and writes those bits back, leaving every other bit as the guest left it.
class ReadOnlyRegisters {
 public:
  static constexpr uint32_t kSize = pci::kCapabilityAreaEnd;

  /// The header's read-only registers: identity, class, header type, subsystem, the capability
  /// pointer, the interrupt pin and the Capabilities List bit of the status register.
  ReadOnlyRegisters() {
    for (const auto [offset, length] : kHeaderFields) std::memset(mask_.data() + offset, 0xFF, length);
    mask_[pci::kStatus] = static_cast<uint8_t>(pci::kStatusCapabilityList);
  }
  ReadOnlyRegisters(const ReadOnlyRegisters&) = delete;
  ReadOnlyRegisters& operator=(const ReadOnlyRegisters&) = delete;

  /// Replaces the read-only bits of the capability area (0x40 to 0xFF) by these, one mask byte
  /// per offset from 0x40.
  void ProtectCapabilities(const std::array<uint8_t, kSize - pci::kCapabilityAreaStart>& masks) {
    std::lock_guard lock(mutex_);
    std::memcpy(mask_.data() + pci::kCapabilityAreaStart, masks.data(), masks.size());
  }
  /// Takes the declared values from the image as registration hands it over: whatever wrote them
  /// (the kit, the library's setters or the model's OnRegistered), no guest has run yet.
  void Keep(std::span<const uint8_t> image) {
    std::lock_guard lock(mutex_);
    std::memcpy(value_.data(), image.data(), kSize < image.size() ? kSize : image.size());
    kept_ = true;
  }
  /// A write of the device's own after registration declares the new values of the bytes it covers.
  void Record(uint32_t offset, std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < bytes.size() && offset + i < kSize; ++i) value_[offset + i] = bytes[i];
  }

  /// Writes the declared read-only bits back wherever the image differs, a dword at a time as the
  /// guest writes; nothing before registration. The first failing library call is the answer.
  LibOstrelStatus Restore(LibOstrelPciDev* device) {
    std::array<uint8_t, kSize> mask;
    {
      std::lock_guard lock(mutex_);
      mask = mask_;
    }
    return WriteDeclared(device, mask);
  }

  /// Writes the declared value of every bit back, the guest's writable ones too, but for the bits
  /// set in kept (one mask byte per offset), as a function's reset does.
  LibOstrelStatus Reset(LibOstrelPciDev* device, const std::array<uint8_t, kSize>& kept) {
    std::array<uint8_t, kSize> mask;
    for (uint32_t i = 0; i < kSize; ++i) mask[i] = static_cast<uint8_t>(~kept[i]);
    return WriteDeclared(device, mask);
  }

 private:
  // Writes the declared bits the mask selects wherever the image differs.
  LibOstrelStatus WriteDeclared(LibOstrelPciDev* device, const std::array<uint8_t, kSize>& mask) {
    std::array<uint8_t, kSize> value;
    {
      // Copied out: the library calls below take the device lock, which Keep runs under.
      std::lock_guard lock(mutex_);
      if (!kept_) return LibOstrelStatusSuccess;
      value = value_;
    }
    for (uint32_t offset = 0; offset < kSize; offset += 4) {
      const uint32_t selected = Dword(mask, offset);
      if (selected == 0) continue;
      uint32_t current = 0;
      LibOstrelStatus status = LibOstrelPciDevGetConfigDWord(device, offset, &current);
      if (status != LibOstrelStatusSuccess) return status;
      const uint32_t restored = (current & ~selected) | (Dword(value, offset) & selected);
      if (restored == current) continue;
      status = LibOstrelPciDevSetConfigDWord(device, offset, restored);
      if (status != LibOstrelStatusSuccess) return status;
    }
    return LibOstrelStatusSuccess;
  }

  struct Field {
    uint32_t offset;
    uint32_t length;
  };
  static constexpr Field kHeaderFields[] = {
      {0x00, 4},  // vendor and device ID
      {0x08, 4},  // revision, programming interface, sub-class, base class
      {0x0E, 1},  // header type
      {0x2C, 4},  // subsystem vendor and subsystem ID
      {pci::kCapabilityPointer, 1},
      {0x3D, 1},  // interrupt pin
  };

  static uint32_t Dword(const std::array<uint8_t, kSize>& bytes, uint32_t offset) {
    return uint32_t{bytes[offset]} | uint32_t{bytes[offset + 1]} << 8 | uint32_t{bytes[offset + 2]} << 16 |
           uint32_t{bytes[offset + 3]} << 24;
  }

  std::mutex mutex_;
  bool kept_ = false;
  std::array<uint8_t, kSize> value_{};
  std::array<uint8_t, kSize> mask_{};
};

}  // namespace libostrel::kit::detail
