// StorageResult: how a storage backend's call ended, naming the kind of a failure.
#pragma once

#include <cstdint>

namespace nvme {

/// How a backend call or request ended. Each failure kind becomes the NVMe status that fits it
/// (given beside each), so the guest's driver can tell a bad block from a full disk; the
/// controller records every failure in its Error Information log. The numbers are fixed.
enum class StorageResult : uint8_t {
  kOk = 0,           ///< done: the data read, or the write, zeroes or deallocation taken
  kMediaError = 1,   ///< the blocks cannot be read back (Unrecovered Read Error, 02h/81h)
  kWriteFault = 2,   ///< the medium did not take the write (Write Fault, 02h/80h)
  kOutOfSpace = 3,   ///< no room for the data, e.g. a sparse or thin file's disk is full (Capacity Exceeded, 00h/81h)
  kReadOnly = 4,     ///< the storage takes no writes (Namespace is Write Protected, 00h/20h)
  kUnsupported = 5,  ///< the operation is not one this storage offers (Invalid Opcode, 00h/01h)
  kInternal = 6,     ///< any other failure (Internal Error, 00h/06h)
};

/// The name of a result, e.g. "kMediaError"; "unknown" for a number outside the enumeration.
constexpr const char* StorageResultName(StorageResult result) {
  switch (result) {
    case StorageResult::kOk: return "kOk";
    case StorageResult::kMediaError: return "kMediaError";
    case StorageResult::kWriteFault: return "kWriteFault";
    case StorageResult::kOutOfSpace: return "kOutOfSpace";
    case StorageResult::kReadOnly: return "kReadOnly";
    case StorageResult::kUnsupported: return "kUnsupported";
    case StorageResult::kInternal: return "kInternal";
  }
  return "unknown";
}

}  // namespace nvme
