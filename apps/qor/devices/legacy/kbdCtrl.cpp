/*
 * kbdCtrl.cpp --
 *
 *    The keyboard controller (contract in kbdCtrl.h): ports 0x60 and
 *    0x64, the controller's command set and RAM, the output buffer that
 *    the controller, the keyboard (ps2Kbd.cpp) and the mouse
 *    (ps2Mouse.cpp) share, the pacing deadlines, the tick, the host-input
 *    ring and the checkpoint.
 *
 *    The output buffer, as the status register shows it:
 *
 *       empty (0x00) --PS2Ctrl_UpdateOutput: a controller or keyboard byte--> 0x01 (line 1)
 *       empty --PS2Ctrl_UpdateOutput: a mouse byte or the absolute device--> 0x21 (line 12)
 *       0x01 --read of 0x60--> empty, the byte taken (keyboard: pacing deadline armed)
 *       0x21 --read of 0x60--> empty, the mouse byte taken (every third: deadline armed)
 *
 *    Controller replies always come out before keyboard bytes, keyboard
 *    bytes before mouse bytes. While a pacing deadline is active its queue
 *    gives nothing; the deadline's poll callback (or the next access after
 *    it) makes the next byte available.
 *
 *    Everything here runs on the device thread under the process-wide
 *    device lock, except the ring's puts (input threads, ring mutex).
 */
#include "qor/devices/legacy/kbdCtrl.h"

#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "qor/deviceCore/devTime.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/deviceCore/vmDevices.h"
#include "qor/devices/legacy/absPointer.h"
#include "qor/devices/legacy/kbdCtrlInt.h"
#include "qor/devices/legacy/keyActivity.h"
#include "qor/guestos/guestOS.h"
#include "qor/qorRunState.h"
#include "qor/state/checkpoint.h"
#include "qor/stats/stats.h"
#include "qor/statsCounters/statsCounters.h"
#include "qor/ui/kbdController.h"
#include "user/util.h"

