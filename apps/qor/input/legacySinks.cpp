/*
 * legacySinks.cpp --
 *
 *    The legacy pointer and keyboard sinks (see legacySinks.h).
 */
#include "qor/input/legacySinks.h"

#include "log/log.h"
#include "misc/panic.h"
#include "qor/input/hidInputInt.h"
#include "qor/input/hidUsage.h"
#include "qor/input/screenView.h"

namespace {

// A repeat is neither pressed nor held, so it never counts as down and is never cancelled against
// the previous report.
bool
Down(const HidEvent *e)
{
   return e->kind == HID_EVENT_PRESSED || e->kind == HID_EVENT_HELD;
}

// A usage keeps its id in the high 16 bits and its page in the low 16, so both halves are tested:
// on the keyboard page id 0xE1 is a modifier and id 0x04 is not.
bool
IsModifier(uint32_t usage)
{
   uint32_t id = usage >> 16;
   return (usage & 0xFFFF) == HID_PAGE_KEYBOARD && id >= 0xE0 && id <= 0xE7;
}

// A usage that maps to scan code 0 is dropped without calling the hook. The vendor page warning
// does not end the function; the lookup below still decides.
void
SendKey(KeySinkState *state, const HidEvent *e, int pressed)
{
   if ((e->usage & 0xFFFF) == HID_PAGE_VENDOR_KEYS) {
      Log_Warning("HID: key usage 0x%x of the vendor page has no scan code.\n", e->usage >> 16);
   }
   uint16_t scan = HidInput_UsageToScan(e->usage);
   if (scan != 0) {
      state->key(scan, pressed);
   }
}

}  // namespace

void
LegacyPointer_Deliver(const LegacyPointerHook *hook, PoolList *events)
{
   // Starting from zero makes a button that is absent from the report read as up.
   PointerState state = {};
   int32_t viewId = -1;
   int32_t desktopScreen = -1;
   bool desktopMode = false;
   bool absolute = false;
   Point position = {};
   HidEvents_Filter(events, [&](HidEvent *e) {
      switch (e->kind) {
      case HID_EVENT_PRESSED:
      case HID_EVENT_HELD:
         switch (e->usage) {
         case HID_USAGE_BUTTON_1:
            state.left = 1;
            return true;
         case HID_USAGE_BUTTON_3:
            state.middle = 1;
            return true;
         case HID_USAGE_BUTTON_2:
            state.right = 1;
            return true;
         case HID_USAGE_BUTTON_4:
            state.button4 = 1;
            return true;
         case HID_USAGE_BUTTON_5:
            state.button5 = 1;
            return true;
         default:
            return false;
         }
      case HID_EVENT_RELATIVE:
         if (e->usage == HID_USAGE_X) {
            // Assigned, not summed: with two X movements in one report the later one counts.
            state.dx = e->value;
            return true;
         }
         if (e->usage == HID_USAGE_Y) {
            state.dy = e->value;
            return true;
         }
         return false;
      case HID_EVENT_ABSOLUTE:
         if (e->usage != HID_USAGE_X && e->usage != HID_USAGE_Y) {
            return false;
         }
         absolute = true;
         // Each position event carries its own flag, but one flagged event is enough to make the
         // whole position a desktop one.
         if ((e->flags & HID_FLAG_DESKTOP) != 0) {
            desktopScreen = e->screenId;
            desktopMode = true;
         } else {
            viewId = e->screenId;
         }
         (e->usage == HID_USAGE_X ? position.x : position.y) = e->value;
         return true;
      case HID_EVENT_WHEEL:
         if (e->usage == HID_USAGE_WHEEL) {
            // The sign flips on the way to the device: a wheel value of 1 is delivered as -1.
            state.wheel = -e->value;
            return true;
         }
         return false;
      default:
         return false;
      }
   });
   if (absolute) {
      state.absolute = 1;
      if (desktopMode) {
         if (desktopScreen != -1) {
            Panic("HID: a desktop pointer position on screen %d.\n", desktopScreen);
         }
      } else {
         // The point goes from view to screen to desktop, and the last step overwrites position
         // with the desktop point that is normalized below. The early return comes after the
         // filter has run, so the buttons and movements of that report are already removed and are
         // lost with it.
         GuestScreen screen;
         Point onScreen;
         /*
          * A view onto a screen outside the desktop maps, but has no
          * desktop position: like a failed mapping, nothing is delivered.
          */
         if (!View_MapToScreen(viewId, position, &screen, &onScreen) ||
             !Screen_ToDesktop(&screen, onScreen, &position)) {
            return;
         }
      }
      // Desktop pixels are scaled over the box of the whole desktop. In a box 1000 wide, x = 999
      // gives (999 * 0xFFFF + 0x7FFF) / 1000 = 65502.
      Rect box;
      Topology_GetDesktopBox(&box);
      Point normalized = {};
      (void)Point_ToNormalized(position, &box, true, &normalized);
      state.x = normalized.x;
      state.y = normalized.y;
   }
   hook->deliver(&state);
}

