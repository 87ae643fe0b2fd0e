/*
 * viriVmCb.cpp --
 *
 *    The command table of one managed virtual machine: the commands
 *    clients write below "<VM path>cmd/##/op" and "<VM path>user/cmd/##/op",
 *    and the change callbacks on the machine's own tree. Here too the
 *    power commands, which turn into requests of the VM process below
 *    "qor/execState/req/#", the copy of a request's final status back into
 *    the command that made it, the answer to a question of the machine,
 *    and the run-as account commands.
 *
 *    A power command lives from its handler to its request's status: the
 *    handler leaves it open with the machine's busy marker set, and
 *    VMHSVMCbReqStatus (or VMHSVMCbReqUnset, when the request goes away
 *    unanswered) ends it, clears the marker and removes the request. A
 *    power request that names no command stays for its writer to read
 *    and remove; outside single-user mode such a request cannot launch
 *    the machine (nobody to check or run as).
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "impersonate/impersonate.h"
#include "log/log.h"
#include "misc/panic.h"
#include "platform/platAccessControl.h"
#include "productState/productState.h"
#include "string/str.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbSecure.h"
#include "vmhostsvcs/viriCmd.h"
#include "vmhostsvcs/viriInt.h"
#include "win32auth/win32auth.h"

namespace {

const char kPowerInProgress[] =
   "@&!*@*@(msg.vmhsvm.powerOpInProgress)A power operation is already in progress";
const char kAlreadyOn[] =
   "@&!*@*@(msg.vmhsvm.powerOpAlreadyOn)The virtual machine is already powered on";
const char kNotOn[] = "@&!*@*@(msg.vmhsvm.powerOpNotOn)The virtual machine is not powered on";

/* The machine's path "/vm/#<key>/" at the head of path, or "". */
std::string
VmPathOf(const char *path)
{
   char out[VMDB_PATH_SIZE];
   return Vmdb_MatchPathPattern(path, "/vm/#/", out) >= 0 ? VIRISlash(out) : std::string();
}

std::string
LastName(const char *path)
{
   char out[VMDB_PATH_SIZE] = "";
   Vmdb_GetNodeName(path, out);
   return out;
}

/*
 * Outside single-user mode a launch for a machine's command runs as the
 * machine's run-as account when the machine names one ("user/username"),
 * else as the user of the connection that wrote the command. true with
 * *runAs telling which of the two to end; false when the identity cannot
 * be taken, so that nothing is launched as the service itself.
 */
bool
ImpersonateForLaunch(VIRIManagedVM *vm, const std::string &cmdPath, bool *runAs)
{
   std::string cmd = VIRISlash(cmdPath.c_str());
   *runAs = !VIRIGetText(vm->ctx, VIRIResolve(cmd.c_str(), "../../user/username")).empty();
   if (*runAs) {
      return VIRIImpersonateRunAs(vm->owner, vm->cfgPath);
   }
   return VIRICmdImpersonateUser(vm->ctx, cmd);
}

/* The handler of the watched-only nodes. */
void
VMHSVMCbIgnore(VIRIManagedVM *, VmdbChange *)
{
}

/*
 * A new power request while the VM process is not there: start it. The
 * connection life cycle takes it from the launch on (viriMount.cpp).
 */
