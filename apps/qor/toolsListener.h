/*
 * toolsListener.h --
 *
 *    What the guest tools service (qor/tools/tools.h) hears of the
 *    host-to-guest command queue's listeners.
 */
#pragma once

/* An agent announced itself under name (always true). */
bool Tools_OnListenerUp(const char *name);

/*
 * The listener's published state changed from oldState to newState
 * (0 gone, 1 connected, 2 not answering); false when it could not be
 * published (no service context, an unknown name, a VMDB failure).
 */
bool Tools_SetListenerState(const char *name, int newState, int oldState);

/* The system agent asked for its next command (always true). */
bool Tools_OnHeartbeat(void);
