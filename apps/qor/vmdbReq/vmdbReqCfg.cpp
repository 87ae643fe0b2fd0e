/*
 * vmdbReqCfg.cpp --
 *
 *    Configuration state requests and the configuration's publication
 *    (see vmdbReqCfg.h).
 */
#include "qor/vmdbReq/vmdbReqCfg.h"

#include "qor/hwVersion/virtualHw.h"
#include "qor/rux/ruxListener.h"
#include "qor/configCheck/configCheck.h"
#include "qor/tools/tools.h"
#include "qor/tools/toolsConst.h"
#include "qor/vmdbReqBase/vmdbReqBase.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbEndpoints.h"
#include "qor/vmdbReq/vmdbReqPower.h"
#include "qor/vmdbReq/vmdbReqReconfig.h"

#include "config/config.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "string/str.h"
#include "undopoint/undopoint.h"
#include "user/msg.h"
#include "vmcfg/vmcfgTranslate.h"
#include "vmdb/vmdbCallback.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kCfgVal[] = "qor/cfgState/val";
const char kCfgPath[] = "cfgPath";
const char kCfgStateDir[] = "qor/cfgState/";
const char kRawCfgStateDir[] = "qor/rawCfgState/";
/* The request element's nodes. */
const char kReqGeneration[] = "val/generationNo";
const char kReqVal[] = "val";
const char kCurrentGeneration[] = "../../val/generationNo";
/* The request's boolean that the guest tools' time synchronisation mirrors. */
const char kReqToolsSyncTime[] = "val/toolsSyncTime";

const char kCfgVersionSetting[] = "config.version";
/* From this configuration version on, snapshots stand where undo points stood. */
const int32_t kSnapshotCfgVersion = 8;
const char kPowerOffActionSetting[] = "snapshot.action";
const char kAutoRevertAction[] = "autoRevert";
const char kHwVersionSetting[] = "virtualHW.version";

#define CFG_MSG_CHECK_FAILED \
   "@&!*@*@(msg.cfgState.checkFailed)The configuration change was refused by the " \
   "configuration rules."

uint32_t cfgWriteCount;
VmdbCtx *watchCtx;   /* the context VmdbReq_OnCfgStateChanged is registered on */
/*
 * Set by a publication that translated the configuration into the tree
 * whole and mirrored its entries.
 */
bool cfgTreePublished;
/*
 * Set for the publication of a request whose time-synchronisation step
 * has just published the configuration's entries as they now are: with
 * no change to the configuration in between, the publication need not
 * publish them again.
 */
bool cfgExtraCurrent;

void
LogStep(const char *step, VmdbError rc)
{
   Log_Message("VMDBREQ: %s: %s (%d).\n", step, Vmdb_GetErrorText(rc), rc);
}

/* The versions the translation runs with: the published ones, as the peers saw them. */
struct Versions {
   int32_t cfg = 1;
   int32_t hw = 1;
};

VmdbError
ReadVersions(VmdbCtx *ctx, Versions *v)
{
   VmdbError rc = Vmdb_GetInt(ctx, VMDBREQ_PATH_CFG_VERSION, &v->cfg);
   if (rc >= 0) {
      rc = Vmdb_GetInt(ctx, VMDBREQ_PATH_HW_VERSION, &v->hw);
   }
   return rc;
}

/* Raises the generation to one above the current one. */
VmdbError
SetNextGeneration(VmdbCtx *ctx)
{
   int32_t current = 0;
   VmdbError rc = Vmdb_GetInt(ctx, VMDBREQ_PATH_CFG_GENERATION, &current);
   return rc < 0 ? rc : Vmdb_SetInt(ctx, VMDBREQ_PATH_CFG_GENERATION, current + 1);
}

/*
 * The generation a request's answer writes, at the machine root of ctx:
 * one above the current one (next), or value.
 */
struct GenerationWrite {
   VmdbCtx *ctx;
   bool next;
   int32_t value;
};

VmdbError PublishCfgState(bool translate, const GenerationWrite *generation);

