// The NVMe controller's C interface through the shared library, from C++: its refusals (each with
// its own status, nothing created), the options reaching the guest, statuses of the library passed
// on, and an asynchronous backend that completes on a thread of its own, failures included.
#include <gtest/gtest.h>

#include <libostrel/nvme.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "hdvsim.h"
#include "nvme_driver.h"
#include "sim_guest_bus.h"

// The records as C lays them out; C++ must see the same.
static_assert(std::is_standard_layout_v<LibOstrelNvmeBackend> && std::is_trivially_copyable_v<LibOstrelNvmeBackend>);
// With 8-byte pointers, context at 24 is followed by the six callbacks, submit last: 24 + 7 * 8 =
// 80. A field added or moved stops the build here.
static_assert(sizeof(LibOstrelNvmeBackend) == 80 && offsetof(LibOstrelNvmeBackend, context) == 24 &&
              offsetof(LibOstrelNvmeBackend, submit) == 72);
// The three string pointers start at 16 and fill the rest: 16 + 3 * 8 = 40.
static_assert(sizeof(LibOstrelNvmeOptions) == 40 && offsetof(LibOstrelNvmeOptions, serial) == 16);
static_assert(sizeof(LibOstrelNvmeCounters) == 24 && sizeof(LibOstrelNvmeIo) == 32);
// Callbacks below that return a plain 0 convert to the table's function pointers only because the
// result type is int32_t. The tests also pass bare numbers such as 42 and -1 as results and
// statuses.
static_assert(std::is_same_v<LibOstrelNvmeStatus, int32_t> && std::is_same_v<LibOstrelNvmeResult, int32_t>);

namespace {

constexpr LibOstrelGuid kInstanceId = {0x51a8e3c1, 0x2a44, 0x4c19, {0x8e, 0x32, 0, 0, 0, 0, 0, 1}};
constexpr uint32_t kBlockSize = 512;
constexpr uint64_t kBlocks = 4096;
int compute_system;  // any non-null value stands for the VM with the simulator

// Blocks in a vector behind the synchronous callbacks, which may run on several threads at once:
// the calls counted, the most in flight together recorded, and reads or writes made to fail with
// a result of the test's choosing. slow_reads makes each read take a millisecond.
struct Disk {
  // The product is computed in 64 bits; the defaults give 4096 * 512 bytes, which is 2 MiB.
  explicit Disk(uint32_t block_size = kBlockSize, uint64_t block_count = kBlocks)
      : block_size(block_size), block_count(block_count), blocks(block_count * block_size) {}

  const uint32_t block_size;
  const uint64_t block_count;
  // This and write_result are plain fields that the callbacks read without the lock, so a test
  // sets them before it creates the function.
  LibOstrelNvmeResult read_result = LibOstrelNvmeResultSuccess;
  LibOstrelNvmeResult write_result = LibOstrelNvmeResultSuccess;
  bool slow_reads = false;
  // Atomic because the callbacks change them on the controller's or the completer's threads while
  // the test's thread reads them.
  std::atomic<int> writes{0}, fua_writes{0}, flushes{0}, zeroings{0};
  std::atomic<int> in_flight{0}, most_in_flight{0};

