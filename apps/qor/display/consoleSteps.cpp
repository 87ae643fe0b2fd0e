/*
 * consoleSteps.cpp --
 *
 *    The console's start and stop sequence (see consoleSteps.h).
 */
#include "qor/display/consoleSteps.h"
#include "qor/locks/lockName.h"

#include <cstdlib>
#include <string>

#include "log/log.h"
#include "qor/input/hostUi.h"
#include "qor/display/inputGlue.h"
#include "qor/input/mksVmdb.h"
#include "qor/input/mksInput.h"
#include "qor/locks/qorLocks.h"
#include "qor/ui/uiGlue.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "sync/userlock.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"
#include "vmdbpoll/onPoll.h"

namespace {

enum { CONSOLE_LOCK_RANK = 130 };

struct Console {
   UserRecMutex lock;
   bool lockReady = false;
   bool started = false;
   bool coreFlag = true;            // the core's console flag
   VmdbCtx *ctx = nullptr;
   VmdbPoll *poll = nullptr;
   bool mksStarted = false;
   bool ownInput = false;
   bool ownLock = false;            // the process-wide lock was enabled here           // the input core was started here, not by the module table
   bool glueStarted = false;
   bool viewWatched = false;        // "mks/view/val" followed
   std::string viewPath;
   const UiBackendOps *previousOps = nullptr;
   void (*trace)(const char *step) = nullptr;
};
Console con;

void
Trace(const char *step)
{
   if (con.trace != nullptr) {
      con.trace(step);
   }
}

void
ReleaseVmdb(void)
{
   MksVmdb_Detach();
   if (con.ctx != nullptr) {
      Vmdb_FreeCtx(con.ctx);
      con.ctx = nullptr;
   }
   if (con.poll != nullptr) {
      con.poll->ops->release(con.poll);
      con.poll = nullptr;
   }
}

/* The user interface's view: the window it offers the console (the last value set wins). */
void
OnView(void *, VmdbChange *changes)
{
   const char *value = nullptr;
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op == VMDB_OP_SET && c->path != nullptr) {
         value = c->value != nullptr ? c->value : "0";
      }
   }
   if (value != nullptr) {
      HostUI_ViewChanged(strtoll(value, nullptr, 10));
   }
}

/*
 * The host-services window step: the owner window is the view the user
 * interface offers now, and follows it from then on.
 */
bool
WatchView(void)
{
   char path[VMDB_PATH_SIZE];
   int rc = Vmdb_MakeAbsPath(VmVmdb_GetVmRoot(), CONSOLE_VIEW_NODE, path);
   if (rc >= 0) {
      rc = Vmdb_AddPathCallback(con.ctx, path, VMDB_CB_COLLECT, reinterpret_cast<void *>(OnView));
   }
   if (rc < 0) {
      Log_Message("Console: the user interface's view cannot be followed: %s (%d).\n",
                  Vmdb_GetErrorText(rc), rc);
      return false;
   }
   con.viewPath = path;
   con.viewWatched = true;
   int32_t view = 0;
   if (Vmdb_GetInt(con.ctx, path, &view) < 0) {
      view = 0;
   }
   HostUI_SetWindow(nullptr);
   if (view != 0) {
      Main_SetGlobalLock(true);
      HostUI_ViewChanged(view);
      Main_SetGlobalLock(false);
   }
   return true;
}

/* The user interface's window let go, and no longer followed. */
void
UnwatchView(void)
{
   if (con.viewWatched) {
      (void)Vmdb_RemovePathCallback(con.ctx, con.viewPath.c_str(), reinterpret_cast<void *>(OnView));
      con.viewWatched = false;
   }
   Main_SetGlobalLock(true);
   HostUI_ViewChanged(0);
   Main_SetGlobalLock(false);
   HostUI_SetWindow(nullptr);
}

}  // namespace

void
Console_RunLocked(void *clientData, void *value, VmdbChange *changes)
{
   Main_SetGlobalLock(true);
   VmVmdb_Trampoline(clientData, value, changes);
   Main_SetGlobalLock(false);
}

