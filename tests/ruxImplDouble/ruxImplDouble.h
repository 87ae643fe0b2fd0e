/*
 * ruxImplDouble.h --
 *
 *    The constants a test shares with the implementation-library double
 *    (ruxImplDouble.cpp) and the discovery-library double.
 */
#pragma once

#include "tamblor/ruxApi.h"

#define RUX_IMPL_DOUBLE_EXPORT __attribute__((visibility("default")))

enum {
   RUX_IMPL_DOUBLE_HANDLE_TYPE = 77,
   RUX_IMPL_DOUBLE_PROPERTY_NAME = 108,
   /* The debug stub's event type and its blob property, as the API numbers them. */
   RUX_IMPL_DOUBLE_EVENTTYPE_STUB = 23,
   RUX_IMPL_DOUBLE_PROPERTY_STUB_BLOB = 6800,
   RUX_IMPL_DOUBLE_PROPERTY_POWER_STATE = 129,
   /* The replay session's properties and the unknown recording's error. */
   RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_CACHE = 232,
   RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_DISPLAYNAME = 4200,
   RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_DESCRIPTION = 4201,
   RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_REPLAYABLE = 4207,
   RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_ELAPSED_TIME = 4211,
   RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_CLIENT_FLAGS = 4219,
   RUX_IMPL_DOUBLE_PROPERTY_COMMAND_LINE = 5100,
   RUX_IMPL_DOUBLE_E_SNAPSHOT_NOTFOUND = 13003,
   RUX_IMPL_DOUBLE_PROPERTY_SHARED_FOLDER_COUNT = 3046,
   RUX_IMPL_DOUBLE_PROPERTY_GUEST_OBJECT_EXISTS = 3011,
   RUX_IMPL_DOUBLE_PROPERTY_VARIABLE_STRING = 3056,
   RUX_IMPL_DOUBLE_PROPERTY_RECORD_REPLAY_STATE = 224,
   /* The search for running machines and their guests' process lists. */
   RUX_IMPL_DOUBLE_PROPERTY_QOR_PATHNAME = 103,
   RUX_IMPL_DOUBLE_PROPERTY_FOUND_ITEM_LOCATION = 4010,
   RUX_IMPL_DOUBLE_PROPERTY_PROCESS_OWNER = 3052,
   RUX_IMPL_DOUBLE_PROPERTY_PROCESS_COMMAND = 3053,
   RUX_IMPL_DOUBLE_PROPERTY_PROCESS_BEING_DEBUGGED = 3057,
   RUX_IMPL_DOUBLE_EVENTTYPE_FIND_ITEM = 8,
   RUX_IMPL_DOUBLE_EVENTTYPE_POWER_STATE = 5,
   RUX_IMPL_DOUBLE_FIND_RUNNING_VMS = 1,
   /* The recording model's events and the snapshot's id. */
   RUX_IMPL_DOUBLE_EVENTTYPE_STOP_RECORDING = 13,
   RUX_IMPL_DOUBLE_EVENTTYPE_LAZY_SAVE = 32,
   RUX_IMPL_DOUBLE_PROPERTY_SNAPSHOT_UID = 4202,
};

#define RUX_IMPL_DOUBLE_NAME "double"
#define RUX_IMPL_DOUBLE_ERROR_TEXT "the double's error text"
/* The discovery double names the library in this environment variable. */
#define RUX_DISCOVERY_DOUBLE_TARGET_VAR "RUX_DISCOVERY_DOUBLE_TARGET"

/* The double's own exports, looked up by name (dlsym). */
typedef int (*RuxImplDoubleCallCountFn)(const char *name);
typedef uint32_t (*RuxImplDoubleTagFn)(void);
typedef void (*RuxImplDoubleScriptStubReplyFn)(const char *command, const char *reply);
typedef char *(*RuxImplDoubleTakeStubCommandsFn)(void);
typedef void (*RuxImplDoublePushStubEventFn)(const uint8_t *blob, int32_t size);
typedef void (*RuxImplDoubleJoinStubPushersFn)(void);
typedef void (*RuxImplDoubleSetPowerStateFn)(int32_t state);
typedef char *(*RuxImplDoubleTakeTraceFn)(void);
typedef void (*RuxImplDoubleResetStubFn)(void);
/*
 * The scripted guest: a VM text property's value (NULL: reading it fails),
 * the guest's processes ("name:pid;name:pid"), the ids it was asked to end
 * ("pid;pid;", taken), the replayable flags of the current snapshot and its
 * ancestors ("1,1,0", current first), and the handles and text buffers
 * of the guest calls still outstanding.
 */
typedef void (*RuxImplDoubleSetVMTextFn)(int32_t propertyId, const char *text);
typedef void (*RuxImplDoubleSetGuestProcessesFn)(const char *list);
typedef char *(*RuxImplDoubleTakeKilledFn)(void);
typedef void (*RuxImplDoubleSetSnapshotChainFn)(const char *flags);
typedef int (*RuxImplDoubleOutstandingFn)(void);
/*
 * The machine's snapshot tree, one snapshot a line in depth-first order:
 * "depth<TAB>display name<TAB>description<TAB>replayable<TAB>client flags
 * <TAB>elapsed time" (depth 0 a root); a name "!notfound" is a child that
 * answers RUX_E_SNAPSHOT_NOTFOUND, and a first line "!cache" makes the
 * snapshot cache's refresh fail.
 */
