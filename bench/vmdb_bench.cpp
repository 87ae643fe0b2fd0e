// deps: pq_vmdb
/*
 * vmdb_bench.cpp --
 *
 *    The VMDB store's hot path: setting and reading 100,000 values under
 *    1,000 declared paths (/b/p<i>/#<j>/, 100 elements each). Ours goes
 *    through a context: a set is a transaction of its own (record,
 *    version, schema and type checks, commit into a versioned node); a get
 *    joins the path, follows references, checks choices, looks up schema
 *    and value and copies out.
 *
 *    Three references do the same work: a std::map<std::string,
 *    std::string> ("setget/ref"), a std::unordered_map of the same
 *    ("setget_hash/ref": what a store of exact paths would pick), and
 *    SQLite in memory ("setget_sqlite/ref"): a WITHOUT ROWID table of path
 *    and value, prepared statements, every set a transaction of its own
 *    (the statement's own, in autocommit mode), and every get a lookup by
 *    path copied out. The maps' gets copy the value out with its length
 *    checked, as a store's get into a caller's buffer must.
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "benchSqlite.h"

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
BENCHMARK(BM_VmdbSetGet)->Name("setget/pq")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VmdbSetGet)->Name("setget_sqlite/pq")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VmdbSetGet)->Name("setget_hash/pq")->Unit(benchmark::kMillisecond);

/* Sets every path of map to the value, then gets each into a buffer. */
template <typename Map>
void
MapSetGet(benchmark::State &state)
{
   const std::vector<std::string> &paths = ValuePaths();
   Map map;
   char buf[64];
   for (auto _ : state) {
      for (const std::string &p : paths) {
         map[p] = "value-of-some-length";
      }
      for (const std::string &p : paths) {
         auto it = map.find(p);
         if (it != map.end() && it->second.size() < sizeof buf) {
            memcpy(buf, it->second.c_str(), it->second.size() + 1);
         }
         benchmark::DoNotOptimize(buf);
      }
   }
   state.SetItemsProcessed(state.iterations() * (int64_t)paths.size() * 2);
}

void
BM_StdMapSetGet(benchmark::State &state)
{
   MapSetGet<std::map<std::string, std::string>>(state);
}
BENCHMARK(BM_StdMapSetGet)->Name("setget/ref")->Unit(benchmark::kMillisecond);

void
BM_HashMapSetGet(benchmark::State &state)
{
   MapSetGet<std::unordered_map<std::string, std::string>>(state);
}
BENCHMARK(BM_HashMapSetGet)->Name("setget_hash/ref")->Unit(benchmark::kMillisecond);

void
BM_SqliteSetGet(benchmark::State &state)
{
   const std::vector<std::string> &paths = ValuePaths();
   sqlite3 *db = nullptr;
   if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
       sqlite3_exec(db, "CREATE TABLE v (path TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID",
                    nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("no SQLite database");
      sqlite3_close(db);
      return;
   }
   {
      Statement set(db, "INSERT OR REPLACE INTO v (path, value) VALUES (?1, ?2)");
      Statement get(db, "SELECT value FROM v WHERE path = ?1");
      if (set.stmt == nullptr || get.stmt == nullptr) {
         state.SkipWithError("statements not prepared");
      } else {
         const char value[] = "value-of-some-length";
         char buf[64];
         for (auto _ : state) {
            for (const std::string &p : paths) {
               sqlite3_bind_text(set.stmt, 1, p.data(), (int)p.size(), SQLITE_STATIC);
               sqlite3_bind_text(set.stmt, 2, value, (int)sizeof value - 1, SQLITE_STATIC);
               int rc = sqlite3_step(set.stmt);
               sqlite3_reset(set.stmt);
               benchmark::DoNotOptimize(rc);
            }
            for (const std::string &p : paths) {
               sqlite3_bind_text(get.stmt, 1, p.data(), (int)p.size(), SQLITE_STATIC);
               if (sqlite3_step(get.stmt) == SQLITE_ROW) {
                  const unsigned char *text = sqlite3_column_text(get.stmt, 0);
                  int len = sqlite3_column_bytes(get.stmt, 0);
                  if (text != nullptr && len < (int)sizeof buf) {
                     memcpy(buf, text, (size_t)len + 1);
                  }
               }
               sqlite3_reset(get.stmt);
               benchmark::DoNotOptimize(buf);
            }
         }
         state.SetItemsProcessed(state.iterations() * (int64_t)paths.size() * 2);
      }
   }
   sqlite3_close(db);
}
BENCHMARK(BM_SqliteSetGet)->Name("setget_sqlite/ref")->Unit(benchmark::kMillisecond);

} // namespace
