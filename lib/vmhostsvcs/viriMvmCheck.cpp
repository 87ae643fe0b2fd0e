/*
 * viriMvmCheck.cpp --
 *
 *    What "manageVM" decides for a managed VM: whether its policies let it
 *    run on this host now (ten checks, the first failure ends them, an
 *    expired machine may instead be asked to request a hotfix), and which
 *    step the user must take next. Each step function either publishes
 *    the step below the command's "out/nextStep" (the client then posts the
 *    per-VM command of that name) or, when the step needs no input, runs
 *    it at once.
 *
 *    Authentication types: 0 none and 1 script need no input, 2 is a
 *    password ("password"), 3 a directory account ("ad"); a type above 3
 *    is outside the policy format and refused with -6.
 */
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "log/log.h"
#include "policy/policy.h"
#include "productState/productState.h"
#include "string/str.h"
#include "vmhostsvcs/viriInt.h"

namespace {

const char kInternal[] = "@&!*@*@(msg.viri.policyBlocked.internalError)An internal error was "
                         "encountered while checking this JEXA's policies";
const char kBadType[] = "@&!*@*@(msg.viri.policyBlocked.badAuthType)The policies of this JEXA "
                        "name a kind of authentication this host does not know.";

using Auth = VIRIAuth;

bool
NeedsInput(int type)
{
   return type == 2 || type == 3;
}

const char *
Word(int type)
{
   return type == 3 ? "ad" : "password";
}

/* Sets *message to a copy of text unless one is there; returns status. */
VmdbError
Fail(char **message, VmdbError status, const std::string &text)
{
   if (*message == nullptr && !text.empty()) {
      *message = strdup(text.c_str());
   }
   return status;
}

/* Takes a library string (NULL: ""). */
std::string
Take(char *text)
{
   return VIRITake(text);
}

/* Writes name = value pairs below the command's "out/nextStep" in order; the first failure. */
VmdbError
Publish(VmdbCtx *ctx, std::initializer_list<std::pair<std::string, std::string>> nodes)
{
   VmdbError err = VMDB_S_OK;
   for (const auto &n : nodes) {
      if (err >= 0) {
         err = Vmdb_Set(ctx, ("out/nextStep" + n.first).c_str(), n.second.c_str());
      }
   }
   return err;
}

/* An empty record of a type that needs no input; NULL (and -6) above 3. */
VmdbError
Empty(int type, Auth *out, char **message)
{
   if (type < 0 || type > 3) {
      return Fail(message, VMDB_E_INVALID_ARG, kBadType);
   }
   out->reset(Policy_AuthInfoNew(type));
   return *out != nullptr ? VMDB_S_OK : VMDB_E_NO_MEMORY;
}

}  // namespace

