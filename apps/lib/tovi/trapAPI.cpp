/*
 * trapAPI.cpp --
 *
 *    Trapping and untrapping the slots of the platform's table of
 *    debugging functions (see trapAPI.h).
 */

#include "lib/tovi/trapAPI.h"

#include <strings.h>

#include "log/log.h"
#include "lib/tovi/x86Decoder.h"
#include "platform/platDebugApi.h"

bool
TrapAPI_Trap(TrapAPIModule *table)
{
   if (!Decoder_Init()) {
      Log_Warning("%s: ERROR: Unable to initialize decoder\n", "TrapAPI_Trap");
      return false;
   }
   for (TrapAPIModule *m = table; m->name != nullptr; m++) {
      for (TrapAPIEntry *e = m->entries; e->name != nullptr; e++) {
         /* A module or function the table does not stand for is skipped, as a missing one is. */
         PlatDebugApiSlot *slot = PlatDebugApi_FindSlot(m->name, e->name);
         if (slot == nullptr) {
            e->address = nullptr;
            continue;
         }
         /* The trampoline is in place before any caller can reach the replacement. */
         std::atomic_ref<void *> trampoline(e->trampoline);
         trampoline.store(slot->pointer.load(std::memory_order_acquire),
                          std::memory_order_release);
         void *previous = slot->pointer.exchange(e->replacement, std::memory_order_acq_rel);
         trampoline.store(previous, std::memory_order_release);
         e->address = slot;
      }
   }
   return true;
}

bool
TrapAPI_Untrap(TrapAPIModule *table)
{
   Log_Message("%s: Untrapping APIs\n", "TrapAPI_Untrap");
   for (TrapAPIModule *m = table; m->name != nullptr; m++) {
      for (TrapAPIEntry *e = m->entries; e->name != nullptr; e++) {
         if (e->address == nullptr) {
            continue;
         }
         /* Only a slot that still holds our replacement goes back. */
         void *expected = e->replacement;
         e->address->pointer.compare_exchange_strong(
            expected, std::atomic_ref<void *>(e->trampoline).load(std::memory_order_acquire),
            std::memory_order_acq_rel);
         e->address = nullptr;
      }
   }
   return true;
}

TrapAPIEntry *
TrapAPI_FindEntry(TrapAPIModule *table, const char *function, const char *module)
{
   for (TrapAPIModule *m = table; m->name != nullptr; m++) {
      if (module != nullptr && strcasecmp(m->name, module) != 0) {
         continue;
      }
      for (TrapAPIEntry *e = m->entries; e->name != nullptr; e++) {
         if (strcasecmp(e->name, function) == 0) {
            return e;
         }
      }
   }
   return nullptr;
}

void *
TrapAPI_GetOriginal(TrapAPIModule *table, const char *function, const char *module)
{
   TrapAPIEntry *e = TrapAPI_FindEntry(table, function, module);
   return e == nullptr ? nullptr
                       : std::atomic_ref<void *>(e->trampoline).load(std::memory_order_acquire);
}
