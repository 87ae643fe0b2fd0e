/*
 * provider.cpp --
 *
 *    Provider selection, display-target claims and the topology observer
 *    of the display side (see provider.h).
 */
#include "qor/input/provider.h"

#include <cstring>
#include <deque>
#include <new>
#include <utility>

#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/devContainers.h"
#include "qor/input/screenView.h"
#include "qor/locks/qorLocks.h"
#include "qor/poll/qorPoll.h"

namespace {

// One registration. The table behind ops is not copied, so it must outlive the entry. A set failed
// flag is not cleared again; only a new registration, with a new entry, gives the provider another
// chance. The priority is worked out afresh in each round of selection.
struct ProviderEntry {
   const ProviderOps *ops;
   uint32_t key;
   bool failed;
   int priority;
};

// Only the addresses of these two matter: they give two distinct, non-null words to publish when
// no provider supplies its own.
char defaultFirst;
char defaultSecond;

struct Selection {
   Pool *pool;
   PoolList entries;
   // Points into a list node, so that node must not be removed while it is current.
   // Provider_Unregister therefore selects again before it removes.
   ProviderEntry *current;
   uint32_t currentKey;
   void *published[2];
   uint32_t conditions;
};

Selection sel = {nullptr, {}, nullptr, 0, {&defaultFirst, &defaultSecond}, 0};

ProviderEntry *
EntryOf(PoolNode *n)
{
   return static_cast<ProviderEntry *>(PoolList_Payload(n));
}

/* One round of selection: false when the best provider refused to be activated. */
bool
SelectOnce(void)
{
   ProviderEntry *best = nullptr;
   for (PoolNode *n = sel.entries.head; n != nullptr; n = n->next) {
      ProviderEntry *e = EntryOf(n);
      e->priority = e->failed ? 0 : e->ops->priority(e->key, sel.conditions);
      // The strict comparison keeps the earlier entry on a tie: with priorities 5 and 5 the first
      // registered wins. A priority of 0 or less is not eligible, so best may stay null.
      if (e->priority > 0 && (best == nullptr || e->priority > best->priority)) {
         best = e;
      }
   }
   // Covers a provider that is still the best and also the case of none before and none now.
   // Neither calls activate again.
   if (best == sel.current) {
      return true;
   }
   // Activation is tried before anything is changed, so after a refusal the previous provider is
   // still bound and its words are still published.
   if (best != nullptr && best->ops->activate != nullptr && !best->ops->activate(best->key)) {
      Log_Warning("Provider: \"%s\" (key %u) could not be activated.\n", best->ops->name,
                  best->key);
      best->priority = 0;
      best->failed = true;
      return false;
   }
   // Kept aside because the new provider is bound and its words are published before the old one
   // is deactivated. The old one's deactivate needs the key it was activated with.
   ProviderEntry *previous = sel.current;
   uint32_t previousKey = sel.currentKey;
   sel.current = best;
   if (best != nullptr) {
      sel.currentKey = best->key;
      // The word is read once, at binding. A provider that changes it later is not noticed until
      // it is bound anew.
      sel.published[0] = *best->ops->firstWord;
      sel.published[1] = best->ops->secondWord != nullptr ? *best->ops->secondWord
                                                          : &defaultSecond;
   } else {
      sel.currentKey = 0;
      sel.published[0] = &defaultFirst;
      sel.published[1] = &defaultSecond;
   }
   if (previous != nullptr && previous->ops->deactivate != nullptr) {
      previous->ops->deactivate(previousKey);
   }
   return true;
}

void
ScheduledSelect(void *)
{
   Provider_Select();
}

/* ---- the built-in provider ---- */

struct BuiltInProvider {
   uint8_t state[460];
   uint8_t work[52];
};

BuiltInProvider builtIn;
/* Its operation table: what the host side of input and display offers (only its name). */
const struct HostSideOps {
   const char *name;
} kHostSideOps = {"host"};
// ProviderOps wants the address of a word, hence these two pointer variables. The table behind the
// first is a const object, so whoever receives the word may only read through it.
void *builtInTable = const_cast<HostSideOps *>(&kHostSideOps);
void *builtInWork = builtIn.work;

// Priority 1 is the lowest that is eligible, so this provider serves as the fallback: one that
// reports 2 or more replaces it at the next selection.
const ProviderOps kBuiltInOps = {
   "built-in",
   [](uint32_t, uint32_t) { return 1; },
   [](uint32_t) { return true; },
   [](uint32_t) {},
   &builtInTable,
   &builtInWork,
};

/* ---- claims ---- */

struct ClaimState {
   // Counts claims, not targets, so a claim with both masks empty also keeps the service on.
   uint32_t count;
   // Set when the count leaves 0 and cleared when it returns to 0, so it can still name an owner
   // who has released while others hold claims.
   const void *firstOwner;
   bool serviceOn;
};
ClaimState claims;

/* ---- the topology observer ---- */

std::deque<std::pair<int32_t, uint32_t>> watched;
const size_t kWatchedMax = 64;

const TopologyObserverOps kObserver = {
   [](void *, const GuestScreen *s, uint32_t changes) {
      // Bit 0 marks an item that was added; other changes to a screen or view are not queued.
      if ((changes & 1) != 0) {
         Topology_WatchItem(s->id, s->flags);
      }
   },
   [](void *, const GuestView *v, uint32_t changes) {
      if ((changes & 1) != 0) {
         Topology_WatchItem(v->id, v->flags);
      }
   },
};

}  // namespace

