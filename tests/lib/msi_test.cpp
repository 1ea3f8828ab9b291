// MSI: the examination a guest write at 0x40 triggers, the programmed address and data
// the host reads back, and delivery through HDV.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hdvsim.h"
#include "libostrel/libostrel.h"
#include "support/callback_table_guest.h"
#include "support/device_fixture.h"
#include "support/log_capture.h"

namespace libostrel::testing {
namespace {

constexpr uint32_t kCapability = 0x40;

std::wstring CapabilityLine(uint64_t address, uint32_t data, uint32_t vectors) {
  return Format(L"[libostrel] msi capability (%llu,%u,%u)", static_cast<unsigned long long>(address), data, vectors);
}

class MsiTest : public DeviceTest {
 protected:
  // Address and data as a host would lay them out before the guest enables MSI; the bytes
  // above the data word (0x4E, 0x4F) are set to show they are not part of it.
  void ProgramAddressAndData(uint64_t address, uint32_t data_dword) {
    ASSERT_EQ(LibOstrelPciDevSetConfigDWord(device_, 0x44, static_cast<uint32_t>(address)), LibOstrelStatusSuccess);
    ASSERT_EQ(LibOstrelPciDevSetConfigDWord(device_, 0x48, static_cast<uint32_t>(address >> 32)),
              LibOstrelStatusSuccess);
    ASSERT_EQ(LibOstrelPciDevSetConfigDWord(device_, 0x4C, data_dword), LibOstrelStatusSuccess);
  }
  // Registers the device with a 64-bit MSI capability, powers the VM on and lets the simulated
  // guest enumerate it and program MSI with `vectors` vectors (a power of two up to 32).
  HDV_DEVICE BootWithMsi(uint64_t address, uint32_t data, uint32_t vectors) {
    LibOstrelPciDevSetConfigWord(device_, 0x06, 0x0010);  // status: capability list
    LibOstrelPciDevSetConfigByte(device_, 0x34, 0x40);
    LibOstrelPciDevSetConfigDWord(device_, 0x40, 0x00800005);  // MSI, 64-bit, next 0
    const HDV_DEVICE hdv = Register();
    HdvSimEnumeration found{};
    EXPECT_EQ(HdvSimPowerOn(hdv), HDV_S_OK);
    EXPECT_EQ(HdvSimEnumerate(hdv, &found), HDV_S_OK);
    EXPECT_EQ(HdvSimProgramMsi(hdv, address, data), HDV_S_OK);
    uint32_t log2_vectors = 0;
    while ((1u << log2_vectors) < vectors) ++log2_vectors;
    EXPECT_EQ(HdvSimConfigWrite(hdv, kCapability, (0x0081u | log2_vectors << 4) << 16 | 0x05), HDV_S_OK);
    HdvSimClearInterrupts();
    return hdv;
  }
};

// Message control sits in the upper half of the dword at 0x40: bit 0 enables, bits 6:4
// give log2 of the vector count; bit 7 (64-bit) and bit 8 (per-vector masking) do not count.
TEST_F(MsiTest, EnablingWriteAt0x40LogsAddressDataAndVectorCount) {
  ProgramAddressAndData(0x00000001FEE01000ull, 0xDEADBEEF);
  const struct {
    uint32_t dword;
    uint32_t vectors;
  } cases[] = {
      {0x00A10005, 4},   {0x00010005, 1},   {0x00110005, 2},   {0x00310005, 8},
      {0x00410005, 16},  {0x00510005, 32},  {0x00610005, 64},  {0x00710005, 128},
      {0x01F10005, 128}, {0x00810000, 1},   {0xFF8F1234, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.dword));
    LogCapture log(LibOstrelLogLevelInfo);
    EXPECT_EQ(TableConfigWrite(device_, kCapability, c.dword), HDV_S_OK);
    ExpectOnlyLine(log.lines(), LibOstrelLogLevelInfo, CapabilityLine(0x00000001FEE01000ull, 0xBEEF, c.vectors));
  }
}

TEST_F(MsiTest, WriteAt0x40WithEnableClearLogsDisable) {
  ProgramAddressAndData(0xFEE00000, 0x41);
  for (const uint32_t dword : {0x00000005u, 0x00A00005u, 0xFFFE0005u}) {
    SCOPED_TRACE(std::to_string(dword));
    LogCapture log(LibOstrelLogLevelInfo);
    EXPECT_EQ(TableConfigWrite(device_, kCapability, dword), HDV_S_OK);
    ExpectOnlyLine(log.lines(), LibOstrelLogLevelInfo, L"[libostrel] msi disable");
  }
}

// Only the write at the capability's first byte is examined; writes into the rest of the
// capability, even while MSI is enabled, are stored silently.
TEST_F(MsiTest, WritesAt0x41To0x4FLogNothing) {
  ProgramAddressAndData(0xFEE00000, 0x41);
  ASSERT_EQ(LibOstrelPciDevSetConfigDWord(device_, kCapability, 0x00810005), LibOstrelStatusSuccess);
  LogCapture log(LibOstrelLogLevelDebug);
  for (uint32_t offset = 0x41; offset <= 0x4F; ++offset) {
    EXPECT_EQ(TableConfigWrite(device_, offset, offset < 0x44 ? 0x00810005u : 0xFEE00000u), HDV_S_OK);
  }
  EXPECT_EQ(log.texts(), std::vector<std::wstring>{});
}

TEST_F(MsiTest, GetMsiInterruptInfoReadsWhatTheGuestProgrammed) {
  EXPECT_EQ(TableConfigWrite(device_, 0x44, 0xFEE00000), HDV_S_OK);
  EXPECT_EQ(TableConfigWrite(device_, 0x48, 0), HDV_S_OK);
  EXPECT_EQ(TableConfigWrite(device_, 0x4C, 0x12345678), HDV_S_OK);
  LogCapture log(LibOstrelLogLevelDebug);
  uint64_t address = 0;
  uint32_t data = 0;
  EXPECT_EQ(LibOstrelPciDevGetMsiInterruptInfo(device_, &address, &data), LibOstrelStatusSuccess);
  EXPECT_EQ(address, 0xFEE00000u);
  EXPECT_EQ(data, 0x5678u);

  // The high half of the address comes from 0x48.
  EXPECT_EQ(TableConfigWrite(device_, 0x48, 0x00000002), HDV_S_OK);
  EXPECT_EQ(LibOstrelPciDevGetMsiInterruptInfo(device_, &address, nullptr), LibOstrelStatusSuccess);
  EXPECT_EQ(address, 0x2FEE00000ull);
  data = 0;
  EXPECT_EQ(LibOstrelPciDevGetMsiInterruptInfo(device_, nullptr, &data), LibOstrelStatusSuccess);
  EXPECT_EQ(data, 0x5678u);
  EXPECT_EQ(LibOstrelPciDevGetMsiInterruptInfo(device_, nullptr, nullptr), LibOstrelStatusSuccess);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(MsiTest, NullHandleIsRefusedWithoutALine) {
  LogCapture log(LibOstrelLogLevelDebug);
  uint64_t address = 7;
  uint32_t data = 7;
  EXPECT_EQ(LibOstrelPciDevGetMsiInterruptInfo(nullptr, &address, &data), LibOstrelStatusInvalidArgument);
  EXPECT_EQ(address, 7u);
  EXPECT_EQ(data, 7u);
  EXPECT_EQ(LibOstrelPciDevDeliverMsiInterrupt(nullptr, 0xFEE00000, 1), LibOstrelStatusInvalidArgument);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(HdvSimJournalCountOf("HdvDeliverGuestInterrupt"), 0u);
}

// ---- Through the simulated guest and HDV ----

// The simulated guest driver disables MSI, programs address and data, then enables it:
// the first write at 0x40 logs the disable, the last one the values it programmed.
TEST_F(MsiTest, GuestDriverProgrammingMsiIsExamined) {
  LibOstrelPciDevSetVendorId(device_, 0x1AF4);
  LibOstrelPciDevSetConfigWord(device_, 0x06, 0x0010);  // status: capability list
  LibOstrelPciDevSetConfigByte(device_, 0x34, 0x40);
  LibOstrelPciDevSetConfigDWord(device_, 0x40, 0x00800005);  // MSI, 64-bit, next 0
  const HDV_DEVICE hdv = Register();
  ASSERT_NE(hdv, nullptr);

  LogCapture log(LibOstrelLogLevelInfo);
  ASSERT_EQ(HdvSimProgramMsi(hdv, 0x00000001FEE00ABCull, 0x4321), HDV_S_OK);
  const std::vector<std::wstring> expected = {L"[libostrel] msi disable",
                                              CapabilityLine(0x00000001FEE00ABCull, 0x4321, 1)};
  EXPECT_EQ(log.texts(), expected);
  uint64_t address = 0;
  uint32_t data = 0;
  EXPECT_EQ(LibOstrelPciDevGetMsiInterruptInfo(device_, &address, &data), LibOstrelStatusSuccess);
  EXPECT_EQ(address, 0x00000001FEE00ABCull);
  EXPECT_EQ(data, 0x4321u);
}

// Delivery passes what it is given: here the messages of three of the 32 vectors the guest
// granted (the simulator takes no other).
TEST_F(MsiTest, DeliveryReachesHdvWithExactlyTheAddressAndData) {
  const HDV_DEVICE hdv = BootWithMsi(0x00000001FEE00000ull, 0x4320, 32);
  ASSERT_NE(hdv, nullptr);
  const struct {
    uint64_t address;
    uint32_t data;
  } deliveries[] = {{0x00000001FEE00000ull, 0x4320}, {0x00000001FEE00000ull, 0x4331}, {0x00000001FEE00000ull, 0x433F}};

  LogCapture log(LibOstrelLogLevelDebug);
  for (const auto& delivery : deliveries) {
    EXPECT_EQ(LibOstrelPciDevDeliverMsiInterrupt(device_, delivery.address, delivery.data), LibOstrelStatusSuccess);
  }
  ASSERT_EQ(HdvSimInterruptCount(), std::size(deliveries));
  for (uint32_t i = 0; i < std::size(deliveries); ++i) {
    SCOPED_TRACE(i);
    HDV_DEVICE device = nullptr;
    uint64_t address = 1;
    uint32_t data = 1;
    ASSERT_EQ(HdvSimInterruptAt(i, &device, &address, &data), HDV_S_OK);
    EXPECT_EQ(device, hdv);
    EXPECT_EQ(address, deliveries[i].address);
    EXPECT_EQ(data, deliveries[i].data);
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(MsiTest, RefusedDeliveryReturns8WithItsLine) {
  const HDV_DEVICE hdv = BootWithMsi(0xFEE00000, 0x98, 1);
  ASSERT_NE(hdv, nullptr);
  ASSERT_EQ(HdvSimInjectFault("HdvDeliverGuestInterrupt", HDV_E_FAIL, 1), HDV_S_OK);

  LogCapture log(LibOstrelLogLevelInfo);
  EXPECT_EQ(LibOstrelPciDevDeliverMsiInterrupt(device_, 0x1FEE00000ull, 0x99), LibOstrelStatusGuestAccessFailed);
  ExpectOnlyLine(log.lines(), LibOstrelLogLevelError, Format(L"[libostrel] DeliverMsiInterrupt failed (0x%x), pci instance(%p), msi_address(%llu) , data(%u)",
                   0x80004005u, static_cast<void*>(device_), 0x1FEE00000ull, 0x99u));
  EXPECT_EQ(HdvSimInterruptCount(), 0u);

  // The failure is not remembered: the next delivery goes through.
  log.Clear();
  EXPECT_EQ(LibOstrelPciDevDeliverMsiInterrupt(device_, 0xFEE00000, 0x98), LibOstrelStatusSuccess);
  EXPECT_EQ(HdvSimInterruptCount(), 1u);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace libostrel::testing
