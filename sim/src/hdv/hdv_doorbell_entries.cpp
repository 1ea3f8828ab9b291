// HDV entries for doorbells.
#include "hdv/entry_frame.h"
#include "hdv/hdv_entries.h"
#include "hdv/journal_format.h"

using namespace hdvsim;

extern "C" HDVSIM_API HRESULT HDV_WINAPI HdvRegisterDoorbell(HDV_DEVICE requestor, HDV_PCI_BAR_SELECTOR bar_index,
                                                             uint64_t bar_offset, uint64_t trigger_value,
                                                             uint64_t flags, HDV_HANDLE_T doorbell_event) {
  return RunEntry("HdvRegisterDoorbell",
                  EntryArguments("dev=0x%llx, bar=%u, offset=0x%llx, trigger_value=0x%llx, flags=0x%llx, event=0x%llx",
                                 Hex(requestor), RawValue(bar_index), Hex(bar_offset), Hex(trigger_value),
                                 Hex(flags), Hex(doorbell_event)),
                  [&](Simulator& sim) {
                    return sim.RegisterDoorbell(requestor, RawValue(bar_index), bar_offset, trigger_value,
                                                flags, doorbell_event);
                  });
}

extern "C" HDVSIM_API HRESULT HDV_WINAPI HdvUnregisterDoorbell(HDV_DEVICE requestor, HDV_PCI_BAR_SELECTOR bar_index,
                                                               uint64_t bar_offset, uint64_t trigger_value,
                                                               uint64_t flags) {
  return RunEntry("HdvUnregisterDoorbell",
                  EntryArguments("dev=0x%llx, bar=%u, offset=0x%llx, trigger_value=0x%llx, flags=0x%llx",
                                 Hex(requestor), RawValue(bar_index), Hex(bar_offset), Hex(trigger_value),
                                 Hex(flags)),
                  [&](Simulator& sim) {
                    return sim.UnregisterDoorbell(requestor, RawValue(bar_index), bar_offset,
                                                  trigger_value, flags);
                  });
}
