/*
 * hotKeys.cpp --
 *
 *    Key specifications, key preferences, hot-key registration and the
 *    release of a key's modifiers.
 */
#include "fullscreen-player/hotKeys.h"

#include <cstdio>
#include <cstdlib>

#include "config/preference.h"
#include "log/log.h"
#include "platform/platWindow.h"
#include "string/str.h"

bool
KeySpec_Parse(const char *text, KeySpec *key)
{
   int vk = 0, modifiers = 0;
   if (text == nullptr || sscanf(text, "%i,%i", &vk, &modifiers) != 2) {
      Log_Warning("Failed to parse keyspec '%s'\n", text != nullptr ? text : "");
      return false;
   }
   key->vk = vk;
   key->modifiers = modifiers;
   return true;
}

char *
KeySpec_Format(const KeySpec *key)
{
   return Str_FormatAllocOrDie(nullptr, "0x%x,0x%x", static_cast<unsigned>(key->vk),
                               static_cast<unsigned>(key->modifiers));
}

bool
KeySpec_Equal(const KeySpec *a, const KeySpec *b)
{
   return a->vk == b->vk && a->modifiers == b->modifiers;
}

bool
KioskGetKeyPref(const char *name, KeySpec *key, bool required)
{
   char *text = Preference_GetStringValue(name, nullptr);
   if (text != nullptr) {
      bool parsed = KeySpec_Parse(text, key);
      free(text);
      if (!parsed) {
         Log_Warning("Invalid key setting in %s\n", name);
         return false;
      }
   } else if (required) {
      Log_Warning("Must specify %s\n", name);
      return false;
   } else {
      key->vk = 0;
   }
   switch (key->vk) {
   case VK_CANCEL:
   case VK_LCONTROL:
   case VK_RCONTROL:
      key->modifiers |= MOD_CONTROL;
      break;
   case VK_LWIN:
   case VK_RWIN:
      key->modifiers |= MOD_WIN;
      break;
   case VK_LSHIFT:
   case VK_RSHIFT:
      key->modifiers |= MOD_SHIFT;
      break;
   case VK_LMENU:
   case VK_RMENU:
      key->modifiers |= MOD_ALT;
      break;
   default:
      break;
   }
   return true;
}

bool
Kiosk_RegisterHotKey(uintptr_t window, int32_t id, uint32_t modifiers, uint32_t vk)
{
   return PlatHotKey_Register(window, id, modifiers, vk == VK_PRINT ? VK_SNAPSHOT : vk);
}

void
Kiosk_ReleaseModifiers(const KeySpec *key)
{
   static const struct {
      uint32_t modifier;
      uint8_t vk;
   } kReleases[] = {
      {MOD_ALT, VK_MENU}, {MOD_WIN, VK_LWIN}, {MOD_WIN, VK_RWIN},
      {MOD_SHIFT, VK_SHIFT}, {MOD_CONTROL, VK_CONTROL},
   };
   for (const auto &r : kReleases) {
      if ((static_cast<uint32_t>(key->modifiers) & r.modifier) != 0) {
         PlatKbd_Event(r.vk, 0, KEYEVENTF_KEYUP, 0);
      }
   }
}
