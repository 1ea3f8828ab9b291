// Doorbells: registration rules and which guest writes ring them.
#include <memory>

#include "support/sim_fixture.h"

namespace hdvsim::testing {
namespace {

constexpr uint64_t kAnyValue = HDV_DOORBELL_FLAG_TRIGGER_ANY_VALUE;

class DoorbellTest : public SimTest {
 protected:
  HRESULT Register(uint32_t bar, uint64_t offset, uint64_t value, uint64_t flags) {
    return HdvRegisterDoorbell(device_, static_cast<HDV_PCI_BAR_SELECTOR>(bar), offset, value, flags, event_.handle());
  }
  HRESULT Write(uint32_t bar, uint64_t offset, uint32_t length, uint64_t value) {
    return HdvSimBarWrite(device_, bar, offset, length, &value);
  }
  TestEvent event_;
};

TEST_F(DoorbellTest, WhichWritesRing) {
  struct Case {
    const char* name;
    uint64_t trigger, flags;
    uint64_t offset;
    uint32_t length;
    uint64_t value;
    bool rings;
  };
  const Case cases[] = {
      {"dword of the value", 7, HDV_DOORBELL_FLAG_TRIGGER_SIZE_DWORD, 0x40, 4, 7, true},
      {"dword of another value", 7, HDV_DOORBELL_FLAG_TRIGGER_SIZE_DWORD, 0x40, 4, 8, false},
      {"word where a dword is asked", 7, HDV_DOORBELL_FLAG_TRIGGER_SIZE_DWORD, 0x40, 2, 7, false},
      {"another offset", 7, HDV_DOORBELL_FLAG_TRIGGER_SIZE_DWORD, 0x44, 4, 7, false},
      {"any value, dword", 0, HDV_DOORBELL_FLAG_TRIGGER_SIZE_DWORD | kAnyValue, 0x40, 4, 0x99, true},
      {"any size, the value", 5, HDV_DOORBELL_FLAG_TRIGGER_SIZE_ANY, 0x40, 1, 5, true},
      {"any size, qword of the value", 5, HDV_DOORBELL_FLAG_TRIGGER_SIZE_ANY, 0x40, 8, 5, true},
      {"any size and value", 0, kAnyValue, 0x40, 2, 0xBEEF, true},
      {"qword", 0x1122334455667788ull, HDV_DOORBELL_FLAG_TRIGGER_SIZE_QWORD, 0x40, 8, 0x1122334455667788ull, true},
      {"byte", 0xAB, HDV_DOORBELL_FLAG_TRIGGER_SIZE_BYTE, 0x40, 1, 0xAB, true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Register(1, 0x40, c.trigger, c.flags), HDV_S_OK) << c.name;
    const size_t intercepted = fake_.Writes().size();
    ASSERT_EQ(Write(1, c.offset, c.length, c.value), HDV_S_OK) << c.name;
    EXPECT_EQ(event_.TakeSignal(), c.rings) << c.name;
    EXPECT_EQ(fake_.Writes().size(), intercepted + (c.rings ? 0 : 1)) << c.name << ": a ring is not forwarded";
    ASSERT_EQ(HdvUnregisterDoorbell(device_, HDV_PCI_BAR1, 0x40, c.trigger, c.flags), HDV_S_OK) << c.name;
  }
}

TEST_F(DoorbellTest, ReadsNeverRing) {
  ASSERT_EQ(Register(0, 0, 0, kAnyValue), HDV_S_OK);
  uint32_t data = 0;
  ASSERT_EQ(HdvSimBarRead(device_, 0, 0, 4, &data), HDV_S_OK);
  EXPECT_FALSE(event_.TakeSignal());
}

TEST_F(DoorbellTest, RegistrationRules) {
  ASSERT_EQ(Register(0, 0x10, 1, HDV_DOORBELL_FLAG_TRIGGER_SIZE_DWORD), HDV_S_OK);
  EXPECT_EQ(Register(0, 0x10, 1, HDV_DOORBELL_FLAG_TRIGGER_SIZE_DWORD), HDV_E_ALREADY_EXISTS);
  EXPECT_EQ(Register(0, 0x10, 2, HDV_DOORBELL_FLAG_TRIGGER_SIZE_DWORD), HDV_S_OK) << "another value";
  EXPECT_EQ(Register(6, 0, 0, 0), HDV_E_INVALIDARG) << "BAR 6";
  EXPECT_EQ(Register(0, 0, 0, 5), HDV_E_INVALIDARG) << "size code 5";
  EXPECT_EQ(Register(0, 0, 0, 0x40000000ull), HDV_E_INVALIDARG) << "unknown flag";
  EXPECT_EQ(Register(0, 0, 0x100, HDV_DOORBELL_FLAG_TRIGGER_SIZE_BYTE), HDV_E_INVALIDARG) << "value over a byte";
  EXPECT_EQ(Register(0, 0, 0x100, HDV_DOORBELL_FLAG_TRIGGER_SIZE_BYTE | kAnyValue), HDV_S_OK);
  EXPECT_EQ(HdvRegisterDoorbell(nullptr, HDV_PCI_BAR0, 0, 0, 0, event_.handle()), HDV_E_HANDLE);
  EXPECT_EQ(HdvSimDoorbellCount(device_), 3u);

  EXPECT_EQ(HdvUnregisterDoorbell(device_, HDV_PCI_BAR0, 0x10, 1, HDV_DOORBELL_FLAG_TRIGGER_SIZE_WORD), HDV_E_NOT_FOUND)
      << "the tuple must match in full";
  EXPECT_EQ(HdvUnregisterDoorbell(device_, HDV_PCI_BAR0, 0x10, 1, HDV_DOORBELL_FLAG_TRIGGER_SIZE_DWORD), HDV_S_OK);
  EXPECT_EQ(HdvUnregisterDoorbell(device_, HDV_PCI_BAR0, 0x10, 1, HDV_DOORBELL_FLAG_TRIGGER_SIZE_DWORD),
            HDV_E_NOT_FOUND);
  EXPECT_EQ(HdvSimDoorbellCount(device_), 2u);
}

// Only an event is taken: a section's handle, a closed handle or a made-up value is refused.
TEST_F(DoorbellTest, OnlyAnEventIsTakenAsADoorbellsEvent) {
  TestSection section(HDV_PAGE_SIZE);
  auto closed = std::make_unique<TestEvent>();
  const HDV_HANDLE_T closed_value = closed->handle();
  closed.reset();
  const struct {
    const char* name;
    HDV_HANDLE_T event;
  } cases[] = {
    {"no event", nullptr},
    {"a section", section.handle()},
    {"a closed event", closed_value},
    {"a made-up value", reinterpret_cast<HDV_HANDLE_T>(intptr_t{0x7654})},
#if !defined(_WIN32)
    {"standard output", reinterpret_cast<HDV_HANDLE_T>(intptr_t{1})},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HdvRegisterDoorbell(device_, HDV_PCI_BAR0, 0, 0, 0, c.event), HDV_E_HANDLE) << c.name;
  }
  EXPECT_EQ(HdvSimDoorbellCount(device_), 0u);
  uint64_t ring = 1;
  ASSERT_EQ(HdvSimBarWrite(device_, 0, 0, 8, &ring), HDV_S_OK);
  EXPECT_EQ(section.bytes()[0], 0) << "the section was not written as an event";
}

// The simulator rings its own duplicate: the device may close its handle after registering, and
// a handle value reused by something else never receives the ring.
TEST_F(DoorbellTest, ARingReachesTheRegisteredEventAfterTheDeviceClosedItsHandle) {
  auto registered = std::make_unique<TestEvent>();
  TestEvent watcher(registered->DuplicateHandle());
  ASSERT_EQ(HdvRegisterDoorbell(device_, HDV_PCI_BAR0, 0x10, 0, kAnyValue, registered->handle()), HDV_S_OK);
  registered.reset();
  TestSection reuser(HDV_PAGE_SIZE);  // on Linux it takes the closed descriptor's number
  ASSERT_EQ(Write(0, 0x10, 4, 7), HDV_S_OK);
  EXPECT_TRUE(watcher.TakeSignal());
  EXPECT_EQ(reuser.bytes()[0], 0) << "the reused handle was not written";
  EXPECT_TRUE(fake_.Writes().empty()) << "a ring is not intercepted";
}

TEST_F(DoorbellTest, OnceBarSizesAreKnownADoorbellMustFitTheBar) {
  LearnBars({0xFFFFF000, 0, 0, 0, 0, 0});
  EXPECT_EQ(Register(0, 0xFFC, 0, HDV_DOORBELL_FLAG_TRIGGER_SIZE_DWORD), HDV_S_OK);
  EXPECT_EQ(Register(0, 0xFFD, 0, HDV_DOORBELL_FLAG_TRIGGER_SIZE_DWORD), HDV_E_INVALIDARG);
  EXPECT_EQ(Register(1, 0, 0, 0), HDV_E_INVALIDARG) << "unimplemented BAR";
}

TEST_F(DoorbellTest, ASectionBackedRangeTakesPrecedence) {
  TestSection section(HDV_PAGE_SIZE);
  ASSERT_EQ(MapFirstPage(section.handle()), HDV_S_OK);
  ASSERT_EQ(Register(0, 0x8, 0, kAnyValue), HDV_S_OK);
  ASSERT_EQ(Write(0, 0x8, 4, 0x55), HDV_S_OK);
  EXPECT_FALSE(event_.TakeSignal());
  EXPECT_EQ(section.bytes()[8], 0x55);
}

}  // namespace
}  // namespace hdvsim::testing
