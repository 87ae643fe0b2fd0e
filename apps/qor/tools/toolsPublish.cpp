/*
 * toolsPublish.cpp --
 *
 *    The guest requests that carry one fact from the guest into the VM
 *    process (a boolean, integer or text published in VMDB or handed to
 *    the host I/O services, a line of the guest's log ring, a counter, a
 *    capability list) and those that answer a question; the staged guest
 *    procedure that the guest reports and the host starts; and the guest
 *    values a zero state word clears.
 *
 *    Handlers that write through the service's own VMDB context fail (as
 *    their failed VMDB step does) once Tools_Exit has freed it: some of
 *    them stay registered after the exit.
 */
#include "qor/tools/tools.h"

#include "qor/guestos/guestOSGroups.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/guestos/guestOS.h"
#include "qor/guestrpc/guestState.h"
#include "qor/tools/toolsConst.h"
#include "qor/tools/toolsInt.h"
#include "qor/tools/toolsUpdate.h"
#include "qor/tools/toolsServices.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "config/config.h"
#include "dict/policyPath.h"
#include "log/log.h"
#include "misc/mem.h"
#include "misc/textUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One boolean under guest/caps. The fields stand in the order base, node, while
// VmVmdb_SetGuestNodeBool takes the node first, so take care when passing them on.
struct Capability {
   const char *base;
   const char *node;
};

const char kPlenar[] = "guest/caps/plenarFeatures/";
const char kGhi[] = "guest/caps/ghiFeatures/";
const char kHgfs[] = "guest/caps/hgfsUsabilityFeatures/";

// The position in this table is the number the guest sends in ToolsCmd_SetCapabilities, so rows
// must not be moved or inserted in the middle. Counting from 0, index 9 is cmdShellAction, 20 is
// mirrorDesktop and 25 is mapDrive. TOOLS_CAPS_COUNT has to match the rows, since a larger count
// would leave null names at the end.
const Capability kCapabilities[TOOLS_CAPS_COUNT] = {
   {kPlenar, "plenar"},           {kPlenar, "plenarActive"},     {kPlenar, "taskbar"},
   {kPlenar, "startmenu"},        {kPlenar, "virtualdesk"},      {kPlenar, "workarea"},
   {kPlenar, "multimon"},         {kPlenar, "sticky"},           {kPlenar, "windowContents"},
   {kGhi, "cmdShellAction"},      {kGhi, "shellActionBrowse"},   {kGhi, "shellActionRun"},
   {kGhi, "shellLocationHGFS"},   {kGhi, "setHandler"},          {kGhi, "setOutlookTempFolder"},
   {kGhi, "trashFolder"},         {kGhi, "trayIcons"},           {kGhi, "setFocusedWindow"},
   {kGhi, "getExecInfoHash"},     {kGhi, "autologon"},           {kHgfs, "mirrorDesktop"},
   {kHgfs, "mirrorDocuments"},    {kHgfs, "mirrorMusic"},        {kHgfs, "mirrorPictures"},
   {kHgfs, "createShortcut"},     {kHgfs, "mapDrive"},
};

// The slot number is carried in the data pointer's own value, not in memory it points to. Handlers
// whose data is a real pointer, such as ToolsCmd_Passthrough and ToolsCmd_StoreListener, must not
// use this.
int
SlotOf(void *data)
{
   return static_cast<int>(reinterpret_cast<intptr_t>(data));
}

/* The request word of a slot, for the log. */
const char *
WordOf(int slot)
{
   // A slot that is not in use gives "?", so callers can print the result without checking it
   // first.
   const NamedCmdSlot *s = NamedCmd_GetSlot(slot);
   return s != nullptr && s->inUse ? s->name : "?";
}

/* Reads the one integer of a publishing request; false with the failure reply stored. */
bool
ReadOneInt(int slot, const std::string &text, bool isUnsigned, int64_t *value,
           const char **reply, size_t *replyLength)
{
   size_t position = 0;
   if (!ToolsReadInt(WordOf(slot), text.c_str(), &position, isUnsigned, value)) {
      Tools_SetReply(reply, replyLength, TOOLS_TEXT_INVALID_INTEGER, false);
      return false;
   }
   return true;
}