  // Counts itself in flight on entry and out again before it returns, on failure too, so in_flight
  // falls back to 0 once the reads are over.
  static LibOstrelNvmeResult Read(void* context, uint64_t first, uint32_t count, void* data) {
    auto* self = static_cast<Disk*>(context);
    const int now = ++self->in_flight;
    // Raises the maximum to now unless another thread has recorded more. A failed exchange reloads
    // seen: with now at 3 and seen at 2, a 4 stored meanwhile makes the exchange fail, seen
    // becomes 4 and the loop ends.
    for (int seen = self->most_in_flight; now > seen && !self->most_in_flight.compare_exchange_weak(seen, now);) {
    }
    // Sleeps before taking the mutex, so that slow reads can overlap instead of queueing behind
    // each other's sleep.
    if (self->slow_reads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A read made to fail leaves the caller's buffer untouched.
    if (self->read_result == LibOstrelNvmeResultSuccess) {
      std::lock_guard lock(self->mutex);
      std::memcpy(data, self->blocks.data() + first * self->block_size, size_t{count} * self->block_size);
    }
    --self->in_flight;
    return self->read_result;
  }
  static LibOstrelNvmeResult Write(void* context, uint64_t first, uint32_t count, const void* data, uint32_t flags) {
    auto* self = static_cast<Disk*>(context);
    // Counted before the failure is considered, so a write made to fail counts as well.
    ++self->writes;
    if ((flags & LibOstrelNvmeWriteFua) != 0) ++self->fua_writes;
    if (self->write_result != LibOstrelNvmeResultSuccess) return self->write_result;
    std::lock_guard lock(self->mutex);
    std::memcpy(self->blocks.data() + first * self->block_size, data, size_t{count} * self->block_size);
    return LibOstrelNvmeResultSuccess;
  }
  static LibOstrelNvmeResult Flush(void* context) {
    ++static_cast<Disk*>(context)->flushes;
    return LibOstrelNvmeResultSuccess;
  }
  // The flags parameter is left unnamed: zeroing behaves the same whatever flags come with it.
  static LibOstrelNvmeResult WriteZeroes(void* context, uint64_t first, uint64_t count, uint32_t) {
    auto* self = static_cast<Disk*>(context);
    ++self->zeroings;
    std::lock_guard lock(self->mutex);
    std::memset(self->blocks.data() + first * self->block_size, 0, count * self->block_size);
    return LibOstrelNvmeResultSuccess;
  }

  // Fields not set here stay zero: write_zeroes and deallocate are null, and max_parallel_calls
  // falls back to the interface's default. The context is this object, so the Disk must outlive
  // the function created over it.
  LibOstrelNvmeBackend Synchronous(uint32_t properties = 0) {
    LibOstrelNvmeBackend table{};
    table.size = sizeof table;
    table.block_size = block_size;
    table.block_count = block_count;
    table.properties = properties;
    table.context = this;
    table.read = Read;
    table.write = Write;
    table.flush = Flush;
    return table;
  }

  std::mutex mutex;  // guards blocks
  std::vector<uint8_t> blocks;
};

// The asynchronous form: submit queues the request, a completer thread runs it and completes it.
class AsyncDisk {
 public:
  // The thread may enter Complete at once, so the mutex, the condition and the queue must exist
  // already. They do because completer_ is declared last.
  AsyncDisk() : completer_([this] { Complete(); }) {}
  ~AsyncDisk() {
    {
      // Set under the mutex, so the change cannot fall between the completer's test of the
      // condition and its going to sleep, where the notification would be lost.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_one();
    // Waits until the completer has run what is still queued, before the members it uses are
    // destroyed.
    completer_.join();
  }

  // Sets submit and no synchronous callback, since CheckBackend refuses a table that has both.
  LibOstrelNvmeBackend Table(uint32_t properties = 0) {
    LibOstrelNvmeBackend table{};
    table.size = sizeof table;
    table.block_size = disk.block_size;
    table.block_count = disk.block_count;
    table.properties = properties;
    table.context = this;
    table.submit = Submit;
    return table;
  }

  Disk disk;
  std::thread::id completer_id() const { return completer_.get_id(); }
  std::vector<std::thread::id> completed_on;  // the completer's thread only, read after it ended its work

 private:
  // Holds a copy of the operation, so the completer doesn't depend on submit's pointer once submit
  // has returned.
  struct Pending {
    LibOstrelNvmeIo io;
    LibOstrelNvmeRequest* request;
  };

  // Success here only means that the request was accepted. Its outcome follows from the completer
  // through LibOstrelNvmeComplete.
  static LibOstrelNvmeResult Submit(void* context, const LibOstrelNvmeIo* io, LibOstrelNvmeRequest* request) {
    auto* self = static_cast<AsyncDisk*>(context);
    {
      std::lock_guard lock(self->mutex_);
      self->pending_.push_back({*io, request});
    }
    self->queued_.notify_one();
    return LibOstrelNvmeResultSuccess;
  }

  void Complete() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // The predicate is tested before sleeping too, so a request queued before the thread got
      // here is not missed.
      queued_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      // An empty queue after the wait means stopping_ was set. Testing the queue instead of the
      // flag lets requests already accepted finish first.
      if (pending_.empty()) return;
      const Pending next = pending_.front();
      pending_.pop_front();
      // Released while the request runs and completes, so that submit can queue more meanwhile. If
      // a completion led to a submit on this same thread, holding the mutex would deadlock.
      lock.unlock();
      LibOstrelNvmeResult result = LibOstrelNvmeResultSuccess;
      switch (next.io.op) {
        case LibOstrelNvmeOpRead:
          // The operation's block count is narrowed to the 32 bits that the read and write
          // callbacks take; zeroing keeps the full width.
          result = Disk::Read(&disk, next.io.first_block, static_cast<uint32_t>(next.io.block_count), next.io.data);
          break;
        case LibOstrelNvmeOpWrite:
          result = Disk::Write(&disk, next.io.first_block, static_cast<uint32_t>(next.io.block_count), next.io.data,
                               next.io.flags);
          break;
        case LibOstrelNvmeOpFlush: result = Disk::Flush(&disk); break;
        case LibOstrelNvmeOpWriteZeroes:
          result = Disk::WriteZeroes(&disk, next.io.first_block, next.io.block_count, next.io.flags);
          break;
        default: result = LibOstrelNvmeResultUnsupported; break;
      }
      // Recorded before the completion is reported, since the test may go on as soon as the guest
      // has seen its command finish.
      completed_on.push_back(std::this_thread::get_id());
      LibOstrelNvmeComplete(next.request, result);
      lock.lock();
    }
  }

