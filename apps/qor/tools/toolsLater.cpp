/*
 * toolsLater.cpp --
 *
 *    The one-time notice to the stored listener, and the encoded settings
 *    callback, which hands the value to the shared folder table.
 */
#include "qor/tools/tools.h"

#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/namedCmd.h"
#include "qor/tools/sharedFolders.h"
#include "qor/tools/toolsConst.h"
#include "qor/tools/toolsInt.h"
#include "qor/tools/toolsServices.h"
#include "qor/vmdbLink/vmVmdb.h"

#include "log/log.h"

#include <cstring>

namespace {

void
NoticeDone(void *, uint16_t, int, const char *, size_t)
{
   Tools_GetState()->noticeSent = false;
}

}  // namespace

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
