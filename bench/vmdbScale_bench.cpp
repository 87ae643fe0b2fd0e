// deps: pq_vmdb
/*
 * vmdbScale_bench.cpp --
 *
 *    How the VMDB store's main operations scale with the tree and with the
 *    watchers, each size against the same work on a std::map and on
 *    SQLite in memory holding as many entries:
 *
 *    "setget/pq/N": a set (a transaction of its own) and a get of each of
 *    10,000 paths drawn at random among the N string values of a tree
 *    (/s/d<i>/#<j>/, 100 elements a directory); items are the sets and
 *    gets. "setget/ref/N" is the same on a std::map of N paths,
 *    "setget_hash/ref/N" on a std::unordered_map of them (the pick for
 *    exact paths), "setget_sqlite/ref/N" on a WITHOUT ROWID table of N
 *    rows. The maps' gets copy the value out with its length checked.
 *
 *    "commit/pq/N": a transaction of 10 sets of those paths and its
 *    commit; an item is a commit. The references insert the same 10
 *    values into the map, and run BEGIN, 10 INSERT OR REPLACE and COMMIT
 *    on the table in memory ("commit_sqlite/ref/N"): one transaction of
 *    the same rows, kept in memory as a commit of ours keeps its tree.
 *
 *    "watch/pq/K": a set of a path that K contexts watch, and the delivery
 *    of each context's callback (Vmdb_FireCallbacks on this thread, so the
 *    poll loop's wake-up, measured in vmdbCallback_bench, stays out); an
 *    item is a callback. The references find the K subscribers of the path
 *    (a std::map of path to subscribers; a table of subscriptions indexed
 *    by path) and call each with the changed path.
 *
 *    The trees are built once per size, untimed, and kept for the process.
 *
 *    scaling: setget
 *    scaling: setget_hash
 *    scaling: setget_sqlite
 *    scaling: commit
 *    scaling: commit_sqlite
 *    scaling: watch
 *    scaling: watch_sqlite
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "benchSqlite.h"

#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"

namespace {

enum { PER_DIR = 100, SAMPLE = 10000, TXN_SETS = 10 };

const char kValue[] = "value-of-some-length";

/* The path of value number n of a tree. */
std::string
ValuePath(int64_t n)
{
   char buf[64];
   snprintf(buf, sizeof buf, "/s/d%lld/#%llx/", (long long)(n / PER_DIR),
            (unsigned long long)(n % PER_DIR + 1));
   return buf;
}

/* SAMPLE paths drawn at random (a fixed seed) among the n of a tree. */
std::vector<std::string>
Sample(int64_t n)
{
   std::mt19937_64 rng(42);
   std::uniform_int_distribution<int64_t> pick(0, n - 1);
   std::vector<std::string> paths;
   paths.reserve(SAMPLE);
   for (int i = 0; i < SAMPLE; i++) {
      paths.push_back(ValuePath(pick(rng)));
   }
   return paths;
}

/* A database with a context whose tree holds n string values. */
struct VmdbTree {
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::vector<std::string> sample;

   explicit VmdbTree(int64_t n) : sample(Sample(n))
   {
      Vmdb_AllocDb(&db);
      VmdbSchemaNode dir = {};
      dir.flags = 7;
      VmdbSchemaNode str = dir;
      str.type = VMDB_TYPE_STRING;
      Vmdb_AddSchemaNode(db, "/s/", &dir);
      char buf[64];
      for (int64_t d = 0; d < n / PER_DIR; d++) {
         snprintf(buf, sizeof buf, "/s/d%lld/", (long long)d);
         Vmdb_AddSchemaNode(db, buf, &dir);
         snprintf(buf, sizeof buf, "/s/d%lld/#/", (long long)d);
         Vmdb_AddSchemaNode(db, buf, &str);
      }
      Vmdb_AllocCtx(db, &ctx);
      for (int64_t i = 0; i < n; i += PER_DIR) {
         Vmdb_BeginTransaction(ctx);
         for (int64_t j = i; j < i + PER_DIR && j < n; j++) {
            Vmdb_Set(ctx, ValuePath(j).c_str(), kValue);
         }
         Vmdb_EndTransaction(ctx, true);
      }
   }
   ~VmdbTree()
   {
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
   }
};

template <typename Map>
struct MapTreeOf {
   Map map;
   std::vector<std::string> sample;

