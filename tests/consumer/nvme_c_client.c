/* A host program in C on the NVMe controller's C interface alone: it serves a namespace held by a
 * backend of its own (an array, every call counted), lets the simulator's guest drive it as an
 * NVMe driver would (enumeration, MSI, Identify, an I/O queue pair, a FUA write read back, Flush,
 * Write Zeroes, deallocation, shutdown, power-off) and deletes it; once over the synchronous
 * callbacks and once over the asynchronous form, then over the shipped memory backend.
 *
 * Built with a C runtime it reports through stdio. With NVME_CLIENT_FREESTANDING (the MSVC-target
 * build, which has no C runtime here) it reports through kernel32 and its entry point is
 * nvme_client_main. */
#include <libostrel/nvme.h>

#include "hdvsim.h"

#if defined(NVME_CLIENT_FREESTANDING)
/* Declared by hand: there are no Windows headers on this machine. */
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int code);

/* The compiler may call these for structure copies and initialisers even in a freestanding build. */
void* memset(void* to, int value, size_t length);
void* memcpy(void* to, const void* from, size_t length);
void* memset(void* to, int value, size_t length) {
  volatile unsigned char* bytes = (volatile unsigned char*)to;
  while (length-- > 0) *bytes++ = (unsigned char)value;
  return to;
}
void* memcpy(void* to, const void* from, size_t length) {
  volatile unsigned char* out = (volatile unsigned char*)to;
  const unsigned char* in = (const unsigned char*)from;
  while (length-- > 0) *out++ = *in++;
  return to;
}

static void say(const char* text) {
  unsigned long length = 0;
  unsigned long written = 0;
  while (text[length] != '\0') ++length;
  WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0); /* STD_OUTPUT_HANDLE */
}
#else
#include <stdio.h>
#include <string.h>
static void say(const char* text) {
  fputs(text, stdout);
  fflush(stdout);
}
#endif

enum {
  kBlockSize = 512,
  kBlocks = 2048, /* a 1 MiB namespace */
  kPage = 4096,
  kQueueEntries = 8,
  kIoBlocks = 16, /* two pages per transfer: PRP1 and PRP2 */
  kFirstBlock = 100
};

/* Guest RAM, page by page. */
enum {
  kAdminSq = 0x10000,
  kAdminCq = 0x11000,
  kIoSq = 0x12000,
  kIoCq = 0x13000,
  kIdentifyPage = 0x14000,
  kRangePage = 0x15000,
  kWriteBuffer = 0x20000,
  kReadBuffer = 0x30000
};

/* Controller registers (BAR 0) and their fields. */
enum {
  kRegCap = 0x00,
  kRegCc = 0x14,
  kRegCsts = 0x1C,
  kRegAqa = 0x24,
  kRegAsq = 0x28,
  kRegAcq = 0x30,
  kDoorbells = 0x1000,
  kCcEnable = 1,
  kCcShutdownNormal = 1 << 14,
  kCcQueueEntrySizes = 6 << 16 | 4 << 20, /* 64-byte submissions, 16-byte completions */
  kCstsReady = 1,
  kCstsShutdownMask = 3 << 2,
  kCstsShutdownComplete = 2 << 2
};

static int failures = 0;

static void check(int ok, const char* what) {
  say(ok ? "ok: " : "FAILED: ");
  say(what);
  say("\n");
  if (!ok) ++failures;
}

static void check_status(LibOstrelNvmeStatus status, LibOstrelNvmeStatus expected, const char* what) {
  check(status == expected, what);
  if (status != expected) {
    say("  status: ");
    say(LibOstrelNvmeStatusName(status));
    say("\n");
  }
}

static void fill(uint8_t* bytes, size_t length, uint8_t value) {
  while (length-- > 0) *bytes++ = value;
}
static int same(const uint8_t* a, const uint8_t* b, size_t length) {
  while (length-- > 0) {
    if (*a++ != *b++) return 0;
  }
  return 1;
}
static int all(const uint8_t* bytes, size_t length, uint8_t value) {
  while (length-- > 0) {
    if (*bytes++ != value) return 0;
  }
  return 1;
}

