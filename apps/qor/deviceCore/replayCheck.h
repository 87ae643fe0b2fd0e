/*
 * replayCheck.h --
 *
 *    The replay state check: at points fixed while recording, the whole
 *    device state is serialised through the checkpoint pass into memory;
 *    while recording the image goes into the replay log (the module's
 *    stream, in pieces of at most 0x80000 bytes), while replaying the
 *    recorded image is read back and compared byte for byte with the
 *    state the replay reached. A difference is warned about with its
 *    offset and both bytes, both images are written to files in the
 *    machine's directory, and after maxDifferences the machine stops (or
 *    the framework is told and the replay goes on, when it is set to
 *    continue after divergences).
 *
 *    Check points: a timer of periodMs while recording posts the module's
 *    replay event; its handler runs the check, so that a replay runs it at
 *    the same point. Every fullEvery-th check is a full one (checkpoint
 *    kind 5), the others light (kind 4).
 *
 *    States (the running flag of ReplayCheckState):
 *
 *       (none) --ReplayCheck_Init--> idle
 *       idle --Start (power-on), recording and enabled: the first replay
 *          event posted--> running
 *       running --CheckEvent: ReplayCheck_Take, ArmTimer; TimerFired posts
 *          the next event--> running
 *       idle, running --Destroy (teardown)--> (none)
 *
 *    Everything runs on the device thread under the poll lock.
 */
#pragma once

#include <cstdint>

#include "qor/deviceRegistry/device.h"

struct DumperState;
struct ReplayEvent;

enum {
   REPLAYCHECK_IMAGE_MAX = 0x800000,
   REPLAYCHECK_PIECE = 0x80000,
   REPLAYCHECK_ENTRY_HEADER = 34,
   REPLAYCHECK_KEY_LIGHT = 0,
   REPLAYCHECK_KEY_FULL = 1,
};

#define REPLAYCHECK_DEVICE_NAME "replayCheck"
#define REPLAYCHECK_STREAM_NAME "replayCheck"
#define REPLAYCHECK_SETTING_PERIOD "replay.stateCheckPeriodMs"
#define REPLAYCHECK_SETTING_FULL_EVERY "replay.stateCheckFullEvery"
#define REPLAYCHECK_SETTING_MAX_DIFFS "replay.stateCheckMaxDiffs"
#define REPLAYCHECK_SETTING_OFF "replay.noStateCheck"
#define REPLAYCHECK_FILE_RECORDED "replay-recorded-%u.img"
#define REPLAYCHECK_FILE_CURRENT "replay-current-%u.img"

/*
 * What the check asks of the record/replay framework. Defaults: both
 * counters 0, no continuing after divergences, the notes do nothing.
 *
 * Filled by this module's default table (replayCheck.cpp);
 * ReplayCheck_InstallFrameworkOps puts another in only for tests.
 */
struct ReplayCheckFrameworkOps {
   int32_t (*counter)(int which);            // which 0 or 1
   bool (*continueAfterDivergence)(void);
   void (*checkDone)(uint8_t key, bool skipped);
   void (*diverged)(uint32_t count);
};
const ReplayCheckFrameworkOps *ReplayCheck_InstallFrameworkOps(const ReplayCheckFrameworkOps *ops);

struct ReplayCheckState {
   DeviceDesc desc;             // first
   bool enabled;
   bool running;
   ReplayEvent *event;
   uint16_t stream;
   int32_t periodMs;
   int32_t fullEvery;
   uint32_t checkCount;
   uint8_t maxDifferences;
   uint32_t *differences;       // offsets, maxDifferences of them
   uint32_t differenceCount;
   uint8_t *recorded;           // REPLAYCHECK_IMAGE_MAX bytes
   uint32_t recordedLength;
   uint8_t *current;            // REPLAYCHECK_IMAGE_MAX bytes
   uint32_t writePos;
   uint32_t currentLength;      // high-water mark
   bool overflow;               // the state did not fit
};

bool ReplayCheck_Init(void);
ReplayCheckState *ReplayCheck_Get(void);
bool ReplayCheck_IsEnabled(void);
/* Runs one check of key now (the replay event's work). */
void ReplayCheck_Take(uint8_t key);
/* The key the next check made while recording would have (counts the check). */
uint8_t ReplayCheck_NextKey(void);

/* The in-memory checkpoint I/O of a check. */
void ReplayCheck_InstallIO(DumperState *dumper);
