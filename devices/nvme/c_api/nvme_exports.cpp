// The exports of libostrel_nvme: the arguments checked, then the body guarded against exceptions.
#include <libostrel/nvme.h>
#include <libostrel/nvme/file_backend.h>
#include <libostrel/nvme/memory_backend.h>
#include <libostrel/nvme/nvme_function.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "callback_async_storage.h"
#include "callback_storage.h"
#include "creation_checks.h"
#include "guarded.h"
#include "request.h"

// The C handle: the function it owns.
struct LibOstrelNvmeFunction {
  // Owns the function, so deleting the handle destroys both.
  std::unique_ptr<nvme::NvmeFunction> function;
};

namespace {

using nvme::c_api::Guarded;

// A status of the library passes as it is; a refusal of the kit's own (0x100 on), which valid
// input never meets, as the one status that says the function's layout was refused.
LibOstrelNvmeStatus FromKit(libostrel::kit::Status status) {
  // For example 0x101 becomes SetupRefused, while RegisterFailed keeps its number and
  // LibOstrelNvmeStatusName can still name it.
  return status.value() < 0x100 ? status.value() : LibOstrelNvmeStatusSetupRefused;
}

// Backend: a StorageBackend or an AsyncStorageBackend, for the NvmeFunction::Create that takes it.
template <typename Backend>
LibOstrelNvmeStatus CreateOver(void* hcs_system, const LibOstrelGuid& instance_id, std::unique_ptr<Backend> storage,
                               const nvme::DeviceOptions& options, LibOstrelNvmeFunction** function_out) {
  // Allocated before the function is created: if this allocation throws, no function exists yet
  // that would have to be undone. After a successful Create only a move and a release are left.
  auto handle = std::make_unique<LibOstrelNvmeFunction>();
  auto created = nvme::NvmeFunction::Create(hcs_system, instance_id, std::move(storage), options);
  // A failed creation returns before function_out is written, so the caller's variable keeps its
  // value; the handle is freed by its unique_ptr.
  if (!created.ok()) return FromKit(created.status());
  handle->function = std::move(created).value();
  *function_out = handle.release();
  return LibOstrelNvmeStatusSuccess;
}

}  // namespace

