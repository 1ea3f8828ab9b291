// The C interface's results as the storage interface's, and its properties as the controller's.
#pragma once

#include <libostrel/nvme.h>
#include <libostrel/nvme/storage_result.h>

namespace nvme::c_api {

// The C values are the storage interface's numbers; anything else a backend answers is internal.
inline StorageResult ToStorageResult(LibOstrelNvmeResult result) {
  if (result < LibOstrelNvmeResultSuccess || result > LibOstrelNvmeResultInternalError) return StorageResult::kInternal;
  return static_cast<StorageResult>(result);
}

inline bool HasProperty(const LibOstrelNvmeBackend& table, uint32_t property) {
  return (table.properties & property) != 0;
}

}  // namespace nvme::c_api