   explicit MapTreeOf(int64_t n) : sample(Sample(n))
   {
      for (int64_t i = 0; i < n; i++) {
         map.emplace(ValuePath(i), kValue);
      }
   }
};
using MapTree = MapTreeOf<std::map<std::string, std::string>>;
using HashTree = MapTreeOf<std::unordered_map<std::string, std::string>>;

struct SqliteTree {
   sqlite3 *db = nullptr;
   std::unique_ptr<Statement> set, get, begin, commit;
   std::vector<std::string> sample;
   bool ok = false;

   explicit SqliteTree(int64_t n) : sample(Sample(n))
   {
      if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
          sqlite3_exec(db, "CREATE TABLE v (path TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID",
                       nullptr, nullptr, nullptr) != SQLITE_OK) {
         return;
      }
      set = std::make_unique<Statement>(db, "INSERT OR REPLACE INTO v (path, value) VALUES (?1, ?2)");
      get = std::make_unique<Statement>(db, "SELECT value FROM v WHERE path = ?1");
      begin = std::make_unique<Statement>(db, "BEGIN");
      commit = std::make_unique<Statement>(db, "COMMIT");
      if (set->stmt == nullptr || get->stmt == nullptr || begin->stmt == nullptr ||
          commit->stmt == nullptr) {
         return;
      }
      begin->Run();
      for (int64_t i = 0; i < n; i++) {
         Set(ValuePath(i), kValue);
      }
      ok = commit->Run() == SQLITE_DONE;
   }
   ~SqliteTree()
   {
      set.reset();
      get.reset();
      begin.reset();
      commit.reset();
      sqlite3_close(db);
   }
   int Set(const std::string &path, const char *value)
   {
      sqlite3_bind_text(set->stmt, 1, path.data(), (int)path.size(), SQLITE_STATIC);
      sqlite3_bind_text(set->stmt, 2, value, -1, SQLITE_STATIC);
      return set->Run();
   }
   void Get(const std::string &path, char *buf, size_t size)
   {
      sqlite3_bind_text(get->stmt, 1, path.data(), (int)path.size(), SQLITE_STATIC);
      if (sqlite3_step(get->stmt) == SQLITE_ROW) {
         const unsigned char *text = sqlite3_column_text(get->stmt, 0);
         size_t len = (size_t)sqlite3_column_bytes(get->stmt, 0);
         if (text != nullptr && len < size) {
            memcpy(buf, text, len + 1);
         }
      }
      sqlite3_reset(get->stmt);
   }
};

/* The tree of each size, built at its first use and kept for the process. */
template <typename Tree>
Tree &
TreeOf(int64_t n)
{
   static std::map<int64_t, std::unique_ptr<Tree>> trees;
   std::unique_ptr<Tree> &tree = trees[n];
   if (!tree) {
      tree = std::make_unique<Tree>(n);
   }
   return *tree;
}

