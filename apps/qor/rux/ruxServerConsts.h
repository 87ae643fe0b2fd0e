/*
 * ruxServerConsts.h --
 *
 *    The fixed numbers and words of the automation server's console,
 *    record/replay and state requests: event types, property ids, the
 *    texts the execution state is published with, setting names, and the
 *    fixed texts of the state queries.
 */
#pragma once

#include <cstdint>

/* Event types (the first body word of an event). */
enum : uint32_t {
   RUX_EVENTTYPE_VM_START_RECORDING = 12,
   RUX_EVENTTYPE_VM_STOP_RECORDING = 13,
   RUX_EVENTTYPE_VM_START_PLAYBACK = 14,
   RUX_EVENTTYPE_VM_STOP_PLAYBACK = 15,
   RUX_EVENTTYPE_VM_PAUSE_STATE_CHANGED = 24,
   RUX_EVENTTYPE_SNAPSHOT_CHANGED = 25,
   RUX_EVENTTYPE_TIMEMARKER_ENCOUNTERED = 27,
   RUX_EVENTTYPE_DEBUGGER_ATTACHED = 29,
   RUX_EVENTTYPE_DEBUGGER_DETACHED = 30,
};

/* Property ids of the requests' and replies' property lists. */
enum : int32_t {
   RUX_PROPERTY_VM_RECORD_TRACE_ENABLED = 256,
   RUX_PROPERTY_VM_DEBUGGER_ATTACHED = 267,
   RUX_PROPERTY_SNAPSHOT_DISPLAYNAME = 4200,
   RUX_PROPERTY_SNAPSHOT_DESCRIPTION = 4201,
   RUX_PROPERTY_SNAPSHOT_UID = 4202,
   RUX_PROPERTY_SNAPSHOT_ELAPSED_TIME = 4211,
   RUX_PROPERTY_TIMEMARKER_EIP = 4213,
   RUX_PROPERTY_TIMEMARKER_ECX = 4214,
   RUX_PROPERTY_TIMEMARKER_BRANCHCOUNT = 4215,
   RUX_PROPERTY_SNAPSHOT_CLIENT_FLAGS = 4219,
   RUX_PROPERTY_TIMEMARKER_OWNER = 4221,
   RUX_PROPERTY_TIMEMARKER_ACTION_TYPE = 4222,
   RUX_PROPERTY_SNAPSHOT_QOR_CONFIG_DICT_TEXT = 4228,
   RUX_PROPERTY_SNAPSHOT_PQSD_DICT_TEXT = 4229,
   RUX_PROPERTY_SNAPSHOT_RECORDING_CURRENT_FILE_SIZE = 4230,
   RUX_PROPERTY_SNAPSHOT_RECORDING_QUOTA_MAX_FILE_SIZE = 4231,
   RUX_PROPERTY_SNAPSHOT_RECORDING_NEXT_SNAPSHOT = 4232,
   RUX_PROPERTY_TIMEMARKER_COOKIE = 4233,
   RUX_PROPERTY_TIMEMARKER_COUNT = 4234,
   RUX_PROPERTY_REPLAY_END_BEHAVIOR = 6900,
};

/*
 * The execution state published at each state report, and its reason:
 * the values of the machine tree's status pair.
 */
#define RUX_EXECSTATE_PATH_STATE "qor/ft/out/status"
#define RUX_EXECSTATE_PATH_REASON "qor/ft/out/needSecondaryReason"
#define RUX_EXECSTATE_NONE "none"
#define RUX_EXECSTATE_SYNC "sync"
#define RUX_EXECSTATE_RUNNING "running"
#define RUX_EXECREASON_DEFAULT "starting"
#define RUX_EXECREASON_SECOND "divergence"
#define RUX_EXECREASON_RESET "reset"
#define RUX_EXECREASON_DISCONNECTED "disconnected"
#define RUX_EXECREASON_HW_FAILURE "partial_hw_failure"
#define RUX_EXECREASON_USER "user_initiated"

/* The setting that hands a requested pause to the core's own pause. */
#define RUX_SETTING_CORE_PAUSE "rux.corePause"
/* The reason the core's pause is asked with, and the busy section's name. */
#define RUX_PAUSE_REASON "automation pause at the end of a replay"
#define RUX_PAUSE_BUSY_NAME "ruxReplayPause"
