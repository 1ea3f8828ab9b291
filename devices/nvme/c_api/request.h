// LibOstrelNvmeRequest: what a request submitted to an asynchronous C backend completes through.
#pragma once

#include <libostrel/nvme.h>

// The C interface's opaque request, given to a backend's submit and back to LibOstrelNvmeComplete.
// Each way of waiting for a completion derives its own.
struct LibOstrelNvmeRequest {
  virtual void Complete(LibOstrelNvmeResult result) noexcept = 0;

 protected:
  ~LibOstrelNvmeRequest() = default;
};
