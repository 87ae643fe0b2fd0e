/*
 * viriVmCfg.cpp --
 *
 *    A managed machine's configuration while no VM process runs: the
 *    offline state published from its file (VMHSVMLoadConfig), the
 *    configuration commands (setCfgState, setRawCfgState, reloadCfgState,
 *    refreshSnapshotState), configuration requests written straight into
 *    the file under the generation check, the undo-point state of older
 *    configurations, the guard in front of the snapshot commands, and the
 *    virtual-hardware commands getReplayCompat and changeVirtualHW.
 *
 *    Offline changes are serialised by the single "qor/cfgState/new" slot
 *    and the generation number "qor/cfgState/val/generationNo", which every
 *    applied change raises by one; a request made against an older
 *    generation is refused with -20 and changes nothing.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "dict/dictionary.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "file/filePathUtil.h"
#include "impersonate/impersonate.h"
#include "log/log.h"
#include "misc/panic.h"
#include "undopoint/undopoint.h"
#include "vmcfg/vmcfgDictOps.h"
#include "vmcfg/vmcfgFile.h"
#include "vmcfg/vmcfgHwCheck.h"
#include "vmcfg/vmcfgTranslate.h"
#include "vmdb/vmdbSecure.h"
#include "vmhostsvcs/viriInt.h"

namespace {

const char kSingleUserNode[] = "/appdata/Pelqar/VIRI/singleUser";
const char kCfgInProgress[] =
   "@&!*@*@(msg.vmhsvm.cfgStateChangeInProgress)A configuration state change operation is "
   "already in progress.\nYour changes will not be saved.";
const char kUnlockFailure[] =
   "@&!*@*@(msg.vmhsvm.unlockFailure)The virtual machine could not be unlocked.";
const char kSnapshotDisabled[] =
   "@&!*@*@(msg.vmhsvm.snapshotDisabled)Snapshots are currently disabled.";

/* The platform words of "productCompatibility". */
enum { PLATFORM_HOSTED = VMCFG_HW_PLATFORM_HOSTED, PLATFORM_KELN = VMCFG_HW_PLATFORM_SERVER };

int32_t
GetInt(VmdbCtx *ctx, const std::string &path, int32_t fallback)
{
   int32_t value = fallback;
   if (Vmdb_GetInt(ctx, path.c_str(), &value) < 0) {
      value = fallback;
   }
   return value;
}

bool
SingleUser(VmdbCtx *ctx)
{
   bool on = false;
   return Vmdb_GetBool(ctx, kSingleUserNode, &on) >= 0 && on;
}

/* A transaction opened here, abandoned unless committed. */
class Txn {
public:
   explicit Txn(VmdbCtx *ctx) : ctx_(ctx) { status_ = Vmdb_BeginTransaction(ctx); open_ = status_ >= 0; }
   VmdbError status() const { return status_; }
   VmdbError Commit()
   {
      open_ = false;
      return Vmdb_EndTransaction(ctx_, true);
   }
   void Abandon()
   {
      if (open_) {
         open_ = false;
         Vmdb_EndTransaction(ctx_, false);
      }
   }
   ~Txn() { Abandon(); }

private:
   VmdbCtx *ctx_;
   VmdbError status_;
   bool open_ = false;
};

/* A clone of a context (no callbacks), freed with this object. */
class Clone {
public:
   explicit Clone(VmdbCtx *ctx) { status_ = VIRICloneCtx(ctx, 0, &ctx_); }
   ~Clone() { Vmdb_FreeCtx(ctx_); }
   VmdbCtx *get() const { return ctx_; }
   VmdbError status() const { return status_; }

private:
   VmdbCtx *ctx_ = nullptr;
   VmdbError status_;
};

