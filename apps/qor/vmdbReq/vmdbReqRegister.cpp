/*
 * vmdbReqRegister.cpp --
 *
 *    The request handler table, its registration, and the small handlers
 *    (see vmdbReqRegister.h).
 */
#include "qor/vmdbReq/vmdbReqRegister.h"

#include "qor/cdromLock.h"
#include "qor/deviceRegistry/device.h"
#include "qor/disk/diskStream.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/tools/tools.h"
#include "qor/tools/toolsConst.h"
#include "qor/tools/toolsInstall.h"
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmdbReq/vmdbCmd.h"
#include "qor/vmdbReq/vmdbReqCfg.h"
#include "qor/vmdbReq/vmdbReqGuestOps.h"
#include "qor/vmdbReq/vmdbReqPower.h"
#include "qor/vmdbReq/vmdbReqReconfig.h"
#include "qor/vmdbReq/uiMsg.h"

#include "log/log.h"
#include "misc/panic.h"
#include "vmdb/vmdbCallback.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void
LogStep(const char *step, VmdbError rc)
{
   Log_Message("VMDBREQ: %s: %s (%d).\n", step, Vmdb_GetErrorText(rc), rc);
}

/* ---- the process's own operations ---- */

void
CoreLog(const char *what)
{
   Log_Message("VMDBREQ: %s.\n", what);
}

const VmdbReqCoreOps kProcessOps = {
   [] { Main_ApplyPriority(false); },
   [](bool on) { Log_Message("VMDBREQ: core option A %s.\n", on ? "on" : "off"); },
   [](bool on) { Log_Message("VMDBREQ: core option B %s.\n", on ? "on" : "off"); },
   [](int32_t value) { Log_Message("VMDBREQ: core option level %d.\n", value); },
   [] { CoreLog("core notified"); },
   [](int32_t index) { (void)Storage_EjectMedia(index); },
   Stream_PrefetchAll,
   Tools_SendShareList,
   [](const char *name) { (void)ToolsOption_Resend(name); },
   ToolsOption_Set,
   RollingTier_Sync,
};

const VmdbReqCoreOps *coreOps = &kProcessOps;

/* The counter's value this process wrote last: its own write coming back is not counted. */
int64_t counterWritten = INT64_MIN;

/* The table, in its order. Row 6 ("qor/cfgState/val") is the configuration watch. */
const VmdbReqRow kTable[] = {
   {VMDBREQ_PATH_TOOLS_INSTALL_NEW, 6, ToolsInstall_OnRequest},
   {VMDBREQ_PATH_USB_REFRESH, 6, VmdbReq_OnUsbListRefresh},
   {VMDBREQ_PATH_USB_OP, 6, VmdbReq_OnUsbCommand},
   {VMDBREQ_PATH_RAW_CFG_NEW, 6, VmdbReq_OnRawCfgStateRequest},
   {VMDBREQ_PATH_CFG_NEW, 6, VmdbReq_OnCfgStateRequest},
   {"qor/cfgState/val", 5, VmdbReq_OnCfgStateChanged},
   {VMDBREQ_PATH_REMDEV_NEW, 6, VmdbReq_OnRemDevRequest},
   {VMDBREQ_PATH_MEDIA_OP, 6, VmdbReq_OnMediaCommand},
   {VMDBREQ_PATH_GRAB_STATE, 5, VmdbReq_OnGrabStateChanged},
   {VMDBREQ_PATH_OPTION_A, 6, VmdbReq_OnCoreOptionA},
   {VMDBREQ_PATH_HOTPLUG_OP, 6, VmdbReq_OnHotPlugCommand},
   {VMDBREQ_PATH_OPTION_B, 6, VmdbReq_OnCoreOptionB},
   {VMDBREQ_PATH_OPTION_LEVEL, 6, VmdbReq_OnCoreOptionInt},
   {VMDBCMD_PATH_SNAPSHOT_OP, 6, VmdbReq_OnSnapshotCommand},
   {VMDBREQ_PATH_DISK_OP, 6, VmdbReq_OnDiskCommand},
   {VMDBREQ_PATH_PASSWORD_TOGGLE, 2, VmdbReq_OnPasswordChange},
   {VMDBREQ_PATH_POLICY_OP, 6, VmdbReq_OnPolicyCommand},
   {VMDBREQ_PATH_DISPLAY_OP, 6, VmdbReq_OnDisplayCommand},
   {VMDBREQ_PATH_GUEST_OP, 6, VmdbReq_OnGuestCommand},
   {VMDBREQ_PATH_TOOLS_REPORT, 5, VmdbReq_OnToolsReportOption},
   {VMDBREQ_PATH_TOOLS_OPTION_A, 6, VmdbReq_OnToolsOptionA},
   {VMDBREQ_PATH_TOOLS_OPTION_B, 6, VmdbReq_OnToolsOptionB},
   {VMDBREQ_PATH_TOOLS_BOOL, 6, VmdbReq_OnToolsBoolOption},
   {VMDBREQ_PATH_STREAM_PREFETCH, 6, VmdbReq_OnStorageOption},
   {VMDBREQ_PATH_CORE_NOTIFY, 5, VmdbReq_OnCoreNotify},
   {VMDBREQ_PATH_ROLLING_TIERS, 5, VmdbReq_OnRollingTiersChanged},
   {VMDBREQ_PATH_COUNTER, 0, VmdbReq_OnCounterChange},
};

