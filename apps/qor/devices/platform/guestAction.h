/*
 * guestAction.h --
 *
 *    Requests between the host and the guest that no device register set
 *    carries:
 *
 *    - guest actions: the host asks the guest's platform driver for an
 *      action numbered 1-11 through the default platform queue (a message
 *      of value 3, argument and 4-byte payload the action). Which actions
 *      may be asked for is the feature mask the guest reads in the
 *      platform window at 0x3000-0x30FF: 8-byte pairs of the mask and a
 *      flags word whose bit 0 says a host power event waits;
 *    - disk queries: guest-channel command 3 (ECX bits 16-31 the disk
 *      index) answers a disk's geometry, and two guest text requests ask
 *      whether every disk is unplugged and prepare the disks. A disk
 *      counts as connected while its backing is open; a CD/DVD drive never
 *      keeps the machine's disks plugged.
 *
 *    Answers of a request: 0 accepted, -6 refused by the device, -43
 *    refused while the machine records or replays.
 *
 *    Runs on the device thread under the device lock.
 */
#pragma once

#include <cstdint>

struct CheckpointCtx;
struct DiskDevice;

enum {
   GUESTACTION_WINDOW_START = 0x3000,
   GUESTACTION_WINDOW_LENGTH = 0x100,
   GUESTACTION_QUEUE_KIND = 3,
   GUESTACTION_MESSAGE = 3,
   GUESTACTION_COUNT = 11,
   GUESTACTION_STARTUP = 3,
   GUESTACTION_REFUSED = -6,
   GUESTACTION_RECORD_REPLAY = -43,
   GUESTACTION_DISK_CMD = 3,
   GUESTACTION_SLOT_DISKS_UNPLUGGED = 3,
   GUESTACTION_SLOT_DISKS_PREPARE = 4,
};

#define GUESTACTION_DEVICE_NAME "guestAction"
#define GUESTACTION_RANGE_NAME "guestActionFeatures"
/* The master switch (also the host power events'), and one switch per action. */
#define GUESTACTION_SETTING_ENABLED "guestAction.enabled"
#define GUESTACTION_SETTING_ACTION "guestAction.allow%d"
#define GUESTACTION_SETTING_REPORT "guestAction.reportPowerEvents"
/* The two disk requests and their settings. */
#define GUESTACTION_WORD_DISKS_UNPLUGGED "disks.allUnplugged"
#define GUESTACTION_WORD_DISKS_PREPARE "disks.prepare"
#define GUESTACTION_TEXT_NO_ARGUMENT "This request takes no argument"
#define GUESTACTION_SETTING_PREPARE_NOTICE "disks.prepare.notice"
#define GUESTACTION_SETTING_PREPARE_VALUE "disks.prepare.noticeValue"

struct GuestActionDevice;

/* The feature mask the settings give: bits 1-11, all clear with the master switch off. */
uint32_t GuestAction_FeatureMask(void);

/* Creates the device when the platform window is available; true. */
bool GuestAction_Create(void);
/* 0, or -6 (no device, an action outside the mask). */
int GuestAction_Request(uint32_t action);
/* callback(data, -43) while recording or replaying, else callback(data, GuestAction_Request). */
void GuestAction_RequestAsync(uint32_t action, void (*callback)(void *data, int status),
                              void *data);
/* The guest's report: kept with the device, whose status entry goes idle. */
void GuestAction_Report(int32_t value);
/* The device's participant: data is its descriptor, as the participant table passes it. */
int GuestAction_Checkpoint(CheckpointCtx *ctx, void *data);

/* Command 3's disk: indexes 0-3 "ide", 4 and up "scsi" (Disk_FindByIndex). */
DiskDevice *Disk_FindByIndex(uint32_t index, DiskDevice *list);
/* The per-disk operation of the prepare request: 0 when the disk was flushed. */
int Disk_Prepare(DiskDevice *disk);
/* Installs command 3 and the two disk requests (false: undo). */
void GuestAction_InstallDiskQueries(bool on);
uint32_t GuestAction_DiskGeometry(void *context);
