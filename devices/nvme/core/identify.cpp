// Controller: Identify (controller, namespace, active namespace list, namespace identifiers).
#include <algorithm>
#include <cstring>

#include "controller.h"
#include "registers.h"

namespace nvme {
namespace {

constexpr uint32_t kNamespaceId = 1;
constexpr uint32_t kIdentifySize = 4096;

// Identify strings are ASCII, padded with spaces, never terminated.
void PutText(uint8_t* field, size_t width, const std::string& text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

template <typename T>
void Put(uint8_t* page, size_t offset, T value) {
  std::memcpy(page + offset, &value, sizeof value);
}

// A namespace's globally unique identifier, made from the controller's serial number so two
// controllers with different serials differ.
void NamespaceGuid(const std::string& serial, uint8_t* guid) {
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (char c : serial) hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  std::memcpy(guid, "ostrelNS", 8);
  std::memcpy(guid + 8, &hash, 8);
}

}  // namespace

void Controller::FillControllerIdentity(uint8_t* page) const {
  Put<uint16_t>(page, 0, config_.pci_vendor_id);
  Put<uint16_t>(page, 2, config_.pci_subsystem_vendor_id);
  PutText(page + 4, 20, config_.serial);
  PutText(page + 24, 40, config_.model);
  PutText(page + 64, 8, config_.firmware);
  page[72] = 6;  // recommended arbitration burst
  page[77] = kMaxTransferLog2;
  Put<uint16_t>(page, 78, 1);  // controller ID
  Put<uint32_t>(page, 80, reg::kVersion);
  page[111] = 1;                          // an I/O controller
  Put<uint16_t>(page, 256, 1u << 8);      // optional admin commands: Doorbell Buffer Config
  page[258] = 3;                          // abort limit, 0-based
  page[259] = kAsyncEventLimit - 1;       // 0-based
  page[260] = 0x03;                       // one firmware slot, read-only
  page[262] = kErrorLogEntries - 1;       // 0-based
  Put<uint16_t>(page, 266, kWarningTemperature);   // kelvin
  Put<uint16_t>(page, 268, kCriticalTemperature);
  page[512] = kSubmissionEntrySizeLog2 << 4 | kSubmissionEntrySizeLog2;  // required and largest
  page[513] = kCompletionEntrySizeLog2 << 4 | kCompletionEntrySizeLog2;
  Put<uint32_t>(page, 516, 1);            // number of namespaces
  // Dataset Management, and Write Zeroes where the storage takes it or is in memory.
  const bool write_zeroes = properties_.write_zeroes || bytes_ != nullptr;
  Put<uint16_t>(page, 520, static_cast<uint16_t>(0x0004 | (write_zeroes ? 0x0008 : 0)));
  page[525] = properties_.volatile_write_cache ? 1 : 0;  // whether Flush means something
  const std::string nqn = "nqn.2026-12.org.libostrel:nvme:" + config_.serial;
  std::memcpy(page + 768, nqn.data(), std::min<size_t>(nqn.size(), 255));
  Put<uint16_t>(page, 2048, 2500);        // power state 0: 25 W in centiwatts
}

void Controller::FillNamespaceIdentity(uint8_t* page) const {
  Put<uint64_t>(page, 0, block_count_);   // size
  Put<uint64_t>(page, 8, block_count_);   // capacity
  Put<uint64_t>(page, 16, block_count_);  // in use
  page[25] = 0;                           // one LBA format, 0-based
  page[26] = 0;                           // format 0 in use
  NamespaceGuid(config_.serial, page + 104);
  // Format 0, the storage's block size (2^9 or 2^12 bytes), no metadata.
  Put<uint32_t>(page, 128, (block_size_ == 4096 ? 12u : 9u) << 16);
}

Controller::Outcome Controller::IdentifyLocked(const SubmissionEntry& entry) {
  const auto cns = static_cast<uint8_t>(entry.cdw10 & 0xFF);
  uint8_t page[kIdentifySize] = {};
  switch (cns) {
    case cns::kController: FillControllerIdentity(page); break;
    case cns::kNamespace:
      if (entry.nsid != kNamespaceId) return {Status::kInvalidNamespace};
      FillNamespaceIdentity(page);
      break;
    case cns::kActiveNamespaces:
      // The active IDs above the one given, in order.
      if (entry.nsid >= 0xFFFFFFFE) return {Status::kInvalidNamespace};
      if (entry.nsid < kNamespaceId) Put<uint32_t>(page, 0, kNamespaceId);
      break;
    case cns::kNamespaceDescriptors:
      if (entry.nsid != kNamespaceId) return {Status::kInvalidNamespace};
      page[0] = 2;   // a namespace GUID
      page[1] = 16;  // of 16 bytes
      NamespaceGuid(config_.serial, page + 4);
      break;
    default: return {Status::kInvalidField};
  }
  return {SendToGuestLocked(entry, page, kIdentifySize)};
}

}  // namespace nvme
