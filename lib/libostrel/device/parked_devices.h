// Parking: deleted devices that HDV may still call, kept until their device host is torn down.
#pragma once

#include <cstdint>

namespace libostrel {

class PciDevice;

// The generation of the device host: it changes each time a host is torn down. A device
// takes the current one when it is created, together with the host's handle.
uint64_t CurrentHostGeneration() noexcept;

// Takes a deleted device. One that HDV never accepted is freed at once, and so is one whose
// host was torn down since it was created; any other is parked, since HDV still holds it as
// a context: it keeps its memory (its own size and nothing more) until the host goes.
void FreeOrPark(PciDevice* device) noexcept;

// Runs after HdvTeardownDeviceHost of the current host: starts a new generation and frees
// every device parked under the old one. When the teardown failed (or HDV has none), HDV may
// still call them: they are kept for the life of the process instead, with every device of
// that generation deleted later.
void EndHostGeneration(bool host_torn_down) noexcept;

}  // namespace libostrel
