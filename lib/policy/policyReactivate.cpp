/*
 * policyReactivate.cpp --
 *
 *    Reactivation of a managed machine whose instance the management
 *    server reported replaced by another (metadata/replaced). The action
 *    record offers it while the flag is set (Policy_GetMVMAction); the
 *    reactivation opens the instance with its old run-time credential
 *    (through the update when one is pending, which also takes the new
 *    credential), asks the server again when the instance has one, and
 *    clears the flag only when no server says otherwise. A server that
 *    cannot be reached, or that still reports the instance replaced,
 *    fails the reactivation with a message: the machine stays waiting for
 *    it. Copies and moves to another host are not told apart by this
 *    release, so the mode is always "replaced".
 */
#include "policy/policyInt.h"

#include "log/log.h"
#include "policy/policyProbe.h"
#include "user/msg.h"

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
Policy_ReactivateMVM(PolicyState *state, const char *configPath, KeyLocatorState *ring,
                     const PolicyAuthInfo *oldAuth, const PolicyAuthInfo *newAuth,
                     const PolicyAuthInfo *, bool move, PolicyProgressCb progress,
                     void *progressData, char **message)
{
   const char *function = "Policy_ReactivateMVM";
   if (state == nullptr || configPath == nullptr || oldAuth == nullptr || message == nullptr) {
      Log_Message("%s: invalid arguments to function.\n", function);
      return POLICY_INVALID_ARGS;
   }
   bool replaced = false;
   bool update = false;
   int rc = Policy_GetProperties(state, POLICY_PROP_REPLACED, &replaced,
                                 POLICY_PROP_NEEDS_POLICY_UPDATE, &update, POLICY_PROP_END);
   if (rc != POLICY_OK) {
      Log_Message("%s: error getting properties: %d.\n", function, rc);
      return rc;
   }
   if (!replaced) {
      Log_Message("%s: no reactivation is pending for %s.\n", function, configPath);
      return POLICY_BAD_VALUE;
   }
   Log_Message("%s: reactivating %s%s.\n", function, configPath, move ? " (moved)" : "");

   /* The instance must open with the credential it was run with. */
   if (update && ring != nullptr) {
      rc = Policy_UpdateMVM(state, configPath, ring, oldAuth, newAuth != nullptr ? newAuth : oldAuth,
                            progress, progressData, message);
   } else {
      rc = Policy_AuthenticateMVM(state, configPath, ring, oldAuth, progress, progressData,
                                  message);
   }
   if (rc != POLICY_OK) {
      Log_Message("%s: the instance's credentials were not accepted: %d.\n", function, rc);
      return rc;
   }

   /* Only the server can give the instance back: ask it again. */
   if (Policy_HasServer(state)) {
      if (PolicyServer_RefreshState(state) != POLICY_OK) {
         Log_Message("%s: the management server cannot be reached.\n", function);
         PolicySetMessage(message,
                          Msg_FormatAlloc("@&!*@*@(msg.policy.reactivateMVM.noServer)This "
                                          "instance cannot be reactivated: its management "
                                          "server cannot be reached."));
         return POLICY_SERVER_UNAVAILABLE;
      }
      rc = Policy_GetProperties(state, POLICY_PROP_REPLACED, &replaced, POLICY_PROP_END);
      if (rc != POLICY_OK) {
         return rc;
      }
      if (replaced) {
         Log_Message("%s: the management server still reports the instance replaced.\n",
                     function);
         PolicySetMessage(message,
                          Msg_FormatAlloc("@&!*@*@(msg.policy.reactivateMVM.replaced)This "
                                          "instance has been replaced by another one. Contact "
                                          "your administrator."));
         return POLICY_REPLACED;
      }
   }
   rc = Policy_SetProperties(state, POLICY_PROP_REPLACED, 0, POLICY_PROP_END);
   if (rc == POLICY_OK) {
      rc = Policy_SavePolicyFile(state);
   }
   if (rc != POLICY_OK) {
      Log_Message("%s: the reactivation cannot be stored: %d.\n", function, rc);
   }
   return rc;
}