/* The offline minimum: what a failed load still leaves behind. */
VmdbError
WriteMinimumState(VmdbCtx *ctx, VIRIManagedVM *vm)
{
   std::string base = vm->path;
   VmdbError err = Vmdb_SetBool(ctx, (base + "qorMounted").c_str(), false);
   if (err >= 0) {
      err = Vmdb_Set(ctx, (base + "status").c_str(), "stopped");
   }
   if (err >= 0) {
      err = Vmdb_SetBool(ctx, (base + "present").c_str(), File_PathExists(vm->cfgPath));
   }
   if (err >= 0 && vm->state == VIRI_VM_OFFLINE &&
       VIRIGetText(ctx, base + "qor/execState/val") == "poweredOn") {
      err = Vmdb_Set(ctx, (base + "qor/execState/val").c_str(), "poweredOff");
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, (base + "qor/guestTools/installState/val").c_str(), "none");
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, (base + "qor/guestTools/runningStatus").c_str(), "notRunning");
   }
   return err;
}

}  // namespace

VmdbError
VMHSVMLoadChkptState(VmdbCtx *ctx, VIRIManagedVM *vm)
{
   std::string base = vm->path;
   std::string val = base + "qor/chkptState/val/";
   VmdbError err = Vmdb_Unset(ctx, (val + "item").c_str());
   UndopointInfo *info = err >= 0 ? Undopoint_Init(vm->cfgPath, VIRIMVMKeyRing(vm)) : nullptr;
   if (err >= 0 && info == nullptr) {
      return VMDB_E_FAIL;
   }
   int *points = nullptr;
   int count = 0;
   if (err >= 0 && !Undopoint_List(info, &points, &count)) {
      err = VMDB_E_FAIL;
   }
   UndopointStatus status = {};
   status.mask = 0x3D;
   if (err >= 0) {
      Undopoint_GetInfo(info, &status);
      err = Vmdb_SetBool(ctx, (base + "qor/caps/forceAutoRevert").c_str(), status.autoRevert != 0);
   }
   if (err >= 0) {
      err = Vmdb_SetBool(ctx, (base + "qor/caps/hasIndependentDisks").c_str(),
                         status.hasIndependentDisk != 0);
   }
   if (err >= 0) {
      err = Vmdb_SetBool(ctx, (base + "qor/caps/runningDiskState").c_str(),
                         status.undoableComplete != 0);
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, (val + "lastSnapshotTime").c_str(), status.suspendTime);
   }
   if (err >= 0 && status.checkpointState == UNDOPOINT_CHECKPOINT_SUSPENDED) {
      err = Vmdb_Set(ctx, (base + "qor/execState/val").c_str(), "suspended");
   }
   for (int i = 0; err >= 0 && i < count; i++) {
      char item[64];
      snprintf(item, sizeof item, "item/#%08x/ix", static_cast<uint32_t>(points[i]));
      err = Vmdb_SetInt(ctx, (val + item).c_str(), points[i]);
   }
   free(points);
   Undopoint_Free(info);
   return err;
}

VmdbError
VMHSVMLoadConfig(VIRIManagedVM *vm, KeyLocatorState *keyCache, char **message)
{
   return VMHSVMLoadConfigWithCache(vm, keyCache, nullptr, message);
}

