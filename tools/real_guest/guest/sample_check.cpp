// Runs inside the real guest, as root, with no driver bound to the sample device: finds the
// function through sysfs, checks what the kernel enumerated, uses its registers and its BAR 2
// window, and runs DMA copies between two locked pages by their physical addresses.
// Prints one "check:" line per check and exits 0 only if every check held. With --bench it
// also times 32-bit accesses to its own RAM, to the BAR 2 window (a section-backed range) and
// to an intercepted register, one "bench: access ..." line each.
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "access_timing.h"
#include "check.h"
#include "pci_sysfs.h"
#include "sample_contract.h"
#include "sample_registers.h"

namespace {

using real_guest::PciFunction;

using real_guest::Check;

// Configuration-space offsets and bits of any PCI function.
constexpr uint32_t kCommand = 0x04;
constexpr uint16_t kCommandMemory = 1u << 1;
constexpr uint16_t kCommandBusMaster = 1u << 2;
constexpr uint32_t kStatus = 0x06;
constexpr uint8_t kStatusCapabilityList = 1u << 4;
constexpr uint32_t kCapabilityPointer = 0x34;
constexpr uint8_t kMsiCapabilityId = 0x05;

// Linux's resource flags, as /sys/.../resource prints them.
constexpr uint64_t kResourceMemory = 0x200;
constexpr uint64_t kResourcePrefetch = 0x2000;
constexpr uint64_t kResourceMemory64 = 0x100000;

uint32_t Read32(volatile uint8_t* bar, uint64_t offset) { return *reinterpret_cast<volatile uint32_t*>(bar + offset); }
void Write32(volatile uint8_t* bar, uint64_t offset, uint32_t value) {
  *reinterpret_cast<volatile uint32_t*>(bar + offset) = value;
}

void CheckIdentity(const PciFunction& function) {
  using namespace sample;
  const long long vendor = function.Attribute("vendor"), device = function.Attribute("device");
  const long long class_code = function.Attribute("class"), revision = function.Attribute("revision");
  const long long sub_vendor = function.Attribute("subsystem_vendor"), sub_device = function.Attribute("subsystem_device");
  Check(vendor == kVendorId && device == kDeviceId && revision == kRevisionId,
        "sysfs names vendor 0x%04llx, device 0x%04llx, revision 0x%02llx", vendor, device, revision);
  Check(class_code == (kClassBase << 16 | kClassSub << 8), "class 0x%06llx", class_code);
  Check(sub_vendor == kSubsystemVendorId && sub_device == kSubsystemId, "subsystem 0x%04llx:0x%04llx", sub_vendor,
        sub_device);
}

void CheckBars(const PciFunction& function) {
  using namespace sample;
  const auto resources = function.Resources();
  if (!Check(resources.size() >= 6, "the kernel lists %zu resources", resources.size())) return;
  const auto& registers = resources[kRegisterBar];
  const auto& window = resources[kWindowBar];
  Check(registers.size() == kRegisterBarSize && (registers.flags & kResourceMemory) != 0 &&
            (registers.flags & (kResourcePrefetch | kResourceMemory64)) == 0,
        "BAR 0: %llu bytes of 32-bit memory at 0x%llx (flags 0x%llx)", static_cast<unsigned long long>(registers.size()),
        static_cast<unsigned long long>(registers.start), static_cast<unsigned long long>(registers.flags));
  Check(resources[1].size() == 0, "BAR 1 is not implemented");
  Check(window.size() == kWindowBarSize && (window.flags & kResourceMemory) != 0 &&
            (window.flags & kResourcePrefetch) != 0 && (window.flags & kResourceMemory64) == 0,
        "BAR 2: %llu bytes of 32-bit prefetchable memory at 0x%llx (flags 0x%llx)",
        static_cast<unsigned long long>(window.size()), static_cast<unsigned long long>(window.start),
        static_cast<unsigned long long>(window.flags));
}

void CheckCapabilities(const std::vector<uint8_t>& config) {
  if (!Check(config.size() >= 64, "the config file reads %zu bytes", config.size())) return;
  const bool listed = (config[kStatus] & kStatusCapabilityList) != 0;
  uint32_t at = config[kCapabilityPointer] & 0xFC;
  uint32_t msi = 0;
  for (int hops = 0; listed && at >= 0x40 && at + 1 < config.size() && hops < 48; ++hops) {
    std::printf("guest: capability 0x%02x at 0x%02x\n", config[at], at);
    if (config[at] == kMsiCapabilityId) {
      msi = at;
      break;
    }
    at = config[at + 1] & 0xFC;
  }
  Check(listed && msi == sample::kMsiOffset, "the capability list leads to MSI at 0x%02x", msi);
}

bool WaitWhileBusy(volatile uint8_t* registers) {
  timespec pause{0, 1000000};
  for (int waited = 0; waited < 20000; ++waited) {  // 20 s at most under emulation
    if ((Read32(registers, sample::reg::kStatus) & sample::kStatusBusy) == 0) return true;
    nanosleep(&pause, nullptr);
  }
  return false;
}

void RunCopy(volatile uint8_t* registers, uint32_t command, const char* how, uint8_t* source, uint8_t* destination,
             uint32_t offset, uint32_t length, uint8_t seed) {
  using namespace sample;
  for (uint32_t i = 0; i < length; ++i) source[offset + i] = static_cast<uint8_t>(seed + i * 7);
  std::memset(destination, 0, 4096);
  const uint64_t from = real_guest::PhysicalAddress(source) + offset;
  const uint64_t to = real_guest::PhysicalAddress(destination) + offset;
  if (!Check(from >= 4096 && to >= 4096, "%s: buffers at physical 0x%llx and 0x%llx", how,
             static_cast<unsigned long long>(from), static_cast<unsigned long long>(to))) {
    return;
  }
  Write32(registers, reg::kDmaSource, static_cast<uint32_t>(from));
  Write32(registers, reg::kDmaSourceHigh, static_cast<uint32_t>(from >> 32));
  Write32(registers, reg::kDmaDestination, static_cast<uint32_t>(to));
  Write32(registers, reg::kDmaDestinationHigh, static_cast<uint32_t>(to >> 32));
  Write32(registers, reg::kDmaLength, length);
  Write32(registers, reg::kDoorbell, command);
  const bool ended = WaitWhileBusy(registers);
  const uint32_t status = Read32(registers, reg::kStatus);
  const uint32_t interrupts = Read32(registers, reg::kIntStatus);
  Write32(registers, reg::kIntAck, interrupts);
  Check(ended && status == kStatusDone && (interrupts & kIntJobDone) != 0, "%s: the job ended with status 0x%x", how,
        status);
  Check(std::memcmp(source + offset, destination + offset, length) == 0, "%s: %u bytes arrived at the destination",
        how, length);
}

// One figure per kind of memory and direction. The memory sweeps cover the window below the
// greeting (which the host looks for at the end), and as much of the guest's RAM; the register
// takes fewer accesses, each a round trip to the device host.
void TimeAccesses(volatile uint8_t* registers, volatile uint8_t* window) {
  using namespace sample;
  constexpr uint64_t kSpan = real_guest::sample::kGreetingOffset;
  constexpr uint64_t kSweeps = 256;
  constexpr uint64_t memory_accesses = kSweeps * kSpan / 4;
  constexpr uint64_t kRegisterAccesses = 2000;
  auto* ram = static_cast<volatile uint8_t*>(
      ::mmap(nullptr, kWindowBarSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0));
  if (!Check(ram != MAP_FAILED, "%llu KiB of the guest's own RAM for the timing",
             static_cast<unsigned long long>(kWindowBarSize / 1024))) {
    return;
  }
  const struct {
    const char* name;
    volatile uint8_t* base;
    uint64_t span;
    uint64_t accesses;
  } spaces[] = {{"ram", ram, kSpan, memory_accesses},
                {"section-backed-bar2", window, kSpan, memory_accesses},
                {"intercepted-register", registers + reg::kScratch, 4, kRegisterAccesses}};
  constexpr int kRounds = 5;  // the best of them, as the host's other load only adds time
  for (const auto& space : spaces) {
    for (const bool store : {false, true}) {
      double ns = 0;
      for (int round = 0; round < kRounds; ++round) {
        const double measured = real_guest::NanosecondsPerAccess(space.base, space.span, space.accesses, store);
        if (round == 0 || measured < ns) ns = measured;
      }
      std::printf("bench: access %s %s: %.1f ns per 4-byte access (best of %d rounds of %llu accesses)\n",
                  space.name, store ? "store" : "load", ns, kRounds, static_cast<unsigned long long>(space.accesses));
    }
  }
  ::munmap(const_cast<uint8_t*>(ram), kWindowBarSize);
}

}  // namespace

