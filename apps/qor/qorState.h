/*
 * qorState.h --
 *
 *    The VM process's state slots and the start-up companions of its
 *    configuration file. Slot 0 holds the power state (a change is
 *    published as the execution state), slot 1 what start-up found of a
 *    suspended state, slot 2 the hand-over state, slot 3 a pending step
 *    (qor/stateSlots.h keeps them; every change is reported).
 *
 *    The companions answer in their least form (the hand-off to the
 *    authorization service is Start_CheckService, qor/state/startup.h):
 *    the start-up file check finds nothing to do and the relaunch record
 *    keeps the vector. The
 *    suspended-state probe and the suspend are the state files' own
 *    (qor/state/stateFile.h, qor/state/suspend.h), the rename of the redo
 *    logs the disks' (qor/disk/diskRedo.h).
 */
#pragma once

#include <cstdint>

#include "qor/vmdbLink/stateCodes.h"

void Main_SetStateSlot(int slot, int code);
int Main_GetStateSlot(int slot);

/*
 * False when slot 3 holds a pending step that cannot complete now; a step
 * that can complete is completed (the slot becomes 1881). True when the
 * machine may take a checkpoint.
 */
bool Main_IsSlot3Settled(void);

/* The run phase: 0 normally, 3 while a checkpoint is saved, 4 while one is restored. */
int Main_GetRunPhase(void);

/* Keeps the argument vector (borrowed) for a later relaunch. */
void Main_RecordRelaunchArgs(int argc, char **argv);
char **Main_GetRelaunchArgs(int *argc);

/* Checks the virtual machine's files at start-up against a configuration value. */
bool Main_CheckStartupFiles(const char *value);
