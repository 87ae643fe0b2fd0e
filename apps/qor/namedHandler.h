/*
 * namedHandler.h --
 *
 *    The VM core's handlers that other threads ask to be run from the main
 *    poll loop, by number: NamedHandler_RegisterByNumber queues handler n
 *    under its item name ("coreHandler<n>") as a one-shot poll callback;
 *    a handler asked for again before it ran runs once. Handler 0 is the
 *    core's resume after the host slept.
 *
 *    Any thread may register; the handlers run on the thread that polls
 *    the main class, under the poll implementation's locks.
 */
#pragma once

/* The item name of handler n: the prefix and the number. */
#define NAMEDHANDLER_PREFIX "coreHandler"
/* Handler 0: the core's resume after the host slept. */
#define NAMEDHANDLER_RESUME 0

typedef void (*NamedHandlerFn)(void);

enum { NAMEDHANDLER_COUNT = 4 };

/* Queues handler number on the poll loop; false (logged) for an unknown number. */
bool NamedHandler_RegisterByNumber(int number);

/* Whether handler number is queued and has not run yet. */
bool NamedHandler_IsPending(int number);

/* Replaces handler number (NULL: the core's own); returns the one it replaced. */
NamedHandlerFn NamedHandler_SetHandler(int number, NamedHandlerFn fn);
