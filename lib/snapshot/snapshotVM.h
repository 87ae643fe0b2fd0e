/*
 * snapshotVM.h --
 *
 *    Snapshot operations that only a running virtual machine needs: a
 *    snapshot taken in two steps around the VM process's own checkpoint,
 *    replay-recording references, the disks of the current state, online
 *    consolidation, rolling-tier bookkeeping, the change and read-cache
 *    disks of streamed disks, and the snapshot database and configuration
 *    as texts. The operations that say so refuse (kind 1) unless the
 *    library was started without configuration dictionaries
 *    (Snapshot_Init(true)): the machine's settings then live in the
 *    process's layered configuration, which the record reads and writes.
 *
 *    A two-step take:
 *
 *       Snapshot_CreateBegin (record open and locked, node added, nothing
 *          written; the caller gets the checkpoint path)
 *       --> the caller writes its checkpoint there, may add a recording
 *       --> Snapshot_CreateEnd(commit): disks branched, record written
 *           Snapshot_CreateEnd(no commit): everything dropped
 *
 *    One context per caller at a time; nothing here serialises two.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "snapshot/snapshot.h"

struct DiskLibHandle;

/* ---- library set-up ---- */

/* Reads the machine's record (locked read-write) and keeps it until Snapshot_UnpinConfig. */
SnapshotError Snapshot_PinConfig(const char *configPath, KeyLocatorState *ctx,
                                 KeySafeUserRing *ring);
void Snapshot_UnpinConfig(void);
/* The counterpart of Snapshot_Init: stops the disk library. */
void Snapshot_Exit(void);

/* ---- taking a snapshot in two steps ---- */

struct SnapshotCreateContext;

/*
 * Adds a node of type (SNAPSHOT_TYPE_*; a screenshot node for 3) to the
 * tree; *checkpointPath (freed by the caller) is where the caller writes
 * the node's file. A roaming machine is refused (kind 1) before any node.
 */
SnapshotError Snapshot_CreateBegin(const char *configPath, KeyLocatorState *ctx,
                                   KeySafeUserRing *ring, const char *displayName,
                                   const char *description, int type, uint32_t clientFlags,
                                   char **checkpointPath, SnapshotCreateContext **context);
uint32_t Snapshot_CreateGetUID(const SnapshotCreateContext *context);
/*
 * Gives the new node its one recording reference: with newFile the file
 * "<base>-state<uid>.pqlog" (kind 8 when it exists), else the machine's
 * replay file; the session is the file name with sessionFromFile, else
 * sessionName. A second reference is refused (kind 1).
 */
SnapshotError Snapshot_CreateAddVPlay(SnapshotCreateContext *context, int64_t elapsedTime,
                                      int64_t branchCount, int64_t eip, int64_t ecx, bool newFile,
                                      bool sessionFromFile, const char *sessionName);
/*
 * commit: branches every disk of the current state (option: auxiliary
 * disks as well) unless the node is a screenshot, writes the record and
 * frees the context; a failure of either leaves the context allocated
 * (end it again without commit). No commit: frees all, writes nothing.
 */
SnapshotError Snapshot_CreateEnd(SnapshotCreateContext *context, bool commit, bool option,
                                 uint32_t *uid);

/* ---- recording references ---- */

/* The recording file (full path) and session of snapshot uid, which must have exactly one. */
SnapshotError Snapshot_GetVPlayFiles(const char *configPath, KeyLocatorState *ctx,
                                     KeySafeUserRing *ring, uint32_t uid, char **fullPath,
                                     char **sessionName);
SnapshotError Snapshot_CreateGetVPlayFiles(SnapshotCreateContext *context, uint32_t uid,
                                           char **fullPath, char **sessionName);
/* Sets the machine's suspend state file and its read-only flag. */
SnapshotError Snapshot_SetVMState(const char *configPath, KeyLocatorState *ctx,
                                  KeySafeUserRing *ring, const char *fileName, bool readOnly);

/* ---- disks of the current state ---- */

/* Deletes the current state's disks (walkUp: and their private parents). */
SnapshotError Snapshot_DeleteCurrentDisks(const char *configPath, KeyLocatorState *ctx,
                                          KeySafeUserRing *ring, bool walkUp);
/* Every persistent disk of the current state goes on in a new child. */
SnapshotError Snapshot_BranchDisks(const char *configPath, KeyLocatorState *ctx,
                                   KeySafeUserRing *ring);