void
VMHSVMCbExecStateNew(VIRIManagedVM *vm, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op != VMDB_OP_SET || c->value == nullptr || c->value[0] == '\0') {
         continue;
      }
      if (vm->state != VIRI_VM_OFFLINE) {
         continue;
      }
      std::string reqPath = c->value[0] == '/' ? VIRISlash(c->value) : VIRIResolve(c->path, c->value);
      VmdbCtx *clone = nullptr;
      if (VIRICloneCtx(vm->ctx, 0, &clone) < 0) {
         continue;
      }
      bool lockOut = false, startPaused = false, keepStdio = false;
      Vmdb_GetBool(clone, (reqPath + "param/lockOut").c_str(), &lockOut);
      Vmdb_GetBool(clone, (reqPath + "param/startPaused").c_str(), &startPaused);
      Vmdb_GetBool(clone, (reqPath + "param/keepStdio").c_str(), &keepStdio);
      std::string cmdPath = VIRIGetText(clone, reqPath + "param/cmdPath");
      std::string val = VIRIGetText(clone, reqPath + "val");
      std::string softOption = VIRIGetText(clone, reqPath + "param/softOption");
      bool launch = true;
      if (!cmdPath.empty()) {
         std::string op = VIRIGetText(clone, VIRISlash(cmdPath) + "op");
         launch = op != "connect";
      }
      Vmdb_FreeCtx(clone);
      char match[VMDB_PATH_SIZE];
      VmdbError err = VMDB_S_OK;
      /*
       * Outside single-user mode the launch runs as the user of a command of
       * this machine: a request that names none has nobody to check.
       */
      if (!VIRIIsSingleUser(vm->owner) &&
          (cmdPath.empty() ||
           Vmdb_MatchPathPattern(VIRISlash(cmdPath).c_str(), "/vm/#/cmd/##/", match) < 0)) {
         err = VMDB_E_INVALID_ARG;
      }
      if (err >= 0 && lockOut) {
         continue;
      }
      VIRIForgetLaunchReq(vm);
      vm->launchReq = strdup(reqPath.c_str());
      vm->launchCmdPath = cmdPath.empty() ? nullptr : strdup(cmdPath.c_str());
      vm->launchSoftOption = strdup(softOption.c_str());
      if (err >= 0 && val != "poweredOn") {
         err = VMDB_E_INVALID_ARG;
      }
      if (err >= 0) {
         err = VIRISetVMState(vm, VIRI_VM_LAUNCH);
      }
      if (err < 0) {
         VIRILaunchFailed(vm->owner, vm->path, err, Vmdb_GetErrorText(err));
         continue;
      }
      bool impersonated = false, runAs = false;
      if (!VIRIIsSingleUser(vm->owner)) {
         impersonated = ImpersonateForLaunch(vm, cmdPath, &runAs);
         if (!impersonated) {
            Log_Message("%s: cannot take the identity to launch the VM process as\n", vm->cfgPath);
            VIRILaunchFailed(vm->owner, vm->path, VMDB_E_ACCESS_DENIED,
                             Vmdb_GetErrorText(VMDB_E_ACCESS_DENIED));
            continue;
         }
      }
      VMHSVMHoldCallbacks(vm, true);
      vm->owner->launchFn(vm->owner, vm->path, vm->cfgPath, launch, vm->launchArg, startPaused,
                          keepStdio);
      if (impersonated && !(runAs ? VIRIRevertRunAs(vm->owner) : Impersonate_Undo())) {
         Panic("Unable to revert from impersonation\n");
      }
   }
}

/* ---- power commands ---- */

struct PowerRow {
   const char *op;
   bool needsOn;           /* refused when not powered on (else when powered on) */
   const char *val;
   bool startParams;       /* "param/startPaused" and "param/keepStdio" */
};

const PowerRow kPowerRows[] = {
   {"powerOn", false, "poweredOn", true},   {"resume", false, "poweredOn", true},
   {"connect", false, "poweredOn", false},  {"powerOff", true, "poweredOff", false},
   {"reset", true, "poweredOff", false},    {"suspend", true, "suspended", false},
   {"fastSuspend", true, "fastSuspended", false},
};

const PowerRow *
FindPowerRow(const std::string &op)
{
   for (const PowerRow &row : kPowerRows) {
      if (op == row.op) {
         return &row;
      }
   }
   return nullptr;
}

