// Doorbell events and host sections for the tests, per operating system.
#include "support/sim_fixture.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace hdvsim::testing {

TestSection::TestSection(uint64_t size) {
  os::Failure failure = os::Failure::kNone;
  memory = os::SharedMemory::Create(size, &failure);
  view = os::MappedView::Map(memory.handle(), 0, size, true, &failure);
}

#if defined(_WIN32)

TestEvent::TestEvent() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
TestEvent::~TestEvent() { CloseHandle(handle_); }
bool TestEvent::TakeSignal() { return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }
HDV_HANDLE_T TestEvent::DuplicateHandle() const {
  HANDLE copy = nullptr;
  ::DuplicateHandle(GetCurrentProcess(), handle_, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
  return copy;
}

#else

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
