/*
 * provider.h --
 *
 *    The providers of the host-side input and display service and the
 *    claims on the display targets.
 *
 *    Providers register in order; each reports a priority that may depend
 *    on the process-wide condition flags. Provider_Select binds the
 *    service to the registered provider of the highest priority above 0
 *    (the first registered on a tie) that agrees to be activated; a
 *    provider whose activation fails is skipped until it registers again.
 *    The bound provider publishes two words (the second may be the
 *    default); without one both are the defaults of the build. Selection
 *    runs on the poll thread or the user-interface thread, never both.
 *
 *    Display claims: the first claim of a target switches it on, the last
 *    release off; a count over all claims does the same for the service.
 *    Callers serialize claims (the process-wide lock).
 */
#pragma once

#include <cstdint>

/*
 * Filled by each provider in its own table; the built-in one (provider.cpp)
 * goes in with Provider_Register from Provider_RegisterBuiltIn.
 */
struct ProviderOps {
   const char *name;
   int (*priority)(uint32_t key, uint32_t conditions);
   bool (*activate)(uint32_t key);       // may be NULL
   void (*deactivate)(uint32_t key);     // may be NULL
   void *const *firstWord;
   void *const *secondWord;              // may be NULL
};

enum : uint32_t { PROVIDER_COND_UI_THREAD = 0x2 };

void Provider_InitList(void);
void Provider_ShutdownList(void);
void Provider_Register(const ProviderOps *ops, uint32_t key);
bool Provider_Unregister(const ProviderOps *ops, uint32_t key);
void Provider_SetCondition(uint32_t mask, bool on);
void Provider_Select(void);
/* Provider_Select as a one-shot callback of the user-interface thread. */
void Provider_ScheduleSelect(void);
/* The bound provider (NULL: none) and the published words (0 or 1). */
const ProviderOps *Provider_Current(void);
void *Provider_Published(int word);
void *Provider_Default(int word);

/* The built-in provider: registered with key 0. */
const ProviderOps *Provider_RegisterBuiltIn(void);
void Provider_UnregisterBuiltIn(void);

struct DisplayClaim {
   const void *owner;
   uint32_t maskLow;
   uint32_t maskHigh;     // bit n: display target 32 + n
};
/* NULL without memory. */
DisplayClaim *DisplayClaim_Acquire(const void *owner, uint32_t maskLow, uint32_t maskHigh);
void DisplayClaim_Release(DisplayClaim *claim);
bool DisplayClaim_ServiceOn(void);

/* This module's topology observer. */
void DisplayObserver_Add(void);
void DisplayObserver_Remove(void);
/* A topology item to follow: the id and second word of what was added. */
void Topology_WatchItem(int32_t id, uint32_t descriptor);
/* What Topology_WatchItem was given since the last call (at most max, oldest first). */
int Topology_TakeWatchedItems(int32_t *ids, uint32_t *descriptors, int max);
