/* Compiled as C with only the simulator's public folder and the HDV declarations' on the include
 * path: hdvsim.h must bring every type it uses, and a device's own include of the HDV
 * declarations may follow it. */
#include "hdvsim.h"

#include <hdv/hdv_abi.h> /* twice is harmless */

int hdvsim_header_alone_is_usable(void);

int hdvsim_header_alone_is_usable(void) {
  HdvSimDeviceInfo info;
  HDV_PCI_PNP_ID id = {0x1AB5, 0xBEEF, 1, 0, 0, 2, 0x1AB5, 0x7766};
  HdvSimBarInfo bars[HDV_PCI_BAR_COUNT];
  HRESULT codes[] = {HDV_S_OK,          HDV_E_POINTER,          HDV_E_INVALIDARG,      HDV_E_HANDLE,
                     HDV_E_NOT_READY,   HDV_E_ALREADY_EXISTS,   HDV_E_NOT_FOUND,       HDV_E_OUTOFMEMORY,
                     HDVSIM_E_ACCESS_DENIED, HDVSIM_E_INVALID_STATE, HDVSIM_E_TIMEOUT, HDV_E_FAIL};
  info.table = 0;
  info.context = 0;
  bars[0].size = sizeof(GUID) + sizeof(HDV_DEVICE) + sizeof(HDV_HOST) + sizeof(HDV_HANDLE_T);
  return (int)(sizeof(codes) / sizeof(codes[0])) + (int)bars[0].size + id.VendorID + (info.table == 0);
}
