/*
 * eventQueue.cpp --
 *
 *    Devices' guest event queues (contract in eventQueue.h).
 */
#include "qor/deviceCore/eventQueue.h"

#include <algorithm>
#include <map>

namespace {

// Stores posted events per queue until they are taken, and also passes each one to the queue's
// listener if there is one. Queues and listeners are kept apart, so a listener may be set before
// the first event, and taking events leaves it in place.
struct Listener {
   EventQueueListenerFn fn = nullptr;
   void *data = nullptr;
};

std::map<uint16_t, std::vector<EventQueueEvent>> queues;
std::map<uint16_t, Listener> listeners;

}  // namespace

bool
EventQueue_Post(uint16_t queue, uint32_t type, const void *bytes, size_t length, uint32_t)
{
   const uint8_t *p = static_cast<const uint8_t *>(bytes);
   // A 100-byte event keeps its first 64 bytes and is still accepted.
   EventQueueEvent event{type, std::vector<uint8_t>(p, p + std::min<size_t>(length,
                                                                          EVENTQUEUE_MAX_BYTES))};
   // Stored before the listener runs, so a listener that calls EventQueue_Take gets this event
   // too.
   queues[queue].push_back(event);
   auto it = listeners.find(queue);
   if (it != listeners.end() && it->second.fn != nullptr) {
      it->second.fn(it->second.data, event);
   }
   return true;
}

std::vector<EventQueueEvent>
EventQueue_Take(uint16_t queue)
{
   std::vector<EventQueueEvent> out;
   auto it = queues.find(queue);
   if (it != queues.end()) {
      out.swap(it->second);
   }
   return out;
}

void
EventQueue_SetListener(uint16_t queue, EventQueueListenerFn fn, void *data)
{
   listeners[queue] = Listener{fn, data};
}

void
EventQueue_Reset(void)
{
   queues.clear();
   listeners.clear();
}
