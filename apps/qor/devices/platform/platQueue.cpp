/*
 * platQueue.cpp --
 *
 *    The platform's message queues and the default queue's device
 *    (contract in platQueue.h).
 */
#include "qor/devices/platform/platQueue.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/platform/platEvents.h"
#include "qor/devices/platform/platWindow.h"
#include "qor/state/checkpoint.h"

namespace {

// Queues messages for the guest as a linked list whose head is readable through a register window
// range. Posting appends a message and raises the queue's event bit; the guest's write at offset 0
// removes the head and calls the matching listener. The bit is released when the list runs empty.
// Listeners must be added before they can post, and the queue needs the window and the event
// record to exist first. The default queue wraps one such queue in a registered device with its
// own checkpoint.
enum { RECORD_OFFSET = 4 };

// The device table points to this wrapper, not to the queue, so DefaultQueue_Get has to unwrap it.
struct DefaultQueueDevice {
   DeviceDesc desc;
   PlatQueue *queue;
};

// Takes the place of a NULL callback, so Reply can call without a test.
void
NoReply(void *, uint32_t, uint32_t, uint32_t)
{
}

// The length counts the kind field, which the struct already contains, so only length - 4 bytes
// are added: an 8-byte payload has length 12 and adds 8. The length must be at least 4.
PlatQueueMessage *
NewMessage(uint32_t value, uint32_t argument, uint32_t length, uint32_t kind)
{
   PlatQueueMessage *m =
      static_cast<PlatQueueMessage *>(calloc(1, sizeof(PlatQueueMessage) + length - 4));
   m->value = value;
   m->argument = argument;
   m->length = length;
   m->kind = kind;
   return m;
}

void
Append(PlatQueue *q, PlatQueueMessage *m)
{
   // The tail is the address of the pointer to fill next. In an empty queue that is the head
   // itself, so the first message needs no special case.
   m->next = nullptr;
   *q->tail = m;
   q->tail = &m->next;
}

const uint8_t *
RecordOf(const PlatQueueMessage *m)
{
   return reinterpret_cast<const uint8_t *>(&m->kind);
}

uint32_t
PlatQueue_Read(void *context, uint32_t offset, uint32_t length, uint8_t *dst)
{
   PlatQueue *q = static_cast<PlatQueue *>(context);
   // Returns fewer bytes than asked when a read crosses offset 4, and the window's walk then calls
   // again for the rest. Reading 8 bytes at offset 0 gives 4 zeros, then 4 bytes of the record.
   if (offset < RECORD_OFFSET) {
      uint32_t n = std::min(length, RECORD_OFFSET - offset);
      memset(dst, 0, n);
      return n;
   }
   memset(dst, 0, length);
   PlatQueueMessage *m = q->head;
   uint32_t at = offset - RECORD_OFFSET;
   // For a record of length 12, reading 8 bytes at offset 12 starts at record byte 8, copies 4
   // bytes and leaves the other 4 zero.
   if (m != nullptr && at < m->length) {
      memcpy(dst, RecordOf(m) + at, std::min(length, m->length - at));
   }
   return length;
}

void
Reply(PlatQueue *q, uint32_t r)
{
   PlatQueueMessage *m = q->head;
   if (m == nullptr) {
      Log_Message("Platform queue %u: reply 0x%x with no message queued.\n", q->eventBit, r);
      return;
   }
   // The message is unlinked and the bit released before the callback runs. A listener that posts
   // from its callback thus appends to a consistent list and raises the bit anew; releasing
   // afterwards would drop the hold of its new message.
   q->head = m->next;
   if (q->head == nullptr) {
      q->tail = &q->head;
      PlatEvents_Release(q->eventBit);
   }
   // The listener is found by kind at reply time, not remembered in the message, so a removed
   // listener leaves no dangling pointer. The newest of several with the same kind gets the reply.
   // The loop ends after the call without touching the listener again, since the callback may have
   // removed it.
   for (PlatQueueListener *l = q->listeners; l != nullptr; l = l->next) {
      if (l->kind == m->kind) {
         l->callback(l->data, m->value, m->argument, r);
         break;
      }
   }
   free(m);
}

uint32_t
PlatQueue_Write(void *context, uint32_t offset, uint32_t length, const uint8_t *src)
{
   PlatQueue *q = static_cast<PlatQueue *>(context);
   if (offset == 0 && length >= 4) {
      uint32_t r;
      memcpy(&r, src, 4);
      Reply(q, r);
   }
   return length;
}

void
DefaultQueueRemove(DeviceDesc *desc)
{
   DefaultQueueDevice *d = static_cast<DefaultQueueDevice *>(desc->moduleData);
   VMDevices *devices = Main_GetVMDevices();
   if (devices != nullptr && devices->defaultQueue == d) {
      devices->defaultQueue = nullptr;
   }
   PlatQueue_Destroy(d->queue);
   Device_Cleanup(desc);
   free(d);
}

int
DefaultQueueCheckpoint(CheckpointCtx *ctx, void *data)
{
   DefaultQueueDevice *d =
      static_cast<DefaultQueueDevice *>(static_cast<DeviceDesc *>(data)->moduleData);
   return PlatQueue_Checkpoint(ctx, d->queue, 0) ? CHECKPOINT_DONE : CHECKPOINT_FAILED;
}

}  // namespace

