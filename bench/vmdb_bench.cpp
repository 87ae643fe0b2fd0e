// deps: pq_vmdb
/*
 * vmdb_bench.cpp --
 *
 *    The VMDB store's hot path: setting and reading 100,000 values under
 *    1,000 declared paths (/b/p<i>/#<j>/, 100 elements each), against a
 *    std::map<std::string, std::string> doing the same. Both go through a
 *    context: a set is a transaction of its own (record, version, schema
 *    and type checks, commit into a versioned node); a get joins the path,
 *    follows references, checks choices, looks up schema and value and
 *    copies out.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "vmdb/vmdb.h"

namespace {

enum { PATHS = 1000, PER_PATH = 100 };

const std::vector<std::string> &
ValuePaths(void)
{
   static std::vector<std::string> paths = [] {
      std::vector<std::string> v;
      v.reserve(PATHS * PER_PATH);
      char buf[64];
      for (int i = 0; i < PATHS; i++) {
         for (int j = 0; j < PER_PATH; j++) {
            snprintf(buf, sizeof buf, "/b/p%d/#%x/", i, j + 1);
            v.emplace_back(buf);
         }
      }
      return v;
   }();
   return paths;
}

VmdbDb *
MakeDb(void)
{
   VmdbDb *db;
   Vmdb_AllocDb(&db);
   VmdbSchemaNode dir = {};
   dir.flags = 7;
   VmdbSchemaNode str = dir;
   str.type = VMDB_TYPE_STRING;
   Vmdb_AddSchemaNode(db, "/b/", &dir);
   char buf[64];
   for (int i = 0; i < PATHS; i++) {
      snprintf(buf, sizeof buf, "/b/p%d/", i);
      Vmdb_AddSchemaNode(db, buf, &dir);
      snprintf(buf, sizeof buf, "/b/p%d/#/", i);
      Vmdb_AddSchemaNode(db, buf, &str);
   }
   return db;
}

void
BM_VmdbSetGet(benchmark::State &state)
{
   const std::vector<std::string> &paths = ValuePaths();
   VmdbDb *db = MakeDb();
   VmdbCtx *ctx;
   Vmdb_AllocCtx(db, &ctx);
   char buf[64];
   for (auto _ : state) {
      for (const std::string &p : paths) {
         VmdbError err = Vmdb_Set(ctx, p.c_str(), "value-of-some-length");
         benchmark::DoNotOptimize(err);
      }
      for (const std::string &p : paths) {
         VmdbError err = Vmdb_Get(ctx, p.c_str(), buf, sizeof buf);
         benchmark::DoNotOptimize(err);
      }
   }
   state.SetItemsProcessed(state.iterations() * (int64_t)paths.size() * 2);
   Vmdb_FreeCtx(ctx);
   Vmdb_ReleaseDb(db);
}
BENCHMARK(BM_VmdbSetGet)->Unit(benchmark::kMillisecond);

void
BM_StdMapSetGet(benchmark::State &state)
{
   const std::vector<std::string> &paths = ValuePaths();
   std::map<std::string, std::string> map;
   char buf[64];
   for (auto _ : state) {
      for (const std::string &p : paths) {
         map[p] = "value-of-some-length";
      }
      for (const std::string &p : paths) {
         auto it = map.find(p);
         if (it != map.end()) {
            snprintf(buf, sizeof buf, "%s", it->second.c_str());
         }
         benchmark::DoNotOptimize(buf);
      }
   }
   state.SetItemsProcessed(state.iterations() * (int64_t)paths.size() * 2);
}
BENCHMARK(BM_StdMapSetGet)->Unit(benchmark::kMillisecond);

} // namespace
