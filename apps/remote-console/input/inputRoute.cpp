/*
 * inputRoute.cpp --
 *
 *    The routing of outgoing input to the session of the current mode and
 *    the grab switch (see inputRoute.h).
 */
#include "remote-console/input/inputRoute.h"

#include <cstring>

#include "log/log.h"
#include "platform/platInput.h"
#include "remote-console/channel/channelSession.h"
#include "remote-console/display/displayLayer.h"
#include "remote-console/input/polledInput.h"
#include "remote-console/rcStartup.h"

namespace {

InputSenders senders[4];
bool installed[4];

/* The channel's shared handler keeps the depth of input being delivered. */
void
ChannelActivity(int active)
{
   ChannelSession_SharedHandler(active);
}

void (*activity)(int active) = ChannelActivity;
uint32_t keysRouted;
uint32_t pointersRouted;
bool grabbed;
PlatHwnd grabOwner;

const InputSenders kChannelSenders = {
   ChannelSession_SendKey,
   ChannelSession_SendPointer,
   ChannelSession_SendPair,
   nullptr,
   ChannelSession_SendClipboard,
   nullptr,
};

const InputSenders kRfbSenders = {
   RfbClientSession_SendKey,
   RfbClientSession_SendPointer,
   RfbClientSession_SetPointerPosition,
   RfbClientSession_PointerLeft,
   RfbClientSession_SendClipboard,
   nullptr,
};

/* The senders of the current mode, or NULL. */
const InputSenders *
Current(void)
{
   int mode = RemoteConsole_GetMode();
   if (mode == 1 && !installed[1]) {
      return &kChannelSenders;
   }
   if (mode == 2 && !installed[2]) {
      return &kRfbSenders;
   }
   return mode >= 1 && mode <= 3 && installed[mode] ? &senders[mode] : nullptr;
}

/* Brackets a delivery with the activity handler. */
template <typename F>
void
Deliver(F f)
{
   const InputSenders *s = Current();
   if (s == nullptr) {
      return;
   }
   if (activity != nullptr) {
      activity(1);
   }
   f(*s);
   if (activity != nullptr) {
      activity(0);
   }
}

void
GrabChanged(bool on)
{
   Log_Message("Input: the pointer is %s.\n", on ? "grabbed" : "released");
}

}  // namespace

void
InputRoute_SetSenders(int mode, const InputSenders *s)
{
   if (mode < 1 || mode > 3) {
      return;
   }
   installed[mode] = s != nullptr;
   if (s != nullptr) {
      senders[mode] = *s;
   }
}

void
InputRoute_SetActivityHandler(void (*handler)(int active))
{
   activity = handler != nullptr ? handler : ChannelActivity;
}

void
InputRoute_Key(uint16_t code, bool down)
{
   keysRouted++;
   Deliver([&](const InputSenders &s) {
      if (s.key != nullptr) {
         s.key(code, down);
      }
   });
}

void
InputRoute_Pointer(const PointerEvent *event)
{
   PointerEvent e = *event;
   if (e.absolute) {
      e.dx = 1;
      e.dy = 1;
   }
   pointersRouted++;
   Deliver([&](const InputSenders &s) {
      if (s.pointer != nullptr) {
         s.pointer(&e);
      }
   });
}

void
InputRoute_PositionSet(int32_t x, int32_t y)
{
   Deliver([&](const InputSenders &s) {
      if (s.position != nullptr) {
         s.position(x, y);
      }
   });
}

void
InputRoute_PointerLeft(void)
{
   Deliver([&](const InputSenders &s) {
      if (s.left != nullptr) {
         s.left();
      }
   });
}

void
InputRoute_Clipboard(const char *text, size_t length)
{
   if (length > INPUT_CLIPBOARD_MAX) {
      length = INPUT_CLIPBOARD_MAX;
   }
   Deliver([&](const InputSenders &s) {
      if (s.clipboard != nullptr) {
         s.clipboard(text, length);
      }
   });
}

void
InputRoute_SendRecords(const InputRecord *records, uint32_t count, InputCompletionFn done,
                       void *ctx)
{
   bool handled = false;
   if (RemoteConsole_GetMode() == 3 && installed[3] && senders[3].records != nullptr) {
      handled = senders[3].records(records, count);
   }
   if (done != nullptr) {
      done(ctx, handled ? 1 : 0, 0);
   }
}

void
InputRoute_SendRecord(uint32_t first, uint32_t second, InputCompletionFn done, void *ctx)
{
   InputRecord r = {};
   memcpy(r.bytes, &first, 4);
   memcpy(r.bytes + 4, &second, 4);
   InputRoute_SendRecords(&r, 1, done, ctx);
}

bool
Input_Register(void)
{
   keysRouted = pointersRouted = 0;
   InputDispatcher_Register(GrabChanged, InputRoute_Pointer);
   return true;
}

void
Input_Unregister(void)
{
   InputDispatcher_Unregister();
   Log_Message("Input: %u keys and %u pointer events were routed.\n", keysRouted,
               pointersRouted);
}

bool
Input_SetGrab(bool grab, PlatHwnd target)
{
   Log_Message("Input: grab %d requested; the pointer's owner is %#lx.\n", grab ? 1 : 0,
               (unsigned long)grabOwner);
   Display_Pump();
   if (!grab) {
      (void)PlatInput_ReleaseCapture();
      (void)PolledInput_SetGrab(false, 0);
      grabbed = false;
      grabOwner = 0;
      Log_Message("Input: released.\n");
      return true;
   }
   if (grabbed) {
      return true;
   }
   (void)PlatInput_SetCapture(target);
   if (!PolledInput_SetGrab(true, target)) {
      (void)PlatInput_ReleaseCapture();
      Log_Message("Input: the grab failed.\n");
      return false;
   }
   grabbed = true;
   grabOwner = target;
   Log_Message("Input: grabbed for %#lx.\n", (unsigned long)target);
   return true;
}

bool
Input_IsGrabbed(void)
{
   return grabbed;
}

void
Input_ReleaseAtExit(void)
{
   if (grabbed) {
      (void)Input_SetGrab(false, 0);
   }
}