VmdbError
VIRICheckPolicies(VIRIManagedVM *vm, VmdbCtx *ctx, bool *nextStep, char **message)
{
   static const char fn[] = "VIRICheckPolicies";
   const VIRIPolicyOps *ops = VIRIPolicy();
   PolicyState *state = vm->policyState;
   *nextStep = false;
   VmdbError err = VMDB_S_OK;
   bool flag = false;
   int code = 0;
   char *required = nullptr;
   if (state == nullptr) {
      err = VMDB_E_FAIL;
   } else if (ops->isTarpoJexa(state)) {
      return VMDB_S_OK;
   } else if (!ops->checkClientVersion(state, &required)) {
      err = Fail(message, VMDB_E_FAIL,
                 Take(Str_FormatAllocOrDie(nullptr,
                                           "@&!*@*@(msg.viri.policyBlocked.clientVersionFailure)"
                                           "This JEXA can only be used with %s version %s or "
                                           "greater.",
                                           ProductState_GetName(),
                                           required != nullptr ? required : "")));
   } else if ((code = ops->checkCreatorID(state, &flag)) != 0 || !flag) {
      if (code != 0) {
         Log_Message("%s: failure in check of creator ID: %d.\n", fn, code);
      }
      err = Fail(message, VMDB_E_FAIL,
                 code != 0 ? "" : "@&!*@*@(msg.viri.policyBlocked.creatorIDFailure)This JEXA "
                                  "cannot be run. It has not been approved to run on this host. "
                                  "Contact your JEXA administrator.");
   } else if ((code = ops->checkHostPolicyRequirement(state, &flag)) != 0 || !flag) {
      if (code != 0) {
         Log_Message("%s: failure in check of HP ID: %d.\n", fn, code);
      }
      err = Fail(message, VMDB_E_FAIL,
                 code != 0 ? "" : "@&!*@*@(msg.viri.policyBlocked.HPIDFailure)This JEXA cannot be "
                                  "run on this host. A required set of host policies are not "
                                  "present. Contact your JEXA administrator.");
   } else if ((code = ops->checkFinalization(state, &flag)) != 0 || !flag) {
      if (code != 0) {
         Log_Message("%s: failed check of policy finalization: %d.\n", fn, code);
      } else {
         Log_Message("%s: virtual machine not finalized.\n", fn);
      }
      err = Fail(message, VMDB_E_FAIL,
                 code != 0 ? "" : "@&!*@*@(msg.viri.policyBlocked.notFinalized)Access to this JEXA "
                                  "is blocked. This JEXA was not installed properly or it has been "
                                  "corrupted");
   }
   free(required);
   if (err < 0 || state == nullptr) {
      return Fail(message, err, kInternal);
   }

   int32_t days = 0;
   char *warning = nullptr, *expired = nullptr;
   bool hotfix = false;
   bool ran = ops->checkExpiration(state, &days, &warning, &expired, &hotfix);
   free(warning);
   if (!ran) {
      free(expired);
      return Fail(message, VMDB_E_FAIL,
                  "@&!*@*@(msg.viri.policyBlocked.expirationFail)An error was encountered while "
                  "checking the JEXA's expiration policy. Make sure that the date and time on your "
                  "computer are set correctly");
   }
   if (expired != nullptr) {
      std::string text = Take(expired);
      if (!hotfix) {
         return Fail(message, VMDB_E_FAIL, text.empty() ? kInternal : text);
      }
      err = Publish(ctx, {{"", "requestHotfix"},
                          {"/requestHotfix/type", "expiration"},
                          {"/requestHotfix/message", text}});
      *nextStep = err >= 0;
      return err < 0 ? Fail(message, err, kInternal) : VMDB_S_OK;
   }

   bool expiredPackage = false;
   if ((code = ops->checkPackageLifetime(state, nullptr, &expiredPackage, message)) != 0) {
      Log_Message("%s: error checking package epiration: %d.\n", fn, code);
      return Fail(message, VMDB_E_FAIL, kInternal);
   }
   if (expiredPackage) {
      Log_Message("VIRICheckPolicies: package is expired.\n");
      return Fail(message, VMDB_E_FAIL, kInternal);
   }
   if (!ops->checkNotRevoked(state)) {
      return Fail(message, VMDB_E_FAIL,
                  "@&!*@*@(msg.viri.policyBlocked.revoked)This JEXA can not be used because it "
                  "has been revoked by the administrator");
   }
   int32_t threshold = 0;
   char *remaining = nullptr;
   bool locked = false;
   code = ops->checkAuthenticationLockout(state, &threshold, &remaining, &locked);
   std::string remainingText = Take(remaining);
   if (code != 0) {
      Log_Message("%s: Could not check authentication lockout.\n", fn);
      return Fail(message, VMDB_E_FAIL, kInternal);
   }
   if (locked) {
      return Fail(message, VMDB_E_FAIL,
                  Take(Str_FormatAllocOrDie(nullptr,
                                            "@&!*@*@(msg.policy.authenticateMVM.jexaLockout)This "
                                            "JEXA will be locked for %s because of %d or more "
                                            "failed authentication attempts.",
                                            remainingText.c_str(), threshold)));
   }
   if (!ops->checkKeyboardFilter(state)) {
      return Fail(message, VMDB_E_FAIL,
                  Take(Str_FormatAllocOrDie(
                     nullptr,
                     "@&!*@*@(msg.mks.pqkbd.required)This JEXA requires the %s keyboard support "
                     "driver which is not currently available. Make sure your keyboard is "
                     "compatiable with %s support driver, restart the host computer, reinstall "
                     "the JEXA package, or reinstall %s before using this JEXA",
                     "Pelqar", "Pelqar", "Pelqar Ondex")));
   }
   return VMDB_S_OK;
}

