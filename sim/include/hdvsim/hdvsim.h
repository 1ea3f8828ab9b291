/** @file
 * hdvsim: the control side of the stand-in vmdevicehost.
 *
 * @defgroup hdvsim Simulator
 * hdvsim: the control side of the stand-in vmdevicehost. The same module exports the
 * 13 HDV entry points of vmdevicehost.dll (a device reaches them through its own HDV
 * declarations, as it would on Windows) and these calls, through which a test, an example or a
 * developer plays the virtual machine: powers devices on and off, issues the guest's
 * configuration cycles and BAR accesses, owns guest RAM, records interrupts, and injects
 * faults. This header is self-contained but for <hdv/hdv_abi.h>, the HDV declarations it
 * includes (installed beside it, in include/hdv/), which declare and document the HDV types,
 * the callback table, the entry points and the result codes (HRESULT, GUID, HDV_HOST, HDV_DEVICE,
 * HDV_HANDLE_T, HDV_PCI_PNP_ID and its fields).
 *
 * @par Conventions
 * - Every call is thread-safe. No simulator lock is held while a device callback runs, so
 *   callbacks may call back into the library and the simulator (HDV entries and these calls).
 * - Results are HRESULTs; bad input (null, wrong or stale handle, bad table, out-of-range
 *   address or length) answers an error and changes nothing. The codes used throughout (their
 *   macros in hdv/hdv_abi.h, and the simulator's own three below):
 *   @code{.unparsed}
 *     HDV_E_POINTER          0x80004003  a required pointer is null
 *     HDV_E_INVALIDARG       0x80070057  a value out of range (BAR index, length, address, flags,
 *                                        version), a probed BAR that is no sizing mask
 *     HDV_E_HANDLE           0x80070006  a null, unknown or pre-reset host/device/section/event handle
 *     HDV_E_NOT_READY        0x80070015  the device's host was torn down (every guest-access entry),
 *                                        or an interrupt from a device that is not started
 *     HDV_E_ALREADY_EXISTS   0x800700B7  duplicate instance GUID on a host, a second live host for
 *                                        one compute system, an overlapping range, a duplicate doorbell
 *     HDV_E_NOT_FOUND        0x80070490  destroying an unknown range/aperture, unregistering an
 *                                        unknown doorbell, no MSI capability
 *     HDVSIM_E_INVALID_STATE 0x8007139F  power-on of a powered-on device, power-off of an off one
 *     HDVSIM_E_ACCESS_DENIED 0x80070005  a guest write to a range mapped without HdvMmioMappingFlagWriteable,
 *                                        an interrupt with Bus Master off
 *     HDV_E_OUTOFMEMORY      0x8007000E  memory or guest address space exhausted
 *   @endcode
 * - Handles (HDV_HOST, HDV_DEVICE) are opaque serial numbers, never reused, not even across
 *   HdvSimReset: a handle from before a reset answers E_HANDLE.
 * - An injected fault (HdvSimInjectFault) answers before any check, so out parameters are not
 *   written even when the injected HRESULT is a success code.
 *
 * @par Behaviour of the HDV entries worth knowing
 * - Device host: compute system must be non-null; one live host per compute system;
 *   HdvInitializeDeviceHostEx flags 0 or 1. Teardown makes every instance of the host
 *   non-functional, ends its ranges and doorbells, calls no device callback (the host process
 *   may already have freed the contexts), and returns only when no callback of its instances is
 *   running on another thread; none starts afterwards. (A callback of the host's own instance
 *   that tears the host down is not waited for: it is the caller.)
 * - Instances: type PCI, non-null GUIDs, table and out handle; table Version 1 with no null
 *   entry. The table is not copied: every callback is read from it when it is made, so it must
 *   stay valid (and is best left unchanged) for as long as HDV may call the instance; a device
 *   that frees or changes it is caught. A second instance with the same instance GUID on one
 *   host is refused.
 * - Guest memory: HdvReadGuestMemory/HdvWriteGuestMemory are bounds-checked against guest RAM;
 *   a zero byte count checks only the address (which may equal the RAM size) and accepts a null
 *   buffer. Each aperture is a view of its own of guest RAM, mapping exactly the pages that hold
 *   the bytes asked for (on Windows, the pages between the 64 KiB granule and the first of them
 *   are made inaccessible): read-only when write-protected (a write through it faults), distinct
 *   in address from every other live aperture. It faults from the moment the device's VM powers
 *   off (PowerOff, before Teardown) or its host is torn down, and stays counted, its address
 *   taken, until the device destroys it (allowed after teardown too) or HdvSimReset. A zero-byte
 *   aperture is refused.
 * - Interrupts: recorded in order, accepted only from a started device (from Start's success
 *   until PowerOff is about to call Stop; not from inside Start) that sends a message its guest
 *   programmed: Bus Master set in the command register the guest last wrote, and the MSI
 *   capability the guest driver found (HdvSimEnumerate, HdvSimProgramMsi) enabled by the guest,
 *   with the address it wrote and its data (the low bits free for each vector that multiple-
 *   message enable grants). While the guest has enabled the MSI-X capability the driver found,
 *   a message must instead be that of an MSI-X table entry the guest programmed (wrote its address
 *   through the BAR since power-on) and left unmasked, with the Function Mask clear: a message to a
 *   masked or unprogrammed entry is the device's fault. What the guest wrote is read from the
 *   simulator's record of its configuration and table writes, not from the device, and forgotten
 *   at each power-on. Refused, and counted (HdvSimRefusedInterruptCount): not started
 *   ERROR_NOT_READY, Bus Master off E_ACCESSDENIED, MSI disabled or unknown, or another address or
 *   data E_INVALIDARG.
 * - Section-backed ranges: BAR 0 to 5, length >= 1 page, flags only Writeable/Executable, a
 *   non-null section. Before the device's BAR sizes are known (no GetDetails with 6 BARs yet),
 *   any range is accepted and checked when they are learned (the ranges that do not fit are then
 *   ended, each with a journal line); afterwards it must lie inside a memory BAR. Ranges of one BAR may not
 *   overlap. The simulator maps the section itself (Windows: MapViewOfFile; Linux: the handle is
 *   a memfd descriptor cast to a pointer, mapped MAP_SHARED) from section offset pages * 4096 for
 *   length pages * 4096, read-only without the Writeable flag; a range reaching past the end of
 *   the section (its size rounded up to whole pages) is refused with E_INVALIDARG, and a handle
 *   that is not an open section with E_HANDLE. Ranges that a later GetDetails leaves outside
 *   their BAR are ended the same way.
 * - Doorbells: matched by (BAR, offset, trigger value, flags); flags a size code 0 to 4 plus
 *   optionally HDV_DOORBELL_FLAG_TRIGGER_ANY_VALUE; a trigger value must fit its size. The event
 *   must be an event (Windows: an event object's HANDLE; Linux: an eventfd descriptor cast to a
 *   pointer); anything else (a section, a closed handle, a made-up value, a standard stream) is
 *   refused with E_HANDLE. The simulator keeps and rings a duplicate of it, so the device may
 *   close its own handle, and a ring never reaches whatever reuses the handle's value.
 * - The simulator's own descriptors (Linux) are never 0 to 2, even with a standard stream closed.
 *
 * @par What the simulator does not check (a device may get these wrong and still pass here)
 * - Configuration space beyond the BAR registers: every other guest write reaches the device as
 *   it comes; read-only registers, the capability list's contents and the header type are the
 *   device's business. Multiple-message enable is taken as the guest wrote it, not held to the
 *   capability's multiple-message capable field.
 * - Guest-memory copies and aperture creation are not refused for a device that is powered off
 *   (only apertures made earlier go stale at power-off and teardown); guest RAM is one flat
 *   range from 0, without holes.
 * - Doorbells registered before the BARs are known are not checked against them later (ranges
 *   are); the order of a device's callbacks against its own threads is not judged.
 * - Timing: nothing is slow or reordered on purpose; callbacks run on the calling thread.
 * @{
 */