// Maps the slot a request came in on to the value it publishes, which lets one handler serve
// several request words. A slot without a case returns false and the guest gets a failure reply,
// so registering ToolsCmd_PublishBool for a new slot also needs a case here.
bool
PublishSlotBool(int slot, bool value)
{
   switch (slot) {
   case 27: return VmVmdb_SetGuestBool(VMVMDB_GUEST_RESOLUTION_SET, value);
   case 30: return VmVmdb_SetGuestBool(VMVMDB_GUEST_COLOR_DEPTH_SET, value);
   case 31: return VmVmdb_SetGuestBool(VMVMDB_GUEST_PRINTER_SET, value);
   case 60: return VmVmdb_SetGuestBool(VMVMDB_GUEST_OPEN_URL, value);
   // This goes through the shared function so that the node set here is the same one that
   // ToolsResetGuestValues clears.
   case 61: return ToolsPublishShutdownUpgrade(value);
   case 70: return VmVmdb_SetGuestBool(VMVMDB_GUEST_AUTO_UPGRADE, value);
   default: return false;
   }
}

/* A listener name, then an integer: the two per-listener setters. */
bool
ListenerBool(int slot, const char *arg, size_t argLength, bool isUnsigned,
             bool (*set)(const char *listener, bool value), const char **reply,
             size_t *replyLength)
{
   if (ToolsNeedArgs(argLength, reply, replyLength)) {
      return false;
   }
   // The argument comes as a pointer and a length; the copy supplies the terminating null that the
   // token and integer readers need.
   std::string text(arg, argLength);
   size_t position = 0;
   // The token is allocated and freed at the end of the function. For that reason the outcomes
   // below are collected in result instead of returning early. The position now stands behind the
   // name, so the integer is read from there: "abc 1" gives the name abc and the value 1.
   char *name = TextUtil_GetNextToken(&position, text.c_str(), " ");
   if (name == nullptr) {
      Log_Message("TOOLS: %s: no listener name in \"%s\".\n", WordOf(slot), text.c_str());
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_INVALID_ARGUMENT, false);
   }
   int64_t value = 0;
   bool ok = ToolsReadInt(WordOf(slot), text.c_str(), &position, isUnsigned, &value);
   bool result;
   if (!ok) {
      result = Tools_SetReply(reply, replyLength, TOOLS_TEXT_INVALID_INTEGER, false);
   } else if (!set(name, value != 0)) {
      // A setter that returns false gets the general failure reply, while a bad integer gets its
      // own text, so the guest can tell the two apart.
      result = ToolsFail(WordOf(slot), reply, replyLength);
   } else {
      result = Tools_SetReply(reply, replyLength, "", true);
   }
   free(name);
   return result;
}

/* Writes the procedure stage through ctx. */
VmdbError
WriteStage(VmdbCtx *ctx, int32_t stage)
{
   // The path is used with whatever current path ctx has, so callers have to set up the context
   // first. The error is logged here and returned; callers need not log it again.
   VmdbError rc = Vmdb_SetInt(ctx, TOOLS_PATH_STAGE, stage);
   if (rc < 0) {
      Log_Message("TOOLS: the procedure stage %d: %s (%d).\n", stage, Vmdb_GetErrorText(rc), rc);
   }
   return rc;
}

/* The guest's answer to the start command: anything but success ends the procedure at 10. */
void
StageStartDone(void *, uint16_t flags, int status, const char *, size_t)
{
   // Both conditions are needed. The status alone proves nothing, as a command that was never sent
   // can also end with GUESTCMD_STATUS_OK; Tools_SendPowerRequest makes such a call to its own
   // completion function.
   if ((flags & GUESTCMD_ANSWERED) && status == GUESTCMD_STATUS_OK) {
      return;
   }
   ToolsState *t = Tools_GetState();
   // The stage in memory becomes 10 even when no context is left to write it to VMDB. From then on
   // a one-digit report matches neither 10 nor 11, so ToolsCmd_ReportStage turns it down until
   // Tools_OnProcedureRequest sets the stage back to 0.
   t->stage = 10;
   if (t->ctx != nullptr) {
      (void)WriteStage(t->ctx, 10);
   }
}

}  // namespace

// The index is used as it is, so it must lie between 0 and TOOLS_CAPS_COUNT - 1. Both results
// point to constant strings that the caller must not free.
void
Tools_GetCapability(int index, const char **node, const char **base)
{
   *node = kCapabilities[index].node;
   *base = kCapabilities[index].base;
}

