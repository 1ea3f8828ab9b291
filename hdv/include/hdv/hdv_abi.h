/* Our own declarations of the Host Device Virtualization ABI (vmdevicehost.dll, x64): the one
 * place they are written. The library calls this interface, the simulator implements it, and the
 * simulator's control header (hdvsim.h) includes it, so its users get the same types. Plain C,
 * self-contained; HRESULT and GUID are guarded as <windows.h> guards them, so a translation unit
 * may include both in any order. */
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

/* HRESULT: a 32-bit result; negative (bit 31 set) means failure. */
#ifndef _HRESULT_DEFINED
#define _HRESULT_DEFINED
#if defined(_WIN32)
typedef long HRESULT;
#else
typedef int32_t HRESULT;
#endif
#endif

/* GUID: a 16-byte identifier, compared and copied byte for byte. */
#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
#if defined(_WIN32)
  unsigned long Data1;
#else
  uint32_t Data1;
#endif
  unsigned short Data2;
  unsigned short Data3;
  unsigned char Data4[8];
} GUID;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque pointer-sized handles. HCS_SYSTEM names the virtual machine (any non-null value does for
 * the simulator); HDV_HOST is a device host made by HdvInitializeDeviceHost(Ex); HDV_DEVICE is one
 * device instance made by HdvCreateDeviceInstance; HDV_HANDLE_T carries a platform handle
 * (Windows: a HANDLE; Linux: a file descriptor cast to a pointer). */
typedef void* HDV_HANDLE_T;
typedef void* HCS_SYSTEM;
typedef void* HDV_HOST;
typedef void* HDV_DEVICE;

/* Result codes (HRESULT_FROM_WIN32(x) is 0x80070000 | x). */
#define HDV_S_OK ((HRESULT)0)
#define HDV_S_FALSE ((HRESULT)1)
#define HDV_E_NOTIMPL ((HRESULT)0x80004001L)
#define HDV_E_POINTER ((HRESULT)0x80004003L)
#define HDV_E_FAIL ((HRESULT)0x80004005L)
#define HDV_E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define HDV_E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define HDV_E_INVALIDARG ((HRESULT)0x80070057L)
#define HDV_E_HANDLE ((HRESULT)0x80070006L)
#define HDV_E_NOT_FOUND ((HRESULT)0x80070490L)       /* HRESULT_FROM_WIN32(ERROR_NOT_FOUND) */
#define HDV_E_ALREADY_EXISTS ((HRESULT)0x800700B7L)  /* HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS) */
#define HDV_E_NOT_READY ((HRESULT)0x80070015L)       /* HRESULT_FROM_WIN32(ERROR_NOT_READY) */

typedef enum HDV_DEVICE_TYPE { HdvDeviceTypeUndefined = 0, HdvDeviceTypePCI = 1 } HDV_DEVICE_TYPE;

typedef enum HDV_PCI_INTERFACE_VERSION {
  HdvPciDeviceInterfaceVersionInvalid = 0,
  HdvPciDeviceInterfaceVersion1 = 1
} HDV_PCI_INTERFACE_VERSION;

typedef enum HDV_PCI_BAR_SELECTOR {
  HDV_PCI_BAR0 = 0,
  HDV_PCI_BAR1 = 1,
  HDV_PCI_BAR2 = 2,
  HDV_PCI_BAR3 = 3,
  HDV_PCI_BAR4 = 4,
  HDV_PCI_BAR5 = 5
} HDV_PCI_BAR_SELECTOR;
#define HDV_PCI_BAR_COUNT 6

typedef enum HDV_MMIO_MAPPING_FLAGS {
  HdvMmioMappingFlagNone = 0,
  HdvMmioMappingFlagWriteable = 1,
  HdvMmioMappingFlagExecutable = 2
} HDV_MMIO_MAPPING_FLAGS;

