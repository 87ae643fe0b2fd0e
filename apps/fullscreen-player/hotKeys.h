/*
 * hotKeys.h --
 *
 *    The kiosk player's keys: a key description (virtual-key code and
 *    RegisterHotKey modifiers), its text forms, the preferences that hold
 *    the host and cycle keys, and the hot-key registration on this host.
 *    The VM list's own key bookkeeping (free keys, per-VM ids, the key
 *    list published to every MKS, keys reported by a full-screen VM) is
 *    declared in okVmlist.h.
 */
#pragma once

#include <cstdint>

/* A key: code 0 is "no key". */
struct KeySpec {
   int32_t vk;
   int32_t modifiers;
};

/*
 * Parses "%i,%i" as sscanf does (decimal, "0x" hexadecimal, "0" octal,
 * blanks before each number, anything after the second number ignored).
 * FALSE, logged "Failed to parse keyspec '%s'", unless both numbers are
 * read; *key is unchanged then.
 */
bool KeySpec_Parse(const char *text, KeySpec *key);
/* A new "0x%x,0x%x" text (free()). */
char *KeySpec_Format(const KeySpec *key);
bool KeySpec_Equal(const KeySpec *a, const KeySpec *b);

/*
 * Reads a key preference: parsed when set ("Invalid key setting in %s"
 * and FALSE when it does not parse); absent: FALSE with "Must specify %s"
 * when required, else code 0. A code that is itself a modifier key adds
 * its modifier. TRUE on success.
 */
bool KioskGetKeyPref(const char *name, KeySpec *key, bool required);

/* RegisterHotKey, with VK_PRINT registered as VK_SNAPSHOT. */
bool Kiosk_RegisterHotKey(uintptr_t window, int32_t id, uint32_t modifiers, uint32_t vk);

/* Sends key-ups for the key's modifiers: Alt, left and right Windows, Shift, Ctrl. */
void Kiosk_ReleaseModifiers(const KeySpec *key);
