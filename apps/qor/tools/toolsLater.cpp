/*
 * toolsLater.cpp --
 *
 *    The parts of the guest tools service that its later handlers build
 *    out, in their least form: the tools version (none yet) and its
 *    status, the record/replay event handlers, and the request handlers
 *    of the version commands, which answer failure for now; the encoded
 *    settings callback, which hands the value to the shared folder table.
 *    The one-time notice is complete.
 */
#include "qor/tools/tools.h"

#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/tools/sharedFolders.h"
#include "qor/tools/toolsConst.h"
#include "qor/tools/toolsInt.h"
#include "qor/toolsServices.h"
#include "qor/vmVmdb.h"

#include "log/log.h"

#include <cstring>

namespace {

/* The version status words VmVmdb_SetToolsVersionStatus publishes. */
enum { VERSION_NONE = 0, VERSION_OK = 2 };

int32_t gVersion;

void
NoticeDone(void *, uint16_t, int, const char *, size_t)
{
   Tools_GetState()->noticeSent = false;
}

bool
NotYet(const char *word, const char **reply, size_t *replyLength)
{
   Log_Message("TOOLS: %s is not handled yet.\n", word);
   return Tools_SetReply(reply, replyLength, TOOLS_TEXT_FAILED, false);
}

}  // namespace

int32_t
Tools_GetVersion(void)
{
   return gVersion;
}

void
Tools_SetVersionStatus(int32_t status)
{
   (void)VmVmdb_SetToolsVersionStatus(status);
}

void
Tools_PublishVersionStatus(int32_t version)
{
   Tools_SetVersionStatus(version == 0 ? VERSION_NONE : VERSION_OK);
}

void
Tools_ReportVersion(bool updateDisks, int32_t version)
{
   (void)updateDisks;
   gVersion = version;
   Tools_PublishVersionStatus(version);
}

void
Tools_OnVersionEvent(void *, ReplayEvent *event)
{
   Tools_ReportVersion(event->flag != 0, (int32_t)event->value);
}

void
Tools_OnCounterEvent(void *, ReplayEvent *event)
{
   Tools_GetState()->counter = event->value;
}

int32_t
Tools_SendNoticeOnce(int32_t value)
{
   ToolsState *t = Tools_GetState();
   if (t->noticeSent) {
      return value;
   }
   if (t->storedListener == nullptr) {
      return 0;
   }
   t->noticeSent = GuestCmd_SendNoTimeout(t->storedListener, TOOLS_TEXT_NOTICE,
                                          (uint32_t)sizeof TOOLS_TEXT_NOTICE, NoticeDone,
                                          nullptr) != nullptr;
   return value;
}

void
Tools_OnEncodedSettings(void *, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op == VMDB_OP_SET && c->value != nullptr && c->value[0] != '\0') {
         SharedFolders_KeepSettings(c->value);
      }
   }
}

#define NOT_YET(Name, word)                                        \
   TOOLS_HANDLER(Name)                                             \
   {                                                               \
      (void)data, (void)channel, (void)arg, (void)argLength;      \
      return NotYet(word, reply, replyLength);                     \
   }

NOT_YET(ToolsCmd_ReportVersion, TOOLS_CMD_VERSION)
NOT_YET(ToolsCmd_HostVersion, TOOLS_CMD_HOST_VERSION)
NOT_YET(ToolsCmd_UpgradeOffered, TOOLS_CMD_UPGRADE_OFFERED)
