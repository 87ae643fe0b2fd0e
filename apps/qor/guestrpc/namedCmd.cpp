/*
 * namedCmd.cpp --
 *
 *    The guest request command table, its dispatcher with the answer slots
 *    and their completion, and the six built-in commands.
 */
#include "qor/guestrpc/namedCmd.h"

#include "qor/guestrpc/guestCmdInt.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/guestrpc/guestMsg.h"
#include "qor/guestrpc/guestVar.h"
#if QOR_STATS_BUILD
#include "qor/stats/statsCmd.h"
#include "qor/stats/statsConsts.h"
#endif
#include "qor/userMessage.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/panic.h"
#include "unicode/unicode.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Runs the guest's text requests: it finds the command by its first word, calls the handler and
// posts the reply with a status prefix. Commands sit in gSlots, and gAnswers holds one pending
// answer per channel. A channel's answer stays busy from posting until AnswerDone frees it, and
// further requests on that channel are dropped meanwhile. After a channel reset the answer is kept
// for NamedCmd_RepostAnswers. Commands must be registered before dispatch can find them; handlers
// lend their reply text, which is copied at once.
NamedCmdSlot gSlots[NAMEDCMD_NUM_SLOTS];
NamedCmdAnswer gAnswers[NAMEDCMD_NUM_CHANNELS];
// While this is NULL, the policy command answers with its fixed failure text.
NamedCmdPolicyFn gPolicyRequest = nullptr;

// Clearing the pointer makes a second call harmless, which the cancel paths rely on: the
// completion may have freed the answer already.
void
FreeAnswer(int channel)
{
   NamedCmdAnswer *a = &gAnswers[channel];
   free(a->buffer);
   a->buffer = nullptr;
   a->busy = 0;
   a->length = 0;
}

void AnswerDone(void *, int channel, uint32_t flags);

bool
PostAnswer(int channel)
{
   // The channel layer gets the slot's own buffer, so the slot must be filled before this call and
   // keep the buffer until AnswerDone.
   const NamedCmdAnswer *a = &gAnswers[channel];
   return GuestMsg_PostReply(channel, a->buffer, a->length, AnswerDone, nullptr);
}

/* The channel layer is done with channel's answer. */
void
AnswerDone(void *, int channel, uint32_t flags)
{
   if (channel < 0 || channel >= NAMEDCMD_NUM_CHANNELS) {
      return;
   }
   // Shutdown is tested before reset, so a completion that carries both flags frees the answer.
   if (flags & GUESTMSG_REPLY_SHUTDOWN) {
      FreeAnswer(channel);  // nothing will read it again
      return;
   }
   if (flags & GUESTMSG_REPLY_RESET) {
      return;  // kept busy: the answer is posted again
   }
   // Normal completion: the channel can take its next request, and the change of its slot is
   // reported.
   FreeAnswer(channel);
   GuestCmdNoteSlotChanged(channel);
}

/* The first slot in use whose word starts request and is followed by a space or the end. */
int
FindSlot(const char *request, size_t length)
{
   for (int i = 0; i < NAMEDCMD_NUM_SLOTS; i++) {
      const NamedCmdSlot *s = &gSlots[i];
      // The length check comes before memcmp, so a short request is not read past its end. An
      // empty request matches no word of one or more characters.
      size_t n = static_cast<size_t>(s->nameLength);
      if (!s->inUse || n > length || memcmp(request, s->name, n) != 0) {
         continue;
      }
      // The word must end here: "logger" does not match "log", while "log" and "log text" do. With
      // several matches the lowest slot wins.
      if (n == length || request[n] == ' ' || request[n] == '\0') {
         return i;
      }
   }
   return -1;
}

/* --- built-ins --- */

/*
 * The guest's text as one printable line: control characters, DEL and
 * bytes that are not part of valid UTF-8 become "\xHH"; valid UTF-8
 * passes unchanged.
 */
