/*
 * diskPace.h --
 *
 *    The pacing of the disk devices' request completions and the CD/DVD
 *    drives' host backing.
 *
 *    A request begins with Pace_Begin and ends with Pace_End, or with
 *    Pace_Complete when its completion is paced: a completion comes no
 *    sooner than the device's minimum service time (its IDE delay, raised
 *    to the process-wide minimum when that is enabled). A waiting
 *    completion:
 *
 *       none --Pace_Complete, deadline ahead--> waiting (timer armed)
 *       waiting --timer--> none, delivered         (live or replaying)
 *       waiting --timer, recording--> replay --Pace_ReplayEvent--> none, delivered
 *
 *    While requests stay in flight past the device's completion delay the
 *    VM core is told they are stalled, and told again when each ends.
 *    Recording writes every decision and every replay-event delivery into
 *    the recorder; replaying reads them back, so the order of delivery is
 *    the recorded one. A recording that does not fit this machine ends the
 *    replay (logged); nothing past an entry is ever read.
 *
 *    What the VM core gives (its clock, stall notices, the run state,
 *    timers on the poll loop and the replay event) sits in one table that
 *    tests replace. Everything runs on the main thread or under the
 *    device's lock.
 */
#pragma once

#include <cstdint>

#include "qor/disk/disk.h"

/*
 * Filled by this module with the running machine's calls (diskPace.cpp);
 * Pace_SetCoreOps puts another in only for tests.
 */
struct PaceCoreOps {
   uint64_t (*nowUs)(void);
   void (*stalled)(int delta);        /* +1 one more request stalled, -1 a stalled one ended */
   int (*runState)(void);
   /* A one-shot timer after delayUs on the poll loop; cancel removes one not yet run. */
   void (*armTimer)(void (*fn)(void *data), void *data, uint64_t delayUs);
   void (*cancelTimer)(void (*fn)(void *data), void *data);
   void (*signalReplayEvent)(void);   /* Pace_ReplayEvent is to run */
};
/* Installs ops (NULL: the machine's own); returns the table replaced. */
const PaceCoreOps *Pace_SetCoreOps(const PaceCoreOps *ops);
/* The table in use (the streamed disks' timers use it too). */
const PaceCoreOps *Pace_CoreOps(void);

/* A recording that does not fit this machine: logged, told to the recorder, the replay ends. */
void Pace_RecordingMismatch(const char *module, const char *what);
/* The VM's run state as the core reports it. */
int Pace_GetRunState(void);
/* Reads the process-wide settings and clears the minimum's enable flag (device set-up). */
void Pace_Setup(void);
/* The process-wide minimum service time (negative taken as 0) and its enable flag. */
void Pace_SetMinimum(int64_t us, bool enabled);
/* Cleared at device set-up and when the guest's system agent comes up. */
void Pace_DisableMinimum(void);
bool Pace_IsMinimumEnabled(void);

/* The device's completion functions (index -> function). */
void Pace_SetTable(DiskDevice *device, const DiskPaceCompleteFn *table, int32_t size);

/* The completion-delay deadline. */
uint64_t Pace_Begin(DiskDevice *device);
void Pace_End(DiskDevice *device);
void Pace_Complete(DiskDevice *device, int32_t index, int32_t value);
void Pace_ExtendMinimum(DiskDevice *device, uint8_t flag, uint64_t us);
void Pace_Cancel(DiskDevice *device);
int Pace_CheckpointPhase(DiskDevice *device, int phase);
void Pace_ReplayEvent(void);
/* Forgets the device's timers (the device goes away). */
void Pace_Forget(DiskDevice *device);

/* The checkpoint items of a disk or a CD/DVD drive (the participant's checkpoint function). */
int Pace_Checkpoint(CheckpointCtx *ctx, DiskDevice *device);

/* ---- CD/DVD drives ---- */

/* 200 connected or disconnected, else the device registry's code. */
int Cdrom_Connect(DeviceDesc *desc, bool connect);
int Cdrom_CheckpointPhase(CheckpointCtx *ctx, void *data);
/* The host backing: connect 200 (or already), 202 failed; disconnect 200, 203. */
int CdromBacking_Connect(DiskDevice *device, const char *type, const char *fileName);
int CdromBacking_Disconnect(DiskDevice *device);
