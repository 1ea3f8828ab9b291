// CommandSlot: an I/O command while its storage requests are out, with the buffers they use.
#pragma once

#include <cstdint>
#include <vector>

#include <libostrel/nvme/async_storage_backend.h>

#include "commands.h"
#include "prp.h"

namespace nvme {

// One command between its fetch and its completion. The controller owns it; while `request` is
// at the backend, the backend may use `request` and `buffer` and nothing else touches them.
// A command may take several requests in turn: a write the backend cannot make durable by
// itself is followed by a flush, a Dataset Management by one deallocation per range.
struct CommandSlot {
  enum class Step : uint8_t {
    kData,        // the read, write, zeroes or flush the command stands for
    kFlushAfter,  // the flush that makes a FUA write durable
    kDeallocate,  // one of a Dataset Management's ranges, `next_range` the one out
    kShutdown,    // the controller's own flush at a shutdown, of no queue
  };
  struct Range {
    uint64_t first = 0;
    uint32_t blocks = 0;
  };

  StorageRequest request;
  StorageResult result = StorageResult::kOk;  // the request's, set as it ends
  Step step = Step::kData;
  bool flush_after = false;  // a flush follows the data step
  bool busy = false;         // between fetch and release
  bool abandoned = false;    // its queue went (deleted, or a reset): no completion is posted
  uint16_t sq_id = 0;
  uint16_t cq_id = 0;
  SubmissionEntry entry{};
  std::vector<GuestSegment> segments;  // a read's guest memory, walked at fetch
  std::vector<uint8_t> buffer;         // a read's or write's data, the backend's while out
  std::vector<Range> ranges;           // Dataset Management's ranges to deallocate
  size_t next_range = 0;
};

}  // namespace nvme
