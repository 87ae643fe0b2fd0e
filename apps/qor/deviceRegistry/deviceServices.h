/*
 * deviceServices.h --
 *
 *    What the device registry needs of the process's state and storage:
 *    the run phase of the process, whether the machine is managed (the
 *    policy enforcement sets it at power-on) and the walk over the VM's
 *    storage devices, which their owners add and remove. (Checkpoints are
 *    state/checkpoint.h.)
 */
#pragma once

#include <cstdint>

enum {
   MAIN_PHASE_NORMAL = 0,
   MAIN_PHASE_SAVING = 3,
   MAIN_PHASE_RESTORING = 4,
};

/* Whether the virtual machine is managed (set by the policy enforcement at power-on). */
bool Main_IsManagedVM(void);
void Main_SetManagedVM(bool managed);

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
