// HDV entry for MSI delivery.
#include "hdv/entry_frame.h"
#include "hdv/hdv_entries.h"
#include "hdv/journal_format.h"

using namespace hdvsim;

#if !defined(HDVSIM_OMIT_GUEST_MEMORY_AND_INTERRUPT)
extern "C" HDVSIM_API HRESULT HDV_WINAPI HdvDeliverGuestInterrupt(HDV_DEVICE requestor, uint64_t msi_address,
                                                                  uint32_t msi_data) {
  return RunEntry("HdvDeliverGuestInterrupt",
                  EntryArguments("dev=0x%llx, msi_address=0x%llx, msi_data=0x%x", Hex(requestor), Hex(msi_address),
                                 msi_data),
                  [&](Simulator& sim) { return sim.DeliverInterrupt(requestor, msi_address, msi_data); });
}
#endif