typedef enum HDV_DEVICE_HOST_FLAGS {
  HdvDeviceHostFlagNone = 0,
  HdvDeviceHostFlagInitializeComSecurity = 1
} HDV_DEVICE_HOST_FLAGS;

/* Doorbell flags travel as a UINT64: build "any value" as 0x80000000ULL, never by
 * sign-extending a 32-bit enum. */
#define HDV_DOORBELL_FLAG_TRIGGER_SIZE_ANY 0ULL
#define HDV_DOORBELL_FLAG_TRIGGER_SIZE_BYTE 1ULL
#define HDV_DOORBELL_FLAG_TRIGGER_SIZE_WORD 2ULL
#define HDV_DOORBELL_FLAG_TRIGGER_SIZE_DWORD 3ULL
#define HDV_DOORBELL_FLAG_TRIGGER_SIZE_QWORD 4ULL
#define HDV_DOORBELL_FLAG_TRIGGER_ANY_VALUE 0x80000000ULL

/* A PCI function's identity as GetDetails reports it (12 bytes, no padding); each field is the
 * configuration-space register named: VendorID 0x00, DeviceID 0x02, RevisionID 0x08, ProgIf 0x09,
 * SubClass 0x0A, BaseClass 0x0B, SubVendorID 0x2C, SubSystemID 0x2E. */
typedef struct HDV_PCI_PNP_ID {
  uint16_t VendorID;
  uint16_t DeviceID;
  uint8_t RevisionID;
  uint8_t ProgIf;
  uint8_t SubClass;
  uint8_t BaseClass;
  uint16_t SubVendorID;
  uint16_t SubSystemID;
} HDV_PCI_PNP_ID;

/* Callbacks HDV makes into a device; ctx is the context given at creation. */
typedef HRESULT(HDV_CALLBACK* HDV_PCI_DEVICE_INITIALIZE)(void* ctx);
typedef void(HDV_CALLBACK* HDV_PCI_DEVICE_TEARDOWN)(void* ctx);
typedef HRESULT(HDV_CALLBACK* HDV_PCI_DEVICE_SET_CONFIGURATION)(void* ctx, uint32_t value_count,
                                                                const wchar_t* const* values);
typedef HRESULT(HDV_CALLBACK* HDV_PCI_DEVICE_GET_DETAILS)(void* ctx, HDV_PCI_PNP_ID* pnp_id,
                                                          uint32_t probed_bars_count, uint32_t* probed_bars);
typedef HRESULT(HDV_CALLBACK* HDV_PCI_DEVICE_START)(void* ctx);
typedef void(HDV_CALLBACK* HDV_PCI_DEVICE_STOP)(void* ctx);
typedef HRESULT(HDV_CALLBACK* HDV_PCI_READ_CONFIG_SPACE)(void* ctx, uint32_t offset, uint32_t* value);
typedef HRESULT(HDV_CALLBACK* HDV_PCI_WRITE_CONFIG_SPACE)(void* ctx, uint32_t offset, uint32_t value);
typedef HRESULT(HDV_CALLBACK* HDV_PCI_READ_INTERCEPTED_MEMORY)(void* ctx, HDV_PCI_BAR_SELECTOR bar, uint64_t offset,
                                                               uint64_t length, uint8_t* value);
typedef HRESULT(HDV_CALLBACK* HDV_PCI_WRITE_INTERCEPTED_MEMORY)(void* ctx, HDV_PCI_BAR_SELECTOR bar, uint64_t offset,
                                                                uint64_t length, const uint8_t* value);

typedef struct HDV_PCI_DEVICE_INTERFACE {
  HDV_PCI_INTERFACE_VERSION Version;
  HDV_PCI_DEVICE_INITIALIZE Initialize;
  HDV_PCI_DEVICE_TEARDOWN Teardown;
  HDV_PCI_DEVICE_SET_CONFIGURATION SetConfiguration;
  HDV_PCI_DEVICE_GET_DETAILS GetDetails;
  HDV_PCI_DEVICE_START Start;
  HDV_PCI_DEVICE_STOP Stop;
  HDV_PCI_READ_CONFIG_SPACE ReadConfigSpace;
  HDV_PCI_WRITE_CONFIG_SPACE WriteConfigSpace;
  HDV_PCI_READ_INTERCEPTED_MEMORY ReadInterceptedMemory;
  HDV_PCI_WRITE_INTERCEPTED_MEMORY WriteInterceptedMemory;
} HDV_PCI_DEVICE_INTERFACE;

