/*
 * viriTemplate.cpp --
 *
 *    An administrator's commands on a managed-VM template: "enableJexa"
 *    (an ordinary machine becomes a template, or stops being one),
 *    "convertToMVMT" (an ordinary machine becomes a template whose
 *    configuration is renamed to ".qora"),
 *    "packageResources" (the template's resources signed into a package
 *    directory), "packageForPreview" and "packageResourcesAndMVM" (the
 *    machine packaged for preview, a pocket medium or other media), "registerPkg" (a package made known to the management
 *    server) and "generateCustBundle" (the guest customization bundle of
 *    the bundle generator).
 *
 *    A conversion lives longer than its handler, in the entry's one
 *    template slot (vm->templateCmd, under the table lock):
 *
 *       free --ClaimTemplateSlot--> converting (worker thread: key, files,
 *            server, "Jexa Resources")
 *       converting --VMHSVMMakeTemplate--> waiting (an internal
 *            "setCfgState" on the machine, admitted as the services'
 *            own so that it runs for the conversion's user, its status
 *            watched on the entry's context)
 *       converting --a step fails--> free (guest isolation as it was,
 *            VIRICleanupMVMT, error)
 *       waiting --VMHSVMCbMakeTemplateDone--> free (poll thread: ".qora"
 *            rename and done, or guest isolation as it was,
 *            VIRICleanupMVMT and error)
 *
 *    The bundle generator "libcabrix.so" is loaded by its absolute path in
 *    the running program's directory, never through the host's library
 *    search, so that no other library of that name is ever loaded. It
 *    carries no base library of its own: it calls the functions of
 *    kBundleGeneratorImports in the loading program (which exports its
 *    symbols), so that it shares this process's VMDB, log and platform
 *    state. A function missing there fails the load.
 */
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "err/err.h"
#include "file/file.h"
#include "file/fileCopy.h"
#include "file/filePathUtil.h"
#include "keyLocator/keySafeUserRing.h"
#include "log/log.h"
#include "misc/codeset.h"
#include "misc/mem.h"
#include "misc/util.h"
#include "platform/crt.h"
#include "platform/platCodePage.h"
#include "platform/platDynLib.h"
#include "platform/platPath.h"
#include "platform/platFile.h"
#include "platform/platProcess.h"
#include "policy/policy.h"
#include "policy/jexaSc.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "user/msg.h"
#include "uuid/uuid.h"
#include "vmcfg/vmcfgMirror.h"
#include "vmdb/vmdbCallback.h"
#include "vmhostsvcs/viriInt.h"