// Writes the VMDB flag only. The saved setting TOOLS_SETTING_SHARED_FOLDERS is handled separately
// in ToolsCmd_PublishBoolAndConfig, so clearing the flag in ToolsResetGuestValues leaves the
// user's configuration alone.
bool
ToolsPublishSharedFolders(bool value)
{
   return VmVmdb_SetGuestNodeBool("hgfsEnabled", TOOLS_NODE_BASE "currentStatus/", value);
}

bool
ToolsPublishShutdownUpgrade(bool value)
{
   return VmVmdb_SetGuestNodeBool("autoUpgradeAtShutdown", "guest/caps/", value);
}

// Each value is cleared independently: a failure is logged and the rest still go ahead, so one bad
// node does not leave the others showing what a departed guest last reported. There is no result,
// as callers cannot learn of a partial reset.
void
ToolsResetGuestValues(void)
{
   if (!ToolsPublishSharedFolders(false)) {
      Log_Message("TOOLS: the shared folders flag was not reset.\n");
   }
   if (!ToolsPublishShutdownUpgrade(false)) {
      Log_Message("TOOLS: the shutdown upgrade flag was not reset.\n");
   }
   for (const Capability &c : kCapabilities) {
      if (!VmVmdb_SetGuestNodeBool(c.node, c.base, false)) {
         Log_Message("TOOLS: the capability %s%s was not reset.\n", c.base, c.node);
      }
   }
}

TOOLS_HANDLER(ToolsCmd_PublishBool)
{
   (void)channel;
   int slot = SlotOf(data);
   if (ToolsNeedArgs(argLength, reply, replyLength)) {
      return false;
   }
   int64_t value = 0;
   // Slot 70 alone is read as an unsigned integer. On false the failure reply is already stored,
   // so nothing more may be written to it.
   if (!ReadOneInt(slot, std::string(arg, argLength), slot == 70, &value, reply, replyLength)) {
      return false;
   }
   // Any value other than 0 counts as true: "5" publishes true just as "1" does.
   if (!PublishSlotBool(slot, value != 0)) {
      return ToolsFail(WordOf(slot), reply, replyLength);
   }
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_PublishBoolAndConfig)
{
   (void)channel;
   int slot = SlotOf(data);
   if (ToolsNeedArgs(argLength, reply, replyLength)) {
      return false;
   }
   int64_t value = 0;
   if (!ReadOneInt(slot, std::string(arg, argLength), false, &value, reply, replyLength)) {
      return false;
   }
   // The VMDB flag is written first. If that fails the handler stops here, and the configuration
   // keeps its old value instead of disagreeing with what is published.
   if (!ToolsPublishSharedFolders(value != 0)) {
      return ToolsFail(WordOf(slot), reply, replyLength);
   }
   Config_SetBool(value != 0, "%s", TOOLS_SETTING_SHARED_FOLDERS);
   (void)Config_Save();
   // Comes after the setting has changed, so that the new value is what gets published.
   VmVmdb_PublishConfig();
   // Only switching the folders on asks for a refresh and an update batch; a value of 0 just
   // records the change.
   if (value != 0) {
      (void)GuestState_Refresh(true);
      /* The guest takes update batches now: ask for a whole one. */
      Tools_RequestUpdates(0);
   }
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_PublishCapLevel)
{
   (void)channel;
   int slot = SlotOf(data);
   if (ToolsNeedArgs(argLength, reply, replyLength)) {
      return false;
   }
   int64_t level = 0;
   if (!ReadOneInt(slot, std::string(arg, argLength), false, &level, reply, replyLength)) {
      return false;
   }
   int32_t guest = GuestOS_GetConfigured();
   uint32_t id = guest < 0 ? 0 : (uint32_t)guest;
   // Level 2 or more is enough for every guest type, even an unknown one. Level 1 counts only when
   // the configured guest is in one of the five groups, so level 1 with a guest type of -1 gives
   // false. Level 0 or below is false too.
   bool capable = level > 1 ||
                  (level == 1 && guest >= 0 &&
                   (GuestOS_InGroupF(id) || GuestOS_InGroupH(id) || GuestOS_InGroupG(id) ||
                    GuestOS_InGroupE(id) || GuestOS_InGroupQ(id)));
   if (!VmVmdb_SetGuestBool(VMVMDB_GUEST_PLENAR, capable)) {
      return ToolsFail(WordOf(slot), reply, replyLength);
   }
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_PublishPair)
{
   (void)channel;
   int slot = SlotOf(data);
   if (ToolsNeedArgs(argLength, reply, replyLength)) {
      return false;
   }
   // Both integers are read from one string with a shared position, so "800 600" gives a = 800 and
   // then b = 600. Each has its own error text, and nothing is published unless both were read.
   std::string text(arg, argLength);
   size_t position = 0;
   int64_t a = 0, b = 0;
   if (!ToolsReadInt(WordOf(slot), text.c_str(), &position, false, &a)) {
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_INVALID_INTEGER, false);
   }
   if (!ToolsReadInt(WordOf(slot), text.c_str(), &position, false, &b)) {
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_INVALID_SECOND, false);
   }
   if (!VmVmdb_SetGuestPair((int32_t)a, (int32_t)b)) {
      return ToolsFail(WordOf(slot), reply, replyLength);
   }
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_PublishListenerBool)
{
   (void)channel;
   // Differs from ToolsCmd_SetListenerFlag in two ways: the integer is read as unsigned, and the
   // value goes to VMDB instead of the guest state.
   return ListenerBool(SlotOf(data), arg, argLength, true, VmVmdb_SetListenerBool, reply,
                       replyLength);
}

