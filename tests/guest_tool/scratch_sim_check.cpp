// scratch_sim_check.cpp: the scratch device in the simulator, driven through its control API as a
// VM would: enumerate, a command write with the status half zero, a power cycle, MSI.
#include <hdvsim.h>

#include <cstdio>

#include "scratch_model.h"

extern "C" {
#include "scratch_device.h"
}

namespace {

int failures = 0;

void Check(bool held, const char* what) {
  std::printf("%s: %s\n", held ? "ok" : "FAILED", what);
  if (!held) ++failures;
}

bool HasCapability(const HdvSimEnumeration& found, uint8_t id, uint8_t offset) {
  for (uint8_t i = 0; i < found.capability_count; ++i) {
    if (found.capability_ids[i] == id && found.capability_offsets[i] == offset) return true;
  }
  return false;
}

// Powers on and enumerates as a guest's firmware does; checks what a driver relies on.
bool Boot(HDV_DEVICE vm_device, const char* when) {
  HdvSimEnumeration found{};
  const bool booted = HdvSimPowerOn(vm_device) >= 0 && HdvSimEnumerate(vm_device, &found) >= 0;
  std::printf("-- %s\n", when);
  Check(booted, "the function powers on and enumerates");
  Check(found.id.VendorID == SCRATCH_VENDOR_ID && found.id.DeviceID == SCRATCH_DEVICE_ID, "its identity");
  Check(HasCapability(found, 0x01, SCRATCH_PM_OFFSET) && HasCapability(found, 0x05, SCRATCH_MSI_OFFSET) &&
            found.msi_offset == SCRATCH_MSI_OFFSET,
        "the capability list holds Power Management and MSI");
  return booted;
}

uint32_t ReadRegister(HDV_DEVICE vm_device, uint64_t offset) {
  uint32_t value = 0xFFFFFFFFu;
  (void)HdvSimBarRead(vm_device, 0, offset, 4, &value);
  return value;
}

void WriteRegister(HDV_DEVICE vm_device, uint64_t offset, uint32_t value) {
  (void)HdvSimBarWrite(vm_device, 0, offset, 4, &value);
}

// Rings the doorbell and answers what the device says became of it.
uint32_t Ring(HDV_DEVICE vm_device) {
  WriteRegister(vm_device, SCRATCH_REG_DOORBELL, 1);
  return ReadRegister(vm_device, SCRATCH_REG_RESULT);
}

void Run() {
  static int vm;  // the simulator takes any non-null VM handle
  const LibOstrelGuid class_id = {0x0e575c7a, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
  const LibOstrelGuid instance_id = {0x0e575c7a, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
  auto created = scratch::CreateDevice(&vm, class_id, instance_id);
  Check(created.ok(), "the device is created: the library found the simulator beside it");
  if (!created.ok()) return;
  scratch::kit::Device device = std::move(created).value();
  scratch::Model model(device);
  Check(device.Register(model).ok(), "the device registers");
  const HDV_DEVICE vm_device = HdvSimFindDevice(device.handle());
  if (!Boot(vm_device, "first power-on")) return;

  WriteRegister(vm_device, SCRATCH_REG_SCRATCH, SCRATCH_GUEST_VALUE);
  Check(ReadRegister(vm_device, SCRATCH_REG_ID) == SCRATCH_ID_VALUE &&
            ReadRegister(vm_device, SCRATCH_REG_SCRATCH) == SCRATCH_GUEST_VALUE,
        "the registers answer");
  Check(Ring(vm_device) == SCRATCH_REFUSED_MSI_DISABLED, "no MSI before the guest enables it");
  Check(HdvSimProgramMsi(vm_device, 0xFEE00000, 0x4041) >= 0, "the guest programs MSI");
  HdvSimClearInterrupts();
  Check(Ring(vm_device) == 0 && HdvSimWaitForInterrupts(1, 10000) >= 0, "the doorbell's MSI arrives");
  HDV_DEVICE from = nullptr;
  uint64_t address = 0;
  uint32_t data = 0;
  Check(HdvSimInterruptAt(0, &from, &address, &data) >= 0 && from == vm_device && address == 0xFEE00000 &&
            data == 0x4041,
        "with the programmed message");
  // Whole-dword command writes with the status half zero: legal, its bits are read-only or RW1C.
  (void)HdvSimConfigWrite(vm_device, 0x04, 0x00000002);
  Check(ReadRegister(vm_device, SCRATCH_REG_COMMAND) == 0x00000002, "the device sees the write as the guest made it");
  Check(Ring(vm_device) == SCRATCH_REFUSED_BUS_MASTER && HdvSimInterruptCount() == 1,
        "no MSI once the guest has withdrawn Bus Master");
  (void)HdvSimConfigWrite(vm_device, 0x04, 0x00000006);
  Check(Ring(vm_device) == 0 && HdvSimWaitForInterrupts(2, 10000) >= 0, "an MSI again with Bus Master back");

  (void)HdvSimPowerOff(vm_device);
  if (!Boot(vm_device, "power-on after the status-zero write")) return;
  uint32_t command_status = 0;
  (void)HdvSimConfigRead(vm_device, 0x04, &command_status);
  Check((command_status >> 16 & 0x10) != 0, "the status register announces the capability list again");
  Check(ReadRegister(vm_device, SCRATCH_REG_SCRATCH) == 0 && ReadRegister(vm_device, SCRATCH_REG_RESULT) == SCRATCH_NOT_RUNG,
        "the registers start afresh");
  WriteRegister(vm_device, SCRATCH_REG_SCRATCH, SCRATCH_AFTER_REBOOT_VALUE);
  Check(ReadRegister(vm_device, SCRATCH_REG_SCRATCH) == SCRATCH_AFTER_REBOOT_VALUE, "the scratch register works");
  HdvSimClearInterrupts();
  Check(HdvSimProgramMsi(vm_device, 0xFEE01000, 0x4042) >= 0 && Ring(vm_device) == 0 &&
            HdvSimWaitForInterrupts(1, 10000) >= 0,
        "MSI works after the power cycle");
  (void)HdvSimPowerOff(vm_device);
}

}  // namespace

int main() {
  Run();  // the device is gone when it returns
  LibOstrelDeleteDeviceHost();
  std::printf("scratch simulator check: %s\n", failures == 0 ? "all checks passed" : "checks failed");
  return failures == 0 ? 0 : 1;
}
