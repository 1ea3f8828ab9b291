// The C interface's checks of what a creation asks for, and its options as the controller's.
#pragma once

#include <libostrel/nvme.h>
#include <libostrel/nvme/device_options.h>

#include <cstdint>

namespace nvme::c_api {

// A block size the controller offers and a count whose bytes fit in 64 bits, or why not.
LibOstrelNvmeStatus CheckGeometry(uint32_t block_size, uint64_t block_count);

// Why a backend table cannot serve, or LibOstrelNvmeStatusSuccess. Its size was checked.
LibOstrelNvmeStatus CheckBackend(const LibOstrelNvmeBackend& table);

// Fills out from options (null: the defaults), or says why they cannot be served.
LibOstrelNvmeStatus ReadOptions(const LibOstrelNvmeOptions* options, DeviceOptions& out);

// The C form of the default DeviceOptions.
void FillDefaultOptions(LibOstrelNvmeOptions& options);

}  // namespace nvme::c_api