  std::mutex mutex_;  // guards pending_ and stopping_
  std::condition_variable queued_;
  std::deque<Pending> pending_;
  bool stopping_ = false;
  // Declared last, so that it starts after the members it uses have been constructed.
  std::thread completer_;
};

// Gives each test a freshly reset simulator and takes down whatever the test left up. A test that
// powers off or deletes by itself must clear powered or function, or TearDown would do it a second
// time.
class NvmeCInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HdvSimReset();
    ASSERT_EQ(HdvSimSetGuestRamSize(32ull << 20), 0);
  }
  void TearDown() override {
    // True only after a successful power-on, so a test that never booted, or whose Boot failed
    // earlier, skips this.
    if (instance != nullptr && powered) {
      EXPECT_EQ(HdvSimPowerOff(instance), 0);
    }
    // The driver was built on the bus and goes before it; both go before the function they talk
    // to.
    driver.reset();
    bus.reset();
    if (function != nullptr) {
      EXPECT_EQ(LibOstrelNvmeDelete(function), LibOstrelNvmeStatusSuccess);
    }
    // Comes last, once the function whose device it hosts is gone.
    LibOstrelDeleteDeviceHost();
  }

  // Powers the VM on with the function created, and enables the controller with one queue pair.
  void Boot() {
    LibOstrelPciDev* pci_dev = nullptr;
    ASSERT_EQ(LibOstrelNvmeGetPciDev(function, &pci_dev), LibOstrelNvmeStatusSuccess);
    // The simulator finds its device by the library's handle, which ties the created function to
    // the instance that is powered on.
    instance = HdvSimFindDevice(pci_dev);
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(HdvSimPowerOn(instance), 0);
    powered = true;
    HdvSimEnumeration found{};
    ASSERT_EQ(HdvSimEnumerate(instance, &found), 0);
    ASSERT_EQ(HdvSimProgramMsi(instance, 0xFEE00000, 0x40), 0);
    bus.emplace(instance);
    driver.emplace(*bus);
    // The controller has to be enabled before it takes the admin commands that set up the I/O
    // queues.
    ASSERT_TRUE(driver->Enable());
    ASSERT_EQ(driver->SetQueueCount(1), nvme::Status::kSuccess);
    // A ring of 16 entries holds at most 15 commands at once, because a full one must differ from
    // an empty one.
    ASSERT_EQ(driver->CreateQueuePair(1, 16, 0), nvme::Status::kSuccess);
  }

  // Writes count blocks of a pattern at lba and reads them back into another buffer.
  void WriteAndReadBack(uint64_t lba, uint32_t count, uint32_t block_size = kBlockSize) {
    std::vector<uint8_t> data(size_t{count} * block_size);
    // Each byte depends on its index and the starting LBA, so data from the wrong place shows up.
    // At LBA 1000 the second byte is 13 + 1000 = 1013, stored as 245.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + lba);
    // The extra page covers a size that is no multiple of 4096. 64 blocks of 512 bytes are 32768
    // bytes and take 8 + 1 = 9 pages.
    const uint32_t pages = static_cast<uint32_t>(data.size() / 4096 + 1);
    const uint64_t source = driver->pages().Take(pages);
    // A second buffer, so that a read that moved nothing isn't hidden by the data still lying in
    // the source.
    const uint64_t target = driver->pages().Take(pages);
    bus->RamWrite(source, data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_EQ(driver->Execute(1, driver->ReadWriteCommand(nvme::io::kWrite, lba, count, source, block_size)),
              nvme::Status::kSuccess);
    ASSERT_EQ(driver->Execute(1, driver->ReadWriteCommand(nvme::io::kRead, lba, count, target, block_size)),
              nvme::Status::kSuccess);
    std::vector<uint8_t> back(data.size());
    bus->RamRead(target, back.data(), static_cast<uint32_t>(back.size()));
    EXPECT_EQ(back, data);
  }

  LibOstrelNvmeFunction* function = nullptr;
  HDV_DEVICE instance = nullptr;
  bool powered = false;
  std::optional<nvme_test::SimGuestBus> bus;
  std::optional<nvme_test::NvmeDriver> driver;
};

// One change to an otherwise valid backend and options, with the status that this change alone
// must bring.
struct Refusal {
  const char* what;
  std::function<void(LibOstrelNvmeBackend&, LibOstrelNvmeOptions&)> change;
  LibOstrelNvmeStatus expected;
};

