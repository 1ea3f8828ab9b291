// Declarations of the 13 exported HDV entry points, checked against the ABI's function types.
#pragma once

#include <type_traits>

#include "hdv/hdv_abi.h"
#include "hdvsim.h"

extern "C" {
HDVSIM_API HRESULT HDV_WINAPI HdvInitializeDeviceHost(HCS_SYSTEM compute_system, HDV_HOST* device_host);
HDVSIM_API HRESULT HDV_WINAPI HdvInitializeDeviceHostEx(HCS_SYSTEM compute_system, HDV_DEVICE_HOST_FLAGS flags,
                                                        HDV_HOST* device_host);
HDVSIM_API HRESULT HDV_WINAPI HdvTeardownDeviceHost(HDV_HOST device_host);
HDVSIM_API HRESULT HDV_WINAPI HdvCreateDeviceInstance(HDV_HOST device_host, HDV_DEVICE_TYPE device_type,
                                                      const GUID* device_class_id, const GUID* device_instance_id,
                                                      const void* device_interface, void* device_context,
                                                      HDV_DEVICE* device_handle);
#if !defined(HDVSIM_OMIT_GUEST_MEMORY_AND_INTERRUPT)
HDVSIM_API HRESULT HDV_WINAPI HdvReadGuestMemory(HDV_DEVICE requestor, uint64_t guest_physical_address,
                                                 uint32_t byte_count, uint8_t* buffer);
HDVSIM_API HRESULT HDV_WINAPI HdvWriteGuestMemory(HDV_DEVICE requestor, uint64_t guest_physical_address,
                                                  uint32_t byte_count, const uint8_t* buffer);
HDVSIM_API HRESULT HDV_WINAPI HdvDeliverGuestInterrupt(HDV_DEVICE requestor, uint64_t msi_address, uint32_t msi_data);
#endif
HDVSIM_API HRESULT HDV_WINAPI HdvCreateGuestMemoryAperture(HDV_DEVICE requestor, uint64_t guest_physical_address,
                                                           uint32_t byte_count, int write_protected,
                                                           void** mapped_address);
HDVSIM_API HRESULT HDV_WINAPI HdvDestroyGuestMemoryAperture(HDV_DEVICE requestor, void* mapped_address);
HDVSIM_API HRESULT HDV_WINAPI HdvRegisterDoorbell(HDV_DEVICE requestor, HDV_PCI_BAR_SELECTOR bar_index,
                                                  uint64_t bar_offset, uint64_t trigger_value, uint64_t flags,
                                                  HDV_HANDLE_T doorbell_event);
HDVSIM_API HRESULT HDV_WINAPI HdvUnregisterDoorbell(HDV_DEVICE requestor, HDV_PCI_BAR_SELECTOR bar_index,
                                                    uint64_t bar_offset, uint64_t trigger_value, uint64_t flags);
HDVSIM_API HRESULT HDV_WINAPI HdvCreateSectionBackedMmioRange(HDV_DEVICE requestor, HDV_PCI_BAR_SELECTOR bar_index,
                                                              uint64_t offset_in_pages, uint64_t length_in_pages,
                                                              HDV_MMIO_MAPPING_FLAGS mapping_flags,
                                                              HDV_HANDLE_T section_handle,
                                                              uint64_t section_offset_in_pages);
HDVSIM_API HRESULT HDV_WINAPI HdvDestroySectionBackedMmioRange(HDV_DEVICE requestor, HDV_PCI_BAR_SELECTOR bar_index,
                                                               uint64_t offset_in_pages);
}

static_assert(std::is_same_v<decltype(&HdvInitializeDeviceHost), PFN_HdvInitializeDeviceHost>);
static_assert(std::is_same_v<decltype(&HdvInitializeDeviceHostEx), PFN_HdvInitializeDeviceHostEx>);
static_assert(std::is_same_v<decltype(&HdvTeardownDeviceHost), PFN_HdvTeardownDeviceHost>);
static_assert(std::is_same_v<decltype(&HdvCreateDeviceInstance), PFN_HdvCreateDeviceInstance>);
#if !defined(HDVSIM_OMIT_GUEST_MEMORY_AND_INTERRUPT)
static_assert(std::is_same_v<decltype(&HdvReadGuestMemory), PFN_HdvReadGuestMemory>);
static_assert(std::is_same_v<decltype(&HdvWriteGuestMemory), PFN_HdvWriteGuestMemory>);
static_assert(std::is_same_v<decltype(&HdvDeliverGuestInterrupt), PFN_HdvDeliverGuestInterrupt>);
#endif
static_assert(std::is_same_v<decltype(&HdvCreateGuestMemoryAperture), PFN_HdvCreateGuestMemoryAperture>);
static_assert(std::is_same_v<decltype(&HdvDestroyGuestMemoryAperture), PFN_HdvDestroyGuestMemoryAperture>);
static_assert(std::is_same_v<decltype(&HdvRegisterDoorbell), PFN_HdvRegisterDoorbell>);
static_assert(std::is_same_v<decltype(&HdvUnregisterDoorbell), PFN_HdvUnregisterDoorbell>);
static_assert(std::is_same_v<decltype(&HdvCreateSectionBackedMmioRange), PFN_HdvCreateSectionBackedMmioRange>);
static_assert(std::is_same_v<decltype(&HdvDestroySectionBackedMmioRange), PFN_HdvDestroySectionBackedMmioRange>);
