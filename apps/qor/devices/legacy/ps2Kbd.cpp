/*
 * ps2Kbd.cpp --
 *
 *    The PS/2 keyboard behind the keyboard controller: its command set on
 *    data-port writes, the LED and typematic values handed to the host,
 *    and the translation of host keys into scan code set 1 (command byte
 *    bit 6) or set 2 bytes, with the extra shifts a keyboard sends around
 *    the gray navigation keys, Print Screen and keypad slash, and the
 *    Pause/Break and SysRq cases. The keyboard never repeats keys itself:
 *    the host's auto-repeat, set from the guest's typematic values, does.
 */
#include <cstring>

#include "misc/panic.h"
#include "qor/devices/legacy/kbdCtrlInt.h"
#include "qor/devices/legacy/keyActivity.h"
#include "qor/devices/legacy/keyRows.h"

namespace {

enum : uint16_t {
   KEY_PAUSE = 0x100,
   KEY_LCTRL = 0x1D,
   KEY_RCTRL = 0x11D,
   KEY_LSHIFT = 0x2A,
   KEY_RSHIFT = 0x36,
   KEY_LALT = 0x38,
   KEY_RALT = 0x138,
   KEY_NUMLOCK = 0x45,
   KEY_SYSRQ = 0x54,
   KEY_KP_DIVIDE = 0x135,
   KEY_PRINT = 0x137,
   KEY_BREAK = 0x146,
   KEY_LEXTRA = 0x12A,
   KEY_REXTRA = 0x136,
   KEY_BUFFER = 128,
};

/* The set 2 table, derived from the key rows once. */
struct Set2Table {
   uint16_t code[PS2_KEY_BITS] = {};
   Set2Table()
   {
      for (const KeyRow &row : kKeyRows) {
         code[row.keyCode] = row.set2Code;
      }
   }
};

const Set2Table &
Table(void)
{
   static const Set2Table table;
   return table;
}

bool
IsNavigation(uint16_t code)
{
   return (code >= 0x147 && code <= 0x149) || code == 0x14B || code == 0x14D ||
          (code >= 0x14F && code <= 0x153);
}

bool
KeyDown(const PS2CtrlState *s, uint16_t code)
{
   return (s->keyState->words[code / 32] >> (code % 32) & 1) != 0;
}

void
SetKey(PS2CtrlState *s, uint16_t code, bool down)
{
   uint32_t bit = 1u << (code % 32);
   if (down) {
      s->keyState->words[code / 32] |= bit;
   } else {
      s->keyState->words[code / 32] &= ~bit;
   }
}

/* The bytes being built for one key event. */
struct KeyBytes {
   uint8_t b[KEY_BUFFER];
   uint32_t n = 0;
};

void
EmitExtraShift(PS2CtrlState *s, KeyBytes &out, uint16_t which, bool press)
{
   if ((s->ram[0] & PS2_CB_TRANSLATE) != 0) {
      out.b[out.n++] = 0xE0;
      uint8_t make = which == KEY_LEXTRA ? 0x2A : 0x36;
      out.b[out.n++] = press ? make : (uint8_t)(make | 0x80);
      return;
   }
   uint16_t t = Table().code[which];
   if (t == 0) {
      return;
   }
   if ((t & 0x100) != 0) {
      out.b[out.n++] = 0xE0;
   }
   if (!press) {
      out.b[out.n++] = 0xF0;
   }
   out.b[out.n++] = (uint8_t)t;
}

void
ExtraOn(PS2CtrlState *s, KeyBytes &out, uint16_t which)
{
   SetKey(s, which, true);
   EmitExtraShift(s, out, which, true);
}

void
ExtraOff(PS2CtrlState *s, KeyBytes &out, uint16_t which)
{
   SetKey(s, which, false);
   EmitExtraShift(s, out, which, false);
}

/* The extra shifts follow the physical shifts again. */
void
Resync(PS2CtrlState *s, KeyBytes &out)
{
   if (KeyDown(s, KEY_LSHIFT) && !KeyDown(s, KEY_LEXTRA)) {
      ExtraOn(s, out, KEY_LEXTRA);
   }
   if (KeyDown(s, KEY_RSHIFT) && !KeyDown(s, KEY_REXTRA)) {
      ExtraOn(s, out, KEY_REXTRA);
   }
   if (!KeyDown(s, KEY_RSHIFT) && KeyDown(s, KEY_REXTRA)) {
      ExtraOff(s, out, KEY_REXTRA);
   }
   if (!KeyDown(s, KEY_LSHIFT) && KeyDown(s, KEY_LEXTRA)) {
      ExtraOff(s, out, KEY_LEXTRA);
   }
}

void
ReleaseExtras(PS2CtrlState *s, KeyBytes &out)
{
   if (KeyDown(s, KEY_REXTRA)) {
      ExtraOff(s, out, KEY_REXTRA);
   }
   if (KeyDown(s, KEY_LEXTRA)) {
      ExtraOff(s, out, KEY_LEXTRA);
   }
}

}  // namespace