VmdbError
VMHSVMLoadConfigWithCache(VIRIManagedVM *vm, KeyLocatorState *keyCache, KeySafeUserRing *userKeys,
                          char **message)
{
   if (message != nullptr) {
      *message = nullptr;
   }
   VIRIContext *viri = vm->owner;
   KeyLocatorState *keys = keyCache != nullptr ? keyCache : VIRIMVMKeyRing(vm);
   Clone clone(vm->ctx);
   VmdbError err = clone.status();
   if (err < 0) {
      return err;
   }
   VmdbCtx *ctx = clone.get();
   std::string base = vm->path;
   char *text = nullptr;
   Log_Message("%s: Reloading config state.\n", vm->cfgPath);
   {
      Txn txn(ctx);
      err = txn.status();
      int32_t generation = err >= 0 ? GetInt(ctx, base + "qor/cfgState/val/generationNo", 0) : 0;
      bool powerOffAction = false;
      if (err >= 0) {
         Vmdb_GetBool(ctx, (base + "qor/snapshot/powerOffActionEnabled").c_str(), &powerOffAction);
         err = Vmdb_Unset(ctx, (base + "qor").c_str());
      }
      if (err >= 0 && viri->hostPath != nullptr) {
         err = Vmdb_Set(ctx, (base + "host").c_str(), viri->hostPath);
      }
      if (err >= 0) {
         err = Vmdb_SetBool(ctx, (base + "present").c_str(), File_PathExists(vm->cfgPath));
      }
      if (err >= 0) {
         err = Vmdb_SetBool(ctx, (base + "qorMounted").c_str(), false);
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx, (base + "cfgPath").c_str(), vm->cfgPath);
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx, (base + "status").c_str(), "stopped");
      }
      if (err >= 0 && VIRIIsSingleUser(viri) &&
          FileIO_CheckAccess(vm->cfgPath, FILEIO_ACCESS_WRITE) != FILEIO_SUCCESS) {
         err = Vmdb_SetBool(ctx, (base + "qor/readOnlyCfg").c_str(), true);
      }
      if (err >= 0) {
         err = VmdbVmCfgUtil_LoadVmState(ctx, base.c_str(), vm->cfgPath, keys, userKeys, &text);
      }
      if (err >= 0) {
         err = VMHSVMLoadJexaFiles(ctx, vm, &text);
      }
      if (err >= 0) {
         err = VIRISaveKeyLocatorCache(ctx, vm);
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx, (base + "qor/guestTools/installState/val").c_str(), "none");
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx, (base + "qor/guestTools/runningStatus").c_str(), "notRunning");
      }
      if (err >= 0) {
         err = Vmdb_SetInt(ctx, (base + "qor/cfgState/val/generationNo").c_str(), generation);
      }
      if (err >= 0) {
         err = Vmdb_SetBool(ctx, (base + "qor/snapshot/powerOffActionEnabled").c_str(),
                            powerOffAction);
      }
      if (err >= 0) {
         err = GetInt(ctx, base + "qor/cfgVersion", 0) >= 8 ? VMHSVMLoadSnapshot(ctx, vm, keys, userKeys)
                                                            : VMHSVMLoadChkptState(ctx, vm);
      }
      if (err >= 0 && !VIRIIsSingleUser(viri)) {
         err = VMHSVMLoadVmuser(ctx, vm->path, vm->cfgPath);
      }
      if (err >= 0 && vm->state == VIRI_VM_OFFLINE &&
          VIRIGetText(ctx, base + "qor/execState/val") == "poweredOn") {
         err = Vmdb_Set(ctx, (base + "qor/execState/val").c_str(), "poweredOff");
      }
      if (err >= 0) {
         err = txn.Commit();
      }
   }
   if (err < 0) {
      if (err == VMDB_E_NO_KEY && text == nullptr) {
         text = strdup(kUnlockFailure);
      }
      if (text != nullptr) {
         Log_Message("VMHSVMLoadConfig failed: %s (%s)\n", text, Vmdb_GetErrorText(err));
      } else {
         Log_Message("VMHSVMLoadConfig failed: %s\n", Vmdb_GetErrorText(err));
      }
      Txn txn(ctx);
      VmdbError retry = txn.status();
      if (retry >= 0) {
         retry = WriteMinimumState(ctx, vm);
      }
      if (retry >= 0) {
         retry = txn.Commit();
      }
      if (retry >= 0) {
         Log_Message("%s retried set ops successfully to reflect offline state\n",
                     "VMHSVMLoadConfig");
      } else {
         Log_Message("%s failed retrying set ops: %s\n", "VMHSVMLoadConfig",
                     Vmdb_GetErrorText(retry));
      }
   }
   if (message != nullptr) {
      *message = text;
   } else {
      free(text);
   }
   return err;
}

/* ---- the configuration commands ---- */

