// Checks of the backend's geometry and of the options, each refusal with a status of its own.
#include "creation_checks.h"

#include <limits>

namespace nvme::c_api {

namespace {

// The block sizes the controller offers, each as a namespace format of its own.
bool OfferedBlockSize(uint32_t block_size) { return block_size == 512 || block_size == 4096; }

// The defaults' strings, kept alive for the C records that point at them.
const DeviceOptions& Defaults() {
  static const DeviceOptions defaults;
  return defaults;
}

}  // namespace

LibOstrelNvmeStatus CheckGeometry(uint32_t block_size, uint64_t block_count) {
  if (!OfferedBlockSize(block_size)) return LibOstrelNvmeStatusBadBlockSize;
  if (block_count == 0 || block_count > std::numeric_limits<uint64_t>::max() / block_size) {
    return LibOstrelNvmeStatusBadBlockCount;
  }
  return LibOstrelNvmeStatusSuccess;
}

LibOstrelNvmeStatus CheckBackend(const LibOstrelNvmeBackend& table) {
  const bool synchronous = table.read != nullptr || table.write != nullptr || table.flush != nullptr ||
                           table.write_zeroes != nullptr || table.deallocate != nullptr;
  if (table.submit != nullptr) {
    if (synchronous) return LibOstrelNvmeStatusBadBackend;
  } else if (table.read == nullptr || table.write == nullptr || table.flush == nullptr) {
    return LibOstrelNvmeStatusBadBackend;
  }
  return CheckGeometry(table.block_size, table.block_count);
}

void FillDefaultOptions(LibOstrelNvmeOptions& options) {
  const ControllerConfig& controller = Defaults().controller;
  options = LibOstrelNvmeOptions{};
  options.size = sizeof options;
  options.io_queue_pairs = controller.io_queue_pairs;
  options.max_queue_entries = controller.max_queue_entries;
  options.interrupt_vectors = controller.interrupt_vectors;
  options.map_queues = Defaults().map_queues ? 1 : 0;
  options.serial = controller.serial.c_str();
  options.model = controller.model.c_str();
  options.firmware = controller.firmware.c_str();
}

LibOstrelNvmeStatus ReadOptions(const LibOstrelNvmeOptions* options, DeviceOptions& out) {
  out = DeviceOptions{};
  if (options == nullptr) return LibOstrelNvmeStatusSuccess;
  // The first and so far only layout; a later one will add fields after these.
  if (options->size != sizeof(LibOstrelNvmeOptions)) return LibOstrelNvmeStatusBadRecordSize;
  if (options->io_queue_pairs == 0 || options->max_queue_entries < 2) return LibOstrelNvmeStatusBadQueueLimits;
  if (options->interrupt_vectors == 0 || options->interrupt_vectors > LIBOSTREL_NVME_MAX_INTERRUPT_VECTORS) {
    return LibOstrelNvmeStatusBadVectorCount;
  }
  ControllerConfig& controller = out.controller;
  controller.io_queue_pairs = options->io_queue_pairs;
  controller.max_queue_entries = options->max_queue_entries;
  controller.interrupt_vectors = options->interrupt_vectors;
  out.map_queues = options->map_queues != 0;
  if (options->serial != nullptr) controller.serial = options->serial;
  if (options->model != nullptr) controller.model = options->model;
  if (options->firmware != nullptr) controller.firmware = options->firmware;
  return LibOstrelNvmeStatusSuccess;
}

}  // namespace nvme::c_api
