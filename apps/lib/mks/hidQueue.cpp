/*
 * hidQueue.cpp --
 *
 *    The HID devices' queues and their delivery (see hidQueue.h).
 */
#include "lib/mks/hidQueue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "misc/panic.h"

namespace {

// Gathers the event lists of all devices of one kind, passes them through the handlers and hands
// the result to that kind's consumer, all within one HidQueue_Publish call. The state sits in the
// single module object, which HidQueue_ModuleInit must bring up before devices, handlers or
// consumers are added. HidQueue_Coalesce cuts the queue into one list per boundary and reduces
// each, once at the start and again after each handler. The closing boundary matters throughout:
// it separates the lists and carries the kind by which they are routed.
#define HID_CHECK(cond)                                                              \
   do {                                                                              \
      if (!(cond)) {                                                                 \
         Panic("HID: internal error at %s:%d (%s)\n", __FILE__, __LINE__, #cond);    \
      }                                                                              \
   } while (0)

// fn and ctx name the one consumer a kind can have, and both are null while there is none. queue
// keeps what the last publish assembled.
struct KindEntry {
   bool present;
   HidEventList queue;
   HidKindFn fn;
   void *ctx;
};

struct HandlerEntry {
   HidHandlerFn fn;
   void *ctx;
};

// devices holds borrowed pointers, which must be removed before the devices are deleted. handlers
// run in the order they were added.
struct HidModule {
   bool up;
   std::vector<HidDevice *> devices;
   std::vector<HandlerEntry> handlers;
   KindEntry kinds[HID_KIND_COUNT];
   bool delivering;
};

HidModule module;

bool
IsPress(uint32_t type)
{
   return type == HID_EVENT_DOWN || type == HID_EVENT_HELD;
}

KindEntry &
Kind(uint32_t kind)
{
   HID_CHECK(module.up && kind < HID_KIND_COUNT && module.kinds[kind].present);
   return module.kinds[kind];
}

/* Another device's list as it joins a queue: what is new in it has been seen already. */
void
Tidy(HidDevice *d)
{
   // Works on the device's own list, not on a copy. Without it, each publish by one device would
   // announce another's presses as new and replay its last motion. The range test for pointers
   // relies on the numeric order of the event types.
   for (HidEvent &e : d->events) {
      if (e.type == HID_EVENT_DOWN) {
         e.type = HID_EVENT_HELD;
      } else if (d->kind == HID_KIND_KEYBOARD && e.type == HID_EVENT_REPEAT) {
         e.type = HID_EVENT_DROPPED;
      } else if (d->kind == HID_KIND_POINTER && e.type >= HID_EVENT_RELATIVE &&
                 e.type <= HID_EVENT_WHEEL) {
         e.type = HID_EVENT_DROPPED;
      }
   }
   d->events.erase(std::remove_if(d->events.begin(), d->events.end(),
                                  [](const HidEvent &e) { return e.type == HID_EVENT_DROPPED; }),
                   d->events.end());
}

uint32_t
ListKind(const HidEventList &list)
{
   HID_CHECK(!list.empty());
   // The last event is the closing boundary, which HidQueue_Coalesce leaves in place, so even a
   // list with nothing else in it has a kind.
   return list.back().kind;
}

/* Hands one device list to the consumer of its kind; a kind without one drops it. */
void
HidQueue_KindDeliver(const HidEventList &list)
{
   KindEntry &k = Kind(ListKind(list));
   if (k.fn != nullptr) {
      k.fn(k.ctx, list);
   }
}

}  // namespace

void
HidEvent_Init(HidEvent *event)
{
   memset(event, 0, sizeof *event);
   event->screen = -1;
}

HidEvent
HidEvent_Make(uint32_t type, uint32_t kind, uint16_t page, uint16_t usage, int32_t value)
{
   HidEvent e;
   HidEvent_Init(&e);
   e.type = type;
   e.kind = kind;
   e.page = page;
   e.usage = usage;
   e.value = value;
   return e;
}

void
HidQueue_ModuleInit(void)
{
   HID_CHECK(!module.up);
   module.up = true;
   module.devices.clear();
   module.handlers.clear();
   for (uint32_t k = 0; k < HID_KIND_COUNT; k++) {
      module.kinds[k] = KindEntry{true, {}, nullptr, nullptr};
   }
   module.delivering = false;
}

void
HidQueue_ModuleExit(void)
{
   HID_CHECK(module.up);
   // Devices and handlers must be gone by now. Consumers need not be, since the loop below clears
   // them, but unregistering one after the exit panics in Kind.
   HID_CHECK(module.devices.empty() && module.handlers.empty());
   for (KindEntry &k : module.kinds) {
      k = KindEntry{};
   }
   module.up = false;
}

bool
HidQueue_ModuleIsUp(void)
{
   return module.up;
}

void
HidQueue_KindRegister(uint32_t kind, HidKindFn fn, void *ctx)
{
   KindEntry &k = Kind(kind);
   HID_CHECK(k.fn == nullptr && k.ctx == nullptr);
   k.fn = fn;
   k.ctx = ctx;
}

void
HidQueue_KindUnregister(uint32_t kind, HidKindFn fn, void *ctx)
{
   KindEntry &k = Kind(kind);
   // The caller must pass the pair it registered; a mismatch panics and leaves the current
   // consumer attached.
   HID_CHECK(k.fn == fn && k.ctx == ctx);
   k.fn = nullptr;
   k.ctx = nullptr;
}

void
HidHandler_Add(HidHandlerFn fn, void *ctx)
{
   HID_CHECK(module.up && fn != nullptr);
   module.handlers.push_back(HandlerEntry{fn, ctx});
}

void
HidHandler_Remove(HidHandlerFn fn, void *ctx)
{
   auto it = std::find_if(module.handlers.begin(), module.handlers.end(),
                          [&](const HandlerEntry &h) { return h.fn == fn && h.ctx == ctx; });
   HID_CHECK(it != module.handlers.end());
   // Removes the first match only, so a pair added twice needs two removals. A handler must not do
   // this while it is being called, because HidQueue_Deliver is iterating over this vector.
   module.handlers.erase(it);
}

void
HidQueue_AddDevice(HidDevice *device)
{
   HID_CHECK(module.up && device != nullptr && device->kind < HID_KIND_COUNT);
   HidEvent boundary;
   HidEvent_Init(&boundary);
   boundary.type = HID_EVENT_BOUNDARY;
   boundary.kind = device->kind;
   // A lone boundary makes a valid empty list, so the device can take part in a publish before its
   // first report.
   device->events.assign(1, boundary);
   module.devices.push_back(device);
}

void
HidQueue_RemoveDevice(HidDevice *device)
{
   auto it = std::find(module.devices.begin(), module.devices.end(), device);
   HID_CHECK(it != module.devices.end());
   module.devices.erase(it);
}

void
HidQueue_Publish(HidDevice *device)
{
   HID_CHECK(device != nullptr);
   KindEntry &k = Kind(device->kind);
   k.queue.clear();
   for (HidDevice *other : module.devices) {
      if (other == device || other->kind != device->kind) {
         continue;
      }
      Tidy(other);
      for (const HidEvent &e : other->events) {
         HID_CHECK(e.kind == device->kind);
         k.queue.push_back(e);
      }
   }
   // The publishing device comes last. With two keyboards the queue holds the other's events and
   // boundary, then this one's, and is later cut into two lists.
   k.queue.insert(k.queue.end(), device->events.begin(), device->events.end());
   HidEventList queue = k.queue;
   HidQueue_Deliver(queue);
}

void
HidEvent_Merge(HidEvent *newer, HidEvent *older)
{
   HID_CHECK(newer->kind == older->kind);
   switch (older->type) {
   case HID_EVENT_DROPPED:
   case HID_EVENT_BOUNDARY:
      return;
   case HID_EVENT_DOWN:
   case HID_EVENT_HELD:
      // A later DOWN, even for another key, turns the older entry into HELD. This happens before
      // the usages are compared.
      if (newer->type == HID_EVENT_DOWN) {
         older->type = HID_EVENT_HELD;
      } else if (newer->type != HID_EVENT_HELD) {
         return;
      }
      if (newer->page == older->page && newer->usage == older->usage) {
         // For the same key, 1 then 0 drops the press, and 1 then 1 keeps the older entry with
         // both sets of flags. After 0 then 1 both stay, and HidQueue_Coalesce later strips the 0.
         if (older->value == 1 && newer->value == 0) {
            older->type = HID_EVENT_DROPPED;
         } else if (older->value == newer->value) {
            older->flags |= newer->flags;
            newer->type = HID_EVENT_DROPPED;
         }
      }
      return;
   case HID_EVENT_REPEAT:
      // The usage is not compared: the latest repeat in a list displaces an earlier one of any
      // key.
      if (newer->type == HID_EVENT_REPEAT) {
         older->type = HID_EVENT_DROPPED;
      }
      return;
   case HID_EVENT_RELATIVE:
   case HID_EVENT_ABSOLUTE:
   case HID_EVENT_WHEEL:
      if (newer->type == older->type && newer->page == older->page &&
          newer->usage == older->usage) {
         older->type = HID_EVENT_DROPPED;
      }
      return;
   default:
      HID_CHECK(!"an event of an unknown type");
   }
}

bool
HidEvent_SamePress(const HidEvent *a, const HidEvent *b)
{
   // A press type with value 0 is a release and panics here, so this suits lists that
   // HidQueue_Coalesce has already stripped of them.
   if (IsPress(a->type)) {
      HID_CHECK(a->value == 1);
   }
   if (IsPress(b->type)) {
      HID_CHECK(b->value == 1);
   }
   return IsPress(a->type) && IsPress(b->type) && a->page == b->page && a->usage == b->usage;
}

void
HidQueue_Coalesce(std::vector<HidEventList> *lists)
{
   std::vector<HidEventList> split;
   for (const HidEventList &list : *lists) {
      // Events after the last boundary would never be moved into split and would be lost, so an
      // unclosed list panics.
      HID_CHECK(!list.empty() && list.back().type == HID_EVENT_BOUNDARY);
      HidEventList part;
      for (const HidEvent &e : list) {
         part.push_back(e);
         if (e.type == HID_EVENT_BOUNDARY) {
            split.push_back(std::move(part));
            part.clear();
         }
      }
   }
   for (HidEventList &list : split) {
      // Both loops stop short of the closing boundary, so it is neither merged nor dropped.
      for (size_t i = 0; i + 1 < list.size(); i++) {
         for (size_t j = i + 1; j + 1 < list.size(); j++) {
            // HidEvent_Merge may drop either of its two events; once the older one is gone,
            // nothing later should be merged into it.
            if (list[i].type == HID_EVENT_DROPPED) {
               break;
            }
            if (list[j].type != HID_EVENT_DROPPED) {
               HidEvent_Merge(&list[j], &list[i]);
            }
         }
      }
      list.erase(std::remove_if(list.begin(), list.end(),
                                [](const HidEvent &e) {
                                   // Releases have done their work in the merge. Key A with 1 then
                                   // 0 loses the press there and the release here, leaving A
                                   // absent from the list.
                                   return e.type == HID_EVENT_DROPPED ||
                                          ((IsPress(e.type) || e.type == HID_EVENT_REPEAT) &&
                                           e.value == 0);
                                }),
                 list.end());
   }
   *lists = std::move(split);
}

void
HidQueue_Deliver(const HidEventList &queue)
{
   // A handler or consumer that publishes from inside its callback would re-enter here, and
   // panics.
   HID_CHECK(!module.delivering);
   module.delivering = true;
   std::vector<HidEventList> lists(1, queue);
   HidQueue_Coalesce(&lists);
   for (const HandlerEntry &h : module.handlers) {
      for (HidEventList &list : lists) {
         h.fn(h.ctx, list);
      }
      // Handlers may edit the lists, so each next one gets them split and reduced afresh. A
      // handler must leave a boundary at the end of each list.
      HidQueue_Coalesce(&lists);
   }
   for (const HidEventList &list : lists) {
      HidQueue_KindDeliver(list);
   }
   module.delivering = false;
}

void
HidDevice_Name(const char *name, uint32_t number, HidDevice *device)
{
   // A device is named once; a second call after a non-empty name panics. A given name is cut to
   // HID_DEVICE_NAME_MAX characters, and number is checked only when name is null.
   HID_CHECK(device->name[0] == '\0');
   if (name != nullptr) {
      snprintf(device->name, sizeof device->name, "%.*s", (int)HID_DEVICE_NAME_MAX, name);
      return;
   }
   HID_CHECK(number < HID_DEVICE_NUMBER_LIMIT);
   snprintf(device->name, sizeof device->name, "%s%u", HID_DEVICE_NAME_PREFIX, number);
}
