/** @file
 * The NVMe controller's C interface (the @ref libostrel_nvme_c "NVMe C interface" page documents it).
 *
 * @defgroup libostrel_nvme_c NVMe C interface
 * libostrel_nvme: the NVMe controller as a PCI function of a device host, for any C or C++
 * compiler (`libostrel_nvme.dll` with `libostrel_nvme.lib` for MSVC and `libostrel_nvme.dll.a`
 * for MinGW; `libostrel_nvme.so` on Linux). It is the controller of nvme::NvmeFunction behind
 * plain C functions, and imports libostrel.dll, whose header this one includes.
 *
 * @par Conventions
 * - Every function but LibOstrelNvmeComplete and LibOstrelNvmeStatusName returns a
 *   LibOstrelNvmeStatus, 0 for success. A failure changes nothing and leaves out parameters
 *   untouched. The values 2 to 14 are the library's own (LibOstrelStatus, named in
 *   libostrel.h), passed on from the step of creation that the library refused; the values from
 *   0x200 are this interface's, named below. LibOstrelNvmeStatusName names any of them.
 * - No C++ exception leaves a function of this interface; one caught inside answers
 *   LibOstrelNvmeStatusOutOfMemory or LibOstrelNvmeStatusInternalError. A backend's callbacks
 *   must not throw or longjmp either.
 * - Records handed in (LibOstrelNvmeBackend, LibOstrelNvmeOptions, LibOstrelNvmeCounters) start
 *   with their own size, so that they can grow without breaking a caller built against this
 *   header: set it to sizeof the record. The creation functions copy what they read; the backend's
 *   context must stay valid until LibOstrelNvmeDelete returns, and no callback runs after that.
 * - Threads: creation and deletion from any thread, deletion only once HDV can no longer call the
 *   device (the VM powered off) and never while another call on the same function runs. A
 *   backend's callbacks come from the controller's threads, a synchronous backend's from several
 *   at once up to its max_parallel_calls, so a backend guards the state its calls share; an
 *   asynchronous backend completes its requests from any thread of its own.
 * @{
 */
#ifndef LIBOSTREL_NVME_H
#define LIBOSTREL_NVME_H

#include <stddef.h>
#include <stdint.h>

#include <libostrel/libostrel.h>

/** Programs import the functions from libostrel_nvme.dll. */
#if defined(_WIN32)
#if defined(LIBOSTREL_NVME_BUILDING)
#define LIBOSTREL_NVME_API __declspec(dllexport)
#else
#define LIBOSTREL_NVME_API __declspec(dllimport)
#endif
#else
#define LIBOSTREL_NVME_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Major version of the interface this header declares (LibOstrelNvmeGetVersion answers it). */
#define LIBOSTREL_NVME_VERSION_MAJOR 1
/** Minor version of the interface this header declares. */
#define LIBOSTREL_NVME_VERSION_MINOR 0

/** The most interrupt vectors a function offers (LibOstrelNvmeOptions::interrupt_vectors). */
#define LIBOSTREL_NVME_MAX_INTERRUPT_VECTORS 8
/** The most entries an I/O queue may have (LibOstrelNvmeOptions::max_queue_entries). */
#define LIBOSTREL_NVME_MAX_QUEUE_ENTRIES 65535

/** Result of the functions that return one: 0 for success, else one of the failure codes. */
typedef int32_t LibOstrelNvmeStatus;
/** Values of LibOstrelNvmeStatus of this interface's own; 2 to 14 are LibOstrelStatus values. */
enum {
  LibOstrelNvmeStatusSuccess = 0,              /**< the call did its work */
  LibOstrelNvmeStatusInvalidArgument = 2,      /**< a required pointer is null (LibOstrelStatusInvalidArgument) */
  LibOstrelNvmeStatusBadRecordSize = 0x200,    /**< a record's size is not one this library knows */
  LibOstrelNvmeStatusBadBackend = 0x201,       /**< a backend table without its required callbacks, or with both forms */
  LibOstrelNvmeStatusBadBlockSize = 0x202,     /**< a block size the controller does not offer (it offers 512 and 4096) */
  LibOstrelNvmeStatusBadBlockCount = 0x203,    /**< no block, or more bytes than 64 bits count */
  LibOstrelNvmeStatusBadQueueLimits = 0x204,   /**< no I/O queue pair, or queues of fewer than 2 entries */
  LibOstrelNvmeStatusBadVectorCount = 0x205,   /**< no interrupt vector, or more than LIBOSTREL_NVME_MAX_INTERRUPT_VECTORS */
  LibOstrelNvmeStatusUnknownBackend = 0x206,   /**< a shipped backend's name that is neither "memory" nor "file" */
  LibOstrelNvmeStatusBackendOpenFailed = 0x207, /**< the file backend's file could not be created, opened or sized */
  LibOstrelNvmeStatusOutOfMemory = 0x208,      /**< memory ran out (the memory backend's blocks among it) */
  LibOstrelNvmeStatusSetupRefused = 0x209,     /**< the device kit refused a step of laying out the function */
  LibOstrelNvmeStatusInternalError = 0x20A     /**< an unexpected failure inside the library */
};