/* ---- The backend: blocks in an array, every call counted ---- */

typedef struct Disk {
  uint8_t blocks[kBlocks * kBlockSize];
  unsigned reads, writes, fua_writes, flushes, zeroings, deallocations, submissions;
} Disk;

static Disk disk;

static LibOstrelNvmeResult disk_read(void* context, uint64_t first_block, uint32_t block_count, void* data) {
  Disk* self = (Disk*)context;
  const uint8_t* from = self->blocks + first_block * kBlockSize;
  uint8_t* to = (uint8_t*)data;
  size_t i;
  for (i = 0; i < (size_t)block_count * kBlockSize; ++i) to[i] = from[i];
  ++self->reads;
  return LibOstrelNvmeResultSuccess;
}

static LibOstrelNvmeResult disk_write(void* context, uint64_t first_block, uint32_t block_count, const void* data,
                                      uint32_t flags) {
  Disk* self = (Disk*)context;
  uint8_t* to = self->blocks + first_block * kBlockSize;
  const uint8_t* from = (const uint8_t*)data;
  size_t i;
  for (i = 0; i < (size_t)block_count * kBlockSize; ++i) to[i] = from[i];
  ++self->writes;
  if (flags & LibOstrelNvmeWriteFua) ++self->fua_writes;
  return LibOstrelNvmeResultSuccess;
}

static LibOstrelNvmeResult disk_flush(void* context) {
  ++((Disk*)context)->flushes;
  return LibOstrelNvmeResultSuccess;
}

static LibOstrelNvmeResult disk_write_zeroes(void* context, uint64_t first_block, uint64_t block_count,
                                             uint32_t flags) {
  Disk* self = (Disk*)context;
  (void)flags; /* the array is as durable as it gets */
  fill(self->blocks + first_block * kBlockSize, (size_t)block_count * kBlockSize, 0);
  ++self->zeroings;
  return LibOstrelNvmeResultSuccess;
}

static LibOstrelNvmeResult disk_deallocate(void* context, uint64_t first_block, uint64_t block_count) {
  (void)first_block;
  (void)block_count;
  ++((Disk*)context)->deallocations; /* a hint: the blocks keep their data */
  return LibOstrelNvmeResultSuccess;
}

/* The asynchronous form over the same calls, each completed before submit returns. */
static LibOstrelNvmeResult disk_submit(void* context, const LibOstrelNvmeIo* io, LibOstrelNvmeRequest* request) {
  LibOstrelNvmeResult result = LibOstrelNvmeResultInternalError;
  ++((Disk*)context)->submissions;
  switch (io->op) {
    case LibOstrelNvmeOpRead: result = disk_read(context, io->first_block, (uint32_t)io->block_count, io->data); break;
    case LibOstrelNvmeOpWrite:
      result = disk_write(context, io->first_block, (uint32_t)io->block_count, io->data, io->flags);
      break;
    case LibOstrelNvmeOpFlush: result = disk_flush(context); break;
    case LibOstrelNvmeOpWriteZeroes:
      result = disk_write_zeroes(context, io->first_block, io->block_count, io->flags);
      break;
    case LibOstrelNvmeOpDeallocate: result = disk_deallocate(context, io->first_block, io->block_count); break;
    default: break;
  }
  LibOstrelNvmeComplete(request, result);
  return LibOstrelNvmeResultSuccess;
}

/* ---- The guest: an NVMe driver through the simulator ---- */

typedef struct Queue {
  uint64_t sq, cq;
  uint32_t tail, head, phase, id;
} Queue;

typedef struct Guest {
  HDV_DEVICE device;
  uint32_t doorbell_stride;
  uint16_t next_command_id;
  Queue admin, io;
} Guest;

