/*
 * diskScsiAdapter.h --
 *
 *    The machine's SCSI adapters as the disk layer provides them until
 *    the adapter emulations register their own: at power-on each present
 *    "scsi%d" (0-5) is entered in the adapter table (qor/disk/
 *    scsiAdapter.h) with the disks the disk layer defined on it. Its bus
 *    attaches a target by defining, opening and registering the disk; its
 *    guest takes the adapter's events: a disk to be removed is let go on
 *    the poll loop's next turn (at once without a poll loop), so a removal
 *    asked from a failed request's completion never closes the disk under
 *    that request.
 *
 *    Main thread.
 */
#pragma once

/* Registers the present adapters with their defined disks; true. */
bool DiskScsi_PowerOn(void);
/* Unregisters and frees them, dropping removals not yet let go. */
void DiskScsi_PowerOff(void);
/* Gives index up to an adapter emulation: its stand-in leaves the table (no disk is closed). */
void DiskScsi_Release(int index);

struct DiskDevice;
struct ScsiTarget;
/*
 * The disk of "scsiN:M": the defined one, or (hot add) one defined, opened
 * and registered now; NULL with a pending message on failure.
 */
DiskDevice *DiskScsi_DefineTarget(int index, int target);
/* A new adapter-table record of a disk (the firmware table's operations); freed with delete. */
ScsiTarget *DiskScsi_NewTarget(DiskDevice *disk);
