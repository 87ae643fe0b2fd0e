/*
 * toolsCommand.cpp --
 *
 *    The service's own commands to the system agent: the guest command
 *    node (a VMDB peer writes a command for the system agent and reads
 *    its answer in the status node) and the configured start-up command
 *    sent when the system agent comes up.
 */
#include "qor/tools/tools.h"

#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/tools/toolsConst.h"
#include "qor/tools/toolsSend.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/mem.h"
#include "string/str.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void
SetCommandStatus(const char *text)
{
   VmdbCtx *ctx = Tools_GetState()->ctx;
   if (ctx == nullptr) {
      return;
   }
   VmdbError rc = Vmdb_Set(ctx, TOOLS_PATH_COMMAND_STATUS, text);
   if (rc < 0) {
      Log_Message("TOOLS: the command status: %s (%d).\n", Vmdb_GetErrorText(rc), rc);
   }
}

void
CommandNodeDone(void *data, uint16_t flags, int status, const char *answer, size_t length)
{
   char text[TOOLS_COMMAND_STATUS_MAX + 1];
   int shown = (int)(length > TOOLS_COMMAND_STATUS_MAX ? TOOLS_COMMAND_STATUS_MAX : length);
   if (answer == nullptr) {
      shown = 0;
      answer = "";
   }
   if (status != GUESTCMD_STATUS_OK || flags != GUESTCMD_ANSWERED) {
      snprintf(text, sizeof text, TOOLS_COMMAND_STATUS_LONG, (unsigned)flags, status, shown,
               answer);
   } else {
      snprintf(text, sizeof text, TOOLS_COMMAND_STATUS_SHORT, shown, answer);
   }
   SetCommandStatus(text);
   free(data);
}

void
StartCommandDone(void *data, uint16_t flags, int status, const char *, size_t)
{
   Log_Message("TOOLS: the start-up command ended (flags %#x, status %d).\n", (unsigned)flags,
               status);
   if ((flags & GUESTCMD_ANSWERED) && status == GUESTCMD_STATUS_FAILED) {
      Log_Message("TOOLS: the guest failed the start-up command.\n");
   } else if (!(flags & GUESTCMD_ANSWERED) && !(flags & (GUESTCMD_RESET | GUESTCMD_SHUTDOWN))) {
      Log_Warning("TOOLS: the start-up command was not answered.\n");
   }
   free(data);
}

}  // namespace

void
Tools_OnCommandNode(void *, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op != VMDB_OP_SET) {
         continue;
      }
      const char *value = c->value != nullptr ? c->value : "";
      if (value[0] == '\0' ||
          strncmp(value, TOOLS_COMMAND_RESERVED, sizeof TOOLS_COMMAND_RESERVED - 1) == 0) {
         Log_Message("TOOLS: the guest command node is idle.\n");
         SetCommandStatus(TOOLS_COMMAND_STATUS_IDLE);
         continue;
      }
      char *copy = MEM_STRDUP_OR_DIE(value);
      VmdbCtx *ctx = Tools_GetState()->ctx;
      if (ctx != nullptr && Vmdb_IsUnset(ctx, TOOLS_PATH_COMMAND_STATUS) == 0) {
         (void)Vmdb_Unset(ctx, TOOLS_PATH_COMMAND_STATUS);
      }
      if (GuestCmd_Send(TOOLS_LISTENER_SYSTEM, copy, (uint32_t)strlen(copy), CommandNodeDone, copy,
                        TOOLS_COMMAND_NODE_TIMEOUT_US) == nullptr) {
         Log_Message("TOOLS: the guest command could not be sent.\n");
         SetCommandStatus(TOOLS_COMMAND_STATUS_NOT_SENT);
         free(copy);
      }
   }
}

void
Tools_SendConfiguredCommand(void)
{
   char *command = Config_GetString(nullptr, "%s", TOOLS_KEY_START_COMMAND);
   if (command == nullptr) {
      return;
   }
   char *arguments = Config_GetString("", "%s", TOOLS_KEY_START_ARGUMENTS);
   size_t length = 0;
   char *text = Str_FormatAllocOrDie(&length, TOOLS_SEND_START_FORMAT, TOOLS_SEND_START, command,
                                     arguments != nullptr ? arguments : "");
   free(command);
   free(arguments);
   Log_Message("TOOLS: sending the start-up command \"%s\".\n", text);
   if (GuestCmd_SendNoTimeout(TOOLS_LISTENER_SYSTEM, text, (uint32_t)length + 1,
                              StartCommandDone, text) == nullptr) {
      free(text);
   }
}
