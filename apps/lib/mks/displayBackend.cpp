/*
 * displayBackend.cpp --
 *
 *    The back-end chooser (see displayBackend.h). Candidates live in a
 *    pool list in registration order; the first of equal scores wins.
 */
#include "lib/mks/displayBackend.h"

#include <cstring>

#include "lib/mks/poolList.h"
#include "lib/mks/rect.h"
#include "log/log.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"

// Keeps a list of candidate back ends and routes screen reads to the one that scores highest and
// accepts activation. A capability change leads to DisplayBackend_Choose, at once or from the main
// loop; it probes the candidates again and hands the best to DisplayBackend_Switch, which updates
// the active fields that the accessors return. When no candidate is usable the built-in default
// takes over. Registration and choice are allowed only between DisplayBackend_Init and
// DisplayBackend_Exit.
const uint32_t DisplayBackend_DefaultValue = 0;

namespace {

struct Chooser {
   bool initialized;
   // Null stands for the default. Otherwise this is a record inside candidates, so a switch away
   // must come before that record is removed.
   DisplayBackend *active;
   void *activeContext;
   DisplayReadRectFn activeReadRect;
   // Like activeReadRect, not null from Init to Exit, because the default's address stands in when
   // a back end has no value.
   const uint32_t *activeValue;
   uint32_t caps;
   RecordPool *pool;
   PoolList candidates;
   bool choiceScheduled;
};

Chooser chooser;
DisplayBackendChangeFn changeHook;

void
RunChangeHook()
{
   if (changeHook != nullptr) {
      changeHook();
   }
}

DisplayBackend *
Find(const DisplayBackendOps *ops, void *context, PoolListIter *it)
{
   for (auto *e = (DisplayBackend *)PoolList_First(&chooser.candidates, it); e != nullptr;
        e = (DisplayBackend *)PoolList_Next(it)) {
      if (e->ops == ops && e->context == context) {
         return e;
      }
   }
   return nullptr;
}

const uint32_t *
ValueOf(const DisplayBackend *e)
{
   return e != nullptr ? e->ops->value : nullptr;
}

/* Makes entry (or the default for NULL) active; false when it refuses. */
bool
DisplayBackend_Switch(DisplayBackend *entry)
{
   if (entry == chooser.active) {
      return true;
   }
   // Activation comes before any state changes, so a refusal leaves the old back end active and
   // untouched.
   if (entry != nullptr && entry->ops->activate != nullptr && !entry->ops->activate(entry->context)) {
      Log_Warning("Display back end %s (%p) refused activation.\n", entry->ops->name,
                  entry->context);
      // The zero score takes the entry out of the running Choose loop; the failed mark keeps later
      // rescoring from probing it.
      entry->score = 0;
      entry->failed = 1;
      return false;
   }
   DisplayBackend *old = chooser.active;
   bool oldHasValue = ValueOf(old) != nullptr;
   bool newHasValue = ValueOf(entry) != nullptr;
   // The hook runs here while the old value can still be read. A switch between two back ends that
   // both have values runs no hook.
   if (oldHasValue && !newHasValue) {
      RunChangeHook();
   }
   chooser.active = entry;
   if (entry != nullptr) {
      ASSERT(entry->ops->readRect != nullptr);
      chooser.activeContext = entry->context;
      chooser.activeReadRect = entry->ops->readRect;
      chooser.activeValue = newHasValue ? entry->ops->value : &DisplayBackend_DefaultValue;
   } else {
      chooser.activeContext = nullptr;
      chooser.activeReadRect = DisplayBackend_DefaultReadRect;
      chooser.activeValue = &DisplayBackend_DefaultValue;
   }
   if (chooser.activeReadRect == nullptr) {
      Panic("ASSERT %s:%d display back end without read callback\n", __FILE__, __LINE__);
   }
   if (chooser.activeValue == nullptr) {
      Panic("ASSERT %s:%d display back end without value\n", __FILE__, __LINE__);
   }
   // The old back end is stopped only after the active fields have moved on, so the accessors no
   // longer return its callback or context.
   if (old != nullptr && old->ops->deactivate != nullptr) {
      old->ops->deactivate(old->context);
   }
   if (newHasValue && !oldHasValue) {
      RunChangeHook();
   }
   return true;
}

void
ScheduledChoice(void *)
{
   // Cleared before choosing, so a capability change made by a callback during the choice can
   // schedule another.
   chooser.choiceScheduled = false;
   if (chooser.initialized) {
      DisplayBackend_Choose();
   }
}

}  // namespace

void
DisplayBackend_SetChangeHook(DisplayBackendChangeFn hook)
{
   changeHook = hook;
}

bool
DisplayBackend_DefaultReadRect(void *, const Screen *, const Rect *rect, uint8_t *dst,
                               uint32_t pitch)
{
   if (rect != nullptr && dst != nullptr) {
      int32_t w = Rect_Width(rect);
      int32_t h = Rect_Height(rect);
      for (int32_t y = 0; y < h; y++) {
         // Pixels start at dst itself; rect supplies only the width and height, and its left and
         // top do not shift the output.
         uint32_t *row = (uint32_t *)(dst + (size_t)y * pitch);
         for (int32_t x = 0; x < w; x++) {
            row[x] = 0xFF000000u;
         }
      }
   }
   return false;
}

void
DisplayBackend_Init(void)
{
   ASSERT(!chooser.initialized);
   chooser = Chooser{};
   chooser.pool = RecordPool_Create(sizeof(DisplayBackend));
   ASSERT(chooser.pool != nullptr);
   PoolList_Init(&chooser.candidates, chooser.pool);
   chooser.activeReadRect = DisplayBackend_DefaultReadRect;
   chooser.activeValue = &DisplayBackend_DefaultValue;
   RunChangeHook();
   chooser.initialized = true;
}

