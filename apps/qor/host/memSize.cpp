/*
 * memSize.cpp --
 *
 *    The guest memory size at power-on and the memory manager's command
 *    (contract in memSize.h).
 */
#include "qor/host/memSize.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/host/overhead.h"
#include "qor/qorState.h"
#include "qor/state/guestMem.h"
#include "user/msg.h"

namespace {

/* The memory manager's two percentages (the manager's share floor and ceiling). */
uint32_t percentFirst = 0;
uint32_t percentSecond = 100;
std::string replyText;

std::vector<std::string>
Words(const char *text, size_t length)
{
   std::vector<std::string> words;
   std::string cur;
   for (size_t i = 0; i < length && text != nullptr; i++) {
      char c = text[i];
      if (c == ' ' || c == '\t' || c == '\0') {
         if (!cur.empty()) {
            words.push_back(cur);
            cur.clear();
         }
      } else {
         cur += c;
      }
   }
   if (!cur.empty()) {
      words.push_back(cur);
   }
   return words;
}

bool
Percent(const std::string &word, uint32_t *out)
{
   if (word.empty() || word.size() > 3) {
      return false;
   }
   char *end = nullptr;
   errno = 0;
   unsigned long v = strtoul(word.c_str(), &end, 10);
   if (errno != 0 || *end != '\0' || word[0] == '-' || word[0] == '+' || v > 100) {
      return false;
   }
   *out = (uint32_t)v;
   return true;
}

}  // namespace

bool
MemSize_Setup(void)
{
   bool restoring = Main_GetRunPhase() == 4;
   int32_t configured = Config_GetLong(MEMSIZE_DEFAULT_MB, "%s", GUESTMEM_SETTING_SIZE);
   /*
    * A restore keeps the size the machine ran with; before the saved state
    * has given it (this host reads it later), the configured size stands.
    */
   int64_t m = configured;
   if (restoring && GuestMem_GetSizeMB() > 0) {
      m = GuestMem_GetSizeMB();
   } else if (restoring && GuestMem_GetRestoredSizeMB() > 0) {
      m = GuestMem_GetRestoredSizeMB();
   }
   if (m <= 0) {
      Msg_PostFmt(MSG_ERROR, MEMSIZE_MSG_ZERO);
      return false;
   }
   if (m > MEMSIZE_MAX_MB) {
      Msg_PostFmt(MSG_ERROR, MEMSIZE_MSG_ABOVE_MAX, (uint32_t)m, (uint32_t)MEMSIZE_MAX_MB);
      return false;
   }
   if (m > MEMSIZE_MAX_SUPPORTED_MB) {
      (void)Msg_Append(MEMSIZE_MSG_UNSUPPORTED, (uint32_t)m, (uint32_t)MEMSIZE_MAX_SUPPORTED_MB);
      return false;
   }
   uint32_t pages = (uint32_t)m * 256;
   Overhead_SetParams(pages, 1);
   Overhead_Compute(false);
   if (!restoring) {
      GuestMem_SetSizeMB((int32_t)(pages / 256));
   }
   return true;
}

bool
MemSched_Request(const MemSchedRequest *request, const char **reply, size_t *replyLength)
{
   if (request->mode == 1) {
      if (request->first > 100 || request->second > 100) {
         return Tools_SetReply(reply, replyLength, MEMCMD_ERR_REQUEST, false);
      }
      percentFirst = request->first;
      percentSecond = request->second;
      Log_Message("Memory manager: the guest sets %u %% and %u %%.\n", percentFirst,
                  percentSecond);
      return Tools_SetReply(reply, replyLength, "", true);
   }
   char text[32];
   snprintf(text, sizeof text, "%u %u", percentFirst, percentSecond);
   replyText = text;
   return Tools_SetReply(reply, replyLength, replyText.c_str(), true);
}

bool
MemCmd_Handle(void *, int, const char *argument, size_t argumentLength, const char **reply,
              size_t *replyLength)
{
   std::vector<std::string> w = Words(argument, argumentLength);
   if (w.empty()) {
      return Tools_SetReply(reply, replyLength, MEMCMD_ERR_REQUEST, false);
   }
   MemSchedRequest request{};
   if (w[0] == MEMCMD_QUERY) {
      if (w.size() > 1) {
         return Tools_SetReply(reply, replyLength, MEMCMD_ERR_EXTRA, false);
      }
      request.mode = 0;
      return MemSched_Request(&request, reply, replyLength);
   }
   if (w[0] != MEMCMD_SET) {
      return Tools_SetReply(reply, replyLength, MEMCMD_ERR_REQUEST, false);
   }
   if (w.size() < 2 || !Percent(w[1], &request.first)) {
      return Tools_SetReply(reply, replyLength, MEMCMD_ERR_FIRST, false);
   }
   if (w.size() < 3 || !Percent(w[2], &request.second)) {
      return Tools_SetReply(reply, replyLength, MEMCMD_ERR_SECOND, false);
   }
   if (w.size() > 3) {
      return Tools_SetReply(reply, replyLength, MEMCMD_ERR_EXTRA, false);
   }
   request.mode = 1;
   return MemSched_Request(&request, reply, replyLength);
}

bool
MemCmd_Register(void)
{
   const NamedCmdSlot *s = NamedCmd_GetSlot(MEMCMD_SLOT);
   if (s != nullptr && s->inUse) {
      return s->handler == MemCmd_Handle;
   }
   (void)NamedCmd_Register(MEMCMD_SLOT, nullptr, MEMCMD_WORD, MemCmd_Handle, nullptr);
   return true;
}

void
MemCmd_Unregister(void)
{
   const NamedCmdSlot *s = NamedCmd_GetSlot(MEMCMD_SLOT);
   if (s != nullptr && s->inUse && s->handler == MemCmd_Handle) {
      NamedCmd_Unregister(MEMCMD_SLOT);
   }
}
