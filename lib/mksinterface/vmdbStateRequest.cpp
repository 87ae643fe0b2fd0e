/*
 * vmdbStateRequest.cpp --
 *
 *    Writing a state request and removing it once it is complete (see
 *    vmdbStateRequest.h).
 */
#include "mksinterface/vmdbStateRequest.h"

#include <cstdio>
#include <string>

#include "log/log.h"
#include "vmdb/vmdbCallback.h"

bool
VmdbStateRequest_Write(VmdbCtx *ctx, const char *node, const char *value, void *completeCb,
                       char *element)
{
   std::string newPath = std::string(node) + "/new";
   bool written = false;
   if (value == nullptr) {
      return false;   /* a request names the state it wants */
   }
   /*
    * The owner may have taken the last request up while its completion is
    * still to be delivered here: that completion removes the request
    * element holds, so a new one written now would be lost.
    */
   if (element[0] != '\0') {
      return false;
   }
   Vmdb_BeginTransaction(ctx);
   if (Vmdb_TestEqual(ctx, newPath.c_str(), "") == 0) {
      std::string array = std::string(node) + "/req/#";
      char index[VMDB_PATH_SIZE];
      char abs[VMDB_PATH_SIZE];
      VmdbError err = Vmdb_NewArrayIndex(ctx, array.c_str(), index);
      if (err < 0) {
         Log_Warning("Vmdb_NewArrayIndex(%s): fail, code %d\n", array.c_str(), err);
      } else {
         std::string val = std::string(index) + "val";
         err = Vmdb_Set(ctx, val.c_str(), value);
         if (err < 0) {
            Log_Warning("Vmdb_Set(%s): fail, code %d\n", val.c_str(), err);
         } else if ((err = Vmdb_GetAbsPath(ctx, index, abs)) < 0) {
            Log_Warning("Vmdb_GetAbsPath: fail, code %d\n", err);
         } else if ((err = Vmdb_Set(ctx, newPath.c_str(), abs)) < 0) {
            Log_Warning("Vmdb_Set(%s/new): fail, code %d\n", node, err);
         } else {
            written = true;
            snprintf(element, VMDB_PATH_SIZE, "%s", abs);
         }
      }
   }
   /*
    * The completion is watched before the commit: through a mount the
    * owner may take the request up while the commit is still under way.
    */
   bool watching = false;
   if (written) {
      VmdbError err = Vmdb_AddPathCallback(ctx, newPath.c_str(), VMDB_CB_COLLECT, completeCb);
      if (err < 0) {
         Log_Warning("Vmdb_RegisterCallback(%s): fail, code %d\n", newPath.c_str(), err);
      }
      watching = err >= 0;
   }
   if (Vmdb_EndTransaction(ctx, written) < 0 && written) {
      written = false;
      element[0] = '\0';
      if (watching) {
         Vmdb_RemovePathCallback(ctx, newPath.c_str(), completeCb);
      }
   }
   return written;
}

bool
VmdbStateRequest_IsCompletion(const VmdbChange *change)
{
   /* "new" removed, or (as a mount carries the removal) left empty. */
   return change != nullptr &&
          (change->op == VMDB_OP_UNSET ||
           (change->op == VMDB_OP_SET && (change->value == nullptr || change->value[0] == '\0')));
}

void
VmdbStateRequest_Complete(VmdbCtx *ctx, const VmdbChange *change, void *completeCb,
                          const char *pattern, const char *who, char *element)
{
   if (!VmdbStateRequest_IsCompletion(change)) {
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
   if (change->value != nullptr && change->value[0] != '\0') {
      err = Vmdb_MakeAbsPath(base.c_str(), change->value, job);
   } else {
      err = element[0] != '\0' ? VMDB_S_OK : VMDB_E_NOT_FOUND;
      snprintf(job, sizeof job, "%s", element);
   }
   element[0] = '\0';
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
