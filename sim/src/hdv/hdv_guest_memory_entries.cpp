// HDV entries for guest memory: copies in and out, and apertures.
#include "hdv/entry_frame.h"
#include "hdv/hdv_entries.h"
#include "hdv/journal_format.h"

using namespace hdvsim;

#if !defined(HDVSIM_OMIT_GUEST_MEMORY_AND_INTERRUPT)
extern "C" HDVSIM_API HRESULT HDV_WINAPI HdvReadGuestMemory(HDV_DEVICE requestor, uint64_t guest_physical_address,
                                                            uint32_t byte_count, uint8_t* buffer) {
  return RunEntry("HdvReadGuestMemory",
                  EntryArguments("dev=0x%llx, gpa=0x%llx, byte_count=%u, buffer=0x%llx", Hex(requestor),
                                 Hex(guest_physical_address), byte_count, Hex(buffer)),
                  [&](Simulator& sim) { return sim.ReadGuestMemory(requestor, guest_physical_address, byte_count, buffer); });
}

extern "C" HDVSIM_API HRESULT HDV_WINAPI HdvWriteGuestMemory(HDV_DEVICE requestor, uint64_t guest_physical_address,
                                                             uint32_t byte_count, const uint8_t* buffer) {
  return RunEntry("HdvWriteGuestMemory",
                  EntryArguments("dev=0x%llx, gpa=0x%llx, byte_count=%u, buffer=0x%llx", Hex(requestor),
                                 Hex(guest_physical_address), byte_count, Hex(buffer)),
                  [&](Simulator& sim) { return sim.WriteGuestMemory(requestor, guest_physical_address, byte_count, buffer); });
}
#endif

extern "C" HDVSIM_API HRESULT HDV_WINAPI HdvCreateGuestMemoryAperture(HDV_DEVICE requestor,
                                                                      uint64_t guest_physical_address,
                                                                      uint32_t byte_count, int write_protected,
                                                                      void** mapped_address) {
  return RunEntry("HdvCreateGuestMemoryAperture",
                  EntryArguments("dev=0x%llx, gpa=0x%llx, byte_count=%u, write_protected=%d, mapped_address=0x%llx",
                                 Hex(requestor), Hex(guest_physical_address), byte_count, write_protected,
                                 Hex(mapped_address)),
                  [&](Simulator& sim) {
                    return sim.CreateAperture(requestor, guest_physical_address, byte_count, write_protected,
                                              mapped_address);
                  });
}

extern "C" HDVSIM_API HRESULT HDV_WINAPI HdvDestroyGuestMemoryAperture(HDV_DEVICE requestor, void* mapped_address) {
  return RunEntry("HdvDestroyGuestMemoryAperture",
                  EntryArguments("dev=0x%llx, mapped_address=0x%llx", Hex(requestor), Hex(mapped_address)),
                  [&](Simulator& sim) { return sim.DestroyAperture(requestor, mapped_address); });
}