namespace {

const char kCustLeftOut1[] = "pkgSettings/imgCustSettings/domainJoinData/domainAdminPassword/";
const char kCustLeftOut2[] = "pkgSettings/imgCustSettings/domainJoinData/remoteDomainCmdLine/";
const char kCustLeftOut3[] = "pkgSettings/imgCustSettings/gosLoginData/gosPassword/";
const char *const kPolicyLeftOut[] = {kCustLeftOut1, kCustLeftOut2, kCustLeftOut3, nullptr};

std::string gBundleDir;   /* tests only: where the bundle generator is looked for */

/*
 * Every function of this program that the bundle generator calls: named
 * here so that each is linked into the programs that may load it.
 */
__attribute__((used)) const void *const kBundleGeneratorImports[] = {
   reinterpret_cast<const void *>(&Vmdb_GetCurrentPath),
   reinterpret_cast<const void *>(&Vmdb_SetCurrentPath),
   reinterpret_cast<const void *>(&Vmdb_GetAlloc),
   reinterpret_cast<const void *>(&Vmdb_GetBool),
   reinterpret_cast<const void *>(&Vmdb_GetInt),
   reinterpret_cast<const void *>(&Vmdb_Set),
   reinterpret_cast<const void *>(&Vmdb_GetAbsPath),
   reinterpret_cast<const void *>(&Vmdb_GetNextSibling),
   reinterpret_cast<const void *>(&Vmdb_NewArrayIndex),
   reinterpret_cast<const void *>(&Vmdb_Unset),
   reinterpret_cast<const void *>(&Vmdb_Exists),
   reinterpret_cast<const void *>(&Vmdb_WalkTree),
   reinterpret_cast<const void *>(&Vmdb_IsUnset),
   reinterpret_cast<const void *>(&Mem_StrdupOrDie),
   reinterpret_cast<const void *>(&Str_FormatTrunc),
   reinterpret_cast<const void *>(&Str_FormatAlloc),
   reinterpret_cast<const void *>(&Unicode_AllocWithLength),
   reinterpret_cast<const void *>(&Util_Free),
   reinterpret_cast<const void *>(&CodeSet_GetCurrentName),
   reinterpret_cast<const void *>(&CodeSet_ConvertUtf8ToCurrent),
   reinterpret_cast<const void *>(&CodeSet_CurrentToUtf8Alloc),
   reinterpret_cast<const void *>(&Log_Message),
   reinterpret_cast<const void *>(&Dictionary_Create),
   reinterpret_cast<const void *>(&Dictionary_Destroy),
   reinterpret_cast<const void *>(&Dictionary_Load),
   reinterpret_cast<const void *>(&Dictionary_GetStringFmt),
   reinterpret_cast<const void *>(&Dictionary_GetLongF),
   reinterpret_cast<const void *>(&Msg_Reset),
   reinterpret_cast<const void *>(&PlatCrt_ConfigThreadLocale),
   reinterpret_cast<const void *>(&PlatCrt_SetLocale),
   reinterpret_cast<const void *>(&PlatCodePage_GetAnsi),
   reinterpret_cast<const void *>(&PlatPath_ToHost),
};

void
SetString(Dictionary *dict, const char *name, const char *value)
{
   Dictionary_SetEntry(dict, &value, DICT_STRING, name);
}

/* A subtree copied over another through a dictionary (both relative to ctx or absolute). */
VmdbError
CopyTree(VmdbCtx *ctx, const std::string &from, const std::string &to)
{
   char src[VMDB_PATH_SIZE], dst[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetAbsPath(ctx, from.c_str(), src);
   if (err >= 0) {
      err = Vmdb_GetAbsPath(ctx, to.c_str(), dst);
   }
   Dictionary *dict = err >= 0 ? Dictionary_Create() : nullptr;
   if (err >= 0 && dict == nullptr) {
      err = VMDB_E_NO_MEMORY;
   }
   if (err >= 0) {
      err = VmCfg_TreeToDict(ctx, dict, src, nullptr);
   }
   if (err >= 0) {
      err = VmCfg_DictToTree(ctx, dict, dst, false);
   }
   if (dict != nullptr) {
      Dictionary_Destroy(dict);
   }
   return err;
}

/* A new obfuscation key file beside cfgPath unless one is there. */
bool
EnsureKeyFile(const char *cfgPath)
{
   char *keyFile = ObfuscationKeyFile_GetPath(cfgPath);
   bool present = keyFile != nullptr && File_PathExists(keyFile);
   free(keyFile);
   if (present) {
      CryptoKey *key = nullptr;
      bool ok = ObfuscationKeyFile_Load(cfgPath, &key);
      CryptoKey_Release(key);
      return ok;
   }
   CryptoKey *key = nullptr;
   bool ok = ObfuscationKey_Generate(&key) && ObfuscationKeyFile_Write(cfgPath, key);
   CryptoKey_Release(key);
   return ok;
}

}  // namespace

bool
VMHSVMIsInTeam(VmdbCtx *ctx, const char *vmPath)
{
   bool inTeam = true;
   if (Vmdb_GetBool(ctx, (VIRISlash(vmPath) + "qor/cfgState/val/inVMTeam/").c_str(), &inTeam) < 0) {
      return true;
   }
   return inTeam;
}

namespace {

const char *const kIsolationFlags[] = {"dndDisable", "copyDisable", "pasteDisable"};

std::string
IsolationBase(const char *vmPath)
{
   return VIRISlash(vmPath) + "qor/cfgState/val/guestIsolation/";
}

}  // namespace

VmdbError
VMHSVMSetGuestIsolation(bool flag, VmdbCtx *ctx, const char *vmPath)
{
   std::string base = IsolationBase(vmPath);
   VmdbError err = VMDB_S_OK;
   for (const char *name : kIsolationFlags) {
      if (err >= 0) {
         err = Vmdb_SetBool(ctx, (base + name).c_str(), flag);
      }
   }
   return err;
}

VmdbError
VMHSVMWritePolicyFile(const char *mvmtid, VmdbCtx *ctx, const char *cfgPath)
{
   VmdbError err = Vmdb_Set(ctx, "in/policy/policyState/val/header/support/mvmtid/", mvmtid);
   if (err >= 0) {
      std::string file = VIRITake(VIRIChangeExtension(".pqpl", cfgPath));
      err = VMHSVMWriteJexaState(ctx, file.c_str(), "in/policy/policyState/val/", kPolicyLeftOut);
   }
   return err;
}

VmdbError
VMHSVMWriteHostPolicyFile(VmdbCtx *ctx, const char *cfgPath)
{
   VmdbError err = CopyTree(ctx, "in/policy/policyState/val/header/",
                            "in/policy/hostPolicyState/header/");
   if (err >= 0) {
      err = VMHSVMWriteJexaState(ctx, VIRIHostPolicyFile(cfgPath).c_str(),
                                 "in/policy/hostPolicyState/", nullptr);
   }
   return err;
}

void
VMHSVMCbEnableJexa(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   if (vm->state == VIRI_VM_ONLINE) {
      VIRICmdReportResult("@&!*@*@(msg.vmhsjexa.poweredOn)The virtual machine is powered on.",
                          opPath, VMDB_E_INVALID_ARG, ctx);
      return;
   }
   bool enable = false;
   Vmdb_GetBool(ctx, "in/enable/", &enable);
   const char *text = nullptr;
   std::string base = vm->path;
   Dictionary *dict = Dictionary_Create();
   VmdbError err = VMDB_S_OK;
   if (dict == nullptr || !Dictionary_Load(dict, vm->cfgPath, 0)) {
      err = VMDB_E_FAIL;
      text = "@&!*@*@(msg.vmhsjexa.configLoadFail)Failed to load the configuration file.";
   }
   if (err >= 0 && enable && VMHSVMIsInTeam(ctx, vm->path)) {
      /* Refused before anything is made: there is nothing to clean up. */
      if (dict != nullptr) {
         Dictionary_Destroy(dict);
      }
      VIRICmdReportResult("@&!*@*@(msg.vmhsjexa.vmInTeam)This virtual machine is part of a team "
                          "and cannot be converted to an Jexa-enabled virtual machine.",
                          opPath, VMDB_E_FAIL, ctx);
      return;
   }
   std::string dir = VIRIVMDir(vm->cfgPath);
   std::string policyFile = VIRITake(VIRIChangeExtension(".pqpl", vm->cfgPath));
   std::string mvmtid = VIRIGetText(ctx, base + "qor/cfgState/val/policy/vm/mvmtid/");
   bool made = false;
   if (err >= 0 && enable) {
      made = true;
      if (!EnsureKeyFile(vm->cfgPath)) {
         err = VMDB_E_FAIL;
      }
      if (err >= 0 && mvmtid.empty()) {
         mvmtid = VIRITake(UUID_CreateRandom());
         if (mvmtid.empty()) {
            err = VMDB_E_NO_MEMORY;
         }
      }
      if (err >= 0 && !File_PathExists(policyFile.c_str())) {
         err = VMHSVMWritePolicyFile(mvmtid.c_str(), ctx, vm->cfgPath);
      }
      if (err >= 0 && !File_PathExists(VIRIHostPolicyFile(vm->cfgPath).c_str())) {
         err = VMHSVMWriteHostPolicyFile(ctx, vm->cfgPath);
      }
      if (err >= 0 && !File_PathExists((dir + "jexaMaster.dat").c_str())) {
         err = VIRISaveJexaMaster(ctx, vm->cfgPath, "in/mvmtConfig/mvmtConfigState/val/");
      }
      if (err >= 0 && !File_IsDir((dir + "Jexa Resources").c_str())) {
         err = VIRIUtilFileMakeDir((dir + "Jexa Resources").c_str());
      }
      if (err >= 0) {
         SetString(dict, "policy.vm.mvmtid", mvmtid.c_str());
      }
   } else if (err >= 0) {
      ObfuscationKeyFile_Delete(vm->cfgPath);
      for (const std::string &file :
           {policyFile, VIRIHostPolicyFile(vm->cfgPath), dir + "jexaMaster.dat"}) {
         File_DeletePath(file.c_str());
      }
      for (const char *folder : {"Jexa Resources", "Packages"}) {
         rmdir((dir + folder).c_str());   /* only when empty */
      }
      std::string preview = dir + "Preview Deployment";
      if (File_IsDir(preview.c_str())) {
         File_DeleteDirectoryTree(preview.c_str());
      }
      Dictionary_Unset(dict, "deploymentPlatform");
      Dictionary_Unset(dict, "policy.vm.mvmtid");
      err = Vmdb_Unset(ctx, (base + "mvmt").c_str());
   }
   if (err >= 0) {
      SetString(dict, "policy.vm.managedVMTemplate", enable ? "TRUE" : "FALSE");
      SetString(dict, "policy.vm.managedVM", "FALSE");
      if (!Dictionary_Write(dict, vm->cfgPath)) {
         err = VMDB_E_FAIL;
         text = "@&!*@*@(msg.vmhsjexa.configWriteFail)Failed to write the configuration file.";
      }
   }
   if (dict != nullptr) {
      Dictionary_Destroy(dict);
   }
   char *message = nullptr;
   if (err >= 0) {
      err = VMHSVMLoadConfig(vm, nullptr, &message);
   }
   if (err < 0 && made) {
      char *cleanup = nullptr;
      VIRICleanupMVMT(vm->cfgPath, mvmtid.c_str(), nullptr, &cleanup);
      free(cleanup);
   }
   if (err < 0 && text == nullptr && message == nullptr) {
      text = "@&!*@*@(msg.viriVM.failedToEnableJexa)An error occurred while enabling Jexa "
             "features.";
   }
   VIRICmdReportResult(message != nullptr ? message : text, opPath, err, ctx);
   free(message);
}

namespace {

const char kConvertInTeam[] =
   "@&!*@*@(msg.vmhsproj.vmInTeam)This virtual machine is part of a team and cannot be "
   "converted to an Jexa-enabled virtual machine.";
const char kRegisteringFailed[] =
   "@&!*@*@(msg.vmhsproj.registeringFailed)Registering master on Jexa Management Server failed.";
const char kConversionFailed[] =
   "@&!*@*@(msg.vmhsproj.conversionFailed)Converting the virtual machine to an Jexa-enabled "
   "virtual machine failed.";
const char kMakeTemplateFailed[] = "convertToMVMT.makeTemplateFailed";

bool
EndsWithNoCase(const std::string &text, const char *suffix)
{
   size_t n = strlen(suffix);
   return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, suffix) == 0;
}

/* The name the template's configuration takes ("" when it keeps its own). */
std::string
TemplateCfgPath(const char *cfgPath)
{
   return EndsWithNoCase(cfgPath, ".qora") ? std::string()
                                           : VIRITake(VIRIChangeExtension(".qora", cfgPath));
}

/* Takes the entry's one convertToMVMT slot for opPath; false while another holds it. */
bool
ClaimTemplateSlot(VIRIManagedVM *vm, const char *opPath)
{
   SyncRecMutex_Lock(&vm->owner->vmLock);
   bool ok = vm->templateCmd == nullptr;
   if (ok) {
      vm->templateCmd = strdup(opPath);
      ok = vm->templateCmd != nullptr;
   }
   SyncRecMutex_Unlock(&vm->owner->vmLock);
   return ok;
}

/* Lets go of the slot and what it remembers. */
void
ReleaseTemplateSlot(VIRIManagedVM *vm)
{
   SyncRecMutex_Lock(&vm->owner->vmLock);
   free(vm->templateCmd);
   free(vm->templateWatchPath);
   free(vm->templateId);
   free(vm->templateIsolation);
   vm->templateCmd = vm->templateWatchPath = vm->templateId = vm->templateIsolation = nullptr;
   SyncRecMutex_Unlock(&vm->owner->vmLock);
}

/* Remembers the machine's guest-isolation flags in the slot, before the conversion sets them. */
void
SaveGuestIsolation(VmdbCtx *ctx, VIRIManagedVM *vm)
{
   std::string base = IsolationBase(vm->path);
   std::string saved;
   for (const char *name : kIsolationFlags) {
      bool flag = false;
      saved += Vmdb_GetBool(ctx, (base + name).c_str(), &flag) == VMDB_S_OK ? (flag ? '1' : '0')
                                                                            : '-';
   }
   SyncRecMutex_Lock(&vm->owner->vmLock);
   free(vm->templateIsolation);
   vm->templateIsolation = strdup(saved.c_str());
   SyncRecMutex_Unlock(&vm->owner->vmLock);
}

/* Puts the flags the slot remembers back (nothing when none were saved). */
void
RestoreGuestIsolation(VmdbCtx *ctx, VIRIManagedVM *vm)
{
   SyncRecMutex_Lock(&vm->owner->vmLock);
   std::string saved = vm->templateIsolation != nullptr ? vm->templateIsolation : "";
   SyncRecMutex_Unlock(&vm->owner->vmLock);
   std::string base = IsolationBase(vm->path);
   for (size_t i = 0; i < saved.size() && i < std::size(kIsolationFlags); i++) {
      std::string path = base + kIsolationFlags[i];
      VmdbError err = saved[i] == '-' ? Vmdb_Unset(ctx, path.c_str())
                                      : Vmdb_SetBool(ctx, path.c_str(), saved[i] == '1');
      if (err < 0) {
         Log_Message("VMHSVMCbConvertToMVMT: cannot restore %s: %s\n", path.c_str(),
                     Vmdb_GetErrorText(err));
      }
   }
}

/*
 * Undoes a conversion: the guest-isolation flags as they were, the
 * server's record (with a session) and the template's files.
 */
void
CleanupTemplate(VmdbCtx *ctx, VIRIManagedVM *vm, const std::string &mvmtid,
                JexaScSession *session)
{
   RestoreGuestIsolation(ctx, vm);
   char *cleanup = nullptr;
   if (VIRICleanupMVMT(vm->cfgPath, mvmtid.c_str(), session, &cleanup) < 0) {
      Log_Message("VMHSVMCbConvertToMVMT: clean-up failed: %s\n",
                  cleanup != nullptr ? cleanup : "");
   }
   free(cleanup);
}

std::string
TrimSlash(std::string path)
{
   while (!path.empty() && path.back() == '/') {
      path.pop_back();
   }
   return path;
}

/*
 * The internal setCfgState's final status: the configuration renamed to
 * ".qora" (never over a file of that name), the remembered convertToMVMT
 * ended; a failure undoes the conversion. Runs on the poll thread.
 */
void
VMHSVMCbMakeTemplateDone(VIRIManagedVM *vm, VmdbChange *changes)
{
   SyncRecMutex_Lock(&vm->owner->vmLock);
   std::string watch = vm->templateWatchPath != nullptr ? vm->templateWatchPath : "";
   std::string opPath = vm->templateCmd != nullptr ? vm->templateCmd : "";
   std::string mvmtid = vm->templateId != nullptr ? vm->templateId : "";
   SyncRecMutex_Unlock(&vm->owner->vmLock);
   if (watch.empty() || opPath.empty()) {
      return;
   }
   std::string status;
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op == VMDB_OP_SET && c->path != nullptr && c->value != nullptr &&
          TrimSlash(c->path) == TrimSlash(watch)) {
         status = c->value;
      }
   }
   if (status.empty() || status == "inProgress") {
      return;   /* progress of the request: the watch goes on */
   }
   Vmdb_RemovePathCallback(vm->ctx, watch.c_str(), reinterpret_cast<void *>(VMHSVMCbMakeTemplateDone));
   VmdbCtx *ctx = nullptr;
   VmdbError err = VIRICloneCtx(vm->ctx, 0, &ctx);
   if (err < 0) {
      Log_Message("VMHSVMCbMakeTemplateDone: %s\n", Vmdb_GetErrorText(err));
      ReleaseTemplateSlot(vm);
      return;
   }
   const char *text = nullptr;
   if (status != "done") {
      Log_Message("VMHSVMCbMakeTemplateDone: the template's configuration was not written: %s\n",
                  status.c_str());
      err = VMDB_E_FAIL;
      text = kMakeTemplateFailed;
   } else {
      std::string target = TemplateCfgPath(vm->cfgPath);
      if (!target.empty() && !PlatFile_Move(vm->cfgPath, target.c_str())) {
         Log_Message("VMHSVMCbMakeTemplateDone: cannot rename %s to %s: %s\n", vm->cfgPath,
                     target.c_str(), Err_LastErrorText());
         err = VMDB_E_FAIL;
         text = kMakeTemplateFailed;
      }
   }
   if (err >= 0 && VIRIGetText(ctx, VIRIResolve(opPath.c_str(), "../..") + "status") == "error") {
      err = VMDB_E_FAIL;   /* already ended by someone else */
   }
   if (err < 0 && text != nullptr) {
      JexaScSession *session = nullptr;
      std::string in = VIRISlash(opPath) + "in/";
      if (VMHSVMUsesPolicyServer(ctx, (in + "policy/").c_str()) == 0) {
         VIRIGetJexaScSession(ctx, (in + "jexaSession/").c_str(), &session);
      }
      CleanupTemplate(ctx, vm, mvmtid, session);
      JexaSc_FreeSession(session);
   }
   ReleaseTemplateSlot(vm);
   VIRICmdReportResult(text, opPath.c_str(), err, ctx);
   Vmdb_FreeCtx(ctx);
}

}  // namespace

