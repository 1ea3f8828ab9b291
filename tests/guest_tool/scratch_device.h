/* scratch_device.h: what the host, the simulator check and the guest program agree on about the
 * scratch device. Plain C, so the guest's static C program includes it too. */
#ifndef SCRATCH_DEVICE_H
#define SCRATCH_DEVICE_H

#define SCRATCH_VENDOR_ID 0x0E57
#define SCRATCH_DEVICE_ID 0x5C7A
/* Capabilities: Power Management at 0x50 first (the guest's kernel resets the function through
 * it), then MSI at 0x40, one vector. */
#define SCRATCH_PM_OFFSET 0x50
#define SCRATCH_MSI_OFFSET 0x40

/* BAR 0, 4 KiB of 32-bit memory, dword registers. */
#define SCRATCH_REG_ID 0x00       /* read-only: SCRATCH_ID_VALUE */
#define SCRATCH_REG_SCRATCH 0x04  /* read-write, 0 after a power-on */
#define SCRATCH_REG_DOORBELL 0x08 /* write-only: any write asks for the MSI */
#define SCRATCH_REG_RESULT 0x0C   /* read-only: what became of the last doorbell (below) */
#define SCRATCH_REG_COMMAND 0x10  /* read-only: the command/status dword as the device's image holds it */
#define SCRATCH_REG_MARK 0x14     /* read-write and sticky: it keeps its value across a power-on */
#define SCRATCH_ID_VALUE 0x5C7A0E57u

/* SCRATCH_REG_RESULT: 0 once the MSI went out; otherwise the kit's status number of the refusal
 * (0x10A: Bus Master off, 0x10B: MSI disabled); SCRATCH_NOT_RUNG since the power-on. */
#define SCRATCH_NOT_RUNG 0xFFFFFFFFu
#define SCRATCH_REFUSED_BUS_MASTER 0x10Au
#define SCRATCH_REFUSED_MSI_DISABLED 0x10Bu

/* What the guest program writes to the scratch register before and after the reboot;
 * the host expects the second there at the end. */
#define SCRATCH_GUEST_VALUE 0x600DF00Du
#define SCRATCH_AFTER_REBOOT_VALUE 0x5EC0BD00u
/* The guest program leaves this in the mark register before it asks for a reboot, and exits
 * with SCRATCH_PROBE_REBOOT; in the second boot it finds the mark. */
#define SCRATCH_REBOOTED_MARK 0x2EB0071Du
#define SCRATCH_PROBE_REBOOT 10

#endif
