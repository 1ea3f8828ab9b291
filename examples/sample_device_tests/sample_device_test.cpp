// The sample device's interrupts: sent only when the guest allows them, never half programmed,
// and a stop during a job ends the job without one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hdvsim.h"
#include "sample_device.h"
#include "sample_registers.h"

namespace {

using namespace std::chrono_literals;

constexpr LibOstrelGuid kInstanceId = {0x0e57d3a0, 0x7e57, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x7e}};
constexpr auto kPatience = 10s;  // far longer than any job takes; only a broken device waits it out

// Collects the device's lines; a test can wait for one, and hold the engine inside one.
class Lines {
 public:
  void Add(const std::string& line) {
    std::unique_lock lock(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
    if (!hold_at_.empty() && line.find(hold_at_) != std::string::npos) {
      held_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kPatience, [this] { return Seen(release_on_); });
    }
  }
  // Lines containing `at` block their thread until a line containing `until` arrives.
  void HoldAt(std::string at, std::string until) {
    std::lock_guard lock(mutex_);
    hold_at_ = std::move(at);
    release_on_ = std::move(until);
  }
  bool WaitFor(const std::string& text) { return WaitForAny({text}); }
  bool WaitForAny(const std::vector<std::string>& texts) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] {
      for (const std::string& text : texts) {
        if (Seen(text)) return true;
      }
      return false;
    });
  }
  bool WaitUntilHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return held_; });
  }
  std::string All() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const std::string& line : lines_) all += line + "\n";
    return all;
  }
  size_t Count(const std::string& text) {
    std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const std::string& line : lines_) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

 private:
  bool Seen(const std::string& text) const {
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string hold_at_;
  std::string release_on_;
  bool held_ = false;
};

class SampleDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LibOstrelDeleteDeviceHost();
    HdvSimReset();
    static int compute_system;
    device_ = sample::SampleDevice::Create(&compute_system, kInstanceId, [this](const std::string& l) { lines_.Add(l); });
    ASSERT_NE(device_, nullptr);
    ASSERT_TRUE(device_->Register().ok());
    instance_ = HdvSimFindDevice(device_->handle());
    ASSERT_EQ(HdvSimPowerOn(instance_), 0);
    powered_on_ = true;
    HdvSimEnumeration found{};
    ASSERT_EQ(HdvSimEnumerate(instance_, &found), 0);
    ASSERT_EQ(HdvSimProgramMsi(instance_, 0xFEE00000, 0x41), 0);
    ASSERT_EQ(HdvSimGuestRamWrite(kSource, 64, std::vector<uint8_t>(64, 0xA5).data()), 0);
  }
  void TearDown() override {
    if (powered_on_) {
      EXPECT_EQ(HdvSimPowerOff(instance_), 0);
    }
    device_.reset();
    LibOstrelDeleteDeviceHost();
    HdvSimReset();
  }

  void WriteRegister(uint64_t offset, uint32_t value) {
    ASSERT_EQ(HdvSimBarWrite(instance_, sample::kRegisterBar, offset, 4, &value), 0);
  }
  uint32_t ReadRegister(uint64_t offset) {
    uint32_t value = 0;
    EXPECT_EQ(HdvSimBarRead(instance_, sample::kRegisterBar, offset, 4, &value), 0);
    return value;
  }
  void RingCopy(uint32_t length = 64) {
    uint64_t source = kSource, destination = kDestination;
    ASSERT_EQ(HdvSimBarWrite(instance_, sample::kRegisterBar, sample::reg::kDmaSource, 8, &source), 0);
    ASSERT_EQ(HdvSimBarWrite(instance_, sample::kRegisterBar, sample::reg::kDmaDestination, 8, &destination), 0);
    WriteRegister(sample::reg::kDmaLength, length);
    WriteRegister(sample::reg::kDoorbell, sample::kCommandCopy);
  }

  static constexpr uint64_t kSource = 0x10000;
  static constexpr uint64_t kDestination = 0x20000;

  Lines lines_;
  std::unique_ptr<sample::SampleDevice> device_;
  HDV_DEVICE instance_ = nullptr;
  bool powered_on_ = false;
};

// The driver turned bus mastering off: the job may not touch guest memory, and its end may not be
// signalled either (an MSI is a memory write). It ends in error, visible to a polling driver.
TEST_F(SampleDeviceTest, NoMsiWhileBusMasteringIsOff) {
  uint32_t command = 0;
  ASSERT_EQ(HdvSimConfigRead(instance_, 0x04, &command), 0);
  ASSERT_EQ(HdvSimConfigWrite(instance_, 0x04, command & ~4u), 0);
  RingCopy();
  ASSERT_TRUE(lines_.WaitFor("job 1 failed; no MSI, bus mastering is off"));
  EXPECT_EQ(ReadRegister(sample::reg::kStatus), sample::kStatusError);
  EXPECT_EQ(HdvSimInterruptCount(), 0u);
  EXPECT_EQ(HdvSimJournalCountOf("HdvDeliverGuestInterrupt"), 0u) << "the device did not even try";
}

