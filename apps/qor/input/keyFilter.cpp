/*
 * keyFilter.cpp --
 *
 *    The keyboard filter of the host key path (see keyFilter.h). The
 *    tables are small vectors searched in order; the first binding that
 *    matches wins, the release combination before the hot keys before the
 *    translations.
 */
#include "qor/input/keyFilter.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "qor/input/hidUsage.h"
#include "qor/devices/legacy/keyRows.h"

namespace {

struct Translation {
   int handle;
   uint32_t combination;
   uint32_t inKey;
   uint32_t word;
   uint8_t outMods;
   uint32_t outKey;
};

struct HotKey {
   int handle;
   uint32_t combination;
   uint32_t key;
   uint32_t word;
   KeyFilterActionFn fn;
   uint32_t data;
};

/* A key the filter took over: swallowed, or the translation sent in its place. */
struct Taken {
   uint32_t usage;
   bool translated;        // false: swallowed
   uint8_t modsReleased;   // the held modifiers the translation let go of
   uint8_t modsPressed;    // the output modifiers it pressed
   uint32_t outKey;
};

struct Filter {
   std::unordered_map<uint32_t, uint32_t> remap;
   std::vector<Translation> translations;
   std::vector<HotKey> hotKeys;
   bool releaseSet = false;
   uint32_t releaseCombo = 0;
   uint32_t releaseKey = 0;
   void (*releaseAction)(void) = nullptr;
   uint8_t heldMask = 0;
   uint8_t modifierMask = 0;
   uint8_t down = 0;            // modifier keys down as seen through the filter
   bool hotKeysEnabled = true;
   bool defaults = false;
   int nextHandle = 1;
   std::vector<Taken> taken;
};
Filter f;

/* The four pairs: left bit, right bit, in condition-byte order (Ctrl, Shift, Alt, GUI). */
const uint8_t kPairs[4][2] = {
   {KEYMOD_LCTRL, KEYMOD_RCTRL},
   {KEYMOD_LSHIFT, KEYMOD_RSHIFT},
   {KEYMOD_LALT, KEYMOD_RALT},
   {KEYMOD_LGUI, KEYMOD_RGUI},
};

bool
ComboMatches(uint32_t combination, uint8_t held)
{
   uint8_t bytes[4] = {(uint8_t)combination, (uint8_t)(combination >> 8),
                       (uint8_t)(combination >> 16), (uint8_t)(combination >> 24)};
   return HotKey_ModifiersMatch(bytes, held);
}

uint8_t
MatchState(void)
{
   return (uint8_t)((f.down & f.heldMask) | f.modifierMask);
}

void
Emit(KeyFilterEmitFn emit, void *data, uint32_t usage, bool pressed)
{
   uint16_t scan = HidInput_UsageToScan(usage);
   if (scan == 0) {
      return;
   }
   KeyStroke s = {scan, (uint8_t)(pressed ? 1 : 0)};
   emit(&s, data);
}

void
EmitMods(KeyFilterEmitFn emit, void *data, uint8_t mods, bool pressed)
{
   for (uint32_t bit = 0; bit < 8; bit++) {
      if ((mods & (1u << bit)) != 0) {
         Emit(emit, data, HidUsage_Make(HID_PAGE_KEYBOARD, (uint16_t)(0xE0 + bit)), pressed);
      }
   }
}

std::vector<Taken>::iterator
FindTaken(uint32_t usage)
{
   return std::find_if(f.taken.begin(), f.taken.end(),
                       [usage](const Taken &t) { return t.usage == usage; });
}

}  // namespace

bool
HotKey_ModifiersMatch(const uint8_t combination[4], uint8_t held)
{
   for (int i = 0; i < 4; i++) {
      uint8_t c = combination[i];
      bool l = (held & kPairs[i][0]) != 0;
      bool r = (held & kPairs[i][1]) != 0;
      auto side = [c](int ignoreBit, int downBit, bool isDown) {
         return (c & (1u << ignoreBit)) != 0 || (((c >> downBit) & 1u) != 0) == isDown;
      };
      bool straight = side(1, 0, l) && side(3, 2, r);
      bool swapped = (c & 0x10) != 0 && side(1, 0, r) && side(3, 2, l);
      if (!straight && !swapped) {
         return false;
      }
   }
   return true;
}

uint8_t
KeyFilter_ModifierBit(uint32_t usage)
{
   if ((usage & 0xFFFF) != HID_PAGE_KEYBOARD) {
      return 0;
   }
   uint32_t id = usage >> 16;
   return id >= 0xE0 && id <= 0xE7 ? (uint8_t)(1u << (id - 0xE0)) : 0;
}

void
KeyFilter_Reset(void)
{
   void (*action)(void) = f.releaseAction;
   f = Filter{};
   f.releaseAction = action;
}

void
KeyFilter_SetRemap(uint32_t context, uint32_t from, uint32_t to)
{
   (void)context;
   if (from == to) {
      f.remap.erase(from);
   } else {
      f.remap[from] = to;
   }
}

uint32_t
KeyFilter_Remap(uint32_t usage)
{
   auto it = f.remap.find(usage);
   return it == f.remap.end() ? usage : it->second;
}

