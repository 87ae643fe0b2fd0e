/*
 * ruxSnapshot.h --
 *
 *    Snapshot handles (type 7): a copy of one node of the machine's
 *    snapshot tree, which the VM handle caches, refreshed from that cache
 *    when a property asks for it; the lookups the host services make (a
 *    snapshot by uid, a machine's tree with or without the cache, a
 *    snapshot's screenshot) and the job that changes a snapshot's name,
 *    description, client flags and tiers in the running VM process or in
 *    the snapshot library.
 *
 *    Lock order: a snapshot handle, then its VM handle.
 */
#pragma once

#include <cstdint>

#include "tamblor/ruxHandle.h"
#include "tamblor/ruxVMEvent.h"

struct ItemArray;
struct KeyLocatorState;
struct RuxOp;
struct RuxVMInfo;
struct SnapshotStringList;
struct SnapshotTree;
struct SnapshotVPlay;

/* Properties of snapshot handles. */
enum : int32_t {
   RUX_PROPERTY_SNAPSHOT_DISPLAYNAME = 4200,
   RUX_PROPERTY_SNAPSHOT_DESCRIPTION = 4201,
   RUX_PROPERTY_SNAPSHOT_UID = 4202,
   RUX_PROPERTY_SNAPSHOT_PARENT_UID = 4203,
   RUX_PROPERTY_SNAPSHOT_CREATE_TIME = 4204,
   RUX_PROPERTY_SNAPSHOT_POWERSTATE = 4205,
   RUX_PROPERTY_SNAPSHOT_IS_CURRENT = 4206,
   RUX_PROPERTY_SNAPSHOT_IS_REPLAYABLE = 4207,
   RUX_PROPERTY_SNAPSHOT_HAS_CLONES = 4208,
   RUX_PROPERTY_SNAPSHOT_CLONES = 4209,
   RUX_PROPERTY_SNAPSHOT_HAS_INDEPENDENT_DISKS = 4210,
   RUX_PROPERTY_SNAPSHOT_ELAPSED_TIME = 4211,
   RUX_PROPERTY_TIMEMARKER_EIP = 4213,
   RUX_PROPERTY_TIMEMARKER_ECX = 4214,
   RUX_PROPERTY_TIMEMARKER_BRANCHCOUNT = 4215,
   RUX_PROPERTY_SNAPSHOT_LOG_PATH = 4216,
   RUX_PROPERTY_PELQAR_SNAPSHOT_TYPE = 4217,
   RUX_PROPERTY_SNAPSHOT_REPLAY_SCREENSHOT_PATH = 4218,
   RUX_PROPERTY_SNAPSHOT_CLIENT_FLAGS = 4219,
   RUX_PROPERTY_SNAPSHOT_SESSION_NAME = 4220,
};

enum : int32_t {
   RUX_OPCODE_SNAPSHOT_SET_INFO = 155,
   /* Size of a set-info request without its texts and tiers. */
   RUX_SNAPSHOT_SET_INFO_FIXED_SIZE = 79,
};

/* The data of a snapshot handle. */
struct RuxSnapshotInfo {
   RuxHandleRecord *record;
   RuxHandle vm;                   /* a reference is held */
   uint32_t uid;
   int32_t kind;                   /* 0 off, 1 on, 2 suspended, 3 recording */
   char *screenshotPath;
   char *displayName;
   char *description;
   uint32_t powerState;            /* RUX_POWERSTATE_* of the kind */
   int32_t childCount;
   int32_t replayChildCount;
   int32_t parentUid;              /* -1 for a root */
   int64_t createTime;
   bool isCurrent;
   bool hasIndependentDisks;
   uint32_t clientFlags;
   int32_t replayCount;
   SnapshotVPlay *replay;          /* replayCount records, or NULL */
   SnapshotStringList *clones;
};

/* Installs the snapshot type's slots and its property rows. */
void RuxSnapshot_InitType(void);
/* Fills the seven snapshot operations into a table. */
void RuxSnapshot_InitTypeOps(RuxTypeOps *ops);
/* The table a VM-process connection installs for snapshots of non-server providers. */
const RuxTypeOps *RuxSnapshot_GetConnectionOps(void);
/* The property rows (ended by identifier 0). */
const RuxPropertyDesc *RuxSnapshot_PropertyTable(void);

