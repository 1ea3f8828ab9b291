// The guest driver: enumerates a device and programs its MSI capability as a guest OS would,
// with configuration cycles, and its MSI-X table with BAR writes.
#pragma once

#include "hdvsim.h"

namespace hdvsim {

HRESULT Enumerate(HDV_DEVICE device, HdvSimEnumeration* out);
HRESULT ProgramMsi(HDV_DEVICE device, uint64_t address, uint32_t data, uint32_t vectors);
HRESULT ProgramMsix(HDV_DEVICE device, uint32_t vector, uint64_t address, uint32_t data);
HRESULT MaskMsixVector(HDV_DEVICE device, uint32_t vector, bool masked);

}  // namespace hdvsim
