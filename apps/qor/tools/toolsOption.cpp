/*
 * toolsOption.cpp --
 *
 *    The tools options: named settings the VM process shares with the
 *    guest tools, each read from the configuration or the service's VMDB
 *    nodes and changed by the host or (when guest settable) by the guest.
 *    Every change goes to every announced listener as "name value". Also
 *    the announcement of listeners (slot 15), the guest's own change of
 *    an option (slot 16) and the periodic resend while the tools run.
 */
#include "qor/tools/tools.h"

#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/tools/toolsConst.h"
#include "qor/tools/toolsInt.h"
#include "qor/vmdbReqBase/vmdbReqBase.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/textUtil.h"
#include "string/str.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

char *
Copy(const char *text)
{
   return MEM_STRNDUP_OR_DIE(text, strlen(text));
}

char *
BoolText(bool value)
{
   return Copy(value ? "1" : "0");
}

char *
IntText(int32_t value)
{
   return Str_FormatAllocOrDie(nullptr, "%d", value);
}

/* "1" or "0" into *value; false (logged) for any other text. */
bool
ParseBool(const char *option, const char *text, bool *value)
{
   if (strcmp(text, "1") == 0 || strcmp(text, "0") == 0) {
      *value = text[0] == '1';
      return true;
   }
   Log_Message("TOOLS: option %s: \"%s\" is neither 1 nor 0.\n", option, text);
   return false;
}

void
SaveBool(const char *option, const char *key, const char *text)
{
   bool value;
   if (ParseBool(option, text, &value)) {
      Config_SetBool(value, "%s", key);
      (void)Config_Save();
   }
}

/* A boolean node of the service's options, read through its context; false on failure (logged). */
bool
ReadNode(const char *node, bool *value)
{
   ToolsState *t = Tools_GetState();
   std::string path = std::string(TOOLS_OPTION_NODE_BASE) + node;
   VmdbError rc = t->ctx != nullptr ? Vmdb_GetBool(t->ctx, path.c_str(), value) : VMDB_E_FAIL;
   if (rc < 0) {
      Log_Message("TOOLS: option node %s: %s (%d).\n", node, Vmdb_GetErrorText(rc), rc);
      *value = false;
      return false;
   }
   return true;
}

bool
WriteNode(const char *node, bool value)
{
   ToolsState *t = Tools_GetState();
   std::string path = std::string(TOOLS_OPTION_NODE_BASE) + node;
   VmdbError rc = t->ctx != nullptr ? Vmdb_SetBool(t->ctx, path.c_str(), value) : VMDB_E_FAIL;
   if (rc < 0) {
      Log_Message("TOOLS: option node %s: %s (%d).\n", node, Vmdb_GetErrorText(rc), rc);
      return false;
   }
   return true;
}

void
SetNode(const char *option, const char *node, const char *text)
{
   bool value;
   if (ParseBool(option, text, &value)) {
      (void)WriteNode(node, value);
   }
}

/* --- the entries' getters and setters --- */

char *
GetSyncTime(void)
{
   if (Config_IsDefault("%s", TOOLS_KEY_SYNC_TIME)) {
      Config_SetBool(Config_GetPrefBool(false, TOOLS_KEY_SYNC_TIME_PREF), "%s",
                     TOOLS_KEY_SYNC_TIME);
      (void)Config_Save();
   }
   return BoolText(Config_GetBool(false, "%s", TOOLS_KEY_SYNC_TIME));
}

char *GetPeriodic(void) { return BoolText(Config_GetBool(true, "%s", TOOLS_KEY_PERIODIC)); }
void SetPeriodic(const char *v) { SaveBool(TOOLS_OPTION_PERIODIC, TOOLS_KEY_PERIODIC, v); }

char *GetSyncPeriod(void) { return IntText(Config_GetLong(0, "%s", TOOLS_KEY_SYNC_PERIOD)); }
void
SetSyncPeriod(const char *v)
{
   Config_SetLong(atoi(v), "%s", TOOLS_KEY_SYNC_PERIOD);
   (void)Config_Save();
}

