/*
 * vmdbStateRequest.cpp --
 *
 *    Writing a state request and removing it once it is complete (see
 *    vmdbStateRequest.h).
 */
#include "mksinterface/vmdbStateRequest.h"

#include <string>

#include "log/log.h"
#include "vmdb/vmdbCallback.h"

bool
VmdbStateRequest_Write(VmdbCtx *ctx, const char *node, const char *value, void *completeCb)
{
   std::string newPath = std::string(node) + "/new";
   bool written = false;
   if (value == nullptr) {
      return false;   /* a request names the state it wants */
   }
   Vmdb_BeginTransaction(ctx);
   if (Vmdb_TestEqual(ctx, newPath.c_str(), "") == 0) {
      std::string array = std::string(node) + "/req/#";
      char element[VMDB_PATH_SIZE];
      char abs[VMDB_PATH_SIZE];
      VmdbError err = Vmdb_NewArrayIndex(ctx, array.c_str(), element);
      if (err < 0) {
         Log_Warning("Vmdb_NewArrayIndex(%s): fail, code %d\n", array.c_str(), err);
      } else {
         std::string val = std::string(element) + "val";
         err = Vmdb_Set(ctx, val.c_str(), value);
         if (err < 0) {
            Log_Warning("Vmdb_Set(%s): fail, code %d\n", val.c_str(), err);
         } else if ((err = Vmdb_GetAbsPath(ctx, element, abs)) < 0) {
            Log_Warning("Vmdb_GetAbsPath: fail, code %d\n", err);
         } else if ((err = Vmdb_Set(ctx, newPath.c_str(), abs)) < 0) {
            Log_Warning("Vmdb_Set(%s/new): fail, code %d\n", node, err);
         } else {
            written = true;
         }
      }
   }
   if (Vmdb_EndTransaction(ctx, written) < 0) {
      written = false;
   }
   if (written) {
      VmdbError err = Vmdb_AddPathCallback(ctx, newPath.c_str(), VMDB_CB_COLLECT, completeCb);
      if (err < 0) {
         Log_Warning("Vmdb_RegisterCallback(%s): fail, code %d\n", newPath.c_str(), err);
      }
   }
   return written;
}

void
VmdbStateRequest_Complete(VmdbCtx *ctx, const VmdbChange *change, void *completeCb,
                          const char *pattern, const char *who)
{
   if (change == nullptr || change->op != VMDB_OP_UNSET) {
      return;
   }
   VmdbError err = Vmdb_RemovePathCallback(ctx, change->path, completeCb);
   if (err < 0) {
      Log_Warning("%s: can't unregister cb (%d)\n", who, err);
   }
   /* A relative reference is relative to the node that holds it. */
   std::string base = change->path;
   if (base.empty() || base.back() != '/') {
      base += '/';
   }
   char job[VMDB_PATH_SIZE];
   err = Vmdb_MakeAbsPath(base.c_str(), change->value != nullptr ? change->value : "", job);
   if (err < 0) {
      Log_Warning("%s: can't compute path (%d)\n", who, err);
      return;
   }
   char matched[VMDB_PATH_SIZE];
   if (pattern != nullptr && Vmdb_MatchPathPattern(job, pattern, matched) != VMDB_S_OK) {
      return;
   }
   err = Vmdb_Unset(ctx, job);
   if (err < 0) {
      Log_Warning("%s: can't destroy job (%d)\n", who, err);
   }
}
