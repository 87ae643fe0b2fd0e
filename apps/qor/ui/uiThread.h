/*
 * uiThread.h --
 *
 *    The record of the user-interface thread (thread-table id 1) through
 *    which other threads tell it to stop: a state word under the record's
 *    mutex and the lock word the thread waits on between its passes. A
 *    state change is made under the mutex and then every waiter on the
 *    lock word is released, so a thread waiting for a state never misses
 *    it (it enqueues itself before it lets the mutex go).
 *
 *    States: 0 idle (the record's start) ... UI_THREAD_STOP (5) the
 *    thread is asked to end; the thread itself and its starter set the
 *    others.
 *
 *    The record is made on first use; the user-level lock pool
 *    (UserSync_Init) must be up by then, and a thread that waits needs its
 *    per-thread semaphore (the thread table's).
 */
#pragma once

enum { UI_THREAD_IDLE = 0, UI_THREAD_STOP = 5 };

/* Sets the state under the record's mutex, then releases every waiter. */
void UiThread_SetState(int state);
int UiThread_GetState(void);
/* The glue's stop signal: state UI_THREAD_STOP, then the lock word advance. */
void UiThread_SignalStop(void);
/* Waits on the lock word until the state is state. */
void UiThread_WaitForState(int state);