/*
 * What follows a configuration change made from VMDB: counted, published,
 * written. True when the publication translated the configuration into
 * the tree and mirrored its entries: the file's write changes no entry,
 * so the tree holds the configuration as it now is and the request's
 * publication that follows need not translate or mirror it again.
 */
bool
ConfigWritten(void)
{
   cfgWriteCount++;
   cfgTreePublished = false;
   VmVmdb_PublishConfig();
   cfgExtraCurrent = false;
   bool published = cfgTreePublished;
   if (!Config_Save()) {
      Log_Warning("VMDBREQ: the configuration file cannot be written.\n");
   }
   Log_Message("VMDBREQ: configuration written (%u writes from VMDB).\n", cfgWriteCount);
   return published;
}

/*
 * Runs translate with the configuration's writes going to the staging
 * layer (booleans a hot-plug plan changes kept as they were), which
 * the configuration rules then judge: committed, or
 * discarded whole on a refusal (-1, the user told) or a failed step.
 */
template <typename Translate>
VmdbError
Staged(const ReconfigPlan *plan, Translate translate)
{
   VmCfgDictOps ops;
   if (plan != nullptr) {
      VmdbReq_InitReconfigCfgOps(&ops, plan);
   } else {
      VmdbReq_InitCfgOps(&ops);
   }
   Config_BeginStaging();
   VmdbError rc = translate(&ops);
   if (rc >= 0 && !Config_CheckEntries()) {
      Msg_PostFmt(3, CFG_MSG_CHECK_FAILED);
      rc = VMDB_E_FAIL;
   }
   if (rc >= 0) {
      Config_CommitStaging();
   } else {
      Config_AbortStaging();
   }
   return rc;
}

/*
 * The request's time-synchronisation choice handed on to the guest tools'
 * option of that name, which every announced guest listener hears; a
 * request without it changes nothing there.
 */
void
MirrorToolsOption(VmdbCtx *ctx, const char *request)
{
   std::string node = std::string(request) + (request[strlen(request) - 1] == '/' ? "" : "/") +
                      kReqToolsSyncTime;
   bool on = false;
   VmdbError rc = Vmdb_GetBool(ctx, node.c_str(), &on);
   if (rc < 0) {
      LogStep("the request's time synchronisation", rc);
      return;
   }
   ToolsOption_Set(TOOLS_OPTION_SYNC_TIME, on ? "1" : "0");
}

/*
 * A request named by the "new" node of stateDir: taken as the pending
 * request, handled by body (ctx at the element, its absolute path) and
 * answered with body's status.
 */
template <typename Body>
void
RunRequest(const char *stateDir, VmdbChange *changes, const char *what, Body body)
{
   char newPath[VMDB_PATH_SIZE];
   std::string newNode = std::string(stateDir) + "new/";
   if (Vmdb_MakeAbsPath(VmVmdb_GetVmRoot(), newNode.c_str(), newPath) < 0) {
      return;
   }
   char request[VMDB_PATH_SIZE];
   const char *value = nullptr;
   for (VmdbChange *c = changes; c != nullptr && value == nullptr; c = c->next) {
      if (c->op == VMDB_OP_SET && c->value != nullptr && c->value[0] != '\0') {
         value = c->value;
      }
   }
   if (value == nullptr || !VmVmdb_ResolveStateRequest(newPath, value, request)) {
      return;
   }
   char path[VMDB_PATH_SIZE];
   VmdbCtx *ctx = nullptr;
   if (VmVmdb_BeginRequest(1, request, 1, path, &ctx) != 0) {
      return;
   }
   VmdbError rc = body(ctx, path);
   if (rc < 0) {
      LogStep(what, rc);
   }
   Vmdb_FreeCtx(ctx);
   (void)VmVmdb_FinishRequest(path, rc, rc >= 0);
}

}  // namespace

uint32_t
VmdbReq_GetCfgWriteCount(void)
{
   return cfgWriteCount;
}

