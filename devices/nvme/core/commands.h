// Queue entry layouts, command opcodes and completion status codes of the NVMe controller.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nvme {

inline constexpr uint64_t kPageSize = 4096;  // the memory page size; CAP allows no other
inline constexpr uint32_t kSubmissionEntrySize = 64;
inline constexpr uint32_t kCompletionEntrySize = 16;
inline constexpr unsigned kSubmissionEntrySizeLog2 = 6;  // what CC.IOSQES must hold
inline constexpr unsigned kCompletionEntrySizeLog2 = 4;  // what CC.IOCQES must hold

// A submission queue entry as the guest writes it (little-endian, like the host).
struct SubmissionEntry {
  uint8_t opcode;
  uint8_t flags;  // bits 1:0 fused operation, bits 7:6 PRP or SGL
  uint16_t command_id;
  uint32_t nsid;
  uint32_t cdw2;
  uint32_t cdw3;
  uint64_t metadata;
  uint64_t prp1;
  uint64_t prp2;
  uint32_t cdw10;
  uint32_t cdw11;
  uint32_t cdw12;
  uint32_t cdw13;
  uint32_t cdw14;
  uint32_t cdw15;
};
static_assert(sizeof(SubmissionEntry) == kSubmissionEntrySize);
static_assert(offsetof(SubmissionEntry, prp1) == 24 && offsetof(SubmissionEntry, cdw10) == 40);

// A completion queue entry as the controller posts it.
struct CompletionEntry {
  uint32_t result;  // command specific (dword 0)
  uint32_t reserved;
  uint16_t sq_head;
  uint16_t sq_id;
  uint16_t command_id;
  uint16_t status;  // bit 0 phase tag, bits 8:1 status code, 11:9 status code type, 15 do not retry
};
static_assert(sizeof(CompletionEntry) == kCompletionEntrySize);

namespace admin {
inline constexpr uint8_t kDeleteSubmissionQueue = 0x00;
inline constexpr uint8_t kCreateSubmissionQueue = 0x01;
inline constexpr uint8_t kGetLogPage = 0x02;
inline constexpr uint8_t kDeleteCompletionQueue = 0x04;
inline constexpr uint8_t kCreateCompletionQueue = 0x05;
inline constexpr uint8_t kIdentify = 0x06;
inline constexpr uint8_t kAbort = 0x08;
inline constexpr uint8_t kSetFeatures = 0x09;
inline constexpr uint8_t kGetFeatures = 0x0A;
inline constexpr uint8_t kAsyncEventRequest = 0x0C;
inline constexpr uint8_t kDoorbellBufferConfig = 0x7C;
}  // namespace admin

namespace io {
inline constexpr uint8_t kFlush = 0x00;
inline constexpr uint8_t kWrite = 0x01;
inline constexpr uint8_t kRead = 0x02;
inline constexpr uint8_t kWriteZeroes = 0x08;
inline constexpr uint8_t kDatasetManagement = 0x09;
}  // namespace io

// Identify's CNS values.
namespace cns {
inline constexpr uint8_t kNamespace = 0x00;
inline constexpr uint8_t kController = 0x01;
inline constexpr uint8_t kActiveNamespaces = 0x02;
inline constexpr uint8_t kNamespaceDescriptors = 0x03;
}  // namespace cns

namespace feature {
inline constexpr uint8_t kArbitration = 0x01;
inline constexpr uint8_t kPowerManagement = 0x02;
inline constexpr uint8_t kTemperatureThreshold = 0x04;
inline constexpr uint8_t kErrorRecovery = 0x05;
inline constexpr uint8_t kVolatileWriteCache = 0x06;
inline constexpr uint8_t kNumberOfQueues = 0x07;
inline constexpr uint8_t kInterruptCoalescing = 0x08;
inline constexpr uint8_t kInterruptVectorConfiguration = 0x09;
inline constexpr uint8_t kWriteAtomicityNormal = 0x0A;
inline constexpr uint8_t kAsyncEventConfiguration = 0x0B;
}  // namespace feature

// Asynchronous event types (bits 2:0 of the event's completion dword 0).
namespace async_event {
inline constexpr uint32_t kError = 0x0;
inline constexpr uint32_t kHealth = 0x1;  // SMART / health status
}  // namespace async_event

namespace log_page {
inline constexpr uint8_t kErrorInformation = 0x01;
inline constexpr uint8_t kHealth = 0x02;
inline constexpr uint8_t kFirmwareSlot = 0x03;
}  // namespace log_page

// A completion status: the status code type in bits 10:8 and the status code in bits 7:0.
enum class Status : uint16_t {
  kSuccess = 0x000,
  kInvalidOpcode = 0x001,
  kInvalidField = 0x002,
  kDataTransferError = 0x004,
  kInternalError = 0x006,
  kInvalidNamespace = 0x00B,
  kCommandSequenceError = 0x00C,
  kInvalidPrpOffset = 0x013,
  kNamespaceWriteProtected = 0x020,
  kLbaOutOfRange = 0x080,
  kCapacityExceeded = 0x081,
  // Command specific (type 1).
  kCompletionQueueInvalid = 0x100,
  kInvalidQueueIdentifier = 0x101,
  kInvalidQueueSize = 0x102,
  kAsyncEventLimitExceeded = 0x105,
  kInvalidInterruptVector = 0x108,
  kInvalidLogPage = 0x109,
  kInvalidQueueDeletion = 0x10C,
  kFeatureNotSaveable = 0x10D,
  // Media and data integrity errors (type 2).
  kWriteFault = 0x280,
  kUnrecoveredReadError = 0x281,
};

// The completion's status halfword for a status and phase. Every failure here is one a retry
// cannot mend, so failures carry "do not retry".
inline constexpr uint16_t EncodeStatus(Status status, bool phase) {
  const auto value = static_cast<uint16_t>(status);
  const uint16_t do_not_retry = value == 0 ? 0 : 0x8000;
  return static_cast<uint16_t>(do_not_retry | (value & 0x7FF) << 1 | (phase ? 1 : 0));
}

// The status an entry's halfword carries, without phase and retry bits.
inline constexpr Status DecodeStatus(uint16_t halfword) { return static_cast<Status>((halfword >> 1) & 0x7FF); }

}  // namespace nvme