// Has to run before the first registration, since Provider_Register panics without the pool. It
// also clears the condition flags.
void
Provider_InitList(void)
{
   sel.current = nullptr;
   sel.currentKey = 0;
   sel.published[0] = &defaultFirst;
   sel.published[1] = &defaultSecond;
   sel.conditions = 0;
   sel.pool = Pool_Create(sizeof(ProviderEntry), 8);
   if (sel.pool == nullptr) {
      Panic("Provider: no memory for the provider list.\n");
   }
   PoolList_Init(&sel.entries, sel.pool);
}

void
Provider_ShutdownList(void)
{
   // The current provider is deactivated while its entry still exists. With current and pool set
   // to null afterwards, a second call does nothing more.
   if (sel.current != nullptr && sel.current->ops->deactivate != nullptr) {
      sel.current->ops->deactivate(sel.currentKey);
   }
   sel.current = nullptr;
   sel.published[0] = &defaultFirst;
   sel.published[1] = &defaultSecond;
   if (sel.pool != nullptr) {
      PoolList_Clear(&sel.entries);
      Pool_Destroy(sel.pool);
      sel.pool = nullptr;
   }
}

// Only appends; the binding does not change until Provider_Select runs. The same table may be
// registered under several keys, as an entry is identified by table and key together.
void
Provider_Register(const ProviderOps *ops, uint32_t key)
{
   ProviderEntry *e =
      sel.pool != nullptr ? static_cast<ProviderEntry *>(PoolList_Append(&sel.entries)) : nullptr;
   if (e == nullptr) {
      Panic("Provider: \"%s\" could not be registered.\n", ops->name);
   }
   *e = ProviderEntry{ops, key, false, 0};
}

bool
Provider_Unregister(const ProviderOps *ops, uint32_t key)
{
   // Trails one node behind n because the list removes the node after a given one; null stands for
   // the removal of the head.
   PoolNode *prev = nullptr;
   for (PoolNode *n = sel.entries.head; n != nullptr; prev = n, n = n->next) {
      ProviderEntry *e = EntryOf(n);
      if (e->ops != ops || e->key != key) {
         continue;
      }
      // Forces the entry's priority to 0, so the selection below cannot choose it again.
      e->failed = true;
      if (e == sel.current) {
         Provider_Select();
      }
      // Selection itself leaves the links alone, so prev is still the node before n.
      PoolList_RemoveNext(&sel.entries, prev);
      return true;
   }
   return false;
}

// Only records the flags. Priorities that depend on them are asked for again at the next
// Provider_Select.
void
Provider_SetCondition(uint32_t mask, bool on)
{
   sel.conditions = on ? sel.conditions | mask : sel.conditions & ~mask;
}

void
Provider_Select(void)
{
   /* Each failed round marks one more provider failed, so this ends. */
   while (!SelectOnce()) {
   }
}