char *GetScriptOn(void) { return IntText(Config_GetBool(true, "%s", TOOLS_KEY_SCRIPT_ON)); }
char *GetScriptOff(void) { return IntText(Config_GetBool(true, "%s", TOOLS_KEY_SCRIPT_OFF)); }
void
SetScriptOn(const char *v)
{
   Config_SetLong(atoi(v), "%s", TOOLS_KEY_SCRIPT_ON);
   (void)Config_Save();
}
void
SetScriptOff(const char *v)
{
   Config_SetLong(atoi(v), "%s", TOOLS_KEY_SCRIPT_OFF);
   (void)Config_Save();
}

char *GetCopyPaste(void) { return IntText(Config_GetBool(true, "%s", TOOLS_KEY_COPY_PASTE)); }
void SetCopyPaste(const char *v) { SaveBool(TOOLS_OPTION_COPY_PASTE, TOOLS_KEY_COPY_PASTE, v); }

void
SetUpgradeLevel(const char *v)
{
   int32_t value = 0;
   if (TextUtil_StrToInt(&value, v)) {
      Config_SetLong(value, "%s", TOOLS_KEY_UPGRADE_LEVEL);
      (void)Config_Save();
   } else {
      Log_Message("TOOLS: option %s: \"%s\" is no integer.\n", TOOLS_OPTION_UPGRADE_LEVEL, v);
   }
}

char *GetLogLevel(void) { return IntText(Config_GetLong(0, "%s", TOOLS_KEY_LOG_LEVEL)); }

char *
GetDisplayFree(void)
{
   bool a = false, b = false;
   bool ok = ReadNode("displayLocked", &a) && ReadNode("windowLocked", &b);
   return BoolText(ok && !a && !b);
}

char *GetReserved(void) { return Copy("0"); }

char *
GetWindowMode(void)
{
   bool first = false, second = false;
   (void)ReadNode("windowMode", &first);
   if (!first) {
      return Copy("0");
   }
   (void)ReadNode("windowFull", &second);
   return Copy(second ? "1" : TOOLS_TEXT_WINDOW_PARTIAL);
}

#define NODE_OPTION(Name, option, node)                        \
   [[maybe_unused]] char *Get##Name(void)                      \
   {                                                           \
      bool v = false;                                          \
      (void)ReadNode(node, &v);                                \
      return BoolText(v);                                      \
   }                                                           \
   [[maybe_unused]] void Set##Name(const char *text) { SetNode(option, node, text); }

NODE_OPTION(Shares, TOOLS_OPTION_SHARES, "shareEnabled")
NODE_OPTION(Dnd, TOOLS_OPTION_DND, "dndEnabled")
NODE_OPTION(Clipboard, TOOLS_OPTION_CLIPBOARD, "clipboardEnabled")
NODE_OPTION(Autologon, TOOLS_OPTION_AUTOLOGON, "autologonEnabled")
NODE_OPTION(Printers, TOOLS_OPTION_PRINTERS, "printerEnabled")
NODE_OPTION(Monitor, TOOLS_OPTION_MONITOR, "monitorEnabled")
NODE_OPTION(SetupFinished, TOOLS_OPTION_SETUP_FINISHED, "setupFinished")

char *GetSetupComplete(void) { return BoolText(Tools_IsSetupComplete()); }

