/*
 * keyFilter.h --
 *
 *    The keyboard filter of the host key path: every host key stroke
 *    passes it before it reaches the host keyboard device. It applies the
 *    usage remaps, then matches the modifiers held and the key against the
 *    release combination (which releases the input and swallows the key),
 *    the hot keys (their action runs and the key is swallowed) and the
 *    key translations (the output modifiers and key are sent in place of
 *    the modifiers held and the input key, for as long as the input key
 *    is down). Anything else passes unchanged.
 *
 *    A combination is four condition bytes (Ctrl, Shift, Alt, GUI: see
 *    HotKey_ModifiersMatch) and a key usage. The modifiers a combination
 *    is matched against are the modifier keys seen down through the filter
 *    that the held-modifier mask tracks, plus the modifier mask's bits
 *    (modifiers the user interface latches as down).
 *
 *    Everything runs under the process-wide lock (the host key path).
 */
#pragma once

#include <cstdint>

#include "qor/input/hidInput.h"

/* Modifier bits of the HID boot keyboard report. */
enum : uint8_t {
   KEYMOD_LCTRL = 0x01,
   KEYMOD_LSHIFT = 0x02,
   KEYMOD_LALT = 0x04,
   KEYMOD_LGUI = 0x08,
   KEYMOD_RCTRL = 0x10,
   KEYMOD_RSHIFT = 0x20,
   KEYMOD_RALT = 0x40,
   KEYMOD_RGUI = 0x80,
};

/* The modifier bit of a usage 0xE0..0xE7 of page 7, 0 for any other usage. */
uint8_t KeyFilter_ModifierBit(uint32_t usage);

typedef void (*KeyFilterActionFn)(uint32_t data);
/* Where the filter's output strokes go. */
typedef void (*KeyFilterEmitFn)(const KeyStroke *stroke, void *data);

void KeyFilter_Reset(void);

/* from -> to; to == from removes the remap. context is kept for the caller. */
void KeyFilter_SetRemap(uint32_t context, uint32_t from, uint32_t to);
uint32_t KeyFilter_Remap(uint32_t usage);

/* A handle (never 0) for KeyFilter_RemoveTranslation. */
int KeyFilter_AddTranslation(uint32_t combination, uint32_t inKey, uint32_t word, uint8_t outMods,
                             uint32_t outKey);
void KeyFilter_RemoveTranslation(int handle);
int KeyFilter_AddHotKey(uint32_t combination, uint32_t key, uint32_t word, KeyFilterActionFn fn,
                        uint32_t data);
void KeyFilter_RemoveHotKey(int handle);
int KeyFilter_CountTranslations(void);
int KeyFilter_CountHotKeys(void);

/* enabled false clears it. */
void KeyFilter_SetReleaseCombo(bool enabled, uint32_t combination, uint32_t key);
bool KeyFilter_GetReleaseCombo(uint32_t *combination, uint32_t *key);
/* The release combination's action (the host key path installs the input release). */
void KeyFilter_SetReleaseAction(void (*fn)(void));

void KeyFilter_SetHeldModifiers(uint8_t mask);
uint8_t KeyFilter_GetHeldModifiers(void);
void KeyFilter_SetModifierMask(uint8_t mask);
uint8_t KeyFilter_GetModifierMask(void);
/* Hot keys fire only while enabled; combination is the global hot-key combination. */
void KeyFilter_SetHotKeysEnabled(bool enabled, uint32_t combination);

/* The default mode: the bindings in use are the built-in defaults. */
void KeyFilter_EnterDefaults(void);
void KeyFilter_LeaveDefaults(void);
bool KeyFilter_InDefaults(void);
/* Whether the filter wants the twelve indexed hot keys (it does not). */
bool KeyFilter_WantsIndexedHotKeys(void);

/* Filters one host stroke; emit gets the strokes that go on (none when swallowed). */
void KeyFilter_Process(const KeyStroke *stroke, KeyFilterEmitFn emit, void *data);
/* Forgets the keys and modifiers seen down (input released: all keys up). */
void KeyFilter_ForgetHeld(void);

/*
 * True when every one of the four pairs of the combination matches the
 * held modifier mask. A pair with its condition byte c and L, R its left
 * and right key down matches when (c bit 1 or c bit 0 = L) and (c bit 3
 * or c bit 2 = R), or, with c bit 4, the same with L and R swapped.
 */
bool HotKey_ModifiersMatch(const uint8_t combination[4], uint8_t held);
