/*
 * ruxSnapshotReq.cpp --
 *
 *    Snapshot requests of the automation server.
 *    Until they are built each handler answers RUX_E_NOT_SUPPORTED.
 */
#include "qor/rux/ruxServerOps.h"

RuxError
RuxServer_RemoveSnapshot(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "RemoveSnapshot", false);
}

RuxError
RuxServer_TakeSnapshot(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "TakeSnapshot", false);
}

RuxError
RuxServer_Consolidate(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "Consolidate", false);
}

RuxError
RuxServer_CloneVM(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "CloneVM", false);
}

RuxError
RuxServer_SetSnapshotInfo(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "SetSnapshotInfo", false);
}

RuxError
RuxServer_PushSnapshotMRU(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "PushSnapshotMRU", false);
}

RuxError
RuxServer_AddRollingTier(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "AddRollingTier", false);
}

RuxError
RuxServer_RemoveRollingTier(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "RemoveRollingTier", false);
}

RuxError
RuxServer_ListRollingTiers(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "ListRollingTiers", false);
}

RuxError
RuxServer_RemoveSnapshots(RuxServerRequest *request, const uint8_t *message)
{
   (void)message;
   return RuxServerNotBuilt(request, "RemoveSnapshots", false);
}
