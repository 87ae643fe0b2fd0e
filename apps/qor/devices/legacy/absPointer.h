/*
 * absPointer.h --
 *
 *    The absolute pointing device: a guest driver switches it on and then
 *    reads the host pointer's position instead of relative motion. Two
 *    instances exist: the keyboard controller's, reached through 32-bit
 *    accesses of ports 0x60 and 0x64, and the guest channel's, reached
 *    through guest-channel commands 39 (data), 40 (status) and 41
 *    (command).
 *
 *    The device: a command write of 1 switches it on, 2 switches it off
 *    (other command words are not handled); a status read answers the
 *    number of queued data words; a data read takes the next word (0 when
 *    none). While on it takes every host pointer event and queues four
 *    words (buttons, x and y scaled to 0..0xFFFF over the host screen,
 *    wheel), dropping a whole event when 1,024 words are held; it wants
 *    the auxiliary interrupt while on with words queued. Any use of the
 *    relative mouse switches it off. Accesses while off are not handled.
 *
 *    All operations run on the device thread under the process-wide
 *    device lock.
 */
#pragma once

#include <cstdint>

struct CheckpointCtx;
struct HostPointerEvent;
struct PS2CtrlState;
struct DeviceDesc;

enum {
   ABSPOINTER_QUEUE_WORDS = 1024,
   ABSPOINTER_CMD_ON = 1,
   ABSPOINTER_CMD_OFF = 2,
   ABSPOINTER_GUEST_DATA = 39,
   ABSPOINTER_GUEST_STATUS = 40,
   ABSPOINTER_GUEST_COMMAND = 41,
};

struct AbsPointer {
   PS2CtrlState *owner;      // NULL for the guest channel's instance
   uint8_t on;
   uint32_t head;
   uint32_t count;
   uint32_t words[ABSPOINTER_QUEUE_WORDS];
};

AbsPointer *AbsPointer_Create(PS2CtrlState *owner);
bool AbsPointer_DataAccess(AbsPointer *p, uint16_t status, uint32_t size, uint32_t direction,
                           uint32_t *value);
bool AbsPointer_CommandAccess(AbsPointer *p, uint16_t status, uint32_t size, uint32_t direction,
                              uint32_t *value);
bool AbsPointer_HostEvent(AbsPointer *p, const HostPointerEvent *event);
bool AbsPointer_WantsInterrupt(const AbsPointer *p);
void AbsPointer_NoteRelativeUse(AbsPointer *p);
bool AbsPointer_IsActive(const AbsPointer *p);
bool AbsPointer_Checkpoint(CheckpointCtx *ctx, AbsPointer *p);

/* The process-wide flag of the controller's 0x21 read path. */
extern uint8_t absReadSeen;

/* The guest channel's instance. */
bool AbsPointerChan_Create(void);
void AbsPointerChan_Teardown(DeviceDesc *desc);
uint32_t AbsPointerChan_Data(void *context);
uint32_t AbsPointerChan_Status(void *context);
uint32_t AbsPointerChan_Command(void *context);
void AbsPointerChan_HostEvent(const HostPointerEvent *event);
void AbsPointerChan_NoteRelativeUse(void);
bool AbsPointerChan_IsActive(void);

/* The core's query: 1 when the guest has switched the controller's absolute device on. */
int AbsPointer_InUse(void);

/* The host screen the positions are scaled over: (width << 16) | height, -1 when unknown. */
int32_t HostScreen_GetSize(void);
void HostScreen_SetSize(uint32_t width, uint32_t height);
