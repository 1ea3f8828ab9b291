/* Compiled as C with only the simulator's public folder on the include path: the vfio-user
 * header must bring every type it uses. */
#include "hdvsim_vfio_user.h"

int hdvsim_vfio_user_header_alone_is_usable(void);

int hdvsim_vfio_user_header_alone_is_usable(void) {
  HdvSimVfioUserServer* server = 0;
  HdvSimVfioUserStats stats = {0, 0, 0, 0, 0, 0, 0, HDV_S_OK, 0};
  HRESULT (*listen)(HDV_DEVICE, const char*, HdvSimVfioUserServer**) = &HdvSimVfioUserListen;
  return (int)stats.messages + (server == 0) + (listen != 0);
}
