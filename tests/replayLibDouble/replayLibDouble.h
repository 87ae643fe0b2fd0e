/*
 * replayLibDouble.h --
 *
 *    The scripting exports of the replay library's double
 *    (replayLibDouble.cpp), looked up by name. The double answers the
 *    seven entry points as scripted and records each call as a line of
 *    text ("Connect host 9932 passcode", "Prepare ...", "GetProcInfo 1",
 *    "Attach path 12", "SetActive 1", "Disconnect", "Cancel").
 */
#pragma once

#include <cstdint>

#define REPLAY_LIB_DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

/* Everything back to its start: all calls succeed, no processes, no hold. */
typedef void (*ReplayLibDoubleResetFn)(void);
/* ILib_Connect's answer. */
typedef void (*ReplayLibDoubleSetConnectFn)(int32_t result);
/* ILib_PrepareToDebug's answer and error. */
typedef void (*ReplayLibDoubleSetPrepareFn)(int32_t result, uint32_t error);
/* While hold is set, ILib_PrepareToDebug waits until it is cleared or the replay cancelled. */
typedef void (*ReplayLibDoubleHoldPrepareFn)(int32_t hold);
/* Whether a preparation waits in its hold now. */
typedef int32_t (*ReplayLibDoublePrepareWaitingFn)(void);
/* The processes ILib_GetProcInfo lists: "name:pid;name:pid". */
typedef void (*ReplayLibDoubleSetProcessesFn)(const char *list);
/* ILib_AttachToProcess's answer. */
typedef void (*ReplayLibDoubleSetAttachFn)(int32_t result);
/* The calls since the last take, a line each (free). */
typedef char *(*ReplayLibDoubleTakeCallsFn)(void);