VmdbError
VMHSVMMakeTemplate(VmdbCtx *ctx, VIRIManagedVM *vm, const char *mvmtid)
{
   std::string target = TemplateCfgPath(vm->cfgPath);
   if (!target.empty() && File_PathExists(target.c_str())) {
      Log_Message("VMHSVMMakeTemplate: %s exists.\n", target.c_str());
      return VMDB_E_FAIL;
   }
   VmdbCtx *clone = nullptr;
   VmdbError err = VIRICloneCtx(ctx, VMDB_CLONE_USER, &clone);
   if (err < 0) {
      return err;
   }
   std::string base = vm->path;
   std::string watch;
   std::string admitted;
   bool watching = false;
   err = Vmdb_BeginTransaction(clone);
   if (err >= 0) {
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      err = Vmdb_NewArrayIndex(clone, (base + "cmd/##").c_str(), index);
      if (err >= 0) {
         err = Vmdb_GetAbsPath(clone, index, element);
      }
      std::string e = err >= 0 ? VIRISlash(element) : std::string();
      std::string val = e + "op/setCfgState/in/val/";
      /* The op's choice first: its inputs exist only once it is chosen. */
      if (err >= 0) {
         err = Vmdb_Set(clone, (e + "op").c_str(), "setCfgState");
      }
      if (err >= 0) {
         err = Vmdb_CopyTree(clone, clone, (base + "qor/cfgState/val/").c_str(), val.c_str());
      }
      if (err >= 0) {
         err = Vmdb_Set(clone, (val + "policy/vm/mvmtid/").c_str(), mvmtid);
      }
      if (err >= 0) {
         err = Vmdb_Set(clone, (val + "policy/vm/managedVM/").c_str(), "FALSE");
      }
      if (err >= 0) {
         err = Vmdb_SetBool(clone, (val + "policy/vm/managedVMTemplate/").c_str(), true);
      }
      if (err >= 0) {
         /* Written here, so named after no connection: it runs for the conversion's user. */
         SyncRecMutex_Lock(&vm->owner->vmLock);
         std::string forOpPath = vm->templateCmd != nullptr ? vm->templateCmd : "";
         SyncRecMutex_Unlock(&vm->owner->vmLock);
         err = VIRICmd_AdmitOwn(clone, e.c_str(), forOpPath.c_str());
         if (err >= 0) {
            admitted = e;
         }
      }
      if (err >= 0) {
         watch = e + "status";
         SyncRecMutex_Lock(&vm->owner->vmLock);
         free(vm->templateWatchPath);
         free(vm->templateId);
         vm->templateWatchPath = strdup(watch.c_str());
         vm->templateId = strdup(mvmtid);
         SyncRecMutex_Unlock(&vm->owner->vmLock);
         /* Before the commit, so that no answer can come first. */
         err = Vmdb_AddPathCallback(vm->ctx, watch.c_str(), VMDB_CB_SUBTREE | VMDB_CB_COLLECT,
                                    reinterpret_cast<void *>(VMHSVMCbMakeTemplateDone));
         watching = err >= 0;
      }
      VmdbError end = Vmdb_EndTransaction(clone, err >= 0);
      err = err < 0 ? err : end;
   }
   if (err < 0 && watching) {
      Vmdb_RemovePathCallback(vm->ctx, watch.c_str(),
                              reinterpret_cast<void *>(VMHSVMCbMakeTemplateDone));
   }
   if (err < 0 && !admitted.empty()) {
      VIRICmd_ForgetOwn(ctx, admitted.c_str());
   }
   Vmdb_FreeCtx(clone);
   return err;
}

