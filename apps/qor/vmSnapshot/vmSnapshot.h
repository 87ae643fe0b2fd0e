/*
 * vmSnapshot.h --
 *
 *    Snapshot operations of the running machine: the take (with or
 *    without its memory state) and the clone made from one, the online
 *    consolidation of its disks, the rolling snapshot tiers and the
 *    recording-session snapshots. Everything here runs on the main
 *    thread; every operation calls its completion exactly once.
 */
#pragma once

#include "snapshot/snapshot.h"

#include <cstdint>
#include <string>

/* Flag bits of Snapshot_BeginTake. */
enum : uint32_t {
   VMSNAP_TAKE_STOP_AFTER = 0x1,     /* stop the machine afterwards (state slot 1 = 1874) */
   VMSNAP_TAKE_MEMORY = 0x2,         /* the machine state goes into the snapshot's state file */
   VMSNAP_TAKE_SESSION_BASE = 0x4,   /* restarts the recording tiers, a session's base */
   VMSNAP_TAKE_QUIET_WRITE = 0x8,    /* the state file is written quietly */
   VMSNAP_TAKE_FINISH_FLAG = 0x10,   /* handed to the library's finish of the creation */
};

enum { VMSNAP_STATE_STOPPED_AFTER_TAKE = 1874 };

/* (completion data, error, uid of the new snapshot or 0). */
typedef void (*SnapshotTakeDoneFn)(void *data, SnapshotError err, uint32_t uid);
/* (completion data, error, uid cloned from, count, destinations, display names). */
typedef void (*SnapshotCloneDoneFn)(void *data, SnapshotError err, uint32_t uid, int count,
                                    char **paths, char **names);

/*
 * Takes a snapshot of the running machine. A refusal calls done before
 * this returns; otherwise done runs later from the poll loop.
 */
void Snapshot_BeginTake(const char *name, const char *description, uint32_t flags,
                        uint32_t callerValue, SnapshotTakeDoneFn done, void *data);
/*
 * Clones the running machine count times from one snapshot with memory
 * state; paths and names (count each) stay the caller's. A count of 0 or
 * less calls done at once with kind 1.
 */
void Snapshot_BeginClone(int count, char **paths, char **names, bool markClones,
                         SnapshotCloneDoneFn done, void *data);
/* Publishes the configuration; while recording refreshes the recording's list (and notes it). */
void SnapshotPublishChange(bool notifyRecorder);
/*
 * The state file of snapshot uid (file name and/or full path, new
 * strings; either may be NULL): in the snapshot being created while a
 * take with memory runs, else in the stored tree. True when found.
 */
bool SnapshotGetStateFile(uint32_t uid, char **fileName, char **fullPath);
/* Whether a take runs (from its begin until its completion). */
bool Snapshot_IsTaking(void);
/*
 * Cancels the take under way: the snapshot it was creating is not made,
 * the checkpoint handle is given back and its completion runs before this
 * returns with kind 5 code 33 (cancelled). False when no take runs.
 */
bool Snapshot_CancelTake(void);

/* ---- online consolidation ---- */

typedef void (*SnapshotConsolidateDoneFn)(void *data, SnapshotError err);

/*
 * Consolidates the machine's disks (the machine stopped meanwhile);
 * progress may be NULL. Refused at once with kind 5 code 33 (cancelled)
 * while another consolidation runs or a snapshot operation is busy.
 */
void Snapshot_BeginConsolidate(SnapshotProgressFunc progress, void *progressData,
                               SnapshotConsolidateDoneFn done, void *data);
/* While state slot 3 holds 1880: cancels and settles it (1881); true. Else false. */
bool Snapshot_CancelConsolidate(void);
/* Snapshot_CancelConsolidate when one holds slot 3; true in every case. */
bool Snapshot_CancelConsolidateIfRunning(void);
/* Whether a consolidation of this process runs. */
bool Snapshot_IsConsolidateRunning(void);
/*
 * Snapshot_CancelConsolidate while the consolidation's combine runs on its
 * thread (which has ended on return), so that the disks it combines
 * through may be closed; false when no combine runs.
 */
bool Snapshot_CancelRunningCombine(void);

/*
 * The disk layer's part of a consolidation: the device that holds a
 * chain open (by its device name; NULL when none does) and the plan that
 * device's next open goes through (NULL clears it), and what a combine
 * reads of it. Filled by the disk layer (apps/qor/disk/diskDevice.cpp),
 * which sets them when it defines the machine's disks (Disk_DefineAll);
 * unset, no device holds a chain open. Main thread.
 */
struct DiskDevice;
struct DiskLibHandle;
struct SnapshotConsolidatePlan;
struct VmSnapshotDiskOps {
   DiskDevice *(*findDevice)(const char *name);
   void (*setCombinePlan)(DiskDevice *device, SnapshotConsolidatePlan *plan);
   /* The chain the device holds open, the file it opened and its name. */
   void (*describe)(DiskDevice *device, DiskLibHandle **handle, const char **openedFile,
                    const char **name);
};
void VmSnapshot_SetDiskOps(const VmSnapshotDiskOps *ops);