// Only queues the work: on return the old provider is still bound.
void
Provider_ScheduleSelect(void)
{
   Poll_AddRealTimeCallback(2, ScheduledSelect, nullptr, POLL_REALTIME, 0, Main_GetGlobalLock());
}

const ProviderOps *
Provider_Current(void)
{
   return sel.current != nullptr ? sel.current->ops : nullptr;
}

void *
Provider_Published(int word)
{
   return sel.published[word != 0 ? 1 : 0];
}

void *
Provider_Default(int word)
{
   return word != 0 ? &defaultSecond : &defaultFirst;
}

const ProviderOps *
Provider_RegisterBuiltIn(void)
{
   memset(builtIn.state, 0, sizeof builtIn.state);
   memset(builtIn.work, 0, sizeof builtIn.work);
   Provider_Register(&kBuiltInOps, 0);
   return &kBuiltInOps;
}

void
Provider_UnregisterBuiltIn(void)
{
   (void)Provider_Unregister(&kBuiltInOps, 0);
}

DisplayClaim *
DisplayClaim_Acquire(const void *owner, uint32_t maskLow, uint32_t maskHigh)
{
   DisplayClaim *claim = new (std::nothrow) DisplayClaim{owner, maskLow, maskHigh};
   if (claim == nullptr) {
      return nullptr;
   }
   // Only the step from 0 to 1 switches the service on; later claims just raise the count. The
   // targets below work the same way.
   if (claims.count++ == 0) {
      claims.firstOwner = owner;
      claims.serviceOn = true;
   }
   for (int32_t n = 0; n < DISPLAY_TARGET_COUNT; n++) {
      // Targets 0 to 31 are bits of the low word, the rest bits of the high one: target 33 is bit
      // 33 % 32 = 1 of maskHigh, mask 0x2.
      uint32_t word = n < 32 ? maskLow : maskHigh;
      if ((word >> (n % 32) & 1) == 0) {
         continue;
      }
      DisplayTarget *t = DisplayTarget_Get(n);
      if (t->claims++ == 0) {
         t->firstOwner = owner;
         t->on = true;
      }
   }
   return claim;
}

void
DisplayClaim_Release(DisplayClaim *claim)
{
   if (claim == nullptr) {
      return;
   }
   // The test against 0 keeps the unsigned count from wrapping round.
   if (claims.count > 0 && --claims.count == 0) {
      claims.serviceOn = false;
      claims.firstOwner = nullptr;
   }
   for (int32_t n = 0; n < DISPLAY_TARGET_COUNT; n++) {
      // Uses the masks stored at acquisition, so exactly the targets that were counted up are
      // counted down.
      uint32_t word = n < 32 ? claim->maskLow : claim->maskHigh;
      if ((word >> (n % 32) & 1) == 0) {
         continue;
      }
      DisplayTarget *t = DisplayTarget_Get(n);
      if (t->claims > 0 && --t->claims == 0) {
         t->on = false;
         t->firstOwner = nullptr;
      }
   }
   delete claim;
}

bool
DisplayClaim_ServiceOn(void)
{
   return claims.serviceOn;
}

void
DisplayObserver_Add(void)
{
   (void)Topology_AddObserver(&kObserver, nullptr);
}

void
DisplayObserver_Remove(void)
{
   (void)Topology_RemoveObserver(&kObserver, nullptr);
}

void
Topology_WatchItem(int32_t id, uint32_t descriptor)
{
   // Bounds the queue when nobody collects: with 64 items waiting, the oldest is dropped for the
   // new one.
   if (watched.size() == kWatchedMax) {
      watched.pop_front();
   }
   watched.emplace_back(id, descriptor);
}

int
Topology_TakeWatchedItems(int32_t *ids, uint32_t *descriptors, int max)
{
   int n = 0;
   while (n < max && !watched.empty()) {
      ids[n] = watched.front().first;
      descriptors[n] = watched.front().second;
      watched.pop_front();
      n++;
   }
   // Each call starts a new period, so items beyond max do not wait for the next one: with 5
   // queued and max 3, the oldest 3 are returned and 2 are discarded.
   watched.clear();
   return n;
}