/** What a backend answers for one operation: 0 for success, else the kind of failure, which the
 * controller reports to the guest as the NVMe status that fits (given beside each). */
typedef int32_t LibOstrelNvmeResult;
/** Values of LibOstrelNvmeResult; any other value counts as LibOstrelNvmeResultInternalError. */
enum {
  LibOstrelNvmeResultSuccess = 0,     /**< done (for a write with LibOstrelNvmeWriteFua: durable) */
  LibOstrelNvmeResultMediaError = 1,  /**< the blocks cannot be read back (Unrecovered Read Error) */
  LibOstrelNvmeResultWriteFault = 2,  /**< the medium did not take the write (Write Fault) */
  LibOstrelNvmeResultOutOfSpace = 3,  /**< no room for the data, e.g. a sparse file's disk is full (Capacity Exceeded) */
  LibOstrelNvmeResultReadOnly = 4,    /**< the storage takes no writes (Namespace is Write Protected) */
  LibOstrelNvmeResultUnsupported = 5, /**< an operation this storage does not offer (Invalid Opcode) */
  LibOstrelNvmeResultInternalError = 6 /**< any other failure (Internal Error) */
};

/** What a backend is, in LibOstrelNvmeBackend::properties; any combination, 0 the safe default. */
enum {
  /** Every completed write is durable already: the controller reports no volatile write cache
   * and sends no flush. Without it a completed write may be lost until a flush, and the guest is
   * told of a volatile write cache. */
  LibOstrelNvmeBackendDurableWrites = 1u << 0,
  /** A write with LibOstrelNvmeWriteFua is durable when it completes; without this the controller
   * follows each such write with a flush before it completes the guest's command. */
  LibOstrelNvmeBackendHonoursFua = 1u << 1,
  /** An asynchronous backend takes LibOstrelNvmeOpWriteZeroes; without it the guest is not offered
   * Write Zeroes (a synchronous backend gives write_zeroes, or the controller writes zeros). */
  LibOstrelNvmeBackendSubmitsWriteZeroes = 1u << 2,
  /** An asynchronous backend takes LibOstrelNvmeOpDeallocate; without it the hint is dropped (a
   * synchronous backend gives deallocate). */
  LibOstrelNvmeBackendSubmitsDeallocate = 1u << 3
};

/** Flags of a write, in the write and write_zeroes callbacks and LibOstrelNvmeIo::flags. */
enum {
  /** Force Unit Access: the blocks must be durable when the call completes; set only for a
   * backend with LibOstrelNvmeBackendHonoursFua. */
  LibOstrelNvmeWriteFua = 1u << 0
};

/** Reads blocks first_block to first_block + block_count - 1 into data (block_count * block_size
 * bytes). The controller has checked the range against the namespace. */
typedef LibOstrelNvmeResult (*LibOstrelNvmeReadFn)(void* context, uint64_t first_block, uint32_t block_count,
                                                   void* data);
/** Stores data (block_count * block_size bytes) as the blocks from first_block on; flags holds
 * LibOstrelNvmeWriteFua when the guest asked for it. */
typedef LibOstrelNvmeResult (*LibOstrelNvmeWriteFn)(void* context, uint64_t first_block, uint32_t block_count,
                                                    const void* data, uint32_t flags);
/** Makes every write completed before the call durable (the guest's Flush, and its shutdown). */
typedef LibOstrelNvmeResult (*LibOstrelNvmeFlushFn)(void* context);
/** Makes the blocks read as zeros (the guest's Write Zeroes); flags 0 (the controller follows a
 * FUA request with a flush). */
typedef LibOstrelNvmeResult (*LibOstrelNvmeWriteZeroesFn)(void* context, uint64_t first_block, uint64_t block_count,
                                                          uint32_t flags);
/** The guest no longer needs these blocks (Dataset Management's deallocate): a hint, after which
 * the blocks may read as anything, so a backend may drop, zero or keep them. */
