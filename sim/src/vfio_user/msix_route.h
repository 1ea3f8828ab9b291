// MSI-X as the platform delivers it to a vfio-user client: the function's table as written through
// the server (by the client, or by the server for a client that keeps the guest's table itself, as
// QEMU's does), message control as the guest wrote it, and an eventfd per vector. Not
// synchronised: MsiRouter holds it under its lock.
#pragma once

#include <cstdint>
#include <vector>

#include "hdv/hdv_abi.h"
#include "pci/msix_check.h"
#include "vfio_user/eventfd_signaller.h"
#include "vfio_user/unique_fd.h"

namespace hdvsim::vfio_user {

// Where the function's MSI-X capability and table are, read from its config space.
struct MsixCapability {
  uint32_t offset = 0;  // 0: none
  uint32_t vectors = 0;
  uint32_t table_bar = 0;
  uint64_t table_offset = 0;
};

// One dword the server writes into the function's table.
struct TableWrite {
  uint32_t bar;
  uint64_t offset;
  uint32_t value;
};

class MsixRoute {
 public:
  // The message the server gives vector v when it programs the table: an address in the MSI
  // window and the vector's number, which no guest programming needs to match.
  static constexpr uint64_t kServerAddress = 0xFEEFF000;

  // A new capability, nothing programmed; the eventfds go too, unless it is the same one again.
  void SetCapability(const MsixCapability& capability);
  const MsixCapability& capability() const noexcept { return capability_; }
  // What a reset leaves: MSI-X disabled, every entry masked and unprogrammed; eventfds stay.
  void ResetProgramming();

  void ObserveConfigWrite(uint32_t offset, uint32_t value);
  // A write that reaches the table, by the client or by the server itself.
  void ObserveTableWrite(uint32_t bar, uint64_t offset, uint32_t length, const uint8_t* bytes, bool by_client);
  bool TableHolds(uint32_t bar, uint64_t offset, uint32_t length) const noexcept {
    return table_.TableHolds(bar, offset, length);
  }
  bool enabled() const noexcept;

  // SET_IRQS on the MSI-X index, as MsiRouter's MSI counterparts.
  uint32_t AssignEventfds(uint32_t start, uint32_t count, std::vector<UniqueFd> fds);
  void ReleaseEventfds();
  uint32_t Trigger(uint32_t start, uint32_t count, const std::vector<uint8_t>* which, EventfdSignaller& signaller);

  // While the client has written no entry itself (it keeps the guest's table, as QEMU does), the
  // writes that give each vector of the range its server message, unmasked while it has an eventfd
  // and masked without one: the function then holds a vector without an eventfd pending. An entry
  // is written whole whenever it is unmasked, and every entry again once the guest sets the
  // Function Mask with Enable (it is initialising MSI-X, perhaps after a Function Level Reset that
  // cleared the function's table). Nothing once the client writes the table.
  std::vector<TableWrite> ServerProgramming(uint32_t start, uint32_t count);
  // The vector-control writes that mask or unmask the vectors of the range (which: per vector).
  std::vector<TableWrite> MaskWrites(uint32_t start, uint32_t count, const std::vector<uint8_t>* which, bool masked) const;

  // The vector whose enabled, unmasked, programmed entry holds (address, data), signalled. S_OK;
  // E_INVALIDARG for no such entry (or the Function Mask set), ERROR_NOT_READY without an eventfd,
  // E_FAIL when the signal failed.
  HRESULT Deliver(uint64_t address, uint32_t data, EventfdSignaller& signaller);

 private:
  enum class Ours : uint8_t { kNone, kUnmasked, kMasked };  // what the server last wrote to an entry

  MsixCapability capability_;
  uint16_t control_ = 0;  // message control as the guest last wrote it
  GuestMsix table_;
  bool client_wrote_table_ = false;
  std::vector<UniqueFd> eventfds_;
  std::vector<Ours> ours_;
};

}  // namespace hdvsim::vfio_user
