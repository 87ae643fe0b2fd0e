/*
 * devTime.h --
 *
 *    Time and timers of the device layer. Every time value is 64-bit
 *    microseconds read from the poll loop's clock (QorPoll_Now), so that a
 *    test clock set with QorPollSetClock drives every device timer. Timers
 *    are one-shot poll callbacks of the main class that run under the
 *    owner lock given; one (callback, context) pair has at most one timer
 *    (starting it again moves it).
 *
 *    The replay stamp is the same clock while the machine is not
 *    replaying; while replaying it is the last stamp applied from the log.
 *
 *    Timers are started and cancelled on the device thread.
 */
#pragma once

#include <cstdint>

struct UserRecMutex;

typedef void (*TimerCallback)(void *context);

int64_t Time_NowUs(void);
int64_t Clock_NowUs(int clockId);

/* A one-shot timer after delayUs; false when the poll loop refuses it. */
bool Timer_Start(TimerCallback callback, void *context, int64_t delayUs, int zero,
                 UserRecMutex *ownerLock, int one);
/* Cancels the pair's timer; false when none was pending. */
bool Timer_Cancel(TimerCallback callback, void *context, int zero);
/* Microseconds until the earliest pending timer (0 when due), -1 when none is pending. */
int64_t Timer_TimeToNext(void);
/* Cancels every timer (power-off; tests). */
void Timer_CancelAll(void);

/* A rate counter in a shared record: events counted per period. */
struct RateCounter {
   char name[32];
   int64_t periodUs;
   int64_t periodStart;
   uint32_t count;
   uint32_t lastRate;           // events of the last full period
};
void RateCounter_Init(RateCounter *counter, const char *name, int64_t periodUs);
/* Counts one event; the rate of a period is kept when the next begins. */
void RateCounter_Add(RateCounter *counter);

int64_t ReplayStamp_Get(void);
/* Applies a logged stamp while replaying (ignored otherwise). */
void ReplayStamp_Apply(int64_t stamp);