typedef LibOstrelNvmeResult (*LibOstrelNvmeDeallocateFn)(void* context, uint64_t first_block, uint64_t block_count);

/** What an asynchronous request asks for, in LibOstrelNvmeIo::op. */
enum {
  LibOstrelNvmeOpRead = 1,        /**< fill data with the blocks */
  LibOstrelNvmeOpWrite = 2,       /**< store data as the blocks; flags may hold LibOstrelNvmeWriteFua */
  LibOstrelNvmeOpFlush = 3,       /**< make every write completed before the submission durable (no blocks, no data) */
  LibOstrelNvmeOpWriteZeroes = 4, /**< make the blocks read as zeros (with LibOstrelNvmeBackendSubmitsWriteZeroes) */
  LibOstrelNvmeOpDeallocate = 5   /**< the blocks are no longer needed (with LibOstrelNvmeBackendSubmitsDeallocate) */
};

/** One request to an asynchronous backend, valid (with its data) until the backend completes it. */
typedef struct LibOstrelNvmeIo {
  uint32_t op;          /**< a LibOstrelNvmeOp value */
  uint32_t flags;       /**< for a write or write zeroes, LibOstrelNvmeWriteFua or 0; otherwise 0 */
  uint64_t first_block; /**< the first block (0 for a flush) */
  uint64_t block_count; /**< the blocks (0 for a flush) */
  void* data;           /**< read: block_count * block_size bytes to fill; write: the bytes; else null */
} LibOstrelNvmeIo;

/** The controller's handle of one submitted request: given to LibOstrelNvmeComplete once. */
typedef struct LibOstrelNvmeRequest LibOstrelNvmeRequest;

/** Starts io and returns without waiting for it. 0: accepted, and the backend calls
 * LibOstrelNvmeComplete(request, ...) exactly once, from any thread (inside this call too), even
 * when it fails; else the failure, and no completion follows. Requests in flight together are
 * independent and may complete in any order; a flush covers the writes completed before it was
 * submitted. Never called from inside LibOstrelNvmeComplete. */
typedef LibOstrelNvmeResult (*LibOstrelNvmeSubmitFn)(void* context, const LibOstrelNvmeIo* io,
                                                     LibOstrelNvmeRequest* request);

/** A backend of the host's own: the namespace's blocks, in one of two forms. Synchronous: read,
 * write and flush are required, write_zeroes and deallocate optional (without write_zeroes the
 * controller writes zeros; without deallocate it drops the hint), submit null; each call does its
 * work before it returns, and calls may come from several threads at once, up to
 * max_parallel_calls. Asynchronous: submit set and the five others null; the controller may keep
 * many requests in flight. The controller checks every range against the namespace first. */
typedef struct LibOstrelNvmeBackend {
  uint32_t size;                           /**< sizeof(LibOstrelNvmeBackend) */
  uint32_t block_size;                     /**< bytes per block: 512 or 4096, the namespace's LBA format */
  uint64_t block_count;                    /**< the namespace's blocks: at least 1, in all less than 2^64 bytes */
  uint32_t properties;                     /**< LibOstrelNvmeBackend... flags, or 0 */
  uint32_t max_parallel_calls;             /**< synchronous: the most calls at once (1: one at a time; 0: the controller's choice) */
  void* context;                           /**< the first argument of every callback */
  LibOstrelNvmeReadFn read;                /**< synchronous: required */
  LibOstrelNvmeWriteFn write;              /**< synchronous: required */
  LibOstrelNvmeFlushFn flush;              /**< synchronous: required */
  LibOstrelNvmeWriteZeroesFn write_zeroes; /**< synchronous: optional */
  LibOstrelNvmeDeallocateFn deallocate;    /**< synchronous: optional */
  LibOstrelNvmeSubmitFn submit;            /**< asynchronous: every operation; null for the synchronous form */
} LibOstrelNvmeBackend;

/** What the controller reports and offers. LibOstrelNvmeDefaultOptions fills it; a null options
 * argument means these defaults. */
