/*
 * hostUi.cpp --
 *
 *    The host-window state and the glue's back-end operations of the input
 *    side (see hostUi.h).
 */
#include "qor/input/hostUi.h"

#include "log/log.h"
#include "qor/input/hostClip.h"
#include "qor/input/hostKey.h"
#include "qor/input/keyBackEnd.h"
#include "qor/input/pointerSync.h"
#include "qor/mksInput.h"
#include "qor/uiGlue.h"

namespace {

struct HostUIState {
   bool up = false;
   void *owner = nullptr;
   int gate = 0;
};
HostUIState hui;

bool
GrabAllowed(void)
{
   return Mks_GetSuppress() <= 0;
}

bool
CaptureInput(void)
{
   return KeyBackEnd_Start();
}

bool
GrabPointer(void)
{
   return PointerBackEnd_Start();
}

/* Input let go: the back ends released, no key left down, the pointer's view forgotten. */
void
ReleaseCapture(void)
{
   KeyBackEnd_Release();
   PointerBackEnd_Release();
   HostKey_ReleaseAll();
   PointerSync_Reset();
}

void
InputGate(int event)
{
   hui.gate = event;
   KeyBackEnd_SetFocus(event == UI_GATE_ENABLE);
}

UiBackendOps MakeOps(void)
{
   UiBackendOps ops = {};
   ops.grabAllowed = GrabAllowed;
   ops.captureInput = CaptureInput;
   ops.grabPointer = GrabPointer;
   ops.releaseCapture = ReleaseCapture;
   ops.getHostClipboard = HostClip_GetText;
   ops.setHostClipboard = HostClip_SetText;
   ops.inputGate = InputGate;
   return ops;
}

const UiBackendOps kOps = MakeOps();

}  // namespace

bool
HostUI_Init(void)
{
   if (hui.up) {
      return false;
   }
   hui = HostUIState{};
   hui.up = true;
   return true;
}

void
HostUI_Exit(void)
{
   hui = HostUIState{};
}

bool
HostUI_IsUp(void)
{
   return hui.up;
}

void
HostUI_SetWindow(void *window)
{
   hui.owner = window;
   Log_Message("HostUI: the owner window is %p.\n", window);
}

void *
HostUI_GetOwnerWindow(void)
{
   return hui.owner;
}

int
HostUI_LastGateEvent(void)
{
   return hui.gate;
}

const UiBackendOps *
HostUI_BackendOps(void)
{
   return &kOps;
}