/* ---- online consolidation ---- */

/*
 * The chain of the first run of disks that consolidation would fold:
 * links[0 .. numLinks - 1] top (child) first; the links first ..
 * first + combineCount - 1 are combined into the last one. found: the
 * chain is the running disk of device deviceName.
 */
struct SnapshotConsolidatePlan {
   char *configPath;
   KeyLocatorState *ctx;
   KeySafeUserRing *ring;
   KeySafeUserRing *keys;       /* clone of the record's data keys, or NULL */
   bool started;
   char **links;
   int numLinks;
   int combineCount;
   bool found;
   int first;
   char *deviceName;
   DiskLibError lastOpen;
};
SnapshotError Snapshot_OnlineConsolidatePrepare(const char *configPath, KeyLocatorState *ctx,
                                                KeySafeUserRing *ring,
                                                SnapshotConsolidatePlan **plan);
/* The open flags of link index of count: see Snapshot_OnlineConsolidateOpenChain. */
uint32_t Snapshot_OnlineConsolidateLinkFlags(uint32_t flags, int index, int count);
/*
 * Opens the plan's links as one chain: the caller's flags for the first,
 * read-only added for the later ones, read-only cleared for the last two
 * and 0x202 added for the last. flags with bit 1 set are refused (1). A
 * plan without links answers 0 with *handle NULL.
 */
DiskLibError Snapshot_OnlineConsolidateOpenChain(SnapshotConsolidatePlan *plan, uint32_t flags,
                                                 DiskLibHandle **handle);
/* After the combine: the record names the receiving disk, the folded ones are deleted. */
SnapshotError Snapshot_OnlineConsolidateFinish(SnapshotConsolidatePlan *plan);
SnapshotError Snapshot_ClearNeedConsolidate(const char *configPath, KeyLocatorState *ctx,
                                            KeySafeUserRing *ring);
/* How many runs consolidation would fold, or -1. */
int Snapshot_CountConsolidatePairs(const char *configPath, KeyLocatorState *ctx,
                                   KeySafeUserRing *ring);
void Snapshot_OnlineConsolidateFree(SnapshotConsolidatePlan *plan);

/* ---- rolling tiers ---- */

SnapshotError Snapshot_AddToRollingTier(const char *configPath, KeyLocatorState *ctx,
                                        KeySafeUserRing *ring, uint32_t uid, uint32_t tier);
/*
 * While the tier has more members than its maximum (0: no maximum), its
 * oldest leaves it and is deleted when it is in no other tier.
 */
SnapshotError Snapshot_TrimRollingTier(const char *configPath, KeyLocatorState *ctx,
                                       KeySafeUserRing *ring, uint32_t tier, bool force,
                                       int *deleted);
SnapshotError Snapshot_RemoveRollingTierRefs(const char *configPath, KeyLocatorState *ctx,
                                             KeySafeUserRing *ring, uint32_t tier);
/* Sets the time since the last snapshot of each listed tier; values are not kept. */
SnapshotError Snapshot_UpdateRollingTierTimes(const char *configPath, KeyLocatorState *ctx,
                                              KeySafeUserRing *ring, const uint32_t *tierUids,
                                              const int32_t *timesSinceLast,
                                              const int32_t *values, int count);

/* ---- streamed disks ---- */

/*
 * For every current disk with a base URL that lacks its change disk or its
 * read cache: "<name>.change.pqdk" and "<name>.cache.pqdk" beside the
 * machine, children of the base, <name> being the URL's last component
 * less its extension. A component holding a "\" is refused (kind 1).
 */
SnapshotError Snapshot_PrepareStreamedDisks(const char *configPath, KeyLocatorState *ctx,
                                            KeySafeUserRing *ring);
/* Deletes the read caches unless "stream.persistReadCaches" is set. */
SnapshotError Snapshot_DeleteReadCaches(const char *configPath, KeyLocatorState *ctx,
                                        KeySafeUserRing *ring);

/* ---- export ---- */

/* The snapshot database and the configuration as texts (freed by the caller). */
SnapshotError Snapshot_GetBuffers(const char *configPath, KeyLocatorState *ctx,
                                  KeySafeUserRing *ring, char **dbText, size_t *dbLength,
                                  char **configText, size_t *configLength);