TEST_F(NvmeCInterfaceTest, RefusesEachUnservableCreationWithItsOwnStatusAndCreatesNothing) {
  // The limits are met closely: 2^55 + 1 blocks of 512 bytes are 2^64 + 512 bytes, and a queue of
  // one entry is just below the minimum of two.
  const Refusal refusals[] = {
      {"backend of another size", [](auto& b, auto&) { b.size = sizeof b - 8; }, LibOstrelNvmeStatusBadRecordSize},
      {"no read", [](auto& b, auto&) { b.read = nullptr; }, LibOstrelNvmeStatusBadBackend},
      {"no flush", [](auto& b, auto&) { b.flush = nullptr; }, LibOstrelNvmeStatusBadBackend},
      {"both forms", [](auto& b, auto&) { b.submit = [](void*, const LibOstrelNvmeIo*, LibOstrelNvmeRequest*) { return 0; }; },
       LibOstrelNvmeStatusBadBackend},
      {"write zeroes alone", [](auto& b, auto&) { b.read = nullptr; b.write = nullptr; b.flush = nullptr;
                                                  // An optional callback doesn't stand in for the
                                                  // required ones: without submit, the table must have
                                                  // read, write and flush.
                                                  b.write_zeroes = [](void*, uint64_t, uint64_t, uint32_t) { return 0; }; },
       LibOstrelNvmeStatusBadBackend},
      {"1 KiB blocks", [](auto& b, auto&) { b.block_size = 1024; }, LibOstrelNvmeStatusBadBlockSize},
      {"no block", [](auto& b, auto&) { b.block_count = 0; }, LibOstrelNvmeStatusBadBlockCount},
      {"bytes past 2^64", [](auto& b, auto&) { b.block_count = (1ull << 55) + 1; }, LibOstrelNvmeStatusBadBlockCount},
      {"options of another size", [](auto&, auto& o) { o.size = 8; }, LibOstrelNvmeStatusBadRecordSize},
      {"no I/O queue pair", [](auto&, auto& o) { o.io_queue_pairs = 0; }, LibOstrelNvmeStatusBadQueueLimits},
      {"queues of one entry", [](auto&, auto& o) { o.max_queue_entries = 1; }, LibOstrelNvmeStatusBadQueueLimits},
      {"no vector", [](auto&, auto& o) { o.interrupt_vectors = 0; }, LibOstrelNvmeStatusBadVectorCount},
      {"nine vectors", [](auto&, auto& o) { o.interrupt_vectors = 9; }, LibOstrelNvmeStatusBadVectorCount},
  };
  Disk disk;
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    // Built afresh for each case, so one refusal's change doesn't carry over into the next.
    LibOstrelNvmeBackend backend = disk.Synchronous();
    LibOstrelNvmeOptions options;
    ASSERT_EQ(LibOstrelNvmeDefaultOptions(&options), LibOstrelNvmeStatusSuccess);
    refusal.change(backend, options);
    // A non-null marker that is compared and not dereferenced; it shows that a refusal leaves the
    // caller's variable as it was.
    LibOstrelNvmeFunction* untouched = reinterpret_cast<LibOstrelNvmeFunction*>(&disk);
    EXPECT_EQ(LibOstrelNvmeCreate(&compute_system, &kInstanceId, &backend, &options, &untouched), refusal.expected);
    EXPECT_EQ(untouched, reinterpret_cast<LibOstrelNvmeFunction*>(&disk));
    EXPECT_EQ(HdvSimDeviceCount(), 0u);
  }
  LibOstrelNvmeBackend backend = disk.Synchronous();
  // The null options in these calls are valid, so the status comes from the one required pointer
  // that is missing.
  EXPECT_EQ(LibOstrelNvmeCreate(nullptr, &kInstanceId, &backend, nullptr, &function), LibOstrelNvmeStatusInvalidArgument);
  EXPECT_EQ(LibOstrelNvmeCreate(&compute_system, &kInstanceId, nullptr, nullptr, &function),
            LibOstrelNvmeStatusInvalidArgument);
  EXPECT_EQ(function, nullptr);
}

