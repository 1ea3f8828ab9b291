// MsixTable: a device's MSI-X table and Pending Bit Array as the guest reaches them in a BAR,
// and the sending of a vector's message when the guest's masks allow it.
#pragma once

#include <libostrel/libostrel.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "pci_layout.h"
#include "status.h"

namespace libostrel::kit {

/// Where an MSI-X table and its Pending Bit Array lie, and the table's size
/// (CapabilityChain::AddMsix checks it against the BARs).
struct MsixLayout {
  uint16_t vectors = 1;       ///< table entries, 1 to 2048
  uint8_t table_bar = 0;      ///< the memory BAR holding the table
  uint32_t table_offset = 0;  ///< its offset in that BAR, a multiple of 8
  uint8_t pba_bar = 0;        ///< the memory BAR holding the Pending Bit Array
  uint32_t pba_offset = 0;    ///< its offset in that BAR, a multiple of 8
};

namespace detail {

// The table's entries (address, data, vector control) as the guest wrote them and one pending bit
// per vector, behind one mutex: a guest write to an entry and a message sent from it never
// interleave, so a message always carries an entry as the guest left it, and none goes out after
// the write that masked its vector returned. The table's and PBA's places are also kept in
// atomics, so that an intercepted access elsewhere in the BAR costs two loads and no lock.
class MsixTable {
 public:
  MsixTable() = default;
  MsixTable(const MsixTable&) = delete;
  MsixTable& operator=(const MsixTable&) = delete;

  // A new layout (none: the device has no MSI-X), its capability at config offset
  // capability; every entry masked and zero, nothing pending, as after a reset.
  void Configure(const std::optional<MsixLayout>& layout, uint32_t capability) {
    std::lock_guard lock(mutex_);
    layout_ = layout;
    const uint32_t vectors = layout ? layout->vectors : 0;
    capability_.store(capability, std::memory_order_release);
    vectors_.store(vectors, std::memory_order_release);
    entries_.assign(vectors, kResetEntry);
    pending_.assign(pci::msix::PbaBytes(vectors) / 8, 0);
    any_pending_.store(false, std::memory_order_relaxed);
    held_by_function_.store(false, std::memory_order_relaxed);
    table_span_.store(layout ? Span(layout->table_bar, layout->table_offset, vectors * pci::msix::kEntrySize) : 0,
                      std::memory_order_release);
    pba_span_.store(layout ? Span(layout->pba_bar, layout->pba_offset, pci::msix::PbaBytes(vectors)) : 0,
                    std::memory_order_release);
  }
  std::optional<MsixLayout> layout() const {
    std::lock_guard lock(mutex_);
    return layout_;
  }
  // The table's entries (0: no MSI-X) and the capability's config offset, without the lock.
  uint32_t vectors() const { return vectors_.load(std::memory_order_acquire); }
  uint32_t capability() const { return capability_.load(std::memory_order_acquire); }

  // Every entry masked and zero, nothing pending (a Function Level Reset).
  void Reset() {
    std::lock_guard lock(mutex_);
    entries_.assign(entries_.size(), kResetEntry);
    pending_.assign(pending_.size(), 0);
    any_pending_.store(false, std::memory_order_relaxed);
    held_by_function_.store(false, std::memory_order_relaxed);
  }

  // Whether [offset, offset + length) of bar touches the table or the PBA.
  bool Touches(uint8_t bar, uint64_t offset, uint64_t length) const {
    return Within(table_span_.load(std::memory_order_acquire), bar, offset, length) ||
           Within(pba_span_.load(std::memory_order_acquire), bar, offset, length);
  }
  bool any_pending() const { return any_pending_.load(std::memory_order_acquire); }
  // Whether a vector whose own Mask bit is clear waits for the Function Mask: only a configuration
  // write, which the kit does not see, can release it.
  bool held_by_function_mask() const { return held_by_function_.load(std::memory_order_acquire); }

  // A guest read: true when it touched the table or PBA and was answered here. Bytes outside
  // both read as all ones; the PBA is read-only, a bit per vector.
  bool Read(uint8_t bar, uint64_t offset, std::span<uint8_t> out) const {
    if (!Touches(bar, offset, out.size())) return false;
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < out.size(); ++i) {
      const uint64_t at = offset + i;
      out[i] = 0xFF;
      if (const std::optional<uint32_t> byte = TableByte(bar, at)) {
        const Entry& entry = entries_[*byte / pci::msix::kEntrySize];
        out[i] = static_cast<uint8_t>(entry[*byte % pci::msix::kEntrySize / 4] >> (8 * (*byte % 4)));
      } else if (const std::optional<uint32_t> pba = PbaByte(bar, at)) {
        out[i] = static_cast<uint8_t>(pending_[*pba / 8] >> (8 * (*pba % 8)));
      }
    }
    return true;
  }

