/*
 * guestCpu.h --
 *
 *    What guest-channel commands read of the calling virtual CPU, and the
 *    guest phase word. On this host the virtual CPU is played by the
 *    caller of the channel's ports (the test harness): it fills the
 *    thread's register file (qor/deviceCore/devGuestMem.h) around an access,
 *    and these calls read and write that file.
 */
#pragma once

#include <cstdint>

enum {
   GUESTCPU_GDTR = 0,
   GUESTCPU_IDTR = 1,
};

/* General register n (x86 numbering: 0 EAX, 1 ECX, 2 EDX, 3 EBX, 5 EBP, 6 ESI, 7 EDI). */
uint32_t GuestCpu_GetReg(int n);
void GuestCpu_SetReg(int n, uint32_t value);
/* Base and limit of descriptor-table register which (GUESTCPU_GDTR or GUESTCPU_IDTR). */
void GuestCpu_GetDescTableReg(int which, uint32_t *base, uint16_t *limit);
/* The selector of segment register seg (0-7 in the core's numbering); 0 outside an access. */
uint16_t GuestCpu_GetSegSelector(int seg);

/*
 * Whether the code that made the current guest access may use the
 * channel's restricted commands: the caller runs at privilege level 0.
 * False outside a guest access.
 */
bool GuestCpu_CallerAllowed(void);

/* The phase of the guest's start the firmware reported (0 at start). */
void Main_SetGuestPhase(int32_t phase);
int32_t Main_GetGuestPhase(void);

/*
 * The record/replay layer's side that guest commands use: a function run
 * once at the layer's next synchronisation point (Replay_RunCallbacks, the
 * recorder's), and the layer's state (the machine's replay state bits).
 */
typedef void (*ReplayCallbackFn)(void);
void Replay_RegisterCallback(ReplayCallbackFn fn);
void Replay_RunCallbacks(void);
uint32_t Replay_GetState(void);
