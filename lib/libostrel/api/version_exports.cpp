// LibOstrelGetVersion.
#include "api/export_frame.h"

using namespace libostrel;

// Fills the caller's record with the version constants built into the library. Null is refused,
// and the log line prints the values just stored.
extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelGetVersion(LibOstrelVersion* version) {
  if (version == nullptr) return LibOstrelStatusInvalidArgument;
  version->major = LIBOSTREL_VERSION_MAJOR;
  version->minor = LIBOSTREL_VERSION_MINOR;
  Logger().Write(LibOstrelLogLevelDebug, L"[libostrel] LibOstrelGetVersion was called, version(%d, %d)", version->major,
                 version->minor);
  return LibOstrelStatusSuccess;
}