const ToolsOption kOptions[] = {
   {TOOLS_OPTION_SYNC_TIME, GetSyncTime, Tools_SetTimeSync, true},
   {TOOLS_OPTION_PERIODIC, GetPeriodic, SetPeriodic, true},
   {TOOLS_OPTION_SYNC_PERIOD, GetSyncPeriod, SetSyncPeriod, true},
   {TOOLS_OPTION_SCRIPT_ON, GetScriptOn, SetScriptOn, true},
   {TOOLS_OPTION_SCRIPT_OFF, GetScriptOff, SetScriptOff, true},
   {TOOLS_OPTION_COPY_PASTE, GetCopyPaste, SetCopyPaste, true},
   {TOOLS_OPTION_UPGRADE_LEVEL, nullptr, SetUpgradeLevel, false},
   {TOOLS_OPTION_LOG_LEVEL, GetLogLevel, nullptr, false},
   {TOOLS_OPTION_DISPLAY_FREE, GetDisplayFree, nullptr, false},
   {TOOLS_OPTION_RESERVED, GetReserved, nullptr, false},
   {TOOLS_OPTION_WINDOW_MODE, GetWindowMode, nullptr, false},
   {TOOLS_OPTION_SHARES, GetShares, SetShares, true},
   {TOOLS_OPTION_DND, GetDnd, SetDnd, true},
   {TOOLS_OPTION_CLIPBOARD, GetClipboard, SetClipboard, true},
   {TOOLS_OPTION_AUTOLOGON, GetAutologon, SetAutologon, true},
   {TOOLS_OPTION_PRINTERS, GetPrinters, SetPrinters, true},
   {TOOLS_OPTION_MONITOR, GetMonitor, nullptr, false},
   {TOOLS_OPTION_SETUP_FINISHED, nullptr, SetSetupFinished, false},
   {TOOLS_OPTION_SETUP_COMPLETE, GetSetupComplete, nullptr, false},
   {nullptr, nullptr, nullptr, false},
};

/* The completion of an option command: the text is ours. */
void
FreeText(void *data, uint16_t, int, const char *, size_t)
{
   free(data);
}

/* Queues "name value" to listener. */
void
QueueOption(const char *listener, const char *name, const char *value)
{
   size_t length = 0;
   char *text = Str_FormatAllocOrDie(&length, "%s %s", name, value);
   if (GuestCmd_SendNoTimeout(listener, text, (uint32_t)length, FreeText, text) == nullptr) {
      free(text);
   }
}

}  // namespace

void
Tools_SetTimeSync(const char *value)
{
   bool on;
   if (!ParseBool(TOOLS_OPTION_SYNC_TIME, value, &on)) {
      return;
   }
   Config_SetBool(on, "%s", TOOLS_KEY_SYNC_TIME);
   (void)Config_Save();
   VmdbReq_PublishCfgExtra();
   (void)WriteNode("syncTime", on);
}

bool
Tools_IsSetupComplete(void)
{
   bool pending = true, shares = false, finished = false, verified = false;
   return ReadNode("setupPending", &pending) && ReadNode("shareEnabled", &shares) &&
          ReadNode("setupFinished", &finished) && ReadNode("setupVerified", &verified) &&
          !pending && shares && finished && verified;
}

const ToolsOption *
ToolsOption_Find(const char *name)
{
   for (const ToolsOption *o = kOptions; o->name != nullptr; o++) {
      if (name != nullptr && strcmp(o->name, name) == 0) {
         return o;
      }
   }
   return nullptr;
}

char *
ToolsOption_Get(const char *name)
{
   const ToolsOption *o = ToolsOption_Find(name);
   return o != nullptr && o->get != nullptr ? o->get() : nullptr;
}

void
ToolsOption_Notify(const char *value, const ToolsOption *entry)
{
   /* A copy: a completion that runs at once must not change the list under us. */
   std::vector<std::string> listeners = Tools_GetState()->listeners;
   for (const std::string &l : listeners) {
      QueueOption(l.c_str(), entry->name, value);
   }
}

void
ToolsOption_SetEntry(const char *value, const ToolsOption *entry)
{
   if (entry->set != nullptr) {
      entry->set(value);
   }
   ToolsOption_Notify(value, entry);
}

