// Registration with HDV and the life-cycle callback record.
#include "api/export_frame.h"

using namespace libostrel;

static_assert(sizeof(LibOstrelRegisterDesc) == 60, "the registration record is 60 bytes");
// The 8-byte pointer at 44 is not on an 8-byte boundary, so the record must be packed: 4 bytes at
// 40, then pointers at 44 and 52, ending at 60. A build with default alignment would stop here.
static_assert(offsetof(LibOstrelRegisterDesc, value) == 40 && offsetof(LibOstrelRegisterDesc, on_registered) == 44 &&
                  offsetof(LibOstrelRegisterDesc, on_unregistered) == 52,
              "the registration record has no gaps");

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevRegister(LibOstrelPciDev* device,
                                                                 const LibOstrelRegisterDesc* desc, void* context) {
  // The null test on desc must come before its size is read. The size has to match exactly, so a
  // longer record is refused just as a shorter one is.
  if (device == nullptr || desc == nullptr || desc->size != sizeof(LibOstrelRegisterDesc)) {
    return LibOstrelStatusInvalidArgument;
  }
  // From here on only the copy is used, so the registration and its log line work from the same
  // values even if the caller changes its record meanwhile.
  const LibOstrelRegisterDesc copy = *desc;
  return api::Guarded(LibOstrelStatusRegisterFailed, [&] {
    // A refused registration returns before the line below, so that line appears only for
    // registrations that succeeded.
    if (!api::Device(device)->RegisterDevice(copy, context)) return LibOstrelStatusRegisterFailed;
    Logger().Write(LibOstrelLogLevelDebug,
                   L"[libostrel] LibOstrelPciDevRegister was called, pci instance(%p) context(%p) hdv_device(%d,%p,%p)",
                   static_cast<void*>(device), context, static_cast<int>(copy.value),
                   reinterpret_cast<void*>(copy.on_registered), reinterpret_cast<void*>(copy.on_unregistered));
    return LibOstrelStatusSuccess;
  });
}

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevLifeCycleOpRegister(LibOstrelPciDev* device,
                                                                            LibOstrelLifeCycleFn start,
                                                                            LibOstrelLifeCycleFn first_write,
                                                                            LibOstrelLifeCycleFn stop, void* context) {
  if (device == nullptr) return LibOstrelStatusInvalidArgument;
  // A false result means the record could not be stored. The three callbacks share one context
  // pointer.
  if (!api::Device(device)->SetLifeCycleOps(start, first_write, stop, context)) {
    Logger().Write(LibOstrelLogLevelError,
                   L"[libostrel] LibOstrelPciDevLifeCycleOpRegister failed, out of memory, pci instance(%p)",
                   static_cast<void*>(device));
    return LibOstrelStatusLifeCycleOpRegisterFailed;
  }
  return LibOstrelStatusSuccess;
}

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevLifeCycleOpUnregister(LibOstrelPciDev* device) {
  if (device == nullptr) return LibOstrelStatusInvalidArgument;
  // Clearing reports no outcome, so any device that is not null gets success.
  api::Device(device)->ClearLifeCycleOps();
  return LibOstrelStatusSuccess;
}