void
VMHSVMCbSetCfgState(VmdbCtx *ctx, const char *opPath)
{
   std::string cmdPath = VIRIResolve(opPath, "../..");
   char match[VMDB_PATH_SIZE];
   std::string vmPath = Vmdb_MatchPathPattern(opPath, "/vm/#/", match) >= 0 ? VIRISlash(match) : "";
   char name[VMDB_PATH_SIZE] = "";
   Vmdb_GetNodeName(opPath, name);
   std::string op = name;
   const char *message = nullptr;
   VmdbError err = vmPath.empty() || cmdPath.empty() ? VMDB_E_BAD_PATH : VMDB_S_OK;
   if (err >= 0 && op != "setCfgState" && op != "setRawCfgState") {
      err = VMDB_E_NOT_IMPLEMENTED;
   }
   /*
    * Outside single-user mode the request is written by a context acting
    * for the command's user, so that the access policy judges the user's
    * right to change the machine's configuration, not the services' own.
    */
   VmdbCtx *w = nullptr;
   if (err >= 0 && !SingleUser(ctx)) {
      char *session = nullptr;
      err = GetCmdSession(ctx, opPath, &session);
      if (err >= 0) {
         err = Vmdb_AllocCtxForUser(Vmdb_GetDb(ctx), session, &w);
      }
      free(session);
   } else if (err >= 0) {
      err = VIRICloneCtx(ctx, 0, &w);
   }
   if (err >= 0) {
      std::string state = vmPath + (op == "setCfgState" ? "qor/cfgState/" : "qor/rawCfgState/");
      Txn txn(w);
      err = txn.status();
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      std::string req;
      if (err >= 0) {
         err = Vmdb_NewArrayIndex(w, (state + "req/#").c_str(), index);
      }
      if (err >= 0) {
         err = Vmdb_GetAbsPath(w, index, element);
         req = VIRISlash(element);
      }
      if (err >= 0) {
         err = Vmdb_Set(w, (req + "param/cmdPath").c_str(), cmdPath.c_str());
      }
      std::string in = VIRISlash(opPath) + "in/";
      if (err >= 0) {
         err = Vmdb_CopyTree(ctx, w, (in + "val").c_str(), (req + "val").c_str());
      }
      if (err >= 0 && op == "setCfgState") {
         int32_t generation = GetInt(ctx, in + "val/generationNo", 0);
         err = Vmdb_SetInt(w, (req + "val/generationNo").c_str(), generation);
         if (err >= 0) {
            err = Vmdb_CopyTree(ctx, w, (in + "remDev").c_str(), (req + "param/remDev").c_str());
         }
      }
      if (err >= 0 && !VIRIGetText(w, state + "new").empty()) {
         err = VMDB_E_BAD_STATE;
         message = kCfgInProgress;
      }
      if (err >= 0) {
         err = Vmdb_Set(w, (state + "new").c_str(), req.c_str());
      }
      if (err >= 0) {
         err = txn.Commit();
      }
   }
   Vmdb_FreeCtx(w);
   if (err < 0) {
      VIRICmdReportResult(message, opPath, err, ctx);
   }
   /* Otherwise the request's status completes the command. */
}

namespace {

/* Writes one offline configuration request into the file and publishes it again at generation + 1. */
VmdbError
WriteOffline(VmdbCtx *ctx, VIRIManagedVM *vm, const std::string &req, bool cfgState,
             int32_t generation, char **message)
{
   std::string base = vm->path;
   std::string source = req + "val/";
   VmdbError err = VmdbVmCfgUtil_SaveVmConfig(
      ctx, vm->cfgPath, true, VIRIMVMKeyRing(vm), nullptr, cfgState ? source.c_str() : nullptr,
      cfgState ? nullptr : source.c_str(), static_cast<uint32_t>(GetInt(ctx, base + "qor/cfgVersion", 1)),
      static_cast<uint32_t>(GetInt(ctx, base + "qor/hwVersion", 1)), message);
   if (err >= 0) {
      err = VmdbVmCfgUtil_LoadVmState(ctx, base.c_str(), vm->cfgPath, VIRIMVMKeyRing(vm), nullptr,
                                      message);
   }
   if (err >= 0) {
      err = VIRISaveKeyLocatorCache(ctx, vm);
   }
   if (err >= 0) {
      err = GetInt(ctx, base + "qor/cfgVersion", 0) >= 8 ? VMHSVMLoadSnapshot(ctx, vm)
                                                         : VMHSVMLoadChkptState(ctx, vm);
   }
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, (base + "qor/cfgState/val/generationNo").c_str(), generation + 1);
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, (req + "status").c_str(), "progress");
   }
   return err;
}

