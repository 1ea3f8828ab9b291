// C++ client of the public header: it must compile cleanly as C++, give every export C linkage
// (the program links against the undecorated names), and lay out the shared records as C does.
#include <libostrel/libostrel.h>
#include <libostrel/libostrel.h>  // a second inclusion must change nothing

#include <cstddef>
#include <cstdio>
#include <type_traits>

// The layouts a C host and the library agree on; C++ must not see them differently.
static_assert(sizeof(LibOstrelGuid) == 16);
static_assert(sizeof(LibOstrelVersion) == 8);
static_assert(sizeof(LibOstrelRegisterDesc) == 60);
static_assert(offsetof(LibOstrelRegisterDesc, value) == 40);
static_assert(offsetof(LibOstrelRegisterDesc, on_registered) == 44);
static_assert(offsetof(LibOstrelRegisterDesc, on_unregistered) == 52);
static_assert(std::is_standard_layout_v<LibOstrelRegisterDesc> && std::is_trivially_copyable_v<LibOstrelRegisterDesc>);
static_assert(std::is_same_v<LibOstrelStatus, int32_t> && std::is_same_v<LibOstrelLogLevel, uint32_t>);
// The status and level names are constants a C++ switch or array bound can use.
static_assert(LibOstrelStatusPhysicalMemoryFreeFailed == 14 && LibOstrelLogLevelDebug == 4);
static_assert(LIBOSTREL_CONFIG_SPACE_SIZE == 3172 && LIBOSTREL_BAR_COUNT == 6);

namespace {

int failures = 0;

void Expect(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main() {
  // A capture-less lambda converts to the header's callback types.
  const LibOstrelLogFn quiet = [](uint32_t, const wchar_t*) {};
  Expect(LibOstrelRegisterLogFn(quiet) == LibOstrelStatusSuccess, "a lambda is accepted as log callback");

  LibOstrelVersion version{};
  Expect(LibOstrelGetVersion(nullptr) == LibOstrelStatusInvalidArgument, "a null version is refused");
  Expect(LibOstrelGetVersion(&version) == LibOstrelStatusSuccess && version.major == LIBOSTREL_VERSION_MAJOR &&
             version.minor == LIBOSTREL_VERSION_MINOR,
         "the library reports the header's version");
  Expect(LibOstrelPciDevSetVendorId(nullptr, 0x1234) == LibOstrelStatusInvalidArgument,
         "a null device is refused");

  LibOstrelRegisterLogFn(nullptr);
  std::printf("C++ client: %s\n", failures == 0 ? "passed" : "failed");
  return failures == 0 ? 0 : 1;
}
