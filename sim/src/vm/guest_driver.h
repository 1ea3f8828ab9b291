// The guest driver: enumerates a device and programs its MSI capability as a guest OS would,
// with configuration cycles only.
#pragma once

#include "hdvsim.h"

namespace hdvsim {

HRESULT Enumerate(HDV_DEVICE device, HdvSimEnumeration* out);
HRESULT ProgramMsi(HDV_DEVICE device, uint64_t address, uint32_t data, uint32_t vectors);

}  // namespace hdvsim
