/*
 * hidInput.cpp --
 *
 *    The virtual input devices and their queues (see hidInput.h).
 */
#include "qor/input/hidInput.h"

#include <algorithm>

#include "log/log.h"
#include "misc/panic.h"
#include "qor/deviceCore/devContainers.h"
#include "qor/input/hidInputInt.h"
#include "qor/input/hidUsage.h"
#include "qor/input/screenView.h"
#include "qor/locks/qorLocks.h"
#include "qor/ruxNotices/ruxInputOps.h"

namespace {

struct ClassSlot {
   HidClassHandlerFn fn;
   void *data;
};

struct Listener {
   HidListenerFn fn;
   void *data;
};

struct HidInputState {
   bool initialized;
   Pool *devicePool;
   PoolList devices;          // of HidInputDevice, newest first
   Pool *eventPool;
   Pool *headerPool;          // the queues' list headers
   Pool *listenerPool;
   PoolList listeners;
   SparseArray classes;       // of ClassSlot, by device class
   HidInputDevice *pointer;
   HidInputDevice *keyboard;
   Point view0Offset;
};

HidInputState hid;

const uint32_t kButtons[] = {HID_USAGE_BUTTON_1, HID_USAGE_BUTTON_3, HID_USAGE_BUTTON_2,
                             HID_USAGE_BUTTON_4, HID_USAGE_BUTTON_5};

void
Append(PoolList *queue, const HidEvent &event)
{
   HidEvent *copy = static_cast<HidEvent *>(PoolList_AppendUnfilled(queue));
   if (copy != nullptr) {
      *copy = event;
   }
}

HidEvent
MakeEvent(uint32_t kind, uint32_t deviceClass, uint32_t flags, uint32_t usage, int32_t value)
{
   /* The fields HidEvent_Init leaves to their defaults: no screen. */
   return HidEvent{kind, deviceClass, flags, -1, usage, value};
}

void
AppendEnd(PoolList *queue, uint32_t deviceClass)
{
   Append(queue, MakeEvent(HID_EVENT_END, deviceClass, 0, 0, 0));
}

ClassSlot *
SlotOf(uint32_t deviceClass)
{
   if (deviceClass >= hid.classes.count || !SparseArray_IsPresent(&hid.classes, deviceClass)) {
      return nullptr;
   }
   return static_cast<ClassSlot *>(SparseArray_At(&hid.classes, deviceClass));
}

void
Dispatch(HidInputDevice *device)
{
   PoolList *queue = device->queue;
   uint32_t deviceClass = device->deviceClass;
   if (queue->tail != nullptr && HidEventOf(queue->tail)->kind == HID_EVENT_END) {
      deviceClass = HidEventOf(queue->tail)->deviceClass;
   }
   ClassSlot *slot = SlotOf(deviceClass);
   if (slot != nullptr && slot->fn != nullptr) {
      slot->fn(queue, slot->data);
   }
}

/* The process-wide lock, where there is one to take. */
bool
TakeGlobalLock(void)
{
   if (Main_GetGlobalLock() == nullptr) {
      return false;
   }
   Main_SetGlobalLock(true);
   return true;
}

/* The automation server's key records and pointer events, on the devices the process keeps. */
void
AutomationKey(uint16_t scanCode, bool pressed)
{
   KeyStroke stroke = {scanCode, (uint8_t)(pressed ? 1 : 0)};
   HidInput_SendKey(&stroke, HID_FLAG_AUTOMATION);
}

void
AutomationPointer(const RuxPointerInput *pointer)
{
   PointerState state = {};
   state.x = pointer->x;
   state.y = pointer->y;
   state.dx = pointer->dx;
   state.dy = pointer->dy;
   state.wheel = pointer->wheel;
   state.left = pointer->left ? 1 : 0;
   state.middle = pointer->middle ? 1 : 0;
   state.right = pointer->right ? 1 : 0;
   state.normalized = pointer->normalized ? 1 : 0;
   state.absolute = pointer->absolute ? 1 : 0;
   (void)HidInput_SendPointer(&state, HID_FLAG_AUTOMATION | HID_FLAG_DESKTOP);
}

const RuxInputOps kAutomationInput = {AutomationKey, AutomationPointer};

}  // namespace

void
HidEvent_Init(HidEvent *event)
{
   *event = HidEvent{0, 0, 0, -1, 0, 0};
}