void
VMHSVMCbConvertToMVMT(VmdbCtx *ctx, const char *opPath, void *data)
{
   static const char fn[] = "VMHSVMCbConvertToMVMT";
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   if (VMHSVMIsInTeam(ctx, vm->path)) {
      /* Refused before anything is made: there is nothing to clean up. */
      VIRICmdReportResult(kConvertInTeam, opPath, VMDB_E_FAIL, ctx);
      return;
   }
   if (!ClaimTemplateSlot(vm, opPath)) {
      Log_Message("%s: %s: a conversion is in progress.\n", vm->cfgPath, fn);
      VIRICmdReportResult(nullptr, opPath, VMDB_E_BAD_STATE, ctx);
      return;
   }
   const char *text = nullptr;
   char *message = nullptr;
   JexaScSession *session = nullptr;
   std::string mvmtid;
   std::string dir = VIRIVMDir(vm->cfgPath);
   VmdbError err = VMDB_S_OK;
   {
      CryptoKey *key = nullptr;
      if (!ObfuscationKey_Generate(&key) || !ObfuscationKeyFile_Write(vm->cfgPath, key)) {
         Log_Message("%s: %s: cannot save a new obfuscation key.\n", vm->cfgPath, fn);
         err = VMDB_E_FAIL;
      }
      CryptoKey_Release(key);
   }
   if (err >= 0) {
      mvmtid = VIRITake(UUID_CreateRandom());
      if (mvmtid.empty()) {
         err = VMDB_E_NO_MEMORY;
      }
   }
   if (err >= 0) {
      SaveGuestIsolation(ctx, vm);
      err = VMHSVMSetGuestIsolation(true, ctx, vm->path);
   }
   if (err >= 0) {
      err = VMHSVMWritePolicyFile(mvmtid.c_str(), ctx, vm->cfgPath);
   }
   if (err >= 0) {
      err = VMHSVMWriteHostPolicyFile(ctx, vm->cfgPath);
   }
   bool useServer = false;
   if (err >= 0) {
      VmdbError uses = VMHSVMUsesPolicyServer(ctx, "in/policy/");
      useServer = uses == 0;
      if (uses < 0) {
         Log_Message("%s: %s: the management server has no host name.\n", vm->cfgPath, fn);
         err = VMDB_E_FAIL;
      }
   }
   if (err >= 0 && useServer) {
      if ((err = VIRIGetJexaScSession(ctx, "in/jexaSession/", &session)) < 0) {
         Log_Message("%s: %s: Getting session failed.\n", vm->cfgPath, fn);
      } else if ((err = VMHSVMRegisterTemplate(ctx, mvmtid.c_str(), vm->path, session)) < 0) {
         Log_Message("%s: %s: Policy set store failed.\n", vm->cfgPath, fn);
         text = kRegisteringFailed;
      } else if ((err = VIRIWritePolicySetsToServer(ctx, "in/policy/", session, mvmtid.c_str(),
                                                    &message)) < 0) {
         Log_Message("%s: %s: Writing default policies to server failed.\n", vm->cfgPath, fn);
      }
   }
   if (err >= 0) {
      err = VIRISaveJexaMaster(ctx, vm->cfgPath, "in/mvmtConfig/mvmtConfigState/val/");
   }
   if (err >= 0) {
      err = VIRIUtilFileMakeDir((dir + "Jexa Resources").c_str());
   }
   if (err >= 0 && useServer) {
      err = VIRICopyCertFile(ctx, vm->cfgPath);
   }
   if (err >= 0 && (err = VMHSVMMakeTemplate(ctx, vm, mvmtid.c_str())) < 0) {
      text = kConversionFailed;
   }
   if (err < 0) {
      CleanupTemplate(ctx, vm, mvmtid, session);
      ReleaseTemplateSlot(vm);
      VIRICmdReportResult(message != nullptr ? message : text, opPath, err, ctx);
   }
   /* Otherwise the command stays open: the template's completion ends it. */
   free(message);
   JexaSc_FreeSession(session);
}