std::string
LogLineText(const char *text, size_t length)
{
   static const char hex[] = "0123456789ABCDEF";
   std::string out;
   // Two hex digits from the high and low half: 0x1B becomes "\x1B".
   auto escape = [&](unsigned char byte) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 15];
   };
   size_t i = 0;
   while (i < length) {
      auto byte = static_cast<unsigned char>(text[i]);
      // NUL falls in this range too, so the result has no embedded NUL that would cut the "%s"
      // output short.
      if (byte < 0x20 || byte == 0x7F) {
         escape(byte);
         i++;
         continue;
      }
      if (byte < 0x80) {
         out += static_cast<char>(byte);
         i++;
         continue;
      }
      // The lead byte gives the sequence length; 0 marks bytes that cannot start one, such as 0x80
      // to 0xC1 and anything above 0xF4.
      size_t n = byte >= 0xC2 && byte <= 0xDF ? 2 : byte >= 0xE0 && byte <= 0xEF ? 3
                 : byte >= 0xF0 && byte <= 0xF4 ? 4 : 0;
      // The bound is checked before the validation so that a cut sequence is not read past the
      // end. A final lone 0xC3 is escaped as "\xC3", while 0xC3 0xA9 is copied whole.
      if (n != 0 && i + n <= length &&
          Unicode_IsBufferValid(text + i, static_cast<UnicodeIndex>(n), STRING_ENCODING_UTF8)) {
         out.append(text + i, n);
         i += n;
      } else {
         // Just one byte is consumed, so a valid character right after a bad byte is still
         // recognised.
         escape(byte);
         i++;
      }
   }
   return out;
}

bool
BuiltinLog(void *, int, const char *arg, size_t length, const char **reply, size_t *replyLength)
{
   // Only one newline is dropped; any before it is escaped in the log.
   if (length > 0 && arg[length - 1] == '\n') {
      length--;  // the line's own end
   }
   Log_Message("Guest: %s\n", LogLineText(arg, length).c_str());
   return Tools_SetReply(reply, replyLength, "", true);
}

bool
BuiltinHostConfig(void *, int, const char *, size_t length, const char **reply,
                  size_t *replyLength)
{
   // Owns the text that the reply points to, so it has to outlive the call; the next request
   // without an argument frees it.
   static char *kept;
   if (length != 0) {
      return Tools_SetReply(reply, replyLength, GUESTRPC_TEXT_NO_ARGUMENT_EXPECTED, false);
   }
   free(kept);
   kept = Config_GetString(nullptr, "%s", GUESTRPC_HOST_CONFIG_SETTING);
   if (kept == nullptr) {
      return Tools_SetReply(reply, replyLength, GUESTRPC_TEXT_NOT_SET, false);
   }
   return Tools_SetReply(reply, replyLength, kept, true);
}

bool
BuiltinVarGet(void *, int, const char *arg, size_t length, const char **reply,
              size_t *replyLength)
{
   // Holds the value lent to the dispatcher until the next named request frees it.
   static char *kept;
   if (length == 0) {
      return Tools_SetReply(reply, replyLength, GUESTRPC_TEXT_NO_NAME, false);
   }
   std::string name(arg, length);
   free(kept);
   // Reset after the free so that the pointer does not dangle.
   kept = nullptr;
   size_t valueLength = 0;
   int status = GuestVar_Get(name.c_str(), &kept, &valueLength);
   if (status == GUESTVAR_OK) {
      *reply = kept;
      *replyLength = valueLength;
      return true;
   }
   GuestVar_ResultText(status, reply, replyLength);
   return false;
}

