// The device kit in one include: owned devices, models, configuration space, MSI, register maps,
// regions and guest memory over the libostrel C interface.
#pragma once

#include "bars.h"
#include "capabilities.h"
#include "config_space.h"
#include "device.h"
#include "guest_memory.h"
#include "model.h"
#include "msi.h"
#include "region.h"
#include "register_map.h"
#include "status.h"