void
VMHSVMCbPower(VmdbCtx *ctx, const char *opPath)
{
   std::string cmdPath = VIRIResolve(opPath, "../..");
   std::string vmPath = VmPathOf(opPath);
   std::string op = LastName(opPath);
   const char *message = nullptr;
   VmdbError err = cmdPath.empty() || vmPath.empty() ? VMDB_E_BAD_PATH : VMDB_S_OK;

   char option[64] = "";
   int32_t timeout = 0;
   bool startPaused = false, keepStdio = true;
   const PowerRow *row = FindPowerRow(op);
   if (err >= 0) {
      Vmdb_Get(ctx, "in/softOption", option, sizeof option);
      Vmdb_GetInt(ctx, "in/softOptionTimeoutMicroSeconds", &timeout);
      if (row != nullptr && row->startParams) {
         Vmdb_GetBool(ctx, "in/startPaused", &startPaused);
         Vmdb_GetBool(ctx, "in/keepStdio", &keepStdio);
      }
      err = Vmdb_BeginTransaction(ctx);
   }
   bool inTxn = err >= 0;
   if (err >= 0) {
      bool autoRevert = VIRIGetText(ctx, vmPath + "qor/cfgState/val/undopoint/action") == "autoRevert";
      bool poweredOn = VIRIGetExecState(ctx, vmPath.c_str()) == 1;
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      std::string reqPath;
      err = Vmdb_NewArrayIndex(ctx, (vmPath + "qor/execState/req/#").c_str(), index);
      if (err >= 0) {
         err = Vmdb_GetAbsPath(ctx, index, element);
      }
      if (err >= 0) {
         reqPath = VIRISlash(element);
         if (!VIRIGetText(ctx, vmPath + "qor/execState/new").empty()) {
            err = VMDB_E_BAD_STATE;
            message = kPowerInProgress;
         }
      }
      if (err >= 0) {
         Log_Message("%s: VMHSVMCbPower: Setting state of VM to %s with option %s\n",
                     vmPath.c_str(), op.c_str(), option);
         err = Vmdb_Set(ctx, (reqPath + "param/softOption").c_str(),
                        option[0] != '\0' ? option : "default");
      }
      if (err >= 0) {
         err = Vmdb_SetInt(ctx, (reqPath + "param/softOptionTimeoutMicroSeconds").c_str(), timeout);
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx, (reqPath + "param/cmdPath").c_str(), cmdPath.c_str());
      }
      if (err >= 0 && row == nullptr) {
         err = VMDB_E_NOT_IMPLEMENTED;
      } else if (err >= 0 && row->needsOn != poweredOn) {
         err = VMDB_E_BAD_STATE;
         message = row->needsOn ? kNotOn : kAlreadyOn;
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx, (reqPath + "val").c_str(), row->val);
      }
      if (err >= 0 && row->startParams) {
         err = Vmdb_SetBool(ctx, (reqPath + "param/startPaused").c_str(), startPaused);
         if (err >= 0) {
            err = Vmdb_SetBool(ctx, (reqPath + "param/keepStdio").c_str(), keepStdio);
         }
      }
      if (err >= 0 && op == "powerOff" && autoRevert &&
          !VIRIGetText(ctx, vmPath + "snapshot/current").empty()) {
         err = Vmdb_Set(ctx, (reqPath + "param/softOption").c_str(), "hard");
      }
      if (err >= 0) {
         err = Vmdb_SetBool(ctx, (reqPath + "param/reset").c_str(), op == "reset");
      }
      if (err >= 0) {
         err = Vmdb_Set(ctx, (vmPath + "qor/execState/new").c_str(), reqPath.c_str());
      }
      if (err >= 0) {
         inTxn = false;
         err = Vmdb_EndTransaction(ctx, true);
      }
   }
   if (inTxn) {
      Vmdb_EndTransaction(ctx, false);
   }
   if (err >= 0) {
      VIRISetBusy(ctx, vmPath.c_str(), cmdPath.c_str(), true);
      return;   /* ended by the request's status */
   }
   VIRICmdReportResult(message, opPath, err, ctx);
}

/* ---- request results ---- */

/* The op path of the command element cmdPath ('/'-ended), or "" when it has no op. */
std::string
CmdOpPath(VmdbCtx *ctx, const std::string &cmdPath)
{
   std::string op = VIRIGetText(ctx, cmdPath + "op");
   return op.empty() ? std::string() : cmdPath + "op/" + op + "/";
}

}  // namespace

void
VIRICbNotImplemented(VmdbCtx *ctx, const char *opPath)
{
   VIRICmdReportResult(nullptr, opPath, VMDB_E_NOT_IMPLEMENTED, ctx);
}

