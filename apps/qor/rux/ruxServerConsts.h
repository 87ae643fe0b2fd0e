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

#include "tamblor/ruxSnapshot.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMEvent.h"

/* The event types and most property ids are the automation client's (tamblor/). */

/* Property ids of the requests' and replies' property lists. */
enum : int32_t {
   RUX_PROPERTY_VM_RECORD_TRACE_ENABLED = 256,
   RUX_PROPERTY_TIMEMARKER_OWNER = 4221,
   RUX_PROPERTY_TIMEMARKER_ACTION_TYPE = 4222,
   RUX_PROPERTY_SNAPSHOT_RECORDING_CURRENT_FILE_SIZE = 4230,
   RUX_PROPERTY_SNAPSHOT_RECORDING_QUOTA_MAX_FILE_SIZE = 4231,
   RUX_PROPERTY_SNAPSHOT_RECORDING_NEXT_SNAPSHOT = 4232,
   RUX_PROPERTY_TIMEMARKER_COOKIE = 4233,
   RUX_PROPERTY_TIMEMARKER_COUNT = 4234,
   RUX_PROPERTY_REPLAY_END_BEHAVIOR = 6900,
   /* The state list. */
   RUX_PROPERTY_VM_STARTED_BY_USER_PROPERTY = 201,
   RUX_PROPERTY_VM_ALLOW_HEADLESS_PROPERTY = 202,
   RUX_PROPERTY_QOR_API_VERSION = 211,
   RUX_PROPERTY_VM_PERSISTENT_USB_PATTERNS = 219,
   RUX_PROPERTY_VM_CURRENT_REPLAY_SESSION_NAME = 264,
   RUX_PROPERTY_QOR_VERSION = 4400,
   RUX_PROPERTY_QOR_PRODUCT_NAME = 4401,
   RUX_PROPERTY_QOR_RUX_FEATURES = 4402,
   /* The performance list: three memory values, then six disk and nine network counters. */
   RUX_PROPERTY_PERFORMANCE_GUEST_LOCKED_MEMORY_BYTES = 6600,
   RUX_PROPERTY_PERFORMANCE_GUEST_VIRTUAL_MEMORY_BYTES = 6601,
   RUX_PROPERTY_PERFORMANCE_GUEST_PERCENT_MEMORY_USED = 6602,
   RUX_PROPERTY_PERFORMANCE_DISK_FIRST = 6603,
   RUX_PROPERTY_PERFORMANCE_NETWORK_FIRST = 6609,
};

/* Nodes of the machine's tree the state queries read, relative to its root. */
#define RUX_MEMHOTADD_DEVICES "qor/runtimeState/dev/#"
#define RUX_MEMHOTADD_STEP "class/memory/hotadd/growStepMb"
#define RUX_MEMHOTADD_MAXIMUM "class/memory/hotadd/maxSizeMb"
#define RUX_PATH_PLENAR_ACTIVE "qor/guestTools/currentStatus/plenarActive"
/* The guest agents' states the tools publish (0 not running), and the attached interfaces. */
#define RUX_PATH_AGENTS "qor/guestTools/toolsAppsRunning/"
#define RUX_PATH_SYSTEM_AGENT RUX_PATH_AGENTS "daemon"
#define RUX_PATH_SESSION_AGENT RUX_PATH_AGENTS "userProc"
#define RUX_PATH_ATTACHED_UIS "/db/connection/"
/* The text of opcode 115 (at most 23 characters). */
#define RUX_FIXED_TEXT "Pelqar automation 1"
/* The framing of the host USB device list: the client's reader shares its definition. */
#include "tamblor/ruxUsb.h"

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
