/*
 * polledInput.cpp --
 *
 *    The polled input layer and the console's input dispatcher (see
 *    polledInput.h).
 */
#include "remote-console/input/polledInput.h"

#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "remote-console/display/displaySink.h"
#include "remote-console/input/mouseHook.h"

struct PolledInputState {
   MouseHookBackEnd *backEnd;
   bool grabbed;
   bool wakeRegistered;
   void (*onGrabChange)(bool grabbed);
   void (*route)(const PointerEvent *event);
};

namespace {

PolledInputState state;

bool
BackEndInitialise(MouseHookBackEnd *b)
{
   return b != nullptr;
}

void
Wake(void *data)
{
   (void)data;
   PolledInput_Drain();
}

void
Deliver(PointerEvent *e)
{
   e->absolute = Display_AbsolutePointer() ? 1 : 0;
   if (state.route != nullptr) {
      state.route(e);
   }
}

[[noreturn]] void
Unsupported(int which)
{
   Panic_ConsoleAbort("ASSERT %s:%d input operation %d is not supported here\n", __FILE__,
                      __LINE__, which);
}

void Unsupported1(void) { Unsupported(1); }
void Unsupported2(void) { Unsupported(2); }
void Unsupported3(void) { Unsupported(3); }
uint32_t AnswerZero(void) { return 0; }
uint32_t Answer204(void) { return 204; }
PolledInputState *StateRecord(void) { return &state; }
void
ExpectNull(const void *argument)
{
   DISPLAY_VERIFY(argument == nullptr);
}

const PolledInputOps kOps = {
   Unsupported1, Unsupported2, Unsupported3, GuestMemory_Map, GuestMemory_Unmap,
   AnswerZero,   Answer204,    StateRecord,  ExpectNull,
};

}  // namespace

void *
GuestMemory_Map(uint64_t address, uint32_t length)
{
   (void)address;
   (void)length;
   Panic_ConsoleAbort("ASSERT %s:%d guest memory cannot be mapped in the console\n", __FILE__,
                      __LINE__);
}

void
GuestMemory_Unmap(void *mapping)
{
   (void)mapping;
   Panic_ConsoleAbort("ASSERT %s:%d guest memory cannot be unmapped in the console\n", __FILE__,
                      __LINE__);
}

const PolledInputOps *
PolledInput_Ops(void)
{
   return &kOps;
}

void
InputDispatcher_Register(void (*onGrabChange)(bool grabbed),
                         void (*route)(const PointerEvent *event))
{
   state.onGrabChange = onGrabChange;
   state.route = route;
}

void
InputDispatcher_Unregister(void)
{
   state.onGrabChange = nullptr;
   state.route = nullptr;
}

bool
Display_AbsolutePointer(void)
{
   return Config_GetBool(true, "remoteConsole.input.absolutePointer");
}

bool
PolledInput_Init(void)
{
   DISPLAY_VERIFY(state.backEnd == nullptr);
   state.backEnd = MouseHookBackEnd_Create();
   state.backEnd->ops.initialise = BackEndInitialise;
   if (!state.backEnd->ops.initialise(state.backEnd)) {
      state.backEnd->ops.destroy(state.backEnd);
      state.backEnd = nullptr;
      return false;
   }
   if (Poll_IsInitialized()) {
      state.wakeRegistered = PollMain_Add(POLL_FLAG_PERIODIC, Wake, nullptr, POLL_DEVICE,
                                          (intptr_t)state.backEnd->queued, nullptr) ==
                             POLL_STATUS_OK;
   }
   return true;
}

void
PolledInput_Exit(void)
{
   if (state.backEnd == nullptr) {
      return;
   }
   (void)PolledInput_SetGrab(false, 0);
   if (state.wakeRegistered) {
      (void)PollMain_Remove(POLL_FLAG_PERIODIC, Wake, nullptr, POLL_DEVICE);
      state.wakeRegistered = false;
   }
   state.backEnd->ops.destroy(state.backEnd);
   state.backEnd = nullptr;
}

MouseHookBackEnd *
PolledInput_BackEnd(void)
{
   return state.backEnd;
}

bool
PolledInput_SetGrab(bool grab, PlatHwnd window)
{
   MouseHookBackEnd *b = state.backEnd;
   if (b == nullptr || grab == state.grabbed) {
      return b != nullptr || !grab;
   }
   if (grab) {
      PlatRect client = {0, 0, 0, 0};
      (void)PlatWnd_GetClientRect(window, &client);
      b->window = window;
      b->absolute = Display_AbsolutePointer();
      b->ops.setConfinement(b, 0, 0, client.right, client.bottom, false);
      if (!b->ops.grab(b)) {
         return false;
      }
   } else {
      b->ops.release(b);
   }
   state.grabbed = grab;
   if (state.onGrabChange != nullptr) {
      state.onGrabChange(grab);
   }
   return true;
}

bool
PolledInput_Grabbed(void)
{
   return state.grabbed;
}

void
PolledInput_Drain(void)
{
   MouseHookBackEnd *b = state.backEnd;
   if (b == nullptr) {
      return;
   }
   PointerEvent e;
   while (b->ops.nextEvent(b, &e)) {
      Deliver(&e);
   }
}

void
PolledInput_WindowPointer(const PointerEvent *event)
{
   if (state.grabbed) {
      return;
   }
   PointerEvent e = *event;
   Deliver(&e);
}
