/** @file
 * The libostrel C interface (the @ref libostrel_c "C interface" page documents it).
 *
 * @defgroup libostrel_c C interface
 * libostrel: presents emulated PCI functions to a Hyper-V guest through HDV.
 *
 * @par Conventions
 * - Every export returns a LibOstrelStatus (0 is success), except
 *   LibOstrelDeleteDeviceHost and LibOstrelSetOstrelLoggerLevel, which return
 *   nothing. Arguments are checked first: a null device handle or a null
 *   required address gives LibOstrelStatusInvalidArgument (2) and nothing else.
 * - Failures are reported by status and by a level-1 log line; nothing is
 *   written to files, consoles or the debugger.
 * - Threads: any export may be called from any thread, concurrently with the
 *   HDV callbacks that run on HDV's own threads. Deleting a device must not
 *   overlap any other call on that device; HDV may go on calling a deleted
 *   device, which is parked until its host goes (LibOstrelDeletePciDev).
 *   LibOstrelDeleteDeviceHost must not overlap
 *   LibOstrelNewDeviceHost or LibOstrelNewPciDev.
 * - Ownership: the host process owns a device handle from LibOstrelNewPciDev
 *   until it passes it to LibOstrelDeletePciDev. Buffers handed to callbacks
 *   (log text, intercepted data) are valid only during the call. Addresses of
 *   library-owned regions stay valid until the region ends. Guest-memory
 *   apertures belong to the host process, which releases them.
 * - Callbacks run on the thread that triggers them. No lock of the library is
 *   held while a log callback runs: a line written under one arrives right
 *   after its release, unchanged and in order. A log callback may call any
 *   export except the two deletions, and must not wait for a thread that is
 *   inside LibOstrelRegisterLogFn (docs/threading.md says exactly what it may do).
 * @{
 */
#ifndef LIBOSTREL_LIBOSTREL_H
#define LIBOSTREL_LIBOSTREL_H

#include <stddef.h>
#include <stdint.h>

/** Programs import the functions from libostrel.dll. LIBOSTREL_STATIC serves only this project's own
 * tests, which link the library's objects directly; no static library is shipped. */
#if defined(_WIN32)
#if defined(LIBOSTREL_BUILDING)
#define LIBOSTREL_API __declspec(dllexport)
#elif defined(LIBOSTREL_STATIC)
#define LIBOSTREL_API
#else
#define LIBOSTREL_API __declspec(dllimport)
#endif
#else
#define LIBOSTREL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Major version of the interface this header declares (LibOstrelGetVersion answers it). */
#define LIBOSTREL_VERSION_MAJOR 1
/** Minor version of the interface this header declares. */
#define LIBOSTREL_VERSION_MINOR 0

/** Size in bytes of a device's configuration-space image. */
#define LIBOSTREL_CONFIG_SPACE_SIZE 3172
/** Number of base address registers of a function. */
#define LIBOSTREL_BAR_COUNT 6

/** Result of every export that returns one: 0 for success, else one of the failure codes. */
typedef int32_t LibOstrelStatus;
/** Values of LibOstrelStatus; no export answers any other. */
enum {
  LibOstrelStatusSuccess = 0,                    /**< the call did its work */
  LibOstrelStatusInvalidArgument = 2,            /**< an argument check failed; nothing was done */
  LibOstrelStatusIoRegionOpRegisterFailed = 5,   /**< the intercept callback record could not be stored */
  LibOstrelStatusPhysicalMemoryGetAddrFailed = 6, /**< HDV did not map the guest memory */
  LibOstrelStatusWriteGuestMemoryFailed = 7,     /**< HDV did not write guest memory */
  LibOstrelStatusGuestAccessFailed = 8,          /**< HDV did not read guest memory or deliver the MSI */
  LibOstrelStatusMmioRegionMapFailed = 10,       /**< the section, its view or the HDV range failed */
  LibOstrelStatusDeviceHostUnavailable = 11,     /**< HDV made no device host, or there is none */
  LibOstrelStatusRegisterFailed = 12,            /**< HDV did not create the device instance */
  LibOstrelStatusLifeCycleOpRegisterFailed = 13, /**< the life-cycle callback record could not be stored */
  LibOstrelStatusPhysicalMemoryFreeFailed = 14   /**< HDV did not release the guest-memory aperture */
};

/** Level of a log line: the lower, the more severe. */
typedef uint32_t LibOstrelLogLevel;
/** Values of LibOstrelLogLevel. */
enum {
  LibOstrelLogLevelError = 1,   /**< failures of HDV and platform calls */
  LibOstrelLogLevelWarning = 2, /**< no line of the library's has this level */
  LibOstrelLogLevelInfo = 3,    /**< device events (registration, start, stop, deletion, regions, MSI) */
  LibOstrelLogLevelDebug = 4    /**< the success lines of the other exports */
};

