/** @file
 * hdvsim vfio-user: hands one device instance of the simulator to a real virtual machine.
 *
 * @defgroup hdvsim_vfio_user vfio-user server
 * hdvsim vfio-user: hands one device instance of the simulator to a real virtual machine.
 * QEMU's vfio-user-pci device connects to the socket; from then on the simulator plays the
 * platform's part for that device with the real guest: the connection is the VM's power-on
 * (Initialize, SetConfiguration, GetDetails, Start), its end or a device reset the power-off
 * (Stop, Teardown); configuration cycles, BAR accesses, guest memory (the client's DMA maps)
 * and MSI (the client's eventfds) are the real guest's. Linux only: the Windows build neither
 * exports these calls nor installs this header, and its ZIP lacks both, so a CMake project that
 * builds for both keeps its real-guest target under `if(NOT WIN32)`, and a source shared by both
 * includes this header under `#if !defined(_WIN32)`.
 *
 * @par What the server does for the device, as the platform would:
 * - Config space (256 bytes): the device's dword entries; a narrower write is read, merged and
 *   written as a dword, an access across dwords is split. The BAR registers 0x10-0x27 are
 *   answered from the probed BARs and never reach the device.
 * - BARs: sized from the probed BARs; accesses of 1, 2, 4 or 8 bytes that come as messages go
 *   the simulator's way (section-backed ranges, doorbells, then the intercept entries).
 * - Section-backed ranges are guest memory, as on Hyper-V: a BAR's region answers VFIO's sparse
 *   mmap capability with its range as an area, and the section's file comes with the
 *   REGION_INFO reply; QEMU maps the area at the region's offset plus the area's, and the
 *   guest's accesses there are no messages. One file per region: of a BAR's writable ranges
 *   whose section's file is sealed against shrinking (F_SEAL_SHRINK) and covered whole by them,
 *   the section giving the most bytes; every other range stays on messages. The layout is the
 *   one of the moment the client asks (QEMU asks once, when it sets the device up): a range made
 *   later is served by messages until the next connection, and a range destroyed while mapped
 *   leaves its pages reachable through the client's mapping alone (the mapping holds the file,
 *   so nothing freed is ever reached) while messages for its offsets go to the intercepts.
 * - Guest memory: HdvReadGuestMemory/HdvWriteGuestMemory and apertures reach the maps the
 *   client shared (with descriptors); anything outside them answers E_INVALIDARG. An aperture
 *   may run across adjacent maps (laid out one after another). Over a read-only map a writable
 *   aperture reads the client's memory live and keeps the device's writes in pages of its own.
 *   Where the client unmaps the memory under an aperture, the aperture becomes zeroed memory
 *   of its own (readable, and writable unless write-protected, reaching nothing of the
 *   client's, also after the connection ends) until a new map at those addresses is reached
 *   through it again; copies there fail meanwhile. Apertures over hugetlbfs memory are refused.
 * - MSI: HdvDeliverGuestInterrupt signals the eventfd of the vector its data selects under the
 *   guest's multiple-message enable. Refused and counted: Bus Master off (E_ACCESSDENIED), MSI
 *   disabled, an address or data the guest did not program, or a vector the capability does
 *   not offer (E_INVALIDARG), a vector without an eventfd (ERROR_NOT_READY).
 * - Bad input (malformed, truncated, oversized or out-of-order messages, unknown regions or
 *   offsets) gets an error reply; the connection and the process go on.
 *
 * @par What the server requires of a client
 * The client is untrusted: no signal, blocking write or file of its can end or stall the host.
 * What it must do, and what it gets otherwise (the connection goes on after an error reply):
 * - Who: a peer of the server's own user or root. The socket file is owner-only (0600)
 *   whatever the umask; a peer of another user is closed before any message and counted in
 *   connections_refused.
 * - DMA_MAP: a descriptor must be a memory file sealed against shrinking (F_SEAL_SHRINK, as
 *   QEMU's memory-backend-memfd seals it), at least offset + size long, offset page-aligned;
 *   otherwise EINVAL, since a view of a file cut short later would fault the host. Address and
 *   size page-aligned, no overlap with another map (EEXIST). A map without a descriptor (QEMU's
 *   ROM and VGA memory) is recorded but not reachable. At most 1024 maps (max_dma_maps in the
 *   VERSION reply): beyond, ENOSPC. No descriptor is kept once mapped. hugetlbfs memory may
 *   have holes punched in it: a copy that meets one the huge-page pool cannot refill fails with
 *   E_INVALIDARG instead of SIGBUS.
 * - DMA_UNMAP as Linux's VFIO type1 IOMMU (v2): every map wholly inside the range goes, and a
 *   range holding none succeeds; a range that would split a map is refused with EINVAL and
 *   removes nothing; VFIO_DMA_UNMAP_FLAG_ALL (address and size 0) removes every map.
 * - SET_IRQS: each descriptor must be an eventfd, otherwise EINVAL and no vector changes. The
 *   server puts it in non-blocking mode, a mode the client shares and should leave on; an
 *   interrupt whose counter is full is already pending and counts as delivered. A client that
 *   takes the mode off again can make one write wait on a full counter: within about 0.1 s the
 *   server reads that counter down, and the write goes through with the interrupt pending.
 * - Replies are sent without SIGPIPE: a client that hangs up mid-message only ends its
 *   connection (the VM's power-off).
 * @{
 */
