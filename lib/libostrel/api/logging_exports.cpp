// The log callback, the report callback and the log threshold.
#include <atomic>

#include "api/export_frame.h"

using namespace libostrel;

namespace {

// Kept for the host process; the library never calls it.
constinit std::atomic<LibOstrelReportFn> g_report_fn{nullptr};

}  // namespace

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelRegisterLogFn(LibOstrelLogFn fn_log) {
  Logger().SetLogFn(fn_log);
  Logger().Write(LibOstrelLogLevelDebug, L"[libostrel] LibOstrelRegisterLogFn was called, fn_log(%p)",
                 reinterpret_cast<void*>(fn_log));
  return LibOstrelStatusSuccess;
}

extern "C" LIBOSTREL_API LibOstrelStatus LibOstrelRegisterReportFn(LibOstrelReportFn fn_report) {
  g_report_fn.store(fn_report, std::memory_order_release);
  Logger().Write(LibOstrelLogLevelDebug, L"[libostrel] LibOstrelRegisterReportFn was called, fn_report(%p)",
                 reinterpret_cast<void*>(fn_report));
  return LibOstrelStatusSuccess;
}

extern "C" LIBOSTREL_API void LibOstrelSetOstrelLoggerLevel(uint32_t level) { Logger().SetLevel(level); }
