/*
 * platEventInt.h --
 *
 *    Between the events (platEvent.cpp) and the message queues
 *    (platMsgQueue.cpp): a queue's new input is an anonymous manual-reset
 *    event, and the queue's wait puts it beside up to 64 handles; and
 *    between the events and the threads (platThread.cpp), below.
 */
#pragma once

#include <cstdint>

#include "platform/platEvent.h"

/*
 * PlatWait_Any on count (0..64) handles and then input, one more handle:
 * WAIT_OBJECT_0 + count when input is the lowest signalled one.
 */
uint32_t PlatEvent_WaitAnyWithInput(uint32_t count, const PlatHandle *handles, PlatHandle input,
                                    uint32_t ms);

/*
 * A thread asleep in
 * a wait on anonymous objects alone is in no cancellation point of the C
 * library; its wait checks for a termination before and after the sleep,
 * and PlatThread_Terminate wakes it with PlatEvent_WakeSleeper once it has
 * asked for the end. The record is the calling thread's, never freed.
 */
void *PlatEvent_OwnSleeper(void);
/* Ends the record's thread's sleep (or keeps its next one from beginning). */
void PlatEvent_WakeSleeper(void *sleeper);
