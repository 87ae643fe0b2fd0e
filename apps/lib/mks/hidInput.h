/*
 * hidInput.h --
 *
 *    The virtual HID input devices: a keyboard (kind 0) and a pointer
 *    (kind 1) whose reports become HID events in the device's list (the
 *    keys and buttons down, then the axes, framed by a report boundary)
 *    and are published through the queues of hidQueue.h; and the consumer
 *    pair, whose two parsers turn a delivered list back into key presses
 *    and releases (with their scan codes) and pointer states.
 *
 *    Scan codes are those of set 1, extended keys from 0x100; on the wire
 *    of the HID events they are keyboard usages (page 7, the modifiers
 *    0xE0-0xE7). Main thread; HidInput_SendKey and HidInput_SendPointer
 *    take the input lock around their report.
 */
#pragma once

#include <cstdint>

#include "lib/mks/hidQueue.h"
#include "lib/mks/pointerEvent.h"

struct KeyReport {
   uint16_t scanCode;
   uint8_t pressed;
};

/* Sets the module up on first use; NULL for a kind other than 0 or 1. */
HidDevice *HidInput_CreateDevice(uint32_t kind);
/* NULL does nothing. */
void HidInput_DestroyDevice(HidDevice *device);
void HidInput_PointerReport(HidDevice *device, const PointerEvent *event, uint32_t flags);
void HidInput_KeyReport(HidDevice *device, const KeyReport *report, uint32_t size);
void HidInput_PostEvent(HidDevice *device, const HidEvent *event);
void HidInput_SendPointer(const PointerEvent *event);
void HidInput_SendKey(uint16_t scanCode, bool pressed);
/* The shared devices of HidInput_Send*, destroyed (tests and the console's end). */
void HidInput_Shutdown(void);

/* Scan code <-> keyboard usage; 0 when the other side has none. */
uint16_t HidInput_UsageOfScanCode(uint16_t scanCode);
uint16_t HidInput_ScanCodeOfUsage(uint16_t usage);

/* The consumers: callbacks from the delivered lists of both kinds. */
struct HidConsumerCallbacks {
   void (*key)(void *ctx, uint16_t scanCode, bool pressed);
   void (*pointer)(void *ctx, const PointerEvent *event);
   void *ctx;
};
struct HidConsumer;
/* Registers the consumers of kinds 0 and 1. */
HidConsumer *HidConsumer_Create(const HidConsumerCallbacks *callbacks);
void HidConsumer_Destroy(HidConsumer *consumer);
/* The two parsers (the consumers call them; tests too). */
void HidConsumer_ParseKeys(HidConsumer *consumer, const HidEventList &list);
void HidConsumer_ParsePointer(HidConsumer *consumer, const HidEventList &list);
