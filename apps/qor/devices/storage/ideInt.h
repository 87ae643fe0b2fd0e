/*
 * ideInt.h --
 *
 *    Declarations shared by the IDE controller's files only: the identify
 *    strings, the settings, and the disk and CD/DVD targets of the SCSI
 *    device layer that the controller's units use.
 */
#pragma once

#include "qor/devices/storage/ide.h"
#include "qor/devices/storage/scsiDevice.h"

/* The identify strings: serial (20), firmware (8), ATAPI model (30), ATA model (29). */
#define IDE_SERIAL "00000000000000000001"
#define IDE_SERIAL_LENGTH 20
#define IDE_FIRMWARE "PQ000001"
#define IDE_ATAPI_MODEL "Pelqar Virtual IDE CD/DVD 0100"
#define IDE_ATA_MODEL "Pelqar Virtual IDE Disk 01000"

enum : uint64_t { IDE_CHS_LIMIT = 16514064 };
enum : uint32_t { IDE_EXIT_WAIT_MS = 10000 };

#define IDE_CHECKPOINT_NAME "ide"

/* Settings: per unit (channel, unit) and per controller. */
#define IDE_SETTING_NO_DMA "ide%d:%d.noDMA"
#define IDE_SETTING_LBA48 "ide%d:%d.lba48"
#define IDE_SETTING_SPLIT "ideController%d.split"
#define IDE_SETTING_SPLIT_OK "ideController%d.splitAllowed"

/*
 * The SCSI device layer's disk and CD/DVD targets over a running machine's
 * disk device (scsiDeviceDisk.cpp): READ and WRITE (10) and (16), READ
 * CAPACITY (10) and (16) of a disk; READ (10) and (12), READ CD and READ
 * CD MSF of user data, READ CAPACITY, READ TOC of one data track, START
 * STOP UNIT and PREVENT ALLOW MEDIUM REMOVAL of a CD/DVD image; every
 * other opcode goes to the common handler. lock is the adapter's, held
 * around a disk completion.
 */
ScsiDevTarget *ScsiDevDisk_Create(const char *name, ScsiDevAdapter *adapter,
                                        uint32_t number, DiskDevice *disk, UserRecMutex *lock);
/*
 * Waits (at most ms) until no disk transfer of these targets is in flight,
 * so that their records can be freed; false when some still are.
 */
bool ScsiDevDisk_WaitIdle(uint32_t ms);