namespace {

// The current controller. Init sets it once the queues, keyboard and mouse are reset, and Teardown
// clears it. The deadline timer and the host-input entries look the controller up here instead of
// relying on a context, so they have to accept null.
PS2CtrlState *ps2 = nullptr;
// Holds 0 or 1, since A20_Set reduces its argument. Command 0xD0 relies on that when it doubles
// the value to form its reply.
uint32_t a20Gate = 1;
uint32_t inputWarnings = 0;
bool bigKeyLogged = false;

// Returns a reference into the shared cell, so a caller that keeps it sees changes made by
// PS2Ctrl_UpdateOutput in between. It must not be used after Teardown has freed the cell.
inline uint32_t &
Status(PS2CtrlState *s)
{
   return s->status->value;
}

// The hint sits beside the status value in the cell that Init registers with the command port. It
// has to be cleared whenever a deadline is armed, and CheckDeadlines sets it again once neither
// deadline is active.
inline void
SetHint(PS2CtrlState *s, bool noDeadline)
{
   if (noDeadline) {
      s->status->flags |= PS2_HINT_NO_DEADLINE;
   } else {
      s->status->flags &= (uint16_t)~PS2_HINT_NO_DEADLINE;
   }
}

bool
Recording(void)
{
   return ReplayLog_IsRecording();
}

bool
Replaying(void)
{
   return ReplayLog_IsReplaying();
}

/* ---- pacing deadlines ---- */

void PS2Ctrl_DeadlineExpired(void *context);

// The flag blocks the queue from this moment, and the stored time lets CheckDeadlines release it
// even before the timer has run. The address of the deadline field is the timer's context, which
// keeps the two timers apart and is what Teardown passes to cancel each one.
void
PS2Ctrl_ArmDeadline(PS2CtrlState *s, uint64_t *deadline, uint32_t delay, uint8_t *active)
{
   *active = 1;
   *deadline = (uint64_t)Time_NowUs() + delay;
   Timer_Start(PS2Ctrl_DeadlineExpired, deadline, delay, 0, s->lock, 1);
   SetHint(s, false);
}

// Clears the flag of each deadline whose time has come. True means that a deadline was active on
// entry, even if it has just expired, so PS2Ctrl_Tick keeps running for at least one more round.
bool
PS2Ctrl_CheckDeadlines(PS2CtrlState *s)
{
   if (!s->kbdDeadlineActive && !s->mouseDeadlineActive) {
      return false;
   }
   uint64_t now = (uint64_t)Time_NowUs();
   if (s->kbdDeadlineActive && now >= s->kbdDeadline) {
      s->kbdDeadlineActive = 0;
   }
   if (s->mouseDeadlineActive && now >= s->mouseDeadline) {
      s->mouseDeadlineActive = 0;
   }
   bool logged = Recording() || Replaying();
   // The clock reads differently on replay, so the outcome of the comparison goes through the log
   // and the flags are taken back from it. Both runs then release a queue at the same access.
   if (logged) {
      uint8_t flags[2] = {s->kbdDeadlineActive, s->mouseDeadlineActive};
      ReplayLog_Value(s->replayStream, flags, sizeof flags);
      s->kbdDeadlineActive = flags[0] != 0;
      s->mouseDeadlineActive = flags[1] != 0;
   }
   // While logging the hint stays clear even with no deadline left, in line with
   // PS2Ctrl_CheckpointPhase, which clears it for a recording or a replay.
   if (!s->kbdDeadlineActive && !s->mouseDeadlineActive && !logged) {
      SetHint(s, true);
   }
   return true;
}

// Arming the tick first means that further bytes are looked at again later, even if the output
// buffer is still full now and UpdateOutput can show nothing new.
void
ArmAndUpdate(PS2CtrlState *s)
{
   PS2Ctrl_ArmTick(s);
   PS2Ctrl_UpdateOutput(s, true);
}

/* The timer of either deadline (context: the deadline's field); runs under the owner lock. */
void
PS2Ctrl_DeadlineExpired(void *)
{
   PS2CtrlState *s = ps2;
   if (s == nullptr) {
      return;
   }
   // While recording, the work is deferred to DeadlineEvent so that its place in the run is
   // logged. While replaying, the timer does nothing, because the logged event does the work
   // instead.
   if (Recording()) {
      ReplayEvent_Post(s->deadlineEvent, 0, 0);
   } else if (!Replaying()) {
      ArmAndUpdate(s);
   }
}

/*
 * A timer's replay event (context: the controller): under the owner lock,
 * logged while recording, then body(s, recording).
 */
template <typename Body>
void
RunTimerEvent(ReplayToken token, void *context, Body body)
{
   PS2CtrlState *s = static_cast<PS2CtrlState *>(context);
   UserRecMutex_Lock(s->lock);
   bool recording = Recording();
   if (recording) {
      ReplayEvent_Log(token, 0, 0, 1);
   }
   body(s, recording);
   UserRecMutex_Unlock(s->lock);
}

// Runs the same step as the unlogged timer, but at the logged point and under the controller's
// lock, which RunTimerEvent takes.
void
DeadlineEvent(ReplayToken token, const ReplayEventRecord *, void *context)
{
   RunTimerEvent(token, context, [](PS2CtrlState *s, bool) { ArmAndUpdate(s); });
}

/* ---- the tick ---- */

void PS2Ctrl_TickCallback(void *context);

void
TickStop(PS2CtrlState *s)
{
   // The flag mirrors the poll registration, so a second stop does nothing and ArmTick can
   // register the callback again later.
   if (s->tickArmed) {
      Poll_RemoveEventCallback(PS2Ctrl_TickCallback, s, true);
      s->tickArmed = 0;
   }
}

// Offers the next byte, then decides whether the tick is still needed. Pending motion is flushed
// and keeps the tick alive. Without motion, the tick ends once UpdateOutput reports neither a
// newly shown byte nor a deadline that was active.
void
PS2Ctrl_Tick(PS2CtrlState *s)
{
   bool r = PS2Ctrl_UpdateOutput(s, true);
   if (s->motionPending) {
      PS2Mouse_TickFlush(s);
   } else if (!r) {
      TickStop(s);
   }
}

void
PS2Ctrl_TickCallback(void *context)
{
   PS2CtrlState *s = static_cast<PS2CtrlState *>(context);
   if (Recording()) {
      // The poll callback is periodic and may fire again before the replay event is delivered. The
      // flag keeps one event outstanding at a time, and TickEvent clears it on delivery.
      if (!s->tickEventPosted) {
         s->tickEventPosted = 1;
         ReplayEvent_Post(s->tickEvent, 0, 0);
      }
   } else if (!Replaying()) {
      PS2Ctrl_Tick(s);
   }
}

void
TickEvent(ReplayToken token, const ReplayEventRecord *, void *context)
{
   RunTimerEvent(token, context, [](PS2CtrlState *s, bool recording) {
      if (recording) {
         s->tickEventPosted = 0;
      }
      // The tick may have been stopped between the post and the delivery of the event. In that
      // case there is no work left for it.
      if (s->tickArmed) {
         PS2Ctrl_Tick(s);
      }
   });
}

/* ---- host input ---- */

void
ProcessInput(const HostInputEvent *ev)
{
   if ((ev->kind & 0xFF) == HOSTINPUT_POINTER) {
      PS2Mouse_PointerEvent(&ev->pointer);
   } else {
      PS2Kbd_KeyEvent(ev->key.code, ev->key.down != 0);
   }
}

/* The ring's replay event: moves the ring's entries (or the log's) into the devices. */
void
PS2Ctrl_InputEvent(ReplayToken token, const ReplayEventRecord *, void *context)
{
   PS2CtrlState *s = static_cast<PS2CtrlState *>(context);
   UserRecMutex_Lock(s->lock);
   bool recording = Recording();
   bool replaying = Replaying();
   // An earlier event may already have emptied the ring. Returning before the event is logged
   // keeps an event without input out of the recording, so replay does not look for entries that
   // were not written.
   if (recording) {
      UserMutex_Lock(&s->inputRing.lock);
      bool empty = s->inputRing.readIndex == s->inputRing.writeIndex;
      UserMutex_Unlock(&s->inputRing.lock);
      if (empty) {
         UserRecMutex_Unlock(s->lock);
         return;
      }
      ReplayEvent_Log(token, 0, 0, 1);
   }
   for (;;) {
      HostInputEvent ev{};
      if (recording || replaying) {
         // The log entry is reserved before the ring is read. If the ring then turns out to be
         // empty, the reservation is given up with a null entry.
         uint8_t *entry = ReplayLog_Entry(s->replayStream, PS2_EVENT_ENTRY, 0);
         if (entry == nullptr) {
            break;
         }
         if (recording) {
            uint32_t n = InputRing_Get(&s->inputRing, &ev);
            if (n == 0) {
               ReplayLog_EndEntry(nullptr, 0);
               break;
            }
            // The count includes the entry just taken, so more than 1 means others wait. With
            // three waiting, the counts are 3, 2 and 1, and the first two entries carry
            // HOSTINPUT_MORE. The flag is stored in the log too, so replay stops after the same
            // entry without a ring to count.
            if (n > 1) {
               ev.kind |= HOSTINPUT_MORE;
            }
            memcpy(entry + REPLAYLOG_HEADER, &ev, sizeof ev);
         } else {
            memcpy(&ev, entry + REPLAYLOG_HEADER, sizeof ev);
         }
         ReplayLog_EndEntry(entry, 0);
      } else {
         /* Recording stopped while entries waited: deliver them unlogged. */
         uint32_t n = InputRing_Get(&s->inputRing, &ev);
         if (n == 0) {
            break;
         }
         if (n > 1) {
            ev.kind |= HOSTINPUT_MORE;
         }
      }
      ProcessInput(&ev);
      // HOSTINPUT_MORE decides whether the loop goes on in all three modes. ProcessInput masks the
      // kind with 0xFF before comparing it.
      if ((ev.kind & HOSTINPUT_MORE) == 0 || ps2 != s) {
         break;
      }
   }
   UserRecMutex_Unlock(s->lock);
}

/* Common checks of the host-input entries; the controller when the input goes on. */
PS2CtrlState *
InputTarget(const char *what)
{
   PS2CtrlState *s = ps2;
   // A powered-off machine has to be refused here, because ArmTick panics in that state. The
   // counter advances with each refused input and selects which refusals are logged.
   if (s == nullptr || PS2Ctrl_NoGuestActivity()) {
      if (Util_IsRoundDecimal(inputWarnings++)) {
         Log_Warning("Keyboard controller: host %s input without a running controller.\n", what);
      }
      return nullptr;
   }
   // Set during the checkpoint's prepare phase. Input arriving then is dropped, not queued, so the
   // state does not change under the checkpoint through this path.
   if (s->inputBlocked) {
      return nullptr;
   }
   return s;
}

/* The user-interface glue's key fallback: bit 1 the 0xE0 prefix, bit 0 a release. */
void
GlueKeyHandler(uint32_t scanCode, uint32_t flags)
{
   // The prefix becomes bit 8 of the key code: scan code 0x1D with flag 2 gives 0x11D. The range
   // check below then covers the combined value, before it is narrowed to 16 bits.
   uint32_t code = scanCode | ((flags & 2) != 0 ? 0x100u : 0);
   if (code > 0x1FF) {
      if (!bigKeyLogged) {
         bigKeyLogged = true;
         Log_Message("Keyboard controller: key code 0x%x is outside the key table; dropped.\n",
                     code);
      }
      return;
   }
   PS2Ctrl_HostKey((uint16_t)code, (flags & 1) == 0);
}

/* ---- the ports ---- */

void
WriteCommand(PS2CtrlState *s, uint8_t c)
{
   // The bit tells the guest that its last write was a command, and WriteData clears it. A new
   // command also abandons one that still waits for its data byte, including a password that has
   // not ended.
   Status(s) |= PS2_ST_COMMAND;
   s->ctrlDataPending = 0;
   switch (c) {
   case 0xA4:
      ByteQueue_Put(&s->ctrlQueue, s->passwordLoaded ? 0xFA : 0xF1);
      break;
   // Loading starts by forgetting the old password, so an empty one (a zero byte at once) leaves
   // none loaded and 0xA4 then answers 0xF1.
   case 0xA5:
      s->passwordLoaded = 0;
      s->ctrlDataPending = 1;
      s->ctrlPendingCommand = c;
      break;
   case 0xA6:
      Status(s) |= PS2_ST_UNLOCKED;
      break;
   case 0xA7:
      s->ram[0] |= PS2_CB_AUX_OFF;
      break;
   // Turning the auxiliary port on counts as use of the relative mouse, which the absolute pointer
   // is told about. UpdateOutput tells it the same when it signals a mouse byte.
   case 0xA8:
      s->ram[0] &= (uint8_t)~PS2_CB_AUX_OFF;
      AbsPointer_NoteRelativeUse(s->absPointer);
      break;
   case 0xA9:
   case 0xAB:
   case 0xC0:
   case 0xE0:
      ByteQueue_Put(&s->ctrlQueue, 0x00);
      break;
   case 0xAA:
      Status(s) |= PS2_ST_SYSTEM;
      ByteQueue_Put(&s->ctrlQueue, 0x55);
      break;
   case 0xAC: {
      static const uint8_t zeros[16] = {};
      ByteQueue_PutBytes(&s->ctrlQueue, zeros, sizeof zeros);
      break;
   }
   case 0xAD:
      s->ram[0] |= PS2_CB_KBD_OFF;
      break;
   case 0xAE:
      s->ram[0] &= (uint8_t)~PS2_CB_KBD_OFF;
      break;
   // Only the gate is reported, in bit 1: an open gate reads as 0x02. This matches 0xD1, which
   // takes the gate from bit 1 of its data byte.
   case 0xD0:
      ByteQueue_Put(&s->ctrlQueue, (uint8_t)(A20_Get() * 2));
      break;
   // These commands do nothing yet. The next write to the data port carries their operand, and
   // WriteData picks the action by the remembered command.
   case 0xD1:
   case 0xD2:
   case 0xD3:
      s->ctrlDataPending = 1;
      s->ctrlPendingCommand = c;
      break;
   case 0xD4:
      s->auxWritePending = 1;
      break;
   case 0xDD:
      A20_Set(0);
      break;
   case 0xDF:
      A20_Set(1);
      break;
   // Returns at once, without the UpdateOutput that ends the other commands.
   case 0xFE:
      System_Reset(0);
      return;
   default:
      // The low five bits choose the RAM byte: 0x20 reads ram[0], the command byte, and 0x3F reads
      // ram[31]. 0x60 to 0x7F write the same bytes, with the value arriving as data. Other unknown
      // commands get no reply.
      if (c >= 0x20 && c <= 0x3F) {
         ByteQueue_Put(&s->ctrlQueue, s->ram[c - 0x20]);
      } else if (c >= 0x60 && c <= 0x7F) {
         s->ctrlDataPending = 1;
         s->ctrlPendingCommand = c;
      }
      break;
   }
   PS2Ctrl_UpdateOutput(s, true);
}

// Routes a data byte by what came before it: first the operand of a controller command, then a
// byte for the mouse after 0xD4, and otherwise a byte for the keyboard.
void
WriteData(PS2CtrlState *s, uint8_t v)
{
   Status(s) &= ~(uint32_t)PS2_ST_COMMAND;
   if (s->ctrlDataPending) {
      // Cleared before the command is looked at, so that an operand is used once. The password
      // command sets it again for each nonzero byte: 'a', 'b', 0 marks a password as loaded and
      // ends with nothing pending.
      s->ctrlDataPending = 0;
      uint8_t c = s->ctrlPendingCommand;
      if (c == 0xA5) {
         /* Password bytes are not kept; a zero byte ends the password. */
         if (v != 0) {
            s->passwordLoaded = 1;
            s->ctrlDataPending = 1;
         }
      } else if (c == 0xD1) {
         A20_Set((v >> 1) & 1);
      } else if (c == 0xD2) {
         ByteQueue_Put(&s->kbdQueue, v);
      } else if (c == 0xD3) {
         ByteQueue_Put(&s->mouseQueue, v);
      } else if (c >= 0x60 && c <= 0x7F) {
         s->ram[c - 0x60] = v;
      } else {
         // WriteCommand sets the pending flag just for the commands handled above, and
         // ValidateRestored drops a restored flag with another command. Adding a command with an
         // operand means changing all three places.
         Panic("Keyboard controller: data for command 0x%x.\n", c);
      }
   } else if (s->auxWritePending) {
      PS2Mouse_Write(s, v);
   } else {
      // Writing to the keyboard switches its interface back on. Without this, the keyboard's
      // answer could stay in its queue while the keyboard-off bit holds it back.
      s->ram[0] &= (uint8_t)~PS2_CB_KBD_OFF;
      PS2Kbd_Write(s, v);
   }
   PS2Ctrl_UpdateOutput(s, true);
}

// Gives the byte that the status register announces. With nothing announced, the last byte is
// returned again and no queue moves. The source is chosen in the order UpdateOutput used, so a
// controller reply goes before a key.
uint8_t
ReadData(PS2CtrlState *s)
{
   PS2Ctrl_UpdateOutput(s, true);
   uint32_t &st = Status(s);
   switch (st & (PS2_ST_OUTPUT | PS2_ST_AUX)) {
   case 0:
      break;
   case PS2_ST_OUTPUT:
      if (s->ctrlQueue.count != 0) {
         s->outputByte = ByteQueue_Get(&s->ctrlQueue);
      } else {
         s->outputByte = ByteQueue_Get(&s->kbdQueue);
         // The delay starts when the guest takes a key, so the following key becomes visible after
         // that time at the earliest. Controller replies are not paced.
         if (s->kbdPacingDelay != 0) {
            PS2Ctrl_ArmDeadline(s, &s->kbdDeadline, s->kbdPacingDelay, &s->kbdDeadlineActive);
         }
      }
      st &= ~(uint32_t)PS2_ST_OUTPUT;
      // The line drops before the UpdateOutput below shows the next byte. With two bytes waiting
      // it goes 0 and then 1 again, so the second byte gets its own edge.
      Irq_SetLevel(PS2_KBD_LINE, &s->kbdLine, 0);
      break;
   case PS2_ST_OUTPUT | PS2_ST_AUX:
      if (AbsPointer_WantsInterrupt(s->absPointer)) {
         s->outputByte = 0;
         // The absolute device has no byte in a queue, so reads give 0. The first read leaves the
         // status at 0x21 and the second drops both bits. The UpdateOutput below may then show
         // them again if the device still wants the interrupt.
         if (!absReadSeen) {
            absReadSeen = 1;
         } else {
            st &= ~(uint32_t)(PS2_ST_OUTPUT | PS2_ST_AUX);
         }
      } else if (s->mouseQueue.count == 0) {
         /*
          * The absolute device stopped wanting the interrupt (the guest
          * switched it off) after it was shown: nothing is left to give.
          */
         st &= ~(uint32_t)(PS2_ST_OUTPUT | PS2_ST_AUX);
      } else {
         s->outputByte = ByteQueue_Get(&s->mouseQueue);
         // The test looks at what is left after the byte was taken. From six queued bytes the
         // reads leave 5, 4 and 3, and the deadline is armed at 3. Zero left also arms it.
         if (s->mousePacingDelay != 0 && s->mouseQueue.count % 3 == 0) {
            PS2Ctrl_ArmDeadline(s, &s->mouseDeadline, s->mousePacingDelay, &s->mouseDeadlineActive);
         }
         st &= ~(uint32_t)(PS2_ST_OUTPUT | PS2_ST_AUX);
      }
      break;
   default:
      // An auxiliary bit without an output bit cannot be read in any sensible way.
      // ValidateRestored removes that combination from a checkpoint before the guest can get here.
      Panic("Keyboard controller: status 0x%x shows an auxiliary byte without a byte.\n", st);
   }
   uint8_t byte = s->outputByte;
   // Deadlines were checked at the start of the read, so they are not checked again. While
   // logging, this also avoids a second logged value for the same access.
   PS2Ctrl_UpdateOutput(s, false);
   if (s->keyActivityHooks && s->kbdQueue.count == 0) {
      KeyActivity_QueueDrained();
   }
   return byte;
}

/* ---- checkpoint helpers ---- */

bool
PartialKind(const CheckpointCtx *ctx)
{
   return ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET || ctx->kind == CHECKPOINT_KIND_SNAPSHOT_QUIET2;
}

// Despite the name this carries a whole byte, not a truth value: the output byte, pending command
// codes and sample rates go through it as well.
bool
ItemBool(CheckpointCtx *ctx, const char *name, uint8_t *v)
{
   return Checkpoint_Item8(ctx, name, -1, -1, v);
}

/* A deadline's two items (its flag, then its time); partial checkpoints leave them out. */
void
CheckpointDeadline(CheckpointCtx *ctx, const char *activeName, uint8_t *active,
                   const char *deadlineName, uint64_t *deadline)
{
   if (!PartialKind(ctx)) {
      ItemBool(ctx, activeName, active);
      Checkpoint_Item64(ctx, deadlineName, -1, -1, deadline);
   }
}

void
CheckpointKeyState(CheckpointCtx *ctx, PS2CtrlState *s)
{
   BitSet *set = s->keyState;
   uint32_t bits = set->numBits;
   uint32_t words = set->numWords;
   Checkpoint_Item32(ctx, "keyBits", -1, -1, &bits);
   // On restore the word count comes from the file. If that item is missing, no words are read and
   // the key set stays as it is.
   bool hasWords = Checkpoint_Item32(ctx, "keyWords", -1, -1, &words);
   if (Checkpoint_IsSaving(ctx)) {
      for (uint32_t i = 0; i < set->numWords; i++) {
         Checkpoint_Item32(ctx, "keyWord", (int32_t)i, -1, &set->words[i]);
      }
      return;
   }
   /* The set keeps its own size; words beyond it in the file are not read. */
   uint32_t n = hasWords ? (words < set->numWords ? words : set->numWords) : 0;
   // The smaller of the two sizes is the bound, so a file with more words than this set cannot
   // write past its array.
   for (uint32_t i = 0; i < n; i++) {
      Checkpoint_Item32(ctx, "keyWord", (int32_t)i, -1, &set->words[i]);
   }
}

bool
ValidPendingCtrl(uint8_t c)
{
   return c == 0xA5 || c == 0xD1 || c == 0xD2 || c == 0xD3 || (c >= 0x60 && c <= 0x7F);
}

bool
ValidPendingKbd(uint8_t c)
{
   return c == 0xED || c == 0xF0 || c == 0xF3 || c == 0xFB || c == 0xFC || c == 0xFD;
}

/* Makes restored state one that the next guest access accepts. */
void
ValidateRestored(PS2CtrlState *s)
{
   // WriteData panics on a pending command it does not know, so an unknown one is dropped here and
   // the next data byte goes to a device instead.
   if (s->ctrlDataPending && !ValidPendingCtrl(s->ctrlPendingCommand)) {
      s->ctrlDataPending = 0;
   }
   if (s->kbdParamPending && !ValidPendingKbd(s->kbdPendingCommand)) {
      s->kbdParamPending = 0;
   }
   if (s->auxParamPending && s->auxCmd[2] != 0xE8 && s->auxCmd[2] != 0xF3) {
      s->auxParamPending = 0;
   }
   if (s->resolution > 3) {
      s->resolution = 2;
   }
   uint32_t &st = Status(s);
   if ((st & PS2_ST_OUTPUT) == 0) {
      st &= ~(uint32_t)PS2_ST_AUX;
   }
   if ((st & (PS2_ST_OUTPUT | PS2_ST_AUX)) == PS2_ST_OUTPUT && s->ctrlQueue.count == 0 &&
       s->kbdQueue.count == 0) {
      st &= ~(uint32_t)PS2_ST_OUTPUT;
      Irq_SetLevel(PS2_KBD_LINE, &s->kbdLine, 0);
   }
}

void
ResumeDeadline(PS2CtrlState *s, uint64_t *deadline, uint8_t *active)
{
   if (!*active) {
      return;
   }
   uint64_t now = (uint64_t)Time_NowUs();
   // A deadline that passed while the state was stored is handled at once, through the same route
   // as its timer. One that is still ahead gets a timer for the rest: a deadline of 5000 at time
   // 3000 waits 2000 microseconds.
   if (*deadline <= now) {
      PS2Ctrl_DeadlineExpired(deadline);
   } else {
      Timer_Start(PS2Ctrl_DeadlineExpired, deadline, (int64_t)(*deadline - now), 0, s->lock, 1);
      SetHint(s, false);
   }
}

}  // namespace