VmdbError
VMHSVMCbCopyReqStatus(VIRIManagedVM *vm, const char *requestPath)
{
   VmdbCtx *ctx = nullptr;
   VmdbError err = VIRICloneCtx(vm->ctx, 0, &ctx);
   if (err < 0) {
      return err;
   }
   std::string reqPath = VIRISlash(requestPath);
   std::string cmdPath = VIRIGetText(ctx, reqPath + "param/cmdPath");
   std::string status = VIRIGetText(ctx, reqPath + "status").substr(0, 63);
   bool progress = status == "progress";
   char match[VMDB_PATH_SIZE];
   if (vm->state == VIRI_VM_ONLINE && !progress &&
       Vmdb_MatchPathPattern(reqPath.c_str(), "/vm/#/qor/execState/req/#/", match) >= 0) {
      Log_Message("%s: Power state request \"%s\" without disconnect, checking for disconnect.\n",
                  vm->cfgPath, status.c_str());
   }
   bool keep = false;
   if (vm->state == VIRI_VM_UNMOUNT) {
      Log_Message("%s: Pending unmount, deferring cleanup of \"%s\".\n", vm->cfgPath,
                  reqPath.c_str());
      keep = true;
   }
   if (!cmdPath.empty()) {
      cmdPath = VIRISlash(cmdPath);
      if (!progress) {
         VIRISetBusy(ctx, vm->path, cmdPath.c_str(), false);
      }
      std::string opPath = CmdOpPath(ctx, cmdPath);
      if (opPath.empty()) {
         err = VMDB_E_NOT_FOUND;
      } else if (status == "done") {
         err = VIRICmdSetDone(ctx, opPath.c_str());
      } else if (status == "error") {
         std::string id = VIRIGetText(ctx, reqPath + "status/error/id");
         int32_t code = static_cast<int32_t>(strtol(id.c_str(), nullptr, 10));
         if (code == 0) {
            code = VMDB_E_FAIL;
         }
         std::string text = VIRIGetText(ctx, reqPath + "status/error/text");
         if (text.empty()) {
            text = Vmdb_GetErrorText(code);
         }
         err = VIRICmdSetStatus(-1, ctx, opPath.c_str(), VIRI_CMD_ERROR, code, text.c_str());
      } else if (status == "canceled") {
         Log_Message("%s cancelled: %s\n", "VMHSVMCbCopyReqStatus", LastName(opPath.c_str()).c_str());
         err = VIRICmdSetDone(ctx, opPath.c_str());
      } else if (progress) {
         int32_t percent = 0;
         Vmdb_GetInt(ctx, (reqPath + "status/progress").c_str(), &percent);
         err = VIRICmdSetProgress(ctx, opPath.c_str(), percent);
      }
   }
   /*
    * A power request that names no command is its writer's (the kiosk
    * player's): the writer reads the outcome once "new" goes and removes
    * the element itself. Removing it here would take the answer away
    * before the writer reads it, and make the writer's removal stale.
    */
   bool writersOwn = cmdPath.empty() &&
                     Vmdb_MatchPathPattern(reqPath.c_str(), "/vm/#/qor/execState/req/#/", match) >= 0;
   if (!progress && !keep && !writersOwn && !status.empty()) {
      VmdbError unsetErr = Vmdb_Unset(ctx, reqPath.c_str());
      err = err < 0 ? err : unsetErr;
   }
   Vmdb_FreeCtx(ctx);
   return err;
}

namespace {

void
VMHSVMCbReqStatus(VIRIManagedVM *vm, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op != VMDB_OP_SET) {
         continue;
      }
      std::string reqPath = VIRIResolve(c->path, "..");
      VmdbError err = reqPath.empty() ? VMDB_E_BAD_PATH : VMHSVMCbCopyReqStatus(vm, reqPath.c_str());
      if (err < 0) {
         Log_Message("%s failed: %s\n", "VMHSVMCbReqStatus", Vmdb_GetErrorText(err));
      }
   }
}

void
VMHSVMCbReqUnset(VIRIManagedVM *vm, VmdbChange *changes)
{
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op != VMDB_OP_UNSET || c->value == nullptr || c->value[0] == '\0') {
         continue;
      }
      std::string cmdPath = VIRISlash(c->value);
      if (vm->launchReq != nullptr && vm->launchCmdPath != nullptr &&
          VIRISlash(vm->launchCmdPath) == cmdPath) {
         /* The launch's request leaves with the host's tree; it is submitted again in the VM process's. */
         continue;
      }
      VmdbCtx *ctx = nullptr;
      VmdbError err = VIRICloneCtx(vm->ctx, 0, &ctx);
      if (err >= 0 && Vmdb_Exists(ctx, cmdPath.c_str()) == VMDB_S_OK) {
         std::string status = VIRIGetText(ctx, cmdPath + "status");
         std::string opPath = CmdOpPath(ctx, cmdPath);
         if ((status.empty() || status == "inProgress") && !opPath.empty()) {
            VIRISetBusy(ctx, vm->path, cmdPath.c_str(), false);
            err = VIRICmdSetStatus(-1, ctx, opPath.c_str(), VIRI_CMD_ERROR, VMDB_E_NO_PEER,
                                   Vmdb_GetErrorText(VMDB_E_NO_PEER));
         }
      }
      if (err < 0) {
         Log_Message("%s failed: %s\n", "VMHSVMCbReqUnset", Vmdb_GetErrorText(err));
      }
      Vmdb_FreeCtx(ctx);
   }
}

/* ---- questions ---- */

