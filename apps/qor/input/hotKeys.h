/*
 * hotKeys.h --
 *
 *    What the keyboard filter is told: the usage swaps, the key
 *    translations (host combinations sent to the guest as another
 *    combination), the hot keys with their actions and the one
 *    combination that releases the input. The bindings come from the
 *    console subtree when it holds any (HotKeys_SetSource), else from the
 *    built-in defaults built over the global hot-key combination G:
 *
 *       swaps Alt <-> GUI          with the preference "pref.hotkeys.swapAltGui"
 *       release   G + Space
 *       G + Insert -> Ctrl Alt Delete, G + Keypad 0 -> Ctrl Alt Keypad .
 *                                  unless hot-key setting 24
 *       G + Delete -> Ctrl Alt Delete, G + Keypad . -> Ctrl Alt Keypad .
 *                                  unless hot-key setting 23
 *       hot keys G + Enter, G + 0x9E (action A), G + Escape (action B,
 *                                  unless setting 25), with the hot-key actions flag
 *
 *    States: stopped --HotKeys_Init--> started with the source's bindings,
 *    or with the defaults (the filter in its default mode);
 *    HotKeys_Changed moves defaults to the source's bindings;
 *    HotKeys_Exit --> stopped.
 *
 *    Everything runs under the process-wide lock; the actions only queue a
 *    one-shot job on the main thread.
 */
#pragma once

#include <cstdint>
#include <vector>

enum {
   HOTKEY_BIND_SWAP = 0,
   HOTKEY_BIND_TRANSLATION = 1,
   HOTKEY_BIND_HOTKEY = 2,
   HOTKEY_BIND_RELEASE = 3,
};

/* A condition byte: left down | left ignored | right down | right ignored | swappable. */
enum : uint8_t {
   HOTKEY_COND_LEFT_DOWN = 0x01,
   HOTKEY_COND_LEFT_ANY = 0x02,
   HOTKEY_COND_RIGHT_DOWN = 0x04,
   HOTKEY_COND_RIGHT_ANY = 0x08,
   HOTKEY_COND_SWAP = 0x10,
};

struct HotKeyBinding {
   int type;
   uint32_t combination;   // translations, hot keys, release
   uint32_t key;           // the input key; a swap's from-usage
   uint32_t to;            // a swap's to-usage; a translation's output key
   uint32_t word;
   uint8_t outMods;        // translations
   int tri[3];             // translations: the three three-valued fields
   bool active;
   int handle;             // the filter's
   int action;             // hot keys: 'A', 'B', 'C' or 'V' (report the value to VMDB)
   int32_t value;          // hot keys: index (C) or the VMDB value (V)
};

/*
 * The bindings of the console subtree: true and the bindings when it
 * holds any. The VMDB side installs it; NULL: there are none.
 */
typedef bool (*HotKeySourceFn)(std::vector<HotKeyBinding> *bindings);
void HotKeys_SetSource(HotKeySourceFn source);
/* Where a hot key of the source reports its value (the VMDB side). */
void HotKeys_SetReporter(void (*report)(int32_t value));

bool HotKeys_Init(void);
void HotKeys_Exit(void);
bool HotKeys_IsStarted(void);
bool HotKeys_UsingDefaults(void);
/* The source's bindings changed: leave the defaults and read them. */
void HotKeys_Changed(void);
/* Rebuilds what is in use (the defaults, or the source's bindings again), then applies. */
void HotKeys_Reload(void);
void HotKeys_Clear(void);
void HotKeys_LoadDefaults(void);
void HotKeys_Apply(void);
/* The bindings in use (tests). */
const std::vector<HotKeyBinding> &HotKeys_Bindings(void);

bool HotKeys_ModifierActive(uint32_t usage);
void HotKeys_SyncHeldModifiers(void);
/* Left Ctrl, right Ctrl, left Alt, right Alt, left Shift, right Shift, left GUI, right GUI. */
void HotKeys_SetModifierMask(const bool keys[8]);

/* The twelve condition keywords: code, or -1 when unknown. */
int HotKey_ConditionCode(const char *keyword);
/* "no", "yes", "any": 0, 1, 2, or -1. */
int HotKey_TriCode(const char *keyword);

#define HOTKEY_PREF_SWAP_ALT_GUI "pref.hotkeys.swapAltGui"
