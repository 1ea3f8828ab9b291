// A platform module that lacks the guest-memory and interrupt entries: devices are still
// created and registered, and only the operations that need a missing entry answer E_NOTIMPL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libostrel/libostrel.h"
#include "../lib/support/log_capture.h"

namespace libostrel::testing {
namespace {

void* const kHcsSystem = reinterpret_cast<void*>(0x5157);
constexpr LibOstrelGuid kClassId = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
constexpr LibOstrelGuid kInstanceId = {9, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
constexpr unsigned kNotImpl = 0x80004001u;

class PartialPlatformModule : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(LibOstrelNewPciDev(&device_, kHcsSystem, &kClassId, &kInstanceId), LibOstrelStatusSuccess);
    ASSERT_NE(device_, nullptr);
    LibOstrelRegisterDesc desc{};
    desc.size = sizeof desc;
    ASSERT_EQ(LibOstrelPciDevRegister(device_, &desc, nullptr), LibOstrelStatusSuccess);
  }
  void TearDown() override {
    LibOstrelDeletePciDev(device_);
    LibOstrelDeleteDeviceHost();
  }
  LibOstrelPciDev* device_ = nullptr;
};

TEST_F(PartialPlatformModule, MissingEntriesAnswerENotImplInTheirLines) {
  LogCapture log(3);
  uint8_t buffer[8] = {};
  EXPECT_EQ(LibOstrelPciDevReadGuestMemory(device_, 0x1000, 8, buffer), LibOstrelStatusGuestAccessFailed);
  EXPECT_EQ(LibOstrelPciDevWriteGuestMemory(device_, 0x1000, 8, buffer), LibOstrelStatusWriteGuestMemoryFailed);
  EXPECT_EQ(LibOstrelPciDevDeliverMsiInterrupt(device_, 0xFEE00000ull, 0x41), LibOstrelStatusGuestAccessFailed);
  const void* dev = device_;
  EXPECT_EQ(log.texts(),
            (std::vector<std::wstring>{
                Format(L"[libostrel] ReadGuestMemory failed (0x%x), pci instance(%p), gpa(%llu) , length(%u)",
                       kNotImpl, dev, 0x1000ull, 8u),
                Format(L"[libostrel] WriteGuestMemory failed (0x%x), pci instance(%p), gpa(%llu) , length(%u)",
                       kNotImpl, dev, 0x1000ull, 8u),
                Format(L"[libostrel] DeliverMsiInterrupt failed (0x%x), pci instance(%p), msi_address(%llu) , data(%u)",
                       kNotImpl, dev, 0xFEE00000ull, 0x41u)}));
}

TEST_F(PartialPlatformModule, PresentEntriesStillWork) {
  void* aperture = nullptr;
  ASSERT_EQ(LibOstrelPciDevPhysicalMemoryGetAddr(device_, 0x2000, 0x1000, &aperture), LibOstrelStatusSuccess);
  EXPECT_NE(aperture, nullptr);
  EXPECT_EQ(LibOstrelPciDevPhysicalMemoryFreeMappedAddr(device_, aperture), LibOstrelStatusSuccess);
  void* region = nullptr;
  ASSERT_EQ(LibOstrelPciDevMMIOMemRegionCreate(device_, 2, 0x1000, &region), LibOstrelStatusSuccess);
  EXPECT_NE(region, nullptr);
  EXPECT_EQ(LibOstrelPciDevMMIOMemRegionDestroy(device_, 2), LibOstrelStatusSuccess);
}

}  // namespace
}  // namespace libostrel::testing