bool
HidInput_Init(void)
{
   if (hid.initialized) {
      return true;
   }
   hid = HidInputState{};
   hid.devicePool = Pool_Create(sizeof(HidInputDevice), 8);
   hid.eventPool = Pool_Create(sizeof(HidEvent), 32);
   hid.headerPool = Pool_Create(sizeof(PoolList), 4);
   hid.listenerPool = Pool_Create(sizeof(Listener), 8);
   PoolList_Init(&hid.devices, hid.devicePool);
   PoolList_Init(&hid.listeners, hid.listenerPool);
   SparseArray_Init(&hid.classes, 0, sizeof(ClassSlot));
   hid.initialized = true;
   HidInput_InitClass(HID_CLASS_KEYBOARD);
   HidInput_InitClass(HID_CLASS_POINTER);
   /* Stays after HidInput_Exit: the sends then drop what comes, as before the start. */
   RuxServer_SetInputOps(&kAutomationInput);
   return true;
}

void
HidInput_Exit(void)
{
   if (!hid.initialized) {
      return;
   }
   if (hid.pointer != nullptr) {
      HidInput_DestroyDevice(hid.pointer);
   }
   if (hid.keyboard != nullptr) {
      HidInput_DestroyDevice(hid.keyboard);
   }
   HidInput_ExitClass(HID_CLASS_KEYBOARD);
   HidInput_ExitClass(HID_CLASS_POINTER);
   /* Devices that their owners did not destroy lose their queues here. */
   for (PoolNode *n = hid.devices.head; n != nullptr; n = n->next) {
      HidInputDevice *d = static_cast<HidInputDevice *>(PoolList_Payload(n));
      PoolList_Clear(d->queue);
   }
   PoolList_Clear(&hid.devices);
   PoolList_Clear(&hid.listeners);
   Pool_Destroy(hid.devicePool);
   Pool_Destroy(hid.eventPool);
   Pool_Destroy(hid.headerPool);
   Pool_Destroy(hid.listenerPool);
   SparseArray_Destroy(&hid.classes);
   hid = HidInputState{};
}

bool
HidInput_IsUp(void)
{
   return hid.initialized;
}

HidInputDevice *
HidInput_CreateDevice(uint32_t deviceClass)
{
   if (!hid.initialized) {
      return nullptr;
   }
   PoolList *queue = static_cast<PoolList *>(Pool_Alloc(hid.headerPool));
   if (queue == nullptr) {
      return nullptr;
   }
   HidInputDevice *device = static_cast<HidInputDevice *>(PoolList_Prepend(&hid.devices));
   if (device == nullptr) {
      Pool_Free(queue, hid.headerPool);
      return nullptr;
   }
   device->deviceClass = deviceClass;
   PoolList_Init(queue, hid.eventPool);
   device->queue = queue;
   AppendEnd(queue, deviceClass);
   return device;
}

void
HidInput_DestroyDevice(HidInputDevice *device)
{
   if (!hid.initialized || device == nullptr) {
      return;
   }
   PoolNode *prev = nullptr;
   PoolNode *n = hid.devices.head;
   while (n != nullptr && PoolList_Payload(n) != device) {
      prev = n;
      n = n->next;
   }
   if (n == nullptr) {
      return;
   }
   PoolList_Clear(device->queue);
   Pool_Free(device->queue, hid.headerPool);
   if (device == hid.pointer) {
      hid.pointer = nullptr;
   }
   if (device == hid.keyboard) {
      hid.keyboard = nullptr;
   }
   PoolList_RemoveNext(&hid.devices, prev);
}

void
HidInput_PostEvent(HidInputDevice *device, const HidEvent *event)
{
   PoolList *queue = device->queue;
   if (queue->tail != nullptr && HidEventOf(queue->tail)->kind == HID_EVENT_END) {
      PoolList_Clear(queue);
   }
   Append(queue, *event);
   if (event->kind == HID_EVENT_END) {
      (void)HidInput_Commit(device);
   }
}

bool
HidInput_Commit(HidInputDevice *device)
{
   if (!hid.initialized || device == nullptr) {
      return false;
   }
   /* A listener may remove itself, not another one, from inside its call. */
   for (PoolNode *n = hid.listeners.head; n != nullptr;) {
      PoolNode *next = n->next;
      const Listener *l = static_cast<const Listener *>(PoolList_Payload(n));
      l->fn(l->data, device, device->queue);
      n = next;
   }
   Dispatch(device);
   return true;
}