TOOLS_HANDLER(ToolsCmd_SetListenerFlag)
{
   (void)channel;
   return ListenerBool(SlotOf(data), arg, argLength, false, GuestState_SetListenerFlag, reply,
                       replyLength);
}

// Takes a list of index and value tokens and applies them one at a time. The reply is a success
// even for an empty list, a token that does not parse or a capability that could not be set; only
// the last is logged. Capabilities not named in the list keep their value.
TOOLS_HANDLER(ToolsCmd_SetCapabilities)
{
   (void)data, (void)channel;
   std::string text(arg, argLength);
   size_t position = 0;
   char *token;
   // The length is tested first, so an empty list never reaches the tokenizer. Each token is
   // allocated and must be freed at the end of its round.
   while (argLength != 0 && (token = TextUtil_GetNextToken(&position, text.c_str(), " ")) != nullptr) {
      unsigned index = 0, value = 0;
      // Both numbers have to be converted before either is used. The index is unsigned, so the
      // single upper bound keeps it inside the table. A guest that knows more capabilities than
      // the table has rows still gets the known ones set.
      if (sscanf(token, TOOLS_CAPS_TOKEN_FORMAT, &index, &value) == 2 && index < TOOLS_CAPS_COUNT) {
         const Capability &c = kCapabilities[index];
         if (!VmVmdb_SetGuestNodeBool(c.node, c.base, value != 0)) {
            Log_Message("TOOLS: the capability %s%s could not be set.\n", c.base, c.node);
         }
      }
      free(token);
   }
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_StoreInt)
{
   (void)channel;
   int slot = SlotOf(data);
   const char *word = WordOf(slot);
   if (ToolsNeedArgs(argLength, reply, replyLength)) {
      return false;
   }
   std::string text(arg, argLength);
   size_t position = 0;
   int64_t value = 0;
   if (!ToolsReadInt(word, text.c_str(), &position, false, &value)) {
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_INVALID_INTEGER, false);
   }
   int32_t v = (int32_t)value;
   // Starts as false so that a slot without a case below ends in the failure reply.
   bool ok = false;
   switch (slot) {
   case 43:
      ok = GuestState_SetInt(GUESTSTATE_SETUP_STATE, v);
      break;
   case 32:
      // The seen mark is set only once the value itself is stored, so the mark never stands for a
      // value that failed to be written.
      ok = GuestState_SetInt(GUESTSTATE_DISPLAY_OFF, v) &&
           GuestState_SetBool(GUESTSTATE_DISPLAY_OFF_SEEN, true);
      if (ok) {
         Log_Message("TOOLS: %s %d.\n", word, v);
      }
      break;
   case 41:
      ok = GuestState_SetInt(GUESTSTATE_TEMP_DIR_VERSION, v);
      // Versions above 2 also switch on the setup-finished option: 3 sets it, 2 does not. A
      // missing option or one without a setter is passed over, and the request still succeeds.
      if (ok && v > 2) {
         const ToolsOption *option = ToolsOption_Find(TOOLS_OPTION_SETUP_FINISHED);
         if (option != nullptr && option->set != nullptr) {
            option->set("1");
         }
      }
      break;
   case 53: {
      ok = GuestState_SetInt(GUESTSTATE_SETUP_ERROR, v);
      Log_Message("TOOLS: %s %d.\n", word, v);
      // Only a code above 0 brings a message with it, which is read from where the integer ended.
      // A code of 0 needs no text, and the message stored earlier stays as it is.
      if (ok && v > 0) {
         char *message = TextUtil_GetNextToken(&position, text.c_str(), " ");
         if (message == nullptr) {
            return Tools_SetReply(reply, replyLength, TOOLS_TEXT_MISSING_TEXT, false);
         }
         ok = GuestState_SetText(GUESTSTATE_SETUP_MESSAGE, message);
         free(message);
      }
      break;
   }
   default:
      break;
   }
   if (!ok) {
      return ToolsFail(word, reply, replyLength);
   }
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_StoreText)
{
   (void)channel;
   // The slot only supplies the word for the log and the failure reply; the text goes to
   // GUESTSTATE_TEMP_DIR whichever slot the request came in on.
   const char *word = WordOf(SlotOf(data));
   if (ToolsNeedArgs(argLength, reply, replyLength)) {
      return false;
   }
   std::string text(arg, argLength);
   Log_Message("TOOLS: %s \"%s\".\n", word, text.c_str());
   size_t position = 0;
   char *whole = TextUtil_GetNextToken(&position, text.c_str(), "");
   if (whole == nullptr) {
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_MISSING_TEXT, false);
   }
   bool ok = GuestState_SetText(GUESTSTATE_TEMP_DIR, whole);
   // The token is released before the reply is built, so the success and failure paths both leave
   // nothing behind.
   free(whole);
   return ok ? Tools_SetReply(reply, replyLength, "", true) : ToolsFail(word, reply, replyLength);
}

