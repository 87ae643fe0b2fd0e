/*
 * diskUpgrade.h --
 *
 *    Disk files of older configurations brought up to date before the
 *    disks are opened: disk files with the older extension (and their redo
 *    logs) moved to ".pqdk", the older configuration extension, legacy
 *    undoable disks made persistent on their redo logs, SCSI controller and
 *    disk settings between their old and new forms, the physical-bus rule,
 *    and the conversion of older disk kinds with a space check first.
 */
#pragma once

#include <cstdint>

struct Dictionary;

/* Extension upgrade of every hard-disk slot. */
bool Disk_UpgradeAll(void);
/* The user's permission, remembered in the answer setting. */
bool Disk_AskUpgrade(void);
/* The path up to its last "." (all of it without one), ".", extension; owned. */
char *Disk_ReplaceExtension(const char *path, const char *extension);
/* The path has the older extension and it or its ".pqdk" twin exists. */
bool Disk_HasOldFile(const char *path);
/* Renames the disk (and its redo log) to ".pqdk"; the new path (owned) or NULL. */
char *Disk_UpgradeFile(const char *path);
/* The older configuration file of path takes the current extension. */
bool Disk_RenameConfigFile(const char *path, bool quiet);
/* Legacy undoable and nonpersistent disks; data: the legacy undo state's entries or NULL. */
bool Disk_ConvertLegacyModes(Dictionary *data);
bool Disk_ConvertScsiSettings(bool toNewForm);
bool Disk_CheckPhysicalBus(void);
/* Space check, then the conversion of every disk and its redo log. */
bool Disk_ConvertAll(void);

/*
 * The steps around a hardware upgrade's disk conversion: without finish
 * the SCSI adapters and disks take their current forms; with it the
 * version probe forgets what it read. True when every step succeeded.
 */
bool Disk_PrepareUpgrade(bool finish);
/*
 * Whether the machine keeps saved state that a hardware upgrade must
 * convert: for a recorded version older than "8", a suspend state file
 * (its path, owned, to *statePath when given).
 */
bool Disk_NeedsConversion(char **statePath);
/*
 * Every hard-disk slot whose device type is the older word and whose file
 * is found on this host takes the newer word; true when any slot changed.
 */
bool DevSlot_UpgradeDeviceType(void);

/* The record a disk library progress function reports with. */
struct DiskProgressText {
   const char *text;      /* a message format with one "%s" */
   const char *argument;
};
bool Disk_ProgressNoCancel(void *record, uint64_t done, uint64_t total);
bool Disk_ProgressCancelable(void *record, uint64_t done, uint64_t total);

/* The free bytes of the volume of path (tests replace it; NULL: the volume's). */
typedef bool (*DiskFreeSpaceFn)(const char *path, uint64_t *bytes);
void Disk_SetFreeSpaceHook(DiskFreeSpaceFn fn);
