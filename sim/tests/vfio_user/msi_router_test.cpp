// MSI delivery to a vfio-user client: the vector the data selects under multiple-message
// enable, and the interrupts refused (and counted) because the guest did not allow them.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>

#include "core/hresults.h"
#include "pci/pci_config_layout.h"
#include "vfio_user/msi_router.h"

namespace hdvsim::vfio_user {
namespace {

constexpr uint32_t kCap = 0x40;
constexpr uint64_t kAddress = 0xFEE01000;

// A router for a 64-bit capability offering `vectors`, with an eventfd on each vector.
class MsiRouterTest : public ::testing::Test {
 public:
  void Offer(uint32_t vectors) {
    router_.SetCapability({kCap, true, vectors});
    std::vector<UniqueFd> fds;
    raw_.clear();
    for (uint32_t i = 0; i < vectors; ++i) {
      fds.emplace_back(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      raw_.push_back(fds.back().get());
    }
    ASSERT_EQ(router_.AssignEventfds(0, vectors, std::move(fds)), 0u);
  }
  // What the guest's driver writes: Bus Master, the address, the data, then enable.
  void Program(uint16_t data, uint32_t multiple_enable_log2, uint16_t command = pci::kCommandBusMaster) {
    router_.ObserveConfigWrite(pci::kCommandStatus, command);
    router_.ObserveConfigWrite(kCap + pci::kMsiAddressLow, static_cast<uint32_t>(kAddress));
    router_.ObserveConfigWrite(kCap + pci::kMsiAddressHigh, 0);
    router_.ObserveConfigWrite(kCap + pci::kMsiData64, data);
    const uint32_t control = pci::kMsiControlEnable | pci::kMsiControl64Bit | (multiple_enable_log2 << 4);
    router_.ObserveConfigWrite(kCap, control << 16 | 0x05);
  }
  // Which vectors were signalled since the last look (-1: none).
  int Signalled() {
    int which = -1;
    for (size_t i = 0; i < raw_.size(); ++i) {
      uint64_t count = 0;
      if (::read(raw_[i], &count, sizeof(count)) == sizeof(count)) {
        EXPECT_EQ(which, -1) << "more than one vector signalled";
        which = static_cast<int>(i);
      }
    }
    return which;
  }

  MsiRouter router_;
  std::vector<int> raw_;
};

TEST_F(MsiRouterTest, TheDataSelectsTheVectorWithinTheEnabledMessages) {
  const struct {
    uint32_t offered;
    uint32_t enabled_log2;
    uint16_t programmed;
    uint32_t sent;
    int vector;  // -1: refused
  } cases[] = {
      {1, 0, 0x41, 0x41, 0},
      {1, 0, 0x41, 0x40, -1},   // one message: the data must be exactly what was programmed
      {4, 2, 0x40, 0x43, 3},
      {4, 2, 0x40, 0x44, -1},   // outside the four messages
      {4, 1, 0x40, 0x41, 1},    // the guest enabled two of the four
      {4, 1, 0x40, 0x42, -1},
      {8, 3, 0x20, 0x27, 7},
      {2, 3, 0x20, 0x21, 1},    // enabling more than offered gets what is offered
      {2, 3, 0x20, 0x22, -1},
      {32, 5, 0x00, 0x1F, 31},
      {1, 0, 0x41, 0x10041, -1}, // MSI data is 16 bits
  };
  for (const auto& c : cases) {
    Offer(c.offered);
    Program(c.programmed, c.enabled_log2);
    const HRESULT hr = router_.Deliver(kAddress, c.sent);
    EXPECT_EQ(Signalled(), c.vector) << "offered " << c.offered << ", data 0x" << std::hex << c.sent;
    EXPECT_EQ(Failed(hr), c.vector < 0) << std::hex << c.sent;
  }
}

TEST_F(MsiRouterTest, InterruptsTheGuestDidNotAllowAreRefusedAndCounted) {
  Offer(1);
  const struct {
    const char* what;
    void (*arrange)(MsiRouterTest&);
    uint64_t address;
    HRESULT expected;
  } cases[] = {
      {"Bus Master off", [](MsiRouterTest& t) { t.Program(0x41, 0, pci::kCommandMemorySpace); }, kAddress,
       kAccessDenied},
      {"MSI never enabled", [](MsiRouterTest& t) { t.router_.ResetProgramming();
         t.router_.ObserveConfigWrite(pci::kCommandStatus, pci::kCommandBusMaster); }, 0, kInvalidArg},
      {"an address not programmed", [](MsiRouterTest& t) { t.Program(0x41, 0); }, kAddress + 0x10, kInvalidArg},
      {"an address above 4 GiB with the same low half", [](MsiRouterTest& t) { t.Program(0x41, 0); },
       kAddress | (1ull << 32), kInvalidArg},
      {"MSI disabled again", [](MsiRouterTest& t) { t.Program(0x41, 0);
         t.router_.ObserveConfigWrite(kCap, uint32_t{pci::kMsiControl64Bit} << 16 | 0x05); }, kAddress, kInvalidArg},
      {"after a reset", [](MsiRouterTest& t) { t.Program(0x41, 0); t.router_.ResetProgramming(); }, kAddress,
       kAccessDenied},
      {"the eventfd taken away", [](MsiRouterTest& t) { t.Program(0x41, 0); t.router_.ReleaseEventfds(); }, kAddress,
       kNotReady},
  };
  uint32_t refused = 0;
  for (const auto& c : cases) {
    c.arrange(*this);
    EXPECT_EQ(router_.Deliver(c.address, 0x41), c.expected) << c.what;
    EXPECT_EQ(Signalled(), -1) << c.what;
    EXPECT_EQ(router_.counts().refused, ++refused) << c.what;
  }
  EXPECT_EQ(router_.counts().delivered, 0u);
}

TEST_F(MsiRouterTest, A32BitCapabilityKeepsItsDataInTheThirdDword) {
  router_.SetCapability({kCap, false, 1});
  std::vector<UniqueFd> fds;
  fds.emplace_back(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  raw_ = {fds.back().get()};
  ASSERT_EQ(router_.AssignEventfds(0, 1, std::move(fds)), 0u);
  router_.ObserveConfigWrite(pci::kCommandStatus, pci::kCommandBusMaster);
  router_.ObserveConfigWrite(kCap + pci::kMsiAddressLow, static_cast<uint32_t>(kAddress));
  router_.ObserveConfigWrite(kCap + pci::kMsiData32, 0x55);
  router_.ObserveConfigWrite(kCap, uint32_t{pci::kMsiControlEnable} << 16 | 0x05);
  EXPECT_EQ(router_.Deliver(kAddress, 0x55), kOk);
  EXPECT_EQ(Signalled(), 0);
}

TEST_F(MsiRouterTest, EventfdsAreAssignedOnlyInsideTheOfferedVectors) {
  router_.SetCapability({kCap, true, 4});
  std::vector<UniqueFd> two;
  two.emplace_back(::eventfd(0, EFD_CLOEXEC));
  two.emplace_back(::eventfd(0, EFD_CLOEXEC));
  EXPECT_EQ(router_.AssignEventfds(3, 2, std::move(two)), static_cast<uint32_t>(EINVAL));
  std::vector<UniqueFd> one;
  one.emplace_back(::eventfd(0, EFD_CLOEXEC));
  EXPECT_EQ(router_.AssignEventfds(0, 2, std::move(one)), static_cast<uint32_t>(EINVAL)) << "count and descriptors differ";
  EXPECT_EQ(router_.AssignEventfds(0xFFFFFFFF, 2, {}), static_cast<uint32_t>(EINVAL));
  EXPECT_EQ(router_.AssignEventfds(2, 2, {}), 0u) << "no descriptors: the vectors lose theirs";
}

}  // namespace
}  // namespace hdvsim::vfio_user