TEST_F(NvmeCInterfaceTest, RefusesShippedBackendsItCannotMake) {
  // The folder is missing too, so the open fails even if the backend would create a file that
  // isn't there.
  const std::string missing_folder = testing::TempDir() + "/no-such-folder/disk.img";
  struct Case {
    const char* name;
    const char* path;
    uint32_t block_size;
    uint64_t block_count;
    LibOstrelNvmeStatus expected;
  };
  // The name is judged first, then whether a path fits it, then the geometry. Each row is valid up
  // to the check it is meant to fail.
  const Case cases[] = {
      {"tape", nullptr, kBlockSize, kBlocks, LibOstrelNvmeStatusUnknownBackend},
      {"memory", "disk.img", kBlockSize, kBlocks, LibOstrelNvmeStatusInvalidArgument},
      {"file", nullptr, kBlockSize, kBlocks, LibOstrelNvmeStatusInvalidArgument},
      {"memory", nullptr, 4000, kBlocks, LibOstrelNvmeStatusBadBlockSize},
      {"memory", nullptr, kBlockSize, 0, LibOstrelNvmeStatusBadBlockCount},
      {"file", missing_folder.c_str(), kBlockSize, kBlocks, LibOstrelNvmeStatusBackendOpenFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.block_size) + " x " + std::to_string(c.block_count));
    EXPECT_EQ(LibOstrelNvmeCreateShipped(&compute_system, &kInstanceId, c.name, c.path, c.block_size, c.block_count,
                                         nullptr, &function),
              c.expected);
    EXPECT_EQ(function, nullptr);
  }
  EXPECT_EQ(HdvSimDeviceCount(), 0u);
}

// A failed allocation inside the library is a status, not an exception leaving it.
TEST_F(NvmeCInterfaceTest, AMemoryBackendTooLargeToAllocateIsOutOfMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators end the process on a request this large instead of failing it";
#endif
  // 2^53 blocks of 512 bytes are 2^62 bytes, which passes the geometry check. The refusal
  // therefore comes from the allocation, by way of Guarded.
  EXPECT_EQ(LibOstrelNvmeCreateShipped(&compute_system, &kInstanceId, "memory", nullptr, kBlockSize, 1ull << 53, nullptr,
                                       &function),  // 4 EiB
            LibOstrelNvmeStatusOutOfMemory);
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(HdvSimDeviceCount(), 0u);
}

TEST_F(NvmeCInterfaceTest, NamesEveryStatus) {
  // Covers both sources of names: the interface's own switch and the library's CodeName. The last
  // two rows lie outside the range 0 to 0xFF and must not reach CodeName.
  const std::pair<LibOstrelNvmeStatus, const char*> names[] = {
      {LibOstrelNvmeStatusSuccess, "Success"},
      {LibOstrelNvmeStatusInvalidArgument, "InvalidArgument"},
      {LibOstrelStatusDeviceHostUnavailable, "DeviceHostUnavailable"},
      {LibOstrelStatusRegisterFailed, "RegisterFailed"},
      {LibOstrelNvmeStatusBadRecordSize, "BadRecordSize"},
      {LibOstrelNvmeStatusBadBlockCount, "BadBlockCount"},
      {LibOstrelNvmeStatusBackendOpenFailed, "BackendOpenFailed"},
      {LibOstrelNvmeStatusInternalError, "InternalError"},
      {0x101, "Unknown"},
      {-1, "Unknown"},
  };
  for (const auto& [status, name] : names) EXPECT_STREQ(LibOstrelNvmeStatusName(status), name) << status;
}

TEST_F(NvmeCInterfaceTest, PassesOnTheLibrarysStatusWhenHdvRefusesTheDevice) {
  ASSERT_EQ(LibOstrelNvmeCreateShipped(&compute_system, &kInstanceId, "memory", nullptr, kBlockSize, kBlocks, nullptr,
                                       &function),
            LibOstrelNvmeStatusSuccess);
  // A second instance with the same ID on one host: HDV refuses to create it.
  LibOstrelNvmeFunction* second = nullptr;
  // This refusal arises inside NvmeFunction::Create, past the interface's own checks, and FromKit
  // must hand its number on unchanged.
  EXPECT_EQ(LibOstrelNvmeCreateShipped(&compute_system, &kInstanceId, "memory", nullptr, kBlockSize, kBlocks, nullptr,
                                       &second),
            LibOstrelStatusRegisterFailed);
  EXPECT_EQ(second, nullptr);
}