void
Register(VmdbCtx *ctx, const VmdbReqRow &row)
{
   VmdbError rc = row.fn == VmdbReq_OnCfgStateChanged
                     ? VmdbReq_WatchCfgState(ctx)
                     : Vmdb_AddPathCallback(ctx, row.path, row.mask,
                                            reinterpret_cast<void *>(row.fn));
   if (rc < 0) {
      Panic("VMDBREQ: the callback on %s cannot be registered: %s\n", row.path,
            Vmdb_GetErrorText(rc));
   }
}

/* A configuration request that waited for the registration: written again, so that it fires. */
void
RegisterCfgRequest(VmdbCtx *ctx, const VmdbReqRow &row)
{
   char *waiting = nullptr;
   VmdbError rc = Vmdb_GetAlloc(ctx, nullptr, row.path, &waiting);
   if (rc >= 0 && waiting != nullptr && waiting[0] != '\0') {
      rc = Vmdb_Unset(ctx, row.path);
      if (rc >= 0) {
         Register(ctx, row);
         rc = Vmdb_Set(ctx, row.path, waiting);
      }
      if (rc < 0) {
         Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
      }
   } else if (rc < 0) {
      Panic("NOT_IMPLEMENTED %s:%d\n", __FILE__, __LINE__);
   } else {
      Register(ctx, row);
   }
   free(waiting);
}

/* Runs fn on a context of the machine subtree; a failed step is logged with its text. */
template <typename Fn>
void
WithCtx(const char *what, Fn fn)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc >= 0) {
      rc = fn(ctx);
   }
   if (rc < 0) {
      LogStep(what, rc);
   }
   Vmdb_FreeCtx(ctx);
}

/* The new values of the set entries of changes. */
template <typename Fn>
void
ForEachSet(VmdbChange *changes, Fn fn)
{
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op == VMDB_OP_SET) {
         fn(c);
      }
   }
}

VmdbError
ReadBool(VmdbCtx *ctx, const char *path, bool *value)
{
   *value = false;
   return Vmdb_GetBool(ctx, path, value);
}

