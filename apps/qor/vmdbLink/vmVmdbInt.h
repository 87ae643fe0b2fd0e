/*
 * vmVmdbInt.h --
 *
 *    Declarations shared by the VMDB link's own files only: what the link
 *    reads of the running machine, through the table the request handlers
 *    install (VmVmdb_SetMachineOps), with the answers of an empty entry.
 */
#pragma once

#include "qor/vmdbLink/vmVmdb.h"

/* The code slot holds; 0 when no table says. */
int VmVmdb_MachineStateSlot(int slot);
/* Whether the machine is running; false when no table says. */
bool VmVmdb_MachineRunning(void);
/* Calls fn for every connectable device that stands; none when no table says. */
void VmVmdb_ForEachMachineDevice(VmVmdbDeviceFn fn, void *data);
