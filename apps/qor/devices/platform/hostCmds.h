/*
 * hostCmds.h --
 *
 *    The host integration device: the guest-channel commands through
 *    which the guest's tools work with the host user interface.
 *
 *       4   pointer position (x << 16 | y); the last answer when the
 *           global lock is busy
 *       5   EBX x << 16 | y: the guest's pointer position (dropped when the
 *           global lock is busy)
 *       6   length of the host clipboard text for the guest, -1 none
 *       7   its next 4 bytes
 *       8   EBX length: a guest-to-host clipboard transfer begins
 *       9   EBX the next 4 bytes of it
 *       13  host option bits (HOSTCMDS_OPT_AUTOFIT, HOSTCMDS_OPT_COPYPASTE
 *           added from the two host option values)
 *       14  EBX option bits: sets the two host option values
 *       15  host screen size (width << 16 | height), -1 unknown
 *       36  1 while an absolute pointing device is in use
 *
 *    The clipboard commands answer -2 (reads) or do nothing (writes)
 *    unless copy and paste was on when the device was created. Commands
 *    6-9, 13 and 15 run under the global lock, 4 and 5 only try it, 14
 *    and 36 run without it.
 *
 *    The checkpoint is save-only: the captures of the desktop's screens.
 */
#pragma once

#include <cstdint>

struct CheckpointCtx;

enum {
   HOSTCMDS_GET_POINTER = 4,
   HOSTCMDS_SET_POINTER = 5,
   HOSTCMDS_CLIP_READ_LENGTH = 6,
   HOSTCMDS_CLIP_READ = 7,
   HOSTCMDS_CLIP_WRITE_LENGTH = 8,
   HOSTCMDS_CLIP_WRITE = 9,
   HOSTCMDS_GET_OPTIONS = 13,
   HOSTCMDS_SET_OPTIONS = 14,
   HOSTCMDS_GET_SCREEN_SIZE = 15,
   HOSTCMDS_ABS_POINTER = 36,
   HOSTCMDS_OPT_COPYPASTE = 0x10,
   HOSTCMDS_OPT_AUTOFIT = 0x400,
   HOSTCMDS_MAIN_CALL_RANK = 129,
};

#define HOSTCMDS_DEVICE_NAME "hostCmds"
/* The two host option values (run-time values of the VM, "1" on). */
#define HOSTCMDS_VALUE_AUTOFIT "hostOptions.autoFit"
#define HOSTCMDS_VALUE_COPYPASTE "hostOptions.copyPaste"
/* Whether the guest may set the options (command 14), and whether checkpoints keep the screens. */
#define HOSTCMDS_SETTING_SET_OPTIONS "hostCmds.allowSetOptions"
#define HOSTCMDS_SETTING_SAVE_SCREENS "hostCmds.saveScreens"

/* Creates the device and installs its commands; false (with a message) without memory. */
bool HostCmds_Create(void);
/* The save-only checkpoint operation (nothing is read when restoring). */
int HostCmds_Checkpoint(CheckpointCtx *ctx, void *data);
/* Whether copy and paste was on at creation. */
bool HostCmds_ClipboardEnabled(void);