VmdbError
VIRICheckForAndHandleNonInteractiveMVMSetup(VIRIManagedVM *vm, VmdbCtx *ctx,
                                            const VIRIMVMAction *action, bool *needsUser,
                                            char **message)
{
   static const char fn[] = "VIRICheckForAndHandleNonInteractiveMVMSetup";
   const VIRIPolicyOps *ops = VIRIPolicy();
   PolicyState *state = vm->policyState;
   int setupType = ops->getSetupAuthType(state);
   int currentType = ops->getCurrentAuthType(state);
   int runType = ops->getRunAuthType(state);
   char *eula = nullptr;
   int code = ops->checkCustomEULA(state, &eula);
   bool customEula = eula != nullptr;
   free(eula);
   if (code != 0) {
      Log_Message("%s: failed check of custom EULA package setting: %d.\n", fn, code);
      return Fail(message, VMDB_E_FAIL, kInternal);
   }
   *needsUser = NeedsInput(currentType) || customEula;
   const char *step = "authenticate";
   if (action->activate) {
      if (action->legacy) {
         if (runType == 2) {
            *needsUser = true;
            return Publish(ctx, {{"", "setupMVM"},
                                 {"/setupMVM", "legacyUnlock"},
                                 {"/setupMVM/legacyUnlock/currAuth", "password"}});
         }
         Auth legacy;
         VmdbError err = Empty(runType, &legacy, message);
         if (err < 0) {
            return err;
         }
         if (ops->unlockLegacyMVM(state, vm->cfgPath, VIRIMVMKeyRing(vm), legacy.get(), nullptr,
                                  nullptr, nullptr, message) != 0) {
            Log_Message("%s: Could not unlock legacy MVM.\n", fn);
            return Fail(message, VMDB_E_FAIL, kInternal);
         }
      }
      *needsUser = *needsUser || NeedsInput(setupType);
      step = "activate";
   } else {
      setupType = 0;
   }
   if (setupType == 1 || setupType > 3 || currentType < 0 || currentType > 3) {
      return Fail(message, VMDB_E_INVALID_ARG, kBadType);
   }
   VmdbError err = VMDB_S_OK;
   std::string at = std::string("/setupMVM/") + step + "/";
   if (*needsUser) {
      err = Publish(ctx, {{"", "setupMVM"}, {"/setupMVM", step}});
   }
   Auth package, runtime;
   if (err >= 0) {
      err = NeedsInput(setupType) ? Publish(ctx, {{at + "packageAuth", Word(setupType)}})
                                  : Empty(0, &package, message);
   }
   if (err >= 0) {
      err = NeedsInput(currentType) ? Publish(ctx, {{at + "runtimeAuth", Word(currentType)}})
                                    : Empty(currentType, &runtime, message);
   }
   if (err < 0 || *needsUser) {
      return err;
   }
   bool refused = false;
   err = VIRIDoSetupMVM(vm, ctx, action, package.get(), runtime.get(), &refused, message);
   return err < 0 ? Fail(message, err, kInternal) : err;
}

VmdbError
VIRICheckForAndHandleNonInteractiveMVMUpdate(VIRIManagedVM *vm, VmdbCtx *ctx,
                                             const VIRIMVMAction *, bool *needsUser,
                                             char **message)
{
   const VIRIPolicyOps *ops = VIRIPolicy();
   PolicyState *state = vm->policyState;
   int runType = ops->getRunAuthType(state);
   int currentType = ops->getCurrentAuthType(state);
   *needsUser = false;
   Auth oldAuth, newAuth;
   VmdbError err = VMDB_S_OK;
   if (NeedsInput(runType)) {
      err = Publish(ctx, {{"", "updateMVM"}, {"/updateMVM/oldRuntimeAuth", Word(runType)}});
      *needsUser = true;
   } else {
      err = Empty(runType, &oldAuth, message);
   }
   if (err >= 0 && currentType != runType) {
      if (NeedsInput(currentType)) {
         *needsUser = true;
         return Publish(ctx, {{"", "updateMVM"}, {"/updateMVM/newRuntimeAuth", Word(currentType)}});
      }
      err = Empty(currentType, &newAuth, message);
   }
   if (err < 0 || *needsUser) {
      return err;
   }
   bool refused = false;
   err = VIRIDoUpdateMVM(vm, ctx, nullptr, oldAuth.get(), newAuth.get(), &refused, message);
   return err < 0 ? Fail(message, err, kInternal) : err;
}

VmdbError
VIRICheckForAndHandleMVMUnlock(VIRIManagedVM *vm, VmdbCtx *ctx, const VIRIMVMAction *,
                               bool *needsUser, char **message)
{
   const VIRIPolicyOps *ops = VIRIPolicy();
   PolicyState *state = vm->policyState;
   int currentType = ops->getCurrentAuthType(state);
   *needsUser = NeedsInput(currentType);
   if (*needsUser) {
      return Publish(ctx, {{"", "unlockMVM"}, {"/unlockMVM/runtimeAuth", Word(currentType)}});
   }
   Auth auth;
   VmdbError err = Empty(currentType, &auth, message);
   if (err < 0) {
      return err;
   }
   if (ops->authenticateMVM(state, vm->cfgPath, VIRIMVMKeyRing(vm), auth.get(),
                            VMHSVMMVMHelperProgressCb, ctx, message) != 0) {
      return Fail(message, VMDB_E_MESSAGE, kInternal);
   }
   return VMDB_S_OK;
}

