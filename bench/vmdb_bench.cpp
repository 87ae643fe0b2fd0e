// deps: pq_vmdb
/*
 * vmdb_bench.cpp --
 *
 *    The VMDB store's hot path: setting and reading 100,000 values under
 *    1,000 declared paths (/b/p<i>/#<j>/, 100 elements each), against a
 *    std::map<std::string, std::string> doing the same. A set goes through
 *    the value store as a commit applies it (lock, versioned node); a get
 *    goes through a context (join, references, one-of check, schema and
 *    value lookups, copy out).
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "vmdb/vmdbInt.h"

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
   uint64_t version = 0;
   char buf[64];
   for (auto _ : state) {
      version++;
      for (const std::string &p : paths) {
         VmdbDbLock(db);
         VmdbDbApplyUpdate(db, VMDB_OP_SET, p.c_str(), version, "value-of-some-length");
         VmdbDbUnlock(db);
      }
      for (const std::string &p : paths) {
         VmdbError err = VmdbCtxGet(ctx, p.c_str(), buf, sizeof buf, nullptr);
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
