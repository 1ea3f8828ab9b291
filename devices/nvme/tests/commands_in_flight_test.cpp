// The controller over an asynchronous backend: commands in flight as deep as the queues go,
// completions in the order the storage ends them, completion slots reserved at fetch, commands
// of a deleted queue or a reset dropped, a shutdown that waits for them.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core_machine.h"
#include "manual_backend.h"
#include "nvme_driver.h"
#include "registers.h"

namespace nvme_test {
namespace {

namespace io = nvme::io;
namespace reg = nvme::reg;
using nvme::StorageOperation;
using nvme::StorageResult;

class CommandsInFlight : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(driver.Enable());
    ASSERT_EQ(driver.CreateQueuePair(1, 16, 1), Status::kSuccess);
  }
  // Places `count` one-block reads, each into a page of its own, and rings once.
  std::vector<uint64_t> PlaceReads(uint32_t count, uint64_t first_lba = 0) {
    std::vector<uint64_t> pages;
    for (uint32_t i = 0; i < count; ++i) {
      pages.push_back(driver.pages().Take());
      ids.push_back(driver.Place(1, driver.ReadWriteCommand(io::kRead, first_lba + i, 1, pages.back())));
    }
    driver.Ring(1);
    return pages;
  }
  // The completions posted since the last look.
  std::vector<CompletionEntry> Reaped() {
    machine.RunUntilIdle();
    std::vector<CompletionEntry> reaped;
    while (const auto completion = driver.Reap(1)) reaped.push_back(*completion);
    return reaped;
  }

  std::vector<uint16_t> ids;  // of the commands placed, in order
  ManualBackend backend{CachedDisk()};
  CoreMachine machine{CoreMachine::Options{.backend = &backend}};
  NvmeDriver driver{machine};
};

TEST_F(CommandsInFlight, AsManyAsTheQueueHoldsCompletingInTheOrderTheStorageEndsThem) {
  const std::vector<uint64_t> pages = PlaceReads(15);  // a queue of 16 holds 15
  ASSERT_EQ(backend.out(), 15u) << "every command is at the storage at once";
  EXPECT_TRUE(Reaped().empty());
  // Ended last to first: each completion comes as its request ends, not in submission order.
  for (int i = 14; i >= 0; --i) {
    backend.End(static_cast<size_t>(i), StorageResult::kOk, static_cast<uint8_t>(0x40 + i));
    const auto reaped = Reaped();
    ASSERT_EQ(reaped.size(), 1u) << i;
    EXPECT_EQ(reaped[0].command_id, ids[static_cast<size_t>(i)]) << "the command whose request ended";
    EXPECT_EQ(nvme::DecodeStatus(reaped[0].status), Status::kSuccess);
    uint8_t byte = 0;
    machine.RamRead(pages[static_cast<size_t>(i)] + 511, &byte, 1);
    EXPECT_EQ(byte, 0x40 + i) << "the data reached the command's own buffer";
  }
}

TEST_F(CommandsInFlight, EachCommandInFlightHoldsACompletionSlot) {
  ASSERT_EQ(driver.CreateQueuePair(2, 4, 1), Status::kSuccess);  // rings of 4: 3 entries at most
  const auto read = [&] { return driver.ReadWriteCommand(io::kRead, 0, 1, driver.pages().Take()); };
  for (int i = 0; i < 3; ++i) driver.Place(2, read());
  driver.Ring(2);
  ASSERT_EQ(backend.out(), 3u);
  backend.End(0);
  machine.RunUntilIdle();
  // One completion posted and two promised fill the completion queue: a fourth command, which
  // the submission queue has room for again, waits until the guest consumes a completion.
  driver.Place(2, read());
  driver.Ring(2);
  EXPECT_EQ(backend.out(), 2u) << "fetched with no completion slot left for it";
  ASSERT_TRUE(driver.Reap(2).has_value());  // moves the head and rings
  EXPECT_EQ(backend.out(), 3u) << "the slot it freed lets the command in";
  backend.EndAll();
  machine.RunUntilIdle();
  EXPECT_EQ(driver.WaitFor(2, 3).size(), 3u);
  EXPECT_FALSE(driver.Reap(2).has_value()) << "no entry overwrote another";
}

TEST_F(CommandsInFlight, ADeletedQueuesCommandsAreDroppedWhenTheStorageEndsThem) {
  PlaceReads(3);
  ASSERT_EQ(backend.out(), 3u);
  ASSERT_EQ(driver.DeleteQueuePair(1), Status::kSuccess);
  backend.EndAll();
  machine.RunUntilIdle();
  ASSERT_EQ(driver.CreateQueuePair(1, 16, 1), Status::kSuccess);
  EXPECT_TRUE(Reaped().empty()) << "nothing of the old queue reaches the new one";
  PlaceReads(2);
  backend.EndAll();
  EXPECT_EQ(Reaped().size(), 2u) << "the controller goes on with its slots";
}

TEST_F(CommandsInFlight, ShutdownWaitsForTheCommandsInFlightThenFlushes) {
  PlaceReads(2);
  backend.ClearSeen();
  machine.Write32(reg::kCc, machine.Read32(reg::kCc) | 1u << reg::kCcShnShift);
  const auto shutdown_state = [&] { return machine.Read32(reg::kCsts) & reg::kCstsShstMask; };
  EXPECT_EQ(shutdown_state(), 1u << reg::kCstsShstShift) << "occurring";
  EXPECT_TRUE(backend.seen().empty()) << "no flush while commands are in flight";
  backend.End(0);
  machine.RunUntilIdle();
  EXPECT_TRUE(backend.seen().empty());
  backend.End(0);
  machine.RunUntilIdle();
  ASSERT_EQ(backend.seen(), (std::vector<ManualBackend::Seen>{{StorageOperation::kFlush}}));
  EXPECT_EQ(shutdown_state(), 1u << reg::kCstsShstShift) << "still occurring until the flush ends";
  backend.End(0);
  EXPECT_EQ(shutdown_state(), reg::kCstsShutdownComplete);
  EXPECT_EQ(machine.controller().shutdowns(), 1u);
}

TEST_F(CommandsInFlight, AResetWaitsForTheStorageToEndEveryRequestAndPostsNone) {
  PlaceReads(4);
  ASSERT_EQ(backend.out(), 4u);
  const uint64_t cq = driver.queue(1).cq_base;
  std::thread disabling([&] { machine.Write32(reg::kCc, 0); });
  // The reset returns only once the requests, which use the controller's buffers, have ended.
  backend.EndAll();
  disabling.join();
  EXPECT_EQ(machine.controller().commands_in_flight(), 0u);
  std::vector<uint8_t> ring(16 * 16);
  machine.RamRead(cq, ring.data(), static_cast<uint32_t>(ring.size()));
  EXPECT_TRUE(std::all_of(ring.begin(), ring.end(), [](uint8_t b) { return b == 0; })) << "no completion posted";
}

}  // namespace
}  // namespace nvme_test
