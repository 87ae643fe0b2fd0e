/*
 * floppyHelpers.h --
 *
 *    Operations on the floppy controller's state that its code calls from
 *    several places: raising its interrupt, the reset state, releasing its
 *    I/O resources, the drive-status latch, the record/replay entry of the
 *    drive values, drive removal, disconnecting every drive and probing a
 *    drive's medium. Device thread, under the device lock.
 */
#pragma once

#include "qor/devices/legacy/floppy.h"

enum {
   FLOPPY_REPLAY_KIND = 10,
   FLOPPY_REPLAY_ENTRY_SIZE = 60,  /* header, kind, five values, a zero word */
   FLOPPY_PORT_DOR = 2,            /* ports released: base + 2, 4, 5 and 7 */
   FLOPPY_PORT_MSR = 4,
   FLOPPY_PORT_DATA = 5,
   FLOPPY_PORT_DIR = 7,
   FLOPPY_WARNING = 2,
};

/* Marks the interrupt pending and raises the line, unless one is pending already. */
void Floppy_RaiseIrq(FloppyController *fdc);
/* The state after a reset; the interrupt is pending, the line raised when enabled. */
void Floppy_ResetState(FloppyController *fdc);
/* Forgets the controller's I/O base, line and DMA channel and unregisters its ports. */
void Floppy_ReleaseResources(FloppyDevice *device);
void Floppy_LatchDriveStatus(FloppyController *fdc);
/* Records (recording) or reads back (replaying) the current drive's values. */
void Floppy_ReplayDriveState(FloppyController *fdc);
/* The drive's remove operation. */
void Floppy_RemoveDrive(DeviceDesc *drive);
/* With warn: a warning naming drive, then every connected drive is disconnected. */
int Floppy_DisconnectAll(int result, FloppyController *fdc, FloppyDrive *drive, bool warn);
/* Probes the drive's medium again while it changed during the probe. */
bool Floppy_ProbeMedia(FloppyDrive *drive);
