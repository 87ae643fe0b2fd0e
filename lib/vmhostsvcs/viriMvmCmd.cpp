/*
 * viriMvmCmd.cpp --
 *
 *    The managed-VM commands that take a user's credentials: "setupMVM",
 *    "updateMVM", "reactivateMVM", "unlockMVM" and "authenticate". Each
 *    builds its authentication records from the command's inputs by the
 *    types the policy asks for, calls the policy library and, on success,
 *    reloads the machine's offline state.
 *
 *    -54 always means the library refused the credentials (the client asks
 *    again): a failure to read the inputs is forced to -1. Credentials are
 *    wiped as soon as the records hold them, and the records when freed.
 */
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "log/log.h"
#include "policy/policy.h"
#include "vmhostsvcs/viriInt.h"

namespace {

const char kBadType[] = "@&!*@*@(msg.vmhsvm.mvm.badAuthType)The policies of this virtual machine "
                        "ask for a kind of authentication that this operation does not accept.";
const char kNoPolicies[] = "@&!*@*@(msg.vmhsvm.mvm.noPolicyState)The policies of this virtual "
                           "machine are not loaded.";

using Auth = VIRIAuth;

/* A secret input below ctx's current path; wiped when this ends. */
class Secret {
public:
   Secret(VmdbCtx *ctx, const std::string &path)
   {
      status_ = Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &text_);
      if (status_ >= 0 && text_ == nullptr) {
         text_ = strdup("");
      }
   }
   ~Secret()
   {
      if (text_ != nullptr) {
         memset(text_, 0, strlen(text_));
         free(text_);
      }
   }
   Secret(const Secret &) = delete;
   Secret &operator=(const Secret &) = delete;
   const char *get() const { return text_; }
   VmdbError status() const { return status_; }

private:
   char *text_ = nullptr;
   VmdbError status_;
};

/*
 * The record of an authentication type from the inputs below prefix:
 * types 0 and 1 without inputs, 2 a password, 3 a directory account.
 * -6 for a type above 3; another negative code when an input cannot
 * be read.
 */
VmdbError
ReadAuth(VmdbCtx *ctx, const std::string &prefix, int type, Auth *out)
{
   out->reset();
   if (type == 0 || type == 1) {
      out->reset(Policy_AuthInfoNew(type));
   } else if (type == 2) {
      Secret password(ctx, prefix + "password");
      if (password.status() < 0) {
         return password.status();
      }
      out->reset(Policy_AuthInfoNewPassword(password.get()));
   } else if (type == 3) {
      Secret password(ctx, prefix + "ad/password");
      Secret user(ctx, prefix + "ad/username");
      Secret domain(ctx, prefix + "ad/domain");
      for (const Secret *s : {&password, &user, &domain}) {
         if (s->status() < 0) {
            return s->status();
         }
      }
      out->reset(Policy_AuthInfoNewCredentials(user.get(), password.get(), domain.get()));
   } else {
      return VMDB_E_INVALID_ARG;
   }
   return *out != nullptr ? VMDB_S_OK : VMDB_E_NO_MEMORY;
}

/* The policy library's result as a VMDB code (refusals of the credentials -54). */
VmdbError
MapResult(int result, bool legacy, bool *refused)
{
   if (refused != nullptr) {
      *refused = false;
   }
   if (result == 0) {
      return VMDB_S_OK;
   }
   int second = legacy ? static_cast<int>(POLICY_NEEDS_FIRST_PASSWORD)
                       : static_cast<int>(POLICY_MUST_CHANGE_PASSWORD);
   if (result == POLICY_WRONG_KEY || result == second) {
      if (refused != nullptr) {
         *refused = true;
      }
      return VMDB_E_NO_KEY;
   }
   return VMDB_E_FAIL;
}

/* What one command collected before its common ending. */
struct Outcome {
   VmdbError err = VMDB_S_OK;
   bool inputFailed = false;   /* err came from reading the inputs */
   char *message = nullptr;    /* owned */
   const char *text = nullptr; /* a message of this module, when no other */