// The pool is borrowed and must outlive the sink, since each delivery takes nodes from it.
void
LegacyKeyboard_Init(KeySinkState *state, void (*key)(uint16_t scanCode, int pressed), Pool *pool)
{
   state->key = key;
   state->word = 0;
   state->pool = pool;
   PoolList_Init(&state->previous, pool);
}

// Returns the nodes to the pool, so it must run before the pool is destroyed. Keys still down get
// no release here.
void
LegacyKeyboard_Exit(KeySinkState *state)
{
   PoolList_Clear(&state->previous);
}

// Works in three passes: cancel the keys down in both reports, release what is left of the
// previous one, then press what is left of the new one. With previous {Shift, A} and new {Shift,
// B}, Shift cancels out, A is released and B is pressed.
void
LegacyKeyboard_Deliver(KeySinkState *state, const PoolList *events)
{
   PoolList report;
   PoolList_Init(&report, state->pool);
   (void)PoolList_CopyFrom(&report, events, state->pool);

   /* Keys down in both reports stay down: nothing is sent for them. */
   HidEvents_Filter(&report, [state](HidEvent *e) {
      if (!Down(e)) {
         return false;
      }
      bool found = false;
      HidEvents_Filter(&state->previous, [&](HidEvent *old) {
         // The found test lets one old event cancel only one new event, so a usage listed twice in
         // the new report is still pressed once more.
         if (!found && Down(old) && old->usage == e->usage) {
            found = true;
            return true;
         }
         return false;
      });
      return found;
   });
   /* Releases: the other keys first, then the modifiers they were typed with. */
   HidEvents_Filter(&state->previous, [state](HidEvent *e) {
      // Repeats are skipped because the key's own down event accounts for its release; sending
      // both would release it twice.
      if (e->kind == HID_EVENT_END || e->kind == HID_EVENT_REPEAT || IsModifier(e->usage)) {
         return false;
      }
      SendKey(state, e, 0);
      return true;
   });
   // The pass above removed every other key, so only modifiers are released here.
   for (PoolNode *n = state->previous.head; n != nullptr; n = n->next) {
      const HidEvent *e = HidEventOf(n);
      if (e->kind != HID_EVENT_END && e->kind != HID_EVENT_REPEAT) {
         SendKey(state, e, 0);
      }
   }
   for (PoolNode *n = report.head; n != nullptr; n = n->next) {
      const HidEvent *e = HidEventOf(n);
      // Repeats pass this test, so a key held down is pressed again with no release in between.
      if (e->kind != HID_EVENT_END) {
         SendKey(state, e, 1);
      }
   }
   // The next comparison needs the full set of keys down. The filtered copy has lost those that
   // were already down, so the baseline is taken from events instead.
   PoolList_Clear(&report);
   (void)PoolList_CopyFrom(&state->previous, events, state->pool);
}