extern "C" {

// Runs without Guarded, since two integer stores cannot throw.
LIBOSTREL_NVME_API LibOstrelNvmeStatus LibOstrelNvmeGetVersion(LibOstrelVersion* version) {
  if (version == nullptr) return LibOstrelNvmeStatusInvalidArgument;
  version->major = LIBOSTREL_NVME_VERSION_MAJOR;
  version->minor = LIBOSTREL_NVME_VERSION_MINOR;
  return LibOstrelNvmeStatusSuccess;
}

LIBOSTREL_NVME_API LibOstrelNvmeStatus LibOstrelNvmeDefaultOptions(LibOstrelNvmeOptions* options) {
  if (options == nullptr) return LibOstrelNvmeStatusInvalidArgument;
  // The first call builds the static defaults, whose strings may allocate, hence the guard. The
  // string pointers written to the record point into that static, so they outlive this call.
  return Guarded([&]() -> LibOstrelNvmeStatus {
    nvme::c_api::FillDefaultOptions(*options);
    return LibOstrelNvmeStatusSuccess;
  });
}

LIBOSTREL_NVME_API LibOstrelNvmeStatus LibOstrelNvmeCreate(void* hcs_system, const LibOstrelGuid* instance_id,
                                                           const LibOstrelNvmeBackend* backend,
                                                           const LibOstrelNvmeOptions* options,
                                                           LibOstrelNvmeFunction** function_out) {
  // A null options is allowed and means the defaults, so it isn't among the refusals here.
  if (hcs_system == nullptr || instance_id == nullptr || backend == nullptr || function_out == nullptr) {
    return LibOstrelNvmeStatusInvalidArgument;
  }
  return Guarded([&]() -> LibOstrelNvmeStatus {
    // Compared before another field is read, because a record of a different size may be laid out
    // differently. CheckBackend counts on this having been done.
    if (backend->size != sizeof(LibOstrelNvmeBackend)) return LibOstrelNvmeStatusBadRecordSize;
    if (const LibOstrelNvmeStatus status = nvme::c_api::CheckBackend(*backend); status != LibOstrelNvmeStatusSuccess) {
      return status;
    }
    // ReadOptions starts from the defaults, so a null options, or a null string inside it, leaves
    // the default value in place.
    nvme::DeviceOptions device_options;
    if (const LibOstrelNvmeStatus status = nvme::c_api::ReadOptions(options, device_options);
        status != LibOstrelNvmeStatusSuccess) {
      return status;
    }
    // CheckBackend has refused a table that has submit together with a synchronous callback, so
    // submit alone decides which adapter is made.
    if (backend->submit != nullptr) {
      return CreateOver(hcs_system, *instance_id, std::make_unique<nvme::c_api::CallbackAsyncStorage>(*backend),
                        device_options, function_out);
    }
    return CreateOver(hcs_system, *instance_id, std::make_unique<nvme::c_api::CallbackStorage>(*backend),
                      device_options, function_out);
  });
}

LIBOSTREL_NVME_API LibOstrelNvmeStatus LibOstrelNvmeCreateShipped(void* hcs_system, const LibOstrelGuid* instance_id,
                                                                  const char* backend_name, const char* path,
                                                                  uint32_t block_size, uint64_t block_count,
                                                                  const LibOstrelNvmeOptions* options,
                                                                  LibOstrelNvmeFunction** function_out) {
  // A null path passes here, since whether one is needed depends on the backend's name.
  if (hcs_system == nullptr || instance_id == nullptr || backend_name == nullptr || function_out == nullptr) {
    return LibOstrelNvmeStatusInvalidArgument;
  }
  return Guarded([&]() -> LibOstrelNvmeStatus {
    // As a string_view, == compares the characters and not the pointers.
    const std::string_view name = backend_name;
    const bool file = name == "file";
    if (!file && name != "memory") return LibOstrelNvmeStatusUnknownBackend;
    // A path names the file; the memory backend has none.
    if (file == (path == nullptr)) return LibOstrelNvmeStatusInvalidArgument;
    // Checked before a backend is made, so the product of block size and count is known to fit in
    // 64 bits by the time one is built from them.
    if (const LibOstrelNvmeStatus status = nvme::c_api::CheckGeometry(block_size, block_count);
        status != LibOstrelNvmeStatusSuccess) {
      return status;
    }
    nvme::DeviceOptions device_options;
    if (const LibOstrelNvmeStatus status = nvme::c_api::ReadOptions(options, device_options);
        status != LibOstrelNvmeStatusSuccess) {
      return status;
    }
    if (file) {
      // Opened only after the geometry and the options were accepted, so refusing either leaves
      // the file system untouched.
      auto storage = nvme::FileBackend::Open(path, block_count, {.block_size = block_size, .write_through = false});
      if (storage == nullptr) return LibOstrelNvmeStatusBackendOpenFailed;
      // Converted to the interface type first: CreateOver deduces Backend from its argument, and
      // that type picks the NvmeFunction::Create overload.
      return CreateOver(hcs_system, *instance_id, std::unique_ptr<nvme::AsyncStorageBackend>(std::move(storage)),
                        device_options, function_out);
    }
    // The geometry check admits sizes that no machine can allocate. The exception then thrown here
    // is answered by Guarded as OutOfMemory.
    return CreateOver(hcs_system, *instance_id, std::unique_ptr<nvme::StorageBackend>(
                                                    std::make_unique<nvme::MemoryBackend>(block_count, block_size)),
                      device_options, function_out);
  });
}

LIBOSTREL_NVME_API LibOstrelNvmeStatus LibOstrelNvmeDelete(LibOstrelNvmeFunction* function) {
  // Unlike a C++ delete, a null function is refused with a status.
  if (function == nullptr) return LibOstrelNvmeStatusInvalidArgument;
  return Guarded([&]() -> LibOstrelNvmeStatus {
    delete function;
    return LibOstrelNvmeStatusSuccess;
  });
}

LIBOSTREL_NVME_API LibOstrelNvmeStatus LibOstrelNvmeGetCounters(const LibOstrelNvmeFunction* function,
                                                                LibOstrelNvmeCounters* counters) {
  if (function == nullptr || counters == nullptr) return LibOstrelNvmeStatusInvalidArgument;
  // The caller sets size before the call; nothing is written to a record whose size differs.
  if (counters->size != sizeof(LibOstrelNvmeCounters)) return LibOstrelNvmeStatusBadRecordSize;
  // The values are read by separate calls, so with a running guest they need not belong to one
  // moment.
  counters->shutdowns = function->function->shutdowns();
  counters->exceptions_caught = function->function->exceptions_caught();
  counters->block_count = function->function->block_count();
  return LibOstrelNvmeStatusSuccess;
}

LIBOSTREL_NVME_API LibOstrelNvmeStatus LibOstrelNvmeGetPciDev(const LibOstrelNvmeFunction* function,
                                                              LibOstrelPciDev** device_out) {
  if (function == nullptr || device_out == nullptr) return LibOstrelNvmeStatusInvalidArgument;
  *device_out = function->function->device().handle();
  return LibOstrelNvmeStatusSuccess;
}

LIBOSTREL_NVME_API void LibOstrelNvmeComplete(LibOstrelNvmeRequest* request, LibOstrelNvmeResult result) {
  // With no status to return, a null request is ignored. No guard is needed, because Complete is
  // noexcept; the call is virtual and reaches whichever way of waiting made the request.
  if (request != nullptr) request->Complete(result);
}

}  // extern "C"