static uint32_t read32(Guest* guest, uint64_t offset) {
  uint32_t value = 0xFFFFFFFFu;
  HdvSimBarRead(guest->device, 0, offset, 4, &value);
  return value;
}
static void write32(Guest* guest, uint64_t offset, uint32_t value) { HdvSimBarWrite(guest->device, 0, offset, 4, &value); }
static void write64(Guest* guest, uint64_t offset, uint64_t value) { HdvSimBarWrite(guest->device, 0, offset, 8, &value); }

/* A pause of about a millisecond: the simulator's wait for an interrupt that has not come. */
static void pause_briefly(void) { HdvSimWaitForInterrupts(HdvSimInterruptCount() + 1, 1); }

/* Waits up to 5 s for (CSTS & mask) == value. */
static int wait_status(Guest* guest, uint32_t mask, uint32_t value) {
  int tries;
  for (tries = 0; tries < 5000; ++tries) {
    if ((read32(guest, kRegCsts) & mask) == value) return 1;
    pause_briefly();
  }
  return 0;
}

typedef struct Command {
  uint8_t opcode, flags;
  uint16_t id;
  uint32_t nsid, cdw2, cdw3;
  uint64_t metadata, prp1, prp2;
  uint32_t cdw10, cdw11, cdw12, cdw13, cdw14, cdw15;
} Command;

typedef struct Completion {
  uint32_t result, reserved;
  uint16_t sq_head, sq_id, id, status;
} Completion;

/* Runs one command on a queue and waits for its completion: its status code (0 for success), or
 * -1 when none came within 5 s. */
static int run(Guest* guest, Queue* queue, Command command) {
  Completion completion;
  int tries;
  command.id = guest->next_command_id++;
  HdvSimGuestRamWrite(queue->sq + (uint64_t)queue->tail * sizeof command, sizeof command, &command);
  queue->tail = (queue->tail + 1) % kQueueEntries;
  write32(guest, kDoorbells + 2 * queue->id * guest->doorbell_stride, queue->tail);
  for (tries = 0; tries < 5000; ++tries) {
    HdvSimGuestRamRead(queue->cq + (uint64_t)queue->head * sizeof completion, sizeof completion, &completion);
    if ((completion.status & 1u) == queue->phase) break;
    pause_briefly();
  }
  if ((completion.status & 1u) != queue->phase || completion.id != command.id) return -1;
  queue->head = (queue->head + 1) % kQueueEntries;
  if (queue->head == 0) queue->phase ^= 1u;
  write32(guest, kDoorbells + (2 * queue->id + 1) * guest->doorbell_stride, queue->head);
  return (completion.status >> 1) & 0x7FF; /* the status code and its type, without More and DNR */
}

static Command command(uint8_t opcode, uint32_t nsid, uint32_t cdw10, uint32_t cdw11, uint32_t cdw12) {
  Command entry;
  memset(&entry, 0, sizeof entry);
  entry.opcode = opcode;
  entry.nsid = nsid;
  entry.cdw10 = cdw10;
  entry.cdw11 = cdw11;
  entry.cdw12 = cdw12;
  return entry;
}

static int enable(Guest* guest) {
  uint32_t cap_high = 0;
  HdvSimBarRead(guest->device, 0, kRegCap + 4, 4, &cap_high);
  guest->doorbell_stride = 4u << (cap_high & 0xF); /* CAP.DSTRD, bits 35:32 */
  guest->admin.sq = kAdminSq;
  guest->admin.cq = kAdminCq;
  guest->admin.phase = 1;
  guest->io.sq = kIoSq;
  guest->io.cq = kIoCq;
  guest->io.phase = 1;
  guest->io.id = 1;
  write32(guest, kRegAqa, (kQueueEntries - 1) << 16 | (kQueueEntries - 1));
  write64(guest, kRegAsq, kAdminSq);
  write64(guest, kRegAcq, kAdminCq);
  write32(guest, kRegCc, kCcEnable | kCcQueueEntrySizes);
  return wait_status(guest, kCstsReady, kCstsReady);
}

/* What the guest found, for the host's checks afterwards. */
typedef struct Findings {
  uint8_t model[40];
  uint64_t namespace_blocks;
  uint8_t block_size_log2;
  int written_and_read_back; /* the guest's buffer came back */
} Findings;