bool
BuiltinVarSet(void *, int, const char *arg, size_t length, const char **reply,
              size_t *replyLength)
{
   std::string text(arg, length);
   size_t space = text.find(' ');
   // Both "name" and "name " are refused, so this command cannot store an empty value, though
   // GuestVar_Set itself accepts one.
   if (space == std::string::npos || space + 1 == text.size()) {
      return Tools_SetReply(reply, replyLength, GUESTRPC_TEXT_NO_VALUE, false);
   }
   // The first space separates name and value, and later spaces belong to the value: "name sky
   // blue" stores "sky blue".
   int status = GuestVar_Set(text.substr(0, space).c_str(), text.c_str() + space + 1);
   GuestVar_ResultText(status, reply, replyLength);
   return status == GUESTVAR_OK;
}

bool
BuiltinNotify(void *, int, const char *arg, size_t length, const char **reply,
              size_t *replyLength)
{
   if (length == 0) {
      return Tools_SetReply(reply, replyLength, GUESTRPC_TEXT_NO_MESSAGE, false);
   }
   std::string text(arg, length);
   size_t marker = strlen(GUESTRPC_NOTIFY_MARKER);
   // "!! Disk full" is shown as "Disk full" with flag 0, and "Disk full" with flag 1. A text
   // shorter than the marker simply compares unequal.
   bool shown = text.compare(0, marker, GUESTRPC_NOTIFY_MARKER) == 0
                   ? Main_ShowUserMessage(text.c_str() + marker, 0)
                   : Main_ShowUserMessage(text.c_str(), 1);
   return shown ? Tools_SetReply(reply, replyLength, "", true)
                : Tools_SetReply(reply, replyLength, GUESTRPC_TEXT_NOT_SHOWN, false);
}

bool
BuiltinPolicy(void *, int, const char *arg, size_t length, const char **reply,
              size_t *replyLength)
{
   const char *answer = nullptr;
   size_t answerLength = 0;
   bool ok = gPolicyRequest != nullptr && gPolicyRequest(arg, length, &answer, &answerLength);
   // A failing policy function may supply its own text, which is passed on as the failure reply;
   // the fixed text stands in when there is none.
   if (!ok && (answer == nullptr || answerLength == 0)) {
      return Tools_SetReply(reply, replyLength, GUESTRPC_TEXT_POLICY_FAILED, false);
   }
   *reply = answer != nullptr ? answer : "";
   *replyLength = answer != nullptr ? answerLength : 0;
   return ok;
}

// One row of the table that NamedCmd_RegisterBuiltins walks; setting names the node that disables
// the command.
struct Builtin {
   int slot;
   const char *setting;
   const char *word;
   NamedCmdFn handler;
};

const Builtin kBuiltins[] = {
   {NAMEDCMD_SLOT_LOG, GUESTRPC_DISABLE_LOG, GUESTRPC_CMD_LOG, BuiltinLog},
   {NAMEDCMD_SLOT_HOST_CONFIG, GUESTRPC_DISABLE_HOST_CONFIG, GUESTRPC_CMD_HOST_CONFIG,
    BuiltinHostConfig},
   {NAMEDCMD_SLOT_VAR_GET, GUESTRPC_DISABLE_VAR_GET, GUESTRPC_CMD_VAR_GET, BuiltinVarGet},
   {NAMEDCMD_SLOT_VAR_SET, GUESTRPC_DISABLE_VAR_SET, GUESTRPC_CMD_VAR_SET, BuiltinVarSet},
   {NAMEDCMD_SLOT_NOTIFY, GUESTRPC_DISABLE_NOTIFY, GUESTRPC_CMD_NOTIFY, BuiltinNotify},
   {NAMEDCMD_SLOT_POLICY, GUESTRPC_DISABLE_POLICY, GUESTRPC_CMD_POLICY, BuiltinPolicy},
};

}  // namespace

