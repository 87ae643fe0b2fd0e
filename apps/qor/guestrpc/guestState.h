/*
 * guestState.h --
 *
 *    What the host I/O services keep of the guest's state for the guest
 *    tools service: a few integers, texts and booleans the guest reports,
 *    the per-listener flags of three guest agents, and the refresh of the
 *    guest's shared state. Each setter writes its VMDB node (under the VM
 *    root) on a context of its own and returns false, after logging the
 *    failed step, when that fails. Main thread only. (The configured guest
 *    operating system is qor/guestos/guestOS.h's.)
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum GuestStateInt {
   GUESTSTATE_SETUP_STATE,       /* H */
   GUESTSTATE_DISPLAY_OFF,       /* I */
   GUESTSTATE_TEMP_DIR_VERSION,  /* K */
   GUESTSTATE_SETUP_ERROR,       /* L */
   GUESTSTATE_TOOLS_VERSION,     /* the cached tools version (unset: none) */
   GUESTSTATE_INT_COUNT
};

enum GuestStateText {
   GUESTSTATE_SETUP_MESSAGE,     /* M */
   GUESTSTATE_TEMP_DIR,          /* N */
   GUESTSTATE_UPGRADE_POLICY,    /* the tools upgrade policy */
   GUESTSTATE_TEXT_COUNT
};

enum GuestStateBool {
   GUESTSTATE_DISPLAY_OFF_SEEN,  /* J */
   GUESTSTATE_INSTALL_NOTICE,    /* O */
   GUESTSTATE_BOOL_COUNT
};

bool GuestState_SetInt(GuestStateInt which, int32_t value);
bool GuestState_SetText(GuestStateText which, const char *text);
bool GuestState_SetBool(GuestStateBool which, bool value);
/* Reads an integer; the tools version reads false (value untouched) while it is -1. */
bool GuestState_GetInt(GuestStateInt which, int32_t *value);
/* Reads a text into buffer (size bytes, cut); false when it cannot be read. */
bool GuestState_GetText(GuestStateText which, char *buffer, size_t size);

/*
 * The per-listener flag of the system agent, the session agent or the
 * upgrader (the 14-character listener); false (logged) for another name.
 */
bool GuestState_SetListenerFlag(const char *listener, bool value);
/* Reads that flag; false when it cannot be read or the name has none. */
bool GuestState_GetListenerFlag(const char *listener, bool *value);

/*
 * Asks the session agent to refresh the guest's shared state: with flag
 * the full refresh, else the quick one. False when it cannot be queued.
 */
bool GuestState_Refresh(bool flag);
/* The two commands of GuestState_Refresh. */
#define GUESTSTATE_REFRESH_FULL "shared.refresh full"
#define GUESTSTATE_REFRESH_QUICK "shared.refresh quick"