uint16_t
PS2Kbd_Set2Code(uint16_t code)
{
   return code < PS2_KEY_BITS ? Table().code[code] : 0;
}

uint32_t
PS2Kbd_TypematicRate(uint8_t code)
{
   uint32_t t = code & 0x1F;
   return (uint32_t)((uint64_t)(8 + (t & 7)) * (1u << ((t >> 3) & 3)) * 1000000 / 240);
}

void
PS2Kbd_SetTypematic(uint8_t t, PS2CtrlState *s)
{
   s->typematicByte = t;
   s->typematicDelay = (((uint32_t)t >> 5 & 3) + 1) * 250000;
   if (s->typematicDelay < s->minTypematicDelay) {
      s->typematicDelay = s->minTypematicDelay;
   }
   s->typematicRate = PS2Kbd_TypematicRate(t & 0x1F);
   s->guestChanges |= PS2_CHANGE_TYPEMATIC;
}

void
PS2Kbd_Reset(PS2CtrlState *s)
{
   s->kbdParamPending = 0;
   s->kbdEnabled = 1;
   s->leds = 0;
   s->guestChanges |= PS2_CHANGE_LEDS;
   PS2Kbd_SetTypematic(0x2B, s);
   ByteQueue_Clear(&s->kbdQueue);
}

void
PS2Kbd_Write(PS2CtrlState *s, uint8_t v)
{
   ByteQueue *q = &s->kbdQueue;
   if (s->kbdParamPending) {
      s->kbdParamPending = 0;
      ByteQueue_Put(q, 0xFA);
      switch (s->kbdPendingCommand) {
      case 0xED:
         s->leds = v;
         s->guestChanges |= PS2_CHANGE_LEDS;
         break;
      case 0xF3:
         PS2Kbd_SetTypematic(v, s);
         break;
      case 0xF0:
      case 0xFB:
      case 0xFC:
      case 0xFD:
         /* The scan code set stays the one the command byte chooses. */
         break;
      default:
         Panic("Keyboard: parameter for command 0x%x.\n", s->kbdPendingCommand);
      }
      return;
   }
   uint32_t held = q->count;
   if ((v >= 0xF4 && v <= 0xFD) || v == 0xFF) {
      ByteQueue_Clear(q);
      held = 0;
   }
   if (v != 0xEE && v != 0xFE) {
      ByteQueue_Put(q, 0xFA);
   }
   if (v == 0xF5 || v == 0xF6 || v == 0xFF) {
      s->leds = 0;
      s->guestChanges |= PS2_CHANGE_LEDS;
      PS2Kbd_SetTypematic(0x2B, s);
   }
   switch (v) {
   case 0xED:
   case 0xF0:
   case 0xF3:
   case 0xFB:
   case 0xFC:
   case 0xFD:
      s->kbdParamPending = 1;
      s->kbdPendingCommand = v;
      break;
   case 0xEE:
      ByteQueue_Put(q, 0xEE);
      break;
   case 0xF2: {
      static const uint8_t id[2] = {0xAB, 0x41};
      ByteQueue_PutBytes(q, id, sizeof id);
      break;
   }
   case 0xF4:
      s->kbdEnabled = 1;
      break;
   case 0xF5:
      s->kbdEnabled = 0;
      break;
   case 0xFE:
      ByteQueue_Put(q, 0x01);
      break;
   case 0xFF:
      ByteQueue_Put(q, 0xAA);
      break;
   default:
      break;
   }
   /* The replies come out before the key bytes that were already queued. */
   if (held > 0 && q->count > held) {
      for (uint32_t i = 0; i < held; i++) {
         ByteQueue_Put(q, ByteQueue_Get(q));
      }
   }
}