/** The interface version, as LibOstrelGetVersion fills it. */
typedef struct LibOstrelVersion {
  int32_t major; /**< LIBOSTREL_VERSION_MAJOR */
  int32_t minor; /**< LIBOSTREL_VERSION_MINOR */
} LibOstrelVersion;

/** A 16-byte identifier, laid out as the Windows GUID. */
typedef struct LibOstrelGuid {
  uint32_t Data1;   /**< first group, 32 bits */
  uint16_t Data2;   /**< second group, 16 bits */
  uint16_t Data3;   /**< third group, 16 bits */
  uint8_t Data4[8]; /**< the last 8 bytes, in order */
} LibOstrelGuid;

/** Opaque device handle. */
typedef struct LibOstrelPciDev LibOstrelPciDev;

/** Log callback: one NUL-terminated line, without a line break, valid during the call. */
typedef void (*LibOstrelLogFn)(uint32_t level, const wchar_t* message);
/** Report callback: stored by the library and never called. */
typedef void (*LibOstrelReportFn)(uint32_t code, const wchar_t* text);

/** Runs right after HDV accepted the device, with the device lock held (HDV may call the device
 * before it runs); config_space is the device's LIBOSTREL_CONFIG_SPACE_SIZE-byte image, valid
 * until deletion. */
typedef void (*LibOstrelRegisteredFn)(LibOstrelPciDev* device, void* context, uint8_t* config_space);
/** Runs when the device is deleted. */
typedef void (*LibOstrelUnregisteredFn)(LibOstrelPciDev* device, void* context);
/** Start, stop and first intercepted write of a device. */
typedef void (*LibOstrelLifeCycleFn)(LibOstrelPciDev* device, void* context);

/** Intercepted BAR access. data holds length bytes: for a read the bytes to fill,
 * for a write the bytes the guest wrote. The result is ignored. */
typedef int32_t (*LibOstrelIoRegionReadFn)(LibOstrelPciDev* device, void* context, uint8_t bar_index,
                                           uint64_t offset, uint8_t* data, uint32_t length);
/** Intercepted BAR write: data holds the length bytes the guest wrote. The result is ignored. */
typedef int32_t (*LibOstrelIoRegionWriteFn)(LibOstrelPciDev* device, void* context, uint8_t bar_index,
                                            uint64_t offset, const uint8_t* data, uint32_t length);

/** Registration record: 60 bytes, no gaps; size must be 60. */
#pragma pack(push, 4)
typedef struct LibOstrelRegisterDesc {
  uint32_t size;                           /**< sizeof the record: 60 */
  uint8_t host_defined[36];                /**< stored, never interpreted */
  int32_t value;                           /**< printed in the registration line */
  LibOstrelRegisteredFn on_registered;     /**< run by LibOstrelPciDevRegister once HDV accepted the device */
  LibOstrelUnregisteredFn on_unregistered; /**< run by LibOstrelDeletePciDev */
} LibOstrelRegisterDesc;
#pragma pack(pop)

/** @name Version and logging
 * @{ */

/** Stores the interface version (1.0). 2 if version is null. */
LIBOSTREL_API LibOstrelStatus LibOstrelGetVersion(LibOstrelVersion* version);
/** Sets the log callback; null stops all delivery and formatting. Always 0. On return the previous
 * callback runs on no other thread and is never called again; called from a callback, it does not
 * wait for that call. Not from on_registered or first_write (see docs/threading.md). */
LIBOSTREL_API LibOstrelStatus LibOstrelRegisterLogFn(LibOstrelLogFn fn_log);
/** Stores a report callback, which the library never calls. Always 0. */
LIBOSTREL_API LibOstrelStatus LibOstrelRegisterReportFn(LibOstrelReportFn fn_report);
/** Sets the log threshold: a line of level L is delivered when threshold >= L. Initially 3. */
LIBOSTREL_API void LibOstrelSetOstrelLoggerLevel(uint32_t level);
/** @} */

/** @name Device host
 * @{ */

/** Creates the process-wide HDV device host for hcs_system, once. 0 if created or already claimed;
 * 11 if HDV refused (or is absent), and the next call asks again. Any thread. */
LIBOSTREL_API LibOstrelStatus LibOstrelNewDeviceHost(void* hcs_system);
/** Tears the device host down, if there is one (of two calls at once, one tears it down), then
 * frees the devices parked under it (see LibOstrelDeletePciDev). Not concurrently with
 * LibOstrelNewDeviceHost or LibOstrelNewPciDev. Devices created before keep the old host's handle. */