/* Applies one offline configuration request; *message may receive a user text. */
VmdbError
ApplyOffline(VmdbCtx *ctx, VIRIManagedVM *vm, const std::string &req, bool cfgState,
             char **message)
{
   int32_t generation = GetInt(ctx, std::string(vm->path) + "qor/cfgState/val/generationNo", 0);
   if (cfgState) {
      int32_t asked = GetInt(ctx, req + "val/generationNo", -1);
      if (asked != -1 && asked != generation) {
         Log_Message("[VIRI] CfgState has been concurrently updated\n");
         return VMDB_E_STALE;
      }
   }
   if (VIRIIsSingleUser(vm->owner)) {
      return WriteOffline(ctx, vm, req, cfgState, generation, message);
   }
   /* Outside single-user mode the file is written as the user of the command that asked. */
   std::string cmdPath = VIRISlash(VIRIGetText(ctx, req + "param/cmdPath"));
   char match[VMDB_PATH_SIZE];
   bool ok = (Vmdb_MatchPathPattern(cmdPath.c_str(), "/vm/#/cmd/##/", match) >= 0 ||
              Vmdb_MatchPathPattern(cmdPath.c_str(), "/host2/#/cmd/##/", match) >= 0) &&
             VIRISlash(match) == cmdPath;
   if (!ok || !VIRICmdImpersonateUser(ctx, cmdPath)) {
      return VMDB_E_INVALID_ARG;
   }
   VmdbError err = WriteOffline(ctx, vm, req, cfgState, generation, message);
   if (!Impersonate_Undo()) {
      Panic("Unable to revert from impersonation\n");
   }
   return err;
}

}  // namespace

void
VMHSVMCbCfgStateNew(VIRIManagedVM *vm, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op != VMDB_OP_SET || c->value == nullptr || c->value[0] == '\0' ||
          vm->state == VIRI_VM_ONLINE || vm->state == VIRI_VM_MOUNT) {
         continue;
      }
      std::string changed = c->path;
      std::string req = c->value[0] == '/' ? VIRISlash(c->value) : VIRIResolve(c->path, c->value);
      bool cfgState = changed.find("qor/cfgState/new") != std::string::npos;
      Clone clone(vm->ctx);
      VmdbError err = clone.status();
      char *message = nullptr;
      if (err >= 0) {
         VmdbCtx *ctx = clone.get();
         Txn txn(ctx);
         err = txn.status();
         if (err >= 0) {
            err = ApplyOffline(ctx, vm, req, cfgState, &message);
         }
         if (err >= 0) {
            err = txn.Commit();
         }
         if (err < 0) {
            txn.Abandon();
         }
         VIRIFinishReq(ctx, req.c_str(), err, message);
      }
      free(message);
   }
}

void
VMHSVMCbReloadCfgState(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   char other[VMDB_PATH_SIZE] = "";
   int32_t otherRet = 0;
   char *otherText = nullptr;
   Vmdb_Get(ctx, "in/cmd", other, sizeof other);
   Vmdb_GetInt(ctx, "in/cmdRet", &otherRet);
   Vmdb_GetAlloc(ctx, nullptr, "in/cmdErrText", &otherText);
   char *message = nullptr;
   VmdbError err = VMHSVMLoadConfig(vm, nullptr, &message);
   VIRICmdReportResult(message, opPath, err, ctx);
   if (other[0] != '\0') {
      std::string otherCmd = VIRISlash(other);
      std::string op = VIRIGetText(ctx, otherCmd + "op");
      std::string otherOp = otherCmd + "op/" + op + "/";
      if (err < 0) {
         VIRICmdReportResult(message, otherOp.c_str(), err, ctx);
      } else {
         VIRICmdReportResult(otherText != nullptr && otherText[0] != '\0' ? otherText : nullptr,
                             otherOp.c_str(), otherRet, ctx);
      }
      std::string own = VIRIResolve(opPath, "../..");
      Vmdb_LocalArrayUnset(ctx, own.c_str(), true);
   }
   free(otherText);
   free(message);
}

