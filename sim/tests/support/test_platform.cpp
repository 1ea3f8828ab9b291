// Doorbell events and host sections for the tests, per operating system.
#include "support/sim_fixture.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#endif

namespace hdvsim::testing {

TestSection::TestSection(uint64_t size) {
  os::Failure failure = os::Failure::kNone;
  memory = os::SharedMemory::Create(size, &failure);
  view = os::MappedView::Map(memory.handle(), 0, size, true, &failure);
}

#if defined(_WIN32)

AccessibleRegion RegionAround(const void* address) {
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(address, &region, sizeof(region)) == 0 || region.State != MEM_COMMIT ||
      (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0) {
    return {};
  }
  const auto start = reinterpret_cast<uintptr_t>(region.BaseAddress);
  return {start, start + region.RegionSize};
}

TestEvent::TestEvent() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
TestEvent::~TestEvent() { CloseHandle(handle_); }
bool TestEvent::TakeSignal() { return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }
HDV_HANDLE_T TestEvent::DuplicateHandle() const {
  HANDLE copy = nullptr;
  ::DuplicateHandle(GetCurrentProcess(), handle_, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
  return copy;
}

#else

AccessibleRegion RegionAround(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long start = 0, end = 0;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, permissions) != 3) continue;
    if (at < start || at >= end) continue;
    if (permissions[0] != 'r') return {};
    return {static_cast<uintptr_t>(start), static_cast<uintptr_t>(end)};
  }
  return {};
}

TestEvent::TestEvent()
    : handle_(reinterpret_cast<HDV_HANDLE_T>(static_cast<intptr_t>(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)))) {}
TestEvent::~TestEvent() { close(static_cast<int>(reinterpret_cast<intptr_t>(handle_))); }
bool TestEvent::TakeSignal() {
  uint64_t count = 0;
  return read(static_cast<int>(reinterpret_cast<intptr_t>(handle_)), &count, sizeof(count)) == sizeof(count) &&
         count > 0;
}
HDV_HANDLE_T TestEvent::DuplicateHandle() const {
  return reinterpret_cast<HDV_HANDLE_T>(
      static_cast<intptr_t>(dup(static_cast<int>(reinterpret_cast<intptr_t>(handle_)))));
}

#endif

}  // namespace hdvsim::testing
