// LibOstrelNewDeviceHost and LibOstrelDeleteDeviceHost.
#include "api/export_frame.h"
#include "hdv/device_host.h"

using namespace libostrel;

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelNewDeviceHost(void* hcs_system) {
  return api::Failed(CreateDeviceHost(hcs_system)) ? LibOstrelStatusDeviceHostUnavailable : LibOstrelStatusSuccess;
}

extern "C" LIBOSTREL_API void LibOstrelDeleteDeviceHost(void) { DeleteDeviceHost(); }