void
VMHSVMCbAnswerMsg(VmdbCtx *ctx, const char *opPath)
{
   std::string vmPath = VmPathOf(opPath);
   char choice[VMDB_PATH_SIZE] = "", msgPath[VMDB_PATH_SIZE] = "";
   bool suppress = false, password = false;
   char *data = nullptr;
   Vmdb_Get(ctx, "in/choice", choice, sizeof choice);
   Vmdb_GetBool(ctx, "in/suppress", &suppress);
   Vmdb_GetBool(ctx, "in/password", &password);
   Vmdb_Get(ctx, "in/msgPath", msgPath, sizeof msgPath);
   VmdbError err = Vmdb_GetAlloc(ctx, nullptr, "in/data", &data);
   /* Only a question of this machine: an element of its "msg/event/#". */
   char match[VMDB_PATH_SIZE];
   std::string question = VIRISlash(msgPath);
   if (vmPath.empty() || Vmdb_MatchPathPattern(question.c_str(), (vmPath + "msg/event/#/").c_str(),
                                               match) < 0 ||
       VIRISlash(match) != question) {
      err = VMDB_E_INVALID_ARG;
   }
   if (err >= 0) {
      err = Vmdb_BeginTransaction(ctx);
      if (err >= 0) {
         err = Vmdb_Set(ctx, (question + "input/choice").c_str(), choice);
         if (err >= 0) {
            err = Vmdb_SetBool(ctx, (question + "input/suppress").c_str(), suppress);
         }
         if (err >= 0) {
            err = Vmdb_Set(ctx, (question + "input/data").c_str(), data != nullptr ? data : "");
         }
         if (err >= 0) {
            err = Vmdb_SetBool(ctx, (question + "input/password").c_str(), password);
         }
         VmdbError end = Vmdb_EndTransaction(ctx, err >= 0);
         err = err < 0 ? err : end;
      }
   }
   if (data != nullptr) {
      memset(data, 0, strlen(data));   /* may be a password */
      free(data);
   }
   VIRICmdReportResult(nullptr, opPath, err, ctx);
}

/* ---- run-as accounts ---- */

const char kSystemAccount[] = "SYSTEM";

/* The configuration path of the machine of a "user/cmd/##/op/<name>/" op path, or "". */
std::string
RunAsCfgPath(VmdbCtx *ctx, const char *opPath)
{
   return VIRIGetText(ctx, VIRIResolve(opPath, "../../../../..") + "cfgPath");
}

void
Wipe(char *secret)
{
   if (secret != nullptr) {
      memset(secret, 0, strlen(secret));
      free(secret);
   }
}

}  // namespace

VmdbError
VMHSVMLoadVmuser(VmdbCtx *ctx, const char *vmPath, const char *cfgPath)
{
   uint32_t flags = 0;
   char *name = nullptr, *password = nullptr;
   int found = AccountInfo_Retrieve(cfgPath, &flags, &name, &password);
   Wipe(password);
   std::string node = VIRISlash(vmPath) + "user/username";
   VmdbError err;
   if (found == 1) {
      err = Vmdb_Set(ctx, node.c_str(), (flags & 1) != 0 ? kSystemAccount : name);
   } else {
      err = Vmdb_Unset(ctx, node.c_str());
   }
   free(name);
   if (err < 0) {
      Log_Message("%s: Failed to populate VM user info.  Error %d: %s.\n", "VMHSVMLoadVmuser", err,
                  Vmdb_GetErrorText(err));
   }
   return err;
}

