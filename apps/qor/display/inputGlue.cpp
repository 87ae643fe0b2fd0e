/*
 * inputGlue.cpp --
 *
 *    The input and display side's start and stop and the class handlers
 *    into the keyboard controller (see inputGlue.h).
 */
#include "qor/display/inputGlue.h"

#include <cstddef>

#include "log/log.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devContainers.h"
#include "qor/devices/legacy/absPointer.h"
#include "qor/devices/legacy/kbdCtrl.h"
#include "qor/display/displayLayer.h"
#include "qor/display/displaySettings.h"
#include "qor/input/hidInput.h"
#include "qor/input/hidUsage.h"
#include "qor/input/hostKey.h"
#include "qor/input/hotKeys.h"
#include "qor/input/keyBackEnd.h"
#include "qor/input/legacySinks.h"
#include "qor/input/provider.h"
#include "qor/input/screenView.h"
#include "qor/input/usbKeyboard.h"
#include "qor/input/usbPointer.h"
#include "sync/userlock.h"

namespace {

void (*traceFn)(const char *step) = nullptr;

struct Glue {
   Pool *pool;              // the handlers' scratch and previous-report events
   PoolList scratch;
   KeySinkState keySink;
   bool running;
};
Glue glue;

/* The controller's input entries want the device lock; it is recursive. */
struct DeviceLockHold {
   DeviceLockHold() { UserRecMutex_Lock(Main_GetPollLock()); }
   ~DeviceLockHold() { UserRecMutex_Unlock(Main_GetPollLock()); }
};

uint32_t
FromNormalized(int32_t v, uint32_t extent)
{
   /* The absolute pointing device scales host positions across the host screen again. */
   if (extent <= 1) {
      return (uint32_t)v;
   }
   return (uint32_t)((uint64_t)(uint32_t)v * (extent - 1) / 0xFFFF);
}

void
PointerToController(const PointerState *state)
{
   HostPointerEvent ev = {};
   if (state->absolute) {
      int32_t size = HostScreen_GetSize();
      uint32_t width = size > 0 ? (uint32_t)size >> 16 : 0;
      uint32_t height = size > 0 ? (uint32_t)size & 0xFFFF : 0;
      ev.x = (int32_t)FromNormalized(state->x, width);
      ev.y = (int32_t)FromNormalized(state->y, height);
   }
   ev.dx = state->dx;
   ev.dy = state->dy;
   ev.dz = state->wheel;
   ev.left = state->left != 0;
   ev.middle = state->middle != 0;
   ev.right = state->right != 0;
   DeviceLockHold hold;
   PS2Ctrl_HostPointer(&ev);
}

void
KeyToController(uint16_t scanCode, int pressed)
{
   DeviceLockHold hold;
   /* The USB keyboard takes the key while the guest drives it. */
   if (UsbKeyboard_KeyEvent(scanCode, pressed != 0)) {
      return;
   }
   PS2Ctrl_HostKey(scanCode, pressed != 0);
}

const LegacyPointerHook kPointerHook = {nullptr, PointerToController};

/*
 * The pointer class: the sink takes the events it uses out of its list,
 * so it works on a copy and the device's queue stays whole for the next
 * report. The USB pointing device's share comes before the sink here.
 */
void
PointerClassHandler(PoolList *events, void *)
{
   if (!PoolList_CopyFrom(&glue.scratch, events, glue.pool)) {
      PoolList_Clear(&glue.scratch);
      return;
   }
   {
      DeviceLockHold hold;
      UsbPointer_HandleEvents(&glue.scratch);
   }
   LegacyPointer_Deliver(&kPointerHook, &glue.scratch);
   PoolList_Clear(&glue.scratch);
}

void
KeyboardClassHandler(PoolList *events, void *)
{
   LegacyKeyboard_Deliver(&glue.keySink, events);
}

bool
HidStart(void)
{
   if (!HidInput_Init()) {
      return false;
   }
   glue.pool = Pool_Create(sizeof(HidEvent), 32);
   PoolList_Init(&glue.scratch, glue.pool);
   LegacyKeyboard_Init(&glue.keySink, KeyToController, glue.pool);
   (void)HidInput_SetClassHandler(HID_CLASS_POINTER, PointerClassHandler, nullptr);
   (void)HidInput_SetClassHandler(HID_CLASS_KEYBOARD, KeyboardClassHandler, nullptr);
   /* The host side: the key path with its filter bindings, then the two back ends. */
   if (!HostKey_Init()) {
      return false;
   }
   (void)HotKeys_Init();
   if (!InputBackEnds_Create()) {
      Log_Message("Input: the window layer's input back ends are not available.\n");
   }
   return true;
}

void
HidStop(void)
{
   InputBackEnds_Destroy();
   HotKeys_Exit();
   HostKey_Exit();
   HidInput_Exit();
   LegacyKeyboard_Exit(&glue.keySink);
   PoolList_Clear(&glue.scratch);
   Pool_Destroy(glue.pool);
   glue.pool = nullptr;
}

void
TopologyStop(void)
{
   Screen_RemoveAll();
   View_RemoveAll();
   Topology_Exit();
}

struct Step {
   const char *name;
   bool (*run)(void);
};

/* The built-in provider's own module: nothing to do, a success. */
bool
Nothing(void)
{
   return true;
}

#define STEP(name, call) {name, []() { call; return true; }}
const Step kStart[] = {
   STEP("displayPreferences", (DisplaySettings_ReadEarly(), DisplaySettings_Read())),
   STEP("usageTables", HidInput_BuildUsageTables()),
   STEP("topology", Topology_Init()),
   {"hidInput", HidStart},
   STEP("providerList", Provider_InitList()),
   STEP("builtInProvider", (void)Provider_RegisterBuiltIn()),
   {"builtInModule", Nothing},
   {"displayModules", DisplayModules_Start},
};
const Step kStop[] = {
   STEP("displayModules", DisplayModules_Stop()),
   {"builtInModule", Nothing},
   STEP("builtInProvider", Provider_UnregisterBuiltIn()),
   STEP("providerList", Provider_ShutdownList()),
   STEP("hidInput", HidStop()),
   STEP("topology", TopologyStop()),
   STEP("displayPreferences", DisplaySettings_Free()),
};
#undef STEP

void
Run(const Step *steps, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      if (traceFn != nullptr) {
         traceFn(steps[i].name);
      }
      (void)steps[i].run();
   }
}

}  // namespace

bool
InputDisplay_Start(void)
{
   /* First: the input side's paths into the display layer work from here on. */
   Display_LinkInput();
   if (glue.running) {
      return true;
   }
   Run(kStart, sizeof kStart / sizeof kStart[0]);
   glue.running = true;
   return true;
}

void
InputDisplay_Stop(void)
{
   if (!glue.running) {
      return;
   }
   Run(kStop, sizeof kStop / sizeof kStop[0]);
   glue.running = false;
}

void
InputDisplay_SetTrace(void (*trace)(const char *step))
{
   traceFn = trace;
}

bool
InputDisplay_IsRunning(void)
{
   return glue.running;
}
