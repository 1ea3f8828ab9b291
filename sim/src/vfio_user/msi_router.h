// MSI and MSI-X as the platform delivers them to a vfio-user client: what the guest programmed
// (seen in its config writes, and for MSI-X in the table writes made through the server), the
// client's eventfds per vector, and the choice of vector for an interrupt the device sends. An interrupt whose address or data the guest did not program,
// sent while MSI or Bus Master is off, or for a vector without an eventfd, is refused and
// counted. Signalling never waits for good: an eventfd whose counter is full already has its
// interrupt pending. Thread-safe: config writes arrive on the connection's thread, interrupts on any.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "hdv/hdv_abi.h"
#include "pci/msi_check.h"
#include "vfio_user/eventfd_signaller.h"
#include "vfio_user/msix_route.h"
#include "vfio_user/unique_fd.h"

namespace hdvsim::vfio_user {

// Where the device's MSI capability is and what it can do, read from its config space.
struct MsiCapability {
  uint32_t offset = 0;  // 0: none
  bool is_64bit = false;
  uint32_t vectors = 0;  // offered: 1, 2, 4, 8, 16 or 32
};

class MsiRouter {
 public:
  static constexpr uint32_t kMaxVectors = 32;

  struct Counts {
    uint32_t delivered;
    uint32_t refused;
  };

  // A new capability (power-on), with MSI and Bus Master off and nothing programmed.
  void SetCapability(const MsiCapability& capability);
  MsiCapability capability() const;
  // Back to what reset leaves: MSI disabled, address and data cleared, command register 0.
  void ResetProgramming();

  // The dword the guest wrote at a dword-aligned config offset (after merging its bytes).
  void ObserveConfigWrite(uint32_t offset, uint32_t value);

  // SET_IRQS with eventfds: the vectors from start take these descriptors (none: they lose
  // theirs), each put in non-blocking mode. EINVAL when the range is not inside the offered
  // vectors, the count of descriptors does not match, or one of them is not an eventfd; then
  // no vector changes.
  uint32_t AssignEventfds(uint32_t start, uint32_t count, std::vector<UniqueFd> fds);
  void ReleaseEventfds();
  // SET_IRQS triggering from the client: signals the vectors in the range that have eventfds.
  uint32_t Trigger(uint32_t start, uint32_t count, const std::vector<uint8_t>* which);

  // The MSI-X capability (power-on): nothing programmed, no eventfds.
  void SetMsixCapability(const MsixCapability& capability);
  MsixCapability msix_capability() const;
  // A BAR write, of the client or the server's own, seen for the bytes on the MSI-X table.
  void ObserveTableWrite(uint32_t bar, uint64_t offset, uint32_t length, const uint8_t* bytes, bool by_client);
  bool TableHolds(uint32_t bar, uint64_t offset, uint32_t length) const;
  // SET_IRQS on the MSI-X index (see MsixRoute).
  uint32_t AssignMsixEventfds(uint32_t start, uint32_t count, std::vector<UniqueFd> fds);
  void ReleaseMsixEventfds();
  uint32_t TriggerMsix(uint32_t start, uint32_t count, const std::vector<uint8_t>* which);
  std::vector<TableWrite> MsixServerProgramming(uint32_t start, uint32_t count);
  std::vector<TableWrite> MsixMaskWrites(uint32_t start, uint32_t count, const std::vector<uint8_t>* which,
                                         bool masked) const;

  // HdvDeliverGuestInterrupt. S_OK when an eventfd was signalled; otherwise the refusal, counted:
  // E_ACCESSDENIED with Bus Master off, E_INVALIDARG with MSI disabled or an address or data
  // the guest did not program, ERROR_NOT_READY for a vector without an eventfd. While the guest
  // has MSI-X enabled, the message must be an unmasked, programmed entry's, and its vector's
  // eventfd is signalled.
  HRESULT Deliver(uint64_t address, uint32_t data);
  Counts counts() const;

 private:
  HRESULT RefuseLocked(HRESULT why);

  mutable std::mutex mutex_;  // guards every member below
  MsiCapability capability_;
  uint16_t command_ = 0;
  GuestMsi programmed_;  // the capability's dwords as the guest last wrote them
  std::array<UniqueFd, kMaxVectors> eventfds_;
  MsixRoute msix_;
  Counts counts_{0, 0};
  EventfdSignaller signaller_;  // one signal at a time: called under the mutex
};

}  // namespace hdvsim::vfio_user