TEST_F(NvmeCInterfaceTest, OptionsReachTheGuestAndTheDeviceHandleServesTheLibrary) {
  Disk disk;
  const LibOstrelNvmeBackend backend = disk.Synchronous();
  LibOstrelNvmeOptions options;
  ASSERT_EQ(LibOstrelNvmeDefaultOptions(&options), LibOstrelNvmeStatusSuccess);
  EXPECT_EQ(options.io_queue_pairs, 16);
  EXPECT_EQ(options.interrupt_vectors, 8);
  options.serial = "C-SERIAL-7";
  options.model = "a model from C";
  // The guest sees this as 31 in the capability register, which counts from 0.
  options.max_queue_entries = 32;
  ASSERT_EQ(LibOstrelNvmeCreate(&compute_system, &kInstanceId, &backend, &options, &function), LibOstrelNvmeStatusSuccess);

  LibOstrelPciDev* pci_dev = nullptr;
  ASSERT_EQ(LibOstrelNvmeGetPciDev(function, &pci_dev), LibOstrelNvmeStatusSuccess);
  LibOstrelGuid instance_back{};
  // The ID is read back through the library's own call, which shows that the handle is one the
  // library accepts.
  ASSERT_EQ(LibOstrelPciDevGetDeviceInstanceId(pci_dev, &instance_back), LibOstrelStatusSuccess);
  EXPECT_EQ(std::memcmp(&instance_back, &kInstanceId, sizeof kInstanceId), 0);

  Boot();
  EXPECT_EQ(bus->Read32(0) & 0xFFFF, 31u);  // CAP.MQES, 0's based
  std::vector<uint8_t> page;
  ASSERT_EQ(driver->Identify(nvme::cns::kController, 0, page), nvme::Status::kSuccess);
  // In the Identify Controller page the serial number starts at byte 4 and the model at byte 24.
  // The ranges cover just the 10 and 14 characters set above, without the padding.
  EXPECT_EQ(std::string(page.begin() + 4, page.begin() + 14), "C-SERIAL-7");
  EXPECT_EQ(std::string(page.begin() + 24, page.begin() + 38), "a model from C");

  LibOstrelNvmeCounters counters{};
  // The record is still zeroed, so its size of 0 is refused; the caller has to fill size in first.
  EXPECT_EQ(LibOstrelNvmeGetCounters(function, &counters), LibOstrelNvmeStatusBadRecordSize);
  counters.size = sizeof counters;
  ASSERT_EQ(LibOstrelNvmeGetCounters(function, &counters), LibOstrelNvmeStatusSuccess);
  EXPECT_EQ(counters.block_count, kBlocks);
  EXPECT_EQ(counters.shutdowns, 0u);
  ASSERT_TRUE(driver->Shutdown());
  ASSERT_EQ(LibOstrelNvmeGetCounters(function, &counters), LibOstrelNvmeStatusSuccess);
  EXPECT_EQ(counters.shutdowns, 1u);
  EXPECT_EQ(counters.exceptions_caught, 0u);
}

TEST_F(NvmeCInterfaceTest, AsynchronousBackendCompletesOnItsOwnThread) {
  AsyncDisk async;
  const LibOstrelNvmeBackend backend = async.Table();
  ASSERT_EQ(LibOstrelNvmeCreate(&compute_system, &kInstanceId, &backend, nullptr, &function), LibOstrelNvmeStatusSuccess);
  Boot();
  // The first blocks, a start that isn't a multiple of 8, and the last 64 blocks, 4032 to 4095,
  // which end exactly at the capacity.
  for (const uint64_t lba : {uint64_t{0}, uint64_t{777}, kBlocks - 64}) WriteAndReadBack(lba, 64);
  ASSERT_TRUE(driver->Shutdown());
  ASSERT_EQ(HdvSimPowerOff(instance), 0);
  // Keeps TearDown from powering the VM off again.
  powered = false;
  // Deleted before completed_on is read, so no further request can make the completer append to
  // the vector during the walk.
  ASSERT_EQ(LibOstrelNvmeDelete(function), LibOstrelNvmeStatusSuccess);
  function = nullptr;
  ASSERT_FALSE(async.completed_on.empty());
  for (const std::thread::id id : async.completed_on) EXPECT_EQ(id, async.completer_id());
}

// Shuts the guest's controller down, powers the VM off and deletes the function.
#define END_RUN()                                  \
  do {                                             \
    ASSERT_EQ(HdvSimPowerOff(instance), 0);        \
    powered = false;                               \
    driver.reset();                                \
    bus.reset();                                   \
    ASSERT_EQ(LibOstrelNvmeDelete(function), 0);   \
    function = nullptr;                            \
    LibOstrelDeleteDeviceHost();                   \
  } while (false)