LIBOSTREL_API void LibOstrelDeleteDeviceHost(void);
/** @} */

/** @name Device object
 * @{ */

/** Creates an unregistered device with a zeroed image (and the device host if there is none).
 * 2 for a null argument; 11 without a device host (*device_out untouched); otherwise 0, with
 * *device_out null if the device could not be allocated. Any thread, but while another thread is
 * still creating the host this answers 11 without waiting: with devices created on several
 * threads, create the host first with LibOstrelNewDeviceHost. */
LIBOSTREL_API LibOstrelStatus LibOstrelNewPciDev(LibOstrelPciDev** device_out, void* hcs_system,
                                                 const LibOstrelGuid* class_id,
                                                 const LibOstrelGuid* instance_id);
/** Clears the callback records, destroys every region (BAR 0 first), runs on_unregistered and frees
 * the device. 2 for a null device. Not concurrently with any other call on the device. No HDV call
 * ends a device instance, so a device HDV accepted is parked instead of freed: it keeps its memory
 * (sizeof the device, no more) until LibOstrelDeleteDeviceHost tears its host down, and answers HDV
 * as a function that is gone (configuration reads and intercepted reads all ones, writes dropped,
 * Initialize, SetConfiguration, GetDetails and Start refused with 0x80070651, no host callback, no
 * line). Before it destroys the regions it waits for the device's callbacks running on other
 * threads, so none runs once on_unregistered has begun: never delete while holding a lock they
 * take. Meanwhile their callback-record registrations change nothing and their region creations
 * are refused. The handle is invalid on return, except in one case: from a callback of another
 * device, a deletion that would wait for a callback of this device that is itself deleting that
 * other device (directly or through a chain of such deletions) is refused with 2 and a level-1
 * line, and changes nothing, so that the other deletion can finish; delete it again later. */
LIBOSTREL_API LibOstrelStatus LibOstrelDeletePciDev(LibOstrelPciDev* device);
/** Copies the class identifier given at creation. 2 for a null argument. Any thread. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevGetDeviceClassId(LibOstrelPciDev* device, LibOstrelGuid* class_id_out);
/** Copies the instance identifier given at creation. 2 for a null argument. Any thread. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevGetDeviceInstanceId(LibOstrelPciDev* device,
                                                                 LibOstrelGuid* instance_id_out);
/** @} */

/** @name Registration and life cycle
 * @{ */

/** Creates the HDV device instance with this device as context; then runs desc->on_registered on
 * this thread with the device lock held. 2 for a null argument or desc->size != 60; 12 if HDV
 * refused. Every call, even a refused one, replaces the on_unregistered and context that deletion
 * runs: after a second call, the first pair is never called. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevRegister(LibOstrelPciDev* device, const LibOstrelRegisterDesc* desc,
                                                      void* context);
/** Replaces the start, first-write and stop callbacks and their context (nulls included), as one
 * record: a callback always runs with the context stored with it. A call in flight may finish on
 * the record before; the context must stay valid until the device is deleted. 2 for a null
 * device, 13 if the record cannot be stored (out of memory), else 0. A first_write stored after
 * the device's first write never runs. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevLifeCycleOpRegister(LibOstrelPciDev* device, LibOstrelLifeCycleFn start,
                                                                 LibOstrelLifeCycleFn first_write,
                                                                 LibOstrelLifeCycleFn stop, void* context);
/** Clears the life-cycle callbacks. 2 for a null device, else 0. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevLifeCycleOpUnregister(LibOstrelPciDev* device);
/** @} */

/** @name Configuration space
 * The image is 3172 bytes, little-endian at any offset. Each accessor holds the device lock for
 * one access, so a value is read or written whole; a sequence of calls is not atomic. An access
 * that would run past the image's end does nothing and succeeds (a get yields 0). Any thread,
 * any time between creation and deletion, also from on_registered of the same device.
 * The guest reaches offsets 0 to 3167 only, a dword at a time, and every guest write replaces the
 * whole dword it hits: nothing is read-only to the guest, the BARs included (the library emulates
 * no sizing: a BAR write that reaches the device replaces the register). The last dword is the
 * host's.
 * @{ */

