// The simulator's public header may come before the HDV declarations a device uses (the
// fixture includes them the other way round); both agree on the types they share.
#include "hdvsim.h"
// Must follow: the point is the order.
#include <gtest/gtest.h>

#include <type_traits>

#include "hdv/hdv_abi.h"

extern "C" int hdvsim_header_alone_is_usable(void);

namespace hdvsim {
namespace {

TEST(PublicHeaderTest, SharesItsTypesWithTheHdvDeclarations) {
  static_assert(sizeof(HDV_PCI_PNP_ID) == 12);
  static_assert(std::is_same_v<decltype(HdvSimDeviceInfo::table), const HDV_PCI_DEVICE_INTERFACE*>);
  static_assert(HDV_E_NOT_READY == static_cast<HRESULT>(0x80070015u));
  EXPECT_GT(hdvsim_header_alone_is_usable(), 0);
}

}  // namespace
}  // namespace hdvsim