VmdbError
VmdbReq_WatchCfgState(VmdbCtx *ctx)
{
   watchCtx = ctx;
   char path[VMDB_PATH_SIZE];
   VmdbError rc = Vmdb_MakeAbsPath(VmVmdb_GetVmRoot(), kCfgVal, path);
   return rc < 0 ? rc
                 : Vmdb_AddPathCallback(ctx, path, VMDB_CB_SUBTREE | VMDB_CB_DEFERRABLE,
                                        reinterpret_cast<void *>(&VmdbReq_OnCfgStateChanged));
}

void
VmdbReq_UnwatchCfgState(void)
{
   if (watchCtx == nullptr) {
      return;
   }
   char path[VMDB_PATH_SIZE];
   if (Vmdb_MakeAbsPath(VmVmdb_GetVmRoot(), kCfgVal, path) >= 0) {
      (void)Vmdb_RemovePathCallback(watchCtx, path,
                                    reinterpret_cast<void *>(&VmdbReq_OnCfgStateChanged));
   }
   watchCtx = nullptr;
}

void
VmdbReq_OnCfgStateChanged(void *, VmdbChange *)
{
   VmCfgDictOps ops;
   VmdbReq_InitCfgOps(&ops);
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   Versions v;
   if (rc >= 0) {
      rc = ReadVersions(ctx, &v);
   }
   uint8_t changed = 0;
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, kCfgVal);
   }
   if (rc >= 0) {
      rc = VmdbVmCfgUtil_Translate(ctx, &ops, (uint32_t)v.cfg, (uint32_t)v.hw, &changed);
   }
   if (rc >= 0 && changed != 0) {
      ConfigWritten();
      rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
      if (rc >= 0) {
         rc = SetNextGeneration(ctx);
      }
   }
   if (rc < 0) {
      LogStep("the configuration written in VMDB", rc);
   }
   Vmdb_FreeCtx(ctx);
}

