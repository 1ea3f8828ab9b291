/* scratch_device.h: what the host and the guest program agree on about the scratch device. */
#ifndef SCRATCH_DEVICE_H
#define SCRATCH_DEVICE_H

#define SCRATCH_VENDOR_ID 0x0E57
#define SCRATCH_DEVICE_ID 0x5C7A
/* BAR 0, 4 KiB of 32-bit memory: a read-only identity register and a scratch register. */
#define SCRATCH_REG_ID 0x0
#define SCRATCH_REG_SCRATCH 0x4
#define SCRATCH_ID_VALUE 0x5C7A0E57u
/* What the guest program writes to the scratch register, and the host expects there at the end. */
#define SCRATCH_GUEST_VALUE 0x600DF00Du

#endif
