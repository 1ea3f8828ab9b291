// The demo: the sample DMA engine in a VM played by the HDV simulator, from creation to deletion,
// printed as a transcript and ending in a verdict. Exit status 0 only when every check held.
//
//   demo [--journal] [--inject-fault ENTRY] [--bar-forwarding]
//     --journal               also print every HDV call the simulator saw
//     --inject-fault ENTRY    make the next call of that HDV entry fail (e.g. HdvReadGuestMemory),
//                             to see how the device and the verdict report it
//     --bar-forwarding        the simulator passes the guest's BAR register writes to the device
//                             instead of answering them itself; the reboot then relies on the
//                             device putting its sizing masks back at stop
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include <libostrel/libostrel.h>

#include "copy_job.h"
#include "guest_driver.h"
#include "hdvsim.h"
#include "sample_device.h"
#include "sample_registers.h"
#include "transcript.h"

namespace {

using demo::CopyJob;
using demo::GuestDriver;
using demo::Transcript;

constexpr LibOstrelGuid kInstanceId = {0x0e57d3a0, 0x0001, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

constexpr CopyJob kFirstBootJobs[] = {
    {"copy by guest-memory calls", sample::kCommandCopy, 0x00100000, 0x00200000, 4096, 0x11},
    {"copy through apertures, across page edges", sample::kCommandCopyMapped, 0x00300FA0, 0x00401234, 1500, 0x5A},
};
constexpr CopyJob kSecondBootJobs[] = {
    {"after the reboot, a copy by guest-memory calls", sample::kCommandCopy, 0x00500000, 0x00600000, 2048, 0x77},
};

unsigned long long Ull(uint64_t value) { return static_cast<unsigned long long>(value); }

void DescribeBar(Transcript& t, uint32_t index, const HdvSimBarInfo& bar) {
  if (bar.size == 0) return;
  t.Guest("  BAR %u: %llu KiB %s%s%s at 0x%llx", index, Ull(bar.size / 1024), bar.is_io ? "I/O" : "memory",
          bar.is_io ? "" : (bar.is_64bit ? ", 64-bit" : ", 32-bit"), bar.prefetchable ? ", prefetchable" : "",
          Ull(bar.address));
}

// The guest's part while the VM runs: find the function, set up MSI, use the registers, run jobs.
// Each boot enumerates afresh, as a guest OS does. Answers false when the guest could not go on.
bool DriveGuest(Transcript& t, HDV_DEVICE device, const sample::SampleDevice& host_side,
                std::span<const CopyJob> jobs, uint32_t& interrupts) {
  using namespace sample;
  const GuestDriver guest(device);

  HdvSimEnumeration found{};
  const HRESULT enumerated = guest.Enumerate(found);
  if (!t.Check(enumerated == 0, "the guest enumerated the function (0x%x)", static_cast<unsigned>(enumerated))) return false;
  t.Guest("found %04x:%04x revision %02x, class %02x:%02x, subsystem %04x:%04x", found.id.VendorID, found.id.DeviceID,
          found.id.RevisionID, found.id.BaseClass, found.id.SubClass, found.id.SubVendorID, found.id.SubSystemID);
  for (uint32_t i = 0; i < HDV_PCI_BAR_COUNT; ++i) DescribeBar(t, i, found.bars[i]);
  t.Guest("  capabilities: %u, MSI at 0x%02x", found.capability_count, found.msi_offset);
  t.Check(found.id.VendorID == kVendorId && found.id.DeviceID == kDeviceId && found.id.RevisionID == kRevisionId &&
              found.id.BaseClass == kClassBase && found.id.SubClass == kClassSub &&
              found.id.SubVendorID == kSubsystemVendorId && found.id.SubSystemID == kSubsystemId,
          "identity and class read back as the host set them");
  const HdvSimBarInfo& registers = found.bars[kRegisterBar];
  const HdvSimBarInfo& window = found.bars[kWindowBar];
  t.Check(registers.size == kRegisterBarSize && !registers.is_io && !registers.prefetchable &&
              window.size == kWindowBarSize && !window.is_io && window.prefetchable && found.bars[1].size == 0,
          "BAR 0 is 4 KiB of memory, BAR 2 64 KiB of prefetchable memory, as their sizing masks say");
  if (!t.Check(found.msi_offset == kMsiOffset, "the capability list leads to MSI at 0x40")) return false;

  t.Guest("programming MSI: address 0x%llx, data 0x%x, enabled", Ull(demo::kMsiAddress), demo::kMsiData);
  const HRESULT programmed = guest.ProgramMsi(demo::kMsiAddress, demo::kMsiData);
  if (!t.Check(programmed == 0, "MSI programmed (0x%x)", static_cast<unsigned>(programmed))) return false;

  const uint32_t id = guest.ReadRegister(reg::kId);
  t.Check(id == kIdValue, "the ID register reads 0x%08x", id);
  constexpr uint32_t kScratchValue = 0x5CA7C4ED;
  guest.WriteRegister(reg::kScratch, kScratchValue);
  const uint32_t scratch = guest.ReadRegister(reg::kScratch);
  t.Check(scratch == kScratchValue, "the scratch register keeps 0x%08x", scratch);

  // The window is shared memory: a guest write reaches the host's mapping without a callback.
  const std::string greeting = "hello from the guest";
  constexpr uint64_t kGreetingOffset = 0x8000;
  guest.WriteBar(kWindowBar, kGreetingOffset, std::vector<uint8_t>(greeting.begin(), greeting.end()));
  const uint8_t* host_window = host_side.window();
  t.Check(host_window != nullptr &&
              std::memcmp(host_window + kGreetingOffset, greeting.data(), greeting.size()) == 0,
          "a guest write to BAR 2 at 0x%llx shows in the host's window memory", Ull(kGreetingOffset));

  for (const CopyJob& job : jobs) {
    if (!demo::RunCopyJob(t, guest, device, job, interrupts++)) return false;
  }
  return true;
}

void RunDemo(Transcript& t, bool bar_forwarding) {
  LibOstrelVersion version{};
  LibOstrelGetVersion(&version);
  t.Host("libostrel %d.%d; the HDV simulator plays the VM, with %llu MiB of guest RAM", version.major, version.minor,
         Ull(HdvSimGuestRamSize() >> 20));

  // On Windows this is the HCS_SYSTEM of the VM (HcsOpenComputeSystem); the simulator takes any non-null value.
  static int simulated_compute_system;
  libostrel::kit::Status status;
  t.Host("creating the sample device");
  auto device = sample::SampleDevice::Create(&simulated_compute_system, kInstanceId,
                                             [&t](const std::string& line) { t.Device(line); }, &status);
  if (!t.Check(device != nullptr, "the device was created (%s)", status.name())) return;

  t.Host("registering it with HDV");
  status = device->Register();
  const HDV_DEVICE instance = HdvSimFindDevice(device->handle());
  if (!t.Check(status.ok() && instance != nullptr, "registered (%s) and known to the simulator", status.name())) {
    return;
  }

  if (bar_forwarding) {
    t.Host("the simulator forwards the guest's BAR register writes to the device");
    HdvSimSetBarForwarding(instance, 1);
  }

  // Two boots: the second enumerates the function again, as after a reboot of the VM.
  const std::span<const CopyJob> boots[] = {kFirstBootJobs, kSecondBootJobs};
  uint32_t interrupts = 0;
  uint32_t boots_run = 0;
  for (const std::span<const CopyJob> jobs : boots) {
    t.Guest(boots_run == 0 ? "power on" : "power on again: the VM reboots");
    const HRESULT powered_on = HdvSimPowerOn(instance);
    if (!t.Check(powered_on == 0, "the VM powered on (0x%x)", static_cast<unsigned>(powered_on))) break;
    ++boots_run;
    const bool went_on = DriveGuest(t, instance, *device, jobs, interrupts);
    t.Guest("power off");
    const HRESULT powered_off = HdvSimPowerOff(instance);
    t.Check(powered_off == 0, "the VM powered off (0x%x)", static_cast<unsigned>(powered_off));
    if (!went_on) break;
  }

  const sample::SampleDevice::Observed seen = device->observed();
  const uint32_t job_count = static_cast<uint32_t>(std::size(kFirstBootJobs) + std::size(kSecondBootJobs));
  t.Check(seen.starts == 2 && seen.first_writes == 1 && seen.stops == 2 && seen.jobs_finished == job_count &&
              seen.interrupts_sent == job_count,
          "the device saw start %u, first_write %u (once in its life), stop %u, finished %u jobs and sent %u MSIs",
          seen.starts, seen.first_writes, seen.stops, seen.jobs_finished, seen.interrupts_sent);
  t.Check(HdvSimApertureCount() == 0, "every guest-memory aperture was released");

  t.Host("deleting the device");
  device.reset();
  t.Check(HdvSimTotalRangeCount() == 0, "deleting it ended the BAR 2 range");
}

void PrintJournal(Transcript& t) {
  const uint32_t count = HdvSimJournalCount();
  for (uint32_t i = 0; i < count; ++i) {
    std::string entry(HdvSimJournalEntry(i, nullptr, 0) + 1, '\0');
    HdvSimJournalEntry(i, entry.data(), static_cast<uint32_t>(entry.size()));
    entry.resize(std::strlen(entry.c_str()));
    t.Hdv(entry);
  }
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Plain line ends on every leg, so both transcripts read (and compare) the same.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  bool print_journal = false;
  bool bar_forwarding = false;
  const char* faulty_entry = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--journal") == 0) {
      print_journal = true;
    } else if (std::strcmp(argv[i], "--bar-forwarding") == 0) {
      bar_forwarding = true;
    } else if (std::strcmp(argv[i], "--inject-fault") == 0 && i + 1 < argc) {
      faulty_entry = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--journal] [--inject-fault HDV_ENTRY] [--bar-forwarding]\n", argv[0]);
      return 2;
    }
  }

  Transcript transcript;
  HdvSimReset();
  LibOstrelSetOstrelLoggerLevel(LibOstrelLogLevelInfo);
  LibOstrelRegisterLogFn(&Transcript::OnLibraryLine);
  if (faulty_entry != nullptr) {
    if (HdvSimInjectFault(faulty_entry, HDV_E_FAIL, 1) < 0) {
      std::fprintf(stderr, "demo: %s is not an HDV entry point\n", faulty_entry);
      return 2;
    }
    transcript.Host("the next %s call will fail (0x%x)", faulty_entry, static_cast<unsigned>(HDV_E_FAIL));
  }

  RunDemo(transcript, bar_forwarding);
  if (print_journal) PrintJournal(transcript);

  LibOstrelDeleteDeviceHost();
  LibOstrelRegisterLogFn(nullptr);
  return transcript.Verdict();
}
