/*
 * viriStatus.cpp --
 *
 *    Small shared functions of the host-services context: the busy
 *    markers of a virtual machine, its run state, the status functions of
 *    commands and requests, run-as impersonation and the default folder
 *    of new virtual machines.
 *
 *    Each status function opens a transaction of its own when its caller
 *    has none and commits it at the end, so that a watcher never sees a
 *    half-written status.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "file/file.h"
#include "impersonate/impersonate.h"
#include "log/log.h"
#include "platform/platAccessControl.h"
#include "user/w32util.h"
#include "vmcfg/vmcfgId.h"
#include "vmdb/vmdbSecure.h"
#include "vmhostsvcs/viriInt.h"

namespace {

/* Writes an error status: "status" "error", the code at codeNode and the text at textNode. */
VmdbError
SetErrorStatus(VmdbCtx *ctx, const std::string &base, VmdbError status, const char *codeNode,
               const char *textNode, const char *text)
{
   VmdbError err = Vmdb_Set(ctx, (base + "status").c_str(), "error");
   if (err >= 0) {
      err = Vmdb_SetInt(ctx, (base + codeNode).c_str(), status);
   }
   if (err >= 0 && text != nullptr) {
      err = Vmdb_Set(ctx, (base + textNode).c_str(), text);
   }
   return err;
}

std::string
WithSlash(const char *path)
{
   std::string p = path != nullptr ? path : "";
   if (!p.empty() && p.back() != '/') {
      p += '/';
   }
   return p;
}

} // namespace

VmdbError
VIRISetBusy(VmdbCtx *ctx, const char *vmPath, const char *cmdPath, bool busy)
{
   VIRIOwnTxn txn(ctx);
   VmdbError err = txn.status();
   char id[VMCFG_ID_SIZE];
   VmCfg_HashId(cmdPath, nullptr, id);
   std::string marker = WithSlash(vmPath) + "viriBusy/#" + id + "/";
   if (err >= 0 && busy) {
      char name[VMDB_PATH_SIZE] = "";
      err = Vmdb_GetNodeName(cmdPath, name);
      if (err >= 0) {
         err = Vmdb_Set(ctx, (marker + "cmdName").c_str(), name);
      }
   } else if (err >= 0) {
      err = Vmdb_Unset(ctx, marker.c_str());
   }
   err = txn.End(err);
   if (err < 0) {
      Log_Message("VIRISetBusy failed: ret = %s\n", Vmdb_GetErrorText(err));
   }
   return err;
}

VmdbError
VIRIIsBusy(VmdbCtx *ctx, const char *vmPath)
{
   int32_t count = 0;
   VmdbError err = Vmdb_CountArrayEntries(ctx, (WithSlash(vmPath) + "viriBusy/#").c_str(), &count);
   if (err < 0) {
      return err;
   }
   return count > 0 ? VMDB_S_OK : VMDB_S_FALSE;
}

VmdbError
VIRIMarkBusyIfIdle(VmdbCtx *ctx, VIRIManagedVM *vm, const char *cmdPath)
{
   SyncRecMutex_Lock(&vm->owner->vmLock);
   VmdbError err = VIRIIsBusy(ctx, vm->path) == VMDB_S_OK ? VMDB_E_INVALID_ARG
                                                          : VIRISetBusy(ctx, vm->path, cmdPath, true);
   SyncRecMutex_Unlock(&vm->owner->vmLock);
   return err;
}

int
VIRIGetExecState(VmdbCtx *ctx, const char *vmPath)
{
   static const char *const kStates[] = {"poweredOff", "poweredOn", "suspended",
                                         "fastSuspended"};
   std::string value = VIRIGetText(ctx, WithSlash(vmPath) + "qor/execState/val");
   for (int i = 0; i < 4; i++) {
      if (value == kStates[i]) {
         return i;
      }
   }
   return 0;   /* unreadable or a word of no run state: as powered off */
}

namespace {

/*
 * The frame of the status functions: resolves path (then up, when given),
 * and in a transaction of its own, unless the caller has one, runs write
 * with the element's path when its "status" is absent or openWord. An own
 * transaction is committed unless onlyWhenWritten and nothing was written.
 */
template <typename Write>
VmdbError
FinishAt(VmdbCtx *ctx, const char *path, const char *up, const char *openWord,
         bool onlyWhenWritten, Write write)
{
   char abs[VMDB_PATH_SIZE];
   VmdbError err = Vmdb_GetAbsPath(ctx, path, abs);
   if (err >= 0 && up != nullptr) {
      err = Vmdb_MakeAbsPath(abs, up, abs);
   }
   if (err < 0) {
      return err;
   }
   std::string base = abs;
   VIRIOwnTxn txn(ctx);
   err = txn.status();
   bool wrote = false;
   std::string current = err >= 0 ? VIRIGetText(ctx, base + "status") : "";
   if (err >= 0 && (current.empty() || current == openWord)) {
      wrote = true;
      err = write(base);
   }
   return txn.End(err, wrote || !onlyWhenWritten);
}

} // namespace

