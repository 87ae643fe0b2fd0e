/*
 * ruxLocalOps.h --
 *
 *    The local provider's operations on one machine beyond opening it:
 *    reloading its snapshot tree, upgrading its virtual hardware, the
 *    connection parameters of its VM process, its shared folders and its
 *    rolling tiers. They work on the
 *    machine's VMDB tree (mounted for the operation when it is not), on
 *    its running VM process through requests, or on its files through
 *    the snapshot library.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxError.h"
#include "tamblor/ruxHandle.h"

struct RuxOp;
struct RuxProviderOps;
struct RuxVMInfo;
struct RuxHandleRecord;

/* Puts this file's operations into the local provider's VM slots. */
void RuxLocalOps_FillVMProvider(RuxProviderOps *provider);

/*
 * Slot 30: replaces the machine's tree: from the VM process's two texts
 * when it sent them, else from its files (not in cache mode 3 while the
 * snapshot database is unchanged); a locked database is read up to 32
 * times.
 */
RuxError RuxLocal_ReloadSnapshotTree(RuxVMInfo *info);

/* Slot 46: a local machine is reached by its configuration path alone. */
RuxError RuxLocal_GetConnectParams(RuxHandleRecord *host, const char *configPath,
                                   char **hostName, int32_t *port, char **userName,
                                   char **password, char **path, bool *secure);

/*
 * Slot 42: asks the VM process for the hardware upgrade through the
 * machine's tree (mounted for the operation when it is not); 3007 while
 * the machine runs or is connected, 3 without the handle's callback
 * record.
 */
void RuxLocal_UpgradeVirtualHardware(RuxOp *op);

/* Opcodes of the shared-folder changes. */
enum : int32_t {
   RUX_OPCODE_SET_SHARED_FOLDER = 43,
   RUX_OPCODE_ADD_SHARED_FOLDER = 45,
};
/* The arguments and results of a shared-folder operation (the operation's args). */
struct RuxSharedFolderArgs {
   int32_t index;                  /* state: in */
   int32_t count;                  /* count: out */
   char *hostPath;                 /* change: in; state: out (254 bytes) */
   char *name;                     /* change, removal: in; state: out (254 bytes) */
   uint32_t flags;                 /* RUX_SHAREDFOLDER_WRITE_ACCESS */
};
/* The operation's shared-folder record, made on first use (NULL when out of memory). */
RuxSharedFolderArgs *RuxLocal_SharedFolderArgs(RuxOp *op);
/*
 * Slots 47-50 on the entries of the machine's configuration state. The
 * count and the state need its tree (16 without it); an add (opcode 45,
 * 23 for a name present in any case), a change (opcode 43, 2000 for a
 * missing name) and a removal (4 for a missing name) mount the tree for
 * the operation when it is not, and are finished by the status of their
 * configuration request.
 */
void RuxLocal_GetNumSharedFolders(RuxOp *op);
void RuxLocal_GetSharedFolderState(RuxOp *op);
void RuxLocal_SetSharedFolder(RuxOp *op);
void RuxLocal_RemoveSharedFolder(RuxOp *op);

/* Options of the rolling-tier operations. */
enum : uint32_t {
   RUX_ROLLINGTIER_RECORDING = 0x1,
   RUX_ROLLINGTIER_REPLAYING = 0x2,
   RUX_ROLLINGTIER_LIVE = 0x4,
};
/* Opcodes of the requests to the VM process and their sizes. */
enum : int32_t {
   RUX_OPCODE_ADD_ROLLING_TIER = 166,
   RUX_OPCODE_REMOVE_ROLLING_TIER = 167,
   RUX_OPCODE_LIST_ROLLING_TIERS = 168,
   RUX_ROLLINGTIER_ADD_SIZE = 71,
   RUX_ROLLINGTIER_REMOVE_SIZE = 63,
   RUX_ROLLINGTIER_LIST_SIZE = 59,
};

struct SnapshotRollingTier;

/* The arguments and results of a rolling-tier operation (the operation's args). */
struct RuxRollingTierArgs {
   int32_t interval;
   int32_t maximum;
   uint32_t clientFlags;
   uint32_t options;               /* RUX_ROLLINGTIER_* */
   uint32_t uid;                   /* removal: in; add: out */
   bool hasResult;
   /* A list: read directly, or the VM process's list bytes passed on unread. */
   SnapshotRollingTier *tiers;
   int32_t tierCount;
   uint8_t *listBytes;
   uint32_t listLength;
   bool localList;
};
/* The operation's rolling-tier record, made on first use (NULL when out of memory). */
RuxRollingTierArgs *RuxLocal_RollingTierArgs(RuxOp *op);

/*
 * Slots 53-55: a powered-on machine is asked through a sub-operation
 * (166, 167, 168); a machine that is off but still connected refuses
 * with 1; otherwise the snapshot library works on its files. Each
 * finishes the operation.
 */
void RuxLocal_AddRollingTier(RuxOp *op);
void RuxLocal_RemoveRollingTier(RuxOp *op);
void RuxLocal_ListRollingTier(RuxOp *op);
/* Completions of the sub-operations: they finish the parent operation. */
void RuxLocal_OnAddRollingTierDone(RuxError error, RuxOp *sub, RuxHandle job);
void RuxLocal_OnRemoveRollingTierDone(RuxError error, RuxOp *sub, RuxHandle job);
void RuxLocal_OnListRollingTierDone(RuxError error, RuxOp *sub, RuxHandle job);

/* How often a locked snapshot database is read before the reload gives up. */
enum { RUX_LOCAL_TREE_READ_TRIES = 32 };
