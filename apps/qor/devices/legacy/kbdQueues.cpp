/*
 * kbdQueues.cpp --
 *
 *    The keyboard controller's byte queues and its host-input ring
 *    (contracts in kbdCtrlInt.h).
 */
#include <cstdlib>
#include "qor/locks/lockName.h"
#include <cstring>

#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/legacy/kbdCtrlInt.h"
#include "qor/state/checkpoint.h"

// Keeps two kinds of circular buffer. The byte queues track a separate count, so all 4096 slots
// can be used, and their checkpoint code saves and restores the contents oldest first. The input
// ring has no count: equal indexes mean empty, so one slot stays unused. Its put and get share the
// indexes and the notEmpty flag under the ring's lock, and the ring must be initialised before
// either runs.
void
ByteQueue_Init(ByteQueue *q, const char *name)
{
   q->name = name;
   ByteQueue_Clear(q);
}

void
ByteQueue_Clear(ByteQueue *q)
{
   q->head = q->tail = q->count = 0;
}

void
ByteQueue_EmptyRead(const ByteQueue *q)
{
   Panic("Keyboard controller: read of the empty %s queue.\n", q->name);
}

bool
ByteQueue_Checkpoint(ByteQueue *q, CheckpointCtx *ctx, int32_t queueIndex)
{
   // Works on a local copy, so a restored count reaches the queue only after it has been clamped.
   uint32_t count = q->count;
   if (!Checkpoint_Item32(ctx, "queueCount", queueIndex, -1, &count)) {
      return false;
   }
   if (Checkpoint_IsSaving(ctx)) {
      for (uint32_t i = 0; i < q->count; i++) {
         uint8_t b = q->data[(q->head + i) % BYTEQUEUE_SIZE];
         Checkpoint_Item8(ctx, "queue", queueIndex, (int32_t)i, &b);
      }
      return true;
   }
   /* A count beyond the queue's size is clamped: the queue never holds more than it has. */
   if (count > BYTEQUEUE_SIZE) {
      count = BYTEQUEUE_SIZE;
   }
   q->head = 0;
   q->count = count;
   // A full queue of 4096 gives tail 0, the same as head; only count tells it from an empty one.
   q->tail = count % BYTEQUEUE_SIZE;
   for (uint32_t i = 0; i < count; i++) {
      Checkpoint_Item8(ctx, "queue", queueIndex, (int32_t)i, &q->data[i]);
   }
   return true;
}

bool
PS2Ctrl_InitInputRing(InputRing *ring, ReplayEvent *event)
{
   UserMutex_Init(&ring->lock, INPUTRING_LOCK_RANK);
   QorLock_Name("inputRing", &ring->lock);
   ring->notEmpty = 0;
   ring->event = event;
   ring->readIndex = ring->writeIndex = 0;
   ring->buffer =
      static_cast<HostInputEvent *>(calloc(INPUTRING_INITIAL, sizeof(HostInputEvent)));
   // Capacity 0 records a failed allocation: a later put then tries to allocate again, and a get
   // reports nothing held.
   ring->capacity = ring->buffer != nullptr ? (uint32_t)INPUTRING_INITIAL : 0u;
   return ring->buffer != nullptr;
}

void
InputRing_Put(InputRing *ring, const HostInputEvent *entry)
{
   UserMutex_Lock(&ring->lock);
   uint8_t wasNotEmpty = ring->notEmpty;
   ring->notEmpty = 1;
   uint32_t cap = ring->capacity;
   if (cap == 0 || (ring->writeIndex + 1) % cap == ring->readIndex) {
      uint32_t newCap = cap == 0 ? (uint32_t)INPUTRING_INITIAL : cap * 2;
      HostInputEvent *grown =
         static_cast<HostInputEvent *>(realloc(ring->buffer, newCap * sizeof(HostInputEvent)));
      if (grown == nullptr) {
         UserMutex_Unlock(&ring->lock);
         Log_Warning("Keyboard controller: no memory to grow the host-input ring; input dropped.\n");
         return;
      }
      // Example: capacity 1024, read 5, write 4 is full. Entries 0 to 3 move to 1024 to 1027 and
      // write becomes 1028, so the entries from 5 on are contiguous and in order.
      if (ring->writeIndex < ring->readIndex) {
         /* The wrapped part moves behind the old end. */
         memcpy(grown + cap, grown, ring->writeIndex * sizeof(HostInputEvent));
         ring->writeIndex += cap;
      }
      ring->buffer = grown;
      ring->capacity = newCap;
   }
   ring->buffer[ring->writeIndex] = *entry;
   ring->writeIndex = (ring->writeIndex + 1) % ring->capacity;
   UserMutex_Unlock(&ring->lock);
   if (!wasNotEmpty && ring->event != nullptr) {
      ReplayEvent_Post(ring->event, 0, 0);
   }
}

uint32_t
InputRing_Get(InputRing *ring, HostInputEvent *out)
{
   UserMutex_Lock(&ring->lock);
   uint32_t count = 0;
   if (ring->capacity != 0) {
      // Adding the capacity first keeps the unsigned difference from wrapping below zero: with
      // capacity 1024, read 1020 and write 4, the count is 8.
      count = (ring->writeIndex + ring->capacity - ring->readIndex) % ring->capacity;
   }
   if (count != 0) {
      *out = ring->buffer[ring->readIndex];
      ring->readIndex = (ring->readIndex + 1) % ring->capacity;
      // The count was taken before this removal, so 1 means the ring is now empty and the next put
      // must post the event again.
      if (count == 1) {
         ring->notEmpty = 0;
      }
   }
   UserMutex_Unlock(&ring->lock);
   return count;
}

// Does not take the lock before destroying it, so no put or get may still be running.
void
InputRing_Free(InputRing *ring)
{
   free(ring->buffer);
   ring->buffer = nullptr;
   ring->readIndex = ring->writeIndex = ring->capacity = 0;
   UserMutex_Destroy(&ring->lock);
}
