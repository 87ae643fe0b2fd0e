/*
 * viriMvmOps.cpp --
 *
 *    The one table through which the managed-VM commands reach the policy
 *    library and the management-server client. The default table is the
 *    real libraries; tests put a scripted double in its place. The table
 *    is swapped only while no command runs.
 */
#include <atomic>
#include <cstdlib>

#include "log/log.h"
#include "policy/jexaSc.h"
#include "policy/policy.h"
#include "vmhostsvcs/viriInt.h"

namespace {

bool
GetMVMAction(PolicyState *state, VIRIMVMAction *action)
{
   PolicyMVMAction *pending = Policy_GetMVMAction(state);
   if (pending == nullptr) {
      return false;
   }
   *action = VIRIMVMAction{};
   action->activate = pending->needsActivation;
   action->setup = pending->setupNeeded;
   action->update = pending->needsPolicyUpdate;
   action->reactivate = pending->needsReactivation;
   /*
    * A machine still in the legacy format is unlocked the legacy way, and
    * its set-up brings its virtual hardware up to the current version.
    */
   action->legacy = pending->needsUpgrade;
   action->hwUpgrade = pending->needsUpgrade;
   free(pending);
   return true;
}

const VIRIPolicyOps kReal = {
   Policy_CreateState,
   Policy_DestroyState,
   Policy_InitPolicies,
   GetMVMAction,
   Policy_GetRunAuthType,
   Policy_GetSetupAuthType,
   Policy_GetCurrentAuthType,
   Policy_SetupMVM,
   Policy_UpdateMVM,
   Policy_ReactivateMVM,
   Policy_AuthenticateMVM,
   Policy_UnlockLegacyMVM,
   Policy_ChangePassword,
   Policy_IsTarpoJexa,
   Policy_CheckClientVersion,
   Policy_CheckCreatorID,
   Policy_CheckHostPolicyRequirement,
   Policy_CheckFinalization,
   Policy_CheckExpiration,
   Policy_CheckPackageLifetime,
   Policy_CheckNotRevoked,
   Policy_CheckAuthenticationLockout,
   Policy_CheckKeyboardFilter,
   Policy_CheckCustomEULA,
   Policy_GetReactivationMode,
   JexaSc_SessionCreate,
   JexaSc_OpenSession,
   JexaSc_SslCertsRetrieve,
   JexaSc_ServerInfo,
   JexaSc_AuthenticateManager,
   JexaSc_RegisterTemplate,
   JexaSc_JexaDestroy,
   JexaSc_JexaDestroyPreview,
   JexaSc_PackageCreate,
   JexaSc_PackageUpdate,
   JexaSc_PackageInfo,
   JexaSc_AccessAdd,
   JexaSc_AccessRemove,
   JexaSc_AccessQuery,
   JexaSc_PolicySetStore,
   JexaSc_PolicySetPublish,
   JexaSc_PolicySetRetrieveByJexa,
   JexaSc_PolicySetRetrieve,
   JexaSc_UserDataAddByJexa,
   JexaSc_UserDataAdd,
   JexaSc_UserDataListByJexa,
   JexaSc_InstanceInfo,
   Policy_PackageResources,
   Policy_PackageResourcesAndMVM,
};

std::atomic<const VIRIPolicyOps *> gOps{&kReal};

}  // namespace

void
VIRIAuthFree::operator()(PolicyAuthInfo *info) const
{
   Policy_AuthInfoFree(info);
}

const VIRIPolicyOps *
VIRIPolicy(void)
{
   return gOps.load();
}

void
VIRISetPolicyOps(const VIRIPolicyOps *ops)
{
   gOps.store(ops != nullptr ? ops : &kReal);
}

const VIRIPolicyOps *
VIRIPolicyDefaultOps(void)
{
   return &kReal;
}