#ifndef HDVSIM_HDVSIM_H
#define HDVSIM_HDVSIM_H

#include <stddef.h>
#include <stdint.h>

#include <hdv/hdv_abi.h>

/** @name Result codes
 * Result codes of the simulator's own, beyond those of the HDV declarations.
 * @{ */
#define HDVSIM_E_ACCESS_DENIED ((HRESULT)0x80070005L) /**< HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) */
#define HDVSIM_E_TIMEOUT ((HRESULT)0x800705B4L)       /**< HRESULT_FROM_WIN32(ERROR_TIMEOUT) */
#define HDVSIM_E_INVALID_STATE ((HRESULT)0x8007139FL) /**< HRESULT_FROM_WIN32(ERROR_INVALID_STATE) */
/** @} */

#if defined(_WIN32)
#if defined(HDVSIM_BUILDING)
#define HDVSIM_API __declspec(dllexport)
#else
#define HDVSIM_API __declspec(dllimport)
#endif
#else
#define HDVSIM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @name State
 * @{ */

/** Back to a clean state: no hosts, no devices, no ranges, apertures, doorbells, faults,
 * interrupts, configuration strings or journal entries; guest RAM zeroed at the default size
 * (16 MiB); guest address assignment starts over. Calls no device callback, and returns only
 * when no device callback is running on another thread (as host teardown does). */
HDVSIM_API void HdvSimReset(void);
/** Replaces guest RAM by a zeroed one of this size. E_INVALIDARG for 0 or more than 1 GiB.
 * Apertures handed out before keep their views of the former RAM until destroyed. */
HDVSIM_API HRESULT HdvSimSetGuestRamSize(uint64_t bytes);
/** The current size of guest RAM in bytes. */
HDVSIM_API uint64_t HdvSimGuestRamSize(void);
/** Number of live device hosts (created and not torn down). */
HDVSIM_API uint32_t HdvSimHostCount(void);
/** Number of device instances ever created since the last reset (torn-down hosts included). */
HDVSIM_API uint32_t HdvSimDeviceCount(void);
/** The index-th device instance in creation order, or null. */
HDVSIM_API HDV_DEVICE HdvSimDeviceAt(uint32_t index);
/** The device instance whose context is ctx (the latest one if several), or null. */
HDVSIM_API HDV_DEVICE HdvSimFindDevice(void* ctx);

/** What the simulator knows of a device instance. */
typedef struct HdvSimDeviceInfo {
  HDV_HOST host;                                /**< the host it was made on */
  void* context;                                /**< the context its callbacks receive */
  const struct HDV_PCI_DEVICE_INTERFACE* table; /**< the pointer given at creation */
  GUID class_id;                                /**< as given at creation */
  GUID instance_id;                             /**< as given at creation */
  int32_t functional;                           /**< 0 once its host was torn down */
  int32_t started;                              /**< between Start and Stop */
} HdvSimDeviceInfo;
/** Fills info for any device known since the last reset, functional or not. E_POINTER for a
 * null info, E_HANDLE for an unknown device. */
HDVSIM_API HRESULT HdvSimGetDeviceInfo(HDV_DEVICE device, HdvSimDeviceInfo* info);

/** @} */

/** @name Life cycle (the VM powering on and off)
 * @{ */

/** Strings that PowerOn passes to SetConfiguration (copied); count 0 clears them. E_POINTER
 * for a null array with a count, or a null string in it. */
HDVSIM_API HRESULT HdvSimSetConfigurationStrings(uint32_t count, const wchar_t* const* values);
/** Initialize, SetConfiguration, GetDetails with 6 probed BARs (kept as the BAR sizes), Start.
 * Stops at the first failing callback and returns its HRESULT; if Initialize had succeeded the
 * device stays initialized, so HdvSimPowerOff cleans up (Teardown, and Stop only if Start ran).
 * The probed BARs are decoded as PCI sizing masks (see HdvSimEnumerate); a value that is not one
 * (a hole in its ones, a size written instead of a mask, a reserved type, a 64-bit BAR 5) fails
 * the power-on before Start with E_INVALIDARG and a journal line naming the BAR and the value.
 * Learning the BARs resets the emulated BAR registers to address 0 and ends every section-backed
 * range that does not lie inside a memory BAR, with a journal line for each.
 * ERROR_INVALID_STATE if the device is already initialized or another power call is running on it;
 * E_HANDLE / ERROR_NOT_READY for an unknown / non-functional device. */
HDVSIM_API HRESULT HdvSimPowerOn(HDV_DEVICE device);
/** Stop (if started), then Teardown; the guest addresses of its BARs are handed back.
 * ERROR_INVALID_STATE if the device is not initialized. */
HDVSIM_API HRESULT HdvSimPowerOff(HDV_DEVICE device);
/** Calls the device's GetDetails with exactly these arguments (null pointers and odd counts are
 * passed through, so a test reaches the device's own checks) and returns its HRESULT. When it
 * succeeds with count 6 the probed BARs are learned as at power-on; values that are no sizing
 * masks are journalled as at power-on and not learned (the device's HRESULT is still returned). */
HDVSIM_API HRESULT HdvSimGetDetails(HDV_DEVICE device, HDV_PCI_PNP_ID* pnp_id, uint32_t count, uint32_t* probed_bars);

/** @} */

/** @name Guest configuration cycles and BAR accesses
 * None of these requires the device to be powered on; all require it functional.
 * @{ */

/** One dword at a byte offset 0 to 4092 (E_INVALIDARG beyond). A failed read stores 0xFFFFFFFF
 * and returns the device's HRESULT.
 * BAR registers: once the BARs are known (a power-on or HdvSimGetDetails), the simulator answers
 * the bytes 0x10 to 0x27 itself, as the virtualization stack does, and the device never sees
 * them: a read gives the assigned address with the type bits of the probed mask, a write keeps
 * only the address bits the BAR decodes, so a guest that writes all ones reads back the sizing
 * mask; the device's own registers keep their masks, and the next power-on reports them again.
 * A dword that straddles 0x10 or 0x28 goes to the device with the BAR bytes kept as the device
 * has them. Before the BARs are known, or with HdvSimSetBarForwarding, these bytes reach the
 * device like any other. */
HDVSIM_API HRESULT HdvSimConfigRead(HDV_DEVICE device, uint32_t offset, uint32_t* value);
/** A guest configuration write of one dword, as HdvSimConfigRead describes. */
HDVSIM_API HRESULT HdvSimConfigWrite(HDV_DEVICE device, uint32_t offset, uint32_t value);
/** forward non-zero: the guest's accesses to the BAR registers reach the device's configuration
 * callbacks, as they did before the simulator emulated them (a device then sees the addresses
 * written over its masks and must restore the masks itself, e.g. in Stop, for the next power-on
 * to report them); 0 (the default for every new instance): emulated. E_HANDLE for an unknown
 * device. Takes effect at once. */
HDVSIM_API HRESULT HdvSimSetBarForwarding(HDV_DEVICE device, int32_t forward);
/** A guest access of 1, 2, 4 or 8 bytes at a BAR offset: served from a section-backed range
 * that covers it, else a doorbell match (write only; every matching doorbell's event is
 * signalled and the write is not forwarded), else the device's intercept callback.
 * E_INVALIDARG for another length, a bar above 5, an access that straddles a range's edge, or
 * (once the BAR sizes are known) an access outside the BAR or to an unimplemented one.
 * E_ACCESSDENIED for a write to a range mapped without the Writeable flag. A read the device
 * fails stores all ones and returns its HRESULT. */
HDVSIM_API HRESULT HdvSimBarRead(HDV_DEVICE device, uint32_t bar, uint64_t offset, uint32_t length, void* data);
/** A guest BAR write, as HdvSimBarRead describes. */
HDVSIM_API HRESULT HdvSimBarWrite(HDV_DEVICE device, uint32_t bar, uint64_t offset, uint32_t length,
                                  const void* data);

/** @} */

/** @name The guest driver
 * @{ */

/** One BAR as the guest driver found it. */
typedef struct HdvSimBarInfo {
  uint64_t size;        /**< 0: not implemented (or the upper half of a 64-bit BAR) */
  uint64_t address;     /**< guest physical address the driver assigned */
  int32_t is_io;        /**< non-zero for an I/O BAR */
  int32_t is_64bit;     /**< non-zero for a 64-bit memory BAR */
  int32_t prefetchable; /**< non-zero for a prefetchable memory BAR */
} HdvSimBarInfo;

/** What HdvSimEnumerate found. */
typedef struct HdvSimEnumeration {
  HDV_PCI_PNP_ID id;                     /**< the identity registers */
  uint8_t header_type;                   /**< the header type register (0x0E) */
  uint8_t capability_count;              /**< entries recorded below, at most 16 */
  uint8_t capability_ids[16];            /**< in list order */
  uint8_t capability_offsets[16];        /**< in the same order */
  uint8_t msi_offset;                    /**< 0: no MSI capability */
  HdvSimBarInfo bars[HDV_PCI_BAR_COUNT]; /**< BAR 0 first */
  uint8_t msix_offset;                   /**< 0: no MSI-X capability */
  uint8_t msix_table_bar;                /**< the BAR holding its table */
  uint8_t msix_pba_bar;                  /**< the BAR holding its Pending Bit Array */
  uint16_t msix_vectors;                 /**< its table's entries */
  uint32_t msix_table_offset;            /**< the table's offset in its BAR */
  uint32_t msix_pba_offset;              /**< the PBA's offset in its BAR */
} HdvSimEnumeration;

/** Enumerates as a guest OS would, with configuration cycles: reads the identity (vendor, device,
 * revision, class, header type, subsystem; vendor 0xFFFF answers ERROR_NOT_FOUND: no function),
 * sizes the BARs from the probed masks of the last GetDetails (calling GetDetails first if there
 * was none; E_INVALIDARG if its masks are refused). A mask's address bits (above bit 3 for
 * memory, bit 1 for I/O) must be contiguous ones from the size to the top (an I/O BAR may leave
 * bits 31:16 zero); a 64-bit BAR takes the next value as its upper mask. It then assigns each
 * implemented BAR an address aligned to its size (first fit: 32-bit memory from 0xC0000000,
 * 64-bit memory from 0x8000000000, I/O from 0x1000; the device's earlier addresses are handed
 * back first, and all of them at power-off and host teardown) and writes it with the
 * register's type bits, enables memory/I-O decoding and bus mastering in the command register,
 * and, if the status register announces a capability list, walks it from the pointer at 0x34
 * (ending at a null pointer, a pointer below 0x40, a loop or 48 entries). out is written only on
 * success. */
HDVSIM_API HRESULT HdvSimEnumerate(HDV_DEVICE device, HdvSimEnumeration* out);
/** Walks the capability list as HdvSimEnumerate does, then programs the first MSI capability:
 * writes message control with MSI disabled, the address (low, and high if the capability is
 * 64-bit), the 16-bit data (keeping the upper half of its dword), then message control with MSI
 * enabled and one vector. ERROR_NOT_FOUND (0x80070490) if the device has no MSI capability;
 * E_INVALIDARG for an address not dword-aligned, above 4 GiB on a 32-bit capability, or data
 * above 0xFFFF. */
HDVSIM_API HRESULT HdvSimProgramMsi(HDV_DEVICE device, uint64_t address, uint32_t data);
/** As HdvSimProgramMsi, but enables vectors messages (multiple message enable): 1, 2, 4, 8, 16
 * or 32, no more than the capability offers (multiple message capable), with data whose low
 * log2(vectors) bits are 0, for the device to put each vector's number in. E_INVALIDARG, and
 * nothing written, for another count or such data; HdvSimProgramMsi is this with one vector. */
HDVSIM_API HRESULT HdvSimProgramMsiVectors(HDV_DEVICE device, uint64_t address, uint32_t data, uint32_t vectors);
/** Walks the capability list as HdvSimEnumerate does, then programs one vector of the first MSI-X
 * capability as a guest OS does, by configuration writes and BAR writes to the table: if MSI-X is
 * not enabled yet, it writes message control with Enable and Function Mask set and masks every
 * entry; then it masks the vector's entry, writes its address (low, high) and 32-bit data, clears
 * its Mask bit, and clears the Function Mask if it is set. The table writes are the guest's
 * (they reach the device like any BAR write); the simulator keeps its own record of them, by which
 * it judges the device's MSI-X messages. ERROR_NOT_FOUND without an MSI-X capability;
 * E_INVALIDARG for a vector past the table or an address not dword-aligned. */
HDVSIM_API HRESULT HdvSimProgramMsix(HDV_DEVICE device, uint32_t vector, uint64_t address, uint32_t data);
/** Sets (masked non-zero) or clears the Mask bit of one MSI-X table entry by a BAR write, the
 * entry's other fields untouched; the same errors as HdvSimProgramMsix. */
HDVSIM_API HRESULT HdvSimMaskMsixVector(HDV_DEVICE device, uint32_t vector, int32_t masked);

/** @} */

/** @name Guest RAM
 * @{ */

/** Direct guest-side access to RAM; E_INVALIDARG outside it, E_POINTER for a null buffer with a
 * non-zero length; length 0 checks only the address. */
HDVSIM_API HRESULT HdvSimGuestRamRead(uint64_t gpa, uint32_t length, void* data);
/** Writes guest RAM; the same checks as HdvSimGuestRamRead. */
HDVSIM_API HRESULT HdvSimGuestRamWrite(uint64_t gpa, uint32_t length, const void* data);
/** Number of apertures handed out and not destroyed. */
HDVSIM_API uint32_t HdvSimApertureCount(void);

/** @} */

/** @name Interrupts
 * @{ */

/** Interrupts delivered to the simulated guest since the last reset or HdvSimClearInterrupts.
 * A device served to a real guest (hdvsim_vfio_user.h) signals its interrupts to that guest
 * instead; they are neither counted nor recorded here. */
HDVSIM_API uint32_t HdvSimInterruptCount(void);
/** Interrupts refused since the last reset or HdvSimClearInterrupts (see "Interrupts" above). */
HDVSIM_API uint32_t HdvSimRefusedInterruptCount(void);
/** The index-th delivered interrupt, oldest first; any out pointer may be null. E_INVALIDARG
 * for an index past the end. */
HDVSIM_API HRESULT HdvSimInterruptAt(uint32_t index, HDV_DEVICE* device, uint64_t* address, uint32_t* data);
/** Blocks until at least count interrupts were delivered or timeout_ms passed; S_OK or
 * HRESULT_FROM_WIN32(ERROR_TIMEOUT) (0x800705B4). */
HDVSIM_API HRESULT HdvSimWaitForInterrupts(uint32_t count, uint32_t timeout_ms);
/** Forgets every recorded interrupt. */
HDVSIM_API void HdvSimClearInterrupts(void);

/** @} */

/** @name Section-backed ranges and doorbells
 * @{ */

/** Number of live ranges of a device's BAR (0 for an unknown device or BAR). */
HDVSIM_API uint32_t HdvSimRangeCount(HDV_DEVICE device, uint32_t bar);
/** Whether a range starts at this page of the BAR; fills its length and section handle (either
 * pointer may be null). */
HDVSIM_API int32_t HdvSimRangeAt(HDV_DEVICE device, uint32_t bar, uint64_t offset_in_pages,
                                 uint64_t* length_in_pages, HDV_HANDLE_T* section);
/** Number of live ranges of every device. */
HDVSIM_API uint32_t HdvSimTotalRangeCount(void);
/** Number of doorbells registered on a device (0 for an unknown device). */
HDVSIM_API uint32_t HdvSimDoorbellCount(HDV_DEVICE device);

/** @} */

/** @name Faults
 * @{ */

/** The entry point named (such as "HdvCreateDeviceInstance") answers hr for its next count
 * calls without doing anything (the call is still journalled, with hr). count 0 removes the
 * fault; a new fault for an entry replaces the old. E_POINTER for a null name, E_INVALIDARG
 * for a name that is not one of the 13 HDV entries. */
HDVSIM_API HRESULT HdvSimInjectFault(const char* entry, HRESULT hr, uint32_t count);

/** @} */

/** @name Journal
 * @{ */

/** Every HDV entry call since the last reset (the latest 65,536 lines: older ones are dropped,
 * so indexes move on in a long run), oldest first, as text:
 * "<Entry>(arg, arg, ...) -> 0x<hresult>", e.g.
 * "HdvDeliverGuestInterrupt(dev=0x..., msi_address=0xfee00000, msi_data=0x41) -> 0x0".
 * Pointers and handles print as 0x-prefixed lower-case hex, GUIDs in registry form. */
HDVSIM_API uint32_t HdvSimJournalCount(void);
/** Copies entry index (NUL-terminated, cut to capacity; buffer may be null to ask the length).
 * Returns its full length, 0 if none. */
HDVSIM_API uint32_t HdvSimJournalEntry(uint32_t index, char* buffer, uint32_t capacity);
/** Number of journal entries whose entry name is exactly entry. */
HDVSIM_API uint32_t HdvSimJournalCountOf(const char* entry);
/** Forgets every journal entry. */
HDVSIM_API void HdvSimClearJournal(void);

/** @} */

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* HDVSIM_HDVSIM_H */
