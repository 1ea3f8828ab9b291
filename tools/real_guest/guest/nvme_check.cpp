// Runs inside the real guest, as root, after Linux's nvme driver was loaded: checks that the
// driver bound to the example controller and made /dev/nvme0n1 of the namespace's size, writes a
// known pattern through the block device (bypassing the page cache) and reads it back, checks
// that the queues' MSI-X vectors counted in /proc/interrupts (a vector for each CPU's queue), then
// resets the function through sysfs (Linux offers a Function Level Reset for it) and writes and
// reads the pattern again. Prints one "check:" line per check and exits 0 only if every check held.
#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "nvme_contract.h"
#include "pci_function.h"
#include "pci_sysfs.h"

namespace {

namespace contract = real_guest::nvme;

using real_guest::Check;

std::string ReadText(const std::string& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::string value = text.str();
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

// The driver probes asynchronously: wait (bounded) for the block device to appear.
bool WaitForBlockDevice() {
  for (int tenth = 0; tenth < 600; ++tenth) {
    if (::access("/sys/block/nvme0n1/size", R_OK) == 0 && ::access("/dev/nvme0n1", R_OK) == 0) return true;
    const timespec pause{0, 100'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return false;
}

// A buffer that O_DIRECT accepts: page aligned.
struct AlignedBuffer {
  explicit AlignedBuffer(size_t size) {
    if (::posix_memalign(&data, 4096, size) != 0) data = nullptr;
  }
  ~AlignedBuffer() { std::free(data); }
  uint8_t* bytes() const { return static_cast<uint8_t*>(data); }
  void* data = nullptr;
};

bool TransferAll(int fd, uint8_t* buffer, size_t length, off_t offset, bool write) {
  for (size_t done = 0; done < length;) {
    const ssize_t moved = write ? ::pwrite(fd, buffer + done, length - done, offset + static_cast<off_t>(done))
                                : ::pread(fd, buffer + done, length - done, offset + static_cast<off_t>(done));
    if (moved <= 0) return false;
    done += static_cast<size_t>(moved);
  }
  return true;
}

void CheckDataRoundTrip() {
  AlignedBuffer written(contract::kPatternBytes);
  AlignedBuffer back(contract::kPatternBytes);
  if (!Check(written.data != nullptr && back.data != nullptr, "aligned buffers")) return;
  contract::FillPattern(written.bytes(), contract::kPatternBytes);
  std::memset(back.bytes(), 0, contract::kPatternBytes);
  const int fd = ::open("/dev/nvme0n1", O_RDWR | O_DIRECT);
  if (!Check(fd >= 0, "/dev/nvme0n1 opens for direct I/O")) return;
  const off_t offset = static_cast<off_t>(contract::kPatternOffset);
  const bool wrote = TransferAll(fd, written.bytes(), contract::kPatternBytes, offset, true) && ::fsync(fd) == 0;
  Check(wrote, "%zu KiB of pseudo-random data written at %llu MiB and flushed", contract::kPatternBytes / 1024,
        static_cast<unsigned long long>(contract::kPatternOffset >> 20));
  const bool read = TransferAll(fd, back.bytes(), contract::kPatternBytes, offset, false);
  Check(read && std::memcmp(written.bytes(), back.bytes(), contract::kPatternBytes) == 0,
        "reading it back gives the same bytes");
  ::close(fd);
}

// The function's interrupts that are MSI-X, as sysfs lists them (msi_irqs/N holds "msi" or "msix").
int MsixInterrupts(const std::string& function_path) {
  DIR* dir = ::opendir((function_path + "/msi_irqs").c_str());
  if (dir == nullptr) return 0;
  int msix = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (ReadText(function_path + "/msi_irqs/" + entry->d_name) == "msix") ++msix;
  }
  ::closedir(dir);
  return msix;
}

// Sums the counts of every /proc/interrupts line naming one of the controller's queues; with
// MSI-X, Linux gives the admin queue a vector and each CPU an I/O queue with a vector of its own,
// as far as the table's entries go.
void CheckInterrupts(const std::string& function_path) {
  std::ifstream in("/proc/interrupts");
  std::string line;
  unsigned long long total = 0;
  int lines = 0;
  while (std::getline(in, line)) {
    if (line.find("nvme0q") == std::string::npos) continue;
    ++lines;
    std::printf("guest: %s\n", line.c_str());
    std::istringstream fields(line.substr(line.find(':') + 1));
    unsigned long long count = 0;
    while (fields >> count) total += count;
  }
  Check(lines > 0 && total > 0, "/proc/interrupts shows %d nvme queue vector(s) that counted %llu interrupts", lines,
        total);
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  const long io_queues = cpus < nvme::pci::kMsixVectors - 1 ? cpus : nvme::pci::kMsixVectors - 1;
  const int msix = MsixInterrupts(function_path);
  Check(msix == lines && lines == io_queues + 1, "MSI-X: %d vector(s), for the admin queue and %d I/O queue(s) on %ld CPU(s)",
        msix, lines - 1, cpus);
}

// Linux offers the function's resets in reset_method: a Function Level Reset only (Power
// Management says No_Soft_Reset, and a function on the root bus has no bus reset), as for QEMU's
// own NVMe. Writing reset makes the nvme driver quiesce the controller, the kernel write Initiate
// FLR and restore the configuration 100 ms later, and the driver bring the controller up again.
void CheckFunctionReset(const real_guest::PciFunction& function) {
  const std::string methods = ReadText(function.path() + "/reset_method");
  Check(methods == "flr", "Linux offers the reset method(s) \"%s\" for the function", methods.c_str());
  std::ofstream reset(function.path() + "/reset");
  reset << "1" << std::endl;
  Check(reset.good(), "the function reset through sysfs");
  reset.close();
  if (!Check(WaitForBlockDevice(), "/dev/nvme0n1 is back after the reset")) return;
  CheckDataRoundTrip();
}

}  // namespace

int main() {
  const real_guest::PciFunction function =
      real_guest::PciFunction::Find(nvme::pci::kVendorId, nvme::pci::kDeviceId);
  if (!Check(!function.path().empty(), "the NVMe function is on the bus")) return 1;
  Check(function.Attribute("class") == 0x010802, "class 0x%06llx (NVM Express)",
        static_cast<unsigned long long>(function.Attribute("class")));
  if (!Check(WaitForBlockDevice(), "Linux's nvme driver made /dev/nvme0n1")) return 1;
  char driver[256] = {};
  const ssize_t length = ::readlink((function.path() + "/driver").c_str(), driver, sizeof driver - 1);
  const char* name = length > 0 ? std::strrchr(driver, '/') : nullptr;
  Check(name != nullptr && std::strcmp(name + 1, "nvme") == 0, "the function is bound to the nvme driver");
  Check(ReadText("/sys/class/nvme/nvme0/model") == "libostrel example NVMe controller", "model \"%s\"",
        ReadText("/sys/class/nvme/nvme0/model").c_str());
  const unsigned long long sectors = std::strtoull(ReadText("/sys/block/nvme0n1/size").c_str(), nullptr, 10);
  Check(sectors * 512 == contract::kNamespaceBytes, "/dev/nvme0n1 has the namespace's %llu MiB", sectors / 2048);
  CheckDataRoundTrip();
  CheckInterrupts(function.path());
  CheckFunctionReset(function);
  return real_guest::CheckFailures() == 0 ? 0 : 1;
}