void
DisplayBackend_Exit(void)
{
   ASSERT(chooser.initialized);
   if (chooser.active != nullptr) {
      DisplayBackend *old = chooser.active;
      if (ValueOf(old) != nullptr) {
         RunChangeHook();
      }
      chooser.active = nullptr;
      chooser.activeContext = nullptr;
      chooser.activeReadRect = DisplayBackend_DefaultReadRect;
      chooser.activeValue = &DisplayBackend_DefaultValue;
      if (old->ops->deactivate != nullptr) {
         old->ops->deactivate(old->context);
      }
   }
   RunChangeHook();
   // A choice still waiting in the poll loop is withdrawn, since it belongs to the chooser being
   // torn down.
   if (chooser.choiceScheduled && Poll_IsInitialized()) {
      Poll_RemoveCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, ScheduledChoice, nullptr,
                          POLL_MAIN_LOOP);
   }
   PoolList_Clear(&chooser.candidates);
   ASSERT(chooser.pool != nullptr);
   RecordPool_Destroy(chooser.pool);
   chooser = Chooser{};
}

DisplayBackend *
DisplayBackend_Register(const DisplayBackendOps *ops, void *context)
{
   ASSERT(chooser.initialized);
   ASSERT(ops != nullptr && ops->name != nullptr && ops->probe != nullptr);
   PoolListIter it;
   ASSERT(Find(ops, context, &it) == nullptr);
   // The entry starts at score 0 and is not activated until a later choice. Only the pointer to
   // ops is kept, so the table must outlive the registration.
   DisplayBackend entry = {ops, context, 0, 0};
   DisplayBackend *e = (DisplayBackend *)PoolList_Append(&chooser.candidates, &entry);
   ASSERT(e != nullptr);
   return e;
}

bool
DisplayBackend_Unregister(const DisplayBackendOps *ops, void *context)
{
   ASSERT(chooser.initialized);
   ASSERT(ops != nullptr && ops->name != nullptr);
   PoolListIter it;
   DisplayBackend *e = Find(ops, context, &it);
   if (e == nullptr) {
      return false;
   }
   // Marking it failed first makes the choice below pass it over, so the next best back end is
   // active before this record goes.
   e->failed = 1;
   if (chooser.active == e) {
      DisplayBackend_Choose();
      ASSERT(chooser.active != e);
   }
   // The search is repeated to set the iterator on the entry, because PoolList_RemoveCurrent
   // removes the element where it stands.
   e = Find(ops, context, &it);
   ASSERT(e != nullptr);
   PoolList_RemoveCurrent(&it);
   ASSERT(Find(ops, context, &it) == nullptr);
   return true;
}

uint32_t
DisplayBackend_SetCapability(uint32_t bit, bool on)
{
   // Exactly one bit may be set: 4 & 3 is 0 and passes, while 3 & 2 is 2 and stops the process.
   ASSERT(bit != 0 && (bit & (bit - 1)) == 0);
   if (on) {
      chooser.caps |= bit;
   } else {
      chooser.caps &= ~bit;
   }
   if (!chooser.initialized) {
      return on ? bit : ~bit;
   }
   if (!Poll_IsInitialized()) {
      DisplayBackend_Choose();
   } else if (!chooser.choiceScheduled) {
      int status = Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, ScheduledChoice,
                                    nullptr, POLL_MAIN_LOOP, 0, nullptr);
      if (status == 0) {
         chooser.choiceScheduled = true;
      } else {
         Log_Warning("Display back end choice could not be scheduled (%d); choosing now.\n",
                     status);
         DisplayBackend_Choose();
      }
   }
   return on ? bit : ~bit;
}

uint32_t
DisplayBackend_Capabilities(void)
{
   return chooser.caps;
}

void
DisplayBackend_Rescore(void)
{
   PoolListIter it;
   for (auto *e = (DisplayBackend *)PoolList_First(&chooser.candidates, &it); e != nullptr;
        e = (DisplayBackend *)PoolList_Next(&it)) {
      e->score = e->failed ? 0 : e->ops->probe(e->context, chooser.caps);
   }
}

bool
DisplayBackend_Choose(void)
{
   ASSERT(chooser.initialized);
   DisplayBackend_Rescore();
   for (;;) {
      DisplayBackend *best = nullptr;
      PoolListIter it;
      for (auto *e = (DisplayBackend *)PoolList_First(&chooser.candidates, &it); e != nullptr;
           e = (DisplayBackend *)PoolList_Next(&it)) {
         if (e->score > 0) {
            ASSERT(!e->failed);
            // The strict comparison keeps the earlier of two equal scores.
            if (best == nullptr || e->score > best->score) {
               best = e;
            }
         }
      }
      if (DisplayBackend_Switch(best)) {
         return true;
      }
      // Switching to null succeeds, so a refusal comes from a real candidate. Each refusal zeroes
      // one score, which ends the loop at the default at the latest: with scores 5 and 9, where 9
      // refuses, the second pass takes 5.
      ASSERT(best != nullptr);
   }
}

const DisplayBackend *
DisplayBackend_Active(void)
{
   return chooser.active;
}

void *
DisplayBackend_ActiveContext(void)
{
   return chooser.activeContext;
}

DisplayReadRectFn
DisplayBackend_ActiveReadRect(void)
{
   return chooser.activeReadRect;
}

const uint32_t *
DisplayBackend_ActiveValue(void)
{
   return chooser.activeValue;
}
