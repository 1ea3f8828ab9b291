// The device kit in one include: owned devices, models, configuration space, MSI, register maps,
// regions and guest memory over the libostrel C interface.
#pragma once

/// @namespace libostrel::kit
/// The C++ device kit: header-only, over the libostrel C interface (@ref libostrel_c), C++20. A
/// device author writes a Model and declares the function's identity, BARs, capabilities and
/// registers as values; every call answers a Status or a Result, and no exception reaches the
/// library. docs/device-kit.md walks through it.

#include "bars.h"
#include "capabilities.h"
#include "config_space.h"
#include "device.h"
#include "guest_memory.h"
#include "model.h"
#include "msi.h"
#include "msix_table.h"
#include "region.h"
#include "register_map.h"
#include "status.h"
