/*
 * deviceServices.h --
 *
 *    What the device registry needs of the storage and state-file code in
 *    its least form, until that code is built: the device name table, one
 *    checkpoint pass over the registered participants, one-byte checkpoint
 *    items, the run phase and the managed-VM device check.
 *
 *    A checkpoint pass (Checkpoint_BeginSave) calls every participant's
 *    callback with its kind in phase 3 and completes at once; items
 *    saved by the pass are kept in memory and read back by a restore pass
 *    (Checkpoint_RunRestore, phase 4). Tests may make passes fail
 *    (Checkpoint_FailNextPasses) and choose the policy answer.
 */
#pragma once

#include <cstdint>

enum {
   MAIN_PHASE_NORMAL = 0,
   MAIN_PHASE_SAVING = 3,
   MAIN_PHASE_RESTORING = 4,
};

struct CheckpointContext {
   int kind;
};

/* The record a name-table entry carries: two callbacks and two words. */
struct CheckpointRecord {
   bool (*callback)(CheckpointContext *ctx, void *data);  // called by each pass
   bool (*second)(CheckpointContext *ctx, void *data);
   uint32_t words[2];
};

/* Enters name (compared with case); a duplicate name stops the process. */
void DeviceName_Add(const char *name, const CheckpointRecord *record, uint8_t kind, void *data);
void DeviceName_Remove(const char *name);
bool DeviceName_IsRegistered(const char *name);

/*
 * The phase of the checkpoint pass that runs: 3 while one is saved, 4
 * while one is restored, else the process's run phase (Main_GetRunPhase).
 */
int Checkpoint_GetPhase(void);

typedef void (*CheckpointDoneFn)(bool success, void *data);

/*
 * Runs a checkpoint pass of kind over the participants, then done(success,
 * data). False (and done is not called) when a pass is already running.
 */
bool Checkpoint_BeginSave(int kind, CheckpointDoneFn done, void *data);

/* The group of a checkpoint file that holds the participants' items. */
#define CHECKPOINT_DEVICE_GROUP "Devices"

struct DumperState;
/* Opens the pass's checkpoint (Dumper_BeginSave done) and gives its dumper, or NULL. */
typedef DumperState *(*CheckpointOpenFn)(void *data);

/*
 * A save pass into a checkpoint file: open(data) first, then every
 * participant's items go into the file's device group, the save ends
 * (the dumper is freed) and done(success, data) runs. False (nothing
 * called) when a pass is already running.
 */
bool Checkpoint_BeginSaveInto(int kind, CheckpointOpenFn open, CheckpointDoneFn done, void *data);
/* A restore pass of kind whose items come from the checkpoint at path, read through dumper. */
bool Checkpoint_BeginRestoreFrom(int kind, DumperState *dumper, const char *path);

/* Runs a restore pass of kind over the participants with the saved items. */
bool Checkpoint_RunRestore(int kind);

/* Finishes a checkpoint: done(true, data) at once. */
void Checkpoint_Finish(CheckpointDoneFn done, void *data);

/*
 * Saves (phase 3) or restores (phase 4) the byte item name[i][j]. False
 * when a restore finds no such item or the phase is neither.
 */
bool Checkpoint_Item8(CheckpointContext *ctx, const char *name, int i, int j, uint8_t *value);

/* Test controls: the next n passes fail; forget every saved item. */
void Checkpoint_FailNextPasses(int n);
void Checkpoint_ClearItems(void);

/* Whether the virtual machine is managed (false until a policy module says otherwise). */
bool Main_IsManagedVM(void);
void Main_SetManagedVM(bool managed);

/* The managed-VM policy's device check: allowed for a machine that is not managed. */
bool Policy_IsDeviceAllowed(const char *deviceName);
typedef bool (*PolicyDeviceCheckFn)(const char *deviceName);
/* Installs the check asked for managed machines (NULL: every device allowed). */
void Policy_SetDeviceCheck(PolicyDeviceCheckFn check);

/* ---- Storage devices: the walk over the VM's disks and drives ---- */

struct CdromDrive;

/* A storage device of the VM; its owner keeps it and adds it while it exists. */
struct StorageDevice {
   const char *name;
   CdromDrive *drive;                     // a passthrough CD/DVD drive, else NULL
   bool busy;                             // requests in flight, or being reconnected
   int (*reconnect)(StorageDevice *dev);  // a reconnection of its own kind; NULL: by name
   StorageDevice *next;
};

void StorageDevice_Add(StorageDevice *dev);
void StorageDevice_Remove(StorageDevice *dev);
/* Calls fn for each device in the order added until it answers false. */
typedef bool (*StorageDeviceFn)(StorageDevice *dev, void *data);
void StorageDevice_ForEach(StorageDeviceFn fn, void *data);
bool StorageDevice_IsBusy(const StorageDevice *dev);