// Tells the first read of an announced absolute-device byte from the second. It goes back to 0
// when a 4-byte data access leaves the device no longer wanting the interrupt, and when a
// controller is created.
uint8_t absReadSeen = 0;

/* ---- the state ---- */

PS2CtrlState *
PS2Ctrl_Get(void)
{
   return ps2;
}

bool
PS2Ctrl_Exists(void)
{
   return ps2 != nullptr;
}

// A missing VM object counts as activity, so this is true just for a VM that exists and is powered
// off.
bool
PS2Ctrl_NoGuestActivity(void)
{
   VMMain *vm = Main_GetVMMain();
   return vm != nullptr && vm->runState == MAIN_RUN_POWERED_OFF;
}

uint32_t
PS2Ctrl_Status(const PS2CtrlState *s)
{
   return s->status->value;
}

void
PS2Ctrl_SetStatus(PS2CtrlState *s, uint32_t status)
{
   s->status->value = status;
}

// Shows at most one byte, by setting status bits and signalling the line, and leaves the byte in
// its queue until ReadData takes it. Returns true when something new is shown or, with
// checkDeadlines, when a deadline was active. The callers in the tick depend on that.
bool
PS2Ctrl_UpdateOutput(PS2CtrlState *s, bool checkDeadlines)
{
   bool result = checkDeadlines ? PS2Ctrl_CheckDeadlines(s) : false;
   Device_Synchronize();
   uint32_t &st = Status(s);
   // A byte already announced must be read before another is shown. Replacing the bits here would
   // change the source of a byte that the guest has already been told about.
   if ((st & PS2_ST_OUTPUT) != 0) {
      return result;
   }
   uint8_t cb = s->ram[0];
   if (s->ctrlQueue.count != 0 ||
       (!s->kbdDeadlineActive && (cb & PS2_CB_KBD_OFF) == 0 && s->kbdQueue.count != 0)) {
      st |= PS2_ST_OUTPUT;
      // With the interrupt bit off, the byte is still shown in the status register, and a polling
      // guest can fetch it.
      if ((cb & PS2_CB_KBD_INT) != 0) {
         Irq_SetLevel(PS2_KBD_LINE, &s->kbdLine, 1);
      }
      return true;
   }
   // The absolute device is considered when the mouse has no byte it may give: its port is off,
   // its deadline runs or its queue is empty. A deliverable mouse byte goes first.
   if (s->mouseDeadlineActive || (cb & PS2_CB_AUX_OFF) != 0 || s->mouseQueue.count == 0) {
      if (AbsPointer_WantsInterrupt(s->absPointer)) {
         st |= PS2_ST_OUTPUT | PS2_ST_AUX;
         Irq_Pulse(PS2_AUX_LINE);
         return true;
      }
      return result;
   }
   st |= PS2_ST_OUTPUT | PS2_ST_AUX;
   if ((cb & PS2_CB_AUX_INT) != 0) {
      AbsPointer_NoteRelativeUse(s->absPointer);
      Irq_Pulse(PS2_AUX_LINE);
   }
   return true;
}

