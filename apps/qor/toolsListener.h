/*
 * toolsListener.h --
 *
 *    What the guest tools service hears of the host-to-guest command
 *    queue's listeners. Until the service takes these over they only
 *    acknowledge.
 */
#pragma once

/* An agent announced itself under name. */
bool Tools_OnListenerUp(const char *name);

/* The listener's state changed from oldState to newState (0, 1, 2). */
bool Tools_SetListenerState(const char *name, int newState, int oldState);

/* The system agent was served a command. */
bool Tools_OnHeartbeat(void);
