/*
 * qorInterface.cpp --
 *
 *    The VM process link: management through the host services, the
 *    three path callbacks, the readers, and execution-state requests with
 *    the removal of each completed request element.
 *
 *    Module state: the player's database and poll object (references
 *    held) and the host services, set by QORInterface_Init.
 */
#include "fullscreen-player/qorInterface.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"
#include "misc/mem.h"
#include "mksinterface/vmdbStateRequest.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbPoll.h"
#include "vmhostsvcs/vmhostsvcs.h"

namespace {

typedef void (*QORIFCallbackFn)(QORInterface *link, VmdbChange *changes);

VmdbDb *qorDb = nullptr;
VIRIContext *qorHostServices = nullptr;
VmdbPoll *qorPoll = nullptr;

const char kExecRequestPattern[] = "/vm/#/qor/execState/req/#/";

/* The context's callback function: a registration's value is the function to call. */
void
QORIFDispatch(void *clientData, void *value, VmdbChange *changes)
{
   if (value != nullptr) {
      reinterpret_cast<QORIFCallbackFn>(value)(static_cast<QORInterface *>(clientData), changes);
   }
}

void
QORIFPresentCb(QORInterface *link, VmdbChange *)
{
   int32_t present = -1;
   if (Vmdb_GetInt(link->ctx, "present", &present) < 0) {
      present = -1;
   }
   if (link->presentCb != nullptr) {
      link->presentCb(link, link->clientData, present);
   }
}

void
QORIFExecStateCb(QORInterface *link, VmdbChange *)
{
   if (link->execStateCb != nullptr) {
      link->execStateCb(link, link->clientData, QORInterface_GetExecState(link));
   }
}

void
QORIFMsgEventCb(QORInterface *link, VmdbChange *changes)
{
   if (link->msgCb != nullptr) {
      link->msgCb(link, link->clientData, changes);
   }
}

void
QORIFHandleStateChangeComplete(QORInterface *link, VmdbChange *changes)
{
   /*
    * A power-on request the host services finished with an error leaves
    * the machine off for good: read the outcome before the element goes,
    * and tell the client once it is gone.
    */
   bool powerOnFailed = false;
   if (VmdbStateRequest_IsCompletion(changes) && link->execRequest[0] != '\0') {
      std::string element = link->execRequest;
      if (element.back() != '/') {
         element += '/';
      }
      char *val = nullptr;
      char *status = nullptr;
      if (Vmdb_GetAlloc(link->ctx, nullptr, (element + "val").c_str(), &val) >= 0 &&
          Vmdb_GetAlloc(link->ctx, nullptr, (element + "status").c_str(), &status) >= 0 &&
          val != nullptr && status != nullptr && strcmp(val, "poweredOn") == 0 &&
          strcmp(status, "error") == 0) {
         char *text = nullptr;
         Vmdb_GetAlloc(link->ctx, nullptr, (element + "status/error/text").c_str(), &text);
         Log_Warning("Power-on request failed: %s\n", text != nullptr ? text : "");
         snprintf(link->powerOnError, sizeof link->powerOnError, "%s", text != nullptr ? text : "");
         free(text);
         powerOnFailed = true;
      }
      free(val);
      free(status);
   }
   VmdbStateRequest_Complete(link->ctx, changes,
                             reinterpret_cast<void *>(&QORIFHandleStateChangeComplete),
                             kExecRequestPattern, "QORIFHandleStateChangeComplete",
                             link->execRequest);
   /* The client may free the link here; nothing of it is used afterwards. */
   if (powerOnFailed && link->execStateCb != nullptr) {
      link->execStateCb(link, link->clientData, QOR_EXEC_POWER_ON_FAILED);
   }
}

/*
 * A machine the host services would not take: what is wrong with its
 * file, with the reason the load gave (the host services' last error).
 */
void
QORIFSayManageFailed(const char *cfgPath, VmdbError err)
{
   const char *why = qorHostServices != nullptr ? VIRI_GetLastError(qorHostServices) : nullptr;
   /* A message's text without its identifier ("@&!*@*@(id)" before it), on one line. */
   std::string reason = why != nullptr ? why : "";
   static const char kMsgIdStart[] = "@&!*@*@(";
   size_t idEnd = reason.find(')');
   if (reason.rfind(kMsgIdStart, 0) == 0 && idEnd != std::string::npos) {
      reason.erase(0, idEnd + 1);
   }
   for (size_t blank; (blank = reason.find("\n\n")) != std::string::npos;) {
      reason.replace(blank, 2, " ");
   }
   std::replace(reason.begin(), reason.end(), '\n', ' ');
   while (!reason.empty() && (reason.back() == ' ' || reason.back() == '.')) {
      reason.pop_back();
   }
   if (err == VMDB_E_FILE_NOT_FOUND) {
      Log_Warning("Cannot power on %s: the file was not found.\n", cfgPath);
   } else if (err == VMDB_E_MESSAGE && !reason.empty()) {
      /* The host services' own message says what is wrong. */
      Log_Warning("Cannot power on %s: %s.\n", cfgPath, reason.c_str());
   } else if (err == VMDB_E_CORRUPT_FILE || err == VMDB_E_MESSAGE) {
      Log_Warning("Cannot power on %s: the configuration does not load%s%s.\n", cfgPath,
                  reason.empty() ? "" : ": ", reason.c_str());
   } else {
      Log_Warning("Cannot power on %s: %s%s%s.\n", cfgPath, Vmdb_GetErrorText(err),
                  reason.empty() ? "" : ": ", reason.c_str());
   }
}

struct QORIFReg {
   const char *path;
   uint32_t flags;
   QORIFCallbackFn fn;
};

const QORIFReg kRegs[] = {
   {"present", 0, QORIFPresentCb},
   {"qor/execState/val", 0, QORIFExecStateCb},
   {"msg/event/#/id", VMDB_CB_COLLECT | VMDB_CB_DEFERRABLE, QORIFMsgEventCb},
};

}  // namespace

