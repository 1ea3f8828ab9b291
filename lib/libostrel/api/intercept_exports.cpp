// LibOstrelPciDevMMIOIoRegionOpRegister and LibOstrelPciDevMMIOIoRegionOpUnRegister.
#include "api/export_frame.h"

using namespace libostrel;

// One record serves every BAR: bar_index is only logged. write comes before read.
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevMMIOIoRegionOpRegister(LibOstrelPciDev* device,
                                                                               uint8_t bar_index,
                                                                               LibOstrelIoRegionWriteFn write,
                                                                               LibOstrelIoRegionReadFn read,
                                                                               void* context) {
  // A null device is refused before the record is touched. bar_index is not checked, since it
  // selects nothing.
  if (device == nullptr) return LibOstrelStatusInvalidArgument;
  // The argument order has to stay write, then read, as in the export's own signature.
  if (!api::Device(device)->SetIoRegionOps(write, read, context)) {
    Logger().Write(LibOstrelLogLevelError,
                   L"[libostrel] LibOstrelPciDevMMIOIoRegionOpRegister failed, out of memory, pci instance(%p)",
                   static_cast<void*>(device));
    // A status of its own lets the host process tell a failed allocation from an invalid argument.
    return LibOstrelStatusIoRegionOpRegisterFailed;
  }
  // Written only once the record is in place. The function pointers need reinterpret_cast because
  // static_cast cannot turn them into the void pointer that %p takes.
  Logger().Write(LibOstrelLogLevelDebug,
                 L"[libostrel] LibOstrelPciDevMMIOIoRegionOpRegister was called, pci instance(%p),  "
                 L"bar_index(0x%x) detail(%p,%p,%p)",
                 static_cast<void*>(device), static_cast<unsigned>(bar_index), reinterpret_cast<void*>(write),
                 reinterpret_cast<void*>(read), context);
  return LibOstrelStatusSuccess;
}

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelPciDevMMIOIoRegionOpUnRegister(LibOstrelPciDev* device,
                                                                                 uint8_t bar_index) {
  if (device == nullptr) return LibOstrelStatusInvalidArgument;
  // This removes the device's single record whatever bar_index says: unregistering with BAR 2 also
  // ends a registration made with BAR 0. There is no outcome to check, so the call goes on to
  // success.
  api::Device(device)->ClearIoRegionOps();
  Logger().Write(LibOstrelLogLevelDebug,
                 L"[libostrel] LibOstrelPciDevMMIOIoRegionOpUnRegister was called, pci instance(%p), bar_index(0x%x)",
                 static_cast<void*>(device), static_cast<unsigned>(bar_index));
  return LibOstrelStatusSuccess;
}