TEST_F(NvmeCInterfaceTest, EachKindOfBackendFailureReachesTheGuestAsItsStatusInEveryForm) {
  struct Case {
    LibOstrelNvmeResult result;
    bool on_write;
    nvme::Status expected;
  };
  // The number 42 lies outside the C results, so it must reach the guest as an internal error,
  // just as the interface's own internal error does.
  const Case cases[] = {
      {LibOstrelNvmeResultMediaError, false, nvme::Status::kUnrecoveredReadError},
      {LibOstrelNvmeResultWriteFault, true, nvme::Status::kWriteFault},
      {LibOstrelNvmeResultOutOfSpace, true, nvme::Status::kCapacityExceeded},
      {LibOstrelNvmeResultReadOnly, true, nvme::Status::kNamespaceWriteProtected},
      {LibOstrelNvmeResultInternalError, false, nvme::Status::kInternalError},
      {42, false, nvme::Status::kInternalError},  // no result of the header's
  };
  // The synchronous callbacks', a completion's, and a submission refused.
  enum class Form { kSynchronous, kCompleted, kRefused };
  for (const Case& c : cases) {
    for (const Form form : {Form::kSynchronous, Form::kCompleted, Form::kRefused}) {
      SCOPED_TRACE(testing::Message() << "result " << c.result << ", form " << static_cast<int>(form));
      // SetUp runs once per test, so each of the 18 combinations resets the simulator by itself.
      HdvSimReset();
      ASSERT_EQ(HdvSimSetGuestRamSize(32ull << 20), 0);
      // Declared inside the loop: its thread is joined at the end of each pass, after END_RUN has
      // deleted the function that submits to it.
      AsyncDisk async;
      (c.on_write ? async.disk.write_result : async.disk.read_result) = c.result;
      // Both forms run over the same Disk, so the result set above applies whichever is chosen.
      LibOstrelNvmeBackend backend = form == Form::kSynchronous ? async.disk.Synchronous() : async.Table();
      if (form == Form::kRefused) {
        // Refuses what the case fails, at submission; completes the rest inside the call.
        backend.submit = [](void* context, const LibOstrelNvmeIo* io, LibOstrelNvmeRequest* request) {
          // The lambda captures nothing, as it must to become a C function pointer, so the Disk is
          // reached through context.
          const Disk& disk = static_cast<AsyncDisk*>(context)->disk;
          const LibOstrelNvmeResult result = io->op == LibOstrelNvmeOpRead    ? disk.read_result
                                             : io->op == LibOstrelNvmeOpWrite ? disk.write_result
                                                                               : LibOstrelNvmeResultSuccess;
          // A refused request is answered by the return value alone and isn't completed as well,
          // which would answer it twice.
          if (result != LibOstrelNvmeResultSuccess) return result;
          LibOstrelNvmeComplete(request, LibOstrelNvmeResultSuccess);
          return LibOstrelNvmeResult{LibOstrelNvmeResultSuccess};
        };
      }
      ASSERT_EQ(LibOstrelNvmeCreate(&compute_system, &kInstanceId, &backend, nullptr, &function),
                LibOstrelNvmeStatusSuccess);
      Boot();
      const uint64_t buffer = driver->pages().Take();
      const uint8_t opcode = c.on_write ? nvme::io::kWrite : nvme::io::kRead;
      // Eight blocks of 512 bytes fill one 4096-byte page.
      EXPECT_EQ(driver->Execute(1, driver->ReadWriteCommand(opcode, 8, 8, buffer)), c.expected);
      // A macro and not a helper, so that a failed ASSERT inside it ends the test itself.
      END_RUN();
    }
  }
}

TEST_F(NvmeCInterfaceTest, DurabilityPropertiesSetTheWriteCacheAndWhatAFuaWriteBecomes) {
  struct Case {
    const char* what;
    uint32_t properties;
    uint8_t volatile_write_cache;  // Identify Controller's VWC, bit 0
    int fua_writes;                // writes that reached the backend flagged FUA
    int flushes_after;             // flushes the FUA write brought
  };
  // With a volatile cache, a FUA write reaches the backend either flagged or followed by one
  // flush. Durable writes leave no volatile cache, so neither is needed and both counts stay 0.
  const Case cases[] = {
      {"a volatile cache, FUA not honoured", 0, 1, 0, 1},
      {"a volatile cache that honours FUA", LibOstrelNvmeBackendHonoursFua, 1, 1, 0},
      {"durable writes", LibOstrelNvmeBackendDurableWrites, 0, 0, 0},
  };
  for (const Case& c : cases) {
    for (const bool asynchronous : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.what << (asynchronous ? ", asynchronous" : ", synchronous"));
      HdvSimReset();
      ASSERT_EQ(HdvSimSetGuestRamSize(32ull << 20), 0);
      AsyncDisk async;
      const LibOstrelNvmeBackend backend =
          asynchronous ? async.Table(c.properties) : async.disk.Synchronous(c.properties);
      ASSERT_EQ(LibOstrelNvmeCreate(&compute_system, &kInstanceId, &backend, nullptr, &function),
                LibOstrelNvmeStatusSuccess);
      Boot();
      std::vector<uint8_t> page;
      ASSERT_EQ(driver->Identify(nvme::cns::kController, 0, page), nvme::Status::kSuccess);
      EXPECT_EQ(page[525] & 1, c.volatile_write_cache);
      const uint64_t buffer = driver->pages().Take();
      nvme::SubmissionEntry write = driver->ReadWriteCommand(nvme::io::kWrite, 16, 8, buffer);
      write.cdw12 |= 1u << 30;  // Force Unit Access
      // Taken after booting, so that only flushes brought by the FUA write are counted.
      const int flushes_before = async.disk.flushes;
      ASSERT_EQ(driver->Execute(1, write), nvme::Status::kSuccess);
      // The disk is new in each pass, so the count starts at 0 and this is the guest's one write.
      EXPECT_EQ(async.disk.writes, 1);
      EXPECT_EQ(async.disk.fua_writes, c.fua_writes);
      EXPECT_EQ(async.disk.flushes - flushes_before, c.flushes_after);
      END_RUN();
    }
  }
}