void
VmdbReq_OnCfgStateRequest(void *, VmdbChange *changes)
{
   RunRequest(kCfgStateDir, changes, "the configuration request", [](VmdbCtx *ctx,
                                                                      const char *path) {
      int32_t wanted = 0;
      int32_t current = 0;
      VmdbError rc = Vmdb_GetInt(ctx, kReqGeneration, &wanted);
      if (rc >= 0) {
         rc = Vmdb_GetInt(ctx, kCurrentGeneration, &current);
      }
      if (rc >= 0 && wanted != -1 && wanted != current) {
         Log_Warning("VMDBREQ: configuration request %s of generation %d, now %d: stale.\n",
                     path, wanted, current);
         return (VmdbError)VMDB_E_STALE;
      }
      Versions v;
      char *name = nullptr;
      if (rc >= 0) {
         rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
      }
      if (rc >= 0) {
         rc = ReadVersions(ctx, &v);
      }
      if (rc >= 0) {
         rc = Vmdb_GetAlloc(ctx, nullptr, VMDBREQ_PATH_CFG_NAME, &name);
      }
      if (rc >= 0) {
         rc = Vmdb_SetCurrentPath(ctx, path);
      }
      if (rc >= 0) {
         rc = Vmdb_SetCurrentPath(ctx, kReqVal);
      }
      /* What reaches the running machine at once becomes a hot-plug plan. */
      ReconfigPlan *plan = nullptr;
      char val[VMDB_PATH_SIZE];
      if (rc >= 0) {
         rc = Vmdb_GetCurrentPath(ctx, val);
      }
      if (rc >= 0) {
         rc = VmdbReq_ComputeReconfig(val, ctx, &plan);
      }
      /* Removable devices the request turns off go before the change, those it turns on after. */
      uint32_t adapters = 0;
      ReconfigBackings backings;
      if (rc >= 0) {
         rc = VmdbReq_ApplyDeviceConnections(ctx, path, RECONFIG_PASS_DISCONNECT, &adapters,
                                             &backings);
      }
      uint8_t changed = 0;
      if (rc >= 0) {
         rc = Staged(plan, [&](const VmCfgDictOps *ops) {
            return VmdbVmCfgUtil_Translate(ctx, ops, (uint32_t)v.cfg, (uint32_t)v.hw, &changed);
         });
      }
      if (rc < 0) {
         /* Refused or failed: what the disconnect pass took down comes back. */
         VmdbReq_UndoDisconnects(&backings);
      }
      /* Committed: a failed connection is the answer, but the change stands and is written. */
      VmdbError connected = VMDB_S_OK;
      bool extraCurrent = false;
      if (rc >= 0) {
         connected = VmdbReq_ApplyDeviceConnections(ctx, path, RECONFIG_PASS_CONNECT, &adapters,
                                                    &backings);
         VmdbReq_ArmConnectionRetry(adapters);
         /* The option's setter publishes the configuration's entries once the file holds them. */
         uint32_t extras = VmdbReq_GetCfgExtraCount();
         MirrorToolsOption(ctx, path);
         extraCurrent = VmdbReq_GetCfgExtraCount() != extras;
      }
      if (rc >= 0 && changed != 0) {
         /*
          * One above the current generation, whatever the request named ("any"
          * included): a generation never goes back, so a stale one cannot match again.
          */
         const GenerationWrite next = {ctx, false, current + 1};
         cfgExtraCurrent = extraCurrent;
         rc = PublishCfgState(!ConfigWritten(), &next);
         char *now = nullptr;
         if (rc >= 0 && Vmdb_GetAlloc(ctx, nullptr, VMDBREQ_PATH_CFG_NAME, &now) >= 0 &&
             strcmp(now != nullptr ? now : "", name != nullptr ? name : "") != 0) {
            /* The host's list of running machines shows the new name. */
            Log_Message("VMDBREQ: the machine is now called \"%s\".\n",
                        now != nullptr ? now : "");
            char *file = Config_GetFileNameCopy();
            if (file != nullptr) {
               (void)HostReg_AddRunningVm(file);
            }
            free(file);
         }
         free(now);
      }
      free(name);
      if (rc >= 0 && connected < 0) {
         rc = connected;
      }
      if (plan != nullptr && rc >= 0) {
         /* Carried out once the request has been answered. */
         if (Poll_AddEventCallback(VmdbReq_ApplyReconfig, plan, false, 0, nullptr) != 0) {
            Log_Warning("VMDBREQ: the hot-plug plan cannot be scheduled.\n");
            VmdbReq_FreeReconfig(plan);
         }
      } else if (plan != nullptr) {
         VmdbReq_FreeReconfig(plan);
      }
      return rc;
   });
}

void
VmdbReq_OnRawCfgStateRequest(void *, VmdbChange *changes)
{
   RunRequest(kRawCfgStateDir, changes, "the raw configuration request", [](VmdbCtx *ctx,
                                                                            const char *) {
      VmdbError rc = Vmdb_SetCurrentPath(ctx, kReqVal);
      if (rc >= 0) {
         /* Published only once the rules took it: a refused change never shows in the tree. */
         rc = Staged(nullptr, [&](const VmCfgDictOps *ops) {
            uint8_t changed = 0;
            return VmCfg_RawEntriesToDict(ctx, ops, &changed);
         });
      }
      if (rc >= 0) {
         const GenerationWrite next = {ctx, true, 0};
         rc = PublishCfgState(!ConfigWritten(), &next);
      }
      return rc;
   });
}

VmdbError
VmdbReq_PublishCfgState(void)
{
   return PublishCfgState(true, nullptr);
}