// Safe to call repeatedly, as one registration serves until TickStop removes it. The caller must
// make sure that the VM is not powered off.
void
PS2Ctrl_ArmTick(PS2CtrlState *s)
{
   if (PS2Ctrl_NoGuestActivity()) {
      Panic("Keyboard controller: tick armed without guest activity.\n");
   }
   if (!s->tickArmed) {
      s->tickArmed = 1;
      Poll_AddEventCallback(PS2Ctrl_TickCallback, s, true, PS2_TICK_US, s->lock);
   }
}

void
PS2Ctrl_FlushMouse(PS2CtrlState *s)
{
   ByteQueue_Clear(&s->mouseQueue);
   s->reporting = 0;
   uint32_t &st = Status(s);
   // The announced byte has just been cleared from the queue, so its status bits go as well. A
   // shown keyboard or controller byte (0x01) is left alone. The final update can then offer what
   // was waiting behind the mouse.
   if ((st & (PS2_ST_OUTPUT | PS2_ST_AUX)) == (PS2_ST_OUTPUT | PS2_ST_AUX)) {
      st &= ~(uint32_t)(PS2_ST_OUTPUT | PS2_ST_AUX);
   }
   PS2Ctrl_UpdateOutput(s, false);
}

namespace {

/*
 * A port access that the absolute pointer did not take: a 4-byte read
 * reads all ones (the byte below is then the controller's); other widths
 * are checked as byte accesses.
 */
inline void
PortWidthCheck(uint16_t port, uint32_t size, uint32_t direction, uint32_t *v)
{
   // A 4-byte read is prefilled with ones and the caller replaces its low byte, so a data byte of
   // 0xFA reads as 0xFFFFFFFA.
   if (size != 4) {
      IOPort_CheckByteAccess(PS2_DEVICE_NAME, port, size, direction, v);
   } else if ((direction & IOPORT_DIR_READ) != 0) {
      *v = 0xFFFFFFFFu;
   }
}

}  // namespace