/* One rolling tier element (ctx at the element): its record, the texts new strings. */
VmdbError
ReadTier(VmdbCtx *ctx, SnapshotRollingTier *t)
{
   int32_t uid = 0, interval = 0, baseTier = 0, baseTierInterval = 0, maximum = 0, flags = 0;
   VmdbError rc = Vmdb_GetInt(ctx, "uid", &uid);
   if (rc >= 0) {
      rc = Vmdb_GetInt(ctx, "interval", &interval);
   }
   if (rc >= 0) {
      rc = Vmdb_GetInt(ctx, "baseTier", &baseTier);
   }
   if (rc >= 0) {
      rc = Vmdb_GetInt(ctx, "baseTierInterval", &baseTierInterval);
   }
   if (rc >= 0) {
      rc = Vmdb_GetInt(ctx, "maximum", &maximum);
   }
   if (rc >= 0) {
      rc = Vmdb_GetInt(ctx, "clientFlags", &flags);
   }
   if (rc >= 0) {
      rc = ReadBool(ctx, "recording", &t->recording);
   }
   if (rc >= 0) {
      rc = ReadBool(ctx, "replaying", &t->replaying);
   }
   if (rc >= 0) {
      rc = ReadBool(ctx, "live", &t->live);
   }
   if (rc >= 0) {
      rc = Vmdb_GetAlloc(ctx, nullptr, "displayName", &t->displayName);
   }
   if (rc >= 0) {
      rc = Vmdb_GetAlloc(ctx, nullptr, "description", &t->description);
   }
   t->uid = (uint32_t)uid;
   t->interval = interval;
   t->baseTier = (uint32_t)baseTier;
   t->baseTierInterval = baseTierInterval;
   t->maximum = maximum;
   t->clientFlags = (uint32_t)flags;
   return rc;
}

/* Walks the elements of the array pattern (ctx's current path kept), fn at each. */
template <typename Fn>
VmdbError
ForEachElement(VmdbCtx *ctx, const char *pattern, Fn fn)
{
   char base[VMDB_PATH_SIZE];
   VmdbError rc = Vmdb_GetCurrentPath(ctx, base);
   char element[VMDB_PATH_SIZE];
   if (rc >= 0) {
      rc = Vmdb_GetNextSibling(ctx, pattern, element);
   }
   while (rc == VMDB_S_OK) {
      char abs[VMDB_PATH_SIZE];
      rc = Vmdb_GetAbsPath(ctx, element, abs);
      if (rc >= 0) {
         rc = Vmdb_SetCurrentPath(ctx, abs);
      }
      if (rc >= 0) {
         rc = fn(abs);
      }
      VmdbError back = Vmdb_SetCurrentPath(ctx, base);
      if (rc >= 0) {
         rc = back < 0 ? back : Vmdb_GetNextSibling(ctx, element, element);
      }
   }
   return rc < 0 ? rc : VMDB_S_OK;
}

}  // namespace

const VmdbReqCoreOps *
VmdbReq_SetCoreOps(const VmdbReqCoreOps *ops)
{
   const VmdbReqCoreOps *old = coreOps;
   coreOps = ops != nullptr ? ops : &kProcessOps;
   return old;
}

const VmdbReqRow *
VmdbReq_GetTable(size_t *count)
{
   *count = sizeof kTable / sizeof kTable[0];
   return kTable;
}

VmdbError
VmdbReq_RegisterAll(VmdbCtx *ctx)
{
   VmdbError rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
   if (rc < 0) {
      Panic("VMDBREQ: the request handlers cannot be registered: %s\n", Vmdb_GetErrorText(rc));
   }
   for (const VmdbReqRow &row : kTable) {
      if (row.fn == VmdbReq_OnToolsReportOption) {
         VmdbReq_ClearStun();
      }
      if (row.fn == VmdbReq_OnCfgStateRequest) {
         RegisterCfgRequest(ctx, row);
         continue;
      }
      Register(ctx, row);
      if (row.fn == VmdbReq_OnUsbListRefresh) {
         bool refresh = false;
         if (Vmdb_GetBool(ctx, row.path, &refresh) >= 0 && refresh) {
            VmdbReq_OnUsbListRefresh(nullptr, nullptr);
         }
      }
   }
   return VMDB_S_OK;
}

VmdbError
VmdbReq_UnregisterAll(VmdbCtx *ctx)
{
   VmdbError rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
   for (const VmdbReqRow &row : kTable) {
      if (rc < 0) {
         break;
      }
      if (row.fn == VmdbReq_OnCfgStateChanged) {
         VmdbReq_UnwatchCfgState();
         continue;
      }
      rc = Vmdb_RemovePathCallback(ctx, row.path, reinterpret_cast<void *>(row.fn));
   }
   if (rc < 0) {
      Panic("VMDBREQ: the request handlers cannot be removed: %s\n", Vmdb_GetErrorText(rc));
   }
   return VMDB_S_OK;
}