VmdbError
VIRIFinishCmd(VmdbCtx *ctx, VmdbError status, const char *cmdPath, const char *text)
{
   return FinishAt(ctx, cmdPath, "../..", "inProgress", false, [&](const std::string &base) {
      return status < 0 ? SetErrorStatus(ctx, base, status, "status/error/errCode",
                                         "status/error/errMsg", text)
                        : Vmdb_Set(ctx, (base + "status").c_str(), "done");
   });
}

VmdbError
VIRIFinishRun(VmdbCtx *ctx, const char *reqPath, VmdbError status, const char *text)
{
   return FinishAt(ctx, reqPath, nullptr, "progress", false, [&](const std::string &base) {
      VmdbError err = status < 0 ? SetErrorStatus(ctx, base, status, "status/error/id",
                                                  "status/error/text", text)
                                 : Vmdb_Set(ctx, (base + "status").c_str(), "done");
      return err < 0 ? err : Vmdb_Unset(ctx, (base + "run").c_str());
   });
}

VmdbError
VIRIFinishReq(VmdbCtx *ctx, const char *reqPath, VmdbError status, const char *text)
{
   return FinishAt(ctx, reqPath, nullptr, "progress", true, [&](const std::string &base) {
      VmdbError err;
      if (status < 0) {
         err = Vmdb_Set(ctx, (base + "status").c_str(), "error");
         if (err >= 0) {
            /* A status that carries a user message names it by a word. */
            err = status == VMDB_E_MESSAGE
                     ? Vmdb_Set(ctx, (base + "status/error/id").c_str(), "errorText")
                     : Vmdb_SetInt(ctx, (base + "status/error/id").c_str(), status);
         }
         if (err >= 0 && text != nullptr) {
            err = Vmdb_Set(ctx, (base + "status/error/text").c_str(), text);
         }
      } else {
         err = Vmdb_Set(ctx, (base + "status").c_str(), "done");
      }
      char state[VMDB_PATH_SIZE];
      if (err >= 0) {
         err = Vmdb_MakeAbsPath(base.c_str(), "../..", state);
      }
      if (err >= 0) {
         err = Vmdb_SetCurrentPath(ctx, state);
      }
      return err < 0 ? err : Vmdb_Unset(ctx, "new");
   });
}

bool
VIRIImpersonateRunAs(VIRIContext *ctx, const char *cfgPath)
{
   if (VIRIIsSingleUser(ctx)) {
      return true;
   }
   char *canonical = VIRICanonicalPath(cfgPath);
   if (canonical == nullptr) {
      Log_Message("VIRI: Impersonate runas couldnt determine canonical path: %s\n",
                  cfgPath != nullptr ? cfgPath : "(null)");
      return false;
   }
   VmdbSecPolicy *policy = Vmdb_GetDb(ctx->hostCtx)->policy;
   uint32_t count = 0;
   uint32_t *users = policy != nullptr ? VmdbSec_RunAsUsers(policy, canonical, &count) : nullptr;
   bool ok = false;
   if (users == nullptr) {
      Log_Message("VIRI: Impersonate runas couldnt find : %s\n", canonical);
   } else if (count == 0) {
      Log_Message("VIRI: Couldnt find a user to impersonate as for: %s\n", canonical);
   } else {
      char id[16];
      snprintf(id, sizeof id, "%u", users[0]);
      char *name = VmdbSec_UserNameById(policy, id);
      PlatToken *token = VmdbSec_UserTokenById(policy, id);
      ok = Impersonate_RunAsForVM(canonical, name, token);
      if (token != nullptr) {
         PlatAccess_CloseToken(token);
      }
      free(name);
      if (!ok) {
         Log_Message("VIRI: Couldnt impersonate for: %s\n", canonical);
      }
   }
   free(users);
   free(canonical);
   return ok;
}

bool
VIRIRevertRunAs(VIRIContext *ctx)
{
   return VIRIIsSingleUser(ctx) ? true : Impersonate_Undo();
}

VmdbError
VIRIDefaultVMPath(VIRIContext *ctx)
{
   VmdbCtx *clone = nullptr;
   VmdbError err = VIRICloneCtx(ctx->hostCtx, VMDB_CLONE_USER, &clone);
   if (err < 0) {
      return err;
   }
   err = Vmdb_SetCurrentPath(clone, (std::string(ctx->hostPath) + "settingsState/val").c_str());
   std::string value = err >= 0 ? VIRIGetText(clone, "defaultVMPath") : "";
   if (err >= 0 && value.empty()) {
      char *install = W32Util_GetInstallPath();
      char *volume = nullptr;
      File_SplitVolumeDirBase(install, &volume, nullptr, nullptr);
      /* A host path has no volume: the folder lies at the root. */
      char *joined = volume != nullptr && volume[0] != '\0'
                        ? File_PathJoinSep(volume, "Virtual Machines")
                        : strdup("/Virtual Machines");
      value = joined != nullptr ? joined : "";
      free(joined);
      free(volume);
      free(install);
   }
   if (err >= 0) {
      err = Vmdb_Set(clone, "defaultVMPath", value.c_str());
   }
   Vmdb_FreeCtx(clone);
   return err;
}