void
Sizes(benchmark::internal::Benchmark *b)
{
   b->Arg(10000)->Arg(100000)->Arg(1000000)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

void
BM_VmdbSetGet(benchmark::State &state)
{
   VmdbTree &t = TreeOf<VmdbTree>(state.range(0));
   char buf[64];
   for (auto _ : state) {
      for (const std::string &p : t.sample) {
         VmdbError err = Vmdb_Set(t.ctx, p.c_str(), kValue);
         benchmark::DoNotOptimize(err);
      }
      for (const std::string &p : t.sample) {
         VmdbError err = Vmdb_Get(t.ctx, p.c_str(), buf, sizeof buf);
         benchmark::DoNotOptimize(err);
      }
   }
   state.SetItemsProcessed(state.iterations() * SAMPLE * 2);
}
BENCHMARK(BM_VmdbSetGet)->Name("setget/pq")->Apply(Sizes);
BENCHMARK(BM_VmdbSetGet)->Name("setget_sqlite/pq")->Apply(Sizes);
BENCHMARK(BM_VmdbSetGet)->Name("setget_hash/pq")->Apply(Sizes);

template <typename Tree>
void
MapSetGet(benchmark::State &state)
{
   Tree &t = TreeOf<Tree>(state.range(0));
   char buf[64];
   for (auto _ : state) {
      for (const std::string &p : t.sample) {
         t.map[p] = kValue;
      }
      for (const std::string &p : t.sample) {
         auto it = t.map.find(p);
         if (it != t.map.end() && it->second.size() < sizeof buf) {
            memcpy(buf, it->second.c_str(), it->second.size() + 1);
         }
         benchmark::DoNotOptimize(buf);
      }
   }
   state.SetItemsProcessed(state.iterations() * SAMPLE * 2);
}

void
BM_MapSetGet(benchmark::State &state)
{
   MapSetGet<MapTree>(state);
}
BENCHMARK(BM_MapSetGet)->Name("setget/ref")->Apply(Sizes);

void
BM_HashSetGet(benchmark::State &state)
{
   MapSetGet<HashTree>(state);
}
BENCHMARK(BM_HashSetGet)->Name("setget_hash/ref")->Apply(Sizes);

void
BM_SqliteSetGet(benchmark::State &state)
{
   SqliteTree &t = TreeOf<SqliteTree>(state.range(0));
   if (!t.ok) {
      state.SkipWithError("no SQLite database");
      return;
   }
   char buf[64];
   for (auto _ : state) {
      for (const std::string &p : t.sample) {
         int rc = t.Set(p, kValue);
         benchmark::DoNotOptimize(rc);
      }
      for (const std::string &p : t.sample) {
         t.Get(p, buf, sizeof buf);
         benchmark::DoNotOptimize(buf);
      }
   }
   state.SetItemsProcessed(state.iterations() * SAMPLE * 2);
}
BENCHMARK(BM_SqliteSetGet)->Name("setget_sqlite/ref")->Apply(Sizes);

/* A new value for every commit, so that every set changes its path. */
const char *
NextValue(char (&buf)[32], uint64_t round)
{
   snprintf(buf, sizeof buf, "value-%llu", (unsigned long long)round);
   return buf;
}

void
BM_VmdbCommit(benchmark::State &state)
{
   VmdbTree &t = TreeOf<VmdbTree>(state.range(0));
   char value[32];
   uint64_t round = 0;
   size_t next = 0;
   for (auto _ : state) {
      NextValue(value, ++round);
      Vmdb_BeginTransaction(t.ctx);
      for (int i = 0; i < TXN_SETS; i++) {
         Vmdb_Set(t.ctx, t.sample[next].c_str(), value);
         next = (next + 1) % SAMPLE;
      }
      VmdbError err = Vmdb_EndTransaction(t.ctx, true);
      benchmark::DoNotOptimize(err);
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VmdbCommit)->Name("commit/pq")->Apply(Sizes);
BENCHMARK(BM_VmdbCommit)->Name("commit_sqlite/pq")->Apply(Sizes);

void
BM_MapCommit(benchmark::State &state)
{
   MapTree &t = TreeOf<MapTree>(state.range(0));
   char value[32];
   uint64_t round = 0;
   size_t next = 0;
   for (auto _ : state) {
      NextValue(value, ++round);
      for (int i = 0; i < TXN_SETS; i++) {
         t.map[t.sample[next]] = value;
         next = (next + 1) % SAMPLE;
      }
      benchmark::ClobberMemory();
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapCommit)->Name("commit/ref")->Apply(Sizes);

void
BM_SqliteCommit(benchmark::State &state)
{
   SqliteTree &t = TreeOf<SqliteTree>(state.range(0));
   if (!t.ok) {
      state.SkipWithError("no SQLite database");
      return;
   }
   char value[32];
   uint64_t round = 0;
   size_t next = 0;
   for (auto _ : state) {
      NextValue(value, ++round);
      t.begin->Run();
      for (int i = 0; i < TXN_SETS; i++) {
         t.Set(t.sample[next], value);
         next = (next + 1) % SAMPLE;
      }
      int rc = t.commit->Run();
      benchmark::DoNotOptimize(rc);
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SqliteCommit)->Name("commit_sqlite/ref")->Apply(Sizes);

void
Watchers(benchmark::internal::Benchmark *b)
{
   b->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

const char kWatched[] = "/w/v/";

void
Counted(void *clientData, void *, VmdbChange *)
{
   ++*static_cast<uint64_t *>(clientData);
}

void
BM_VmdbWatch(benchmark::State &state)
{
   int watchers = (int)state.range(0);
   VmdbDb *db;
   Vmdb_AllocDb(&db);
   VmdbSchemaNode node = {};
   node.flags = 7;
   Vmdb_AddSchemaNode(db, "/w/", &node);
   node.type = VMDB_TYPE_STRING;
   Vmdb_AddSchemaNode(db, kWatched, &node);
   VmdbCtx *writer;
   Vmdb_AllocCtx(db, &writer);
   uint64_t calls = 0;
   std::vector<VmdbCtx *> ctxs((size_t)watchers);
   for (VmdbCtx *&c : ctxs) {
      Vmdb_AllocCtx(db, &c);
      Vmdb_SetCtxParam(c, VMDB_CTXPARAM_CALLBACK_FN, (uintptr_t)Counted);
      Vmdb_SetCtxParam(c, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)&calls);
      Vmdb_AddPathCallback(c, kWatched, 0, nullptr);
   }
   char value[32];
   uint64_t round = 0;
   for (auto _ : state) {
      Vmdb_Set(writer, kWatched, NextValue(value, ++round));
      for (VmdbCtx *c : ctxs) {
         Vmdb_FireCallbacks(c);
      }
   }
   if (calls != round * (uint64_t)watchers) {
      state.SkipWithError("a callback was not delivered once per commit");
   }
   state.SetItemsProcessed(state.iterations() * watchers);
   for (VmdbCtx *c : ctxs) {
      Vmdb_FreeCtx(c);
   }
   Vmdb_FreeCtx(writer);
   Vmdb_ReleaseDb(db);
}
BENCHMARK(BM_VmdbWatch)->Name("watch/pq")->Apply(Watchers);
BENCHMARK(BM_VmdbWatch)->Name("watch_sqlite/pq")->Apply(Watchers);

/* A subscriber of the references: its function and its data. */
struct Subscriber {
   void (*fn)(void *data, const std::string &path);
   void *data;
};

void
Notified(void *data, const std::string &path)
{
   ++*static_cast<uint64_t *>(data);
   benchmark::DoNotOptimize(path.data());
}

void
BM_MapWatch(benchmark::State &state)
{
   int watchers = (int)state.range(0);
   uint64_t calls = 0;
   std::map<std::string, std::string> values;
   std::map<std::string, std::vector<Subscriber>> subscribers;
   for (int i = 0; i < watchers; i++) {
      subscribers[kWatched].push_back({Notified, &calls});
   }
   char value[32];
   uint64_t round = 0;
   for (auto _ : state) {
      std::string path = kWatched;
      values[path] = NextValue(value, ++round);
      auto it = subscribers.find(path);
      if (it != subscribers.end()) {
         for (const Subscriber &s : it->second) {
            std::string changed = path;
            s.fn(s.data, changed);
         }
      }
   }
   state.SetItemsProcessed(state.iterations() * watchers);
}
BENCHMARK(BM_MapWatch)->Name("watch/ref")->Apply(Watchers);

void
BM_SqliteWatch(benchmark::State &state)
{
   int watchers = (int)state.range(0);
   sqlite3 *db = nullptr;
   if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
       sqlite3_exec(db,
                    "CREATE TABLE v (path TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID;"
                    "CREATE TABLE sub (path TEXT, id INTEGER);"
                    "CREATE INDEX sub_path ON sub (path);",
                    nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError("no SQLite database");
      sqlite3_close(db);
      return;
   }
   uint64_t calls = 0;
   std::vector<Subscriber> subscribers((size_t)watchers, Subscriber{Notified, &calls});
   {
      Statement add(db, "INSERT INTO sub (path, id) VALUES (?1, ?2)");
      Statement set(db, "INSERT OR REPLACE INTO v (path, value) VALUES (?1, ?2)");
      Statement find(db, "SELECT id FROM sub WHERE path = ?1");
      if (add.stmt == nullptr || set.stmt == nullptr || find.stmt == nullptr) {
         state.SkipWithError("statements not prepared");
      } else {
         for (int i = 0; i < watchers; i++) {
            sqlite3_bind_text(add.stmt, 1, kWatched, -1, SQLITE_STATIC);
            sqlite3_bind_int(add.stmt, 2, i);
            add.Run();
         }
         char value[32];
         uint64_t round = 0;
         for (auto _ : state) {
            std::string path = kWatched;
            sqlite3_bind_text(set.stmt, 1, path.data(), (int)path.size(), SQLITE_STATIC);
            sqlite3_bind_text(set.stmt, 2, NextValue(value, ++round), -1, SQLITE_TRANSIENT);
            set.Run();
            sqlite3_bind_text(find.stmt, 1, path.data(), (int)path.size(), SQLITE_STATIC);
            while (sqlite3_step(find.stmt) == SQLITE_ROW) {
               const Subscriber &s = subscribers[(size_t)sqlite3_column_int(find.stmt, 0)];
               std::string changed = path;
               s.fn(s.data, changed);
            }
            sqlite3_reset(find.stmt);
         }
         state.SetItemsProcessed(state.iterations() * watchers);
      }
   }
   sqlite3_close(db);
}
BENCHMARK(BM_SqliteWatch)->Name("watch_sqlite/ref")->Apply(Watchers);

} // namespace
