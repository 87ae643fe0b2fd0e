/*
 * pollDefault.h --
 *
 *    The default poll implementation: its five operations (the table that
 *    Poll_InitDefault installs), and the set-up with slave wait threads
 *    that lets a class wait on more than 63 handles.
 *
 *    One turn of the loop for class c: the main-loop callbacks of c, the
 *    timers that are due, then one wait (PlatMsg_WaitForMultiple) on the
 *    handles of c's devices and the thread's window messages, bounded by
 *    the next timer and the time-out; a signalled device fires its
 *    callbacks. Without slaves a class waits on at most 63 handles; with
 *    slaves on up to 60 of its own plus 3 slave threads of 60 each.
 */
#pragma once

#include "pollDefault/poll.h"

/* The table of the default implementation. */
extern const PollImpl pollDefaultImpl;

void PollDefault_Init(void);
void PollDefault_Exit(void);
void PollDefault_LoopTimeout(bool loop, bool *exit, int pollClass, int64_t timeoutUs);
int PollDefault_CallbackAdd(PollClassSet classSet, int flags, PollerFunction f,
                            void *clientData, int type, intptr_t info, void *lock);
bool PollDefault_CallbackRemove(PollClassSet classSet, int flags, PollerFunction f,
                                void *clientData, int type);

/* As Poll_InitDefault, and then gives every device class 3 slave wait threads. */
void PollDefault_InitWithSlaves(void);