namespace {

/*
 * The configuration's publication; without translate the tree is taken
 * to hold the configuration's translation and its mirrored entries
 * already, and only the versions and the publication's count are
 * written. A
 * request's generation, when given, follows them before
 * VmdbReq_OnCfgStateChanged is back: no translation reads it, so the
 * callback would only translate back the tree just published.
 */
VmdbError
PublishCfgState(bool translate, const GenerationWrite *generation)
{
   int32_t hw = Config_GetLong(1, "%s", kHwVersionSetting);
   char *cfgText = Config_GetString("1", "%s", kCfgVersionSetting);
   int32_t cfg = cfgText != nullptr ? atoi(cfgText) : 1;
   /* The publication is no change made by a peer: it must not come back as one. */
   VmdbCtx *watching = watchCtx;
   VmdbReq_UnwatchCfgState();
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc >= 0) {
      rc = Vmdb_BeginTransaction(ctx);
      if (rc >= 0) {
         rc = Vmdb_SetInt(ctx, VMDBREQ_PATH_CFG_VERSION, cfg);
         if (rc >= 0) {
            rc = Vmdb_SetInt(ctx, VMDBREQ_PATH_HW_VERSION, hw);
         }
         int32_t updates = 0;
         if (rc >= 0) {
            rc = Vmdb_GetInt(ctx, VMDBREQ_PATH_CFG_UPDATE_COUNT, &updates);
         }
         char *cfgPath = nullptr;
         if (rc >= 0) {
            rc = Vmdb_GetAlloc(ctx, nullptr, kCfgPath, &cfgPath);
         }
         if (rc >= 0 && translate) {
            rc = Vmdb_SetCurrentPath(ctx, kCfgVal);
            if (rc >= 0) {
               VmCfgDictOps ops;
               VmdbReq_InitCfgOps(&ops);
               rc = VmdbVmCfgUtil_TranslateToTree(ctx, cfgPath, &ops, (uint32_t)cfg,
                                                  (uint32_t)hw);
            }
            if (rc >= 0) {
               rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
            }
         }
         if (rc >= 0) {
            rc = Vmdb_SetInt(ctx, VMDBREQ_PATH_CFG_UPDATE_COUNT, updates + 1);
         }
         free(cfgPath);
         VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
         rc = rc >= 0 ? end : rc;
      }
   }
   if (rc < 0) {
      LogStep("the configuration's publication", rc);
   }
   Vmdb_FreeCtx(ctx);
   free(cfgText);
   if (rc >= 0 && translate && !cfgExtraCurrent) {
      rc = VmdbReq_PublishCfgExtra();
   }
   cfgExtraCurrent = false;
   cfgTreePublished = translate && rc >= 0;
   if (rc >= 0 && generation != nullptr) {
      rc = Vmdb_SetCurrentPath(generation->ctx, VmVmdb_GetVmRoot());
      if (rc >= 0) {
         rc = generation->next ? SetNextGeneration(generation->ctx)
                               : Vmdb_SetInt(generation->ctx, VMDBREQ_PATH_CFG_GENERATION,
                                             generation->value);
      }
   }
   if (watching != nullptr) {
      VmdbError w = VmdbReq_WatchCfgState(watching);
      if (w < 0) {
         LogStep("the configuration's watch", w);
      }
   }
   return rc;
}

}  // namespace

void
VmdbReq_OnUpgradeJobRun(void *, VmdbChange *changes)
{
   bool ran = false;
   for (VmdbChange *c = changes; c != nullptr; c = c->next) {
      if (c->op != VMDB_OP_SET || c->value == nullptr || strcmp(c->value, "1") != 0) {
         continue;
      }
      std::string run = c->path;
      if (run.empty() || run.back() != '/') {
         run += "/";
      }
      char job[VMDB_PATH_SIZE];
      if (Vmdb_MakeAbsPath(run.c_str(), "..", job) < 0) {
         continue;
      }
      ran = true;
      bool canceled = false;
      bool upgraded = HwUpgrade_Run(true, &canceled);
      Log_Message("VMDBREQ: upgrade job %s: %s.\n", job,
                  canceled ? "canceled" : upgraded ? "upgraded" : "not upgraded");
      (void)VmdbReq_PublishCfgState();
      VmdbCtx *ctx = nullptr;
      VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
      if (rc >= 0) {
         rc = Vmdb_SetCurrentPath(ctx, job);
      }
      if (rc >= 0) {
         rc = Vmdb_BeginTransaction(ctx);
         if (rc >= 0) {
            rc = Vmdb_Unset(ctx, "run");
            if (rc >= 0) {
               rc = Vmdb_Set(ctx, "status", canceled ? "canceled" : upgraded ? "done" : "error");
            }
            VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
            rc = rc >= 0 ? end : rc;
         }
      }
      if (rc < 0) {
         LogStep("the upgrade job's answer", rc);
      }
      Vmdb_FreeCtx(ctx);
   }
   if (ran) {
      VmdbReq_NoteUpgradeJobRan();
   }
}

