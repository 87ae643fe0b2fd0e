// Fuzz target: guest customization request blocks answered from a policy
// state over the system's policy schema, customization required, so that
// every request type reaches its handler.
#include <cstdlib>

#include "policy/imgCust.h"
#include "policy/policy.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbSchema.h"
#include "vmdbschema/vmdbSchemaDecls.h"
#include "fuzzPolicy.h"

namespace {

PolicyState *
FuzzPolicy()
{
   static PolicyState *policy = [] {
      VmdbDb *db = FuzzPolicy_Database("imgCustFuzz");
      VmdbCtx *ctx = nullptr;
      PolicyState *state = nullptr;
      Vmdb_AllocCtx(db, &ctx);
      Policy_CreateStateWithFile(ctx, "/val/", nullptr, nullptr, &state);
      PolicyImcSetRequired(state, true);
      Vmdb_Set(ctx, "/val/metadata/imgCustData/dynamicValues/#1/name", "k");
      Vmdb_Set(ctx, "/val/metadata/imgCustData/dynamicValues/#1/value", "v");
      Vmdb_Set(ctx, "/val/metadata/imgCustData/imgCustFiles/#1/fileName", "a.cmd");
      Vmdb_FreeCtx(ctx);   /* the state holds its own */
      return state;
   }();
   return policy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   PolicyState *policy = FuzzPolicy();
   ImgCust_SetFinalizeState(0);
   void *reply = nullptr;
   size_t length = 0;
   char *error = nullptr;
   ImgCust_HandleGuestRequest(policy, data, size, "/nonexistent/vm.qor", nullptr, &reply, &length,
                              &error);
   ImgCust_FreeReply(reply, length);
   free(error);
   return 0;
}
