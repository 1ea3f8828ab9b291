/* The HDV types and result codes the simulator's control header uses, declared here so that
 * hdvsim.h needs nothing else. They are the x64 HDV ABI's own: a program that also declares the
 * HDV interface (as a device emulator does) may include its declarations before or after this
 * header, provided they use the same guards (HRESULT and GUID are guarded as <windows.h> guards
 * them). */
#ifndef HDVSIM_HDV_TYPES_H
#define HDVSIM_HDV_TYPES_H

#include <stdint.h>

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

/* Opaque pointer-sized handles. HCS_SYSTEM names the virtual machine (any non-null value does for
 * the simulator); HDV_HOST is a device host made by HdvInitializeDeviceHost(Ex); HDV_DEVICE is one
 * device instance made by HdvCreateDeviceInstance, the handle every HdvSim* call about a device
 * takes; HDV_HANDLE_T carries a platform handle (Windows: a HANDLE; Linux: a file descriptor cast
 * to a pointer). */
#ifndef HDV_HANDLE_TYPES_DEFINED
#define HDV_HANDLE_TYPES_DEFINED
typedef void* HDV_HANDLE_T;
typedef void* HCS_SYSTEM;
typedef void* HDV_HOST;
typedef void* HDV_DEVICE;
#endif

/* A PCI function's identity as GetDetails reports it (12 bytes, no padding); each field is the
 * configuration-space register named: VendorID 0x00, DeviceID 0x02, RevisionID 0x08, ProgIf 0x09,
 * SubClass 0x0A, BaseClass 0x0B, SubVendorID 0x2C, SubSystemID 0x2E. */
#ifndef HDV_PCI_PNP_ID_DEFINED
#define HDV_PCI_PNP_ID_DEFINED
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
#endif

/* BARs 0 to 5. */
#ifndef HDV_PCI_BAR_COUNT
#define HDV_PCI_BAR_COUNT 6
#endif

/* The callback table a device gives HdvCreateDeviceInstance; the control header only passes
 * its address on. */
struct HDV_PCI_DEVICE_INTERFACE;

/* Result codes the simulator answers (HRESULT_FROM_WIN32(x) is 0x80070000 | x). */
#ifndef HDV_S_OK
#define HDV_S_OK ((HRESULT)0)
#endif
#ifndef HDV_E_POINTER
#define HDV_E_POINTER ((HRESULT)0x80004003L)
#endif
#ifndef HDV_E_FAIL
#define HDV_E_FAIL ((HRESULT)0x80004005L)
#endif
#ifndef HDV_E_OUTOFMEMORY
#define HDV_E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#endif
#ifndef HDV_E_INVALIDARG
#define HDV_E_INVALIDARG ((HRESULT)0x80070057L)
#endif
#ifndef HDV_E_HANDLE
#define HDV_E_HANDLE ((HRESULT)0x80070006L)
#endif
#ifndef HDV_E_NOT_FOUND
#define HDV_E_NOT_FOUND ((HRESULT)0x80070490L)
#endif
#ifndef HDV_E_ALREADY_EXISTS
#define HDV_E_ALREADY_EXISTS ((HRESULT)0x800700B7L)
#endif
#ifndef HDV_E_NOT_READY
#define HDV_E_NOT_READY ((HRESULT)0x80070015L)
#endif
#define HDVSIM_E_ACCESS_DENIED ((HRESULT)0x80070005L) /* HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) */
#define HDVSIM_E_TIMEOUT ((HRESULT)0x800705B4L)       /* HRESULT_FROM_WIN32(ERROR_TIMEOUT) */
#define HDVSIM_E_INVALID_STATE ((HRESULT)0x8007139FL) /* HRESULT_FROM_WIN32(ERROR_INVALID_STATE) */

#endif /* HDVSIM_HDV_TYPES_H */