/** Reads the byte at offset. 2 for a null device or value, or an offset above 3172. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevGetConfigByte(LibOstrelPciDev* device, uint32_t offset, uint8_t* value);
/** Reads the 16-bit word at offset. 2 as for the byte form. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevGetConfigWord(LibOstrelPciDev* device, uint32_t offset, uint16_t* value);
/** Reads the 32-bit dword at offset. 2 as for the byte form. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevGetConfigDWord(LibOstrelPciDev* device, uint32_t offset, uint32_t* value);
/** Reads the 64-bit qword at offset. 2 as for the byte form. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevGetConfigQWord(LibOstrelPciDev* device, uint32_t offset, uint64_t* value);
/** Writes the byte at offset. 2 for a null device or an offset above 3172. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetConfigByte(LibOstrelPciDev* device, uint32_t offset, uint8_t value);
/** Writes the 16-bit word at offset. 2 as for the byte form. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetConfigWord(LibOstrelPciDev* device, uint32_t offset, uint16_t value);
/** Writes the 32-bit dword at offset. 2 as for the byte form. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetConfigDWord(LibOstrelPciDev* device, uint32_t offset, uint32_t value);
/** Writes the 64-bit qword at offset. 2 as for the byte form. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetConfigQWord(LibOstrelPciDev* device, uint32_t offset, uint64_t value);
/** @} */

/** @name Identity registers
 * Each writes only its own register, in one hold of the device lock, then logs (level 4, except
 * the subsystem ID at level 3). 2 for a null device. Any thread, any time.
 * @{ */

/** Vendor ID, 16 bits at 0x00. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetVendorId(LibOstrelPciDev* device, uint16_t vendor_id);
/** Device ID, 16 bits at 0x02. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetDeviceId(LibOstrelPciDev* device, uint16_t device_id);
/** Revision ID, 8 bits at 0x08. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetRevisionId(LibOstrelPciDev* device, uint8_t revision_id);
/** Sub-class, 8 bits at 0x0A. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetClassSub(LibOstrelPciDev* device, uint8_t sub_class);
/** Base class, 8 bits at 0x0B. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetClassBase(LibOstrelPciDev* device, uint8_t base_class);
/** Subsystem vendor ID, 16 bits at 0x2C. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetSubSystemVendorId(LibOstrelPciDev* device, uint16_t sub_vendor_id);
/** Subsystem ID, 16 bits at 0x2E; logged at level 3. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetSubSystemId(LibOstrelPciDev* device, uint16_t sub_system_id);
/** Interrupt line, 8 bits at 0x3C. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetInterruptLine(LibOstrelPciDev* device, uint8_t interrupt_line);
/** Interrupt pin, 8 bits at 0x3D. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetInterruptPin(LibOstrelPciDev* device, uint8_t interrupt_pin);
/** @} */

/** @name Base address registers (0x10 + 4 * bar_index)
 * The library keeps no BAR state of its own: HDV reads these registers at GetDetails, as
 * sizing masks with their type bits. Any thread, any time.
 * @{ */

/** Writes address ORed with the type bits: I/O (bit 0; the memory flags are then ignored),
 * else 64-bit (bit 2) and prefetchable (bit 3); never masks the address. A 64-bit BAR's upper
 * half in the next BAR is the caller's to write. 2 for a null device or a bar_index above 5. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetBaseAddress(LibOstrelPciDev* device, uint8_t bar_index, uint8_t is_io,
                                                            uint8_t prefetchable, uint8_t is_64bit, uint32_t address);
/** Writes the whole register value unchanged. 2 for a null device or a bar_index above 5. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevSetBaseAddressRaw(LibOstrelPciDev* device, uint8_t bar_index,
                                                               uint32_t address);
/** @} */

/** @name MSI
 * The library knows one MSI capability: the 64-bit form at 0x40 (control 0x42, address 0x44 and
 * 0x48, data 0x4C). LibOstrelPciDevGetMsiInterruptInfo, and the log line a guest write at 0x40
 * produces, read it there only, whatever the capability list says.
 * @{ */

/** Reads the message address (0x44/0x48) and data (0x4C) in the image, enabled or not; either out
 * may be null. 2 for a null device. Address and data are read in two holds of the device lock. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevGetMsiInterruptInfo(LibOstrelPciDev* device, uint64_t* msi_address,
                                                                 uint32_t* data);
/** Delivers an MSI with exactly this address and data, whatever the capability says. 2 for a null
 * device, 8 if HDV refused. Takes no lock; any thread, any time. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevDeliverMsiInterrupt(LibOstrelPciDev* device, uint64_t msi_address,
                                                                 uint32_t data);
/** @} */

/** @name Intercepted BAR access
 * Guest accesses that no region covers reach these callbacks on HDV's threads, unbuffered; the
 * first write of a device runs first_write before it is forwarded, once in the device's life (not
 * once per VM start). One record serves all BARs; bar_index is only logged. May be changed while
 * accesses are in flight.
 * @{ */