/* ---- rolling tiers ---- */

/* The wall clock in microseconds that the tiers read, and its replacement (NULL: the real one). */
int64_t VmSnapshot_Now(void);
int64_t (*VmSnapshot_SetClock(int64_t (*now)(void)))(void);

/*
 * Power-on: the settings read, the tiers listed from the library into the
 * in-memory list (last time = now - seconds since their last snapshot),
 * the one-second timer armed. The library's result.
 */
SnapshotError RollingTier_Load(void);
/* RollingTier_Load unless the engine is busy or the machine is managed; true. */
bool RollingTier_PowerOn(void);
/* The library's add, then the tier in memory and the configuration published. */
SnapshotError RollingTier_Add(const char *displayName, const char *description, int32_t interval,
                              uint32_t baseTier, int32_t baseTierInterval, int32_t maximum,
                              uint32_t clientFlags, bool recording, bool replaying, bool live,
                              uint32_t *id);
SnapshotError RollingTier_Remove(uint32_t id);
/* The library's list (freed with Snapshot_FreeRollingTiers). */
SnapshotError RollingTier_List(SnapshotRollingTier **records, int *count);
/* The in-memory list made to match records (tiers updated are trimmed). */
void RollingTier_Sync(int count, const SnapshotRollingTier *records);

/* Due times in microseconds; INT64_MAX where one does not apply. */
struct RollingTierTimes {
   int64_t now;
   int64_t live;
   int64_t recording;
   int64_t replaying;
   int64_t session;
};
void RollingTier_NextTimes(RollingTierTimes *times);
/* Power-off: the tiers' times stored through the library, the list freed. */
void RollingTier_Store(void);
void RollingTier_Free(void);
/* The timer's work (a test calls it directly) and the arming of the next run. */
void RollingTier_Tick(void);
void RollingTier_ArmTimer(void);
int RollingTier_Count(void);
int RollingTier_PendingConsolidations(void);
bool RollingTier_GetLastTime(uint32_t id, int64_t *lastTime);
/* Checkpoint hooks: suspend time is kept out of the live tiers' intervals. */
bool RollingTier_CheckpointBegin(const char *description);
bool RollingTier_CheckpointEnd(const char *description);
/*
 * After a session-base take: every tier active while recording keeps
 * only uid and its last time becomes now. The first library failure.
 */
SnapshotError RollingTier_RestartRecordingTiers(uint32_t uid);

/* ---- recording sessions ---- */

/*
 * A recording-session snapshot: a screenshot node tied to the recorder's
 * position and the session base, its file written in the background
 * (the write's outcome adds to the session's bytes later). done (may be
 * NULL) runs before this returns, with the result.
 */
SnapshotError SessionSnapshot_Take(const char *name, const char *description,
                                   SnapshotTakeDoneFn done, void *data);
/*
 * Whether a snapshot of the recording machine may be taken now: true
 * unless it records (and the pre-snapshot setting is on); then a session
 * snapshot is taken first and its success answered.
 */
bool SessionSnapshot_Allowed(void);
/* A new copy of the session base (NULL when none). */
char *SessionBase_Copy(void);
/* The session's bytes and the limit of "statelog.session.maxMB" (0: none); either may be NULL. */
void SessionSize_Limit(int64_t *current, int64_t *limit);
/* Adds bytes while the session is counted (above 0) and the machine records. */
void SessionSize_Add(int64_t bytes);
/* The count stops (0) when a take starts. */
void SessionSize_Reset(void);
/* While recording: the count becomes the session snapshots' size (kept when that is 0 or less). */
void SessionSize_Recompute(void);
/*
 * The session base read again from the current snapshot of configPath's
 * tree (NULL: this machine's); false when the tree cannot be read.
 * Nothing is done for a configuration version below 8.
 */
bool SessionSize_ReadBase(const char *configPath);
/* The bytes of the session's snapshots; -1 without a recorder position or tree. */
int64_t SessionSize_OfSnapshots(void);
/* A node's bytes: its file and, for a machine state, the memory and its image. */
int64_t SessionSize_OfSnapshot(const char *vmDir, const SnapshotTreeEntry *node);
/* The recorder's current size: what it grew by is counted, then the limit checked. */
void SessionSize_RecorderGrew(int64_t size);
/* At the limit: a running consolidation cancelled and the recording ended. */
void SessionSize_Check(void);

/* ---- snapshot configuration ---- */

/* The configuration text and the snapshot database text (empty without one); false on failure. */
bool SnapshotRequest_ExportConfig(std::string *configText, std::string *databaseText);

/* ---- small requests, the power-off action, the start revert ---- */

/* Bits of SnapshotRequest_Delete's flags. */
enum : uint32_t { VMSNAP_DELETE_WITH_CHILDREN = 0x1 };