bool
QORInterface_Init(VmdbDb *db, VIRIContext *hostServices, VmdbPoll *poll)
{
   if (db != nullptr) {
      Vmdb_AddDbRef(db);
   }
   qorDb = db;
   qorHostServices = hostServices;
   qorPoll = poll != nullptr ? poll->ops->addRef(poll) : nullptr;
   return true;
}

bool
QORInterface_Exit(void)
{
   if (qorPoll != nullptr) {
      qorPoll->ops->release(qorPoll);
      qorPoll = nullptr;
   }
   qorHostServices = nullptr;
   if (qorDb != nullptr) {
      Vmdb_ReleaseDb(qorDb);
      qorDb = nullptr;
   }
   return true;
}

const char *
QORInterface_GetPowerOnError(const QORInterface *link)
{
   return link != nullptr ? link->powerOnError : "";
}

QORInterface *
QORInterface_Alloc(const char *cfgPath, QORInterfacePresentFn presentCb,
                   QORInterfaceExecStateFn execStateCb, QORInterfaceMsgFn msgCb,
                   QORInterfaceArgsFn argsCb, void *clientData)
{
   QORInterface *link = static_cast<QORInterface *>(MEM_CALLOC_OR_DIE(1, sizeof *link));
   link->clientData = clientData;
   link->presentCb = presentCb;
   link->execStateCb = execStateCb;
   link->msgCb = msgCb;
   link->argsCb = argsCb;

   VmdbError err = qorDb != nullptr ? Vmdb_AllocCtx(qorDb, &link->ctx) : VMDB_E_BAD_POINTER;
   if (err < 0) {
      Log_Warning("Unable to create ctx: %s.\n", Vmdb_GetErrorText(err));
   } else if ((err = Vmdb_SetCtxParam(link->ctx, VMDB_CTXPARAM_CALLBACK_FN,
                                      reinterpret_cast<uintptr_t>(&QORIFDispatch))) < 0) {
      Log_Warning("Vmdb_SetCtxParam(CALLBACK_FN): fail: %s\n", Vmdb_GetErrorText(err));
   } else if ((err = Vmdb_SetCtxParam(link->ctx, VMDB_CTXPARAM_CALLBACK_CTX,
                                      reinterpret_cast<uintptr_t>(link))) < 0) {
      Log_Warning("Vmdb_SetCtxParam(CALLBACK_CTX): fail: %s\n", Vmdb_GetErrorText(err));
   } else if ((err = Vmdb_PollRegister(link->ctx, qorPoll)) < 0) {
      Log_Warning("Vmdb_PollRegister: fail: %s\n", Vmdb_GetErrorText(err));
   } else {
      char path[VMDB_PATH_SIZE] = "";
      err = VIRI_ManageVM(qorHostServices, cfgPath, 0, nullptr, nullptr, path);
      if (err < 0) {
         QORIFSayManageFailed(cfgPath, err);
      } else if (err == 1) {
         Log_Warning("VIRI_ManageVM: VM %s already started\n", cfgPath);
         err = VMDB_E_EXISTS;
      } else {
         snprintf(link->managedPath, sizeof link->managedPath, "%s", path);
         if ((err = Vmdb_SetCurrentPath(link->ctx, link->managedPath)) < 0) {
            Log_Warning("VM path mismatch: %s\n", Vmdb_GetErrorText(err));
         }
      }
   }
   for (const QORIFReg &reg : kRegs) {
      if (err >= 0) {
         err = Vmdb_AddPathCallback(link->ctx, reg.path, reg.flags, reinterpret_cast<void *>(reg.fn));
      }
   }
   if (err < 0) {
      Log_Message("QORInterface_Alloc: fail\n");
      QORInterface_Free(link);
      return nullptr;
   }
   return link;
}

