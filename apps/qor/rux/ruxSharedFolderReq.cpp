/*
 * ruxSharedFolderReq.cpp --
 *
 *    Shared folder requests of the automation server.
 *    Until they are built each handler answers RUX_E_NOT_SUPPORTED.
 */
#include "qor/rux/ruxServerOps.h"

RuxError
RuxServer_SharedFolderCount(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "SharedFolderCount", false);
}

RuxError
RuxServer_SharedFolderInfo(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "SharedFolderInfo", false);
}

RuxError
RuxServer_SharedFolderSet(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "SharedFolderSet", false);
}

RuxError
RuxServer_SharedFolderRemove(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "SharedFolderRemove", false);
}

RuxError
RuxServer_SharedFoldersEnable(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "SharedFoldersEnable", false);
}
