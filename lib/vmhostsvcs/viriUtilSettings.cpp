/*
 * viriUtilSettings.cpp --
 *
 *    The three ways a client changes the host's settings, the user's
 *    preferences and the user's hints: the host command "setHostSettings"
 *    (its "in/val" tree is written to the host's "config.ini"), and a new
 *    request posted on the host's "settingsState/new" or on the user's
 *    "prefState/new" and "hintsState/new". Each writes its file, loads
 *    the file back into the live tree (so every client sees what was
 *    kept, defaults and refusals included) and answers in the command or
 *    the request.
 *
 *    The request callbacks run on the thread that delivers the host
 *    context's callbacks, on the host context itself; its current path is
 *    put back when they end.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"
#include "vmcfg/vmcfgFile.h"
#include "vmdb/vmdbCallback.h"
#include "vmhostsvcs/viriCmd.h"
#include "vmhostsvcs/viriInt.h"

namespace {

const char kUserPath[] = "/user/";

/* The registration flags of the request callbacks: collected, deferrable. */
constexpr uint32_t kStateNewFlags = VMDB_CB_COLLECT | VMDB_CB_DEFERRABLE;

/* The request element a change of a "new" node names ("" for none or a removal). */
std::string
NewRequest(const VmdbChange *change)
{
   if (change->op != VMDB_OP_SET || change->value == nullptr || change->value[0] == '\0') {
      return std::string();
   }
   return change->value[0] == '/' ? VIRISlash(change->value)
                                  : VIRIResolve(change->path, change->value);
}

/* Answers the request and removes the state's "new"; message is freed. */
void
Finish(VmdbCtx *ctx, const std::string &req, VmdbError err, char *message)
{
   if (err < 0) {
      Log_Message("VIRI: settings request %s failed: %s\n", req.c_str(),
                  message != nullptr ? message : Vmdb_GetErrorText(err));
   }
   VIRIFinishReq(ctx, req.c_str(), err, err < 0 ? message : nullptr);
   free(message);
}

/* Writes the host's settings from the newest request and loads them back. */
void
VIRICbSettingsStateNew(VIRIContext *viri, VmdbChange *changes)
{
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      std::string req = NewRequest(c);
      if (req.empty()) {
         continue;
      }
      VmdbCtx *ctx = viri->hostCtx;
      VIRIKeepPath keep(ctx);
      char *message = nullptr;
      VmdbError err =
         VmdbVmCfgUtil_SaveHostConfig(ctx, viri->hostPath, viri->keyRing, nullptr, &message);
      if (err >= 0) {
         err = VmdbVmCfgUtil_LoadConfigKind(
            ctx, (std::string(viri->hostPath) + "settingsState/val/").c_str(), viri->keyRing,
            nullptr, VMCFG_FILE_HOST_CONFIG, &message);
      }
      Finish(ctx, req, err, message);
   }
}

/*
 * Writes the user's preferences or hints, whichever state the request
 * belongs to, and loads them back. A request element outside both (a
 * client can point "new" anywhere) is refused without touching either.
 */
void
VIRICbUserStateNew(VIRIContext *viri, VmdbChange *changes)
{
   for (const VmdbChange *c = changes; c != nullptr; c = c->next) {
      std::string req = NewRequest(c);
      if (req.empty()) {
         continue;
      }
      std::string state = VIRIResolve(req.c_str(), "../..");
      std::string which = state.compare(0, strlen(kUserPath), kUserPath) == 0
                             ? state.substr(strlen(kUserPath))
                             : std::string();
      VmCfgFileKind kind;
      KeyLocatorState *keys = nullptr;
      if (which == "prefState/") {
         kind = VMCFG_FILE_USER_PREFS;
         keys = viri->keyRing;
      } else if (which == "hintsState/") {
         kind = VMCFG_FILE_USER_HINTS;
      } else {
         Log_Message("VIRICbUserStateNew: %s is no request of the preferences or the hints\n",
                     req.c_str());
         continue;
      }
      VmdbCtx *ctx = viri->hostCtx;
      VIRIKeepPath keep(ctx);
      char *message = nullptr;
      VmdbError err = VmdbVmCfgUtil_SaveConfigKind(ctx, state.c_str(), keys, nullptr, kind,
                                                   &message);
      if (err >= 0) {
         free(message);
         message = nullptr;
         err = VmdbVmCfgUtil_LoadConfigKind(ctx, (state + "val/").c_str(), keys, nullptr, kind,
                                            &message);
      }
      Finish(ctx, req, err, message);
   }
}

}  // namespace

void
VIRICbSetHostSettings(VmdbCtx *ctx, const char *opPath, void *data)
{
   VIRIContext *viri = static_cast<VIRIContext *>(data);
   char host[VMDB_PATH_SIZE] = "";
   VmdbError err = Vmdb_MatchPathPattern(opPath, "/host2/#/", host);
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx, opPath);
   }
   if (err >= 0) {
      err = Vmdb_SetCurrentPath(ctx, "in");
   }
   char *message = nullptr;
   if (err >= 0) {
      err = VmdbVmCfgUtil_SaveConfigInput(ctx, opPath, viri->keyRing, nullptr,
                                          VMCFG_FILE_HOST_CONFIG, &message);
   }
   if (err >= 0) {
      free(message);
      message = nullptr;
      err = VmdbVmCfgUtil_LoadConfigKind(ctx, (VIRISlash(host) + "settingsState/val/").c_str(),
                                         viri->keyRing, nullptr, VMCFG_FILE_HOST_CONFIG,
                                         &message);
   }
   VIRICmdReportResult(err < 0 ? message : nullptr, opPath, err, ctx);
   free(message);
}

VmdbError
VIRIUtilSettingsRegisterCallbacks(VIRIContext *ctx)
{
   const struct {
      std::string path;
      VIRIVmdbCallbackFn fn;
   } rows[] = {
      {std::string(ctx->hostPath) + "settingsState/new", VIRICbSettingsStateNew},
      {std::string(kUserPath) + "prefState/new", VIRICbUserStateNew},
      {std::string(kUserPath) + "hintsState/new", VIRICbUserStateNew},
   };
   VmdbError err = VMDB_S_OK;
   for (const auto &row : rows) {
      err = Vmdb_AddPathCallback(ctx->hostCtx, row.path.c_str(), kStateNewFlags,
                                 reinterpret_cast<void *>(row.fn));
      if (err < 0) {
         break;
      }
   }
   return err;
}
