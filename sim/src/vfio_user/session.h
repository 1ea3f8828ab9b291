// One client connection's protocol state and its dispatch: each message in, the reply (if the
// message wants one) out. Bad input of any kind answers an error reply and changes nothing;
// nothing here trusts a size, an index or an offset the client sent.
#pragma once

#include <cstdint>
#include <optional>

#include "vfio_user/config_region.h"
#include "vfio_user/device_port.h"
#include "vfio_user/dma_space.h"
#include "vfio_user/message.h"
#include "vfio_user/msi_router.h"

namespace hdvsim::vfio_user {

class Session {
 public:
  struct Counts {
    uint32_t messages;
    uint32_t errors;  // messages answered (or, without a reply, dropped) with an error
    uint32_t resets;
  };

  Session(DevicePort& port, DmaSpace& dma, MsiRouter& msi) noexcept
      : port_(port), dma_(dma), msi_(msi), config_(port, msi) {}

  // The VM's power-on when the client connects, and its power-off when it goes.
  HRESULT PowerOn();
  void PowerOff();

  // The reply to a message, or nothing for a message that asked for none.
  std::optional<Reply> Handle(Message& message);
  // The reply to a message the channel could not take whole (see Channel::Receive::kRejected).
  std::optional<Reply> Reject(const Header& header, uint32_t error);
  Counts counts() const noexcept { return counts_; }

 private:
  // Each handler answers 0 and fills reply, or an errno.
  uint32_t Dispatch(Message& message, Reply& reply);
  uint32_t OnVersion(const Message& message, Reply& reply);
  uint32_t OnDmaMap(Message& message);
  uint32_t OnDmaUnmap(const Message& message, Reply& reply);
  uint32_t OnDeviceGetInfo(const Message& message, Reply& reply);
  uint32_t OnGetRegionInfo(const Message& message, Reply& reply);
  uint32_t OnGetIrqInfo(const Message& message, Reply& reply);
  uint32_t OnSetIrqs(Message& message);
  uint32_t OnSetMsixIrqs(const IrqSetPayload& request, uint32_t data_type, uint32_t action, Message& message);
  uint32_t OnRegionRead(const Message& message, Reply& reply);
  uint32_t OnRegionWrite(const Message& message, Reply& reply);
  uint32_t OnDeviceReset(const Message& message);
  // A BAR access of the guest's width inside an implemented BAR.
  uint32_t CheckBarAccess(uint32_t bar, uint64_t offset, uint32_t count) const;
  // A BAR write reaching the device; one that touches the MSI-X table is also seen by the router,
  // before the write when it unmasks (so a pending message the device sends at once is known) and
  // after it otherwise (so a message sent before a masking write is not refused).
  HRESULT WriteBar(uint32_t bar, uint64_t offset, uint32_t count, const uint8_t* data, bool by_client);
  // The server's own table writes, in order; the first failure is the answer.
  HRESULT WriteTable(const std::vector<TableWrite>& writes);

  DevicePort& port_;
  DmaSpace& dma_;
  MsiRouter& msi_;
  ConfigRegion config_;
  bool negotiated_ = false;
  bool powered_ = false;
  Counts counts_{0, 0, 0};
};

}  // namespace hdvsim::vfio_user