void
VMHSVMCbRefreshSnapshotState(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   std::string base = vm->path;
   VmdbError err = VMDB_S_OK;
   char *message = nullptr;
   if (vm->state == VIRI_VM_MOUNT || vm->state == VIRI_VM_ONLINE || vm->state == VIRI_VM_UNMOUNT) {
      Clone clone(vm->ctx);
      err = clone.status();
      if (err >= 0) {
         err = VMHSVMLoadSnapshot(clone.get(), vm);
      }
   } else if (VIRIIsBusy(ctx, vm->path) == VMDB_S_OK) {
      Log_Message("%s: VM is busy.\n", "VMHSVMCbRefreshSnapshotState");
      err = VMDB_E_INVALID_ARG;
   } else {
      if (VIRIGetText(ctx, base + "qor/cfgState/new").empty()) {
         char first[VMDB_PATH_SIZE];
         if (Vmdb_GetFirstChild(ctx, (base + "qor/cfgState/req/#").c_str(), first) == VMDB_S_OK) {
            char abs[VMDB_PATH_SIZE];
            if (Vmdb_GetAbsPath(ctx, first, abs) >= 0 &&
                !VIRIGetText(ctx, VIRISlash(abs) + "status").empty()) {
               VMHSVMCbCopyReqStatus(vm, abs);
            }
         }
      }
      err = VMHSVMLoadConfig(vm, nullptr, &message);
   }
   VIRICmdReportResult(message, opPath, err, ctx);
   free(message);
}

void
VMHSVMCbSnapshot(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   std::string base = vm->path;
   bool disabled = false;
   Vmdb_GetBool(ctx, (base + "qor/cfgState/val/undopoint/disabled").c_str(), &disabled);
   if (disabled) {
      VIRICmdReportResult(kSnapshotDisabled, opPath, VMDB_E_BAD_STATE, ctx);
   } else if (GetInt(ctx, base + "qor/cfgVersion", 0) < 8) {
      VIRICmdReportResult(nullptr, opPath, VMDB_E_BAD_STATE, ctx);
   } else {
      VIRISnapshotDispatch(ctx, opPath, vm);
   }
}

/* ---- virtual hardware ---- */

namespace {

/* The machine's configuration dictionary, loaded and unlocked with the key ring; -55 or -54. */
VmdbError
LoadUnlocked(VIRIManagedVM *vm, const char *who, Dictionary **out)
{
   *out = Dictionary_Create();
   if (*out == nullptr) {
      return VMDB_E_NO_MEMORY;
   }
   if (!Dictionary_Load(*out, vm->cfgPath, 0)) {
      return VMDB_E_FILE_NOT_FOUND;
   }
   if (!Dictionary_Unlock(*out, VIRIMVMKeyRing(vm), nullptr, 0)) {
      Log_Message("%s: %s: Could not unlock encrypted config file.\n", vm->cfgPath, who);
      return VMDB_E_NO_KEY;
   }
   return VMDB_S_OK;
}

void
SetText(Dictionary *dict, const char *key, const std::string &value)
{
   const char *text = value.c_str();
   Dictionary_SetEntry(dict, &text, DICT_STRING, key);
}

uint32_t
PlatformOf(const std::string &word)
{
   return word == "hosted" ? PLATFORM_HOSTED : word == "keln" ? PLATFORM_KELN : 0;
}

}  // namespace

void
VMHSVMCbGetReplayCompat(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   std::string base = vm->path;
   int32_t hw = GetInt(ctx, base + "qor/hwVersion", 0);
   uint32_t platform =
      VIRIGetText(ctx, base + "qor/cfgState/val/productCompatibility") == "hosted" ? PLATFORM_HOSTED
                                                                                  : PLATFORM_KELN;
   Dictionary *dict = nullptr;
   VmdbError err = LoadUnlocked(vm, "VMHSVMCbGetReplayCompat", &dict);
   VmCfgHwProblem *problems = nullptr;
   int count = 0;
   if (err >= 0) {
      count = VmCfgHwCheck_CheckConfig(dict, hw, hw, platform, true, &problems);
   }
   int replay = 0;
   for (int i = 0; err >= 0 && i < count; i++) {
      if (problems[i].kind != VMCFG_HW_PROBLEM_REPLAY) {
         continue;
      }
      char index[VMDB_PATH_SIZE];
      err = Vmdb_NewArrayIndex(ctx, "out/reasons/#", index);
      if (err >= 0) {
         err = Vmdb_Set(ctx, (VIRISlash(index) + "reason").c_str(), problems[i].key);
      }
      replay++;
   }
   if (err >= 0) {
      err = Vmdb_SetBool(ctx, "out/compatible", replay == 0);
   }
   VmCfgHwCheck_FreeProblems(problems, count);
   Dictionary_Destroy(dict);
   VIRICmdReportResult(nullptr, opPath, err, ctx);
}

