/*
 * eventQueue.h --
 *
 *    Devices' guest event queues, named by a 16-bit identifier: a device
 *    posts typed events (a type and up to 64 bytes) that its guest driver
 *    collects. On this host no guest driver reads them: each queue keeps
 *    its events in order for whoever listens (an adapter's own model of
 *    its guest, the tests), and a listener installed on a queue is called
 *    with every event as it is posted.
 *
 *    Main thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum { EVENTQUEUE_MAX_BYTES = 64 };

struct EventQueueEvent {
   uint32_t type;
   std::vector<uint8_t> bytes;
};

/* Posts an event (bytes longer than 64 are cut); zero is reserved (pass 0). */
bool EventQueue_Post(uint16_t queue, uint32_t type, const void *bytes, size_t length,
                     uint32_t zero);
/* The events posted to queue since the last call, in order. */
std::vector<EventQueueEvent> EventQueue_Take(uint16_t queue);
/* Calls fn(data, event) for every event posted to queue from now on (NULL: none). */
typedef void (*EventQueueListenerFn)(void *data, const EventQueueEvent &event);
void EventQueue_SetListener(uint16_t queue, EventQueueListenerFn fn, void *data);
/* Forgets every queue and listener (power-off; tests). */
void EventQueue_Reset(void);