TOOLS_HANDLER(ToolsCmd_Notify)
{
   (void)channel, (void)arg;
   const char *word = WordOf(SlotOf(data));
   // An argument has to be there, but its content is not read: the arrival of the request is the
   // notice. The flag is only ever set to true here.
   if (ToolsNeedArgs(argLength, reply, replyLength)) {
      return false;
   }
   Log_Message("TOOLS: %s.\n", word);
   if (!GuestState_SetBool(GUESTSTATE_INSTALL_NOTICE, true)) {
      return ToolsFail(word, reply, replyLength);
   }
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_CountEvent)
{
   (void)channel, (void)arg, (void)argLength;
   // The argument is neither required nor read; each request adds to the counter once.
   if (!VmVmdb_IncrementGuestCounter()) {
      return ToolsFail(WordOf(SlotOf(data)), reply, replyLength);
   }
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_LogToVmdb)
{
   (void)channel;
   ToolsState *t = Tools_GetState();
   // The context is gone after Tools_Exit while this handler may still be called, so it has to be
   // tested on every request.
   if (t->ctx == nullptr) {
      return ToolsFail(WordOf(SlotOf(data)), reply, replyLength);
   }
   // The copy gives the line its terminating null and cuts it at TOOLS_LOG_LINE_MAX, so a long
   // guest line is shortened, not refused.
   char *line = MEM_STRNDUP_OR_DIE(arg, std::min<size_t>(argLength, TOOLS_LOG_LINE_MAX));
   char path[VMDB_PATH_SIZE];
   snprintf(path, sizeof path, TOOLS_LOG_RING_FORMAT, t->logIndex);
   VmdbError rc = Vmdb_Set(t->ctx, path, line);
   free(line);
   if (rc < 0) {
      Log_Message("TOOLS: the guest log line %d: %s (%d).\n", t->logIndex, Vmdb_GetErrorText(rc),
                  rc);
      return Tools_SetReply(reply, replyLength, Vmdb_GetErrorText(rc), false);
   }
   // The index moves on only after a successful write, so a failed line leaves no gap and the next
   // one uses the same place. After index TOOLS_LOG_RING_SIZE - 1 it returns to 0 and the oldest
   // line is overwritten.
   t->logIndex = (t->logIndex + 1) % TOOLS_LOG_RING_SIZE;
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_ReportStage)
{
   (void)data, (void)channel;
   // The report is exactly one character; an empty argument or one with a trailing space is
   // refused before anything is parsed.
   if (argLength != 1) {
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_BAD_STAGE, false);
   }
   // The argument has a length but no promised terminator, so the character gets a string of its
   // own.
   char digit[2] = {arg[0], '\0'};
   int32_t value = 0;
   if (!TextUtil_StrToInt(&value, digit)) {
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_INVALID_INTEGER, false);
   }
   ToolsState *t = Tools_GetState();
   // The guest may repeat the current stage or go one further, but not skip or go back. At stage 3
   // it may report 3 or 4, while 5 and 2 are refused.
   bool accepted = value == t->stage || value == t->stage + 1 || value == 10 || value == 100;
   if (!accepted || t->ctx == nullptr) {
      return Tools_SetReply(reply, replyLength, "", false);
   }
   t->stage = value;
   if (WriteStage(t->ctx, value) < 0) {
      return Tools_SetReply(reply, replyLength, "", false);
   }
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_QueryBool)
{
   (void)channel, (void)arg, (void)argLength;
   ToolsState *t = Tools_GetState();
   bool value = false;
   // Without a context the error is set by hand, so that case shares the log line and failure
   // reply of a read that went wrong.
   VmdbError rc = t->ctx != nullptr ? Vmdb_GetBool(t->ctx, TOOLS_PATH_WINDOW_ACTIVE, &value)
                                    : VMDB_E_FAIL;
   if (rc < 0) {
      Log_Message("TOOLS: %s: %s (%d).\n", WordOf(SlotOf(data)), Vmdb_GetErrorText(rc), rc);
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_FAILED, false);
   }
   return Tools_SetReply(reply, replyLength, value ? "1" : "0", true);
}

