// The crash test: a guest workload that writes with many commands in flight, flushes and writes
// commit blocks with FUA, then loses power; everything the controller told the guest was
// durable is on the medium, and a second boot over it reads it back.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "power_loss_backend.h"
#include "random_bytes.h"
#include "sim_nvme_fixture.h"

namespace nvme_test {
namespace {

namespace io = nvme::io;

constexpr uint64_t kBlocks = 1 << 16;    // 32 MiB
constexpr uint32_t kWriteBlocks = 8;     // each data write: 4 KiB
constexpr uint32_t kWritesPerRound = 48;  // in flight together on two queues of 64
constexpr uint32_t kFuaBit = 1u << 30;

class PowerLoss : public SimNvmeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {}

  void Boot() {
    auto storage = std::make_unique<PowerLossBackend>(medium, kBlocks, GetParam());
    backend = storage.get();
    Start(std::move(storage));
    EnableWithQueues(2);
  }

  // Writes `data` at `lba` on a queue, placed but not rung; answers the command's ID.
  uint16_t PlaceWrite(uint16_t queue, uint64_t lba, const std::vector<uint8_t>& data, bool fua = false) {
    const uint64_t buffer = driver->pages().Take(static_cast<uint32_t>(data.size() / nvme::kPageSize) + 1);
    bus->RamWrite(buffer, data.data(), static_cast<uint32_t>(data.size()));
    SubmissionEntry entry = driver->ReadWriteCommand(io::kWrite, lba, static_cast<uint32_t>(data.size() / 512), buffer);
    if (fua) entry.cdw12 |= kFuaBit;
    return driver->Place(queue, entry);
  }
  // Waits for `count` successful completions of a queue.
  void Complete(uint16_t queue, size_t count) {
    const auto completions = driver->WaitFor(queue, count);
    ASSERT_EQ(completions.size(), count);
    for (const auto& completion : completions) ASSERT_EQ(nvme::DecodeStatus(completion.status), nvme::Status::kSuccess);
  }

  std::shared_ptr<PowerLossBackend::Medium> medium = std::make_shared<PowerLossBackend::Medium>();
  PowerLossBackend* backend = nullptr;
  std::map<uint64_t, std::vector<uint8_t>> durable;  // what the guest was told is durable, by LBA
};

TEST_P(PowerLoss, NothingTheGuestWasToldIsDurableIsMissing) {
  Boot();
  uint64_t next_lba = 0;
  uint32_t seed = 1;
  // Rounds as a journal commits: data writes in flight together, a Flush once they completed,
  // then the commit block with FUA.
  for (int round = 0; round < 4; ++round) {
    std::map<uint64_t, std::vector<uint8_t>> completed;
    for (uint32_t i = 0; i < kWritesPerRound; ++i) {
      const uint16_t queue = static_cast<uint16_t>(1 + i % 2);
      auto data = RandomBytes(kWriteBlocks * 512, seed++);
      PlaceWrite(queue, next_lba, data);
      completed[next_lba] = std::move(data);
      next_lba += kWriteBlocks;
    }
    driver->Ring(1);
    driver->Ring(2);
    Complete(1, kWritesPerRound / 2);
    Complete(2, kWritesPerRound / 2);
    ASSERT_EQ(driver->Execute(1, Command(io::kFlush, 1)), nvme::Status::kSuccess);
    durable.merge(completed);  // a completed Flush covers every write completed before it

    auto commit = RandomBytes(512, seed++);
    PlaceWrite(2, 60000 + static_cast<uint64_t>(round), commit, true);
    driver->Ring(2);
    Complete(2, 1);
    durable[60000 + static_cast<uint64_t>(round)] = std::move(commit);
  }
  // Writes that completed with no flush after them: the guest was promised nothing of them.
  std::vector<uint64_t> unsynced;
  for (uint32_t i = 0; i < 16; ++i) {
    PlaceWrite(1, next_lba, RandomBytes(kWriteBlocks * 512, seed++));
    unsynced.push_back(next_lba);
    next_lba += kWriteBlocks;
  }
  driver->Ring(1);
  Complete(1, 16);

  // The power goes at once: no shutdown, no flush, the process's state gone with it.
  backend->PowerLoss();
  Finish();

  {
    std::lock_guard lock(medium->mutex);
    for (const auto& [lba, data] : durable) {
      for (uint32_t b = 0; b < data.size() / 512; ++b) {
        const auto stored = medium->blocks.find(lba + b);
        ASSERT_NE(stored, medium->blocks.end()) << "block " << lba + b << " was told durable and is missing";
        ASSERT_EQ(std::memcmp(stored->second.data(), data.data() + b * 512, 512), 0) << "block " << lba + b;
      }
    }
    // The power loss is real: the unsynced writes, never flushed, are gone.
    for (const uint64_t lba : unsynced) EXPECT_EQ(medium->blocks.count(lba), 0u) << lba;
  }

  // A second boot over what survived reads it back through the guest.
  Boot();
  for (const auto& [lba, data] : durable) {
    const uint64_t target = driver->pages().Take(2);
    ASSERT_EQ(driver->Execute(1, driver->ReadWriteCommand(io::kRead, lba, static_cast<uint32_t>(data.size() / 512), target)),
              nvme::Status::kSuccess);
    std::vector<uint8_t> back(data.size());
    bus->RamRead(target, back.data(), static_cast<uint32_t>(back.size()));
    ASSERT_EQ(back, data) << "LBA " << lba << " after the second boot";
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, PowerLoss, ::testing::Values(false, true),
                         [](const auto& test) { return test.param ? "HonouringFua" : "FlushingAfterFua"; });

}  // namespace
}  // namespace nvme_test
