// deps: pq_vmdb
/*
 * vmdbTxn_bench.cpp --
 *
 *    The cost of a commit against the number of changes it carries:
 *    transactions of 1, 10 and 100 sets through a context ("batch/pq/N"),
 *    against the same number of plain sets, each a transaction of its own
 *    ("batch/ref/N"). Items are changes; the ratio at each size is what
 *    batching changes into one transaction buys, and "batch/ref/1" is the
 *    time of one set in its own transaction.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vmdb/vmdb.h"

namespace {

enum { MAX_CHANGES = 100 };

struct Bench {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::vector<std::string> paths;
   char value[32];
   uint64_t round = 0;

   Bench()
   {
      Vmdb_AllocDb(&db);
      VmdbSchemaNode node = {};
      node.flags = 7;
      Vmdb_AddSchemaNode(db, "/t/", &node);
      node.type = VMDB_TYPE_STRING;
      char buf[64];
      for (int i = 0; i < MAX_CHANGES; i++) {
         snprintf(buf, sizeof buf, "/t/p%d/", i);
         Vmdb_AddSchemaNode(db, buf, &node);
         paths.emplace_back(buf);
      }
      Vmdb_AllocCtx(db, &ctx);
   }
   ~Bench()
   {
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
   }

   /* A new value for every round, so that every set changes its path. */
   const char *NextValue()
   {
      snprintf(value, sizeof value, "value-%llu", (unsigned long long)++round);
      return value;
   }
};

void
BM_VmdbTxnCommit(benchmark::State &state)
{
   Bench b;
   int changes = (int)state.range(0);
   for (auto _ : state) {
      const char *value = b.NextValue();
      Vmdb_BeginTransaction(b.ctx);
      for (int i = 0; i < changes; i++) {
         Vmdb_Set(b.ctx, b.paths[i].c_str(), value);
      }
      VmdbError err = Vmdb_EndTransaction(b.ctx, true);
      benchmark::DoNotOptimize(err);
   }
   state.SetItemsProcessed(state.iterations() * changes);
}
BENCHMARK(BM_VmdbTxnCommit)->Name("batch/pq")->Arg(1)->Arg(10)->Arg(100);

void
BM_VmdbPlainSets(benchmark::State &state)
{
   Bench b;
   int changes = (int)state.range(0);
   for (auto _ : state) {
      const char *value = b.NextValue();
      for (int i = 0; i < changes; i++) {
         VmdbError err = Vmdb_Set(b.ctx, b.paths[i].c_str(), value);
         benchmark::DoNotOptimize(err);
      }
   }
   state.SetItemsProcessed(state.iterations() * changes);
}
BENCHMARK(BM_VmdbPlainSets)->Name("batch/ref")->Arg(1)->Arg(10)->Arg(100);

} // namespace