VmdbError
VIRICheckForAndHandleMVMReactivation(VIRIManagedVM *vm, VmdbCtx *ctx, const VIRIMVMAction *action,
                                     bool *needsUser, char **message)
{
   const VIRIPolicyOps *ops = VIRIPolicy();
   PolicyState *state = vm->policyState;
   *needsUser = false;
   int mode = 0;
   if (ops->getReactivationMode(state, &mode) != 0) {
      return Fail(message, VMDB_E_FAIL, kInternal);
   }
   char *eula = nullptr;
   int code = ops->checkCustomEULA(state, &eula);
   bool customEula = eula != nullptr;
   free(eula);
   if (code != 0) {
      Log_Message("%s: Could not check custom EULA.\n", "VIRICheckForAndHandleMVMReactivation");
      return Fail(message, VMDB_E_FAIL, kInternal);
   }
   static const char *const kModes[] = {"replaced", "copy", "move"};
   int setupType = ops->getSetupAuthType(state);
   int currentType = ops->getCurrentAuthType(state);
   int oldRunType = action->update ? ops->getRunAuthType(state) : currentType;
   if (mode < 1 || mode > 3 || setupType > 3 || currentType > 3 || oldRunType > 3) {
      return Fail(message, VMDB_E_INVALID_ARG, kBadType);
   }
   VmdbError err = VMDB_S_OK;
   if (NeedsInput(setupType)) {
      err = Publish(ctx, {{"", "reactivateMVM"}, {"/reactivateMVM/packageAuth", Word(setupType)}});
   }
   Auth current;
   if (err >= 0) {
      err = NeedsInput(currentType)
               ? Publish(ctx, {{"", "reactivateMVM"},
                               {"/reactivateMVM/runtimeAuth", Word(currentType)}})
               : Empty(currentType, &current, message);
   }
   if (err >= 0 && NeedsInput(oldRunType)) {
      err = Publish(ctx, {{"", "reactivateMVM"},
                          {"/reactivateMVM/oldRuntimeAuth", Word(oldRunType)}});
   }
   if (err < 0) {
      return Fail(message, err, kInternal);
   }
   bool atOnce = mode == 2 && currentType == 0 && oldRunType == currentType && !customEula;
   if (!atOnce) {
      *needsUser = true;
      err = Publish(ctx, {{"", "reactivateMVM"}, {"/reactivateMVM/mode", kModes[mode - 1]}});
      return err < 0 ? Fail(message, err, kInternal) : err;
   }
   err = Publish(ctx, {{"", "none"}});
   Auth fresh, package;
   if (err >= 0) {
      err = Empty(currentType, &fresh, message);
   }
   if (err >= 0) {
      err = Empty(0, &package, message);
   }
   if (err >= 0) {
      err = VIRIDoReactivateMVM(vm, ctx, current.get(), fresh.get(), package.get(), false, message);
   }
   return err < 0 ? Fail(message, err, kInternal) : err;
}

VmdbError
VIRIManageMVMSteps(VIRIManagedVM *vm, VmdbCtx *ctx, bool *published, char **message)
{
   *published = false;
   VmdbError err = VMHSVMLoadPolicy(vm, message);
   if (err >= 0) {
      err = VIRICheckPolicies(vm, ctx, published, message);
   }
   if (err < 0 || *published) {
      return err;
   }
   VIRIMVMAction action = {};
   if (!VIRIPolicy()->getMVMAction(vm->policyState, &action)) {
      Log_Message("VIRICbUtilManageVM: could not get MVM action.\n");
      return VMDB_E_FAIL;
   }
   if (action.reactivate) {
      err = VIRICheckForAndHandleMVMReactivation(vm, ctx, &action, published, message);
   } else if (action.update) {
      err = VIRICheckForAndHandleNonInteractiveMVMUpdate(vm, ctx, &action, published, message);
   } else if (action.setup || action.activate) {
      err = VIRICheckForAndHandleNonInteractiveMVMSetup(vm, ctx, &action, published, message);
   } else {
      err = VIRICheckForAndHandleMVMUnlock(vm, ctx, &action, published, message);
   }
   return err;
}