/* The 13 entry points of vmdevicehost.dll, as function types. */
typedef HRESULT(HDV_WINAPI* PFN_HdvInitializeDeviceHost)(HCS_SYSTEM compute_system, HDV_HOST* device_host);
typedef HRESULT(HDV_WINAPI* PFN_HdvInitializeDeviceHostEx)(HCS_SYSTEM compute_system, HDV_DEVICE_HOST_FLAGS flags,
                                                           HDV_HOST* device_host);
typedef HRESULT(HDV_WINAPI* PFN_HdvTeardownDeviceHost)(HDV_HOST device_host);
typedef HRESULT(HDV_WINAPI* PFN_HdvCreateDeviceInstance)(HDV_HOST device_host, HDV_DEVICE_TYPE device_type,
                                                         const GUID* device_class_id, const GUID* device_instance_id,
                                                         const void* device_interface, void* device_context,
                                                         HDV_DEVICE* device_handle);
typedef HRESULT(HDV_WINAPI* PFN_HdvReadGuestMemory)(HDV_DEVICE requestor, uint64_t guest_physical_address,
                                                    uint32_t byte_count, uint8_t* buffer);
typedef HRESULT(HDV_WINAPI* PFN_HdvWriteGuestMemory)(HDV_DEVICE requestor, uint64_t guest_physical_address,
                                                     uint32_t byte_count, const uint8_t* buffer);
typedef HRESULT(HDV_WINAPI* PFN_HdvCreateGuestMemoryAperture)(HDV_DEVICE requestor, uint64_t guest_physical_address,
                                                              uint32_t byte_count, int write_protected,
                                                              void** mapped_address);
typedef HRESULT(HDV_WINAPI* PFN_HdvDestroyGuestMemoryAperture)(HDV_DEVICE requestor, void* mapped_address);
typedef HRESULT(HDV_WINAPI* PFN_HdvDeliverGuestInterrupt)(HDV_DEVICE requestor, uint64_t msi_address,
                                                          uint32_t msi_data);
typedef HRESULT(HDV_WINAPI* PFN_HdvRegisterDoorbell)(HDV_DEVICE requestor, HDV_PCI_BAR_SELECTOR bar_index,
                                                     uint64_t bar_offset, uint64_t trigger_value, uint64_t flags,
                                                     HDV_HANDLE_T doorbell_event);
typedef HRESULT(HDV_WINAPI* PFN_HdvUnregisterDoorbell)(HDV_DEVICE requestor, HDV_PCI_BAR_SELECTOR bar_index,
                                                       uint64_t bar_offset, uint64_t trigger_value, uint64_t flags);
typedef HRESULT(HDV_WINAPI* PFN_HdvCreateSectionBackedMmioRange)(HDV_DEVICE requestor, HDV_PCI_BAR_SELECTOR bar_index,
                                                                 uint64_t offset_in_pages, uint64_t length_in_pages,
                                                                 HDV_MMIO_MAPPING_FLAGS mapping_flags,
                                                                 HDV_HANDLE_T section_handle,
                                                                 uint64_t section_offset_in_pages);
typedef HRESULT(HDV_WINAPI* PFN_HdvDestroySectionBackedMmioRange)(HDV_DEVICE requestor,
                                                                  HDV_PCI_BAR_SELECTOR bar_index,
                                                                  uint64_t offset_in_pages);

/* Guest pages are 4096 bytes. */
#define HDV_PAGE_SHIFT 12
#define HDV_PAGE_SIZE 4096u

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