   ~Outcome() { free(message); }
   /* An input that could not be read: -6 for a type not accepted, else a VMDB failure. */
   void Input(VmdbError code)
   {
      err = code;
      if (code == VMDB_E_INVALID_ARG) {
         text = kBadType;
      } else {
         inputFailed = true;
      }
   }
};

/*
 * The ending every command shares: a failure to read the inputs never
 * reads as refused credentials; on success the offline state is
 * reloaded (reload) and its message becomes the command's.
 */
void
Finish(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm, const char *fn, Outcome *o, bool reload)
{
   if (o->inputFailed) {
      Log_Message("%s: %s: forcing non policy auth failure to VMDB_E_FAIL.\n", vm->cfgPath, fn);
      o->err = VMDB_E_FAIL;
   }
   if (o->err >= 0 && reload) {
      char *text = nullptr;
      o->err = VMHSVMLoadConfig(vm, nullptr, &text);
      if (text != nullptr) {
         free(o->message);
         o->message = text;
      }
   }
   VIRICmdReportResult(o->message != nullptr ? o->message : o->text, opPath, o->err, ctx);
}

/* The policy state of the machine, or NULL (the outcome then says why). */
PolicyState *
StateOf(VIRIManagedVM *vm, Outcome *o)
{
   if (vm->policyState == nullptr) {
      o->err = VMDB_E_FAIL;
      o->text = kNoPolicies;
   }
   return vm->policyState;
}

const char *
AuthWord(int type, const char *otherwise)
{
   return type == 2 ? "password" : type == 3 ? "ad" : otherwise;
}

/*
 * The commands that rewrite the machine's files on their worker hold its
 * busy marker meanwhile, so that no snapshot command works on half of
 * them: false (the command ended with -6) when another command holds one.
 */
bool
MarkBusyOrRefuse(VmdbCtx *ctx, VIRIManagedVM *vm, const char *opPath)
{
   VmdbError busy = VIRIMarkBusyIfIdle(ctx, vm, opPath);
   if (busy < 0) {
      VIRICmdReportResult(nullptr, opPath, busy, ctx);
      return false;
   }
   return true;
}

}  // namespace

VmdbError
VIRIDoSetupMVM(VIRIManagedVM *vm, VmdbCtx *ctx, const VIRIMVMAction *action,
               const PolicyAuthInfo *package, const PolicyAuthInfo *runtime, bool *refused,
               char **message)
{
   const VIRIPolicyOps *ops = VIRIPolicy();
   int result = ops->setupMVM(vm->policyState, vm->cfgPath, VIRIMVMKeyRing(vm), package, runtime,
                              VMHSVMMVMHelperProgressCb, ctx, message);
   VmdbError err = MapResult(result, false, refused);
   if (err >= 0 && action->hwUpgrade) {
      char *text = nullptr;
      err = VMHSVMLoadConfig(vm, nullptr, &text);
      if (err >= 0) {
         err = VMHSVMChangeVirtualHW(ctx, vm, 6, 8, 2, &text);
      }
      if (text != nullptr && *message == nullptr) {
         *message = text;
      } else {
         free(text);
      }
   }
   return err;
}

VmdbError
VIRIDoUpdateMVM(VIRIManagedVM *vm, VmdbCtx *ctx, const char *, const PolicyAuthInfo *oldAuth,
                const PolicyAuthInfo *newAuth, bool *refused, char **message)
{
   int result = VIRIPolicy()->updateMVM(vm->policyState, vm->cfgPath, VIRIMVMKeyRing(vm), oldAuth,
                                        newAuth, VMHSVMMVMHelperProgressCb, ctx, message);
   return MapResult(result, false, refused);
}

VmdbError
VIRIDoReactivateMVM(VIRIManagedVM *vm, VmdbCtx *ctx, const PolicyAuthInfo *oldAuth,
                    const PolicyAuthInfo *newAuth, const PolicyAuthInfo *package, bool move,
                    char **message)
{
   int result = VIRIPolicy()->reactivateMVM(vm->policyState, vm->cfgPath, VIRIMVMKeyRing(vm),
                                            oldAuth, newAuth, package, move,
                                            VMHSVMMVMHelperProgressCb, ctx, message);
   return MapResult(result, false, nullptr);
}