int
PS2Ctrl_DataPortAccess(void *context, uint16_t port, uint32_t, uint32_t size,
                       uint32_t direction, void *value)
{
   STATS_MARK(STATS_SET_KBD_DATA);
   PS2CtrlState *s = static_cast<PS2CtrlState *>(context);
   uint32_t *v = static_cast<uint32_t *>(value);
   // A 4-byte access is offered to the absolute pointer first. If it takes the access, neither
   // queue moves, and the announcement is withdrawn here once the device no longer wants the
   // interrupt.
   if (size == 4 && AbsPointer_DataAccess(s->absPointer, (uint16_t)Status(s), 4, direction, v)) {
      if (!AbsPointer_WantsInterrupt(s->absPointer)) {
         Status(s) &= ~(uint32_t)(PS2_ST_OUTPUT | PS2_ST_AUX);
         absReadSeen = 0;
      }
      return 1;
   }
   PortWidthCheck(port, size, direction, v);
   if ((direction & IOPORT_DIR_READ) != 0) {
      *v = (*v & ~0xFFu) | ReadData(s);
   } else {
      WriteData(s, (uint8_t)*v);
   }
   return 1;
}

int
PS2Ctrl_CommandPortAccess(void *context, uint16_t port, uint32_t, uint32_t size,
                          uint32_t direction, void *value)
{
   STATS_MARK(STATS_SET_KBD_COMMAND);
   PS2CtrlState *s = static_cast<PS2CtrlState *>(context);
   uint32_t *v = static_cast<uint32_t *>(value);
   if (size == 4 && AbsPointer_CommandAccess(s->absPointer, (uint16_t)Status(s), 4, direction, v)) {
      PS2Ctrl_UpdateOutput(s, true);
      return 1;
   }
   PortWidthCheck(port, size, direction, v);
   if ((direction & IOPORT_DIR_READ) != 0) {
      // Checking deadlines on a status read lets a polling guest see the next byte as soon as its
      // delay is over, without waiting for the timer.
      PS2Ctrl_UpdateOutput(s, true);
      *v = (*v & ~0xFFu) | (Status(s) & 0xFF);
   } else {
      WriteCommand(s, (uint8_t)*v);
   }
   return 1;
}