bool
HidInput_PointerReport(HidInputDevice *device, const PointerState *state, uint32_t flags)
{
   PoolList *queue = device->queue;
   bool wasDown[5] = {};
   for (PoolNode *n = queue->head; n != nullptr; n = n->next) {
      const HidEvent *e = HidEventOf(n);
      if ((e->kind == HID_EVENT_PRESSED || e->kind == HID_EVENT_HELD) && e->value == 1) {
         for (int b = 0; b < 5; b++) {
            wasDown[b] = wasDown[b] || e->usage == kButtons[b];
         }
      }
   }
   PoolList_Clear(queue);

   if (state->absolute) {
      Point p = {state->x, state->y};
      if (state->normalized) {
         (void)Normalized_ToDesktop(p, true, &p);
      }
      if ((flags & HID_FLAG_DESKTOP) != 0) {
         if (!state->normalized) {
            Rect box;
            Topology_GetDesktopBox(&box);
            p.x = Int32_Saturate((int64_t)p.x + box.left);
            p.y = Int32_Saturate((int64_t)p.y + box.top);
         }
      } else {
         p.x = Int32_Saturate((int64_t)p.x + hid.view0Offset.x);
         p.y = Int32_Saturate((int64_t)p.y + hid.view0Offset.y);
      }
      Append(queue, MakeEvent(HID_EVENT_ABSOLUTE, HID_CLASS_POINTER, flags, HID_USAGE_X, p.x));
      Append(queue, MakeEvent(HID_EVENT_ABSOLUTE, HID_CLASS_POINTER, flags, HID_USAGE_Y, p.y));
   } else {
      if (state->dx != 0) {
         Append(queue,
                MakeEvent(HID_EVENT_RELATIVE, HID_CLASS_POINTER, flags, HID_USAGE_X, state->dx));
      }
      if (state->dy != 0) {
         Append(queue,
                MakeEvent(HID_EVENT_RELATIVE, HID_CLASS_POINTER, flags, HID_USAGE_Y, state->dy));
      }
   }
   if (state->wheel != 0) {
      int32_t step = state->wheel > 0 ? -1 : 1;
      Append(queue, MakeEvent(HID_EVENT_WHEEL, HID_CLASS_POINTER, flags, HID_USAGE_WHEEL, step));
   }
   const int32_t down[5] = {state->left, state->middle, state->right, state->button4,
                            state->button5};
   for (int b = 0; b < 5; b++) {
      if (down[b] != 0) {
         Append(queue, MakeEvent(wasDown[b] ? HID_EVENT_HELD : HID_EVENT_PRESSED,
                                 HID_CLASS_POINTER, flags, kButtons[b], 1));
      }
   }
   AppendEnd(queue, HID_CLASS_POINTER);
   return HidInput_Commit(device);
}

void
HidInput_KeyReport(HidInputDevice *device, const KeyStroke *stroke, uint32_t flags)
{
   PoolList *queue = device->queue;
   bool pressed = stroke->pressed != 0;
   bool altGr = (stroke->scanCode & KEYSTROKE_ALTGR) != 0 && pressed;
   uint32_t usage = HidInput_ScanToUsage((uint16_t)(stroke->scanCode & ~KEYSTROKE_ALTGR));
   HidEvent event =
      MakeEvent(HID_EVENT_PRESSED, HID_CLASS_KEYBOARD, flags, usage, pressed ? 1 : 0);

   bool changed = false;
   bool alreadyDown = false;
   bool rightAltHeld = false;
   HidEvents_Filter(queue, [&](HidEvent *e) {
      if (e->usage == usage && e->kind != HID_EVENT_END) {
         if (!pressed) {
            changed = true;
            return true;
         }
         alreadyDown = true;
      }
      if (e->kind == HID_EVENT_REPEAT || e->kind == HID_EVENT_END) {
         return true;
      }
      if (e->kind == HID_EVENT_PRESSED) {
         e->kind = HID_EVENT_HELD;
      }
      if (e->kind == HID_EVENT_HELD && e->usage == HID_USAGE_RIGHT_ALT) {
         rightAltHeld = true;
      }
      return false;
   });
   bool temporaryAlt = altGr && !rightAltHeld;
   if (temporaryAlt) {
      Append(queue, MakeEvent(HID_EVENT_HELD, HID_CLASS_KEYBOARD, flags, HID_USAGE_RIGHT_ALT, 1));
   }
   if (pressed) {
      event.kind = alreadyDown ? HID_EVENT_REPEAT : HID_EVENT_PRESSED;
      Append(queue, event);
      changed = true;
   }
   AppendEnd(queue, HID_CLASS_KEYBOARD);
   if (changed) {
      (void)HidInput_Commit(device);
   }
   if (temporaryAlt) {
      HidEvents_Filter(queue, [](HidEvent *e) {
         return e->kind == HID_EVENT_HELD && e->usage == HID_USAGE_RIGHT_ALT;
      });
   }
}