typedef void (*RuxImplDoubleSetSnapshotTreeFn)(const char *spec);
/* The scripted recording with checkpoints and its replay (ruxImplDouble.cpp). */
typedef RuxHandle (*RuxImplDoubleAddSnapshotFn)(RuxHandle parent, const char *displayName,
                                                const char *session, int64_t branchCount,
                                                int64_t eip, int32_t replayable, int32_t type);
typedef void (*RuxImplDoubleRecordEventFn)(uint64_t branchCount, uint64_t xip, const char *body);
typedef void (*RuxImplDoubleSetReplayPositionFn)(uint64_t branchCount, uint64_t xip);
typedef void (*RuxImplDoubleFailBeginReplayFn)(int32_t count);
typedef void (*RuxImplDoubleHoldBeginReplayFn)(int32_t hold);
typedef int32_t (*RuxImplDoubleBeginReplayWaitingFn)(void);
typedef void (*RuxImplDoubleResetReplayFn)(void);
/*
 * The guest's shared folders ("name=folder;name=folder", a name written
 * "!name" cannot be read), the shares as they are now ("name=folder:flags;",
 * freed by the caller), the guest calls of shares and program starts since
 * the last take ("enable 1", "count", "state 2", "add name folder 4",
 * "remove name 0", "run program command-line 3", one a line), and an error
 * that a call answers from now on (RUX_OK: none). The calls are
 * "RuxVM_EnableSharedFolders", "RuxVM_GetNumSharedFolders",
 * "RuxVM_GetSharedFolderState", "RuxVM_AddSharedFolder",
 * "RuxVM_RemoveSharedFolder", "RuxVM_RunProgramInGuest" (its process id
 * unreadable: "RuxVM_RunProgramInGuest.pid"), "RuxVM_OpenEx" and
 * "RuxHost_Connect". A machine that RuxVM_OpenEx opened counts as
 * outstanding until it is released.
 */
typedef void (*RuxImplDoubleSetSharedFoldersFn)(const char *list);
typedef char *(*RuxImplDoubleGetSharedFoldersFn)(void);
typedef char *(*RuxImplDoubleTakeGuestCallsFn)(void);
typedef void (*RuxImplDoubleSetGuestFailureFn)(const char *call, RuxError error);
/*
 * The guest of a session start: the calls "RuxVM_PowerOn", "RuxVM_Unpause",
 * "RuxVM_EndReplay", "RuxVM_EndRecording", "RuxVM_RevertToSnapshot",
 * "RuxVM_WaitForToolsInGuest", "RuxVM_LoginInGuest",
 * "RuxVM_WaitForUserActionInGuest", "RuxVM_DirectoryExistsInGuest",
 * "RuxVM_FileExistsInGuest", "RuxVM_CreateDirectoryInGuest",
 * "RuxVM_CopyFileFromHostToGuest" and "RuxVM_ReadVariable" join the guest
 * calls ("poweron 20992", "tools 120", "login user 8", "direxists path",
 * "mkdir path", "copy host guest", "variable 2 name" ...) and fail as
 * RuxImplDouble_SetGuestFailure scripts them. A call with a completion
 * callback has it run on the double's guest thread, in call order. The
 * guest's directories and existing files ("path;path"), the record/replay
 * state (0 none, 1 recording, 2 replaying) and the runtime variable's
 * value are scripted; DrainGuest waits until every completion has run.
 */
typedef void (*RuxImplDoubleSetGuestDirsFn)(const char *list);
typedef void (*RuxImplDoubleSetRecordReplayStateFn)(int32_t state);
typedef void (*RuxImplDoubleSetGuestVariableFn)(const char *value);
typedef void (*RuxImplDoubleDrainGuestFn)(void);
/* Holds the guest thread's completions (1) or lets them run (0); not to be drained while held. */
typedef void (*RuxImplDoubleHoldGuestFn)(int32_t hold);
/*
 * The machines running on the host (RuxHost_FindItems with
 * RUX_FIND_RUNNING_VMS): "location<TAB>name<TAB>path" a line, a field "!"
 * a read that fails; a machine opened by its location answers its name,
 * path and power state. The processes of machine index
 * ("name|pid|owner|command|debugged;..."), and its power-off, which
 * reaches the subscribers of its handles on a pusher thread
 * (RuxImplDouble_JoinStubPushers) with a handle reference they release.
 * "RuxHost_FindItems", "RuxVM_ListProcessesInGuest" and
 * "Rux_SubscribeToEvents" (power events) fail as
 * RuxImplDouble_SetGuestFailure scripts them.
 */
typedef void (*RuxImplDoubleSetRunningVMsFn)(const char *spec);
typedef void (*RuxImplDoubleSetRunningVMProcessesFn)(int32_t index, const char *list);
typedef void (*RuxImplDoublePowerOffRunningVMFn)(int32_t index);
/*
 * The recording model: RuxVM_CreateSnapshot adds a root to the snapshot
 * tree (guest call "snapshot name options") with its property list's
 * client flags and, with options 4, starts recording from it (state 1);
 * RuxVM_EndRecording then tells the subscribers of event 13;
 * RuxVM_RemoveSnapshot takes a snapshot out of the tree ("removesnapshot
 * name"). SetSnapshotLazySave(1) leaves the snapshot job unfinished and
 * answers a subscription to its event 32 at once; ResetRecording forgets
 * the model's subscribers and state.
 */
typedef void (*RuxImplDoubleSetSnapshotLazySaveFn)(int32_t lazy);
typedef void (*RuxImplDoubleResetRecordingFn)(void);
