/*
 * hotKeys.cpp --
 *
 *    The bindings the keyboard filter is given (see hotKeys.h).
 */
#include "qor/input/hotKeys.h"

#include <cstring>

#include "config/preference.h"
#include "log/log.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"
#include "qor/input/inputSettings.h"
#include "qor/input/keyFilter.h"
#include "qor/input/mksInput.h"

namespace {

struct HotKeysState {
   std::vector<HotKeyBinding> bindings;
   HotKeySourceFn source = nullptr;
   void (*report)(int32_t value) = nullptr;
   bool started = false;
   bool defaults = false;
};
HotKeysState hk;

constexpr uint32_t Key(uint16_t id)
{
   return (uint32_t)id << 16 | 0x07;
}

const struct {
   const char *word;
   int code;
} kConditions[] = {
   {"bothUp", 0},     {"leftOnly", 1},   {"rightOnly", 4}, {"bothDown", 5},
   {"leftDown", 9},   {"rightDown", 6},  {"leftUp", 8},    {"rightUp", 2},
   {"any", 10},       {"oneDown", 20},   {"eitherDown", 22}, {"eitherUp", 24},
};

/* The twelve indexed hot keys of action C: F1 .. F12. */
const struct {
   uint32_t usage;
   int index;
} kIndexed[] = {
   {Key(0x3A), 0}, {Key(0x3B), 1}, {Key(0x3C), 2}, {Key(0x3D), 3},
   {Key(0x3E), 4}, {Key(0x3F), 5}, {Key(0x40), 6}, {Key(0x41), 7},
   {Key(0x42), 8}, {Key(0x43), 9}, {Key(0x44), 10}, {Key(0x45), 11},
};

void
ActionJob(void *data)
{
   uintptr_t packed = (uintptr_t)data;
   int action = (int)(packed & 0xFF);
   int32_t value = (int32_t)(packed >> 8);
   switch (action) {
   case 'A':
      if (Mks_GetUiKind() == MKS_UI_LOCAL) {
         Mks_SetInputGrab(0, 0);
      } else if (Mks_GetUiKind() == MKS_UI_WINDOWED) {
         Mks_RequestGrab();
      }
      break;
   case 'B':
      Mks_ReleaseJob();
      break;
   case 'C':
      Mks_SelectByIndex(value);
      break;
   case 'V':
      if (hk.report != nullptr) {
         hk.report(value);
      }
      break;
   default:
      break;
   }
}

/* The filter's action: queue the job on the main thread. */
void
RunAction(uint32_t data)
{
   if (Poll_AddEventCallback(ActionJob, (void *)(uintptr_t)data, false, 0, nullptr) != 0) {
      Panic("HotKeys: the hot key's action could not be queued.\n");
   }
}

uint32_t
PackAction(const HotKeyBinding &b)
{
   return (uint32_t)(b.action & 0xFF) | (uint32_t)b.value << 8;
}

HotKeyBinding
Translation(uint32_t combo, uint32_t in, uint32_t word, uint32_t out)
{
   HotKeyBinding b = {};
   b.type = HOTKEY_BIND_TRANSLATION;
   b.combination = combo;
   b.key = in;
   b.word = word;
   b.outMods = KEYMOD_LCTRL | KEYMOD_LALT;
   b.to = out;
   b.active = true;
   return b;
}

HotKeyBinding
HotKey(uint32_t combo, uint32_t key, int action, int32_t value)
{
   HotKeyBinding b = {};
   b.type = HOTKEY_BIND_HOTKEY;
   b.combination = combo;
   b.key = key;
   b.active = true;
   b.action = action;
   b.value = value;
   return b;
}

HotKeyBinding
Swap(uint32_t from, uint32_t to)
{
   HotKeyBinding b = {};
   b.type = HOTKEY_BIND_SWAP;
   b.key = from;
   b.to = to;
   return b;
}

bool
LoadFromSource(void)
{
   std::vector<HotKeyBinding> read;
   if (hk.source == nullptr || !hk.source(&read) || read.empty()) {
      return false;
   }
   HotKeys_Clear();
   hk.bindings = std::move(read);
   return true;
}

}  // namespace

void
HotKeys_SetSource(HotKeySourceFn source)
{
   hk.source = source;
}

