// Guarded: runs an export's body so that no exception leaves it, each answered with a status.
#pragma once

#include <libostrel/nvme.h>

#include <new>
#include <stdexcept>

namespace nvme::c_api {

// The body's status, or the status of the exception it threw: a failed allocation (a vector too
// long among them) is out of memory, anything else an internal error.
template <typename Body>
LibOstrelNvmeStatus Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return LibOstrelNvmeStatusOutOfMemory;
  } catch (const std::length_error&) {
    return LibOstrelNvmeStatusOutOfMemory;
  } catch (...) {
    return LibOstrelNvmeStatusInternalError;
  }
}

}  // namespace nvme::c_api
