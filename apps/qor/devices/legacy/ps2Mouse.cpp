/*
 * ps2Mouse.cpp --
 *
 *    The PS/2 auxiliary device behind the keyboard controller: a mouse
 *    with an optional wheel (switched on by the sample rates 200, 100 and
 *    80 set in a row), its command set reached through controller command
 *    0xD4, and its packets built from host pointer motion. Host motion is
 *    coalesced into at most one packet per report interval of the guest's
 *    sample rate: motion inside the current window waits (summed with the
 *    next motion) until the controller's tick sends it. Whether a packet
 *    goes out now is a host-time decision and goes through the replay log.
 */
#include <cmath>
#include <cstdint>

#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/panic.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/legacy/absPointer.h"
#include "qor/devices/legacy/kbdCtrlInt.h"

namespace {

// Turns host pointer events into PS/2 packets and answers the guest's mouse commands, both through
// the controller's mouseQueue. PS2Mouse_PointerEvent offers an event to the absolute pointer
// first; otherwise PS2Mouse_HostEvent sends the motion at once or parks it in the pending fields,
// where later events add to it until a send takes it. PS2Mouse_SendPacket starts a new report
// window each time, and PS2Mouse_Write runs the command set, including the sample rate that sets
// the window's length. Apart from the clock and the warn-once flag, the state lives in
// PS2CtrlState.
PS2MouseClockFn mouseClock = nullptr;
bool rateWarned = false;

const uint8_t kValidRates[] = {10, 20, 40, 60, 80, 100, 200};

bool
ValidRate(uint8_t rate)
{
   for (uint8_t r : kValidRates) {
      if (r == rate) {
         return true;
      }
   }
   return false;
}

// Saturates because casting an out-of-range double to int32_t is undefined. NaN and both
// infinities give 0.
int32_t
Clamp32(double v)
{
   if (!std::isfinite(v)) {
      return 0;
   }
   if (v >= 2147483647.0) {
      return INT32_MAX;
   }
   if (v <= -2147483648.0) {
      return INT32_MIN;
   }
   return (int32_t)v;   // truncated toward zero
}

int32_t
Add32(int32_t a, int32_t b)
{
   return Clamp32((double)a + (double)b);
}

// Together with the sign bit in the packet's first byte this is a 9-bit two's complement count,
// -256 to 255. So -1 gives 0xFF with the sign set, 300 saturates to 0xFF with it clear, and -300
// to 0x00 with it set.
uint8_t
MotionByte(int32_t d)
{
   if (d >= 256) {
      return 0xFF;
   }
   if (d < -256) {
      return 0x00;
   }
   return (uint8_t)(d & 0xFF);
}

// Callers must act on the result, not on the decision they passed in: while the log is in use, the
// value comes back through b.
bool
Logged(PS2CtrlState *s, bool decision)
{
   if (ReplayLog_IsRecording() || ReplayLog_IsReplaying()) {
      uint8_t b = decision ? 1 : 0;
      ReplayLog_Value(s->replayStream, &b, 1);
      return b != 0;
   }
   return decision;
}

// Only queues; PS2Mouse_Write calls PS2Ctrl_UpdateOutput once the whole reply is in.
void
Reply(PS2CtrlState *s, uint8_t b)
{
   ByteQueue_Put(&s->mouseQueue, b);
}

}  // namespace

void
PS2Mouse_SetClock(PS2MouseClockFn clock)
{
   mouseClock = clock;
}

uint32_t
PS2Mouse_Now(void)
{
   uint64_t us = mouseClock != nullptr ? mouseClock() : Hostinfo_SystemTimerUs();
   // Ticks of 1024 microseconds, about 976 a second; the 32-bit value wraps after some 50 days.
   return (uint32_t)(us >> 10);
}

void
PS2Mouse_SetRateResolution(uint8_t r, uint8_t rate, PS2CtrlState *s)
{
   s->resolution = r;
   if (!ValidRate(rate)) {
      if (!rateWarned) {
         rateWarned = true;
         Log_Warning("PS/2 mouse: sample rate %u is not valid; 100 is used.\n", rate);
      }
      rate = 100;
   }
   s->rates[2] = rate;
   // Rate 100 gives 9 - 1 = 8 ticks and rate 200 gives 4 - 1 = 3. The check above also keeps 0 out
   // of the division.
   s->reportInterval = 976 / rate - 1;
   s->guestChanges |= PS2_CHANGE_MOUSE;
}

void
PS2Mouse_Reset(PS2CtrlState *s)
{
   s->reporting = 0;
   s->wheelMode = 0;
   s->scaling = 1;
   s->auxParamPending = 0;
   PS2Mouse_SetRateResolution(2, 100, s);
   ByteQueue_Clear(&s->mouseQueue);
}

