/*
 * vmdbCmd.h --
 *
 *    VMDB command elements ("cmd/##" of a command node): the one answer
 *    writer every command handler uses (the element's "status" with its
 *    error and progress children, written once; a final answer drops a
 *    local element), and the snapshot command node "qor/snapshot/cmd/##":
 *    take, consolidate, stun, unstun, fork, startLogging, stopLogging and
 *    goLive of the running machine, each answered in its element.
 *
 *    A snapshot command's life:
 *
 *       "op" written --VmdbReq_OnSnapshotCommand--> operation started
 *         (a failure or an unknown name: answered "error" at once)
 *       --> "inProgress" with "percentDone" (consolidation only)
 *       --> the operation's completion: "generationNo" raised by one,
 *           "done" (with "out/snapshotUID") or "error" with -48 or -44.
 *
 *    Everything runs on the main poll loop's thread. Completions find the
 *    element again by a copy of its op node's path.
 */
#pragma once

#include "vmdb/vmdb.h"

#include "snapshot/snapshot.h"
#include "qor/vmSnapshot/vmSnapshot.h"

#include <cstdint>
#include <string>

/* Relative to the machine root. */
#define VMDBCMD_PATH_SNAPSHOT_OP "qor/snapshot/cmd/##/op"
#define VMDBCMD_PATH_STUNNED "qor/snapshot/stunned"
#define VMDBCMD_PATH_GENERATION "qor/cfgState/val/generationNo"

/* The catalogue messages of snapshot command failures. */
#define VMDBCMD_MSG_TAKE "@&!*@*@(msg.snapshot.error.take)Error taking snapshot: "
#define VMDBCMD_MSG_CONSOLIDATE \
   "@&!*@*@(msg.snapshot.error.consolidate)Unable to clean up deleted files. "
#define VMDBCMD_MSG_RECORDING \
   "@&!*@*@(msg.snapshot.error.recording)Unable to change the recording state: "
/* The name of a "startLogging" snapshot that was given none. */
#define VMDBCMD_DEFAULT_LOGGING_NAME "Recording"

/*
 * Answers the element ctx's current path names. status < 0: "error" with
 * "status/error/errCode" and, when text is given, "status/error/errMsg";
 * else inProgress: "inProgress" with "status/inProgress/percentDone";
 * else "done". A final answer drops the element when it is a local
 * array element. An element already answered keeps its answer (1). A
 * VMDB failure (the element went away, the connection dropped it) is
 * logged with its text and the answer dropped; the status is returned.
 */
VmdbError VmdbCmd_Answer(bool inProgress, VmdbCtx *ctx, VmdbError status, int32_t percent,
                         const char *text);

/*
 * A final VmdbCmd_Answer on a context of its own: path is the element's
 * op node (the element is its parent) or the element itself (absolute).
 */
void VmdbReq_AnswerCommandAt(const char *path, VmdbError status, const char *text);

/* path (an op node or element a change names) without its trailing '/'. */
std::string VmdbCmd_TrimPath(const char *path);

/*
 * The catalogue message formatted with its arguments, followed by the
 * localized messages (new string): "%s%s" when the formatted message ends
 * in a period, else "%s (%s)".
 */
char *VmdbCmd_ComposeError(const char *messages, const char *catalogueMsg, ...);

/* Adds one to "qor/cfgState/val/generationNo" (ctx's current path is kept). */
VmdbError VmdbReq_RaiseGeneration(VmdbCtx *ctx);

/* The change callback of "qor/snapshot/cmd/##/op" (VmVmdbPathFn, mask 6). */
void VmdbReq_OnSnapshotCommand(void *data, VmdbChange *changes);

/* The completions, each with the copy of the op node's path it was handed (freed here). */
void VmdbReq_OnSnapshotDone(void *opPath, SnapshotError err, uint32_t uid);
/* The fork's data holds its op path and the clone arrays it frees. */
void VmdbReq_OnForkDone(void *data, SnapshotError err, uint32_t uid, int count, char **paths,
                        char **names);
bool VmdbReq_OnConsolidateProgress(void *opPath, int percent);
void VmdbReq_OnConsolidateDone(void *opPath, SnapshotError err);
void VmdbReq_OnRecordingDone(void *opPath, bool success);

/* The one-shot poll callback of a "stun": the checkpoint participants are told code 0. */
void VmdbReq_StunNotify(void *unused);

/* Whether a "stun" holds (between it and the next "unstun" or "take"), and its reset. */
bool VmdbReq_IsStunned(void);
void VmdbReq_ClearStun(void);

/*
 * What the snapshot commands ask of the rest of the process, as one table
 * (the snapshot operations, the core's busy section, the record/replay
 * layer); tests put a recording double in its place. Set returns the
 * table it replaces; NULL restores the process's own.
 */
typedef void (*VmdbReqRecordingDoneFn)(void *data, bool success);
/*
 * Filled by this module with the process's snapshot calls (vmdbCmd.cpp);
 * VmdbReq_SetSnapshotOps puts another in only for tests.
 */
struct VmdbReqSnapshotOps {
   void (*beginTake)(const char *name, const char *description, uint32_t flags,
                     uint32_t callerValue, SnapshotTakeDoneFn done, void *data);
   void (*beginClone)(int count, char **paths, char **names, bool markClones,
                      SnapshotCloneDoneFn done, void *data);
   void (*beginConsolidate)(SnapshotProgressFunc progress, void *progressData,
                            SnapshotConsolidateDoneFn done, void *data);
   void (*setBusy)(bool enter, const char *reason);
   /* Stop the recording, or go live from the replayed state: false when refused at once. */
   bool (*stopRecording)(VmdbReqRecordingDoneFn done, void *data);
   bool (*goLive)(VmdbReqRecordingDoneFn done, void *data);
};
const VmdbReqSnapshotOps *VmdbReq_SetSnapshotOps(const VmdbReqSnapshotOps *ops);