#if QOR_STATS_BUILD
namespace {

/* The statistics build's own commands (qor/stats/statsCmd.h). */
void
RegisterStatsCmds(bool on)
{
   if (!on) {
      NamedCmd_Unregister(STATSCMD_SLOT_PROCESS_TIMES);
      NamedCmd_Unregister(STATSCMD_SLOT_HOST_CPU);
      NamedCmd_Unregister(STATSCMD_SLOT_CPU_STATS);
      return;
   }
   (void)NamedCmd_Register(STATSCMD_SLOT_CPU_STATS, nullptr, STATSCMD_WORD_CPU_STATS,
                           StatsCmd_CpuStats, nullptr);
   (void)NamedCmd_Register(STATSCMD_SLOT_PROCESS_TIMES, nullptr, STATSCMD_WORD_PROCESS_TIMES,
                           StatsCmd_ProcessTimes, nullptr);
   // Runs before the host CPU command is registered.
   StatsCmd_Prepare();
   (void)NamedCmd_Register(STATSCMD_SLOT_HOST_CPU, nullptr, STATSCMD_WORD_HOST_CPU,
                           StatsCmd_HostCpu, nullptr);
}

}  // namespace
#endif

// Returns true when the command is disabled, not when registration succeeds. The slot must be
// free. The word is kept as a pointer, so it has to live as long as the registration.
bool
NamedCmd_Register(int slot, const char *settingName, const char *word, NamedCmdFn handler,
                  void *data)
{
   ASSERT(slot >= 0 && slot < NAMEDCMD_NUM_SLOTS);
   NamedCmdSlot *s = &gSlots[slot];
   ASSERT_BUG(NAMEDCMD_BUG_SLOT_IN_USE, !s->inUse);
   s->name = word;
   s->nameLength = static_cast<int32_t>(strlen(word));
   s->handler = handler;
   s->data = data;
   s->inUse = 1;
   // The setting is read once, here; a later change takes effect when the command is registered
   // again.
   s->disabled = GuestChan_IsDisabled(settingName) ? 1 : 0;
   return s->disabled != 0;
}

void
NamedCmd_Unregister(int slot)
{
   if (slot >= 0 && slot < NAMEDCMD_NUM_SLOTS) {
      // Only the mark is cleared: FindSlot skips the slot, and the old fields stay until the next
      // registration.
      gSlots[slot].inUse = 0;
   }
}

// The result tells whether a reply was posted, not whether the command succeeded: an unknown word
// posts "0 Unknown command" and returns true.
bool
NamedCmd_Dispatch(void *, int channel, const char *request, size_t length)
{
   if (channel < 0 || channel >= NAMEDCMD_NUM_CHANNELS) {
      return false;
   }
   // The pending buffer still belongs to the channel layer, so a second answer cannot replace it.
   if (gAnswers[channel].busy) {
      Log_Message("GuestRpc: channel %d has an answer pending; request dropped\n", channel);
      return false;
   }
   const char *reply = GUESTRPC_UNKNOWN_COMMAND;
   size_t replyLength = strlen(reply);
   bool ok = false;
   int slot = FindSlot(request, length);
   // A disabled command keeps the preset reply, so the guest cannot tell it from an unknown one.
   if (slot >= 0 && !gSlots[slot].disabled) {
      const NamedCmdSlot *s = &gSlots[slot];
      size_t start = static_cast<size_t>(s->nameLength);
      // One space is skipped; further ones are part of the argument.
      if (start < length && request[start] == ' ') {
         start++;
      }
      reply = "";
      replyLength = 0;
      ok = s->handler(s->data, channel, request + start, length - start, &reply, &replyLength);
      // An empty reply may come with a NULL pointer, which must not reach memcpy.
      if (replyLength == 0) {
         reply = "";
      }
   }
   // Two status bytes, the reply and a NUL: "red" takes 6 bytes as "1 red", and the length
   // recorded below is 5, without the NUL.
   auto *buffer = static_cast<char *>(malloc(replyLength + 3));
   if (buffer == nullptr) {
      return false;
   }
   memcpy(buffer, ok ? GUESTRPC_STATUS_OK : GUESTRPC_STATUS_FAIL, 2);
   memcpy(buffer + 2, reply, replyLength);
   buffer[replyLength + 2] = '\0';
   NamedCmdAnswer *a = &gAnswers[channel];
   a->buffer = buffer;
   a->length = static_cast<uint32_t>(replyLength + 2);
   a->busy = 1;
   // After a refused post the slot is freed at once, so the channel does not stay busy. The
   // handler has run by then.
   if (!PostAnswer(channel)) {
      FreeAnswer(channel);
      return false;
   }
   GuestCmdNoteSlotChanged(channel);
   return true;
}