// The platform refuses interrupts once stop has begun. A job still running then ends with its
// result in the registers, without an MSI and without an attempt at one; stop waits for it.
TEST_F(SampleDeviceTest, AStopDuringAJobEndsItWithoutAnInterrupt) {
  lines_.HoldAt("job 1: copied", "stop: waiting for the job in flight");
  RingCopy();
  ASSERT_TRUE(lines_.WaitUntilHeld());
  std::thread power_off([this] { EXPECT_EQ(HdvSimPowerOff(instance_), 0); });
  power_off.join();
  powered_on_ = false;
  EXPECT_EQ(lines_.Count("job 1 ended after stop began: no MSI"), 1u);
  EXPECT_EQ(lines_.Count("stop: no job in flight"), 1u) << "stop returned only once the job was over";
  EXPECT_EQ(HdvSimJournalCountOf("HdvDeliverGuestInterrupt"), 0u);
  const sample::SampleDevice::Observed seen = device_->observed();
  EXPECT_EQ(seen.jobs_finished, 1u);
  EXPECT_EQ(seen.interrupts_sent, 0u);
}

// A reboot enumerates the function afresh and finds the same BARs, whether the simulator answers
// the guest's BAR writes itself or forwards them to the device (which then holds the assigned
// addresses until its stop puts the sizing masks back); the device works in the new boot.
TEST_F(SampleDeviceTest, ARebootFindsTheSameFunctionInBothBarModes) {
  int job = 0;
  for (const int32_t forward : {1, 0}) {
    ASSERT_EQ(HdvSimSetBarForwarding(instance_, forward), 0);
    HdvSimEnumeration before{};
    ASSERT_EQ(HdvSimEnumerate(instance_, &before), 0) << "forward " << forward;
    ASSERT_EQ(HdvSimPowerOff(instance_), 0);
    powered_on_ = false;
    ASSERT_EQ(HdvSimPowerOn(instance_), 0) << "forward " << forward;
    powered_on_ = true;
    HdvSimEnumeration after{};
    ASSERT_EQ(HdvSimEnumerate(instance_, &after), 0) << "forward " << forward;
    EXPECT_EQ(after.bars[sample::kRegisterBar].size, sample::kRegisterBarSize) << "forward " << forward;
    EXPECT_EQ(after.bars[sample::kWindowBar].size, sample::kWindowBarSize) << "forward " << forward;
    EXPECT_TRUE(after.bars[sample::kWindowBar].prefetchable) << "forward " << forward;
    ASSERT_EQ(HdvSimProgramMsi(instance_, 0xFEE00000, 0x41), 0);
    RingCopy();
    EXPECT_TRUE(lines_.WaitFor("job " + std::to_string(++job) + " done; MSI sent")) << "forward " << forward;
  }
  EXPECT_EQ(HdvSimInterruptCount(), 2u);
}

// A guest reprogramming MSI round after round while jobs end: each interrupt that arrives is one
// round's message whole, never one round's address with another's data, and none arrives while
// MSI is disabled. Every round's message is its own, so a mix cannot pass for a whole one.
TEST_F(SampleDeviceTest, InterruptsCarryOneWholeProgrammedMessage) {
  constexpr uint64_t kBase = 0xFEE00000;
  const auto address_of = [](uint64_t round) { return (round % 2) << 32 | (kBase + (round << 4)); };
  const auto data_of = [](uint64_t round) { return static_cast<uint32_t>(0x41 + round); };
  std::atomic<bool> done{false};
  std::thread reprogram([&] {
    for (uint64_t round = 1; !done && round < 0xE000; ++round) {
      EXPECT_EQ(HdvSimProgramMsi(instance_, address_of(round), data_of(round)), 0);
    }
  });
  constexpr int kJobs = 40;
  for (int job = 1; job <= kJobs; ++job) {
    RingCopy();
    // Each job ends in one of these lines; the next doorbell needs the engine free.
    const std::string prefix = "job " + std::to_string(job);
    const bool ended = lines_.WaitForAny({prefix + " done; MSI sent", prefix + " done; no MSI"});
    EXPECT_TRUE(ended) << prefix << "; the device said:\n" << lines_.All();
    if (!ended) break;
    // The engine clears busy before it writes the line; a device that never does fails here.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    bool busy = true;
    while ((busy = ReadRegister(sample::reg::kStatus) == sample::kStatusBusy) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_FALSE(busy) << prefix << " ended but the engine stayed busy";
    if (busy) break;
  }
  done = true;
  reprogram.join();
  const uint32_t count = HdvSimInterruptCount();
  EXPECT_EQ(count, device_->observed().interrupts_sent);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t address = 0;
    uint32_t data = 0;
    ASSERT_EQ(HdvSimInterruptAt(i, nullptr, &address, &data), 0);
    const uint64_t round = ((address & 0xFFFFFFFF) - kBase) >> 4;
    EXPECT_TRUE(address == address_of(round) && data == data_of(round))
        << "interrupt " << i << ": 0x" << std::hex << address << " / 0x" << data;
  }
}

}  // namespace