/** Stores the write callback, the read callback (write comes first) and their context as one record
 * for every BAR, replacing the last; nulls are stored too. An access in flight may finish on the
 * record before; the context must stay valid until the device is deleted. 2 for a null device, 5
 * if the record cannot be stored (out of memory), else 0. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevMMIOIoRegionOpRegister(LibOstrelPciDev* device, uint8_t bar_index,
                                                                    LibOstrelIoRegionWriteFn write,
                                                                    LibOstrelIoRegionReadFn read, void* context);
/** Clears the intercepted-access callbacks for every BAR. 2 for a null device, else 0. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevMMIOIoRegionOpUnRegister(LibOstrelPciDev* device, uint8_t bar_index);
/** @} */

/** @name Section-backed MMIO regions
 * Guest accesses to a region reach its memory directly. Offsets and sizes are in bytes; HDV maps
 * whole pages (offset >> 12, size >> 12): of a region whose size is not a whole number of pages
 * the guest sees the whole pages only, and its accesses to the rest reach the intercept
 * callbacks. A region at the same BAR and offset is destroyed first.
 * Operations on one BAR are serialised by its lock, which is held across the platform and HDV
 * calls (their lines arrive after the release); different BARs run in parallel. Not while the
 * device is being deleted.
 * @{ */

/** Library-owned region of mem_size bytes at offset 0; *mapped_address_out receives its memory,
 * valid until the region ends. 2 for a null device or out address or a bar_index above 5;
 * 10 if the section, the view or the HDV range could not be made, which includes every call
 * before LibOstrelPciDevRegister succeeded: HDV makes ranges of registered devices only. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevMMIOMemRegionCreate(LibOstrelPciDev* device, uint8_t bar_index,
                                                                 uint64_t mem_size, void** mapped_address_out);
/** Library-owned region at mem_offset; statuses as LibOstrelPciDevMMIOMemRegionCreate. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevMMIOMemRegionCreateEx(LibOstrelPciDev* device, uint8_t bar_index,
                                                                   uint64_t mem_offset, uint64_t mem_size,
                                                                   void** mapped_address_out);
/** Region backed by the caller's section and view, which the library never closes or unmaps.
 * 2 for a null device, address or handle, or a bar_index above 5; 10 if HDV refused. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevMMIOMemRegionCreateWithHandle(LibOstrelPciDev* device, uint8_t bar_index,
                                                                           uint64_t mem_offset, uint64_t mem_size,
                                                                           void* mapped_address_hva,
                                                                           void* section_handle);
/** Destroys the region at offset 0, if any. 2 for a null device or a bar_index above 5, else 0. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevMMIOMemRegionDestroy(LibOstrelPciDev* device, uint8_t bar_index);
/** Destroys the region at mem_offset, if any. 2 for a null device or a bar_index above 5, else 0. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevMMIOMemRegionDestroyEx(LibOstrelPciDev* device, uint8_t bar_index,
                                                                    uint64_t mem_offset);
/** @} */

/** @name Guest memory
 * Forwarded to HDV with the device's HDV handle (null before registration); no lock is taken,
 * so calls run concurrently from any thread.
 * @{ */

/** Maps length bytes of guest memory at gpa, writable, into *mapped_address_out. 2 for a null
 * device or out address; 6 if HDV refused. The aperture is the caller's to release. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevPhysicalMemoryGetAddr(LibOstrelPciDev* device, uint64_t gpa,
                                                                   uint32_t length, void** mapped_address_out);
/** Releases an aperture by the address that LibOstrelPciDevPhysicalMemoryGetAddr gave. 2 for a
 * null device; 14 if HDV refused. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevPhysicalMemoryFreeMappedAddr(LibOstrelPciDev* device,
                                                                          void* mapped_address_hva);
/** Copies length bytes of guest memory at gpa into buffer. 2 for a null device, or a null buffer
 * with a length above 0; 8 if HDV refused. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevReadGuestMemory(LibOstrelPciDev* device, uint64_t gpa, uint32_t length,
                                                             uint8_t* buffer);
/** Copies length bytes of buffer into guest memory at gpa. 2 for a null device, or a null buffer
 * with a length above 0; 7 if HDV refused. */
LIBOSTREL_API LibOstrelStatus LibOstrelPciDevWriteGuestMemory(LibOstrelPciDev* device, uint64_t gpa, uint32_t length,
                                                              const uint8_t* buffer);
/** @} */

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* LIBOSTREL_LIBOSTREL_H */
