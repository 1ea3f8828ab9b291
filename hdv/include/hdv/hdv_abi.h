/** @file
 * Our own declarations of the Host Device Virtualization ABI (vmdevicehost.dll, x64).
 *
 * @defgroup hdv_abi HDV declarations
 * Our own declarations of the Host Device Virtualization ABI (vmdevicehost.dll, x64): the one
 * place they are written. The library calls this interface, the simulator implements it, and the
 * simulator's control header (hdvsim.h) includes it, so its users get the same types. Plain C,
 * self-contained; HRESULT and GUID are guarded as <windows.h> guards them, so a translation unit
 * may include both in any order.
 * @{ */
#ifndef HDV_HDV_ABI_H
#define HDV_HDV_ABI_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define HDV_WINAPI __stdcall
#define HDV_CALLBACK __stdcall
#else
#define HDV_WINAPI
#define HDV_CALLBACK
#endif

#ifndef _HRESULT_DEFINED
#define _HRESULT_DEFINED
/** HRESULT: a 32-bit result; negative (bit 31 set) means failure. */
#if defined(_WIN32)
typedef long HRESULT;
#else
typedef int32_t HRESULT;
#endif
#endif

#ifndef GUID_DEFINED
#define GUID_DEFINED
/** GUID: a 16-byte identifier, compared and copied byte for byte. */
typedef struct _GUID {
#if defined(_WIN32)
  unsigned long Data1; /**< first group, 32 bits */
#else
  uint32_t Data1; /**< first group, 32 bits */
#endif
  unsigned short Data2;   /**< second group, 16 bits */
  unsigned short Data3;   /**< third group, 16 bits */
  unsigned char Data4[8]; /**< the last 8 bytes, in order */
} GUID;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @name Handles
 * Opaque pointer-sized handles.
 * @{ */
typedef void* HDV_HANDLE_T; /**< a platform handle (Windows: a HANDLE; Linux: a file descriptor cast to a pointer) */
typedef void* HCS_SYSTEM;   /**< names the virtual machine (any non-null value does for the simulator) */
typedef void* HDV_HOST;     /**< a device host made by HdvInitializeDeviceHost(Ex) */
typedef void* HDV_DEVICE;   /**< one device instance made by HdvCreateDeviceInstance */
/** @} */

/** @name Result codes
 * HRESULT_FROM_WIN32(x) is 0x80070000 | x.
 * @{ */
#define HDV_S_OK ((HRESULT)0)                        /**< success */
#define HDV_S_FALSE ((HRESULT)1)                     /**< success too */
#define HDV_E_NOTIMPL ((HRESULT)0x80004001L)         /**< not implemented */
#define HDV_E_POINTER ((HRESULT)0x80004003L)         /**< a required pointer is null */
#define HDV_E_FAIL ((HRESULT)0x80004005L)            /**< unspecified failure */
#define HDV_E_UNEXPECTED ((HRESULT)0x8000FFFFL)      /**< unexpected failure */
#define HDV_E_OUTOFMEMORY ((HRESULT)0x8007000EL)     /**< HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY) */
#define HDV_E_INVALIDARG ((HRESULT)0x80070057L)      /**< HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER) */
#define HDV_E_HANDLE ((HRESULT)0x80070006L)          /**< HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE) */
#define HDV_E_NOT_FOUND ((HRESULT)0x80070490L)       /**< HRESULT_FROM_WIN32(ERROR_NOT_FOUND) */
#define HDV_E_ALREADY_EXISTS ((HRESULT)0x800700B7L)  /**< HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) */
#define HDV_E_NOT_READY ((HRESULT)0x80070015L)       /**< HRESULT_FROM_WIN32(ERROR_NOT_READY) */
/** @} */

/** The kind of a device instance: PCI is the only one. */
typedef enum HDV_DEVICE_TYPE { HdvDeviceTypeUndefined = 0, HdvDeviceTypePCI = 1 } HDV_DEVICE_TYPE;

/** Version of an HDV_PCI_DEVICE_INTERFACE table. */
typedef enum HDV_PCI_INTERFACE_VERSION {
  HdvPciDeviceInterfaceVersionInvalid = 0,
  HdvPciDeviceInterfaceVersion1 = 1
} HDV_PCI_INTERFACE_VERSION;

/** A BAR by its index. */
typedef enum HDV_PCI_BAR_SELECTOR {
  HDV_PCI_BAR0 = 0,
  HDV_PCI_BAR1 = 1,
  HDV_PCI_BAR2 = 2,
  HDV_PCI_BAR3 = 3,
  HDV_PCI_BAR4 = 4,
  HDV_PCI_BAR5 = 5
} HDV_PCI_BAR_SELECTOR;
/** Number of BARs of a function. */
#define HDV_PCI_BAR_COUNT 6

/** How the guest may use a section-backed range. */
typedef enum HDV_MMIO_MAPPING_FLAGS {
  HdvMmioMappingFlagNone = 0,
  HdvMmioMappingFlagWriteable = 1,
  HdvMmioMappingFlagExecutable = 2
} HDV_MMIO_MAPPING_FLAGS;

/** Flags of HdvInitializeDeviceHostEx. */
typedef enum HDV_DEVICE_HOST_FLAGS {
  HdvDeviceHostFlagNone = 0,
  HdvDeviceHostFlagInitializeComSecurity = 1
} HDV_DEVICE_HOST_FLAGS;

/** @name Doorbell flags
 * Doorbell flags travel as a UINT64: build "any value" as 0x80000000ULL, never by
 * sign-extending a 32-bit enum.
 * @{ */
#define HDV_DOORBELL_FLAG_TRIGGER_SIZE_ANY 0ULL            /**< a write of any size rings */
#define HDV_DOORBELL_FLAG_TRIGGER_SIZE_BYTE 1ULL           /**< only a 1-byte write rings */
#define HDV_DOORBELL_FLAG_TRIGGER_SIZE_WORD 2ULL           /**< only a 2-byte write rings */
#define HDV_DOORBELL_FLAG_TRIGGER_SIZE_DWORD 3ULL          /**< only a 4-byte write rings */
#define HDV_DOORBELL_FLAG_TRIGGER_SIZE_QWORD 4ULL          /**< only an 8-byte write rings */
#define HDV_DOORBELL_FLAG_TRIGGER_ANY_VALUE 0x80000000ULL  /**< any value rings, not only the trigger value */
/** @} */

/** A PCI function's identity as GetDetails reports it (12 bytes, no padding); each field is the
 * configuration-space register named. */
typedef struct HDV_PCI_PNP_ID {
  uint16_t VendorID;    /**< 0x00 */
  uint16_t DeviceID;    /**< 0x02 */
  uint8_t RevisionID;   /**< 0x08 */
  uint8_t ProgIf;       /**< 0x09 */
  uint8_t SubClass;     /**< 0x0A */
  uint8_t BaseClass;    /**< 0x0B */
  uint16_t SubVendorID; /**< 0x2C */
  uint16_t SubSystemID; /**< 0x2E */
} HDV_PCI_PNP_ID;

/** @name Device callbacks
 * Callbacks HDV makes into a device; ctx is the context given at creation.
 * @{ */
/** The type of HDV_PCI_DEVICE_INTERFACE::Initialize. */
typedef HRESULT(HDV_CALLBACK* HDV_PCI_DEVICE_INITIALIZE)(void* ctx);
/** The type of HDV_PCI_DEVICE_INTERFACE::Teardown. */
typedef void(HDV_CALLBACK* HDV_PCI_DEVICE_TEARDOWN)(void* ctx);
/** The type of HDV_PCI_DEVICE_INTERFACE::SetConfiguration: value_count strings. */
typedef HRESULT(HDV_CALLBACK* HDV_PCI_DEVICE_SET_CONFIGURATION)(void* ctx, uint32_t value_count,
                                                                const wchar_t* const* values);
/** The type of HDV_PCI_DEVICE_INTERFACE::GetDetails: fills pnp_id and probed_bars_count masks. */
typedef HRESULT(HDV_CALLBACK* HDV_PCI_DEVICE_GET_DETAILS)(void* ctx, HDV_PCI_PNP_ID* pnp_id,
                                                          uint32_t probed_bars_count, uint32_t* probed_bars);
/** The type of HDV_PCI_DEVICE_INTERFACE::Start. */
typedef HRESULT(HDV_CALLBACK* HDV_PCI_DEVICE_START)(void* ctx);
/** The type of HDV_PCI_DEVICE_INTERFACE::Stop. */
typedef void(HDV_CALLBACK* HDV_PCI_DEVICE_STOP)(void* ctx);
/** The type of HDV_PCI_DEVICE_INTERFACE::ReadConfigSpace: the dword at offset. */
typedef HRESULT(HDV_CALLBACK* HDV_PCI_READ_CONFIG_SPACE)(void* ctx, uint32_t offset, uint32_t* value);
/** The type of HDV_PCI_DEVICE_INTERFACE::WriteConfigSpace: the dword at offset. */
typedef HRESULT(HDV_CALLBACK* HDV_PCI_WRITE_CONFIG_SPACE)(void* ctx, uint32_t offset, uint32_t value);
/** The type of HDV_PCI_DEVICE_INTERFACE::ReadInterceptedMemory: fills length bytes. */
typedef HRESULT(HDV_CALLBACK* HDV_PCI_READ_INTERCEPTED_MEMORY)(void* ctx, HDV_PCI_BAR_SELECTOR bar, uint64_t offset,
                                                               uint64_t length, uint8_t* value);
/** The type of HDV_PCI_DEVICE_INTERFACE::WriteInterceptedMemory. */
typedef HRESULT(HDV_CALLBACK* HDV_PCI_WRITE_INTERCEPTED_MEMORY)(void* ctx, HDV_PCI_BAR_SELECTOR bar, uint64_t offset,
                                                                uint64_t length, const uint8_t* value);
/** @} */

/** The callback table a device hands to HdvCreateDeviceInstance (88 bytes). */
typedef struct HDV_PCI_DEVICE_INTERFACE {
  HDV_PCI_INTERFACE_VERSION Version;                       /**< HdvPciDeviceInterfaceVersion1 */
  HDV_PCI_DEVICE_INITIALIZE Initialize;                    /**< the VM powers on: first call */
  HDV_PCI_DEVICE_TEARDOWN Teardown;                        /**< the VM powered off: last call */
  HDV_PCI_DEVICE_SET_CONFIGURATION SetConfiguration;       /**< the instance's configuration strings */
  HDV_PCI_DEVICE_GET_DETAILS GetDetails;                   /**< the identity and the probed BARs (sizing masks) */
  HDV_PCI_DEVICE_START Start;                              /**< the VM starts running the function */
  HDV_PCI_DEVICE_STOP Stop;                                /**< the VM stops running it */
  HDV_PCI_READ_CONFIG_SPACE ReadConfigSpace;               /**< a guest read of a configuration dword */
  HDV_PCI_WRITE_CONFIG_SPACE WriteConfigSpace;             /**< a guest write of a configuration dword */
  HDV_PCI_READ_INTERCEPTED_MEMORY ReadInterceptedMemory;   /**< a guest read of BAR bytes no range covers */
  HDV_PCI_WRITE_INTERCEPTED_MEMORY WriteInterceptedMemory; /**< a guest write of such bytes */
} HDV_PCI_DEVICE_INTERFACE;

/** @name Entry points
 * The 13 entry points of vmdevicehost.dll, as function types.
 * @{ */
/** Creates the device host of a compute system. */
typedef HRESULT(HDV_WINAPI* PFN_HdvInitializeDeviceHost)(HCS_SYSTEM compute_system, HDV_HOST* device_host);
/** Creates the device host of a compute system, with flags. */
typedef HRESULT(HDV_WINAPI* PFN_HdvInitializeDeviceHostEx)(HCS_SYSTEM compute_system, HDV_DEVICE_HOST_FLAGS flags,
                                                           HDV_HOST* device_host);
/** Tears a device host down, with every device instance made on it. */
typedef HRESULT(HDV_WINAPI* PFN_HdvTeardownDeviceHost)(HDV_HOST device_host);
/** Creates a device instance on a host: its callback table (an HDV_PCI_DEVICE_INTERFACE) and
 * the context every callback receives. */
typedef HRESULT(HDV_WINAPI* PFN_HdvCreateDeviceInstance)(HDV_HOST device_host, HDV_DEVICE_TYPE device_type,
                                                         const GUID* device_class_id, const GUID* device_instance_id,
                                                         const void* device_interface, void* device_context,
                                                         HDV_DEVICE* device_handle);
/** Copies byte_count bytes of guest memory at guest_physical_address into buffer. */
typedef HRESULT(HDV_WINAPI* PFN_HdvReadGuestMemory)(HDV_DEVICE requestor, uint64_t guest_physical_address,
                                                    uint32_t byte_count, uint8_t* buffer);
/** Copies byte_count bytes of buffer into guest memory at guest_physical_address. */
typedef HRESULT(HDV_WINAPI* PFN_HdvWriteGuestMemory)(HDV_DEVICE requestor, uint64_t guest_physical_address,
                                                     uint32_t byte_count, const uint8_t* buffer);
/** Maps byte_count bytes of guest memory into the process, read-only if write_protected. */
typedef HRESULT(HDV_WINAPI* PFN_HdvCreateGuestMemoryAperture)(HDV_DEVICE requestor, uint64_t guest_physical_address,
                                                              uint32_t byte_count, int write_protected,
                                                              void** mapped_address);
/** Unmaps an aperture by the address it was given. */
typedef HRESULT(HDV_WINAPI* PFN_HdvDestroyGuestMemoryAperture)(HDV_DEVICE requestor, void* mapped_address);
/** Delivers an MSI with this address and data. */
typedef HRESULT(HDV_WINAPI* PFN_HdvDeliverGuestInterrupt)(HDV_DEVICE requestor, uint64_t msi_address,
                                                          uint32_t msi_data);
/** Signals doorbell_event, instead of calling the device, on a guest write at bar_offset of
 * bar_index that matches trigger_value under flags (HDV_DOORBELL_FLAG_...). */
typedef HRESULT(HDV_WINAPI* PFN_HdvRegisterDoorbell)(HDV_DEVICE requestor, HDV_PCI_BAR_SELECTOR bar_index,
                                                     uint64_t bar_offset, uint64_t trigger_value, uint64_t flags,
                                                     HDV_HANDLE_T doorbell_event);
/** Removes the doorbell registered with these values. */
typedef HRESULT(HDV_WINAPI* PFN_HdvUnregisterDoorbell)(HDV_DEVICE requestor, HDV_PCI_BAR_SELECTOR bar_index,
                                                       uint64_t bar_offset, uint64_t trigger_value, uint64_t flags);
/** Maps length_in_pages pages of a section, from section_offset_in_pages, at
 * offset_in_pages of a BAR: the guest reaches them without a callback. */
typedef HRESULT(HDV_WINAPI* PFN_HdvCreateSectionBackedMmioRange)(HDV_DEVICE requestor, HDV_PCI_BAR_SELECTOR bar_index,
                                                                 uint64_t offset_in_pages, uint64_t length_in_pages,
                                                                 HDV_MMIO_MAPPING_FLAGS mapping_flags,
                                                                 HDV_HANDLE_T section_handle,
                                                                 uint64_t section_offset_in_pages);
/** Ends the range at offset_in_pages of the BAR. */
typedef HRESULT(HDV_WINAPI* PFN_HdvDestroySectionBackedMmioRange)(HDV_DEVICE requestor,
                                                                  HDV_PCI_BAR_SELECTOR bar_index,
                                                                  uint64_t offset_in_pages);
/** @} */

/** @name Guest pages
 * Guest pages are 4096 bytes.
 * @{ */
#define HDV_PAGE_SHIFT 12   /**< log2 of the page size */
#define HDV_PAGE_SIZE 4096u /**< bytes of a page */
/** @} */

/** @} */

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
static_assert(sizeof(HRESULT) == 4, "HRESULT is 32-bit");
static_assert(sizeof(HDV_DEVICE_TYPE) == 4 && sizeof(HDV_PCI_BAR_SELECTOR) == 4, "enums are 32-bit");
static_assert(sizeof(HDV_PCI_PNP_ID) == 12 && alignof(HDV_PCI_PNP_ID) == 2, "HDV_PCI_PNP_ID layout");
static_assert(offsetof(HDV_PCI_PNP_ID, RevisionID) == 4 && offsetof(HDV_PCI_PNP_ID, BaseClass) == 7 &&
                  offsetof(HDV_PCI_PNP_ID, SubVendorID) == 8 && offsetof(HDV_PCI_PNP_ID, SubSystemID) == 10,
              "HDV_PCI_PNP_ID offsets");
static_assert(sizeof(HDV_PCI_DEVICE_INTERFACE) == 88 && alignof(HDV_PCI_DEVICE_INTERFACE) == 8,
              "HDV_PCI_DEVICE_INTERFACE layout");
static_assert(offsetof(HDV_PCI_DEVICE_INTERFACE, Initialize) == 8 &&
                  offsetof(HDV_PCI_DEVICE_INTERFACE, GetDetails) == 32 &&
                  offsetof(HDV_PCI_DEVICE_INTERFACE, WriteInterceptedMemory) == 80,
              "HDV_PCI_DEVICE_INTERFACE offsets");
#endif

#endif /* HDV_HDV_ABI_H */