TEST_F(NvmeCInterfaceTest, FourKibBlocksAreTheNamespacesFormat) {
  Disk disk(4096, 1024);
  const LibOstrelNvmeBackend backend = disk.Synchronous();
  ASSERT_EQ(LibOstrelNvmeCreate(&compute_system, &kInstanceId, &backend, nullptr, &function), LibOstrelNvmeStatusSuccess);
  Boot();
  std::vector<uint8_t> page;
  ASSERT_EQ(driver->Identify(nvme::cns::kNamespace, 1, page), nvme::Status::kSuccess);
  uint64_t blocks = 0;
  // The namespace's size in blocks is the first 8 bytes of the Identify Namespace page.
  std::memcpy(&blocks, page.data(), sizeof blocks);
  EXPECT_EQ(blocks, 1024u);
  EXPECT_EQ(page[128 + 2], 12);  // LBA format 0: 2^12 bytes
  WriteAndReadBack(1000, 16, 4096);
  // Looks into the disk directly: a read-back through the controller would also succeed if both
  // directions scaled the LBA by the wrong block size.
  EXPECT_EQ(disk.blocks[1000 * 4096 + 1], static_cast<uint8_t>(13 + 1000));
}

TEST_F(NvmeCInterfaceTest, TheShippedFileBackendKeepsWhatTheGuestWroteInFourKibBlocks) {
  const std::string path = testing::TempDir() + "/nvme_c_interface_4k.img";
  // Removes what an earlier run may have left, so the bytes checked at the end come from this one.
  std::remove(path.c_str());
  ASSERT_EQ(LibOstrelNvmeCreateShipped(&compute_system, &kInstanceId, "file", path.c_str(), 4096, 256, nullptr, &function),
            LibOstrelNvmeStatusSuccess);
  Boot();
  std::vector<uint8_t> page;
  ASSERT_EQ(driver->Identify(nvme::cns::kNamespace, 1, page), nvme::Status::kSuccess);
  EXPECT_EQ(page[128 + 2], 12);
  WriteAndReadBack(200, 8, 4096);
  ASSERT_TRUE(driver->Shutdown());
  // Deletes the function before the file is opened again to check what it kept.
  END_RUN();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::vector<uint8_t> block(4096);
  // Block 200 starts at byte 819200, within the 1 MiB that 256 blocks of 4096 bytes make.
  ASSERT_EQ(std::fseek(file, 200 * 4096, SEEK_SET), 0);
  ASSERT_EQ(std::fread(block.data(), 1, block.size(), file), block.size());
  std::fclose(file);
  std::remove(path.c_str());
  // Block 200 is the first one written, so the pattern's index starts at 0 here too and the first
  // byte is 200.
  for (size_t i = 0; i < block.size(); ++i) ASSERT_EQ(block[i], static_cast<uint8_t>(i * 13 + 200)) << i;
}

TEST_F(NvmeCInterfaceTest, SynchronousCallsNeverExceedTheBackendsParallelism) {
  for (const uint32_t most : {1u, 4u}) {
    SCOPED_TRACE(most);
    HdvSimReset();
    ASSERT_EQ(HdvSimSetGuestRamSize(32ull << 20), 0);
    Disk disk;
    // Keeps each read in flight for at least a millisecond, so that a controller exceeding the
    // limit would be likely to show it.
    disk.slow_reads = true;
    LibOstrelNvmeBackend backend = disk.Synchronous();
    // Replaces the 0 left by Synchronous, which would have meant the interface's default.
    backend.max_parallel_calls = most;
    ASSERT_EQ(LibOstrelNvmeCreate(&compute_system, &kInstanceId, &backend, nullptr, &function),
              LibOstrelNvmeStatusSuccess);
    Boot();
    // Twelve reads in the queue (of 16 entries) at once.
    for (uint64_t i = 0; i < 12; ++i) {
      driver->Place(1, driver->ReadWriteCommand(nvme::io::kRead, i * 8, 8, driver->pages().Take()));
    }
    // Rung once after all twelve are placed, so the controller finds them together and has reason
    // to run them in parallel.
    driver->Ring(1);
    EXPECT_EQ(driver->WaitFor(1, 12).size(), 12u);
    // Only one read in flight is demanded, since how many overlap depends on scheduling. The upper
    // bound is the rule being tested.
    EXPECT_GE(disk.most_in_flight, 1);
    EXPECT_LE(disk.most_in_flight, static_cast<int>(most));
    END_RUN();
  }
}

}  // namespace
