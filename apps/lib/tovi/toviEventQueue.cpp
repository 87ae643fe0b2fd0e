/*
 * toviEventQueue.cpp --
 *
 *    The event queue: a singly linked FIFO of event texts under a user
 *    mutex. The debug stub's callback thread and fetches enqueue; the
 *    debugger's wait, the reverse-execution thread and the clean-up
 *    dequeue. Every operation but init and destroy holds the mutex for its
 *    whole duration.
 */

#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "lib/tovi/toviInt.h"

int
TOVIEventQueue_InitQueue(TOVIEventQueue *queue)
{
   queue->head = nullptr;
   UserMutex_Init(&queue->mutex, 0);
   return TOVI_SUCCESS;
}

int
TOVIEventQueue_DestroyQueue(TOVIEventQueue *queue)
{
   queue->head = nullptr;
   UserMutex_Destroy(&queue->mutex);
   return TOVI_SUCCESS;
}

int
TOVIEventQueue_Enqueue(TOVIEventQueue *queue, void *buffer, uint32_t length)
{
   auto *entry = static_cast<TOVIEventQueueEntry *>(malloc(sizeof(TOVIEventQueueEntry)));
   if (entry == nullptr) {
      return TOVI_FAILURE;
   }
   entry->next = nullptr;
   entry->buffer = buffer;
   entry->length = length;
   UserMutex_Lock(&queue->mutex);
   TOVIEventQueueEntry **link = &queue->head;
   while (*link != nullptr) {
      link = &(*link)->next;
   }
   *link = entry;
   UserMutex_Unlock(&queue->mutex);
   return TOVI_SUCCESS;
}

int
TOVIEventQueue_Dequeue(TOVIEventQueue *queue, void **buffer, uint32_t *length)
{
   /* A discovery run's events are never taken by the debugger's wait. */
   if (TOVIReverseIsRunning() && !TOVIReverseIsReverseThread()) {
      return TOVI_QUEUE_EMPTY;
   }
   UserMutex_Lock(&queue->mutex);
   TOVIEventQueueEntry *entry = queue->head;
   if (entry != nullptr) {
      queue->head = entry->next;
   }
   UserMutex_Unlock(&queue->mutex);
   if (entry == nullptr) {
      return TOVI_QUEUE_EMPTY;
   }
   *buffer = entry->buffer;
   *length = entry->length;
   free(entry);
   return TOVI_SUCCESS;
}

int
TOVIEventQueue_DequeueAll(TOVIEventQueue *queue, int wipe)
{
   UserMutex_Lock(&queue->mutex);
   TOVIEventQueueEntry *entry = queue->head;
   queue->head = nullptr;
   while (entry != nullptr) {
      TOVIEventQueueEntry *next = entry->next;
      if (wipe) {
         Mem_WipeFree(entry->buffer, entry->length);
      }
      free(entry);
      entry = next;
   }
   UserMutex_Unlock(&queue->mutex);
   return TOVI_SUCCESS;
}

int
TOVIEventQueue_QueueLength(TOVIEventQueue *queue, uint32_t *count)
{
   uint32_t n = 0;
   UserMutex_Lock(&queue->mutex);
   for (TOVIEventQueueEntry *e = queue->head; e != nullptr; e = e->next) {
      n++;
   }
   UserMutex_Unlock(&queue->mutex);
   *count = n;
   return TOVI_SUCCESS;
}

void
TOVIEventQueue_MapQueue(TOVIEventQueue *queue, TOVIEventQueueMapFn fn, void *userData)
{
   UserMutex_Lock(&queue->mutex);
   for (TOVIEventQueueEntry *e = queue->head; e != nullptr; e = e->next) {
      fn(e->buffer, e->length, userData);
   }
   UserMutex_Unlock(&queue->mutex);
}
