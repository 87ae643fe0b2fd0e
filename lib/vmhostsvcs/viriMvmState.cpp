/*
 * viriMvmState.cpp --
 *
 *    A managed VM's policy state and its three files: the policy file
 *    "<configuration base>.pqpl", the host policy file "host.pqpl" and the
 *    data file "jexaMaster.dat" beside the configuration. The files are
 *    published below the VM path ("mvmt/...") with every reload of the
 *    offline state and written back by the commands that change them.
 *
 *    Three customization secrets (the domain-join and guest-login
 *    passwords of the policy and the remote-join password of the data
 *    file) live in VMDB only: every reload keeps them across the re-read
 *    of the files, and every write leaves them out.
 *
 *    The progress callback of every policy-library call lives here too.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "dict/policyPath.h"
#include "file/file.h"
#include "file/filePathUtil.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "policy/policy.h"
#include "string/str.h"
#include "vmcfg/vmcfgMirror.h"
#include "vmhostsvcs/viriInt.h"

namespace {

const char kPolicyVal[] = "mvmt/policy/policyState/val/";
const char kHostPolicy[] = "mvmt/policy/hostPolicyState/";
const char kDataVal[] = "mvmt/mvmtConfig/mvmtConfigState/val/";
const char kRemoteJoin[] = "pkgSettings/instanceCust/remoteJoinPassword/";

/* The secrets below the VM path that no file may hold. */
const char *const kSecrets[] = {
   "mvmt/policy/policyState/val/pkgSettings/imgCustSettings/domainJoinData/domainAdminPassword/",
   "mvmt/policy/policyState/val/pkgSettings/imgCustSettings/gosLoginData/gosPassword/",
   "mvmt/mvmtConfig/mvmtConfigState/val/pkgSettings/instanceCust/remoteJoinPassword/",
};

std::string
ProductText(const char *fmt)
{
   std::string product = VIRITake(Policy_GetProductMsgName());
   return VIRITake(Str_FormatAllocOrDie(nullptr, fmt, product.c_str()));
}

/* The obfuscation key cache of the "jexa.dat" beside path, or NULL when there is none. */
KeySafeUserRing *
ObfuscationRing(const char *path)
{
   KeySafeUserRing *ring = nullptr;
   char *keyFile = ObfuscationKeyFile_GetPath(path);
   bool present = keyFile != nullptr && File_PathExists(keyFile);
   free(keyFile);
   if (present && !KeySafeUserRing_CreateObfuscation(path, &ring)) {
      ring = nullptr;
   }
   return ring;
}

}  // namespace

std::string
VIRIVMDir(const char *cfgPath)
{
   char *dir = nullptr;
   File_SplitDirBase(cfgPath, &dir, nullptr);
   return VIRISlash(VIRITake(dir));
}

std::string
VIRIHostPolicyFile(const char *cfgPath)
{
   return VIRIVMDir(cfgPath) + POLICY_HOST_POLICY_NAME;
}

VmdbError
VMHSVMLoadHostPolicy(VmdbCtx *ctx, VIRIManagedVM *vm)
{
   return VMHSVMReadJexaState(ctx, VIRIHostPolicyFile(vm->cfgPath).c_str(),
                              (std::string(vm->path) + kHostPolicy).c_str());
}

KeyLocatorState *
VIRIMVMKeyRing(VIRIManagedVM *vm)
{
   return vm->keyCache != nullptr ? vm->keyCache : vm->owner->keyRing;
}

VmdbError
VMHSVMLoadPolicy(VIRIManagedVM *vm, char **message)
{
   *message = nullptr;
   const VIRIPolicyOps *ops = VIRIPolicy();
   if (!PolicyPath_IsManagedVM(vm->cfgPath)) {
      *message = Str_FormatAllocOrDie(nullptr,
                                      "@&!*@*@(msg.viri.loadPolicy.notPrimed)This is an Jexa "
                                      "virtual machine instance. Please open it in %s.\n",
                                      "Pelqar Ondex");
      return VMDB_E_INVALID_ARG;
   }
   /* Any thread may load: the entry's own context stays the poll loop's. */
   VmdbCtx *ctx = nullptr;
   VmdbError err = VIRICloneCtx(vm->ctx, VMDB_CLONE_USER, &ctx);
   if (err < 0) {
      return err;
   }
   std::string libDir = VIRIGetText(ctx, std::string(vm->owner->hostPath) + "setup/libdirPath");
   if (vm->policyState == nullptr) {
      std::string base = std::string(vm->path) + "mvm/policyState/val/";
      if (ops->createState(ctx, base.c_str(), libDir.c_str(), &vm->policyState) != 0) {
         vm->policyState = nullptr;
         err = VMDB_E_INVALID_ARG;
      }
   }
   Vmdb_FreeCtx(ctx);
   KeySafeUserRing *obfuscation = nullptr;
   if (err >= 0 && !KeySafeUserRing_CreateObfuscation(vm->cfgPath, &obfuscation)) {
      /* Without the key the policy file cannot be trusted: the machine has no policies. */
      Log_Message("VMHSVMLoadPolicy: failed to create obfuscation ring.\n");
      obfuscation = nullptr;
      err = VMDB_E_FAIL;
   }
   if (err >= 0) {
      char *policyFile = VIRIChangeExtension(".pqpl", vm->cfgPath);
      if (ops->initPolicies(vm->policyState, libDir.c_str(), policyFile, VIRIMVMKeyRing(vm),
                            obfuscation, message) != 0) {
         err = VMDB_E_FAIL;
      }
      free(policyFile);
   }
   if (obfuscation != nullptr) {
      KeySafeUserRing_Destroy(obfuscation);
   }
   if (err < 0 && err != VMDB_E_INVALID_ARG && vm->policyState != nullptr) {
      ops->destroyState(vm->policyState);
      vm->policyState = nullptr;
   }
   if (err < 0 && *message == nullptr) {
      *message = strdup(ProductText("@&!*@*@(msg.viri.initPoliciesFailed)Error while loading "
                                    "this %s's policies.")
                           .c_str());
   }
   return err;
}