/*
 * The synchronous snapshot requests of this machine: each answers the
 * library's error and, after a change, tells automation clients to read
 * the tree again. The delete first tells the checkpoint participants.
 */
SnapshotError SnapshotRequest_Delete(const uint32_t *uids, int count, uint32_t flags);
SnapshotError SnapshotRequest_PushMRU(uint32_t uid, int count);
SnapshotError SnapshotRequest_SetInfo(uint32_t uid, const char *displayName,
                                      const char *description, uint32_t clientFlags,
                                      int numTiers, const uint32_t *tiers);

/*
 * The power-off action of the configuration: "keep", "autoRevert" (or a
 * longer word that starts with it), the taking word or the asking word
 * (see vmSnapshotConsts.h). Failures are logged and answered.
 */
SnapshotError SnapshotPowerOff_Apply(const char *action);
/* Reverts to snapshot uid at start; -2 the current snapshot (none: nothing, success). */
SnapshotError SnapshotStart_Revert(int32_t uid);

/* ---- the roaming session ---- */

/* End actions of a roaming session. */
enum {
   VMSNAP_ROAMING_NONE = 0,          /* nothing done: the session stays */
   VMSNAP_ROAMING_KEEP = 1,          /* nothing done: the session stays */
   VMSNAP_ROAMING_COMMIT = 2,        /* the session merged into the master */
   VMSNAP_ROAMING_COMMIT_PART = 3,   /* what the session wrote merged; the session goes on */
   VMSNAP_ROAMING_DISCARD = 4,       /* the session dropped */
};

/*
 * Power-on: opens the session of a roaming machine that runs from its
 * cache copy (true also when the machine is not roaming); false after
 * posting an error message.
 */
bool RoamingSession_Open(void);
/* Power-off: applies the end action and forgets the session. */
void RoamingSession_Close(void);
/*
 * Checks the session list while the machine runs (true when no session
 * is open). A failure ends the machine (at once for a lost session) and
 * keeps the session at the close; later calls answer false.
 */
bool RoamingSession_Validate(void);
bool RoamingSession_IsOpen(void);
/* Whether a background sync runs (from RoamingSession_Sync until it reports). */
bool RoamingSession_IsSyncing(void);
/*
 * Cancels the background sync under way: its consolidation is cancelled,
 * nothing of the session is committed and its done hears kind 5 code 33
 * (cancelled) before this returns. False when no sync runs.
 */
bool RoamingSession_CancelSync(void);
void RoamingSession_ForceEndAction(int32_t action);
/* The end action to apply: forced, set, or asked (VMSNAP_ROAMING_*). */
int32_t RoamingSession_EndAction(void);
/*
 * The background sync: the disks consolidated, then the session partly
 * committed; done (may be NULL) hears the outcome.
 */
void RoamingSession_Sync(void (*done)(void *data, SnapshotError err), void *data);
/* The settings (in layer 1) that keep the uuid question of a moved machine away. */
void RoamingSession_ClearUuidQuestion(void);

/* ---- snapshot support of the process and of each power-on ---- */

struct CheckpointCtx;
struct DeviceDesc;

/* Start: the snapshot library for this process (and the disk library); true. */
bool SnapshotSupport_Init(void);
void SnapshotSupport_Exit(void);
/*
 * Power-on: the snapshot configuration checked, the "Snapshot" device
 * registered, the test loop and a roaming sync scheduled, the session
 * base read. False when the configuration is not usable.
 */
bool SnapshotSupport_PowerOn(void);
/* The "Snapshot" device's power-off: the power-on undone, the device freed. */
void SnapshotDevice_PowerOff(DeviceDesc *desc);
/*
 * The checkpoint group "Snapshot" of a state file being written: the
 * configuration text, the store (nvram) and the extended configuration,
 * as a snapshot file holds them. Nothing is read back at a restore.
 */
int SnapshotGroup_Checkpoint(CheckpointCtx *ctx, void *data);

/* ---- the snapshot test loop ---- */

enum { VMSNAP_TEST_TAKE = 0, VMSNAP_TEST_DELETE = 1, VMSNAP_TEST_CONSOLIDATE = 2 };
/* Schedules the loop's next step of kind (VMSNAP_TEST_*) after the step interval. */
void SnapshotTest_Next(int kind);
/* The interval in seconds a step or a sync waits for a setting's value: clamped to 1..2100. */
int64_t SnapshotClampDelaySeconds(int64_t seconds);

/* Reverts the machine to a snapshot (-2: the current one); 0 on success. */
int Main_RevertToSnapshot(int32_t snapshotId);

/*
 * Cancels a snapshot or roaming operation still in progress (a take, the
 * roaming session's background sync, a consolidation), appending message
 * (a message identifier and text) to the pending messages; each cancelled
 * operation's completion has run or is sure to run with kind 5 code 33.
 * False when none was.
 */
bool Main_CancelSnapshotOperation(const char *message);