void
VMHSVMCbPackageResources(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   const VIRIPolicyOps *ops = VIRIPolicy();
   std::string packageDir = VIRIGetText(ctx, "in/packageDirectory/");
   std::string libDir = VIRIGetText(ctx, std::string(vm->owner->hostPath) + "setup/libdirPath");
   std::string base = std::string(vm->path) + "mvmt/policy/policyState/val/";
   PolicyState *state = nullptr;
   char *message = nullptr;
   VmdbError err = VMDB_S_OK;
   int result = ops->createState(ctx, base.c_str(), libDir.c_str(), &state);
   if (result != 0) {
      Log_Message("VMHSVMCbPackageResources: error creating policy state: %d.\n", result);
      err = VMDB_E_FAIL;
   } else if ((result = ops->packageResources(state, VIRIVMDir(vm->cfgPath).c_str(), packageDir.c_str(),
                                              &message)) != 0) {
      Log_Message("VMHSVMCbPackageResources: error signing resources: %d.\n", result);
      err = VMDB_E_FAIL;
   }
   if (state != nullptr) {
      ops->destroyState(state);
   }
   VIRICmdReportResult(message, opPath, err, ctx);
   free(message);
}

namespace {

/*
 * The two machine packagings: a policy state on the VM's packaging work
 * area, the library's package into "out/packageID" (and
 * "out/protKeyExp"), the space it needs into "out/reserveSpace" when
 * reserve is given.
 */
VmdbError
PackageMachine(VmdbCtx *ctx, VIRIManagedVM *vm, const char *fn, const PolicyPackageOptions *options,
               const std::string &packageDir, bool reserve, char **message)
{
   const VIRIPolicyOps *ops = VIRIPolicy();
   std::string libDir = VIRIGetText(ctx, std::string(vm->owner->hostPath) + "setup/libdirPath");
   std::string base = std::string(vm->path) + "mvmt/policy/packagingWorkArea/";
   PolicyState *state = nullptr;
   int result = ops->createState(ctx, base.c_str(), libDir.c_str(), &state);
   if (result != 0) {
      Log_Message("%s: error creating policy state: %d.\n", fn, result);
      return VMDB_E_FAIL;
   }
   char *packageId = nullptr, *protKeyExp = nullptr;
   uint64_t space = 0;
   VmdbError err = VMDB_S_OK;
   result = ops->packageResourcesAndMVM(state, vm->cfgPath, packageDir.c_str(), options,
                                        VMHSVMMVMHelperProgressCb, ctx, &packageId, &protKeyExp,
                                        &space, message);
   if (result != 0) {
      Log_Message("%s: error creating package through the policy lib: %d.\n", fn, result);
      err = VMDB_E_FAIL;
   } else if (packageId == nullptr) {
      Log_Message("%s: package ID not returned.\n", fn);
      err = VMDB_E_FAIL;
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, "out/packageID", packageId);
   }
   if (err >= 0 && protKeyExp != nullptr) {
      err = Vmdb_Set(ctx, "out/protKeyExp", protKeyExp);
   }
   if (err >= 0 && reserve) {
      err = Vmdb_SetInt64(ctx, "out/reserveSpace", static_cast<int64_t>(space));
   }
   free(packageId);
   free(protKeyExp);
   ops->destroyState(state);
   return err;
}

}  // namespace