TOOLS_HANDLER(ToolsCmd_QueryTrue)
{
   (void)data, (void)channel, (void)arg;
   if (ToolsRefuseArgs(argLength, reply, replyLength)) {
      return false;
   }
   return Tools_SetReply(reply, replyLength, "1", true);
}

TOOLS_HANDLER(ToolsCmd_QueryUnmanaged)
{
   (void)data, (void)channel, (void)arg;
   if (ToolsRefuseArgs(argLength, reply, replyLength)) {
      return false;
   }
   // The question is whether the machine is unmanaged, so the answer is turned round: a managed
   // one gives "0".
   return Tools_SetReply(reply, replyLength, PolicyPath_IsManagedVM(nullptr) ? "0" : "1", true);
}

TOOLS_HANDLER(ToolsCmd_QueryFixed)
{
   (void)data, (void)channel, (void)arg;
   if (ToolsRefuseArgs(argLength, reply, replyLength)) {
      return false;
   }
   return Tools_SetReply(reply, replyLength, TOOLS_TEXT_FIXED_ANSWER, true);
}

// Answers with failure and no text at all. It clears the reply itself instead of calling
// Tools_SetReply, so no stale pointer or length is left for the caller.
TOOLS_HANDLER(ToolsCmd_Disabled)
{
   (void)data, (void)channel, (void)arg, (void)argLength;
   *reply = nullptr;
   *replyLength = 0;
   return false;
}

TOOLS_HANDLER(ToolsCmd_Ack)
{
   (void)data, (void)channel, (void)arg;
   // An argument is demanded but then dropped; the request is only acknowledged and changes no
   // state.
   if (ToolsNeedArgs(argLength, reply, replyLength)) {
      return false;
   }
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_SetFixedFlag)
{
   (void)data, (void)channel, (void)arg, (void)argLength;
   ToolsState *t = Tools_GetState();
   if (t->ctx == nullptr) {
      // The slot data is not used in this handler, so the request word for the log and reply comes
      // from the constant.
      return ToolsFail(TOOLS_CMD_PASSTHROUGH_DONE, reply, replyLength);
   }
   VmdbError rc = Vmdb_SetBool(t->ctx, TOOLS_PATH_PASSTHROUGH_DONE, true);
   if (rc < 0) {
      Log_Message("TOOLS: %s: %s (%d).\n", TOOLS_CMD_PASSTHROUGH_DONE, Vmdb_GetErrorText(rc), rc);
      return Tools_SetReply(reply, replyLength, Vmdb_GetErrorText(rc), false);
   }
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_Passthrough)
{
   (void)channel;
   // The data points to the variable that holds the descriptor, not to the descriptor. It is read
   // afresh on every call, so a device that has gone since registration is seen as null here.
   DeviceDesc *desc = *static_cast<DeviceDesc **>(data);
   if (desc == nullptr) {
      Log_Message("TOOLS: %s: the device is gone.\n", TOOLS_CMD_PASSTHROUGH);
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_DEVICE_FAILED, false);
   }
   DeviceCmdBuffer *buffer = ToolsGetPassthroughBuffer();
   // All three fields are set for every command, since the buffer is not created here and may hold
   // the previous one. The position goes back to 0 so that reading starts at the first byte of the
   // new argument.
   buffer->bytes.assign(arg, arg + argLength);
   buffer->argumentLength = argLength;
   buffer->position = 0;
   if (!Device_RunCommand(desc, buffer)) {
      Log_Message("TOOLS: %s: %s.\n", TOOLS_CMD_PASSTHROUGH, TOOLS_TEXT_DEVICE_FAILED);
      return Tools_SetReply(reply, replyLength, TOOLS_TEXT_DEVICE_FAILED, false);
   }
   return Tools_SetReply(reply, replyLength, "", true);
}

