/*
 * platQueue.h --
 *
 *    Message queues through which host devices send requests to the
 *    guest's platform driver. A queue owns one event bit, raised and held
 *    while messages wait. The guest reads the head message in the queue's
 *    window region and writes a 32-bit reply, which removes the message
 *    and reaches the listener that sent it (the first listener of the
 *    message's kind). A message whose sender has gone is dropped without
 *    a call.
 *
 *    Guest view of a region: offsets 0-3 read zero; offset 4 + i reads
 *    byte i of the head message's record (its kind, then its payload),
 *    zero beyond it or with no message; a write of 4 or more bytes at
 *    offset 0 is the reply, every other write is ignored.
 *
 *       queue        event bit  window offsets  owner
 *       1            1          0xB0-0xFF       slot eject device
 *       2 (default)  2          0x100-0x1FF     the default-queue device
 *       3            3          0x252-0x27F     the reserved block's device
 *
 *    Runs on the device thread under the device lock.
 */
#pragma once

#include <cstdint>

#include "qor/deviceRegistry/device.h"

struct CheckpointCtx;
struct PlatWinRange;
struct PlatQueue;

enum {
   PLATQUEUE_DEFAULT_BIT = 2,
   PLATQUEUE_DEFAULT_START = 0x100,
   PLATQUEUE_DEFAULT_LENGTH = 256,
};

#define PLATQUEUE_DEFAULT_DEVICE_NAME "platformQueue"
#define PLATQUEUE_DEFAULT_RANGE_NAME "platformQueue2"

/* A listener's callback: (data, message value, message argument, the guest's reply). */
typedef void (*PlatQueueReplyFn)(void *data, uint32_t value, uint32_t argument, uint32_t reply);

struct PlatQueueListener {
   PlatQueueListener *next;
   uint32_t kind;
   PlatQueueReplyFn callback;   // never NULL (a NULL one is replaced by one doing nothing)
   void *data;
   PlatQueue *queue;
};

struct PlatQueueMessage {
   PlatQueueMessage *next;
   uint32_t value;
   uint32_t argument;
   uint32_t length;             // payload length + 4
   uint32_t kind;               // the record the guest sees starts here
   uint8_t payload[];
};

struct PlatQueue {
   uint32_t eventBit;
   PlatWinRange *range;
   uint32_t regionLength;
   PlatQueueMessage *head;
   PlatQueueMessage **tail;
   PlatQueueListener *listeners;
};

/* NULL when the window range cannot be added. */
PlatQueue *PlatQueue_Create(const char *name, uint32_t eventBit, uint32_t start, uint32_t length);
/* Frees the messages, withdraws the bit, removes the range; listeners are gone already. */
void PlatQueue_Destroy(PlatQueue *queue);
/* queue NULL: the default queue (NULL when it does not exist). */
PlatQueueListener *PlatQueue_AddListener(PlatQueue *queue, uint32_t kind,
                                         PlatQueueReplyFn callback, void *data);
void PlatQueue_RemoveListener(PlatQueueListener *listener);
void PlatQueue_Post(PlatQueueListener *listener, uint32_t value, uint32_t argument,
                    const void *payload, uint32_t payloadLength);
/* Messages queued (tests, logs). */
uint32_t PlatQueue_Count(const PlatQueue *queue);
/* Items carry index as their first index; false for an impossible restored message. */
bool PlatQueue_Checkpoint(CheckpointCtx *ctx, PlatQueue *queue, int32_t index);

/* The default queue's device (only when the window is available). */
bool DefaultQueue_Create(void);
PlatQueue *DefaultQueue_Get(void);