void
HotKeys_SetReporter(void (*report)(int32_t value))
{
   hk.report = report;
}

int
HotKey_ConditionCode(const char *keyword)
{
   for (const auto &c : kConditions) {
      if (strcmp(c.word, keyword) == 0) {
         return c.code;
      }
   }
   return -1;
}

int
HotKey_TriCode(const char *keyword)
{
   static const char *const kWords[] = {"no", "yes", "any"};
   for (int i = 0; i < 3; i++) {
      if (strcmp(kWords[i], keyword) == 0) {
         return i;
      }
   }
   return -1;
}

bool
HotKeys_Init(void)
{
   hk.bindings.clear();
   hk.started = true;   // the held-modifier sync runs from here on
   if (!LoadFromSource()) {
      KeyFilter_EnterDefaults();
      hk.defaults = true;
      HotKeys_LoadDefaults();
   } else {
      hk.defaults = false;
   }
   HotKeys_Apply();
   return true;
}

void
HotKeys_Exit(void)
{
   if (!hk.started) {
      return;
   }
   if (hk.defaults) {
      KeyFilter_LeaveDefaults();
   }
   HotKeys_Clear();
   hk.defaults = false;
   hk.started = false;
}

bool
HotKeys_IsStarted(void)
{
   return hk.started;
}

bool
HotKeys_UsingDefaults(void)
{
   return hk.started && hk.defaults;
}

void
HotKeys_Changed(void)
{
   if (!hk.started) {
      return;
   }
   if (hk.defaults) {
      KeyFilter_LeaveDefaults();
      hk.defaults = false;
   }
   if (!LoadFromSource()) {
      HotKeys_Clear();
   }
   HotKeys_Apply();
}

void
HotKeys_Reload(void)
{
   if (!hk.started) {
      return;
   }
   if (hk.defaults) {
      KeyFilter_LeaveDefaults();
      KeyFilter_EnterDefaults();
      HotKeys_LoadDefaults();
   } else if (!LoadFromSource()) {
      HotKeys_Clear();
   }
   HotKeys_Apply();
}

void
HotKeys_Clear(void)
{
   for (const HotKeyBinding &b : hk.bindings) {
      switch (b.type) {
      case HOTKEY_BIND_SWAP:
         KeyFilter_SetRemap(0, b.key, b.key);
         break;
      case HOTKEY_BIND_TRANSLATION:
         KeyFilter_RemoveTranslation(b.handle);
         break;
      case HOTKEY_BIND_HOTKEY:
         KeyFilter_RemoveHotKey(b.handle);
         break;
      case HOTKEY_BIND_RELEASE:
         KeyFilter_SetReleaseCombo(false, 0, 0);
         break;
      default:
         Panic("HotKeys: a binding of unknown type %d.\n", b.type);
      }
   }
   hk.bindings.clear();
}

void
HotKeys_LoadDefaults(void)
{
   HotKeys_Clear();
   const InputSettings *s = InputSettings_Get();
   uint32_t g = s->globalCombo;
   if (Preference_GetBoolValue(HOTKEY_PREF_SWAP_ALT_GUI, false)) {
      hk.bindings.push_back(Swap(Key(0xE2), Key(0xE3)));
      hk.bindings.push_back(Swap(Key(0xE6), Key(0xE7)));
      hk.bindings.push_back(Swap(Key(0xE3), Key(0xE2)));
      hk.bindings.push_back(Swap(Key(0xE7), Key(0xE6)));
   }
   HotKeyBinding release = {};
   release.type = HOTKEY_BIND_RELEASE;
   release.combination = g;
   release.key = Key(0x2C);
   hk.bindings.push_back(release);
   if (!s->hotKey[24]) {
      hk.bindings.push_back(Translation(g, Key(0x49), 0, Key(0x4C)));
      hk.bindings.push_back(Translation(g, Key(0x62), 1, Key(0x63)));
   }
   if (!s->hotKey[23]) {
      hk.bindings.push_back(Translation(g, Key(0x4C), 0, Key(0x4C)));
      hk.bindings.push_back(Translation(g, Key(0x63), 1, Key(0x63)));
   }
   if (s->hotKeyActions) {
      hk.bindings.push_back(HotKey(g, Key(0x28), 'A', 0));
      hk.bindings.push_back(HotKey(g, Key(0x9E), 'A', 0));
      if (!s->hotKey[25]) {
         hk.bindings.push_back(HotKey(g, Key(0x29), 'B', 0));
      }
   }
   if (KeyFilter_WantsIndexedHotKeys()) {
      for (const auto &k : kIndexed) {
         hk.bindings.push_back(HotKey(g, k.usage, 'C', k.index));
      }
   }
}

