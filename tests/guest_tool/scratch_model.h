// scratch_model.h: the scratch device on the libostrel device kit: its configuration (identity,
// BAR 0, Power Management and MSI) and the model that answers its registers.
#pragma once

#include <libostrel/kit/kit.h>

#include <cstdint>
#include <mutex>

namespace scratch {

namespace kit = libostrel::kit;

// Creates the device and writes its configuration; the caller registers a Model with it.
kit::Result<kit::Device> CreateDevice(void* vm, const LibOstrelGuid& class_id, const LibOstrelGuid& instance_id);

class Model final : public kit::Model {
 public:
  explicit Model(const kit::Device& device);

  void OnStart() override;
  void OnRead(uint8_t bar, uint64_t offset, std::span<uint8_t> data) override;
  void OnWrite(uint8_t bar, uint64_t offset, std::span<const uint8_t> data) override;

  uint32_t scratch() const;
  uint32_t mark() const;
  uint32_t starts() const;
  uint32_t interrupts_sent() const;

 private:
  void Ring();  // the doorbell: sends the MSI if the guest allows it

  const kit::Device& device_;
  mutable std::mutex mutex_;
  kit::RegisterMap registers_;  // under mutex_
  uint32_t starts_ = 0;         // under mutex_
  uint32_t sent_ = 0;           // under mutex_
};

}  // namespace scratch
