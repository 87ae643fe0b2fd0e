/*
 * hidQueue.h --
 *
 *    The queue and delivery side of the virtual HID devices: HID events,
 *    the devices' event lists (each ending with a report boundary), one
 *    queue per device kind, coalescing of superseded events, the event
 *    handlers and the per-kind consumer callbacks.
 *
 *    Publishing a device rebuilds its kind's queue from every device of
 *    that kind and delivers it: coalesced, shown to each handler (and
 *    coalesced again after each), then handed list by list to the kind's
 *    consumer. Delivery is not re-entrant. Every broken rule is an
 *    internal error that ends the process with the line. Main thread,
 *    under the input lock of the report builders (hidInput.h).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum : uint32_t {
   HID_EVENT_DROPPED = 0,
   HID_EVENT_BOUNDARY = 1,   /* ends a report; carries the device kind */
   HID_EVENT_DOWN = 2,       /* key or button newly down (value 1; 0 is its release) */
   HID_EVENT_HELD = 3,       /* key or button still down */
   HID_EVENT_REPEAT = 4,
   HID_EVENT_RELATIVE = 5,
   HID_EVENT_ABSOLUTE = 6,
   HID_EVENT_WHEEL = 7,
};

enum : uint32_t { HID_KIND_KEYBOARD = 0, HID_KIND_POINTER = 1, HID_KIND_COUNT = 2 };

enum : uint16_t {
   HID_PAGE_DESKTOP = 0x01,
   HID_PAGE_KEYBOARD = 0x07,
   HID_PAGE_BUTTON = 0x09,
   HID_USAGE_X = 0x30,
   HID_USAGE_Y = 0x31,
   HID_USAGE_WHEEL = 0x38,
};

enum : uint32_t { HID_DEVICE_NUMBER_LIMIT = 96, HID_DEVICE_NAME_MAX = 31 };

struct HidEvent {
   uint32_t type;
   uint32_t kind;
   uint32_t flags;
   int32_t screen;          /* -1: none */
   uint16_t page;
   uint16_t usage;
   int32_t value;
};

typedef std::vector<HidEvent> HidEventList;

struct HidDevice {
   uint32_t kind;
   HidEventList events;     /* always ends with a report boundary */
   char name[HID_DEVICE_NAME_MAX + 1];
   HidEventList down;       /* the report builders' keys and buttons down */
   int32_t x, y;            /* the last absolute axis values */
   bool haveAxes;
};

/* A delivered device list (it ends with its boundary). */
typedef void (*HidKindFn)(void *ctx, const HidEventList &list);
/* A handler sees each list and may change it. */
typedef void (*HidHandlerFn)(void *ctx, HidEventList &list);

void HidEvent_Init(HidEvent *event);
/* A new event of the given type, kind, usage and value (the rest as HidEvent_Init leaves it). */
HidEvent HidEvent_Make(uint32_t type, uint32_t kind, uint16_t page, uint16_t usage, int32_t value);

void HidQueue_ModuleInit(void);
void HidQueue_ModuleExit(void);
bool HidQueue_ModuleIsUp(void);

void HidQueue_KindRegister(uint32_t kind, HidKindFn fn, void *ctx);
void HidQueue_KindUnregister(uint32_t kind, HidKindFn fn, void *ctx);
void HidHandler_Add(HidHandlerFn fn, void *ctx);
void HidHandler_Remove(HidHandlerFn fn, void *ctx);

/* A device joins or leaves the module's list (its list starts as one boundary). */
void HidQueue_AddDevice(HidDevice *device);
void HidQueue_RemoveDevice(HidDevice *device);

void HidQueue_Publish(HidDevice *device);
void HidQueue_Deliver(const HidEventList &queue);
void HidQueue_Coalesce(std::vector<HidEventList> *lists);
void HidEvent_Merge(HidEvent *newer, HidEvent *older);
bool HidEvent_SamePress(const HidEvent *a, const HidEvent *b);

/* The default prefix of a device's name. */
#define HID_DEVICE_NAME_PREFIX "hid"
void HidDevice_Name(const char *name, uint32_t number, HidDevice *device);