VmdbError
VMHSVMReadJexaState(VmdbCtx *ctx, const char *filePath, const char *vmdbPath)
{
   if (!File_IsFullPath(filePath)) {
      Log_Message("VMHSVMReadJexaState: filePath is not absolute: %s\n", filePath);
      return VMDB_E_FAIL;
   }
   if (!File_PathExists(filePath)) {
      Log_Message("VMHSVMReadJexaState:: Jexa file not found: %s.\n", filePath);
      return VMDB_S_OK;
   }
   KeySafeUserRing *ring = ObfuscationRing(filePath);
   VmdbError err = VmdbVmCfgUtil_ReadFile(ctx, vmdbPath, filePath, nullptr, ring, true);
   if (ring != nullptr) {
      KeySafeUserRing_Destroy(ring);
   }
   if (err == VMDB_E_NO_KEY) {
      err = VMDB_S_OK;   /* a file this host has no key for publishes what it can */
   }
   if (err < 0) {
      Log_Message("VMHSVMReadJexaState: Could not load Jexa file %s.\n", filePath);
   }
   return err;
}

VmdbError
VMHSVMWriteJexaState(VmdbCtx *ctx, const char *filePath, const char *vmdbPath,
                     const char *const *excludeList)
{
   if (!File_IsFullPath(filePath)) {
      Log_Message("VMHSVMWriteJexaState: filePath is not absolute: %s\n", filePath);
      return VMDB_E_FAIL;
   }
   char abs[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetAbsPath(ctx, vmdbPath, abs);
   KeySafeUserRing *ring = err >= 0 ? ObfuscationRing(filePath) : nullptr;
   if (err >= 0) {
      err = VmdbVmCfgUtil_WriteFile(ctx, abs, filePath, false, nullptr, ring, true, excludeList);
   }
   if (ring != nullptr) {
      KeySafeUserRing_Destroy(ring);
   }
   if (err < 0) {
      Log_Message("VMHSVMWriteJexaState: Could not write Jexa file %s.\n", filePath);
   }
   return err;
}

VmdbError
VMHSVMVerifyJexaIDs(VIRIManagedVM *vm, VmdbCtx *ctx)
{
   std::string base = vm->path;
   std::string published = base + kPolicyVal + "header/support/mvmtid/";
   std::string own = VIRIGetText(ctx, base + "qor/cfgState/val/policy/vm/mvmtid/");
   if (VIRIGetText(ctx, published) == own) {
      return VMDB_S_OK;
   }
   Log_Message("VMHSVMVerifyJexaIDs: policy file does not match jexaID %s\n", own.c_str());
   return Vmdb_Set(ctx, published.c_str(), own.c_str());
}

VmdbError
VMHSVMLoadJexaFiles(VmdbCtx *ctx, VIRIManagedVM *vm, char **message)
{
   static const char fn[] = "VMHSVMLoadJexaFiles";
   std::string base = vm->path;
   if (VIRIGetText(ctx, base + "qor/cfgState/val/policy/vm/mvmtid/").empty()) {
      return VMDB_S_OK;
   }
   std::string saved[3];
   for (int i = 0; i < 3; i++) {
      saved[i] = VIRIGetText(ctx, base + kSecrets[i]);
   }
   VmdbError err = Vmdb_Set(ctx, (base + kPolicyVal + "policySet/activation/auth/").c_str(), "none");
   if (err >= 0) {
      err = Vmdb_Set(ctx, (base + kPolicyVal + "policySet/authentication/auth/").c_str(), "none");
   }
   std::string dir = VIRIVMDir(vm->cfgPath);
   std::string policyFile = VIRITake(VIRIChangeExtension(".pqpl", vm->cfgPath));
   const struct {
      std::string file;
      const char *subtree;   /* NULL: the host policy, read as VMHSVMLoadHostPolicy reads it */
      const char *line;
   } files[] = {
      {policyFile, kPolicyVal, "%s: %s: Failed to load policy file %s\n"},
      {VIRIHostPolicyFile(vm->cfgPath), nullptr, "%s: %s: Failed to load host policy file %s\n"},
      {dir + "jexaMaster.dat", kDataVal, "%s: %s: Failed to load data file %s\n"},
   };
   for (const auto &f : files) {
      if (err >= 0) {
         err = f.subtree == nullptr
                  ? VMHSVMLoadHostPolicy(ctx, vm)
                  : VMHSVMReadJexaState(ctx, f.file.c_str(), (base + f.subtree).c_str());
         if (err < 0) {
            Log_Message(f.line, vm->cfgPath, fn, f.file.c_str());
         }
      }
   }
   for (int i = 0; err >= 0 && i < 3; i++) {
      err = Vmdb_Set(ctx, (base + kSecrets[i]).c_str(), saved[i].c_str());
   }
   for (std::string &secret : saved) {
      VIRIWipeText(secret);
   }
   if (err >= 0) {
      err = VMHSVMVerifyJexaIDs(vm, ctx);
      if (err < 0) {
         Log_Message("%s: %s: Jexa ID in config file does not match Jexa files.\n", vm->cfgPath, fn);
      }
   }
   if (err < 0 && message != nullptr && *message == nullptr) {
      *message = strdup(ProductText("@&!*@*@(msg.viriVM.loadJexaFilesFail)%s files could not be "
                                    "loaded.")
                           .c_str());
   }
   return err;
}

void
VMHSVMCbMVMTConfigState(VIRIManagedVM *vm, VmdbChange *changes)
{
   VmdbChange *c = changes;
   while (c != nullptr && (c->op != VMDB_OP_SET || c->value == nullptr || c->value[0] == '\0')) {
      c = c->next;
   }
   if (c == nullptr) {
      return;
   }
   std::string req = c->value[0] == '/' ? VIRISlash(c->value) : VIRIResolve(c->path, c->value);
   VmdbCtx *ctx = nullptr;
   if (req.empty() || VIRICloneCtx(vm->ctx, VMDB_CLONE_USER, &ctx) < 0) {
      return;
   }
   std::string file = VIRIVMDir(vm->cfgPath) + "jexaMaster.dat";
   std::string published = std::string(vm->path) + kDataVal;
   std::string saved = VIRIGetText(ctx, req + "val/" + kRemoteJoin);
   static const char *const kLeftOut[] = {kRemoteJoin, nullptr};
   VmdbError err = VMHSVMWriteJexaState(ctx, file.c_str(), (req + "val/").c_str(), kLeftOut);
   if (err < 0) {
      Log_Message("VMHSVMCbMVMTConfigState: Failed to write data file %s\n", file.c_str());
   } else {
      VIRIOwnTxn txn(ctx);
      err = txn.status();
      if (err >= 0) {
         err = VMHSVMReadJexaState(ctx, file.c_str(), published.c_str());
         if (err < 0) {
            Log_Message("VMHSVMCbMVMTConfigState: Failed to refresh data file %s\n", file.c_str());
         }
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx, (published + kRemoteJoin).c_str(), saved.c_str());
      }
      err = txn.End(err);
   }
   VIRIWipeText(saved);
   VIRIFinishReq(ctx, req.c_str(), err,
                 err < 0 ? "@&!*@*@(msg.viriVM.failedToSaveDatFile)Could not save Jexa data.\n"
                         : nullptr);
   Vmdb_FreeCtx(ctx);
}

bool
VMHSVMMVMHelperProgressCb(void *data, const char *message, int percent)
{
   VmdbCtx *ctx = static_cast<VmdbCtx *>(data);
   char opPath[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetCurrentPath(ctx, opPath);
   if (err >= 0) {
      err = VIRICmdSetStatus(percent, ctx, opPath, VIRI_CMD_PROGRESS, VMDB_S_OK, message);
   }
   bool cancel = false;
   if (err >= 0) {
      std::string cancelPath = VIRIResolve(opPath, "../../cancel");
      if (!cancelPath.empty()) {
         Vmdb_GetBool(ctx, cancelPath.c_str(), &cancel);
      }
   }
   if (err < 0) {
      Log_Message("VMHSVMMVMHelperProgressCb failed: ret = %s\n", Vmdb_GetErrorText(err));
   }
   return !cancel;
}