PlatQueue *
PlatQueue_Create(const char *name, uint32_t eventBit, uint32_t start, uint32_t length)
{
   PlatQueue *q = static_cast<PlatQueue *>(calloc(1, sizeof *q));
   q->eventBit = eventBit;
   q->regionLength = length;
   q->tail = &q->head;
   // The range comes before the event bit is declared, so a failure here has only the allocation
   // to undo.
   q->range = PlatWin_AddRange(name, start, length, PlatQueue_Read, PlatQueue_Write, q);
   if (q->range == nullptr) {
      free(q);
      return nullptr;
   }
   PlatEvents_Declare(eventBit, 0);
   return q;
}

void
PlatQueue_Destroy(PlatQueue *queue)
{
   if (queue == nullptr) {
      return;
   }
   // Messages still waiting are freed without calling their listeners.
   while (queue->head != nullptr) {
      PlatQueueMessage *m = queue->head;
      queue->head = m->next;
      free(m);
   }
   /* A listener left by its owner is unhooked so it cannot reach a freed queue. */
   for (PlatQueueListener *l = queue->listeners; l != nullptr; l = l->next) {
      l->queue = nullptr;
   }
   PlatEvents_Withdraw(queue->eventBit);
   PlatWin_RemoveRange(queue->range);
   free(queue);
}

PlatQueueListener *
PlatQueue_AddListener(PlatQueue *queue, uint32_t kind, PlatQueueReplyFn callback, void *data)
{
   if (queue == nullptr) {
      queue = DefaultQueue_Get();
   }
   if (queue == nullptr) {
      return nullptr;
   }
   PlatQueueListener *l = static_cast<PlatQueueListener *>(calloc(1, sizeof *l));
   l->kind = kind;
   l->callback = callback != nullptr ? callback : NoReply;
   l->data = data;
   l->queue = queue;
   // New listeners go to the front, which puts them ahead of older ones of the same kind in Reply.
   l->next = queue->listeners;
   queue->listeners = l;
   return l;
}

void
PlatQueue_RemoveListener(PlatQueueListener *listener)
{
   if (listener == nullptr) {
      return;
   }
   // The queue pointer is NULL once the queue has been destroyed; then only the listener's own
   // memory is left to free. Messages it posted stay queued and still wait for the guest's reply.
   if (listener->queue != nullptr) {
      for (PlatQueueListener **link = &listener->queue->listeners; *link != nullptr;
           link = &(*link)->next) {
         if (*link == listener) {
            *link = listener->next;
            break;
         }
      }
   }
   free(listener);
}

void
PlatQueue_Post(PlatQueueListener *listener, uint32_t value, uint32_t argument,
               const void *payload, uint32_t payloadLength)
{
   if (listener == nullptr || listener->queue == nullptr) {
      return;
   }
   PlatQueue *q = listener->queue;
   // The payload is copied, so the caller keeps its buffer. Kind and payload have to fit the
   // region behind its first 4 bytes: for the default queue that is 252 bytes, hence a payload of
   // up to 248.
   PlatQueueMessage *m = NewMessage(value, argument, payloadLength + 4, listener->kind);
   if (payloadLength > 0) {
      memcpy(m->payload, payload, payloadLength);
   }
   Append(q, m);
   PlatEvents_Raise(q->eventBit);
}

uint32_t
PlatQueue_Count(const PlatQueue *queue)
{
   uint32_t n = 0;
   for (const PlatQueueMessage *m = queue != nullptr ? queue->head : nullptr; m != nullptr;
        m = m->next) {
      n++;
   }
   return n;
}