TOOLS_HANDLER(ToolsCmd_StoreListener)
{
   (void)channel;
   auto *stored = static_cast<char **>(data);
   // A request without a name is acknowledged, but the name stored before is kept.
   if (argLength == 0) {
      Log_Message("TOOLS: %s without a listener name.\n", TOOLS_CMD_STORE_LISTENER);
      return Tools_SetReply(reply, replyLength, "", true);
   }
   // The stored string is owned through the data pointer, so the old copy is freed before the new
   // one takes its place. The first call finds null, which free accepts.
   free(*stored);
   *stored = MEM_STRNDUP_OR_DIE(arg, argLength);
   // The new name is in place before the notice goes out. The result of the send is dropped and
   // does not change the reply.
   if (Main_GetNoticeFlag()) {
      (void)Tools_SendNoticeOnce(1);
   }
   return Tools_SetReply(reply, replyLength, "", true);
}

// Starts the staged procedure when the host changes its request value. Every step runs only if rc
// is still good, so the first failure skips the rest and falls through to the one log line and the
// one release of the context at the end. The context is a temporary one, so this does not depend
// on the service's own.
void
Tools_OnProcedureRequest(void *, VmdbChange *changes)
{
   if (changes == nullptr || changes->path == nullptr) {
      return;
   }
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   char parent[VMDB_PATH_SIZE];
   if (rc >= 0) {
      rc = Vmdb_GetParent(changes->path, parent);
   }
   if (rc >= 0) {
      // The start and resume values are read with the parent of the changed node as the current
      // path.
      rc = Vmdb_SetCurrentPath(ctx, parent);
   }
   int32_t request = 0, start = 0, resume = 0;
   if (rc >= 0) {
      rc = Vmdb_GetInt(ctx, changes->path, &request);
   }
   if (rc >= 0) {
      rc = Vmdb_GetInt(ctx, TOOLS_PROCEDURE_START, &start);
   }
   if (rc >= 0) {
      rc = Vmdb_GetInt(ctx, TOOLS_PROCEDURE_RESUME, &resume);
   }
   // Any other request value ends here without touching the stage.
   if (rc >= 0 && request == 1) {
      ToolsState *t = Tools_GetState();
      // Going back to 0 lets the guest report stages 0 and 1 again, even when the last run ended
      // at 10.
      t->stage = 0;
      // The context still stands on the request's parent node, so it is moved to the VM's root
      // before the stage is written.
      Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
      rc = WriteStage(ctx, 0);
      // The guest gets the start command only for start = 1 with resume = 0; with resume = 1 the
      // stage is reset but nothing is sent. The stage 0 is written first, so if the send fails,
      // the 10 from StageStartDone comes after it and is not overwritten.
      if (rc >= 0 && start == 1 && resume == 0) {
         (void)GuestCmd_SendNoTimeout(TOOLS_LISTENER_SYSTEM, TOOLS_TEXT_STAGE_START,
                                      (uint32_t)sizeof TOOLS_TEXT_STAGE_START, StageStartDone,
                                      nullptr);
      }
   }
   if (rc < 0) {
      Log_Message("TOOLS: the procedure request: %s (%d).\n", Vmdb_GetErrorText(rc), rc);
   }
   Vmdb_FreeCtx(ctx);
}
