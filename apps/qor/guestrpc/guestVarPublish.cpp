/*
 * guestVarPublish.cpp --
 *
 *    The whole guest variables' mirror rewritten at once (guestVar.h).
 */
#include "qor/guestrpc/guestVar.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "log/log.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "vmdb/vmdb.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Rebuilds the VMDB mirror from the configuration. This callback gathers the prefixed variables,
// with the prefix cut off, into a vector, and GuestVar_PublishAll then replaces the subtree with
// them in one transaction.
void
CollectVariable(const char *name, const char *value, int, void *data)
{
   if (strncmp(name, GUESTVAR_PREFIX, sizeof GUESTVAR_PREFIX - 1) == 0) {
      static_cast<Entries *>(data)->emplace_back(name + sizeof GUESTVAR_PREFIX - 1,
                                                 value != nullptr ? value : "");
   }
}

}  // namespace

int32_t
GuestVar_PublishAll(void)
{
   Entries vars;
   (void)Config_IterateEffective(CollectVariable, &vars, false);
   VmdbCtx *ctx = nullptr;
   // A separate context without a callback leaves the current path of the one in guestVar.cpp
   // alone.
   VmdbError rc = VmVmdb_AllocCtx(nullptr, nullptr, &ctx);
   if (rc >= 0) {
      rc = Vmdb_SetCurrentPath(ctx, VmVmdb_GetVmRoot());
   }
   if (rc >= 0) {
      rc = Vmdb_BeginTransaction(ctx);
      if (rc >= 0) {
         // Clearing the path first removes elements whose variables no longer exist.
         rc = Vmdb_Unset(ctx, GUESTVAR_VMDB_PATH);
         for (size_t i = 0; rc >= 0 && i < vars.size(); i++) {
            // A slash would split one name into nested nodes. Names from the configuration file
            // have not passed the checks of GuestVar_Set.
            if (vars[i].first.empty() || vars[i].first.find('/') != std::string::npos) {
               continue;
            }
            std::string element = std::string(GUESTVAR_VMDB_PATH "#") + vars[i].first + "/";
            rc = Vmdb_Set(ctx, element.c_str(), vars[i].second.c_str());
         }
         // The transaction is ended after a failure too, with false so that it is not committed,
         // and the earlier error wins over the result of ending it.
         VmdbError end = Vmdb_EndTransaction(ctx, rc >= 0);
         rc = rc >= 0 ? end : rc;
      }
   }
   if (rc < 0) {
      Log_Message("VMDBREQ: the guest variables cannot be published: %s (%d).\n",
                  Vmdb_GetErrorText(rc), rc);
   }
   Vmdb_FreeCtx(ctx);
   return rc < 0 ? rc : 0;
}