bool
PlatQueue_Checkpoint(CheckpointCtx *ctx, PlatQueue *queue, int32_t index)
{
   if (Checkpoint_IsSaving(ctx)) {
      uint32_t n = 0;
      for (PlatQueueMessage *m = queue->head; m != nullptr; m = m->next, n++) {
         // Value goes in the low half and argument in the high half: value 5 with argument 2 is
         // saved as 0x0000000200000005.
         uint64_t pair = (uint64_t)m->value | (uint64_t)m->argument << 32;
         uint32_t length = m->length;
         Checkpoint_Item64(ctx, "queueMessage", index, (int32_t)n, &pair);
         Checkpoint_Item32(ctx, "queueLength", index, (int32_t)n, &length);
         Checkpoint_Block(ctx, "queueRecord", index, (int32_t)n, &m->kind, length, -1);
      }
      // The count is known only after the walk, so it is saved last, though restore asks for it
      // first.
      Checkpoint_Item32(ctx, "queueCount", index, -1, &n);
      return true;
   }
   uint32_t count = 0;
   Checkpoint_Item32(ctx, "queueCount", index, -1, &count);
   uint32_t restored = 0;
   bool ok = true;
   for (uint32_t n = 0; n < count; n++) {
      uint64_t pair = 0;
      uint32_t length = 0;
      if (!Checkpoint_Item64(ctx, "queueMessage", index, (int32_t)n, &pair) ||
          !Checkpoint_Item32(ctx, "queueLength", index, (int32_t)n, &length)) {
         Log_Warning("Platform queue %u: message %u is missing from the checkpoint.\n",
                     queue->eventBit, n);
         ok = false;
         break;
      }
      // Checked before the length is used to allocate and to read the record. The default queue
      // accepts 4 to 252.
      if (length < 4 || length > queue->regionLength - RECORD_OFFSET) {
         Log_Warning("Platform queue %u: message %u has the impossible length %u.\n",
                     queue->eventBit, n, length);
         ok = false;
         break;
      }
      // Kind is passed as 0 because the record block read next starts at that field and fills it.
      PlatQueueMessage *m = NewMessage((uint32_t)pair, (uint32_t)(pair >> 32), length, 0);
      if (!Checkpoint_Block(ctx, "queueRecord", index, (int32_t)n, &m->kind, length, -1)) {
         Log_Warning("Platform queue %u: the record of message %u is missing.\n",
                     queue->eventBit, n);
         free(m);
         ok = false;
         break;
      }
      Append(queue, m);
      restored++;
   }
   // Held is not part of the event checkpoint, so it is set again here. Messages restored before a
   // failure stay queued and count too.
   if (restored > 0) {
      PlatEvents_Raise(queue->eventBit);
   }
   return ok;
}

bool
DefaultQueue_Create(void)
{
   if (!PlatWin_IsAvailable()) {
      // Without a window this still reports success, so power-on continues. DefaultQueue_Get then
      // returns NULL, adding a listener to it returns NULL, and posting through that does nothing.
      return true;
   }
   DefaultQueueDevice *d = static_cast<DefaultQueueDevice *>(calloc(1, sizeof *d));
   d->queue = PlatQueue_Create(PLATQUEUE_DEFAULT_RANGE_NAME, PLATQUEUE_DEFAULT_BIT,
                               PLATQUEUE_DEFAULT_START, PLATQUEUE_DEFAULT_LENGTH);
   if (d->queue == nullptr) {
      Log_Warning("Platform queue: the default queue could not be created.\n");
      free(d);
      return false;
   }
   d->desc.name = PLATQUEUE_DEFAULT_DEVICE_NAME;
   d->desc.lock = Main_GetPollLock();
   d->desc.remove = DefaultQueueRemove;
   d->desc.checkpoint.checkpoint = DefaultQueueCheckpoint;
   d->desc.moduleData = d;
   Device_Register(&d->desc);
   VMDevices *devices = Main_GetVMDevices();
   if (devices != nullptr) {
      devices->defaultQueue = d;
   }
   return true;
}

PlatQueue *
DefaultQueue_Get(void)
{
   VMDevices *devices = Main_GetVMDevices();
   DefaultQueueDevice *d =
      devices != nullptr ? static_cast<DefaultQueueDevice *>(devices->defaultQueue) : nullptr;
   return d != nullptr ? d->queue : nullptr;
}