bool
VmdbReq_RegisterRequestCallbacks(void)
{
   VmdbCtx *ctx = VmVmdb_GetMainCtx();
   if (ctx != nullptr) {
      (void)VmdbReq_RegisterPowerCallbacks(ctx);
      (void)VmdbReq_RegisterAll(ctx);
   }
   return true;
}

void
VmdbReq_UnregisterRequestCallbacks(void)
{
   VmdbCtx *ctx = VmVmdb_GetMainCtx();
   if (ctx != nullptr) {
      (void)VmdbReq_UnregisterAll(ctx);
      VmdbReq_UnregisterPowerCallbacks(ctx);
   }
}

namespace {

void
HostAttached(void)
{
   (void)UiMsg_Install();
}

const VmVmdbLinkOps kLinkOps = {HostAttached, UiMsg_Uninstall, VmdbReq_PublishCfgState,
                                 VmdbReq_AnswerCommandAt};

/* ---- what the link reads of the running machine ---- */

bool
MachineRunning(void)
{
   VMMain *vm = Main_GetVMMain();
   return vm != nullptr && vm->runState == MAIN_RUN_RUNNING;
}

void
ForEachMachineDevice(VmVmdbDeviceFn fn, void *data)
{
   for (DeviceDesc *d = Device_First(); d != nullptr; d = d->rt->next) {
      if (d->connect == nullptr || d->rt->removalState == DEVICE_REMOVED) {
         continue;
      }
      fn(d->name, Device_IsConnected(d), data);
   }
}

const VmVmdbMachineOps kMachineOps = {Main_GetStateSlot, MachineRunning, Main_HostConnectionLost,
                                      ForEachMachineDevice};

}  // namespace

void
VmdbReq_InstallLinkOps(void)
{
   (void)VmVmdb_SetLinkOps(&kLinkOps);
   (void)VmVmdb_SetMachineOps(&kMachineOps);
}

VmdbError
VmdbReq_RegisterSecondary(VmdbCtx *ctx)
{
   VmdbError rc = Vmdb_AddPathCallback(ctx, "/db/connection/", VMDB_CB_SUBTREE,
                                       reinterpret_cast<void *>(&VmdbReq_OnConnectionChange));
   if (rc < 0) {
      Panic("VMDBREQ: the connection callback cannot be registered: %s\n",
            Vmdb_GetErrorText(rc));
   }
   return rc;
}

void
VmdbReq_AnswerAll(VmdbChange *changes, VmdbError status)
{
   ForEachSet(changes, [status](VmdbChange *c) {
      Log_Message("VMDBREQ: command %s = %s is not served.\n", c->path,
                  c->value != nullptr ? c->value : "");
      VmdbReq_AnswerCommandAt(c->path, status, nullptr);
   });
}

/* ---- the small handlers ---- */

void
VmdbReq_OnGrabStateChanged(void *, VmdbChange *)
{
   coreOps->applyGrabPriority();
}

void
VmdbReq_OnMediaCommand(void *, VmdbChange *changes)
{
   ForEachSet(changes, [](VmdbChange *c) {
      if (c->value == nullptr || strcmp(c->value, VMDBREQ_OP_EJECT) != 0) {
         return;
      }
      int32_t index = 0;
      VmdbError rc = VMDB_S_OK;
      WithCtx("the eject command", [&](VmdbCtx *ctx) {
         rc = Vmdb_SetCurrentPath(ctx, c->path);
         if (rc >= 0) {
            rc = Vmdb_GetInt(ctx, VMDBREQ_OP_EJECT "/in/index", &index);
         }
         return rc;
      });
      if (rc >= 0) {
         coreOps->ejectMedia(index);
      }
      VmdbReq_AnswerCommandAt(c->path, rc, nullptr);
   });
}

void
VmdbReq_OnCoreOptionA(void *, VmdbChange *changes)
{
   ForEachSet(changes, [](VmdbChange *c) {
      coreOps->optionA(c->value != nullptr && atoi(c->value) != 0);
   });
}

void
VmdbReq_OnCoreOptionB(void *, VmdbChange *changes)
{
   ForEachSet(changes, [](VmdbChange *c) {
      coreOps->optionB(c->value != nullptr && atoi(c->value) != 0);
   });
}