uint32_t
PS2Kbd_EmitKey(uint8_t *buffer, uint32_t position, uint16_t code, bool down, PS2CtrlState *s)
{
   uint32_t n = position;
   if (code == 0) {
      return n;
   }
   if ((s->ram[0] & PS2_CB_TRANSLATE) != 0) {
      if (code == KEY_PAUSE) {
         buffer[n++] = 0xE1;
         buffer[n++] = down ? 0x1D : 0x9D;
         buffer[n++] = down ? 0x45 : 0xC5;
         return n;
      }
      if ((code & 0x100) != 0) {
         buffer[n++] = 0xE0;
      }
      buffer[n++] = (uint8_t)((code & 0x7F) | (down ? 0 : 0x80));
      return n;
   }
   if (code == KEY_PAUSE) {
      buffer[n++] = 0xE1;
      if (!down) {
         buffer[n++] = 0xF0;
      }
      buffer[n++] = 0x14;
      if (!down) {
         buffer[n++] = 0xF0;
      }
      buffer[n++] = 0x77;
      return n;
   }
   uint16_t t = PS2Kbd_Set2Code(code);
   if (t == 0) {
      return n;
   }
   if ((t & 0x100) != 0) {
      buffer[n++] = 0xE0;
   }
   if (!down) {
      buffer[n++] = 0xF0;
   }
   buffer[n++] = (uint8_t)t;
   return n;
}

void
PS2Kbd_KeyEvent(uint16_t code, bool down)
{
   PS2CtrlState *s = PS2Ctrl_Get();
   if (s == nullptr || code >= PS2_KEY_BITS) {
      return;
   }
   PS2Ctrl_ArmTick(s);
   KeyBytes out;
   if (!down) {
      if (s->keyActivityHooks) {
         KeyActivity_KeyReleased(30000, 0, 1, 5000000, 0);
      }
   } else {
      Resync(s, out);
      if (code == KEY_KP_DIVIDE) {
         ReleaseExtras(s, out);
      } else if (code == KEY_PRINT) {
         if (!KeyDown(s, KEY_LALT) && !KeyDown(s, KEY_RALT) && !KeyDown(s, KEY_LEXTRA) &&
             !KeyDown(s, KEY_REXTRA) && !KeyDown(s, KEY_LCTRL) && !KeyDown(s, KEY_RCTRL)) {
            ExtraOn(s, out, KEY_LEXTRA);
         }
      } else if (IsNavigation(code)) {
         if (!s->numLock) {
            ReleaseExtras(s, out);
         } else if (!KeyDown(s, KEY_LEXTRA) && !KeyDown(s, KEY_REXTRA)) {
            ExtraOn(s, out, KEY_LEXTRA);
         }
      }
   }
   if (code == KEY_PRINT && (KeyDown(s, KEY_LALT) || KeyDown(s, KEY_RALT))) {
      code = KEY_SYSRQ;
   } else if (code == KEY_PAUSE && (KeyDown(s, KEY_LCTRL) || KeyDown(s, KEY_RCTRL))) {
      code = KEY_BREAK;
   }
   out.n = PS2Kbd_EmitKey(out.b, out.n, code, down, s);
   if (code != 0) {
      SetKey(s, code, down);
   }
   if (code == KEY_LSHIFT) {
      SetKey(s, KEY_LEXTRA, down);
   } else if (code == KEY_RSHIFT) {
      SetKey(s, KEY_REXTRA, down);
   } else if (code == KEY_NUMLOCK) {
      if (down) {
         s->numLock = !s->numLock;
      }
   } else if (!down && (code == KEY_KP_DIVIDE || code == KEY_PRINT || IsNavigation(code))) {
      Resync(s, out);
   }
   if (s->kbdEnabled && out.n > 0 && ByteQueue_PutBytes(&s->kbdQueue, out.b, out.n)) {
      PS2Ctrl_UpdateOutput(s, true);
   }
}
