// deps: pq_policy pq_vmdbschema
/*
 * policyProps_bench.cpp --
 *
 *    Policy_GetProperties of the seven properties that Policy_GetMVMAction
 *    reads, against seven direct typed VMDB reads of the same nodes
 *    through a context at the same base path: what the property table and
 *    the argument walk cost on top of the reads.
 *
 *    pair: mvm_action/policy mvm_action/ref
 */
#include "policy/policy.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbSchema.h"
#include "vmdbschema/vmdbSchemaDecls.h"

namespace {

// Measures reading seven policy values through the policy layer and then straight from the
// database. A fixture shared by both benchmarks declares the schema, creates the policy state on a
// context and stores the values; both sides then read through that same context's database. Set-up
// runs on first use, outside the timed loops. The base path must match the nesting declared in the
// fixture, mvm, then policyState, then val.
const char kBase[] = "/mvm/policyState/val/";

struct Fixture {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   PolicyState *state = nullptr;

   Fixture()
   {
      Vmdb_AllocDb(&db);
      VmdbSchemaDecl d;
      VmdbSchemaDecl_Begin(&d, db, "policyBench", VMDB_PERM_READ);
      // Set and unset are granted here as well as read, since the fixture writes the values below
      // through an ordinary context.
      VmdbSchemaDecl_ChildFlags(&d, VMDB_PERM_READ | VMDB_PERM_SET | VMDB_PERM_UNSET);
      VmdbSchemaDecl_Node(&d, __LINE__, "mvm", VMDB_TYPE_DIRECTORY, nullptr);
      VmdbSchemaDecl_Enter(&d, __LINE__);
      VmdbSchemaDecl_Node(&d, __LINE__, "policyState", VMDB_TYPE_DIRECTORY, nullptr);
      VmdbSchemaDecl_Enter(&d, __LINE__);
      VmdbSchemaDecl_Node(&d, __LINE__, "val", VMDB_TYPE_DIRECTORY, nullptr);
      VmdbSchemaDecl_Enter(&d, __LINE__);
      VmdbSchema_DeclarePolicyStateVal(&d);
      // Three leaves balance the three enters above, closing val, policyState and mvm before the
      // declaration ends.
      for (int i = 0; i < 3; i++) {
         VmdbSchemaDecl_Leave(&d, __LINE__);
      }
      VmdbSchemaDecl_End(&d, "policyBench", __LINE__);
      Vmdb_AllocCtx(db, &ctx);
      if (Policy_CreateState(ctx, kBase, nullptr, &state) != 0) {
         abort();
      }
      // Makes the relative names below, and those in BM_Direct, resolve under the base:
      // metadata/needsUpgrade means /mvm/policyState/val/metadata/needsUpgrade.
      Vmdb_SetCurrentPath(ctx, kBase);
      Vmdb_Set(ctx, "metadata/needsRuntimeCryptoSetup", "0");
      Vmdb_Set(ctx, "metadata/needsActivation", "1");
      Vmdb_Set(ctx, "metadata/needsPolicyUpdate", "0");
      Vmdb_Set(ctx, "metadata/needsMACSetup", "1");
      Vmdb_Set(ctx, "metadata/needsUpgrade", "0");
      Vmdb_Set(ctx, "pkgSettings/revertToInstall", "1");
      // Values are stored as text and read back typed: this one as the integer -1, the six before
      // it as booleans.
      Vmdb_Set(ctx, "metadata/revertToInstalledSnapshotUID", "-1");
   }
};

Fixture &
TheFixture()
{
   static Fixture fixture;
   return fixture;
}

void
BM_Policy(benchmark::State &s)
{
   Fixture &f = TheFixture();
   for (auto _ : s) {
      bool a = false, b = false, c = false, d = false, e = false, g = false;
      int32_t uid = 0;
      // The arguments are pairs of a property and the address of its result, closed by
      // POLICY_PROP_END. Each pointer must match its property's type: bool for the first six,
      // int32_t for the snapshot UID.
      Policy_GetProperties(f.state, POLICY_PROP_NEEDS_RUNTIME_CRYPTO, &a,
                           POLICY_PROP_NEEDS_ACTIVATION, &b, POLICY_PROP_NEEDS_POLICY_UPDATE, &c,
                           POLICY_PROP_NEEDS_MAC_SETUP, &d, POLICY_PROP_NEEDS_UPGRADE, &e,
                           POLICY_PROP_REVERT_TO_INSTALL, &g, POLICY_PROP_REVERT_SNAPSHOT_UID,
                           &uid, POLICY_PROP_END);
      // Folding the six flags into one value keeps every read alive with a single barrier.
      benchmark::DoNotOptimize(a | b | c | d | e | g);
      benchmark::DoNotOptimize(uid);
   }
}

void
BM_Direct(benchmark::State &s)
{
   Fixture &f = TheFixture();
   for (auto _ : s) {
      bool a = false, b = false, c = false, d = false, e = false, g = false;
      int32_t uid = 0;
      // Same seven nodes in the same order as BM_Policy, so a property added to one side has to be
      // added to the other.
      Vmdb_GetBool(f.ctx, "metadata/needsRuntimeCryptoSetup", &a);
      Vmdb_GetBool(f.ctx, "metadata/needsActivation", &b);
      Vmdb_GetBool(f.ctx, "metadata/needsPolicyUpdate", &c);
      Vmdb_GetBool(f.ctx, "metadata/needsMACSetup", &d);
      Vmdb_GetBool(f.ctx, "metadata/needsUpgrade", &e);
      Vmdb_GetBool(f.ctx, "pkgSettings/revertToInstall", &g);
      Vmdb_GetInt(f.ctx, "metadata/revertToInstalledSnapshotUID", &uid);
      benchmark::DoNotOptimize(a | b | c | d | e | g);
      benchmark::DoNotOptimize(uid);
   }
}

BENCHMARK(BM_Policy)->Name("mvm_action/policy");
BENCHMARK(BM_Direct)->Name("mvm_action/ref");

}  // namespace