  // A guest write: true when it touched the table or PBA (then it is the table's alone). The
  // address and data take the bytes written; vector control keeps only its Mask bit (the rest is
  // reserved); the PBA takes no writes. *unmasked_pending says that a vector with its Pending bit
  // set is now unmasked, so its message may go out.
  bool Write(uint8_t bar, uint64_t offset, std::span<const uint8_t> in, bool* unmasked_pending) {
    *unmasked_pending = false;
    if (!Touches(bar, offset, in.size())) return false;
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < in.size(); ++i) {
      const std::optional<uint32_t> byte = TableByte(bar, offset + i);
      if (!byte) continue;
      uint32_t& word = entries_[*byte / pci::msix::kEntrySize][*byte % pci::msix::kEntrySize / 4];
      const uint32_t shift = 8 * (*byte % 4);
      word = (word & ~(0xFFu << shift)) | uint32_t{in[i]} << shift;
      if (*byte % pci::msix::kEntrySize / 4 == pci::msix::kEntryVectorControl / 4) word &= pci::msix::kVectorMasked;
    }
    for (uint32_t v = 0; v < entries_.size() && any_pending_.load(std::memory_order_relaxed); ++v) {
      if (Pending(v) && !Masked(v)) *unmasked_pending = true;
    }
    return true;
  }

  // Sends vector's message, or sets its Pending bit when the vector or the function is masked
  // (KitMsixMasked). The caller has checked that MSI-X is enabled and the bus mastered.
  Status Signal(LibOstrelPciDev* device, uint32_t vector, bool function_masked) {
    std::lock_guard lock(mutex_);
    if (vector >= entries_.size()) return Code::KitMsiVectorNotEnabled;
    if (function_masked || Masked(vector)) {
      pending_[vector / 64] |= uint64_t{1} << (vector % 64);
      any_pending_.store(true, std::memory_order_release);
      if (!Masked(vector)) held_by_function_.store(true, std::memory_order_release);
      return Code::KitMsixMasked;
    }
    return Send(device, vector);
  }

  // Sends the message of every pending vector that is no longer masked and clears its bit; the
  // first refused delivery is the answer (that vector stays pending). The caller has checked
  // that MSI-X is enabled, the function unmasked and the bus mastered.
  Status SendUnmaskedPending(LibOstrelPciDev* device) {
    std::lock_guard lock(mutex_);
    Status first = Code::Success;
    bool still_pending = false;
    for (uint32_t v = 0; v < entries_.size(); ++v) {
      if (!Pending(v)) continue;
      if (Masked(v)) {
        still_pending = true;
        continue;
      }
      const Status sent = Send(device, v);
      if (sent.ok()) {
        pending_[v / 64] &= ~(uint64_t{1} << (v % 64));
      } else {
        still_pending = true;
        if (first.ok()) first = sent;
      }
    }
    any_pending_.store(still_pending, std::memory_order_release);
    // What is left waits for its own Mask bit, or for a delivery the platform refused.
    held_by_function_.store(!first.ok(), std::memory_order_release);
    return first;
  }

 private:
  using Entry = std::array<uint32_t, 4>;  // address low, address high, data, vector control
  // An entry as reset leaves it: zero, its vector masked.
  static constexpr Entry kResetEntry = {0, 0, 0, pci::msix::kVectorMasked};

  // A range as one word: offset in bits 63:24 (up to 2^40), length in bits 23:4, BAR in 3:1, bit 0 set.
  static uint64_t Span(uint8_t bar, uint64_t offset, uint64_t length) {
    return offset << 24 | length << 4 | uint64_t{bar} << 1 | 1;
  }
  static bool Within(uint64_t span, uint8_t bar, uint64_t offset, uint64_t length) {
    if ((span & 1) == 0 || ((span >> 1) & 7) != bar) return false;
    const uint64_t begin = span >> 24;
    const uint64_t end = begin + ((span >> 4) & 0xFFFFF);
    return offset < end && begin < offset + length && offset + length >= offset;
  }
  // The byte's index in the table or the PBA, if it falls there.
  std::optional<uint32_t> TableByte(uint8_t bar, uint64_t at) const {
    if (!layout_ || bar != layout_->table_bar || at < layout_->table_offset) return std::nullopt;
    const uint64_t inside = at - layout_->table_offset;
    if (inside >= uint64_t{layout_->vectors} * pci::msix::kEntrySize) return std::nullopt;
    return static_cast<uint32_t>(inside);
  }
  std::optional<uint32_t> PbaByte(uint8_t bar, uint64_t at) const {
    if (!layout_ || bar != layout_->pba_bar || at < layout_->pba_offset) return std::nullopt;
    const uint64_t inside = at - layout_->pba_offset;
    if (inside >= pci::msix::PbaBytes(layout_->vectors)) return std::nullopt;
    return static_cast<uint32_t>(inside);
  }
  bool Masked(uint32_t v) const { return (entries_[v][3] & pci::msix::kVectorMasked) != 0; }
  bool Pending(uint32_t v) const { return (pending_[v / 64] >> (v % 64) & 1) != 0; }
  // With the mutex held, so that no guest write to the entry falls between its read and the send.
  Status Send(LibOstrelPciDev* device, uint32_t v) {
    const Entry& entry = entries_[v];
    const uint64_t address = uint64_t{entry[1]} << 32 | entry[0];
    return Status::FromLibrary(LibOstrelPciDevDeliverMsiInterrupt(device, address, entry[2]));
  }

  mutable std::mutex mutex_;  // guards everything below but the atomics
  std::optional<MsixLayout> layout_;
  std::atomic<uint32_t> capability_{0};
  std::atomic<uint32_t> vectors_{0};
  std::vector<Entry> entries_;
  std::vector<uint64_t> pending_;
  std::atomic<bool> any_pending_{false};
  std::atomic<bool> held_by_function_{false};
  std::atomic<uint64_t> table_span_{0};
  std::atomic<uint64_t> pba_span_{0};
};

}  // namespace detail
}  // namespace libostrel::kit
