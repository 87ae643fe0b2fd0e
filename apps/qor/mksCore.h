/*
 * mksCore.h --
 *
 *    The VM process core's steps around its second user-interface thread
 *    and the nested host detection, in their least form: the fallback
 *    hypervisor probe answers that no hypervisor is found, and the
 *    per-thread hook handler, the end-of-thread step and the finishing of
 *    the input side do nothing.
 */
#pragma once

/* The fallback hypervisor probe, run under a processor-exception guard. */
bool Main_HypervisorProbe(void);
/* Called from a thread's hook (the mks thread: (1, 1)). */
void Main_OnThreadHook(int enter, int kind);
/* The mks thread's end-of-thread step, then the input side's finish (under the global lock). */
void Main_MksThreadEnd(void);
void Main_MksInputFinish(void);

/* Enables (or disables) a poll class's work; the mks thread enables class 4. */
void Poll_SetClassFlag(int pollClass, bool value);
bool Poll_GetClassFlag(int pollClass);