static void drive(Guest* guest, Findings* found) {
  static uint8_t data[kIoBlocks * kBlockSize];
  static uint8_t back[kIoBlocks * kBlockSize];
  static uint8_t page[kPage];
  HdvSimEnumeration enumeration;
  Command entry;
  uint32_t range[4];
  size_t i;

  check(HdvSimEnumerate(guest->device, &enumeration) == 0 && enumeration.id.BaseClass == 1 &&
            enumeration.id.SubClass == 8 && enumeration.id.ProgIf == 2,
        "the guest enumerated an NVMe controller (class 01:08:02)");
  check(HdvSimProgramMsi(guest->device, 0xFEE00000u, 0x40) == 0, "the guest programmed MSI");
  if (!enable(guest)) {
    check(0, "the controller became ready");
    return;
  }

  entry = command(0x06, 0, 1, 0, 0); /* Identify Controller */
  entry.prp1 = kIdentifyPage;
  check(run(guest, &guest->admin, entry) == 0, "Identify Controller");
  HdvSimGuestRamRead(kIdentifyPage, kPage, page);
  for (i = 0; i < sizeof found->model; ++i) found->model[i] = page[24 + i];
  entry = command(0x06, 1, 0, 0, 0); /* Identify Namespace 1 */
  entry.prp1 = kIdentifyPage;
  check(run(guest, &guest->admin, entry) == 0, "Identify Namespace");
  HdvSimGuestRamRead(kIdentifyPage, kPage, page);
  found->namespace_blocks = 0;
  for (i = 0; i < 8; ++i) found->namespace_blocks |= (uint64_t)page[i] << (8 * i);
  found->block_size_log2 = page[128 + 2]; /* LBA format 0's LBADS */

  check(run(guest, &guest->admin, command(0x09, 0, 0x07, 0, 0)) == 0, "one I/O queue pair allocated");
  entry = command(0x05, 0, (kQueueEntries - 1) << 16 | 1, 0 << 16 | 2 | 1, 0); /* vector 0, interrupts */
  entry.prp1 = kIoCq;
  check(run(guest, &guest->admin, entry) == 0, "I/O completion queue created");
  entry = command(0x01, 0, (kQueueEntries - 1) << 16 | 1, 1 << 16 | 1, 0);
  entry.prp1 = kIoSq;
  check(run(guest, &guest->admin, entry) == 0, "I/O submission queue created");

  for (i = 0; i < sizeof data; ++i) data[i] = (uint8_t)(i * 7 + 3);
  HdvSimGuestRamWrite(kWriteBuffer, sizeof data, data);
  entry = command(0x01, 1, kFirstBlock, 0, (kIoBlocks - 1) | 1u << 30); /* Write with FUA */
  entry.prp1 = kWriteBuffer;
  entry.prp2 = kWriteBuffer + kPage;
  check(run(guest, &guest->io, entry) == 0, "a FUA write of 8 KiB");
  entry = command(0x02, 1, kFirstBlock, 0, kIoBlocks - 1); /* Read */
  entry.prp1 = kReadBuffer;
  entry.prp2 = kReadBuffer + kPage;
  check(run(guest, &guest->io, entry) == 0, "the read of the same blocks");
  HdvSimGuestRamRead(kReadBuffer, sizeof back, back);
  found->written_and_read_back = same(data, back, sizeof data);
  check(run(guest, &guest->io, command(0x00, 1, 0, 0, 0)) == 0, "Flush");
  check(run(guest, &guest->io, command(0x08, 1, kFirstBlock, 0, 3)) == 0, "Write Zeroes of the first 4 blocks");
  range[0] = 0;               /* context attributes */
  range[1] = 4;               /* blocks */
  range[2] = kFirstBlock + 4; /* first block, low and high */
  range[3] = 0;
  HdvSimGuestRamWrite(kRangePage, sizeof range, range);
  entry = command(0x09, 1, 0, 1u << 2, 0); /* Dataset Management: one range, deallocate */
  entry.prp1 = kRangePage;
  check(run(guest, &guest->io, entry) == 0, "deallocation of the next 4");
  check(run(guest, &guest->io, command(0x02, 1, kBlocks, 0, 0)) == 0x80, "a read past the end is LBA Out of Range");

  write32(guest, kRegCc, read32(guest, kRegCc) | kCcShutdownNormal);
  check(wait_status(guest, kCstsShutdownMask, kCstsShutdownComplete), "shutdown complete");
}