void
HidInput_EndFrame(HidInputDevice *device)
{
   PoolList *queue = device->queue;
   switch (device->deviceClass) {
   case HID_CLASS_KEYBOARD:
      HidEvents_Filter(queue, [](HidEvent *e) {
         if (e->kind == HID_EVENT_PRESSED) {
            e->kind = HID_EVENT_HELD;
         }
         return e->kind == HID_EVENT_REPEAT;
      });
      break;
   case HID_CLASS_POINTER:
      HidEvents_Filter(queue, [](HidEvent *e) {
         if (e->kind == HID_EVENT_PRESSED) {
            e->kind = HID_EVENT_HELD;
         }
         return e->kind == HID_EVENT_RELATIVE || e->kind == HID_EVENT_ABSOLUTE ||
                e->kind == HID_EVENT_WHEEL;
      });
      break;
   default:
      PoolList_Clear(queue);
      AppendEnd(queue, device->deviceClass);
      break;
   }
}

bool
HidInput_SendPointer(const PointerState *state, uint32_t flags)
{
   bool locked = TakeGlobalLock();
   bool delivered = false;
   if (!hid.initialized) {
      Log_Message("HID: a pointer report before the input devices exist; dropped.\n");
   } else {
      if (hid.pointer == nullptr) {
         hid.pointer = HidInput_CreateDevice(HID_CLASS_POINTER);
      }
      if (hid.pointer != nullptr) {
         delivered = HidInput_PointerReport(hid.pointer, state, flags);
      }
   }
   if (locked) {
      Main_SetGlobalLock(false);
   }
   return delivered;
}

void
HidInput_SendKey(const KeyStroke *stroke, uint32_t flags)
{
   bool locked = TakeGlobalLock();
   if (!hid.initialized) {
      Log_Message("HID: a key stroke before the input devices exist; dropped.\n");
   } else {
      if (hid.keyboard == nullptr) {
         hid.keyboard = HidInput_CreateDevice(HID_CLASS_KEYBOARD);
      }
      if (hid.keyboard != nullptr) {
         HidInput_KeyReport(hid.keyboard, stroke, flags);
      }
   }
   if (locked) {
      Main_SetGlobalLock(false);
   }
}

void
HidInput_InitClass(uint32_t deviceClass)
{
   if (!hid.initialized) {
      return;
   }
   if (deviceClass >= hid.classes.count &&
       !SparseArray_SetCount(&hid.classes, deviceClass + 1)) {
      Panic("HID: no memory for the handler of input class %u.\n", deviceClass);
   }
   SparseArray_SetPresent(&hid.classes, deviceClass, 1);
   *static_cast<ClassSlot *>(SparseArray_At(&hid.classes, deviceClass)) = ClassSlot{};
}

void
HidInput_ExitClass(uint32_t deviceClass)
{
   if (SlotOf(deviceClass) != nullptr) {
      SparseArray_SetPresent(&hid.classes, deviceClass, 0);
      SparseArray_Trim(&hid.classes);
   }
}

bool
HidInput_SetClassHandler(uint32_t deviceClass, HidClassHandlerFn fn, void *data)
{
   ClassSlot *slot = hid.initialized ? SlotOf(deviceClass) : nullptr;
   if (slot == nullptr) {
      return false;
   }
   *slot = ClassSlot{fn, data};
   return true;
}

void
HidInput_ClearClassHandler(uint32_t deviceClass)
{
   ClassSlot *slot = hid.initialized ? SlotOf(deviceClass) : nullptr;
   if (slot != nullptr) {
      *slot = ClassSlot{};
   }
}

bool
HidInput_AddListener(HidListenerFn fn, void *data)
{
   if (!hid.initialized || fn == nullptr) {
      return false;
   }
   Listener *l = static_cast<Listener *>(PoolList_Append(&hid.listeners));
   if (l == nullptr) {
      return false;
   }
   *l = Listener{fn, data};
   return true;
}

bool
HidInput_RemoveListener(HidListenerFn fn, void *data)
{
   if (!hid.initialized) {
      return false;
   }
   PoolNode *prev = nullptr;
   for (PoolNode *n = hid.listeners.head; n != nullptr; prev = n, n = n->next) {
      const Listener *l = static_cast<const Listener *>(PoolList_Payload(n));
      if (l->fn == fn && l->data == data) {
         PoolList_RemoveNext(&hid.listeners, prev);
         return true;
      }
   }
   return false;
}

void
HidInput_SetView0Offset(int32_t x, int32_t y)
{
   hid.view0Offset = Point{x, y};
}

void
HidInput_GetView0Offset(int32_t *x, int32_t *y)
{
   *x = hid.view0Offset.x;
   *y = hid.view0Offset.y;
}