namespace {

/* The common end of the run-as commands: the account published, then the command's status. */
void
RunAsEnd(VmdbCtx *ctx, const char *opPath, const std::string &cfgPath, VmdbError err,
         const char *message)
{
   if (!cfgPath.empty()) {
      VMHSVMLoadVmuser(ctx, VmPathOf(opPath).c_str(), cfgPath.c_str());
   }
   VIRICmdReportResult(message, opPath, err, ctx);
}

/* Whether the command's user is an administrator. */
bool
CallerIsAdmin(VmdbCtx *ctx, const char *opPath)
{
   char *name = nullptr;
   PlatToken *token = nullptr;
   bool admin = false;
   if (VIRICmdGetUser(ctx, opPath, &name, &token) >= 0 && token != nullptr) {
      admin = VmdbSecIsAdministrator(token) == 1;
   }
   if (token != nullptr) {
      PlatAccess_CloseToken(token);
   }
   free(name);
   return admin;
}

void
VMHSVMCbRunAsSet(VmdbCtx *ctx, const char *opPath)
{
   std::string cfgPath = RunAsCfgPath(ctx, opPath);
   char *name = nullptr, *password = nullptr;
   bool check = false;
   const char *message = nullptr;
   VmdbError err = cfgPath.empty() ? VMDB_E_NOT_FOUND : VMDB_S_OK;
   if (err >= 0) {
      Vmdb_GetAlloc(ctx, nullptr, "in/username", &name);
      Vmdb_GetAlloc(ctx, nullptr, "in/password", &password);
      Vmdb_GetBool(ctx, "in/check", &check);
   }
   bool system = name != nullptr && strcmp(name, kSystemAccount) == 0;
   if (err < 0) {
   } else if (name == nullptr || name[0] == '\0') {
      err = VMDB_E_INVALID_ARG;
      message = "Missing username.";
   } else if (system && !CallerIsAdmin(ctx, opPath)) {
      err = VMDB_E_ACCESS_DENIED;
      message = "Unable to verify administrator.";
   } else if (!system && check) {
      PlatToken *token = Win32Auth_LogonUser(name, password != nullptr ? password : "");
      if (token == nullptr) {
         err = VMDB_E_INVALID_ARG;
         message = "Invalid username/password combination.";
      } else {
         PlatAccess_CloseToken(token);
      }
   }
   if (err >= 0 && !AccountInfo_Store(cfgPath.c_str(), system ? 1u : 0u, name,
                                      system ? "" : (password != nullptr ? password : ""))) {
      err = VMDB_E_FAIL;
      message = "Failed to store VM user account information.";
   }
   Wipe(password);
   free(name);
   RunAsEnd(ctx, opPath, cfgPath, err, message);
}

void
VMHSVMCbRunAsUnset(VmdbCtx *ctx, const char *opPath)
{
   std::string cfgPath = RunAsCfgPath(ctx, opPath);
   const char *message = nullptr;
   VmdbError err = cfgPath.empty() ? VMDB_E_NOT_FOUND : VMDB_S_OK;
   if (err >= 0 && !AccountInfo_Delete(cfgPath.c_str())) {
      err = VMDB_E_FAIL;
      message = "Failed to store VM user account information.";
   }
   RunAsEnd(ctx, opPath, cfgPath, err, message);
}

void
VMHSVMCbRunAsCheck(VmdbCtx *ctx, const char *opPath)
{
   std::string cfgPath = RunAsCfgPath(ctx, opPath);
   const char *message = nullptr;
   VmdbError err = cfgPath.empty() ? VMDB_E_NOT_FOUND : VMDB_S_OK;
   if (err >= 0) {
      uint32_t flags = 0;
      char *name = nullptr, *password = nullptr;
      int found = AccountInfo_Retrieve(cfgPath.c_str(), &flags, &name, &password);
      if (found != 1) {
         err = VMDB_E_NOT_FOUND;
         message = "Failed to retrieve user information for VM.";
      } else {
         bool valid = (flags & 1) != 0;
         if (!valid && password != nullptr && password[0] != '\0') {
            PlatToken *token = Win32Auth_LogonUser(name, password);
            valid = token != nullptr;
            if (token != nullptr) {
               PlatAccess_CloseToken(token);
            }
         }
         err = Vmdb_SetBool(ctx, "out/valid", valid);
      }
      Wipe(password);
      free(name);
   }
   RunAsEnd(ctx, opPath, cfgPath, err, message);
}

/* ---- the table ---- */

struct PathRow {
   const char *path;
   uint32_t flags;
   VIRIVmCallbackFn fn;
};

/* One command row: a plain handler, or one that receives the machine. */
struct CmdRow {
   const char *op;
   VIRICmdPlainFn plain;
   VIRICmdDataFn withData;
   bool runAs;    /* run as the caller outside single-user mode */
   bool async;
};

class Registrar {
public:
   Registrar(VIRIManagedVM *vm, uint32_t modeFlags) : vm_(vm), modeFlags_(modeFlags) {}

   VmdbError Path(const PathRow &row)
   {
      if (err_ >= 0) {
         err_ = Vmdb_AddPathCallback(vm_->ctx, row.path, row.flags,
                                     reinterpret_cast<void *>(row.fn));
      }
      return err_;
   }