static const LibOstrelGuid kInstanceIds[] = {
    {0x51a8e3c0, 0x2a44, 0x4c19, {0x8e, 0x31, 0, 0, 0, 0, 0, 1}},
    {0x51a8e3c0, 0x2a44, 0x4c19, {0x8e, 0x31, 0, 0, 0, 0, 0, 2}},
    {0x51a8e3c0, 0x2a44, 0x4c19, {0x8e, 0x31, 0, 0, 0, 0, 0, 3}},
};
static const char kModel[] = "C client disk";

/* Powers the VM on, lets the guest drive the function, powers it off; the guest's findings. */
static void serve(LibOstrelNvmeFunction* function, Findings* found) {
  LibOstrelPciDev* pci_dev = 0;
  Guest guest;
  memset(&guest, 0, sizeof guest);
  memset(found, 0, sizeof *found);
  check(LibOstrelNvmeGetPciDev(function, &pci_dev) == LibOstrelNvmeStatusSuccess && pci_dev != 0,
        "the function has its library device");
  guest.device = HdvSimFindDevice(pci_dev);
  if (guest.device == 0 || HdvSimPowerOn(guest.device) != 0) {
    check(0, "the VM powered on");
    return;
  }
  drive(&guest, found);
  check(HdvSimPowerOff(guest.device) == 0, "the VM powered off");
}

static void check_counters(LibOstrelNvmeFunction* function) {
  LibOstrelNvmeCounters counters;
  memset(&counters, 0, sizeof counters);
  counters.size = sizeof counters;
  check(LibOstrelNvmeGetCounters(function, &counters) == LibOstrelNvmeStatusSuccess && counters.shutdowns == 1 &&
            counters.exceptions_caught == 0 && counters.block_count == kBlocks,
        "counters: one shutdown, no exception, the namespace's blocks");
}

static LibOstrelNvmeFunction* create(LibOstrelNvmeBackend* backend, const LibOstrelGuid* instance_id) {
  static int compute_system; /* any non-null value stands for the VM with the simulator */
  LibOstrelNvmeOptions options;
  LibOstrelNvmeFunction* function = 0;
  LibOstrelNvmeStatus status;
  check_status(LibOstrelNvmeDefaultOptions(&options), LibOstrelNvmeStatusSuccess, "default options");
  options.model = kModel;
  options.io_queue_pairs = 4;
  status = LibOstrelNvmeCreate(&compute_system, instance_id, backend, &options, &function);
  check_status(status, LibOstrelNvmeStatusSuccess, "an NVMe function over the program's backend");
  return status == LibOstrelNvmeStatusSuccess ? function : 0;
}