void
HotKeys_Apply(void)
{
   HotKeys_SyncHeldModifiers();
   for (HotKeyBinding &b : hk.bindings) {
      switch (b.type) {
      case HOTKEY_BIND_SWAP:
         KeyFilter_SetRemap(0, b.key, b.to);
         break;
      case HOTKEY_BIND_TRANSLATION:
         b.handle = KeyFilter_AddTranslation(b.combination, b.key, b.word, b.outMods, b.to);
         break;
      case HOTKEY_BIND_HOTKEY:
         b.handle = KeyFilter_AddHotKey(b.combination, b.key, b.word, RunAction, PackAction(b));
         break;
      case HOTKEY_BIND_RELEASE:
         KeyFilter_SetReleaseCombo(true, b.combination, b.key);
         break;
      default:
         Panic("HotKeys: a binding of unknown type %d.\n", b.type);
      }
   }
}

const std::vector<HotKeyBinding> &
HotKeys_Bindings(void)
{
   return hk.bindings;
}

bool
HotKeys_ModifierActive(uint32_t usage)
{
   for (const HotKeyBinding &b : hk.bindings) {
      if (b.type == HOTKEY_BIND_SWAP && b.key == usage) {
         usage = b.to;
         break;
      }
   }
   uint8_t bit = KeyFilter_ModifierBit(usage);
   if (bit == 0) {
      return false;
   }
   const InputSettings *s = InputSettings_Get();
   int index = __builtin_ctz(bit);
   int pair = index % 4;
   int32_t setting = index < 4 ? s->pairLeft[pair] : s->pairRight[pair];
   if (setting == 1) {
      return true;
   }
   if (setting == 0) {
      return false;
   }
   return (Mks_HostModifierState() & bit) != 0;
}

void
HotKeys_SyncHeldModifiers(void)
{
   if (!hk.started) {
      return;
   }
   static const uint8_t kPairBits[4] = {0x11, 0x22, 0x44, 0x88};
   uint8_t mask = 0;
   for (const HotKeyBinding &b : hk.bindings) {
      if ((b.type != HOTKEY_BIND_TRANSLATION && b.type != HOTKEY_BIND_HOTKEY) || !b.active) {
         continue;
      }
      for (int i = 0; i < 4; i++) {
         uint8_t c = (uint8_t)(b.combination >> (8 * i));
         if ((c & (HOTKEY_COND_LEFT_DOWN | HOTKEY_COND_RIGHT_DOWN | HOTKEY_COND_SWAP)) != 0) {
            mask |= kPairBits[i];
         }
      }
   }
   if (InputSettings_Get()->guiReleaseDelayMs > 0) {
      mask |= 0x88;
   }
   uint8_t active = 0;
   for (int bit = 0; bit < 8; bit++) {
      if ((mask & (1u << bit)) != 0 && HotKeys_ModifierActive(Key((uint16_t)(0xE0 + bit)))) {
         active |= (uint8_t)(1u << bit);
      }
   }
   KeyFilter_SetHeldModifiers(active);
}

void
HotKeys_SetModifierMask(const bool keys[8])
{
   /* Reading order: left Ctrl, right Ctrl, left Alt, right Alt, left Shift, right Shift, left GUI, right GUI. */
   static const uint8_t kBits[8] = {KEYMOD_LCTRL, KEYMOD_RCTRL, KEYMOD_LALT, KEYMOD_RALT,
                                    KEYMOD_LSHIFT, KEYMOD_RSHIFT, KEYMOD_LGUI, KEYMOD_RGUI};
   uint8_t mask = 0;
   for (int i = 0; i < 8; i++) {
      if (keys[i]) {
         mask |= kBits[i];
      }
   }
   KeyFilter_SetModifierMask(mask);
}