void
PS2Ctrl_HostKey(uint16_t code, bool down)
{
   PS2CtrlState *s = InputTarget("key");
   if (s == nullptr) {
      return;
   }
   // GlueKeyHandler tests its own codes before narrowing them. This test covers callers that come
   // here directly.
   if (code > 0x1FF) {
      if (!bigKeyLogged) {
         bigKeyLogged = true;
         Log_Message("Keyboard controller: key code 0x%x is outside the key table; dropped.\n",
                     code);
      }
      return;
   }
   // While recording, the key waits in the ring until PS2Ctrl_InputEvent logs and delivers it.
   // While replaying, live input is dropped, because the keys come from the log.
   if (Recording()) {
      HostInputEvent ev{};
      ev.kind = HOSTINPUT_KEY;
      ev.key.code = code;
      ev.key.down = down ? 1 : 0;
      InputRing_Put(&s->inputRing, &ev);
   } else if (!Replaying()) {
      PS2Kbd_KeyEvent(code, down);
   }
}

void
PS2Ctrl_HostPointer(const HostPointerEvent *event)
{
   PS2CtrlState *s = InputTarget("pointer");
   if (s == nullptr) {
      return;
   }
   if (Recording()) {
      HostInputEvent ev{};
      ev.kind = HOSTINPUT_POINTER;
      // The event is copied into the ring entry, so the caller's structure need not outlive the
      // call.
      ev.pointer = *event;
      InputRing_Put(&s->inputRing, &ev);
   } else if (!Replaying()) {
      PS2Mouse_PointerEvent(event);
   }
}

uint32_t
PS2Ctrl_TakeGuestSettings(PS2GuestSettings *out)
{
   PS2CtrlState *s = ps2;
   if (s == nullptr) {
      *out = PS2GuestSettings{};
      return 0;
   }
   out->leds = s->leds;
   out->mouseRate = s->rates[2];
   // Each step doubles the value: resolution 0 gives 50 and 3 gives 400. The mask keeps the shift
   // within that range.
   out->mouseResolution = 50u << (s->resolution & 3);
   out->hostTypematic = s->hostTypematic != 0;
   out->typematicDelay = s->typematicDelay;
   out->typematicRate = s->typematicRate;
   // The change bits are handed over once and cleared, so a second call without new guest activity
   // returns 0. The settings themselves are filled in either way.
   uint32_t changes = s->guestChanges;
   s->guestChanges = 0;
   return changes;
}

bool
PS2Ctrl_IsAbsPointerActive(void)
{
   return ps2 != nullptr && (AbsPointer_IsActive(ps2->absPointer) || AbsPointerChan_IsActive());
}

void
A20_Set(uint32_t on)
{
   a20Gate = on != 0;
}

uint32_t
A20_Get(void)
{
   return a20Gate;
}

void
System_Reset(uint32_t)
{
   Main_RequestReset();
}

/* ---- checkpoint ---- */

