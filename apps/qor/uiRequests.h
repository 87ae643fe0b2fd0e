/*
 * uiRequests.h --
 *
 *    The queue of requests to the attached user interface (kinds 1-5 with a
 *    completion) and the stop handed to it. Until the request handlers are
 *    built no user interface takes a queued request: each is refused and
 *    logged. A stop goes to an attached user interface that takes requests
 *    as a host request for a state change in the machine's tree; without
 *    one the core carries the stop out itself (Main_RequestStopEx).
 */
#pragma once

typedef void (*MainUIRequestDoneFn)(void *data, bool ok);

/* Queues a request of kind 1-5; false when no user interface takes it. */
bool UiRequest_Queue(int kind, MainUIRequestDoneFn done, void *data);

/* Whether the attached user interface accepts requests. */
bool UiRequest_Accepts(void);

/*
 * Hands a stop to the attached user interface (main thread): true when a
 * user interface that takes requests is attached and the host request was
 * published; false (logged) when none takes it.
 */
bool UiRequest_Stop(int mode, bool quiet, int argument);
