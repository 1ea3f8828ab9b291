// scratch_model.cpp: the scratch device's configuration and registers.
#include "scratch_model.h"

extern "C" {
#include "scratch_device.h"
}

namespace scratch {

kit::Result<kit::Device> CreateDevice(void* vm, const LibOstrelGuid& class_id, const LibOstrelGuid& instance_id) {
  auto created = kit::Device::Create(vm, class_id, instance_id);
  if (!created.ok()) return created.status();
  kit::Device device = std::move(created).value();
  const kit::Bar bars[] = {kit::Bar::Memory32(0, 4096)};
  kit::CapabilityChain capabilities;
  // 0x08/0x80: a "other system peripheral", which no guest driver claims.
  kit::Status s = device.Config().SetIdentity(
      {.vendor_id = SCRATCH_VENDOR_ID, .device_id = SCRATCH_DEVICE_ID, .base_class = 0x08, .sub_class = 0x80});
  if (s.ok()) s = device.Config().SetInterruptPin(0);  // MSI only
  if (s.ok()) s = device.Config().DeclareBars(bars);
  if (s.ok()) s = capabilities.AddPowerManagement(SCRATCH_PM_OFFSET);
  if (s.ok()) s = capabilities.AddMsi();
  if (s.ok()) s = device.Config().Apply(capabilities);
  if (!s.ok()) return s;
  return device;
}

Model::Model(const kit::Device& device) : device_(device) {
  using kit::Access;
  (void)registers_.Declare({SCRATCH_REG_ID, 4, SCRATCH_ID_VALUE, Access::ReadOnly, nullptr, nullptr});
  (void)registers_.Declare({SCRATCH_REG_SCRATCH, 4, 0, Access::ReadWrite, nullptr, nullptr});
  (void)registers_.Declare(
      {SCRATCH_REG_DOORBELL, 4, 0, Access::WriteOnly, nullptr, [this](const kit::RegisterWrite&, uint64_t) { Ring(); }});
  (void)registers_.Declare({SCRATCH_REG_RESULT, 4, SCRATCH_NOT_RUNG, Access::ReadOnly, nullptr, nullptr});
  // What reaches the device of the guest's configuration writes: the command register and the
  // status half, whose Capabilities List bit the kit restores at a stop.
  (void)registers_.Declare({SCRATCH_REG_COMMAND, 4, 0, Access::ReadOnly, [this](uint64_t) -> uint64_t {
                              const kit::Result<uint32_t> dword = device_.Config().Read<uint32_t>(0x04);
                              return dword.ok() ? *dword : 0xFFFFFFFFu;
                            },
                            nullptr});
  (void)registers_.Declare({SCRATCH_REG_MARK, 4, 0, Access::ReadWrite, nullptr, nullptr});
}

// A start is a power-on (a VM's boot, or a reset of the function): the registers start afresh,
// but for the sticky mark.
void Model::OnStart() {
  std::lock_guard lock(mutex_);
  const uint64_t mark = registers_.Get(SCRATCH_REG_MARK);
  registers_.Reset();
  registers_.Set(SCRATCH_REG_MARK, mark);
  ++starts_;
}

void Model::OnRead(uint8_t bar, uint64_t offset, std::span<uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (bar == 0) registers_.Read(offset, data);
}

void Model::OnWrite(uint8_t bar, uint64_t offset, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  if (bar == 0) registers_.Write(offset, data);
}

void Model::Ring() {
  // Bus Master gates every MSI (and would gate DMA): the guest may have withdrawn it since the
  // last doorbell, so it is read each time.
  const kit::Result<kit::CommandState> command = device_.Config().Command();
  uint32_t result = SCRATCH_REFUSED_BUS_MASTER;
  if (command.ok() && command->bus_master) {
    const kit::Status sent = device_.Interrupts().Signal(0);
    result = sent.ok() ? 0 : sent.value();
    if (sent.ok()) ++sent_;
  }
  registers_.Set(SCRATCH_REG_RESULT, result);
}

uint32_t Model::scratch() const {
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(registers_.Get(SCRATCH_REG_SCRATCH));
}

uint32_t Model::mark() const {
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(registers_.Get(SCRATCH_REG_MARK));
}

uint32_t Model::starts() const {
  std::lock_guard lock(mutex_);
  return starts_;
}

uint32_t Model::interrupts_sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

}  // namespace scratch