int
PS2Ctrl_Checkpoint(CheckpointCtx *ctx, void *)
{
   PS2CtrlState *s = ps2;
   if (s == nullptr) {
      return CHECKPOINT_FAILED;
   }
   bool saving = Checkpoint_IsSaving(ctx);
   /* 1: the status byte and the pending commands. */
   uint8_t status = (uint8_t)Status(s);
   if (Checkpoint_Item8(ctx, "status", -1, -1, &status) && !saving) {
      Status(s) = status;
   }
   ItemBool(ctx, "outputByte", &s->outputByte);
   ItemBool(ctx, "ctrlDataPending", &s->ctrlDataPending);
   ItemBool(ctx, "ctrlPendingCommand", &s->ctrlPendingCommand);
   ItemBool(ctx, "kbdParamPending", &s->kbdParamPending);
   ItemBool(ctx, "kbdPendingCommand", &s->kbdPendingCommand);
   ItemBool(ctx, "auxWritePending", &s->auxWritePending);
   ItemBool(ctx, "auxParamPending", &s->auxParamPending);
   for (int32_t i = 0; i < 3; i++) {
      Checkpoint_Item8(ctx, "auxCmd", i, -1, &s->auxCmd[i]);
   }
   ItemBool(ctx, "auxPrevRefused", &s->auxPrevRefused);
   ItemBool(ctx, "auxLastRefused", &s->auxLastRefused);
   ItemBool(ctx, "passwordLoaded", &s->passwordLoaded);
   /* 2: the RAM. */
   uint32_t ramSize = PS2_RAM_SIZE;
   // If the size item fails, the bound becomes 0 and no RAM bytes are transferred. The loop is
   // also limited by this controller's own RAM, whatever size the file gives.
   if (!Checkpoint_Item32(ctx, "ramSize", -1, -1, &ramSize)) {
      ramSize = 0;
   }
   for (uint32_t i = 0; i < ramSize && i < PS2_RAM_SIZE; i++) {
      Checkpoint_Item8(ctx, "ram", (int32_t)i, -1, &s->ram[i]);
   }
   /* 3: the keyboard. */
   ByteQueue_Checkpoint(&s->ctrlQueue, ctx, 0);
   ItemBool(ctx, "kbdEnabled", &s->kbdEnabled);
   ItemBool(ctx, "leds", &s->leds);
   ItemBool(ctx, "typematic", &s->typematicByte);
   CheckpointKeyState(ctx, s);
   ItemBool(ctx, "numLock", &s->numLock);
   ByteQueue_Checkpoint(&s->kbdQueue, ctx, 1);
   /* 4: the keyboard's deadline, except in partial checkpoints. */
   CheckpointDeadline(ctx, "kbdDeadlineActive", &s->kbdDeadlineActive, "kbdDeadline",
                      &s->kbdDeadline);
   /* 5: the mouse. */
   ItemBool(ctx, "reporting", &s->reporting);
   ItemBool(ctx, "wheelMode", &s->wheelMode);
   ItemBool(ctx, "scaling", &s->scaling);
   ItemBool(ctx, "resolution", &s->resolution);
   // The array runs from oldest at 0 to current at 2, while the items go previous, oldest,
   // current. The names and their order belong to the checkpoint's layout, so keep the pairs as
   // they are.
   ItemBool(ctx, "ratePrevious", &s->rates[1]);
   ItemBool(ctx, "rateOldest", &s->rates[0]);
   ItemBool(ctx, "rateCurrent", &s->rates[2]);
   ItemBool(ctx, "motionPending", &s->motionPending);
   for (int32_t i = 0; i < 5; i++) {
      Checkpoint_Item32(ctx, "pending", i, -1, &s->pending[i]);
   }
   ItemBool(ctx, "pendingButtons", &s->pendingButtons);
   ByteQueue_Checkpoint(&s->mouseQueue, ctx, 2);
   /* 6: the mouse's deadline, except in partial checkpoints. */
   CheckpointDeadline(ctx, "mouseDeadlineActive", &s->mouseDeadlineActive, "mouseDeadline",
                      &s->mouseDeadline);
   /* 7: the last buttons and line 1. */
   ItemBool(ctx, "lastButtons", &s->lastButtons);
   uint32_t level = s->kbdLine.level;
   if (Checkpoint_Item32(ctx, "line1", -1, -1, &level) && !saving) {
      s->kbdLine.level = level != 0;
   }
   // The restored fields are repaired before the deadlines resume, since an expired one may run
   // UpdateOutput at once. The keyboard and mouse settings are then applied again from the
   // restored values, and the change bits make the next TakeGuestSettings report the LEDs and the
   // typematic setting.
   if (!saving) {
      ValidateRestored(s);
      /* 8: what follows from the restored state. */
      PS2Ctrl_ArmTick(s);
      ResumeDeadline(s, &s->kbdDeadline, &s->kbdDeadlineActive);
      ResumeDeadline(s, &s->mouseDeadline, &s->mouseDeadlineActive);
      s->guestChanges |= PS2_CHANGE_LEDS | PS2_CHANGE_TYPEMATIC;
      PS2Kbd_SetTypematic(s->typematicByte, s);
      PS2Mouse_SetRateResolution(s->resolution, s->rates[2], s);
   }
   /* 9: the absolute pointing device. */
   bool ok = s->absPointer == nullptr || AbsPointer_Checkpoint(ctx, s->absPointer);
   // This repair has to wait for the absolute pointer's own restore, because its answer decides
   // whether 0x21 with an empty mouse queue still stands for something.
   if (!saving) {
      uint32_t &st = Status(s);
      if ((st & (PS2_ST_OUTPUT | PS2_ST_AUX)) == (PS2_ST_OUTPUT | PS2_ST_AUX) &&
          s->mouseQueue.count == 0 && !AbsPointer_WantsInterrupt(s->absPointer)) {
         st &= ~(uint32_t)(PS2_ST_OUTPUT | PS2_ST_AUX);
      }
   }
   return ok ? CHECKPOINT_DONE : CHECKPOINT_FAILED;
}

int
PS2Ctrl_CheckpointPhase(CheckpointCtx *ctx, void *)
{
   PS2CtrlState *s = ps2;
   if (s == nullptr) {
      return CHECKPOINT_DONE;
   }
   UserRecMutex_Lock(s->lock);
   // Host input is blocked in the prepare phase and allowed again by a call for any other phase.
   s->inputBlocked = ctx->phase == CHECKPOINT_PHASE_PREPARE;
   if (Recording() || Replaying()) {
      SetHint(s, false);
   }
   UserRecMutex_Unlock(s->lock);
   return CHECKPOINT_DONE;
}

/* ---- creation and teardown ---- */

