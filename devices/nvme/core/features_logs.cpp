// Controller: Get/Set Features and Get Log Page (error information, health, firmware slots).
#include <algorithm>
#include <cstring>
#include <vector>

#include "controller.h"

namespace nvme {
namespace {

constexpr uint32_t kSaveBit = 1u << 31;
constexpr uint32_t kRetainAsyncEvent = 1u << 15;
constexpr uint32_t kLogPageSize = 512;
constexpr uint32_t kChangeable = 1u << 2;  // what "supported capabilities" reports for each feature
constexpr uint32_t kNamespaceSpecific = 1u << 1;
constexpr uint32_t kCoalescingDisable = 1u << 16;  // Interrupt Vector Configuration, above the vector
constexpr uint32_t kDeallocatedErrorEnable = 1u << 16;  // Error Recovery's DULBE
constexpr uint32_t kNamespaceId = 1;
constexpr uint32_t kAllNamespaces = 0xFFFFFFFF;
// The critical warning bit a crossed temperature threshold sets in the health log, and the bit of
// Asynchronous Event Configuration that enables its event (bits 7:0 follow the warning bits).
constexpr uint8_t kTemperatureWarning = 1u << 1;
// A health event's information (bits 15:8) and log page (bits 23:16): a temperature threshold.
constexpr uint32_t kTemperatureThresholdEvent = 0x01u << 8 | uint32_t{log_page::kHealth} << 16;

// Health counters count data units of 1000 blocks of 512 bytes, rounded up.
uint64_t DataUnits(uint64_t blocks) { return (blocks + 999) / 1000; }

template <typename T>
void Put(uint8_t* page, size_t offset, T value) {
  std::memcpy(page + offset, &value, sizeof value);
}

}  // namespace

Controller::Outcome Controller::GetFeaturesLocked(const SubmissionEntry& entry) {
  const auto id = static_cast<uint8_t>(entry.cdw10 & 0xFF);
  const uint32_t select = (entry.cdw10 >> 8) & 7;  // 0 current, 1 default, 2 saved, 3 capabilities
  if (select > 3) return {Status::kInvalidField};
  // Nothing is saveable, so the saved value is the default one.
  const bool current = select == 0;
  uint32_t value = 0;
  uint32_t capabilities = kChangeable;
  switch (id) {
    case feature::kArbitration: value = current ? arbitration_ : 0; break;
    case feature::kPowerManagement: value = current ? power_management_ : 0; break;
    case feature::kTemperatureThreshold: {
      const uint32_t sensor = (entry.cdw11 >> 16) & 0xF;
      const uint32_t kind = (entry.cdw11 >> 20) & 3;
      if (sensor != 0 || kind > 1) return {Status::kInvalidField};
      value = current ? temperature_thresholds_[kind] : (kind == 0 ? kWarningTemperature : 0u);
      break;
    }
    case feature::kErrorRecovery: {
      // Namespace specific: asked of the one namespace, not of all at once.
      if (entry.nsid == kAllNamespaces) return {Status::kInvalidField};
      if (entry.nsid != kNamespaceId) return {Status::kInvalidNamespace};
      value = current ? error_recovery_time_limit_ : 0;
      capabilities |= kNamespaceSpecific;
      break;
    }
    case feature::kVolatileWriteCache:
      if (!properties_.volatile_write_cache) return {Status::kInvalidField};  // no cache to report
      value = current ? volatile_write_cache_ : 1;
      break;
    case feature::kNumberOfQueues: {
      const uint32_t pairs = (current ? allocated_queue_pairs_ : config_.io_queue_pairs) - 1u;
      value = pairs << 16 | pairs;
      break;
    }
    case feature::kInterruptCoalescing: value = current ? interrupt_coalescing_ : 0; break;
    case feature::kInterruptVectorConfiguration: {
      const uint32_t vector = entry.cdw11 & 0xFFFF;
      if (vector >= config_.interrupt_vectors || vector >= 32) return {Status::kInvalidField};
      value = vector | (current && (coalescing_disabled_ & (1u << vector)) != 0 ? kCoalescingDisable : 0);
      break;
    }
    case feature::kWriteAtomicityNormal: value = current ? write_atomicity_normal_ : 0; break;
    case feature::kAsyncEventConfiguration: value = current ? async_event_configuration_ : 0; break;
    default: return {Status::kInvalidField};
  }
  if (select == 3) value = capabilities;
  return {Status::kSuccess, value};
}

Controller::Outcome Controller::SetFeaturesLocked(const SubmissionEntry& entry) {
  const auto id = static_cast<uint8_t>(entry.cdw10 & 0xFF);
  if ((entry.cdw10 & kSaveBit) != 0) return {Status::kFeatureNotSaveable};
  switch (id) {
    case feature::kArbitration: arbitration_ = entry.cdw11; return {};
    case feature::kPowerManagement: {
      // Bits 4:0 the power state, of which Identify offers only state 0 (NPSS 0); bits 7:5 the
      // workload hint, where 0 to 2 are defined.
      const uint32_t state = entry.cdw11 & 0x1F;
      const uint32_t workload = (entry.cdw11 >> 5) & 7;
      if (state != 0 || workload > 2) return {Status::kInvalidField};
      power_management_ = entry.cdw11 & 0xFF;
      return {};
    }
    case feature::kTemperatureThreshold: {
      const uint32_t sensor = (entry.cdw11 >> 16) & 0xF;
      const uint32_t kind = (entry.cdw11 >> 20) & 3;
      if (sensor != 0 || kind > 1) return {Status::kInvalidField};
      temperature_thresholds_[kind] = static_cast<uint16_t>(entry.cdw11 & 0xFFFF);
      // A threshold moved past the temperature raises the health event, where the host enabled it.
      if (TemperatureOutsideThresholdsLocked() && (async_event_configuration_ & kTemperatureWarning) != 0) {
        QueueEventLocked(async_event::kHealth | kTemperatureThresholdEvent);
      }
      return {};
    }
    case feature::kErrorRecovery: {
      if (entry.nsid != kNamespaceId && entry.nsid != kAllNamespaces) return {Status::kInvalidNamespace};
      // Bit 16 asks for errors on reads of deallocated blocks, which the namespace does not
      // offer (Identify Namespace NSFEAT bit 2 is clear). Bits 15:0 bound the time spent
      // recovering from an error, in 100 ms; the controller never retries, so it keeps any bound.
      if ((entry.cdw11 & kDeallocatedErrorEnable) != 0) return {Status::kInvalidField};
      error_recovery_time_limit_ = static_cast<uint16_t>(entry.cdw11 & 0xFFFF);
      return {};
    }
    // With the cache off, every write is made durable before it completes.
    case feature::kVolatileWriteCache:
      if (!properties_.volatile_write_cache) return {Status::kInvalidField};  // no cache to turn off
      volatile_write_cache_ = entry.cdw11 & 1;
      return {};
    case feature::kNumberOfQueues: {
      const uint32_t submission = entry.cdw11 & 0xFFFF;
      const uint32_t completion = entry.cdw11 >> 16;
      if (submission == 0xFFFF || completion == 0xFFFF) return {Status::kInvalidField};
      // Only before the first I/O queue exists.
      for (size_t i = 1; i < completion_queues_.size(); ++i) {
        if (completion_queues_[i] || submission_queues_[i]) return {Status::kCommandSequenceError};
      }
      // Both kinds share one count, enough for the larger request and no more than there are.
      const uint32_t wanted = std::max(submission, completion) + 1;
      allocated_queue_pairs_ = static_cast<uint16_t>(std::min<uint32_t>(wanted, config_.io_queue_pairs));
      const uint32_t pairs = allocated_queue_pairs_ - 1u;
      return {Status::kSuccess, pairs << 16 | pairs};
    }
    // Applied from the pass that runs this command on (CollectInterruptsLocked).
    case feature::kInterruptCoalescing: interrupt_coalescing_ = entry.cdw11 & 0xFFFF; return {};
    case feature::kInterruptVectorConfiguration: {
      const uint32_t vector = entry.cdw11 & 0xFFFF;
      if (vector >= config_.interrupt_vectors || vector >= 32) return {Status::kInvalidField};
      coalescing_disabled_ &= ~(1u << vector);
      if ((entry.cdw11 & kCoalescingDisable) != 0) coalescing_disabled_ |= 1u << vector;
      return {};
    }
    // Bit 0, Disable Normal: the host needs only the power-fail atomicity (AWUPF), which Identify
    // reports as one block like the normal one (AWUN), so nothing changes but the value kept.
    case feature::kWriteAtomicityNormal: write_atomicity_normal_ = entry.cdw11 & 1; return {};
    case feature::kAsyncEventConfiguration: async_event_configuration_ = entry.cdw11; return {};
    default: return {Status::kInvalidField};
  }
}

bool Controller::TemperatureOutsideThresholdsLocked() const {
  return kCompositeTemperature >= temperature_thresholds_[0] || kCompositeTemperature <= temperature_thresholds_[1];
}

Controller::Outcome Controller::GetLogPageLocked(const SubmissionEntry& entry) {
  const auto id = static_cast<uint8_t>(entry.cdw10 & 0xFF);
  const uint64_t dwords = (uint64_t{entry.cdw11 & 0xFFFF} << 16 | entry.cdw10 >> 16) + 1;
  const uint64_t offset = uint64_t{entry.cdw13} << 32 | entry.cdw12;
  const uint64_t length = dwords * 4;
  if (length > kMaxTransferBytes || (offset & 3) != 0) return {Status::kInvalidField};

  std::vector<uint8_t> log;
  switch (id) {
    case log_page::kErrorInformation:
      log.resize(error_log_.size() * error_log_[0].size());
      for (size_t i = 0; i < error_log_.size(); ++i) std::copy(error_log_[i].begin(), error_log_[i].end(), log.begin() + i * 64);
      // Reading the log re-arms error events unless the host asks to keep them masked.
      if ((entry.cdw10 & kRetainAsyncEvent) == 0) masked_events_ &= ~EventBit(async_event::kError);
      break;
    case log_page::kHealth:
      log.resize(kLogPageSize);
      // The temperature warning is as the thresholds stand now: set while the composite
      // temperature is at or past one, clear again once the host moves it back.
      log[0] = TemperatureOutsideThresholdsLocked() ? kTemperatureWarning : 0;
      Put<uint16_t>(log.data(), 1, kCompositeTemperature);
      log[3] = 100;                       // available spare, percent
      log[4] = 10;                        // its threshold
      Put<uint64_t>(log.data(), 32, DataUnits(blocks_read_));
      Put<uint64_t>(log.data(), 48, DataUnits(blocks_written_));
      Put<uint64_t>(log.data(), 64, read_commands_);
      Put<uint64_t>(log.data(), 80, write_commands_);
      if ((entry.cdw10 & kRetainAsyncEvent) == 0) masked_events_ &= ~EventBit(async_event::kHealth);
      break;
    case log_page::kFirmwareSlot:
      log.resize(kLogPageSize);
      log[0] = 1;  // slot 1 is active
      std::memset(log.data() + 8, ' ', 8);
      std::memcpy(log.data() + 8, config_.firmware.data(), std::min<size_t>(8, config_.firmware.size()));
      break;
    default: return {Status::kInvalidLogPage};
  }
  if (offset >= log.size()) return {Status::kInvalidField};
  // Past its end a log reads as zeros.
  std::vector<uint8_t> out(static_cast<size_t>(length));
  std::copy(log.begin() + static_cast<ptrdiff_t>(offset),
            log.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(log.size(), offset + length)), out.begin());
  return {SendToGuestLocked(entry, out.data(), static_cast<uint32_t>(length))};
}

}  // namespace nvme