/* The whole run over the array, in the synchronous or the asynchronous form. */
static void run_own_backend(int asynchronous) {
  LibOstrelNvmeBackend backend;
  LibOstrelNvmeFunction* function;
  Findings found;
  size_t i;

  say(asynchronous ? "-- the asynchronous form\n" : "-- the synchronous callbacks\n");
  memset(&disk, 0, sizeof disk);
  memset(&backend, 0, sizeof backend);
  backend.size = sizeof backend;
  backend.block_size = kBlockSize;
  backend.block_count = kBlocks;
  backend.context = &disk;
  if (asynchronous) {
    backend.properties = LibOstrelNvmeBackendSubmitsWriteZeroes | LibOstrelNvmeBackendSubmitsDeallocate;
    backend.submit = disk_submit;
  } else {
    backend.read = disk_read;
    backend.write = disk_write;
    backend.flush = disk_flush;
    backend.write_zeroes = disk_write_zeroes;
    backend.deallocate = disk_deallocate;
  }

  HdvSimReset();
  HdvSimSetGuestRamSize(8u << 20);
  function = create(&backend, &kInstanceIds[asynchronous]);
  if (function == 0) return;
  serve(function, &found);
  check(same(found.model, (const uint8_t*)kModel, sizeof kModel - 1) && found.model[sizeof kModel - 1] == ' ',
        "Identify gave the model of the options");
  check(found.namespace_blocks == kBlocks && found.block_size_log2 == 9,
        "the namespace has the backend's 2048 blocks of 512 bytes");
  check(found.written_and_read_back, "the guest read back what it wrote");
  for (i = 0; i < (size_t)(kIoBlocks - 8) * kBlockSize; ++i) {
    if (disk.blocks[(kFirstBlock + 8) * kBlockSize + i] != (uint8_t)((i + 8 * kBlockSize) * 7 + 3)) break;
  }
  check(i == (size_t)(kIoBlocks - 8) * kBlockSize, "the backend holds the written blocks");
  check(all(disk.blocks + kFirstBlock * kBlockSize, 4 * kBlockSize, 0), "the zeroed blocks read as zeros in the backend");
  check(disk.writes >= 1 && disk.reads >= 1, "reads and writes reached the backend");
  check(disk.flushes >= 2, "the guest's Flush and the shutdown's reached the backend");
  check(disk.zeroings == 1, "Write Zeroes reached the backend as its own call");
  check(disk.deallocations == 1, "the deallocation reached the backend");
  if (asynchronous) check(disk.submissions > 0, "every operation came as a submission");
  check_counters(function);
  check_status(LibOstrelNvmeDelete(function), LibOstrelNvmeStatusSuccess, "the function is deleted");
  LibOstrelDeleteDeviceHost();
}

static void run_shipped_backend(void) {
  static int compute_system;
  LibOstrelNvmeFunction* function = 0;
  Findings found;
  LibOstrelNvmeStatus status;

  say("-- the shipped memory backend\n");
  HdvSimReset();
  HdvSimSetGuestRamSize(8u << 20);
  check_status(LibOstrelNvmeCreateShipped(&compute_system, &kInstanceIds[2], "memory", 0, kBlockSize, 0, 0, &function),
               LibOstrelNvmeStatusBadBlockCount, "a namespace of no block is refused");
  check_status(LibOstrelNvmeCreateShipped(&compute_system, &kInstanceIds[2], "tape", 0, kBlockSize, kBlocks, 0, &function),
               LibOstrelNvmeStatusUnknownBackend, "an unknown backend is refused");
  status = LibOstrelNvmeCreateShipped(&compute_system, &kInstanceIds[2], "memory", 0, kBlockSize, kBlocks, 0, &function);
  check_status(status, LibOstrelNvmeStatusSuccess, "an NVMe function over the memory backend");
  if (status != LibOstrelNvmeStatusSuccess) return;
  serve(function, &found);
  check(found.namespace_blocks == kBlocks && found.written_and_read_back, "the guest read back what it wrote");
  check_counters(function);
  check_status(LibOstrelNvmeDelete(function), LibOstrelNvmeStatusSuccess, "the function is deleted");
  LibOstrelDeleteDeviceHost();
}

static int run_all(void) {
  LibOstrelVersion version = {0, 0};
  check(LibOstrelNvmeGetVersion(&version) == LibOstrelNvmeStatusSuccess &&
            version.major == LIBOSTREL_NVME_VERSION_MAJOR && version.minor == LIBOSTREL_NVME_VERSION_MINOR,
        "the library reports the header's version");
  run_own_backend(0);
  run_own_backend(1);
  run_shipped_backend();
  say(failures == 0 ? "nvme c client: all checks passed\n" : "nvme c client: FAILED\n");
  return failures == 0 ? 0 : 1;
}

#if defined(NVME_CLIENT_FREESTANDING)
void __cdecl nvme_client_main(void) { ExitProcess((unsigned)run_all()); }
#else
int main(void) { return run_all(); }
#endif