void
VMHSVMCbPackageForPreview(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   std::string password = VIRIGetText(ctx, "in/password/");
   PolicyPackageOptions options = {};
   options.kind = POLICY_PACKAGE_PREVIEW;
   options.pocketPassword = password.c_str();
   options.password = password.c_str();
   Vmdb_GetInt(ctx, "in/snapshotUID/", &options.snapshotUID);
   char *message = nullptr;
   VmdbError err = PackageMachine(ctx, vm, "VMHSVMCbPackageForPreview", &options,
                                  VIRIGetText(ctx, "in/packageDirectory/"), false, &message);
   VIRIWipeText(password);
   VIRICmdReportResult(message, opPath, err, ctx);
   free(message);
}

void
VMHSVMCbPackageResourcesAndMVM(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   std::string packageDir = VIRIGetText(ctx, "in/packageDirectory/");
   std::string pocketPassword = VIRIGetText(ctx, "in/pocketJexaPassword/");
   std::string password = VIRIGetText(ctx, "in/password/");
   bool pocket = false, hostPolicies = false, compress = false;
   int64_t mediaSize = 0;
   Vmdb_GetBool(ctx, "in/pocketJexa/", &pocket);
   Vmdb_GetBool(ctx, "in/packageHostPolicies/", &hostPolicies);
   Vmdb_GetBool(ctx, "in/compress/", &compress);
   Vmdb_GetInt64(ctx, "in/mediaSize/", &mediaSize);
   VmdbError err = Vmdb_SetBool(ctx, "../../allowCancel", true);
   if (err >= 0) {
      err = VIRIUtilFileMakeParentDir(packageDir.c_str());
   }
   PolicyPackageOptions options = {};
   options.password = password.c_str();
   if (pocket) {
      options.kind = POLICY_PACKAGE_POCKET;
      options.pocketPassword = pocketPassword.c_str();
      options.compressPocket = compress;
   } else {
      options.kind = POLICY_PACKAGE_STANDARD;
      options.mediaSize = static_cast<uint64_t>(mediaSize);
      options.packageHostPolicies = hostPolicies;
      options.compress = compress;
   }
   char *message = nullptr;
   if (err >= 0) {
      err = PackageMachine(ctx, vm, "VMHSVMCbPackageResourcesAndMVM", &options, packageDir, true,
                           &message);
   }
   VIRIWipeText(pocketPassword);
   VIRIWipeText(password);
   VIRICmdReportResult(message, opPath, err, ctx);
   free(message);
}