bool
Console_StartCore(void)
{
   if (!con.lockReady) {
      UserRecMutex_Init(&con.lock, CONSOLE_LOCK_RANK);
      QorLock_NameRec("console", &con.lock);
      con.lockReady = true;
   }
   con.started = true;
   /* The console's user interface is what makes the process-wide lock live. */
   con.ownLock = Main_GetGlobalLock() == nullptr;
   Main_EnableGlobalLock(true);
   Main_SetGlobalLock(true);
   Trace("inputCore");
   con.ownInput = !InputDisplay_IsRunning();
   bool ok = InputDisplay_Start();
   if (ok) {
      Trace("hostServices");
      ok = HostUI_Init();
   }
   Main_SetGlobalLock(false);
   return ok;
}

void
Console_StopCore(void)
{
   con.started = false;
   Trace("hostServices");
   HostUI_Exit();
   Trace("inputCore");
   if (con.ownInput) {
      InputDisplay_Stop();
      con.ownInput = false;
   }
   if (con.ownLock) {
      Main_EnableGlobalLock(false);
      con.ownLock = false;
   }
   Log_Message("Console: the host side is stopped.\n");
}

bool
Console_AttachVmdb(void)
{
   const char *step = "the subtree's path";
   char path[VMDB_PATH_SIZE];
   int rc = Vmdb_MakeAbsPath(VmVmdb_GetVmRoot(), CONSOLE_SUBTREE, path);
   if (rc >= 0) {
      step = "the context";
      rc = VmVmdb_AllocCtx(Console_RunLocked, nullptr, &con.ctx);
   }
   if (rc >= 0) {
      step = "the dispatcher";
      rc = Vmdb_SetCtxParam(con.ctx, VMDB_CTXPARAM_CALLBACK_FN,
                            reinterpret_cast<uintptr_t>(&Console_RunLocked));
   }
   if (rc >= 0) {
      step = "the poll object";
      const uint32_t classes[4] = {3, 0, 0, 0};
      con.poll = VmdbPoll_Alloc(classes);
      rc = con.poll == nullptr ? VMDB_E_NO_MEMORY : Vmdb_PollRegister(con.ctx, con.poll);
   }
   if (rc >= 0) {
      step = "the input subtree";
      VmdbCtx *own = VmVmdb_GetMainCtx();
      rc = own == nullptr ? VMDB_E_FAIL : MksVmdb_Attach(con.ctx, path, own);
   }
   if (rc < 0) {
      Log_Message("Console: %s cannot be attached: %s (%d).\n", step, Vmdb_GetErrorText(rc), rc);
      ReleaseVmdb();
      return false;
   }
   Trace("attach");
   return true;
}

bool
Console_Start(void)
{
   con.coreFlag = false;
   bool attached = Console_AttachVmdb();
   bool core = false;
   if (attached) {
      Trace("coreConsole");
      con.previousOps = UiGlue_SetBackend(HostUI_BackendOps());
      core = UiGlue_Start(false);
      con.glueStarted = core;
      if (core && Mks_GetUiKind() == MKS_UI_NONE) {
         Mks_SetUiKind(MKS_UI_WINDOWED);
      }
   }
   bool host = false;
   if (core) {
      Trace("hostServicesWindow");
      host = WatchView();
   }
   if (attached && core && host) {
      Trace("subtree");
      int rc = MksVmdb_Start();
      con.mksStarted = rc >= 0;
      if (rc < 0) {
         Log_Message("Console: the input subtree did not start: %s (%d).\n",
                     Vmdb_GetErrorText(rc), rc);
      }
   }
   return attached && core && host;
}

void
Console_Stop(void)
{
   Trace("hostServicesWindow");
   UnwatchView();
   if (con.glueStarted) {
      Trace("coreConsole");
      UiGlue_Stop();
      (void)UiGlue_SetBackend(con.previousOps);
      con.glueStarted = false;
      Mks_SetUiKind(MKS_UI_NONE);
   }
   if (con.mksStarted) {
      MksVmdb_Stop();
      con.mksStarted = false;
   }
   Trace("detach");
   ReleaseVmdb();
}

bool
Console_IsStarted(void)
{
   return con.started;
}

bool
Console_ModuleStart(void)
{
   if (!Console_StartCore() || !Console_Start()) {
      Log_Message("Console: the console's host side did not start; the machine runs without it.\n");
   }
   return true;
}

void
Console_ModuleStop(void)
{
   Console_Stop();
   if (con.started) {
      Console_StopCore();
   }
}

void
Console_SetTrace(void (*trace)(const char *step))
{
   con.trace = trace;
}