void
PS2Mouse_SendPacket(uint8_t buttons, int32_t dx, uint32_t now, int32_t dy, int32_t dz,
                    PS2CtrlState *s)
{
   s->windowStart = now;
   s->windowEnd = now + s->reportInterval;
   // Cleared before the reporting test, so motion handed over while the mouse is disabled is
   // dropped, not saved up for later.
   s->motionPending = 0;
   s->lastButtons = buttons;
   if ((s->ram[0] & PS2_CB_AUX_OFF) != 0 || !s->reporting) {
      return;
   }
   uint8_t p[4];
   p[0] = (uint8_t)((buttons & 7) | 0x08 | (dx < 0 ? 0x10 : 0) | (dy < 0 ? 0x20 : 0));
   p[1] = MotionByte(dx);
   p[2] = MotionByte(dy);
   p[3] = (uint8_t)(int8_t)(dz < -128 ? -128 : dz > 127 ? 127 : dz);
   if (ByteQueue_PutBytes(&s->mouseQueue, p, s->wheelMode ? 4 : 3)) {
      PS2Ctrl_UpdateOutput(s, true);
   }
}

void
PS2Mouse_Write(PS2CtrlState *s, uint8_t v)
{
   s->auxWritePending = 0;
   // Each byte the guest writes discards the replies and packets still queued, and also switches
   // the auxiliary interface back on.
   ByteQueue_Clear(&s->mouseQueue);
   s->ram[0] &= (uint8_t)~PS2_CB_AUX_OFF;
   AbsPointer_NoteRelativeUse(s->absPointer);
   if (s->auxParamPending) {
      // Parameters never enter auxCmd, so its last entry is still the command this byte belongs
      // to.
      uint8_t last = s->auxCmd[2];
      if (last == 0xE8) {
         Reply(s, 0xFA);
         if (v <= 3) {
            s->resolution = v;
         }
      } else if (last == 0xF3) {
         Reply(s, 0xFA);
         s->rates[0] = s->rates[1];
         s->rates[1] = s->rates[2];
         s->rates[2] = v;
         // The wheel sequence leaves rates at 200, 100, 80 and auxCmd at three 0xF3s; another
         // command in between breaks the run.
         if (s->auxCmd[0] == 0xF3 && s->auxCmd[1] == 0xF3 && s->rates[0] == 200 &&
             s->rates[1] == 100 && s->rates[2] == 80) {
            s->wheelMode = !s->wheelDetectionOff;
         }
      } else {
         Panic("PS/2 mouse: parameter for command 0x%x.\n", last);
      }
      // The raw rate is validated only here, after the sequence test; an invalid one becomes 100.
      PS2Mouse_SetRateResolution(s->resolution, s->rates[2], s);
      s->auxParamPending = 0;
      PS2Ctrl_UpdateOutput(s, true);
      return;
   }
   s->auxCmd[0] = s->auxCmd[1];
   s->auxCmd[1] = s->auxCmd[2];
   s->auxCmd[2] = v;
   // Two unknown commands in a row are answered 0xFE, then 0xFC; a known one in between starts
   // again at 0xFE.
   s->auxPrevRefused = s->auxLastRefused;
   s->auxLastRefused = 0;
   // Defaults shared by both commands; wheel mode survives 0xF6 and is cleared only in the 0xFF
   // case below.
   if (v == 0xF6 || v == 0xFF) {
      s->reporting = 0;
      AbsPointer_NoteRelativeUse(s->absPointer);
      AbsPointerChan_NoteRelativeUse();
      s->scaling = 1;
      PS2Mouse_SetRateResolution(2, 100, s);
   }
   switch (v) {
   case 0xE6:
      Reply(s, 0xFA);
      s->scaling = 1;
      break;
   case 0xE7:
      Reply(s, 0xFA);
      s->scaling = 2;
      break;
   case 0xE8:
   case 0xF3:
      Reply(s, 0xFA);
      s->auxParamPending = 1;
      break;
   case 0xE9:
      Reply(s, 0xFA);
      Reply(s, (uint8_t)((s->reporting ? 0x20 : 0) | (s->scaling == 2 ? 0x10 : 0)));
      Reply(s, s->resolution);
      Reply(s, s->rates[2]);
      break;
   case 0xEA:
   case 0xF6:
      Reply(s, 0xFA);
      break;
   case 0xEB: {
      // The acknowledgement has to be queued ahead of the packet.
      Reply(s, 0xFA);
      uint32_t now = PS2Mouse_Now();
      if (s->motionPending) {
         PS2Mouse_SendPacket(s->pendingButtons, (int32_t)s->pending[2], now,
                             (int32_t)s->pending[3], (int32_t)s->pending[4], s);
      } else {
         /* Sends a motionless packet when reporting is on, and restarts the window. */
         PS2Mouse_SendPacket(s->lastButtons, 0, now, 0, 0, s);
      }
      break;
   }
   case 0xF2:
      Reply(s, 0xFA);
      Reply(s, s->wheelMode ? 0x03 : 0x00);
      break;
   case 0xF4:
      Reply(s, 0xFA);
      s->reporting = 1;
      break;
   case 0xF5:
      Reply(s, 0xFA);
      s->reporting = 0;
      break;
   case 0xFF:
      Reply(s, 0xFA);
      s->wheelMode = 0;
      Reply(s, 0xAA);
      Reply(s, 0x00);
      break;
   default:
      s->auxLastRefused = 1;
      Reply(s, s->auxPrevRefused ? 0xFC : 0xFE);
      break;
   }
   PS2Ctrl_UpdateOutput(s, true);
}

