// The C callbacks the kit registers: each finds the Model through its DeviceCore and keeps
// exceptions on this side of the library.
#pragma once

#include <libostrel/libostrel.h>

#include <cstring>
#include <span>

#include "device_core.h"
#include "msix_send.h"

namespace libostrel::kit::detail {

// Runs call on the core's model, if one is registered; an exception ends here, counted.
template <typename Call>
void CallModel(void* context, Call&& call) noexcept {
  auto* core = static_cast<DeviceCore*>(context);
  Model* model = core->model->load(std::memory_order_acquire);
  if (model == nullptr) return;
  try {
    call(*model);
  } catch (...) {
    core->exceptions_caught.fetch_add(1, std::memory_order_relaxed);
  }
}

// After the model's OnRegistered the image holds what the device declared, and no guest has
// written it yet: the read-only registers are kept from here.
inline void OnRegisteredTrampoline(LibOstrelPciDev*, void* context, uint8_t* config_space) noexcept {
  // HDV has accepted the device: from here on, OnRegistered included, it may map regions.
  static_cast<DeviceCore*>(context)->registered.store(true, std::memory_order_release);
  CallModel(context, [config_space](Model& m) { m.OnRegistered(ConfigImage(config_space, LIBOSTREL_CONFIG_SPACE_SIZE)); });
  const std::span<const uint8_t> image(config_space, LIBOSTREL_CONFIG_SPACE_SIZE);
  static_cast<DeviceCore*>(context)->read_only.Keep(image);
}
inline void OnUnregisteredTrampoline(LibOstrelPciDev*, void* context) noexcept {
  CallModel(context, [](Model& m) { m.OnUnregistered(); });
}
inline void OnStartTrampoline(LibOstrelPciDev*, void* context) noexcept {
  CallModel(context, [](Model& m) { m.OnStart(); });
}
// After the model's stop the declared BARs and read-only registers go back into the image, for
// the next power-on's details and enumeration.
inline void OnStopTrampoline(LibOstrelPciDev*, void* context) noexcept {
  CallModel(context, [](Model& m) { m.OnStop(); });
  auto* core = static_cast<DeviceCore*>(context);
  (void)core->RestoreBars();
  (void)core->read_only.Restore(core->handle);
}
inline void OnFirstWriteTrampoline(LibOstrelPciDev*, void* context) noexcept {
  CallModel(context, [](Model& m) { m.OnFirstWrite(); });
}

// A message held back while the guest's Function Mask was set goes out once the guest has
// cleared it; the kit learns of no configuration write, so it looks at every intercepted access
// while such a message waits (and at every Signal). A vector masked by its own bit costs nothing
// here: its unmask is a table write the kit sees.
inline void SendPendingMsix(DeviceCore& core, bool unmasked_pending = false) noexcept {
  if (!unmasked_pending && !core.msix.held_by_function_mask()) return;
  try {
    (void)MsixSendPending(core);
  } catch (...) {
    core.exceptions_caught.fetch_add(1, std::memory_order_relaxed);  // an allocation the library made failed
  }
}

// The table and PBA are the kit's: an access to them never reaches the model.
inline int32_t OnReadTrampoline(LibOstrelPciDev*, void* context, uint8_t bar, uint64_t offset, uint8_t* data,
                                uint32_t length) noexcept {
  const std::span<uint8_t> bytes(data, length);
  std::memset(data, 0xFF, length);
  auto* core = static_cast<DeviceCore*>(context);
  SendPendingMsix(*core);
  if (core->msix.Read(bar, offset, bytes)) return 0;
  CallModel(context, [&](Model& m) {
    try {
      m.OnRead(bar, offset, bytes);
    } catch (...) {
      std::memset(data, 0xFF, length);  // no half-filled answer: a failed read reads as all ones
      throw;
    }
  });
  return 0;
}
inline int32_t OnWriteTrampoline(LibOstrelPciDev*, void* context, uint8_t bar, uint64_t offset, const uint8_t* data,
                                 uint32_t length) noexcept {
  auto* core = static_cast<DeviceCore*>(context);
  bool unmasked_pending = false;
  if (core->msix.Write(bar, offset, std::span<const uint8_t>(data, length), &unmasked_pending)) {
    if (unmasked_pending) SendPendingMsix(*core, true);
    return 0;
  }
  SendPendingMsix(*core);
  CallModel(context, [&](Model& m) { m.OnWrite(bar, offset, std::span<const uint8_t>(data, length)); });
  return 0;
}

}  // namespace libostrel::kit::detail