int
KeyFilter_AddTranslation(uint32_t combination, uint32_t inKey, uint32_t word, uint8_t outMods,
                         uint32_t outKey)
{
   int h = f.nextHandle++;
   f.translations.push_back({h, combination, inKey, word, outMods, outKey});
   return h;
}

void
KeyFilter_RemoveTranslation(int handle)
{
   std::erase_if(f.translations, [handle](const Translation &t) { return t.handle == handle; });
}

int
KeyFilter_AddHotKey(uint32_t combination, uint32_t key, uint32_t word, KeyFilterActionFn fn,
                    uint32_t data)
{
   int h = f.nextHandle++;
   f.hotKeys.push_back({h, combination, key, word, fn, data});
   return h;
}

void
KeyFilter_RemoveHotKey(int handle)
{
   std::erase_if(f.hotKeys, [handle](const HotKey &k) { return k.handle == handle; });
}

int
KeyFilter_CountTranslations(void)
{
   return (int)f.translations.size();
}

int
KeyFilter_CountHotKeys(void)
{
   return (int)f.hotKeys.size();
}

void
KeyFilter_SetReleaseCombo(bool enabled, uint32_t combination, uint32_t key)
{
   f.releaseSet = enabled;
   f.releaseCombo = enabled ? combination : 0;
   f.releaseKey = enabled ? key : 0;
}

bool
KeyFilter_GetReleaseCombo(uint32_t *combination, uint32_t *key)
{
   *combination = f.releaseCombo;
   *key = f.releaseKey;
   return f.releaseSet;
}

void
KeyFilter_SetReleaseAction(void (*fn)(void))
{
   f.releaseAction = fn;
}

void
KeyFilter_SetHeldModifiers(uint8_t mask)
{
   f.heldMask = mask;
}

uint8_t
KeyFilter_GetHeldModifiers(void)
{
   return f.heldMask;
}

void
KeyFilter_SetModifierMask(uint8_t mask)
{
   f.modifierMask = mask;
}

uint8_t
KeyFilter_GetModifierMask(void)
{
   return f.modifierMask;
}

void
KeyFilter_SetHotKeysEnabled(bool enabled, uint32_t combination)
{
   (void)combination;   // the hot keys carry their own combinations
   f.hotKeysEnabled = enabled;
}

void
KeyFilter_EnterDefaults(void)
{
   f.defaults = true;
}

void
KeyFilter_LeaveDefaults(void)
{
   f.defaults = false;
}

bool
KeyFilter_InDefaults(void)
{
   return f.defaults;
}

bool
KeyFilter_WantsIndexedHotKeys(void)
{
   return false;
}

void
KeyFilter_ForgetHeld(void)
{
   f.down = 0;
   f.taken.clear();
}

void
KeyFilter_Process(const KeyStroke *stroke, KeyFilterEmitFn emit, void *data)
{
   uint16_t scan = (uint16_t)(stroke->scanCode & ~KEYSTROKE_ALTGR);
   uint32_t original = HidInput_ScanToUsage(scan);
   uint32_t usage = original == 0 ? 0 : KeyFilter_Remap(original);
   bool pressed = stroke->pressed != 0;

   uint8_t bit = KeyFilter_ModifierBit(usage);
   if (bit != 0 || usage == 0) {
      if (bit != 0) {
         f.down = pressed ? (uint8_t)(f.down | bit) : (uint8_t)(f.down & ~bit);
      }
      if (usage == original) {
         emit(stroke, data);
      } else {
         Emit(emit, data, usage, pressed);
      }
      return;
   }

   auto it = FindTaken(usage);
   if (it != f.taken.end()) {
      if (pressed) {
         if (it->translated) {   // a repeat of the translated key
            Emit(emit, data, it->outKey, true);
         }
         return;
      }
      Taken t = *it;
      f.taken.erase(it);
      if (t.translated) {
         Emit(emit, data, t.outKey, false);
         EmitMods(emit, data, t.modsPressed, false);
         EmitMods(emit, data, (uint8_t)(t.modsReleased & f.down), true);
      }
      return;
   }

   if (pressed) {
      uint8_t state = MatchState();
      if (f.releaseSet && usage == f.releaseKey && ComboMatches(f.releaseCombo, state)) {
         f.taken.push_back({usage, false, 0, 0, 0});
         if (f.releaseAction != nullptr) {
            f.releaseAction();
         }
         return;
      }
      if (f.hotKeysEnabled) {
         for (const HotKey &k : f.hotKeys) {
            if (k.key == usage && ComboMatches(k.combination, state)) {
               f.taken.push_back({usage, false, 0, 0, 0});
               if (k.fn != nullptr) {
                  k.fn(k.data);
               }
               return;
            }
         }
      }
      for (const Translation &t : f.translations) {
         if (t.inKey == usage && ComboMatches(t.combination, state)) {
            uint8_t release = (uint8_t)(f.down & ~t.outMods);
            uint8_t press = (uint8_t)(t.outMods & ~f.down);
            EmitMods(emit, data, release, false);
            EmitMods(emit, data, press, true);
            Emit(emit, data, t.outKey, true);
            f.taken.push_back({usage, true, release, press, t.outKey});
            return;
         }
      }
   }
   if (usage == original) {
      emit(stroke, data);
   } else {
      Emit(emit, data, usage, pressed);
   }
}
