/*
 * diskScsiAdapter.h --
 *
 *    The machine's SCSI adapters as the disk layer provides them until
 *    the adapter emulations register their own: at power-on each present
 *    "scsi%d" (0-5) is entered in the adapter table (qor/hostio/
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