void
ToolsOption_Set(const char *name, const char *value)
{
   Log_Message("TOOLS: option %s set to \"%s\".\n", name, value);
   const ToolsOption *entry = ToolsOption_Find(name);
   if (entry == nullptr) {
      Log_Message("TOOLS: no option %s.\n", name);
      return;
   }
   ToolsOption_SetEntry(value, entry);
}

bool
ToolsOption_Resend(const char *name)
{
   char *value = ToolsOption_Get(name);
   if (value == nullptr) {
      return false;
   }
   ToolsOption_Notify(value, ToolsOption_Find(name));
   free(value);
   return true;
}

void
ToolsOption_SendAll(const char *listener)
{
   for (const ToolsOption *o = kOptions; o->name != nullptr; o++) {
      char *value = o->get != nullptr ? o->get() : nullptr;
      if (value != nullptr) {
         QueueOption(listener, o->name, value);
         free(value);
      }
   }
}

void
Tools_SendPeriodicOption(void *)
{
   QueueOption(TOOLS_LISTENER_SYSTEM, TOOLS_OPTION_PERIODIC,
               Config_GetBool(true, "%s", TOOLS_KEY_PERIODIC) ? "1" : "0");
}

TOOLS_HANDLER(ToolsCmd_AnnounceListener)
{
   (void)data, (void)channel;
   if (argLength == 0) {
      Log_Message("TOOLS: a listener announced itself without a name.\n");
      return Tools_SetReply(reply, replyLength, "", true);
   }
   std::string name(arg, argLength);
   Log_Message("TOOLS: listener %s announced.\n", name.c_str());
   ToolsState *t = Tools_GetState();
   if (std::find(t->listeners.begin(), t->listeners.end(), name) == t->listeners.end()) {
      t->listeners.push_back(name);
   }
   ToolsOption_SendAll(name.c_str());
   if (name == TOOLS_LISTENER_SYSTEM && t->heldPower != nullptr &&
       (t->heldPower->kind == POWER_GUEST_POWER_ON || t->heldPower->kind == POWER_GUEST_RESUME)) {
      ToolsPowerRequest *req = t->heldPower;
      t->heldPower = nullptr;
      Tools_SendPowerRequest(req);
   }
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_SetOption)
{
   (void)data, (void)channel;
   std::string text(arg, argLength);
   size_t position = 0;
   char *name = TextUtil_GetNextToken(&position, text.c_str(), " ");
   char *expected = name != nullptr ? TextUtil_GetNextToken(&position, text.c_str(), " ") : nullptr;
   char *value = expected != nullptr ? TextUtil_GetNextToken(&position, text.c_str(), " ")
                                     : nullptr;
   const ToolsOption *entry = nullptr;
   char *current = nullptr;
   bool result;
   if (value == nullptr) {
      result = Tools_SetReply(reply, replyLength, TOOLS_TEXT_OPTION_SYNTAX, false);
   } else if ((entry = ToolsOption_Find(name)) == nullptr) {
      result = Tools_SetReply(reply, replyLength, TOOLS_TEXT_OPTION_UNKNOWN, false);
   } else if (!entry->guestSettable) {
      Log_Message("TOOLS: the guest may not set option %s.\n", name);
      result = Tools_SetReply(reply, replyLength, TOOLS_TEXT_OPTION_NOT_SETTABLE, false);
   } else if (current = entry->get != nullptr ? entry->get() : nullptr,
              current == nullptr || strcmp(current, expected) != 0) {
      Log_Message("TOOLS: option %s: expected \"%s\", is \"%s\".\n", name, expected,
                  current != nullptr ? current : "");
      result = Tools_SetReply(reply, replyLength, TOOLS_TEXT_OPTION_CHANGED, false);
   } else {
      Log_Message("TOOLS: the guest sets option %s to \"%s\".\n", name, value);
      ToolsOption_SetEntry(value, entry);
      result = Tools_SetReply(reply, replyLength, "", true);
   }
   free(name);
   free(expected);
   free(value);
   free(current);
   return result;
}
