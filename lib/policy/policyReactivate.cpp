/*
 * policyReactivate.cpp --
 *
 *    Reactivation of a managed machine whose instance the management
 *    server replaced or that moves to another host. This release keeps no
 *    reactivation state: no machine is ever waiting for one, so the mode
 *    is the default and a reactivation request is refused as not pending.
 */
#include "policy/policyInt.h"

#include "log/log.h"

int
Policy_GetReactivationMode(PolicyState *state, int *mode)
{
   if (state == nullptr || mode == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   *mode = POLICY_REACTIVATE_REPLACED;
   return POLICY_OK;
}

int
Policy_ReactivateMVM(PolicyState *state, const char *configPath, KeyLocatorState *,
                     const PolicyAuthInfo *, const PolicyAuthInfo *, const PolicyAuthInfo *, bool,
                     PolicyProgressCb, void *, char **)
{
   if (state == nullptr || configPath == nullptr) {
      return POLICY_INVALID_ARGS;
   }
   Log_Message("Policy_ReactivateMVM: no reactivation is pending for %s.\n", configPath);
   return POLICY_BAD_VALUE;
}
