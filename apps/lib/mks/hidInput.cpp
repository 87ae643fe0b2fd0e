/*
 * hidInput.cpp --
 *
 *    The virtual HID devices' report builders and consumers (see
 *    hidInput.h).
 */
#include "lib/mks/hidInput.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "misc/panic.h"

namespace {

// Turns keyboard and pointer reports into event lists, and delivered lists back into callbacks. A
// device's down set is its lasting state: SetDown edits it, and Rebuild derives a whole new event
// list from it and publishes that list. Delivery is synchronous, so the parsers run before the
// report call returns, each working from what HidConsumer kept of the previous list. The
// HidInput_Send* calls share one device per kind, created on first use under inputLock. Lists
// published while no consumer is registered reach no parser.
#define HID_ARG_CHECK(cond)                                                          \
   do {                                                                              \
      if (!(cond)) {                                                                 \
         Panic("HID: bad argument at %s:%d (%s)\n", __FILE__, __LINE__, #cond);      \
      }                                                                              \
   } while (0)

/* Set 1 scan codes of the US layout and their keyboard usages. */
const uint16_t kUsageTable[][2] = {
   {0x1E, 0x04}, {0x30, 0x05}, {0x2E, 0x06}, {0x20, 0x07}, {0x12, 0x08}, {0x21, 0x09},
   {0x22, 0x0A}, {0x23, 0x0B}, {0x17, 0x0C}, {0x24, 0x0D}, {0x25, 0x0E}, {0x26, 0x0F},
   {0x32, 0x10}, {0x31, 0x11}, {0x18, 0x12}, {0x19, 0x13}, {0x10, 0x14}, {0x13, 0x15},
   {0x1F, 0x16}, {0x14, 0x17}, {0x16, 0x18}, {0x2F, 0x19}, {0x11, 0x1A}, {0x2D, 0x1B},
   {0x15, 0x1C}, {0x2C, 0x1D}, {0x02, 0x1E}, {0x03, 0x1F}, {0x04, 0x20}, {0x05, 0x21},
   {0x06, 0x22}, {0x07, 0x23}, {0x08, 0x24}, {0x09, 0x25}, {0x0A, 0x26}, {0x0B, 0x27},
   {0x1C, 0x28}, {0x01, 0x29}, {0x0E, 0x2A}, {0x0F, 0x2B}, {0x39, 0x2C}, {0x0C, 0x2D},
   {0x0D, 0x2E}, {0x1A, 0x2F}, {0x1B, 0x30}, {0x2B, 0x31}, {0x27, 0x33}, {0x28, 0x34},
   {0x29, 0x35}, {0x33, 0x36}, {0x34, 0x37}, {0x35, 0x38}, {0x3A, 0x39}, {0x3B, 0x3A},
   {0x3C, 0x3B}, {0x3D, 0x3C}, {0x3E, 0x3D}, {0x3F, 0x3E}, {0x40, 0x3F}, {0x41, 0x40},
   {0x42, 0x41}, {0x43, 0x42}, {0x44, 0x43}, {0x57, 0x44}, {0x58, 0x45}, {0x137, 0x46},
   {0x46, 0x47}, {0x152, 0x49}, {0x147, 0x4A}, {0x149, 0x4B}, {0x153, 0x4C}, {0x14F, 0x4D},
   {0x151, 0x4E}, {0x14D, 0x4F}, {0x14B, 0x50}, {0x150, 0x51}, {0x148, 0x52}, {0x45, 0x53},
   {0x135, 0x54}, {0x37, 0x55}, {0x4A, 0x56}, {0x4E, 0x57}, {0x11C, 0x58}, {0x4F, 0x59},
   {0x50, 0x5A}, {0x51, 0x5B}, {0x4B, 0x5C}, {0x4C, 0x5D}, {0x4D, 0x5E}, {0x47, 0x5F},
   {0x48, 0x60}, {0x49, 0x61}, {0x52, 0x62}, {0x53, 0x63}, {0x15D, 0x65}, {0x1D, 0xE0},
   {0x2A, 0xE1}, {0x38, 0xE2}, {0x15B, 0xE3}, {0x11D, 0xE4}, {0x36, 0xE5}, {0x138, 0xE6},
   {0x15C, 0xE7},
};

/* Buttons of page 9 in PointerEvent order: left, middle, right, first and second extra. */
const uint16_t kButtonUsage[5] = {1, 3, 2, 4, 5};

// Guards the two shared pointers and stays held while a report is delivered. std::mutex is not
// recursive, so a handler or callback reached from a HidInput_Send* call must not call one of
// them, or HidInput_Shutdown, on the same thread.
std::mutex inputLock;
HidDevice *sharedKeyboard;
HidDevice *sharedPointer;

/* The device's list: what is down, then the given events, then the boundary; published. */
void
Rebuild(HidDevice *device, const HidEventList &extra)
{
   // Starting again from down keeps axes, wheel steps, releases and posted events of the previous
   // report out of this one.
   device->events = device->down;
   device->events.insert(device->events.end(), extra.begin(), extra.end());
   HidEvent boundary = HidEvent_Make(HID_EVENT_BOUNDARY, device->kind, 0, 0, 0);
   device->events.push_back(boundary);
   HidQueue_Publish(device);
   /* What was new in this report is held from now on. */
   for (HidEvent &e : device->down) {
      // Done after the publish, so a press goes out once as DOWN and in later reports as HELD. The
      // copy in events still says DOWN; Tidy converts it when another device of the kind
      // publishes.
      e.type = HID_EVENT_HELD;
   }
}

/* Sets one key or button down or up in the device's set; true when the set changed. */
bool
SetDown(HidDevice *device, uint16_t page, uint16_t usage, bool down, HidEventList *extra)
{
   auto it = std::find_if(device->down.begin(), device->down.end(), [&](const HidEvent &e) {
      return e.page == page && e.usage == usage;
   });
   // The wanted state already holds: a press of something in the set, or a release of something
   // not in it. A second press report for a held key therefore publishes nothing.
   if (down == (it != device->down.end())) {
      return false;
   }
   if (down) {
      device->down.push_back(HidEvent_Make(HID_EVENT_DOWN, device->kind, page, usage, 1));
   } else {
      device->down.erase(it);
      // A release leaves the set at once and shows only in this report, as DOWN with value 0.
      // HidQueue_Coalesce strips such entries before delivery, so the key parser learns of a
      // release from the usage being absent.
      extra->push_back(HidEvent_Make(HID_EVENT_DOWN, device->kind, page, usage, 0));
   }
   return true;
}

}  // namespace

// Linear search of the table; 0 can mean a miss because no row has usage 0. Scan code 0x1D gives
// 0xE0, while the extended 0x11D gives 0xE4.
uint16_t
HidInput_UsageOfScanCode(uint16_t scanCode)
{
   for (const auto &pair : kUsageTable) {
      if (pair[0] == scanCode) {
         return pair[1];
      }
   }
   return 0;
}

// Searches the same table in reverse and takes the first row that matches. A new row needs a usage
// of its own, or its key would come back with another key's scan code.
uint16_t
HidInput_ScanCodeOfUsage(uint16_t usage)
{
   for (const auto &pair : kUsageTable) {
      if (pair[1] == usage) {
         return pair[0];
      }
   }
   return 0;
}

HidDevice *
HidInput_CreateDevice(uint32_t kind)
{
   if (kind >= HID_KIND_COUNT) {
      return nullptr;
   }
   if (!HidQueue_ModuleIsUp()) {
      HidQueue_ModuleInit();
   }
   HidDevice *device = new (std::nothrow) HidDevice();
   if (device == nullptr) {
      return nullptr;
   }
   // Set before HidQueue_AddDevice, which checks the kind and copies it into the first boundary.
   device->kind = kind;
   HidQueue_AddDevice(device);
   /* The device-added event: its first, empty report. */
   HidQueue_Publish(device);
   return device;
}

void
HidInput_DestroyDevice(HidDevice *device)
{
   if (device == nullptr) {
      return;
   }
   bool hadDown = !device->down.empty();
   device->down.clear();
   if (hadDown) {
      Rebuild(device, {});   /* what it held is released */
   }
   // The module holds a bare pointer, so the device must leave its list before the delete, or the
   // next publish would read freed memory.
   HidQueue_RemoveDevice(device);
   delete device;
}

void
HidInput_KeyReport(HidDevice *device, const KeyReport *report, uint32_t size)
{
   HID_ARG_CHECK(device != nullptr && device->kind == HID_KIND_KEYBOARD);
   // 4 is the size of KeyReport: two bytes of scan code, one of pressed and one of padding.
   HID_ARG_CHECK(report != nullptr && size == 4);
   uint16_t usage = HidInput_UsageOfScanCode(report->scanCode);
   if (usage == 0) {
      return;   /* no key of the keyboard's page */
   }
   HidEventList extra;
   if (SetDown(device, HID_PAGE_KEYBOARD, usage, report->pressed != 0, &extra)) {
      Rebuild(device, extra);
   }
}

void
HidInput_PointerReport(HidDevice *device, const PointerEvent *event, uint32_t flags)
{
   HID_ARG_CHECK(device != nullptr && device->kind == HID_KIND_POINTER && event != nullptr);
   HidEventList extra;
   const int32_t buttons[5] = {event->left, event->middle, event->right, event->extra1,
                               event->extra2};
   bool changed = false;
   for (int i = 0; i < 5; i++) {
      // The |= does not short-circuit, so all five buttons are brought up to date even after the
      // first change.
      changed |= SetDown(device, HID_PAGE_BUTTON, kButtonUsage[i], buttons[i] != 0, &extra);
   }
   if (event->absolute) {
      // haveAxes makes the first absolute position count as a change even if it equals the stored
      // x and y. The comparison has to come before the store.
      changed |= !device->haveAxes || device->x != event->x || device->y != event->y;
      device->x = event->x;
      device->y = event->y;
      device->haveAxes = true;
      // Queued even when the position stands still, so a report published for a button change also
      // carries the position.
      extra.push_back(HidEvent_Make(HID_EVENT_ABSOLUTE, device->kind, HID_PAGE_DESKTOP, HID_USAGE_X,
                                event->x));
      extra.push_back(HidEvent_Make(HID_EVENT_ABSOLUTE, device->kind, HID_PAGE_DESKTOP, HID_USAGE_Y,
                                event->y));
   } else if (event->dx != 0 || event->dy != 0) {
      changed = true;
      extra.push_back(HidEvent_Make(HID_EVENT_RELATIVE, device->kind, HID_PAGE_DESKTOP, HID_USAGE_X,
                                event->dx));
      extra.push_back(HidEvent_Make(HID_EVENT_RELATIVE, device->kind, HID_PAGE_DESKTOP, HID_USAGE_Y,
                                event->dy));
   }
   if (event->wheel != 0) {
      changed = true;
      extra.push_back(HidEvent_Make(HID_EVENT_WHEEL, device->kind, HID_PAGE_DESKTOP, HID_USAGE_WHEEL,
                                event->wheel));
   }
   for (HidEvent &e : extra) {
      e.flags = flags;
   }
   if (changed) {
      Rebuild(device, extra);
   }
}

void
HidInput_PostEvent(HidDevice *device, const HidEvent *event)
{
   HID_ARG_CHECK(device != nullptr && event != nullptr);
   // HidQueue_AddDevice and Rebuild both leave a boundary at the end; on an empty list, end() - 1
   // would be invalid.
   HID_ARG_CHECK(!device->events.empty());
   /* Before the list's closing boundary. */
   device->events.insert(device->events.end() - 1, *event);
   // Posting other types only stores them in the list. They are not in down, so a Rebuild before
   // the boundary is posted discards them.
   if (event->type == HID_EVENT_BOUNDARY) {
      HidQueue_Publish(device);
      // During the publish the list ended in two boundaries. The posted one, second from the end,
      // is taken out again so that a single closing boundary remains.
      device->events.erase(device->events.end() - 2);
   }
}

void
HidInput_SendPointer(const PointerEvent *event)
{
   std::lock_guard<std::mutex> hold(inputLock);
   if (sharedPointer == nullptr) {
      // If creation fails the pointer stays null, and the argument check in HidInput_PointerReport
      // panics.
      sharedPointer = HidInput_CreateDevice(HID_KIND_POINTER);
   }
   HidInput_PointerReport(sharedPointer, event, 0);
}

void
HidInput_SendKey(uint16_t scanCode, bool pressed)
{
   std::lock_guard<std::mutex> hold(inputLock);
   if (sharedKeyboard == nullptr) {
      sharedKeyboard = HidInput_CreateDevice(HID_KIND_KEYBOARD);
   }
   KeyReport report = {scanCode, (uint8_t)(pressed ? 1 : 0)};
   HidInput_KeyReport(sharedKeyboard, &report, 4);
}

void
HidInput_Shutdown(void)
{
   std::lock_guard<std::mutex> hold(inputLock);
   // A device with something down publishes a last list here, so the queue module must still be
   // up, and a registered consumer can be called under the lock.
   HidInput_DestroyDevice(sharedKeyboard);
   HidInput_DestroyDevice(sharedPointer);
   sharedKeyboard = sharedPointer = nullptr;
}

/* ---- the consumers ---- */

struct HidConsumer {
   HidConsumerCallbacks callbacks;
   // Usages, not scan codes, taken from the last parsed list.
   std::vector<uint16_t> keysDown;
   PointerEvent pointer;
};

namespace {

void
KindKeys(void *ctx, const HidEventList &list)
{
   HidConsumer_ParseKeys(static_cast<HidConsumer *>(ctx), list);
}

void
KindPointer(void *ctx, const HidEventList &list)
{
   HidConsumer_ParsePointer(static_cast<HidConsumer *>(ctx), list);
}

}  // namespace

HidConsumer *
HidConsumer_Create(const HidConsumerCallbacks *callbacks)
{
   if (!HidQueue_ModuleIsUp()) {
      HidQueue_ModuleInit();
   }
   HidConsumer *c = new (std::nothrow) HidConsumer();
   if (c == nullptr) {
      return nullptr;
   }
   // The struct is copied and may be temporary, but whatever ctx points to must stay valid as long
   // as the consumer.
   c->callbacks = *callbacks;
   // Registering panics when the kind already has a consumer, so a second HidConsumer cannot be
   // created before the first is destroyed.
   HidQueue_KindRegister(HID_KIND_KEYBOARD, KindKeys, c);
   HidQueue_KindRegister(HID_KIND_POINTER, KindPointer, c);
   return c;
}

void
HidConsumer_Destroy(HidConsumer *consumer)
{
   if (consumer == nullptr) {
      return;
   }
   // The queue holds this consumer as its ctx, so both kinds are detached before the delete. Keys
   // still in keysDown get no release callback.
   HidQueue_KindUnregister(HID_KIND_KEYBOARD, KindKeys, consumer);
   HidQueue_KindUnregister(HID_KIND_POINTER, KindPointer, consumer);
   delete consumer;
}

void
HidConsumer_ParseKeys(HidConsumer *c, const HidEventList &list)
{
   std::vector<uint16_t> now;
   for (const HidEvent &e : list) {
      // HELD counts like DOWN, because a list states everything that is down and not just what
      // changed.
      if ((e.type == HID_EVENT_DOWN || e.type == HID_EVENT_HELD) &&
          e.page == HID_PAGE_KEYBOARD && e.value == 1) {
         now.push_back(e.usage);
      }
   }
   /* Releases first, modifiers (0xE0-0xE7) last among them; presses modifiers first. */
   auto isModifier = [](uint16_t u) { return u >= 0xE0 && u <= 0xE7; };
   for (int pass = 0; pass < 2; pass++) {
      for (uint16_t u : c->keysDown) {
         // If 0xE0 and 0x06 were down and the new list has neither, pass 0 releases 0x06 (scan
         // code 0x2E) and pass 1 then releases 0xE0 (0x1D). The key thus goes up while its
         // modifier is still down.
         if (isModifier(u) == (pass == 1) &&
             std::find(now.begin(), now.end(), u) == now.end() && c->callbacks.key) {
            c->callbacks.key(c->callbacks.ctx, HidInput_ScanCodeOfUsage(u), false);
         }
      }
   }
   for (int pass = 0; pass < 2; pass++) {
      for (uint16_t u : now) {
         if (isModifier(u) == (pass == 0) &&
             std::find(c->keysDown.begin(), c->keysDown.end(), u) == c->keysDown.end() &&
             c->callbacks.key) {
            c->callbacks.key(c->callbacks.ctx, HidInput_ScanCodeOfUsage(u), true);
         }
      }
   }
   // Replaced only after both loops, which need the old set to tell a change from a key that stays
   // down.
   c->keysDown = std::move(now);
}

void
HidConsumer_ParsePointer(HidConsumer *c, const HidEventList &list)
{
   PointerEvent ev = c->pointer;
   ev.dx = ev.dy = 0;
   ev.wheel = 0;
   // Buttons restart at 0 because the list names those that are down. x, y and absolute keep their
   // earlier values until an axis event replaces them.
   ev.left = ev.middle = ev.right = ev.extra1 = ev.extra2 = 0;
   bool any = false;
   for (const HidEvent &e : list) {
      any |= e.type != HID_EVENT_BOUNDARY;
      if ((e.type == HID_EVENT_DOWN || e.type == HID_EVENT_HELD) && e.page == HID_PAGE_BUTTON) {
         int32_t *slots[5] = {&ev.left, &ev.middle, &ev.right, &ev.extra1, &ev.extra2};
         for (int i = 0; i < 5; i++) {
            // Usage 2 sits at index 2 and sets right, usage 3 at index 1 sets middle; a usage
            // outside the table is ignored.
            if (kButtonUsage[i] == e.usage) {
               *slots[i] = e.value;
            }
         }
      } else if (e.page == HID_PAGE_DESKTOP && e.type == HID_EVENT_ABSOLUTE) {
         (e.usage == HID_USAGE_X ? ev.x : ev.y) = e.value;
         ev.absolute = 1;
      } else if (e.page == HID_PAGE_DESKTOP && e.type == HID_EVENT_RELATIVE) {
         (e.usage == HID_USAGE_X ? ev.dx : ev.dy) = e.value;
         ev.absolute = 0;
      } else if (e.type == HID_EVENT_WHEEL) {
         ev.wheel = e.value;
      }
   }
   c->pointer = ev;
   if (any && c->callbacks.pointer != nullptr) {
      c->callbacks.pointer(c->callbacks.ctx, &ev);
   }
}