VmdbError
VmdbReq_ReadUndopointInfo(int **points, int *count, UndopointStatus *status)
{
   *points = nullptr;
   *count = 0;
   char *file = Config_GetFileNameCopy();
   UndopointInfo *info = file != nullptr ? Undopoint_Init(file, Config_GetKeyRing()) : nullptr;
   free(file);
   bool ok = info != nullptr && Undopoint_List(info, points, count);
   if (ok) {
      Undopoint_GetInfo(info, status);
   } else {
      Log_Message("VMDBREQ: the undo points cannot be read.\n");
      free(*points);
      *points = nullptr;
      *count = 0;
   }
   Undopoint_Free(info);
   return ok ? VMDB_S_OK : VMDB_E_FAIL;
}

VmdbError
VmdbReq_PublishUndopoints(void)
{
   char *cfgText = Config_GetString("1", "%s", kCfgVersionSetting);
   int32_t version = cfgText != nullptr ? atoi(cfgText) : 1;
   free(cfgText);
   VmdbCtx *ctx = nullptr;
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc >= 0) {
      rc = Vmdb_BeginTransaction(ctx);
   }
   if (rc >= 0) {
      if (version >= kSnapshotCfgVersion) {
         char *action = Config_GetString("", "%s", kPowerOffActionSetting);
         bool revert = action != nullptr &&
                       strncmp(action, kAutoRevertAction, sizeof kAutoRevertAction - 1) == 0;
         free(action);
         rc = Vmdb_SetBool(ctx, VMDBREQ_PATH_CAPS_AUTO_REVERT, revert);
      } else {
         int *points = nullptr;
         int count = 0;
         UndopointStatus status = {};
         status.mask = UNDOPOINT_INFO_UNDOABLE_COMPLETE | UNDOPOINT_INFO_HAS_INDEPENDENT |
                       UNDOPOINT_INFO_AUTO_REVERT | UNDOPOINT_INFO_SUSPEND_TIME;
         rc = Vmdb_Unset(ctx, VMDBREQ_PATH_UNDO_STATE "/item");
         if (rc >= 0) {
            rc = VmdbReq_ReadUndopointInfo(&points, &count, &status);
         }
         if (rc >= 0) {
            rc = Vmdb_SetBool(ctx, VMDBREQ_PATH_CAPS_AUTO_REVERT, status.autoRevert != 0);
         }
         if (rc >= 0) {
            rc = Vmdb_SetBool(ctx, VMDBREQ_PATH_CAPS_INDEPENDENT, status.hasIndependentDisk != 0);
         }
         if (rc >= 0) {
            rc = Vmdb_SetBool(ctx, VMDBREQ_PATH_CAPS_RUNNING_STATE, status.undoableComplete != 0);
         }
         if (rc >= 0) {
            rc = Vmdb_Set(ctx, VMDBREQ_PATH_UNDO_STATE "/lastSnapshotTime", status.suspendTime);
         }
         for (int i = 0; rc >= 0 && i < count; i++) {
            char item[VMDB_PATH_SIZE];
            snprintf(item, sizeof item, VMDBREQ_PATH_UNDO_STATE "/item/#%08x/ix",
                     (uint32_t)points[i]);
            rc = Vmdb_SetInt(ctx, item, points[i]);
         }
         free(points);
      }
      VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
      rc = rc >= 0 ? end : rc;
   }
   if (rc < 0) {
      LogStep("the undo points' publication", rc);
   }
   Vmdb_FreeCtx(ctx);
   return rc;
}