// Takes over buffer whatever the result. It must come from malloc, since FreeAnswer releases it
// with free, and length must not count a closing NUL if it is to match what NamedCmd_Dispatch
// records.
bool
NamedCmd_RestoreAnswer(int channel, char *buffer, uint32_t length)
{
   ASSERT(channel >= 0 && channel < NAMEDCMD_NUM_CHANNELS);
   if (gAnswers[channel].busy) {
      GuestMsg_CancelReply(channel);  // ends the old one (freed by its completion)
   }
   // Also covers a slot that the completion has already emptied.
   FreeAnswer(channel);
   NamedCmdAnswer *a = &gAnswers[channel];
   a->buffer = buffer;
   a->length = length;
   a->busy = 1;
   if (!PostAnswer(channel)) {
      Log_Message("GuestRpc: channel %d takes no reply; its answer is dropped\n", channel);
      FreeAnswer(channel);
      return false;
   }
   return true;
}

void
NamedCmd_FreeAnswer(int channel)
{
   if (channel >= 0 && channel < NAMEDCMD_NUM_CHANNELS) {
      // The cancel comes before the free, so that the channel layer gives up the buffer first.
      if (gAnswers[channel].busy) {
         GuestMsg_CancelReply(channel);
      }
      FreeAnswer(channel);
   }
}

void
NamedCmd_RepostAnswers(void)
{
   for (int c = 0; c < NAMEDCMD_NUM_CHANNELS; c++) {
      // Posts the kept buffers again without running the handlers a second time. A failed post is
      // logged and the answer stays in its slot.
      if (gAnswers[c].busy && !PostAnswer(c)) {
         Log_Message("GuestRpc: the answer of channel %d could not be posted again\n", c);
      }
   }
}

void
NamedCmd_Reset(void)
{
   // Unlike NamedCmd_FreeAnswer, this cancels no posted replies, and it leaves the policy function
   // in place.
   for (NamedCmdSlot &s : gSlots) {
      s.inUse = 0;
   }
   for (int i = 0; i < NAMEDCMD_NUM_CHANNELS; i++) {
      FreeAnswer(i);
   }
}

// Calls with true and false have to alternate, because registering into a slot in use trips the
// check in NamedCmd_Register.
void
NamedCmd_RegisterBuiltins(bool on)
{
   for (const Builtin &b : kBuiltins) {
      if (on) {
         NamedCmd_Register(b.slot, b.setting, b.word, b.handler, nullptr);
      } else {
         NamedCmd_Unregister(b.slot);
      }
   }
#if QOR_STATS_BUILD
   RegisterStatsCmds(on);
#endif
}

NamedCmdPolicyFn
NamedCmd_SetPolicyRequest(NamedCmdPolicyFn fn)
{
   // The previous function is returned so that a caller can put it back.
   NamedCmdPolicyFn old = gPolicyRequest;
   gPolicyRequest = fn;
   return old;
}

const NamedCmdSlot *
NamedCmd_GetSlot(int slot)
{
   // Valid numbers give a pointer even for an unused slot, so callers must look at inUse before
   // the other fields.
   return slot >= 0 && slot < NAMEDCMD_NUM_SLOTS ? &gSlots[slot] : nullptr;
}

const NamedCmdAnswer *
NamedCmd_GetAnswer(int channel)
{
   // The pointer leads into the live table: its buffer still belongs to the slot and goes away
   // when the answer completes.
   return channel >= 0 && channel < NAMEDCMD_NUM_CHANNELS ? &gAnswers[channel] : nullptr;
}
