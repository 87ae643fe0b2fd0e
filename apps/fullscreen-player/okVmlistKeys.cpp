/*
 * okVmlistKeys.cpp --
 *
 *    The VM list's hot keys: the host and cycle keys on the hot-key
 *    window, one registered id per machine's direct key (ids count up
 *    from 3; 1 and 2 are the host and cycle keys), the key list every
 *    MKS is given, and the keys a full-screen machine's MKS reports.
 */
#include <cstdlib>
#include <string>

#include "fullscreen-player/okVmlistInt.h"
#include "log/log.h"
#include "mksinterface/mksInterface.h"
#include "platform/platError.h"
#include "platform/platWindow.h"
#include "err/err.h"

namespace {

enum { OKVMLIST_HOST_HOTKEY = 1, OKVMLIST_CYCLE_HOTKEY = 2 };

std::string
OKVmlistFormatKey(const KeySpec *key)
{
   char *text = KeySpec_Format(key);
   std::string result = text;
   free(text);
   return result;
}

}  // namespace

bool
OKVmlist_SetHotkeyWindow(uintptr_t window)
{
   if (window != 0) {
      if (okVmlist.hostKey.vk != 0 &&
          !Kiosk_RegisterHotKey(window, OKVMLIST_HOST_HOTKEY, okVmlist.hostKey.modifiers,
                                okVmlist.hostKey.vk)) {
         Log_Warning("OKVmlist: failed to register host hotkey: %s\n", Err_LastErrorText());
         return false;
      }
      if (!Kiosk_RegisterHotKey(window, OKVMLIST_CYCLE_HOTKEY, okVmlist.cycleKey.modifiers,
                                okVmlist.cycleKey.vk)) {
         Log_Warning("OKVmlist: failed to register cycle hotkey: %s\n", Err_LastErrorText());
         return false;
      }
      okVmlist.hotkeyWindow = window;
      return true;
   }
   if (okVmlist.hotkeyWindow != 0) {
      if (!PlatHotKey_Unregister(okVmlist.hotkeyWindow, OKVMLIST_HOST_HOTKEY)) {
         Log_Warning("OKVmlist: failed to unregister host hotkey: %s\n", Err_LastErrorText());
      }
      if (!PlatHotKey_Unregister(okVmlist.hotkeyWindow, OKVMLIST_CYCLE_HOTKEY)) {
         Log_Warning("OKVmlist: failed to unregister cycle hotkey: %s\n", Err_LastErrorText());
      }
      okVmlist.hotkeyWindow = 0;
   }
   return true;
}

bool
OKVmlistKeyIsFree(const KeySpec *key)
{
   if (key->vk == 0) {
      return true;
   }
   std::string user;
   if (KeySpec_Equal(key, &okVmlist.hostKey)) {
      user = "host key";
   } else if (KeySpec_Equal(key, &okVmlist.cycleKey)) {
      user = "cycle key";
   } else {
      for (OKVmlistEntry *e = okVmlist.head; e != nullptr; e = e->next) {
         if (KeySpec_Equal(key, &e->directKey)) {
            user = std::string("VM ") + e->cfgPath;
            break;
         }
      }
   }
   if (user.empty()) {
      return true;
   }
   Log_Warning("directKey %s is already used by %s\n", OKVmlistFormatKey(key).c_str(),
               user.c_str());
   return false;
}

bool
OKVmlistRegisterKey(const KeySpec *key, int32_t *id)
{
   if (!OKVmlistKeyIsFree(key)) {
      Log_Warning("Unable to register due to duplicate hotkey\n");
      return false;
   }
   if (key->vk == 0) {
      return true;
   }
   *id = okVmlist.nextHotkeyId++;
   if (!Kiosk_RegisterHotKey(okVmlist.hotkeyWindow, *id, key->modifiers, key->vk)) {
      Log_Warning("Unable to register hotkey %d: %s.\n", *id, Err_LastErrorText());
      return false;
   }
   return true;
}

void
OKVmlistUnregisterKey(int32_t id)
{
   if (id != 0 && okVmlist.hotkeyWindow != 0 && !PlatHotKey_Unregister(okVmlist.hotkeyWindow, id)) {
      Log_Warning("Attempt to unregister hotkey %d: %s\n", id, Err_LastErrorText());
   }
}

OKVmlistEntry *
OKVmList_FindByHotkeyId(int32_t id)
{
   if (okVmlist.active != nullptr) {
      Log_Warning("FindByHotkeyId with active VM; nothing good can come of this\n");
   }
   if (id == OKVMLIST_HOST_HOTKEY) {
      return OKVMLIST_HOST;
   }
   if (id == OKVMLIST_CYCLE_HOTKEY) {
      return OKVMLIST_NEXT;
   }
   for (OKVmlistEntry *e = okVmlist.head; e != nullptr; e = e->next) {
      if (e->hotkeyId == id) {
         return e;
      }
   }
   return nullptr;
}

void
OKVmlistPublishKeyList(void)
{
   std::string list = OKVmlistFormatKey(&okVmlist.hostKey) + ";" +
                      OKVmlistFormatKey(&okVmlist.cycleKey);
   for (OKVmlistEntry *e = okVmlist.head; e != nullptr; e = e->next) {
      if (e->poweredOn) {
         list += ";" + OKVmlistFormatKey(&e->directKey);
      }
   }
   Log_Message("  (info) key list: %s\n", list.c_str());
   /*
    * Only running machines hear it: one powering off is being unmounted,
    * and one still starting gets the list when it powers on.
    */
   for (OKVmlistEntry *e = okVmlist.head; e != nullptr; e = e->next) {
      if (e->mks != nullptr && e->poweredOn) {
         MKSInterface_SetHookedKeys(e->mks, list.c_str());
      }
   }
}

void
OKVmlistKeyRequestCb(MKSInterface *mks, void *client, const char *text)
{
   (void)mks;
   OKVmlistEntry *entry = static_cast<OKVmlistEntry *>(client);
   KeySpec key = {};
   if (!KeySpec_Parse(text, &key)) {
      Log_Warning("Unparseable key request: VM %s pressed %s\n", OKVmlistName(entry), text);
      return;
   }
   Log_Warning("Hotkey switch (via mks): %s\n", text);
   OKVmlistEntry *target = nullptr;
   if (KeySpec_Equal(&key, &okVmlist.hostKey)) {
      target = OKVMLIST_HOST;
   } else if (KeySpec_Equal(&key, &okVmlist.cycleKey)) {
      target = OKVMLIST_NEXT;
   } else {
      target = OKVmlist_FindByKey(&key);
   }
   if (target == nullptr) {
      Log_Warning("Unknown key request: VM %s pressed %s\n", OKVmlistName(entry), text);
      return;
   }
   OKVmlist_SwitchTo(target);
}
