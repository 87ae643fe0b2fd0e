/*
 * scsiCtl.h --
 *
 *    The SCSI controller table as the adapter emulations use it, over the
 *    machine's adapter table (qor/disk/scsiAdapter.h): an emulation
 *    registers its adapter record (taking the index over from the disk
 *    layer's stand-in, qor/disk/diskScsiAdapter.h), attaches and detaches
 *    targets through its bus operations, and reads its kind and SAS
 *    address.
 *
 *    Main thread, under the device lock.
 */
#pragma once

#include <cstdint>

struct ScsiAdapter;
struct ScsiTarget;

/*
 * The kind of controller index from its adapter setting: 2 for the
 * bus-master words and the default, 3 for "lsilogic", 4 for the
 * paravirtual word, 9999 for anything else.
 */
int ScsiCtl_GetKind(int index);
/* Enters an emulation's adapter; a second emulation on one index is a fatal error. */
void ScsiCtl_Register(ScsiAdapter *adapter);
void ScsiCtl_Unregister(ScsiAdapter *adapter);
/* Attaches target from its settings (target 7 refused with a message): the record, or NULL. */
ScsiTarget *ScsiCtl_AttachTarget(ScsiAdapter *adapter, int target);
/* Detaches a present target (device unlinked, settings and VMDB updated); true when done. */
bool ScsiCtl_DetachTarget(ScsiAdapter *adapter, int target);
/* The adapter's SAS address (its stored world wide name, made from the machine's UUID). */
bool ScsiCtl_GetSasAddress(int index, uint64_t *out);