VmdbError
VMHSVMChangeVirtualHW(VmdbCtx *ctx, VIRIManagedVM *vm, int32_t newHw, int32_t newCfg,
                      uint32_t platform, char **message)
{
   const char *who = "VMHSVMChangeVirtualHW";
   if (message != nullptr) {
      *message = nullptr;
   }
   std::string base = vm->path;
   int32_t oldHw = GetInt(ctx, base + "qor/hwVersion", 0);
   int32_t oldCfg = GetInt(ctx, base + "qor/cfgVersion", 0);
   Log_Message("%s: %s: oldHW:%d newHW:%d newCFG:%d platform:%d \n", vm->cfgPath, who, oldHw,
               newHw, newCfg, platform);
   if (platform != PLATFORM_HOSTED && platform != PLATFORM_KELN) {
      return VMDB_E_INVALID_ARG;
   }
   /* A version of 0 leaves that version as it is. */
   int32_t hw = newHw != 0 ? newHw : oldHw;
   int32_t cfg = newCfg != 0 ? newCfg : oldCfg;

   Dictionary *dict = nullptr;
   VmdbError err = LoadUnlocked(vm, who, &dict);
   std::string val = base + "qor/cfgState/val/";
   if (err >= 0) {
      std::string guest = VIRIGetText(ctx, val + "guestOS");
      const char *renamed = nullptr;
      if (guest == "winvista" && cfg == 7) {
         renamed = "longhorn";
      } else if (guest == "longhorn" && oldCfg == 7 && cfg > 7) {
         renamed = "winvista";
      } else if (guest == "longhorn" && oldCfg >= 8 && cfg == 7) {
         renamed = "other";
      }
      if (renamed != nullptr) {
         /* The file's "guestOS" is written from the tree's "guestOSAltName". */
         err = Vmdb_Set(ctx, (val + "guestOS").c_str(), renamed);
         if (err >= 0) {
            err = Vmdb_Set(ctx, (val + "guestOSAltName").c_str(), renamed);
         }
      }
   }
   if (err >= 0) {
      err = Vmdb_Set(ctx, (val + "productCompatibility").c_str(),
                     platform == PLATFORM_HOSTED ? "hosted" : "keln");
   }
   if (err >= 0) {
      if (newHw != 0) {
         SetText(dict, "virtualHW.version", std::to_string(newHw));
      }
      if (newCfg != 0) {
         SetText(dict, "config.version", std::to_string(newCfg));
      }
      VmCfgDictOps ops;
      VmdbVmCfgUtil_InitDictOps(&ops, dict);
      uint8_t changed = 0;
      char saved[VMDB_PATH_SIZE];
      Vmdb_GetCurrentPath(ctx, saved);
      err = Vmdb_SetCurrentPath(ctx, val.c_str());
      if (err >= 0) {
         err = VmdbVmCfgUtil_Translate(ctx, &ops, cfg, hw, &changed);
      }
      Vmdb_SetCurrentPath(ctx, saved);
   }
   /* Through the text in memory: the file itself is replaced once, below. */
   if (err >= 0) {
      char *text = nullptr;
      size_t length = 0;
      if (!Dictionary_WriteToBuffer(dict, true, &text, &length)) {
         err = VMDB_E_EXISTS;
      } else {
         Dictionary *again = Dictionary_Create();
         if (again == nullptr) {
            err = VMDB_E_NO_MEMORY;
         } else if (!Dictionary_LoadFromBuffer(again, text, 0, false)) {
            err = VMDB_E_FILE_NOT_FOUND;
         } else if (!Dictionary_Unlock(again, VIRIMVMKeyRing(vm), nullptr, 0)) {
            err = VMDB_E_NO_KEY;
         }
         Dictionary_Destroy(dict);
         dict = again;
         memset(text, 0, length);
         free(text);
      }
   }
   if (err >= 0) {
      VmCfgHwProblem *problems = nullptr;
      int count = VmCfgHwCheck_CheckConfig(dict, oldHw, hw, platform, false, &problems);
      for (int i = 0; i < count; i++) {
         Log_Message("%s: %s: Option:[%s] removed:%s\n", vm->cfgPath, who, problems[i].key,
                     VmCfgHwCheck_ProblemKindName(problems[i].kind));
      }
      VmCfgHwCheck_ApplyFixes(dict, problems, count);
      VmCfgHwCheck_FreeProblems(problems, count);
      VmCfgHwAddition *additions = nullptr;
      int added = VmCfgHwCheck_UpgradeAdditions(dict, oldHw, hw, platform, &additions);
      for (int i = 0; i < added; i++) {
         if (additions[i].device != nullptr && additions[i].device[0] != '\0') {
            Log_Message("%s: %s: Device:[%s] added\n", vm->cfgPath, who, additions[i].device);
         }
      }
      VmCfgHwCheck_ApplyAdditions(dict, additions, added);
      VmCfgHwCheck_FreeAdditions(additions, added);

      int32_t vcpus = VIRIDictGetInt(dict, 1, "numvcpus");
      int32_t maxVcpus = static_cast<int32_t>(VmCfgHwCheck_MaxVcpus(hw, platform));
      if (vcpus > maxVcpus) {
         Dictionary_SetEntry(dict, &maxVcpus, DICT_LONG, "numvcpus");
      }
      if (!VmCfgHwCheck_IsFeatureSupported(hw, "cpuid.supportsMulticore")) {
         Dictionary_Unset(dict, "cpuid.coresPerSocket");
      }
      int32_t memsize = VIRIDictGetInt(dict, 32, "memsize");
      int32_t maxMem = static_cast<int32_t>(VmCfgHwCheck_MaxMemoryMB(hw, platform));
      if (memsize > maxMem) {
         Dictionary_SetEntry(dict, &maxMem, DICT_LONG, "memsize");
      }
      /* A new file beside the old one, synced, then renamed over it. */
      if (!Dictionary_Write(dict, vm->cfgPath)) {
         Log_Message("%s: %s: updating \"%s\" failed\n", vm->cfgPath, who, vm->cfgPath);
         err = VMDB_E_EXISTS;
      }
   }
   Dictionary_Destroy(dict);
   if (err >= 0 && cfg < 8) {
      char *snapshotDb = File_ReplaceExtension(vm->cfgPath, ".pqsd", 1, ".qor");
      if (snapshotDb != nullptr) {
         File_DeletePath(snapshotDb);
      }
      free(snapshotDb);
   }
   if (err >= 0) {
      err = VMHSVMLoadConfig(vm, nullptr, message);
   }
   if (err >= 0) {
      err = VIRIUtilDiskConvertHwVersion(ctx, vm->owner->hostPath, vm->path, hw);
   }
   return err;
}

void
VMHSVMCbChangeVirtualHW(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIManagedVM *vm = static_cast<VIRIManagedVM *>(data);
   int32_t hw = 0, cfg = 0;
   Vmdb_GetInt(ctx, "in/hwVersion", &hw);
   Vmdb_GetInt(ctx, "in/cfgVersion", &cfg);
   uint32_t platform = PlatformOf(VIRIGetText(ctx, VIRISlash(opPath) + "in/product"));
   char *message = nullptr;
   /*
    * The upgrade rewrites the configuration and the disks on this worker:
    * the machine stays busy meanwhile, so that no snapshot command (nor any
    * other command that waits for an idle machine) works on half of it.
    */
   VmdbError err = VIRIMarkBusyIfIdle(ctx, vm, opPath);
   if (err >= 0) {
      err = VMHSVMChangeVirtualHW(ctx, vm, hw, cfg, platform, &message);
      VIRISetBusy(ctx, vm->path, opPath, false);
   }
   VIRICmdReportResult(message, opPath, err, ctx);
   free(message);
}