#ifndef HDVSIM_HDVSIM_VFIO_USER_H
#define HDVSIM_HDVSIM_VFIO_USER_H

#include "hdvsim.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A listening or serving server, opaque. */
typedef struct HdvSimVfioUserServer HdvSimVfioUserServer;

/** What a server has done so far (HdvSimVfioUserGetStats). */
typedef struct HdvSimVfioUserStats {
  uint32_t connections_ended;    /**< connections served to their end */
  uint32_t messages;             /**< messages received, over all connections */
  uint32_t error_replies;        /**< of those, answered (or dropped, if posted) with an error */
  uint32_t device_resets;        /**< device resets the client asked for */
  uint32_t dma_maps;             /**< live maps of the current connection */
  uint32_t interrupts_delivered; /**< MSIs signalled to the client's eventfds */
  uint32_t interrupts_refused;   /**< MSIs refused (see the header's MSI rules) */
  int32_t last_power_on;         /**< HRESULT of the latest power-on */
  uint32_t connections_refused;  /**< peers of another user, closed before any message */
} HdvSimVfioUserStats;

/** Listens on a UNIX socket at socket_path (a stale socket there is replaced; the new one is
 * mode 0600) and serves one connection after another, from the server's user or root only, on
 * a thread of its own until HdvSimVfioUserClose. Returns once the socket listens, so a client
 * may connect at once. The device must be functional and powered
 * off. E_POINTER for a null argument, E_INVALIDARG for a path too long for a socket address,
 * E_HANDLE / ERROR_NOT_READY for an unknown / non-functional device, E_FAIL if the socket
 * cannot be made. */
HDVSIM_API HRESULT HdvSimVfioUserListen(HDV_DEVICE device, const char* socket_path, HdvSimVfioUserServer** server);
/** Serves the one connection on an already connected stream socket (such as a socketpair end),
 * which the server then owns, on a thread of its own; on failure the socket is closed. The
 * caller chose the peer, so its credentials are not checked. */
HDVSIM_API HRESULT HdvSimVfioUserServeSocket(HDV_DEVICE device, int socket_fd, HdvSimVfioUserServer** server);
/** Blocks until at least count connections have ended or timeout_ms passed: S_OK or
 * HRESULT_FROM_WIN32(ERROR_TIMEOUT). */
HDVSIM_API HRESULT HdvSimVfioUserWaitForConnections(HdvSimVfioUserServer* server, uint32_t count, uint32_t timeout_ms);
/** Copies the server's counters into stats. E_POINTER for a null argument. */
HDVSIM_API HRESULT HdvSimVfioUserGetStats(HdvSimVfioUserServer* server, HdvSimVfioUserStats* stats);
/** Ends a connection in progress (the VM's power-off), stops listening, removes the socket file
 * and frees the server. A null server is ignored. */
HDVSIM_API void HdvSimVfioUserClose(HdvSimVfioUserServer* server);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* HDVSIM_HDVSIM_VFIO_USER_H */