int main(int argc, char** argv) {
  const bool bench = argc == 2 && std::strcmp(argv[1], "--bench") == 0;
  if (argc > 1 && !bench) {
    std::fprintf(stderr, "usage: %s [--bench]\n", argv[0]);
    return 2;
  }
  using namespace sample;
  const PciFunction function = PciFunction::Find(kVendorId, kDeviceId);
  if (!Check(!function.path().empty(), "the kernel enumerated the sample device")) return 1;
  std::printf("guest: found it at %s\n", function.path().c_str());
  CheckIdentity(function);
  CheckBars(function);
  CheckCapabilities(function.Config());

  // No driver is bound, so the program enables memory decoding and bus mastering itself.
  const std::vector<uint8_t> config = function.Config();
  const uint16_t command = config.size() > 5 ? static_cast<uint16_t>(config[4] | config[5] << 8) : 0;
  Check(function.WriteConfig16(kCommand, command | kCommandMemory | kCommandBusMaster),
        "memory decoding and bus mastering enabled");

  volatile uint8_t* registers = function.MapBar(kRegisterBar, kRegisterBarSize);
  volatile uint8_t* window = function.MapBar(kWindowBar, kWindowBarSize);
  if (!Check(registers != nullptr && window != nullptr, "BAR 0 and BAR 2 mapped through sysfs")) return 1;
  const uint32_t id = Read32(registers, reg::kId);
  Check(id == kIdValue, "the ID register reads 0x%08x", id);
  constexpr uint32_t kScratchValue = 0x5CA7C4ED;
  Write32(registers, reg::kScratch, kScratchValue);
  const uint32_t scratch = Read32(registers, reg::kScratch);
  Check(scratch == kScratchValue, "the scratch register keeps 0x%08x", scratch);

  // The greeting goes in dword by dword, as the window is device memory.
  uint32_t words[(sizeof(real_guest::sample::kGreeting) + 3) / 4] = {};
  std::memcpy(words, real_guest::sample::kGreeting, sizeof(real_guest::sample::kGreeting));
  for (size_t i = 0; i < std::size(words); ++i) Write32(window, real_guest::sample::kGreetingOffset + 4 * i, words[i]);
  Check(Read32(window, real_guest::sample::kGreetingOffset) == words[0], "BAR 2 reads back the greeting");

  // Two locked pages, so their physical addresses hold while the device copies.
  auto* pages = static_cast<uint8_t*>(
      ::mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED | MAP_POPULATE, -1, 0));
  if (!Check(pages != MAP_FAILED, "two locked pages for the DMA buffers")) return 1;
  RunCopy(registers, kCommandCopy, "copy by guest-memory calls", pages, pages + 4096, 0, 4096, 0x11);
  RunCopy(registers, kCommandCopyMapped, "copy through apertures", pages, pages + 4096, 0x123, 1500, 0x5A);
  if (bench) TimeAccesses(registers, window);

  std::printf("guest: %s\n", real_guest::CheckFailures() == 0 ? "all checks held" : "some checks FAILED");
  return real_guest::CheckFailures() == 0 ? 0 : 1;
}