void
PS2Mouse_HostEvent(PS2CtrlState *s, const HostPointerEvent *event)
{
   int32_t dx = event->dx;
   // Negating INT32_MIN would overflow.
   int32_t dy = event->dy == INT32_MIN ? INT32_MAX : -event->dy;
   int32_t dz = event->dz;
   if (event->nudge) {
      dx = 1;
      dy = -1;
   }
   PS2Ctrl_ArmTick(s);
   uint8_t buttons = (uint8_t)((event->left ? 1 : 0) | (event->right ? 2 : 0) |
                               (event->middle ? 4 : 0));
   // The fraction of a scaled count is cut off and not carried to the next event: 1.5 becomes 1.
   dx = Clamp32(dx * s->motionScale);
   dy = Clamp32(dy * s->motionScale);
   uint32_t now = PS2Mouse_Now();
   if (s->motionPending) {
      // True when a button whose change is still waiting changes back. Last sent 0, pending 1, now
      // 0 gives 1 & 1, so the press goes out before the release can erase it. Last 0, pending 1,
      // now 3 gives 2 & 1 = 0, and the events merge.
      if (((s->pendingButtons ^ buttons) & (s->lastButtons ^ s->pendingButtons)) != 0) {
         PS2Mouse_SendPacket(s->pendingButtons, (int32_t)s->pending[2], now,
                             (int32_t)s->pending[3], (int32_t)s->pending[4], s);
      } else {
         dx = Add32(dx, (int32_t)s->pending[2]);
         dy = Add32(dy, (int32_t)s->pending[3]);
         dz = Add32(dz, (int32_t)s->pending[4]);
      }
   }
   if (dx == 0 && dy == 0 && dz == 0 && buttons == s->lastButtons && !event->nudge) {
      return;
   }
   // The windowStart test catches a clock that wrapped or went back, which would otherwise hold
   // motion until it caught up.
   bool sendNow = s->sendImmediately || now < s->windowStart || now >= s->windowEnd;
   sendNow = Logged(s, sendNow);
   if (sendNow) {
      PS2Mouse_SendPacket(buttons, dx, now, dy, dz, s);
      return;
   }
   s->motionPending = 1;
   s->pending[0] = (uint32_t)event->x;
   s->pending[1] = (uint32_t)event->y;
   // These already include the earlier pending motion, so they replace the stored sums.
   s->pending[2] = (uint32_t)dx;
   s->pending[3] = (uint32_t)dy;
   s->pending[4] = (uint32_t)dz;
   s->pendingButtons = buttons;
}

// Does not test motionPending, and the pending values stay in place after a send, so the caller
// must run this only while motion is waiting.
void
PS2Mouse_TickFlush(PS2CtrlState *s)
{
   uint32_t now = PS2Mouse_Now();
   bool passed = now < s->windowStart || now >= s->windowEnd;
   if (Logged(s, passed)) {
      PS2Mouse_SendPacket(s->pendingButtons, (int32_t)s->pending[2], now,
                          (int32_t)s->pending[3], (int32_t)s->pending[4], s);
   }
}

void
PS2Mouse_PointerEvent(const HostPointerEvent *event)
{
   PS2CtrlState *s = PS2Ctrl_Get();
   if (s == nullptr) {
      return;
   }
   if (AbsPointer_HostEvent(s->absPointer, event)) {
      PS2Ctrl_ArmTick(s);
      PS2Ctrl_UpdateOutput(s, true);
   } else {
      PS2Mouse_HostEvent(s, event);
   }
   // The channel gets the event whichever path took it above.
   AbsPointerChan_HostEvent(event);
}
