/*
 * namedHandler.cpp --
 *
 *    The core's handlers run by number from the poll loop.
 */
#include "qor/namedHandler.h"

#include <atomic>
#include <mutex>

#include "log/log.h"
#include "pollDefault/poll.h"

namespace {

void
CoreResume(void)
{
   Log_Message("QOR: the host resumed from sleep; the machine runs on.\n");
}

// Null means that the core has no handler of its own: numbers 1 to 3 cannot be queued until
// NamedHandler_SetHandler installs one.
constexpr NamedHandlerFn kCoreHandlers[NAMEDHANDLER_COUNT] = {CoreResume, nullptr, nullptr,
                                                              nullptr};

struct Slot {
   std::atomic<NamedHandlerFn> handler{nullptr};
   std::atomic<bool> pending{false};
};
Slot slots[NAMEDHANDLER_COUNT];
std::mutex queueLock;

NamedHandlerFn
HandlerOf(int number)
{
   NamedHandlerFn fn = slots[number].handler.load();
   return fn != nullptr ? fn : kCoreHandlers[number];
}

void
RunHandler(void *data)
{
   // The poll callback's data pointer carries the number itself, not an address;
   // NamedHandler_RegisterByNumber packs it the same way.
   int number = static_cast<int>(reinterpret_cast<intptr_t>(data));
   {
      std::lock_guard<std::mutex> hold(queueLock);
      // Cleared before the handler runs, so a request made during the run queues another one
      // instead of being taken as already served.
      slots[number].pending = false;
   }
   Log_Message("QOR: running %s%d.\n", NAMEDHANDLER_PREFIX, number);
   // Looked up only now, so a handler replaced while the item was queued takes effect for this
   // run.
   HandlerOf(number)();
}

}  // namespace

bool
NamedHandler_RegisterByNumber(int number)
{
   // The range tests must come first, because HandlerOf indexes its arrays unchecked.
   if (number < 0 || number >= NAMEDHANDLER_COUNT || HandlerOf(number) == nullptr) {
      Log_Warning("QOR: there is no handler %s%d.\n", NAMEDHANDLER_PREFIX, number);
      return false;
   }
   // Held from the test until pending is set: if the callback starts at once on the polling
   // thread, RunHandler waits here and cannot clear the mark before it is set.
   std::lock_guard<std::mutex> hold(queueLock);
   if (slots[number].pending) {
      return true;
   }
   void *data = reinterpret_cast<void *>(static_cast<intptr_t>(number));
   if (Poll_AddEventCallback(RunHandler, data, false, 0, nullptr) != 0) {
      Log_Warning("QOR: %s%d could not be queued.\n", NAMEDHANDLER_PREFIX, number);
      // Pending stays false, so a later request can try again.
      return false;
   }
   slots[number].pending = true;
   return true;
}

bool
NamedHandler_IsPending(int number)
{
   if (number < 0 || number >= NAMEDHANDLER_COUNT) {
      return false;
   }
   std::lock_guard<std::mutex> hold(queueLock);
   return slots[number].pending;
}

NamedHandlerFn
NamedHandler_SetHandler(int number, NamedHandlerFn fn)
{
   if (number < 0 || number >= NAMEDHANDLER_COUNT) {
      return nullptr;
   }
   // Returns the installed override, which is null when the core's own handler was in effect;
   // passing that null back restores it.
   return slots[number].handler.exchange(fn);
}