void
VMHSVMCbSetupMVM(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   /* Set-up rewrites the files: the legacy upgrade, the disks' re-encryption, the hardware upgrade. */
   if (!MarkBusyOrRefuse(ctx, vm, opPath)) {
      return;
   }
   const VIRIPolicyOps *ops = VIRIPolicy();
   Outcome o;
   PolicyState *state = StateOf(vm, &o);
   VIRIMVMAction action = {};
   if (state != nullptr && !ops->getMVMAction(state, &action)) {
      Log_Message("VMHSVMCbSetupMVM: could not read the next managed-VM action.\n");
      o.err = VMDB_E_FAIL;
   }
   bool upgrade = false;
   if (o.err >= 0) {
      Vmdb_GetBool(ctx, "in/upgrade", &upgrade);
   }
   std::string prefix = !action.activate ? "in/action/authenticate/"
                        : upgrade        ? "in/action/legacyAuthenticate/"
                                         : "in/action/activate/";
   int packageType = o.err >= 0 && action.activate ? ops->getSetupAuthType(state) : 0;
   int runtimeType = o.err >= 0 ? ops->getCurrentAuthType(state) : 0;
   bool legacyDone = false;
   if (o.err >= 0 && upgrade && VIRIGetText(ctx, prefix + "authType") == "password") {
      Secret current(ctx, prefix + "authType/password/currentPassword");
      Secret first(ctx, prefix + "authType/password/firstTimePassword");
      if (current.status() < 0 || first.status() < 0) {
         o.Input(current.status() < 0 ? current.status() : first.status());
      } else {
         Auth currentAuth(Policy_AuthInfoNewPassword(current.get()));
         Auth firstAuth(first.get()[0] != '\0' ? Policy_AuthInfoNewPassword(first.get()) : nullptr);
         int result = ops->unlockLegacyMVM(state, vm->cfgPath, VIRIMVMKeyRing(vm),
                                           currentAuth.get(), firstAuth.get(), nullptr, nullptr,
                                           &o.message);
         o.err = MapResult(result, true, nullptr);
      }
      if (o.err >= 0 && (packageType == 2 || runtimeType == 2 || runtimeType == 3)) {
         /* Unlocked: the client asks for the new credentials and posts the command again. */
         o.err = Vmdb_SetBool(ctx, "out/activation", true);
         if (o.err >= 0) {
            o.err = Vmdb_Set(ctx, "out/packageAuth", AuthWord(packageType, "none"));
         }
         if (o.err >= 0) {
            o.err = Vmdb_Set(ctx, "out/runtimeAuth", AuthWord(runtimeType, "none"));
         }
         legacyDone = true;
      }
   }
   if (o.err >= 0 && !legacyDone) {
      Auth package, runtime;
      VmdbError err = packageType == 1 ? VMDB_E_INVALID_ARG
                                       : ReadAuth(ctx, prefix + "packageAuth/", packageType, &package);
      if (err >= 0) {
         err = ReadAuth(ctx, prefix + "runtimeAuth/", runtimeType, &runtime);
      }
      if (err < 0) {
         o.Input(err);
      } else {
         bool refused = false;
         o.err = VIRIDoSetupMVM(vm, ctx, &action, package.get(), runtime.get(), &refused,
                                &o.message);
      }
   }
   VIRISetBusy(ctx, vm->path, opPath, false);
   Finish(ctx, opPath, vm, "VMHSVMCbSetupMVM", &o, !legacyDone);
}

