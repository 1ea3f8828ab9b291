// LibOstrelNvmeStatusName: the names of the interface's statuses and of the library's.
#include <libostrel/kit/status.h>
#include <libostrel/nvme.h>

extern "C" LIBOSTREL_NVME_API const char* LibOstrelNvmeStatusName(LibOstrelNvmeStatus status) {
  switch (status) {
    case LibOstrelNvmeStatusBadRecordSize: return "BadRecordSize";
    case LibOstrelNvmeStatusBadBackend: return "BadBackend";
    case LibOstrelNvmeStatusBadBlockSize: return "BadBlockSize";
    case LibOstrelNvmeStatusBadBlockCount: return "BadBlockCount";
    case LibOstrelNvmeStatusBadQueueLimits: return "BadQueueLimits";
    case LibOstrelNvmeStatusBadVectorCount: return "BadVectorCount";
    case LibOstrelNvmeStatusUnknownBackend: return "UnknownBackend";
    case LibOstrelNvmeStatusBackendOpenFailed: return "BackendOpenFailed";
    case LibOstrelNvmeStatusOutOfMemory: return "OutOfMemory";
    case LibOstrelNvmeStatusSetupRefused: return "SetupRefused";
    case LibOstrelNvmeStatusInternalError: return "InternalError";
    default: break;
  }
  // Success and the library's own statuses; the kit's codes from 0x100 never reach a caller.
  if (status < 0 || status >= 0x100) return "Unknown";
  return libostrel::kit::CodeName(static_cast<libostrel::kit::Code>(status));
}
