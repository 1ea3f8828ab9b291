// Every request the controller submits is followed by an Unplug before its pass ends, the next
// request of a command whose first one ended inside Unplug too, so a backend that gathers
// submissions until Unplug never holds one that nothing will send.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_machine.h"
#include "gathering_backend.h"
#include "manual_backend.h"
#include "nvme_driver.h"

namespace nvme_test {
namespace {

namespace io = nvme::io;
using nvme::StorageOperation;

constexpr uint32_t kFua = 1u << 30;
constexpr uint32_t kDeallocateAttribute = 1u << 2;

struct FollowUpCase {
  const char* name;
  std::vector<StorageOperation> requests;  // what the one command sends, in order
};

class UnpluggedSubmissions : public ::testing::TestWithParam<FollowUpCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(driver.Enable());
    ASSERT_EQ(driver.CreateQueuePair(1, 16, 1), Status::kSuccess);
  }
  void TearDown() override { backend.Unplug(); }  // sends what a failing controller left, so it can be destroyed

  // A FUA write, which a storage that does not honour FUA follows with a flush.
  SubmissionEntry FuaWrite() {
    SubmissionEntry entry = driver.ReadWriteCommand(io::kWrite, 40, 2, driver.pages().Take());
    entry.cdw12 |= kFua;
    return entry;
  }
  // A deallocation of three ranges, one request each.
  SubmissionEntry Deallocation() {
    uint8_t list[48] = {};
    for (uint32_t i = 0; i < 3; ++i) {
      const uint32_t blocks = 8;
      const uint64_t first = 100 * (i + 1);
      std::memcpy(list + 16 * i + 4, &blocks, 4);
      std::memcpy(list + 16 * i + 8, &first, 8);
    }
    const uint64_t page = driver.pages().Take();
    machine.RamWrite(page, list, sizeof list);
    SubmissionEntry entry = Command(io::kDatasetManagement, 1, 2, kDeallocateAttribute);
    entry.prp1 = page;
    return entry;
  }

  static nvme::StorageProperties WithoutFua() {
    nvme::StorageProperties properties = CachedDisk();
    properties.honours_fua = false;
    return properties;
  }

  GatheringBackend backend{WithoutFua()};
  CoreMachine machine{CoreMachine::Options{.backend = &backend}};
  NvmeDriver driver{machine};
};

TEST_P(UnpluggedSubmissions, ACommandsNextRequestIsSentInTheSamePass) {
  const FollowUpCase& c = GetParam();
  driver.Place(1, c.requests.front() == StorageOperation::kWrite ? FuaWrite() : Deallocation());
  driver.Ring(1);  // one pass over the queues, as the worker runs for a doorbell
  EXPECT_EQ(backend.held(), 0u) << "a request waits for an Unplug that no pass will make";
  EXPECT_EQ(backend.operations(), c.requests);
  // Consumed without ringing the completion doorbell, which would run another pass.
  const auto completion = driver.Consume(1);
  ASSERT_TRUE(completion.has_value()) << "the command completes in the pass that rang it";
  EXPECT_EQ(nvme::DecodeStatus(completion->status), Status::kSuccess);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnpluggedSubmissions,
    ::testing::Values(FollowUpCase{"TheFlushAfterAFuaWrite", {StorageOperation::kWrite, StorageOperation::kFlush}},
                      FollowUpCase{"ADeallocationsNextRanges",
                                   {StorageOperation::kDeallocate, StorageOperation::kDeallocate,
                                    StorageOperation::kDeallocate}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace nvme_test