   VmdbError Cmd(const CmdRow &row)
   {
      if (err_ < 0) {
         return err_;
      }
      std::string opPath = std::string("cmd/##/op/") + row.op;
      bool impersonate = row.runAs && (modeFlags_ & VIRI_MODE_SINGLE_USER) == 0;
      if (row.withData != nullptr) {
         err_ = VIRICmd_RegisterWithData(vm_->registry, opPath.c_str(), row.withData, impersonate,
                                         row.async, vm_);
      } else {
         err_ = VIRICmd_RegisterSimple(vm_->registry, opPath.c_str(), row.plain, impersonate,
                                       row.async);
      }
      return err_;
   }

   VmdbError SetPath(const std::string &path)
   {
      if (err_ >= 0) {
         err_ = VIRICmdRegistry_SetPath(vm_->registry, path.c_str());
      }
      return err_;
   }

   VmdbError status() const { return err_; }

private:
   VIRIManagedVM *vm_;
   uint32_t modeFlags_;
   VmdbError err_ = VMDB_S_OK;
};

}  // namespace

VmdbError
VMHSVMCbRegisterCallbacks(VIRIManagedVM *vm, uint32_t modeFlags)
{
   bool singleUser = (modeFlags & VIRI_MODE_SINGLE_USER) != 0;
   bool cfgFileMode = (modeFlags & VIRI_MODE_CONFIG_FILE) != 0;
   VIRIKeepPath keep(vm->ctx);
   Registrar r(vm, modeFlags);
   if (Vmdb_SetCurrentPath(vm->ctx, vm->path) < 0) {
      return VMDB_E_BAD_PATH;
   }
   const PathRow paths[] = {
      {"qor/execState/new", 6, VMHSVMCbExecStateNew},
      {"qor/guestTools/installState/new", 6, VMHSVMCbIgnore},
      {"qor/cfgState/new", 6, VMHSVMCbCfgStateNew},
      {"qor/rawCfgState/new", 6, VMHSVMCbCfgStateNew},
      {"qor/remDev/#/connectState/new", 6, VMHSVMCbIgnore},
      {"qor/upgradeJob/#/run", 6, VMHSVMCbUpgradeJobRun},
      {"qor/migrateState/cmd/##/op", 6, VMHSVMCbMigrateCmd},
   };
   for (const PathRow &row : paths) {
      r.Path(row);
   }
   if (!cfgFileMode) {
      r.Path({"mvmt/mvmtConfig/mvmtConfigState/new", 6, VMHSVMCbMVMTConfigState});
   }
   r.SetPath(vm->path);

   if (singleUser) {
      for (const PowerRow &row : kPowerRows) {
         r.Cmd({row.op, VMHSVMCbPower, nullptr, false, false});
      }
      r.Path({"qor/execState/req/#/status", 2, VMHSVMCbReqStatus});
      r.Path({"qor/execState/req/#/param/cmdPath", 2, VMHSVMCbReqUnset});
   }
   r.Cmd({"answerMsg", VMHSVMCbAnswerMsg, nullptr, false, false});
   r.Cmd({"setCfgState", VMHSVMCbSetCfgState, nullptr, true, false});
   r.Path({"qor/cfgState/req/#/status", 2, VMHSVMCbReqStatus});
   r.Path({"qor/cfgState/req/#/param/cmdPath", 2, VMHSVMCbReqUnset});
   r.Cmd({"reloadCfgState", nullptr, VMHSVMCbReloadCfgState, true, false});
   r.Cmd({"refreshSnapshotState", nullptr, VMHSVMCbRefreshSnapshotState, true, false});
   r.Cmd({"setRawCfgState", VMHSVMCbSetCfgState, nullptr, true, false});
   r.Path({"qor/rawCfgState/req/#/status", 2, VMHSVMCbReqStatus});
   r.Path({"qor/rawCfgState/req/#/param/cmdPath", 2, VMHSVMCbReqUnset});
   for (const char *op : {"createSnapshot", "beginCreateSnapshot", "cancelCreateSnapshot",
                          "revertToSnapshot", "removeSnapshot", "snapshotSetInfo",
                          "snapshotConsolidate", "snapshotFork", "startLogging", "stopLogging",
                          "goLive"}) {
      r.Cmd({op, nullptr, VMHSVMCbSnapshot, true, false});
   }
   if (!cfgFileMode) {
      r.Cmd({"unlockMVM", nullptr, VMHSVMCbUnlockMVM, true, true});
      r.Cmd({"setupMVM", nullptr, VMHSVMCbSetupMVM, true, true});
      r.Cmd({"updateMVM", nullptr, VMHSVMCbUpdateMVM, true, true});
      r.Cmd({"reactivateMVM", nullptr, VMHSVMCbReactivateMVM, true, true});
      r.Cmd({"registerWithJexaServer", nullptr, VMHSVMCbRegisterWithJexaServer, true, true});
      r.Cmd({"loadPolicySet", nullptr, VMHSVMCbLoadPolicySet, true, true});
      r.Cmd({"savePolicySet", nullptr, VMHSVMCbSavePolicySet, true, true});
      r.Cmd({"publishPolicies", nullptr, VMHSVMCbPublishPolicies, true, true});
      r.Cmd({"savePkgSettings", nullptr, VMHSVMCbSavePkgSettings, true, true});
      r.Cmd({"enableJexa", nullptr, VMHSVMCbEnableJexa, true, true});
      r.Cmd({"packageResources", nullptr, VMHSVMCbPackageResources, true, true});
      r.Cmd({"generateCustBundle", nullptr, VMHSVMCbGenerateCustBundle, true, true});
      r.Cmd({"registerPkg", nullptr, VMHSVMCbRegisterPackage, true, true});
      r.Cmd({"packageForPreview", nullptr, VMHSVMCbPackageForPreview, true, true});
      r.Cmd({"packageResourcesAndMVM", nullptr, VMHSVMCbPackageResourcesAndMVM, true, true});
      r.Cmd({"convertToMVMT", nullptr, VMHSVMCbConvertToMVMT, true, true});
      r.Cmd({"createRecoveryKey", VMHSJEXACbRecoveryKey, nullptr, true, false});
      r.Cmd({"authenticate", nullptr, VMHSVMCbAuthenticate, true, true});
      r.Cmd({"commitRoamingVMCache", nullptr, VMHSVMCbCommitRoamingVMCache, false, true});
      r.Cmd({"discardRoamingVMCache", nullptr, VMHSVMCbDiscardRoamingVMCache, false, true});
      r.Cmd({"combineRoamingVMPendingDisks", nullptr, VMHSVMCbCombineRoamingVMPendingDisks, false,
             true});
      if (r.status() >= 0) {
         VmdbError err = VIRISnapshot_RegisterCallbacks(vm);
         if (err < 0) {
            Log_Message("%s: %s failed: ret = %s\n", vm->cfgPath, "VMHSVMCbRegisterCallbacks",
                        Vmdb_GetErrorText(err));
            return err;
         }
      }
      r.Cmd({"decryptVM", nullptr, VMHSVMCbDecryptVM, true, true});
      r.Cmd({"encryptVM", nullptr, VMHSVMCbEncryptVM, true, true});
      r.Cmd({"changePassword", nullptr, VMHSVMCbChangePassword, true, false});
      r.Cmd({"changePwd", nullptr, VMHSVMCbChangePwd, true, false});
      r.Cmd({"resetPwd", nullptr, VMHSVMCbResetPwd, true, false});
   }
   r.Cmd({"changeVirtualHW", nullptr, VMHSVMCbChangeVirtualHW, true, true});
   r.Cmd({"getReplayCompat", nullptr, VMHSVMCbGetReplayCompat, true, false});
   if (!cfgFileMode) {
      r.Path({"qor/security/passwordChangeComplete/toggle", 2, VMHSVMCbPasswordChangeComplete});
   }

   r.SetPath(std::string(vm->path) + "user/");
   if (singleUser) {
      r.Cmd({"set", VIRICbNotImplemented, nullptr, false, false});
      r.Cmd({"unset", VIRICbNotImplemented, nullptr, false, false});
      r.Cmd({"check", VIRICbNotImplemented, nullptr, false, false});
   } else {
      r.Cmd({"set", VMHSVMCbRunAsSet, nullptr, true, false});
      r.Cmd({"unset", VMHSVMCbRunAsUnset, nullptr, false, false});
      r.Cmd({"check", VMHSVMCbRunAsCheck, nullptr, false, false});
   }

   /* Only the product kinds whose VM process asks for the key ring (an unset product does not). */
   if (r.status() >= 0 && ProductState_IsProduct(0x69, false)) {
      r.Path({"qor/security/keyLocatorCacheRequest/toggle", 6, VMHSVMCbKeyLocatorCacheRequest});
   }
   if (r.status() < 0) {
      Log_Message("%s: %s failed: ret = %s\n", vm->cfgPath, "VMHSVMCbRegisterCallbacks",
                  Vmdb_GetErrorText(r.status()));
   }
   return r.status();
}