bool
PS2Ctrl_Init(void)
{
   PS2CtrlState *s = static_cast<PS2CtrlState *>(calloc(1, sizeof *s));
   if (s == nullptr) {
      Log_Warning("Keyboard controller: no memory for the controller.\n");
      return false;
   }
   s->lock = Main_GetPollLock();
   s->absPointer = AbsPointer_Create(s);
   if (s->absPointer == nullptr) {
      free(s);
      return false;
   }
   s->keyState = BitSet_Alloc(PS2_KEY_BITS);
   s->status = SharedArea_Alloc(513, 255, 0);
   // Either allocation may have failed, so everything made so far is released together. Nothing
   // has been registered yet, which is why no unregistering is needed on this path.
   if (s->keyState == nullptr || s->status == nullptr) {
      SharedArea_FreeCell(s->status);
      free(s->keyState);
      free(s->absPointer);
      free(s);
      return false;
   }
   VMMain *vm = Main_GetVMMain();
   // Zero and negative settings become 0, which ReadData takes as no pacing. The mouse's delay
   // below follows the same rule.
   int32_t kbdPacing = Config_GetLongGuestDefault(vm, PS2_SETTING_KBD_PACING, 0);
   s->kbdPacingDelay = kbdPacing > 0 ? (uint32_t)kbdPacing : 0;
   int32_t minTypematic = Config_GetLong(0, PS2_SETTING_MIN_TYPEMATIC);
   s->minTypematicDelay = minTypematic > 0 ? (uint32_t)minTypematic : 0;
   s->hostTypematic = Config_GetBool(true, PS2_SETTING_HOST_TYPEMATIC);
   s->sendImmediately = Config_GetBool(false, PS2_SETTING_SEND_IMMEDIATELY);
   s->motionScale = Config_GetDouble(1.0, PS2_SETTING_MOTION_SCALE);
   int32_t mousePacing = Config_GetLongGuestDefault(vm, PS2_SETTING_MOUSE_PACING, 0);
   s->mousePacingDelay = mousePacing > 0 ? (uint32_t)mousePacing : 0;
   s->wheelDetectionOff = Config_GetBoolGuestDefault(vm, PS2_SETTING_NO_WHEEL, false);
   s->keyActivityHooks = Config_GetBoolGuestDefault(vm, PS2_SETTING_KEY_ACTIVITY, false);

   s->status->value = PS2_ST_UNLOCKED;
   s->status->flags = PS2_HINT_NO_DEADLINE;
   ByteQueue_Init(&s->ctrlQueue, "controller");
   s->ram[0] = 0x74;
   s->kbdLine = IrqState{0, nullptr};
   // Each queue is initialised before the reset of the device that uses it.
   ByteQueue_Init(&s->kbdQueue, "keyboard");
   PS2Kbd_Reset(s);
   ByteQueue_Init(&s->mouseQueue, "mouse");
   PS2Mouse_Reset(s);
   s->tickArmed = 0;
   ps2 = s;
   absReadSeen = 0;
   if (Main_GetVMDevices() != nullptr) {
      Main_GetVMDevices()->kbdCtrl = s;
   }

   s->desc.name = PS2_DEVICE_NAME;
   s->desc.lock = s->lock;
   s->desc.remove = PS2Ctrl_Teardown;
   s->desc.checkpoint.checkpoint = PS2Ctrl_Checkpoint;
   s->desc.checkpoint.phase = PS2Ctrl_CheckpointPhase;
   s->desc.moduleData = s;
   s->desc.checkpointSize = sizeof *s;
   IOPort_Register(PS2_DATA_PORT, PS2Ctrl_DataPortAccess, s, PS2_DEVICE_NAME, 0, nullptr,
                   s->lock);
   IOPort_RegisterShared(s->status, PS2_COMMAND_PORT, PS2Ctrl_CommandPortAccess, s,
                         PS2_DEVICE_NAME, 0, s->lock);
   s->tickEvent = ReplayEvent_Create("keyboardController.tick");
   ReplayEvent_SetHandler(s->tickEvent, TickEvent, s);
   s->deadlineEvent = ReplayEvent_Create("keyboardController.deadline");
   ReplayEvent_SetHandler(s->deadlineEvent, DeadlineEvent, s);
   ReplayEvent *ringEvent = ReplayEvent_Create("keyboardController.input");
   ReplayEvent_SetHandler(ringEvent, PS2Ctrl_InputEvent, s);
   PS2Ctrl_InitInputRing(&s->inputRing, ringEvent);
   s->replayStream = ReplayLog_OpenStream("keyboardController");
   Device_Register(&s->desc);
   KbdController_SetHandler(GlueKeyHandler);
   return true;
}

void
PS2Ctrl_Teardown(DeviceDesc *desc)
{
   PS2CtrlState *s = static_cast<PS2CtrlState *>(desc->moduleData);
   if (s == nullptr) {
      return;
   }
   // The setter returns the previous handler, so the current one is found by swapping in null and
   // is put back if it is not ours.
   KbdControllerKeyFn old = KbdController_SetHandler(nullptr);
   if (old != GlueKeyHandler) {
      /* Another handler had replaced ours: leave it in place. */
      KbdController_SetHandler(old);
   }
   // The tick and both deadline timers are stopped before the status cell and the queues' record
   // are freed, since their callbacks use both.
   TickStop(s);
   Timer_Cancel(PS2Ctrl_DeadlineExpired, &s->kbdDeadline, 0);
   Timer_Cancel(PS2Ctrl_DeadlineExpired, &s->mouseDeadline, 0);
   IOPort_Unregister(PS2_DATA_PORT, 1);
   IOPort_UnregisterShared(PS2_COMMAND_PORT, s->status);
   SharedArea_FreeCell(s->status);
   s->status = nullptr;
   ReplayEvent_Destroy(s->tickEvent);
   ReplayEvent_Destroy(s->deadlineEvent);
   ReplayEvent_Destroy(s->inputRing.event);
   ReplayLog_CloseStream(s->replayStream);
   free(s->absPointer);
   free(s->keyState);
   InputRing_Free(&s->inputRing);
   // The global pointers are cleared just when they still name this controller, so another one
   // that has taken its place is not lost.
   if (ps2 == s) {
      ps2 = nullptr;
   }
   if (Main_GetVMDevices() != nullptr && Main_GetVMDevices()->kbdCtrl == s) {
      Main_GetVMDevices()->kbdCtrl = nullptr;
   }
   // The descriptor is a member of the controller record, so its cleanup has to come before the
   // record is freed.
   Device_Cleanup(desc);
   free(s);
}