void
VmdbReq_OnCoreOptionInt(void *, VmdbChange *changes)
{
   ForEachSet(changes, [](VmdbChange *c) {
      coreOps->optionLevel(c->value != nullptr ? atoi(c->value) : 0);
   });
}

void
VmdbReq_OnCoreNotify(void *, VmdbChange *)
{
   coreOps->notify();
}

void
VmdbReq_OnToolsReportOption(void *, VmdbChange *)
{
   coreOps->sendShareList();
}

void
VmdbReq_OnToolsOptionA(void *, VmdbChange *)
{
   coreOps->resendToolsOption(TOOLS_OPTION_SYNC_TIME);
}

void
VmdbReq_OnToolsOptionB(void *, VmdbChange *)
{
   coreOps->resendToolsOption(TOOLS_OPTION_COPY_PASTE);
}

void
VmdbReq_OnToolsBoolOption(void *, VmdbChange *)
{
   WithCtx("the tools option", [](VmdbCtx *ctx) {
      bool value = false;
      VmdbError rc = Vmdb_GetBool(ctx, VMDBREQ_PATH_TOOLS_BOOL, &value);
      if (rc >= 0) {
         coreOps->setToolsOption(TOOLS_OPTION_AUTOLOGON, value ? "1" : "0");
      }
      return rc;
   });
}

void
VmdbReq_OnStorageOption(void *, VmdbChange *)
{
   WithCtx("the prefetch option", [](VmdbCtx *ctx) {
      bool value = false;
      VmdbError rc = Vmdb_GetBool(ctx, VMDBREQ_PATH_STREAM_PREFETCH, &value);
      if (rc >= 0) {
         coreOps->streamPrefetch(value);
      }
      return rc;
   });
}

void
VmdbReq_OnRollingTiersChanged(void *, VmdbChange *)
{
   WithCtx("the rolling tier list", [](VmdbCtx *ctx) {
      int32_t count = 0;
      std::vector<SnapshotRollingTier> tiers;
      VmdbError rc = Vmdb_GetInt(ctx, VMDBREQ_PATH_ROLLING_COUNT, &count);
      if (rc >= 0) {
         rc = ForEachElement(ctx, VMDBREQ_PATH_ROLLING_TIERS "/#", [&](const char *) {
            tiers.emplace_back();
            return ReadTier(ctx, &tiers.back());
         });
      }
      if (rc >= 0) {
         int n = count < (int32_t)tiers.size() ? count : (int)tiers.size();
         coreOps->syncRollingTiers(n, tiers.data());
      }
      for (SnapshotRollingTier &t : tiers) {
         free(t.displayName);
         free(t.description);
      }
      return rc;
   });
}

void
VmdbReq_OnCounterChange(void *, VmdbChange *)
{
   WithCtx("the change counter", [](VmdbCtx *ctx) {
      int32_t value = 0;
      VmdbError rc = Vmdb_GetInt(ctx, VMDBREQ_PATH_COUNTER, &value);
      if (rc < 0 || value == counterWritten) {
         return rc;
      }
      int32_t next = value + 1 == 0 ? 1 : value + 1;
      counterWritten = next;
      rc = Vmdb_SetInt(ctx, VMDBREQ_PATH_COUNTER, next);
      Log_Message("VMDBREQ: change counter %d.\n", next);
      return rc;
   });
}

void
VmdbReq_OnConnectionChange(void *, VmdbChange *)
{
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtxAtPath(nullptr, nullptr, "/db/connection/", &ctx);
   std::vector<std::string> gone;
   if (rc >= 0) {
      rc = ForEachElement(ctx, "#", [&](const char *element) {
         int32_t lastError = 0;
         VmdbError r = Vmdb_GetInt(ctx, "lastError", &lastError);
         if (r >= 0 && lastError < 0) {
            gone.push_back(element);
         }
         return r;
      });
   }
   for (const std::string &element : gone) {
      if (rc >= 0) {
         rc = Vmdb_Unset(ctx, element.c_str());
         Log_Message("VMDBREQ: the record of the dead connection %s is unset.\n",
                     element.c_str());
      }
   }
   if (rc < 0) {
      LogStep("the connection records", rc);
   }
   Vmdb_FreeCtx(ctx);
}

/* ---- the least forms ---- */

