/*
 * viriLater.cpp --
 *
 *    What creation and release of a context call of the host services'
 *    other concerns, with their interfaces and the least behaviour: a
 *    machine's snapshot extras, snapshot
 *    commands and snapshot state, a managed machine's policy files. Each is
 *    finished by its own concern; until then they publish, register and
 *    limit nothing. The release of a machine's record lives here too.
 */
#include <cstdlib>

#include "file/fileLock.h"
#include "keyLocator/keyLocator.h"
#include "log/log.h"
#include "platform/platAccessControl.h"
#include "snapshot/snapshotRoaming.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmhostsvcs/viriInt.h"

void
VIRIPeerFree(VIRIPeer *peer)
{
   if (peer == nullptr) {
      return;
   }
   if (peer->fileLock != nullptr && peer->cfgPath != nullptr) {
      FileLock_Unlock(peer->cfgPath, peer->fileLock);
   }
   Vmdb_FreeCtx(peer->ctx);
   VIRICmdRegistry_Free(peer->registry);
   if (peer->keyCache != nullptr) {
      KeyLocator_FreeState(peer->keyCache);
   }
   free(peer->path);
   free(peer->cfgPath);
   free(peer->connectionPath);
   free(peer->launchArg);
   free(peer->launchReq);
   free(peer->missingKey);
   free(peer->snapshotCmd);          /* the watch went with the context */
   free(peer->snapshotWatchPath);
   free(peer->templateCmd);          /* its watch went with the context too */
   free(peer->templateWatchPath);
   free(peer->templateId);
   free(peer->templateIsolation);
   if (peer->roaming != nullptr) {
      Snapshot_FreeRoamingVMInfo(peer->roaming);
   }
   free(peer->launchCmdPath);
   free(peer->launchSoftOption);
   free(peer->mountReqPath);
   free(peer->upgradeJob);
   free(peer->migrateOp);
   if (peer->policyState != nullptr) {
      VIRIPolicy()->destroyState(peer->policyState);
   }
   VIRIDropPasswordChange(peer);
   VIRIFreeLaunchWaiters(peer);
   for (size_t i = 0; peer->qorArgs != nullptr && peer->qorArgs[i] != nullptr; i++) {
      free(peer->qorArgs[i]);
   }
   free(peer->qorArgs);
   if (peer->pendingPipe != nullptr) {
      peer->pendingPipe->ops->release(peer->pendingPipe);
   }
   free(peer);
}