typedef struct LibOstrelNvmeOptions {
  uint32_t size;              /**< sizeof(LibOstrelNvmeOptions) */
  uint16_t io_queue_pairs;    /**< I/O queue pairs offered: 1 to 65535 (default 16) */
  uint16_t max_queue_entries; /**< entries per I/O queue: 2 to LIBOSTREL_NVME_MAX_QUEUE_ENTRIES (default 1024) */
  uint16_t interrupt_vectors; /**< vectors a completion queue may name: 1 to LIBOSTREL_NVME_MAX_INTERRUPT_VECTORS (default 8) */
  uint16_t map_queues;        /**< non-zero: queue rings as apertures instead of copies (default 0; see docs/nvme-device.md) */
  const char* serial;   /**< Identify's serial number (its first 20 characters); null for "OSTREL-NVME-0001" */
  const char* model;    /**< Identify's model number (its first 40 characters); null for the default */
  const char* firmware; /**< the firmware revision (its first 8 characters); null for "1.0" */
} LibOstrelNvmeOptions;

/** A function's counters, as LibOstrelNvmeGetCounters fills them. */
typedef struct LibOstrelNvmeCounters {
  uint32_t size;              /**< set by the caller: sizeof(LibOstrelNvmeCounters) */
  uint32_t shutdowns;         /**< shutdowns the guest asked for and the controller completed */
  uint64_t exceptions_caught; /**< exceptions caught in the device's callbacks (each answered HDV with an error) */
  uint64_t block_count;       /**< the namespace's blocks */
} LibOstrelNvmeCounters;

/** Opaque handle of one NVMe function. */
typedef struct LibOstrelNvmeFunction LibOstrelNvmeFunction;

/** Stores the interface version (1.0). 2 if version is null. */
LIBOSTREL_NVME_API LibOstrelNvmeStatus LibOstrelNvmeGetVersion(LibOstrelVersion* version);
/** The name of a status, e.g. "BadBlockSize" or, for a library status, "DeviceHostUnavailable";
 * "Unknown" for any other value. Never null, never to be freed. */
LIBOSTREL_NVME_API const char* LibOstrelNvmeStatusName(LibOstrelNvmeStatus status);
/** Fills options with the defaults, its size included. 2 if options is null. */
LIBOSTREL_NVME_API LibOstrelNvmeStatus LibOstrelNvmeDefaultOptions(LibOstrelNvmeOptions* options);

/** Creates an NVMe function over the host's backend for the VM hcs_system and registers it with
 * HDV; *function_out receives it. Checks the backend and the options first (see the statuses). */
LIBOSTREL_NVME_API LibOstrelNvmeStatus LibOstrelNvmeCreate(void* hcs_system, const LibOstrelGuid* instance_id,
                                                           const LibOstrelNvmeBackend* backend,
                                                           const LibOstrelNvmeOptions* options,
                                                           LibOstrelNvmeFunction** function_out);
/** As LibOstrelNvmeCreate over a shipped backend of block_size 512 or 4096: "memory" (zeroed, path
 * null) or "file" (path in the narrow encoding fopen takes, created or grown to the size;
 * asynchronous, a volatile cache flushed as the guest asks). */
LIBOSTREL_NVME_API LibOstrelNvmeStatus LibOstrelNvmeCreateShipped(void* hcs_system, const LibOstrelGuid* instance_id,
                                                                  const char* backend_name, const char* path,
                                                                  uint32_t block_size, uint64_t block_count,
                                                                  const LibOstrelNvmeOptions* options,
                                                                  LibOstrelNvmeFunction** function_out);
/** Ends the function: its worker, its library device, its backend. Only once the VM is off; it
 * first waits for every request still in flight at the backend. 2 for null. */
LIBOSTREL_NVME_API LibOstrelNvmeStatus LibOstrelNvmeDelete(LibOstrelNvmeFunction* function);
/** Fills counters (whose size the caller set) with the function's counters. 2 for a null argument. */
LIBOSTREL_NVME_API LibOstrelNvmeStatus LibOstrelNvmeGetCounters(const LibOstrelNvmeFunction* function,
                                                                LibOstrelNvmeCounters* counters);
/** Stores the function's library device, for the 45 LibOstrel... functions of libostrel.h (valid
 * until LibOstrelNvmeDelete; never to be deleted with LibOstrelDeletePciDev). 2 for null. */
LIBOSTREL_NVME_API LibOstrelNvmeStatus LibOstrelNvmeGetPciDev(const LibOstrelNvmeFunction* function,
                                                              LibOstrelPciDev** device_out);
/** Completes a request an asynchronous backend accepted, with its result; once per request, from
 * any thread. The request and its LibOstrelNvmeIo are gone on return. */
LIBOSTREL_NVME_API void LibOstrelNvmeComplete(LibOstrelNvmeRequest* request, LibOstrelNvmeResult result);

#ifdef __cplusplus
}
#endif

/** @} */

#endif /* LIBOSTREL_NVME_H */