void
QORInterface_Free(QORInterface *link)
{
   if (link == nullptr) {
      return;
   }
   if (link->ctx != nullptr) {
      Vmdb_PollUnregister(link->ctx);
      for (const QORIFReg &reg : kRegs) {
         Vmdb_RemovePathCallback(link->ctx, reg.path, reinterpret_cast<void *>(reg.fn));
      }
      Vmdb_FreeCtx(link->ctx);
   }
   if (link->managedPath[0] != '\0' && qorHostServices != nullptr) {
      VIRI_RefreshVM(qorHostServices, link->managedPath);
   }
   free(link);
}

char *
QORInterface_GetPath(QORInterface *link)
{
   return Mem_StrdupOrDie(-1, link->managedPath, __FILE__, __LINE__);
}

int32_t
QORInterface_ReadProcessId(QORInterface *link)
{
   char text[12] = "";
   if (Vmdb_Get(link->ctx, "qor/pid", text, sizeof text) != VMDB_S_OK) {
      return 0;
   }
   int32_t pid = atoi(text);
   return pid > 0 ? pid : 0;
}

int32_t
QORInterface_GetProcessId(QORInterface *link)
{
   char text[12] = "";
   VmdbError err = Vmdb_Get(link->ctx, "qor/pid", text, sizeof text);
   if (err < 0) {
      Log_Warning("QORInterface_GetProcessId: failed: %s\n", Vmdb_GetErrorText(err));
      return 0;
   }
   /* Until the VM process publishes its id the node holds only its default. */
   int32_t pid = err == VMDB_S_OK ? atoi(text) : 0;
   if (pid <= 0) {
      Log_Warning("QORInterface_GetProcessId: failed to convert %s\n", text);
      return 0;
   }
   return pid;
}

bool
QORInterface_GetDirectKey(QORInterface *link, char *buffer, size_t size)
{
   return Vmdb_Get(link->ctx, "qor/cfgState/val/opt/kvmDirectKey", buffer,
                   static_cast<int32_t>(size)) >= 0;
}

bool
QORInterface_Has3D(QORInterface *link)
{
   bool on = false;
   if (Vmdb_Exists(link->ctx, "qor/cfgState/val/dev/#_svga") != VMDB_S_OK) {
      return false;
   }
   if (Vmdb_GetBool(link->ctx, "qor/cfgState/val/dev/#_svga/class/svga/accel3D", &on) < 0) {
      return false;
   }
   return on;
}

int
QORInterface_GetExecState(QORInterface *link)
{
   char *value = nullptr;
   if (Vmdb_GetAlloc(link->ctx, nullptr, "qor/execState/val", &value) < 0 || value == nullptr) {
      free(value);
      return QOR_EXEC_OTHER;
   }
   int state = QOR_EXEC_OTHER;
   if (strcmp(value, "poweredOff") == 0) {
      state = QOR_EXEC_POWERED_OFF;
   } else if (strcmp(value, "poweredOn") == 0) {
      state = QOR_EXEC_POWERED_ON;
   } else {
      Log_Warning("Bad value for execState: %s\n", value);
   }
   free(value);
   return state;
}

bool
QORInterface_GetVMArgs(QORInterface *link, const char **args, size_t slots)
{
   return link->argsCb != nullptr && link->argsCb(link, link->clientData, args, slots);
}

bool
SetVMExecState(QORInterface *link, int state)
{
   const char *value = nullptr;
   if (state == QOR_EXEC_POWERED_OFF) {
      value = "poweredOff";
   } else if (state == QOR_EXEC_POWERED_ON) {
      value = "poweredOn";
   } else {
      Log_Warning("Bad value for execState: %d\n", state);
   }
   return VmdbStateRequest_Write(link->ctx, "qor/execState", value,
                                 reinterpret_cast<void *>(&QORIFHandleStateChangeComplete),
                                 link->execRequest);
}