void
VMHSVMCbUpdateMVM(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   if (!MarkBusyOrRefuse(ctx, vm, opPath)) {
      return;
   }
   const VIRIPolicyOps *ops = VIRIPolicy();
   Outcome o;
   PolicyState *state = StateOf(vm, &o);
   Auth oldAuth, newAuth;
   if (state != nullptr) {
      int runType = ops->getRunAuthType(state);
      int currentType = ops->getCurrentAuthType(state);
      VmdbError err = ReadAuth(ctx, "in/oldRuntimeAuth/", runType, &oldAuth);
      if (err >= 0 && currentType != runType) {
         if (currentType == 3) {
            Log_Message("%s: %s: Cannot setup 'ad' auth as part of a policy update!\n",
                        vm->cfgPath, "VMHSVMCbUpdateMVM");
            err = VMDB_E_INVALID_ARG;
         } else {
            err = ReadAuth(ctx, "in/newRuntimeAuth/", currentType, &newAuth);
         }
      }
      if (err < 0) {
         o.Input(err);
      } else {
         bool refused = false;
         o.err = VIRIDoUpdateMVM(vm, ctx, opPath, oldAuth.get(), newAuth.get(), &refused,
                                 &o.message);
      }
   }
   VIRISetBusy(ctx, vm->path, opPath, false);
   Finish(ctx, opPath, vm, "VMHSVMCbUpdateMVM", &o, true);
}

void
VMHSVMCbReactivateMVM(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   if (!MarkBusyOrRefuse(ctx, vm, opPath)) {
      return;
   }
   const VIRIPolicyOps *ops = VIRIPolicy();
   Outcome o;
   PolicyState *state = StateOf(vm, &o);
   Auth package, oldAuth, newAuth;
   bool move = false;
   if (state != nullptr) {
      Vmdb_GetBool(ctx, "in/move", &move);
      int packageType = move ? 0 : ops->getSetupAuthType(state);
      int runType = ops->getRunAuthType(state);
      int currentType = ops->getCurrentAuthType(state);
      VmdbError err = packageType == 1 ? VMDB_E_INVALID_ARG
                                       : ReadAuth(ctx, "in/packageAuth/", packageType, &package);
      if (err >= 0) {
         err = ReadAuth(ctx, "in/oldRuntimeAuth/", runType, &oldAuth);
      }
      if (err >= 0 && currentType != runType) {
         err = ReadAuth(ctx, "in/runtimeAuth/", currentType, &newAuth);
      }
      if (err < 0) {
         o.Input(err);
      } else {
         o.err = VIRIDoReactivateMVM(vm, ctx, oldAuth.get(), newAuth.get(), package.get(), move,
                                     &o.message);
      }
   }
   VIRISetBusy(ctx, vm->path, opPath, false);
   Finish(ctx, opPath, vm, "VMHSVMCbReactivateMVM", &o, true);
}

namespace {

/* unlockMVM and authenticate: one record of the current type, then the library's check. */
void
AuthenticateWith(VmdbCtx *ctx, const char *opPath, VIRIManagedVM *vm, const char *fn,
                 const char *prefix, bool scriptAccepted, bool reload)
{
   const VIRIPolicyOps *ops = VIRIPolicy();
   Outcome o;
   PolicyState *state = StateOf(vm, &o);
   if (state != nullptr) {
      int type = ops->getCurrentAuthType(state);
      Auth auth;
      VmdbError err = type == 0 || (type == 1 && !scriptAccepted) ? VMDB_E_INVALID_ARG
                                                                   : ReadAuth(ctx, prefix, type, &auth);
      if (err < 0) {
         o.Input(err);
      } else {
         int result = ops->authenticateMVM(state, vm->cfgPath, VIRIMVMKeyRing(vm), auth.get(),
                                           VMHSVMMVMHelperProgressCb, ctx, &o.message);
         o.err = MapResult(result, false, nullptr);
      }
   }
   Finish(ctx, opPath, vm, fn, &o, reload);
}

}  // namespace

void
VMHSVMCbUnlockMVM(VmdbCtx *ctx, const char *opPath, void *data)
{
   AuthenticateWith(ctx, opPath, static_cast<VIRIManagedVM *>(data), "VMHSVMCbUnlockMVM",
                    "in/runtimeAuth/", false, true);
}

void
VMHSVMCbAuthenticate(VmdbCtx *ctx, const char *opPath, void *data)
{
   AuthenticateWith(ctx, opPath, static_cast<VIRIManagedVM *>(data), "VMHSVMCbAuthenticate",
                    "in/auth/", true, false);
}
