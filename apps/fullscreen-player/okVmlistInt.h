/*
 * okVmlistInt.h --
 *
 *    The VM list's state, shared by the list (okVmlist.cpp) and its hot
 *    keys (okVmlistKeys.cpp). Main thread only.
 */
#pragma once

#include "fullscreen-player/okVmlist.h"

struct OKVmlistState {
   OKVmlistEntry *head;
   OKVmlistEntry *active;
   OKVmlistEntry *pendingAcquire;
   OKVmlistEntry *pendingRelease;
   OKVmlistEntry *afterRelease;    /* an entry, or NULL for the host */
   int runningCount;
   bool shuttingDown;
   bool ownPowerOnFailed;          /* see OKVmlist_OwnPowerOnFailed */
   KeySpec hostKey;
   KeySpec cycleKey;
   bool cycleHost;
   uintptr_t hotkeyWindow;
   int32_t nextHotkeyId;
};

extern OKVmlistState okVmlist;

/* Whether target is one of the special targets. */
inline bool
OKVmlistIsSpecial(const OKVmlistEntry *target)
{
   return target == OKVMLIST_HOST || target == OKVMLIST_NEXT || target == OKVMLIST_NEXT_FORCE;
}