void
VMHSVMCbRegisterPackage(VmdbCtx *ctx, const char *opPath, void *)
{
   static const char fn[] = "VMHSVMCbRegisterPackage";
   const VIRIPolicyOps *ops = VIRIPolicy();
   std::string mvmtid = VIRIGetText(ctx, "in/mvmtid/");
   JexaScSession *session = nullptr;
   VmdbError err = VIRIGetJexaScSession(ctx, "in/jexaSession/", &session);
   std::string serverText;
   bool serverError = false;
   if (err < 0) {
      Log_Message("VMHSVMCbRegisterPackage: Failed to get Jexa session.\n");
   }
   std::string pkgid = VIRIGetText(ctx, "in/pkgid");
   std::string name = VIRIGetText(ctx, "in/pkgName/");
   std::string key = VIRIGetText(ctx, "in/pkgProtectionKey/");
   bool preview = false, disabled = false, publish = false;
   int64_t validFrom = -1, validUntil = -1;
   int32_t useDates = 0;
   Vmdb_GetBool(ctx, "in/preview/", &preview);
   Vmdb_GetBool(ctx, "in/disabled/", &disabled);
   Vmdb_GetBool(ctx, "in/publishPolicies", &publish);
   Vmdb_GetInt64(ctx, "in/pkgValidFrom/", &validFrom);
   Vmdb_GetInt64(ctx, "in/pkgValidUntil/", &validUntil);
   Vmdb_GetInt(ctx, "in/usePkgValidDates/", &useDates);
   auto server = [&](int status, const char *line) {
      Log_Message(line, fn, JexaSc_ErrorText(status));
      serverError = true;
      serverText = JexaSc_ErrorMsg(status) != nullptr ? JexaSc_ErrorMsg(status) : "";
      err = VMDB_E_FAIL;
   };
   int status = 0;
   if (err >= 0 && preview &&
       (status = ops->jexaDestroyPreview(session, mvmtid.c_str())) != JEXASC_OK) {
      server(status, "%s: call to JexaSc_JexaDestroyPreview failed: %s.\n");
   }
   if (err >= 0) {
      JexaScPackage info = {};
      status = ops->packageInfo(session, pkgid.c_str(), &info);
      if (status == JEXASC_OK) {
         info.usePkgValidDates = useDates;
         info.pkgValidFrom = validFrom;
         info.pkgValidUntil = validUntil;
         info.disabled = disabled;
         if ((status = ops->packageUpdate(session, &info)) != JEXASC_OK) {
            server(status, "%s: call to JexaSc_PackageUpdate failed: %s\n");
         }
         JexaSc_FreePackage(&info);
      } else if (status == 19) {
         JexaScPackage package = {};
         package.uuid = &pkgid[0];
         package.templateId = &mvmtid[0];
         package.name = &name[0];
         package.usePkgValidDates = useDates;
         package.pkgValidFrom = validFrom;
         package.pkgValidUntil = validUntil;
         package.key = &key[0];
         package.disabled = disabled;
         package.preview = preview;
         if ((status = ops->packageCreate(session, &package)) != JEXASC_OK) {
            server(status, "%s: Failed to create package on server: %s\n");
         }
         if (err >= 0 && publish &&
             (status = ops->policySetPublish(session, mvmtid.c_str())) != JEXASC_OK) {
            /* The package is registered all the same; publishing can be done again. */
            Log_Message("%s: Failed to publish policies: %s\n", fn, JexaSc_ErrorText(status));
         }
         char *message = nullptr;
         if (err >= 0 && VMHSVMSaveInstCustDataToServer(ctx, "in/instCustData/#/", nullptr,
                                                        pkgid.c_str(), session, &message) < 0) {
            Log_Message("VMHSVMCbRegisterPackage: Failed to save inst cust data to server.\n");
            err = VMDB_E_FAIL;
            serverError = message != nullptr;
            serverText = VIRITake(message);
         } else {
            free(message);
         }
      } else {
         server(status, "%s: call to JexaSc_PackageInfo failed: %s.\n");
      }
   }
   VIRIWipeText(key);
   JexaSc_FreeSession(session);
   VIRICmdReportResult(serverError ? serverText.c_str()
                                   : "@&!*@*@(msg.viriVM.failedToRegisterPkg)An error occurred "
                                     "while registering the package.",
                       opPath, err, ctx);
}