/* Copies the node with the record's uid from the VM's cached tree; 13003 when it is gone. */
RuxError RuxSnapshot_Refresh(RuxSnapshotInfo *snapshot);
/* The handle of the VM's snapshot uid (found or made), with a reference for the caller. */
RuxError RuxSnapshot_FindOrCreateHandle(RuxHandleRecord *vm, uint32_t uid, RuxHandle *out);
/* Matches a snapshot record by (VM handle, uid); key is a RuxSnapshotKey. */
struct RuxSnapshotKey {
   RuxHandle vm;
   uint32_t uid;
};
bool RuxSnapshot_IsSame(RuxHandleRecord *record, void *key);
void RuxSnapshot_Destroy(void *typeData);

/* The snapshot of a machine of the local provider by uid (the uid must be in its tree). */
RuxError RuxVM_GetSnapshotByUID(RuxHandle vm, uint32_t uid, RuxHandle *out);
/*
 * A copy of a machine's snapshot tree: from the cache of its open handle
 * (reloaded) when useCache is set, else read by the snapshot library and
 * cached; straight from the library when no handle is open. Freed with
 * Snapshot_FreeTree.
 */
RuxError RuxVM_GetSnapshotTree(const char *configPath, KeyLocatorState *keyLocator,
                               int32_t unused, SnapshotTree **out, bool useCache);
/* The screenshot of a snapshot: SnapshotScreenshot records appended to *shots. */
RuxError RuxSnapshot_GetScreenshot(RuxHandle snapshot, ItemArray *shots);

/*
 * A job that sets the snapshot's name, description (NULL: unchanged),
 * client flags (when flagsGiven) and tiers (tierCount -1: unchanged).
 */
RuxHandle RuxSnapshot_SetInfo(RuxHandle snapshot, const char *displayName,
                              const char *description, bool flagsGiven, uint32_t clientFlags,
                              int32_t tierCount, const uint32_t *tiers, RuxEventProc callback,
                              void *clientData);
/* Sets the information in the snapshot library and reloads the VM's tree. */
RuxError RuxSnapshot_SetInfoLocal(RuxHandle snapshot, const char *displayName,
                                  const char *description, bool flagsGiven,
                                  uint32_t clientFlags, int32_t tierCount,
                                  const uint32_t *tiers);
/*
 * The opcode-155 request (free()); *size gets its length. NULL when it
 * cannot be made.
 */
uint8_t *RuxSnapshot_BuildSetInfoRequest(uint64_t cookie, uint32_t credentialType,
                                         const char *credential, uint32_t uid,
                                         uint32_t clientFlags, int32_t tierCount,
                                         const uint32_t *tiers, const char *displayName,
                                         const char *description, uint32_t *size);
/*
 * Takes the configuration and snapshot-database texts of a set-info
 * reply into the VM data and reloads its tree; 10001 for a reply too
 * short for what it says it holds.
 */
RuxError RuxSnapshot_ApplySetInfoReply(RuxHandleRecord *vm, const uint8_t *reply,
                                       uint32_t length);

/*
 * Requests to a running VM process go out on the machine's message
 * connection (RuxOp_SendRequest), which finishes the operation with the
 * reply. A test may install a sender of its own instead (NULL restores
 * the connection): it sends op->request and, when the reply came (or
 * failed), keeps the reply with RuxSnapshotOp_SetReply and finishes the
 * operation.
 */
typedef RuxError (*RuxSnapshotSendFn)(RuxOp *op);
void RuxSnapshot_SetRequestSender(RuxSnapshotSendFn sender);
/* Sends op->request; 0 once it is on its way (a failure finishes op), else the sender's error. */
RuxError RuxSnapshotOp_Send(RuxOp *op);
/*
 * The reply to op's request in its completion: the copy a sender kept,
 * else the message the connection finishes op with; NULL for none.
 */
const uint8_t *RuxSnapshotOp_GetReply(RuxOp *op, uint32_t *length);
/* The arguments of the operations of this module and of the snapshot jobs. */
struct RuxSnapshotOpArgs {
   RuxHandle snapshot;             /* a reference is held */
   char *displayName;
   char *description;
   bool flagsGiven;
   uint32_t clientFlags;
   int32_t tierCount;
   uint32_t *tiers;
   uint32_t *uids;
   int32_t count;
   uint32_t options;
   uint32_t uid;
   int32_t maximum;
   bool requestSent;
   uint8_t *reply;
   uint32_t replyLength;
   RuxOp *parent;                  /* a sub-operation's operation, finished by its completion */
};
/* The operation's arguments record, made on first use (NULL only when out of memory). */
RuxSnapshotOpArgs *RuxSnapshotOp_Args(RuxOp *op);
/* Keeps a copy of a reply to the operation's request. */
void RuxSnapshotOp_SetReply(RuxOp *op, const uint8_t *reply, uint32_t length);