void
VIRISetBundleGeneratorDir(const char *dir)
{
   gBundleDir = dir != nullptr ? dir : "";
}

void
VMHSVMCbGenerateCustBundle(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   std::string path = VIRIBesideProgram(gBundleDir, "libcabrix.so");
   typedef int (*GenerateFn)(VmdbCtx *, const char *, const char *, char **);
   PlatModule module = path.empty() ? nullptr : PlatDynLib_Load(path.c_str());
   if (module == nullptr) {
      Log_Message("VMHSVMCbGenerateCustBundle: could not load %s.\n", path.c_str());
      VIRICmdReportResult(nullptr, opPath, VMDB_E_FILE_NOT_FOUND, ctx);
      return;
   }
   GenerateFn generate = reinterpret_cast<GenerateFn>(PlatDynLib_GetProc(module, "Cabrix_Generate"));
   if (generate == nullptr) {
      Log_Message("VMHSVMCbGenerateCustBundle: %s has no Cabrix_Generate.\n", path.c_str());
      PlatDynLib_Free(module);
      VIRICmdReportResult(nullptr, opPath, VMDB_E_FAIL, ctx);
      return;
   }
   char *message = nullptr;
   int result = generate(ctx, opPath, vm->path, &message);
   PlatDynLib_Free(module);
   VIRICmdReportResult(result < 0 ? message : nullptr, opPath, result < 0 ? result : VMDB_S_OK, ctx);
   free(message);
}
