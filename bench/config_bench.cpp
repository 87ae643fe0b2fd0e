// deps: pq_config pq_misc
/*
 * config_bench.cpp --
 *
 *    Config_GetBool of a name that the host defaults hold (layer 5, so
 *    layers 0 to 4 are asked and miss first) against one HashTable_Find
 *    of the same name in a table of the dictionaries' kind.
 */
#include "config/config.h"
#include "misc/hashTable.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "user/w32util.h"
#include "benchTmpDir.h"

namespace {

const char kName[] = "bench.hostDefault.flag";

/* A machine root of its own with the host defaults file, and the layers installed. */
void
SetUpLayers()
{
   static bool done = false;
   if (done) {
      return;
   }
   done = true;
   std::string dirName = BenchTmpDir() + "/config_bench-XXXXXX";
   char *dir = dirName.data();
   if (mkdtemp(dir) == nullptr) {
      abort();
   }
   setenv("PELQAR_ROOT", dir, 1);
   static std::string root = dir;
   atexit([] {
      Config_Exit();
      std::string rm = "rm -rf '" + root + "'";
      (void)system(rm.c_str());
   });
   char *path = W32Util_GetProductAppDataDir("config.ini");
   std::string p = path;
   free(path);
   std::string parent = p.substr(0, p.rfind('/'));
   std::string cmd = "mkdir -p '" + parent + "'";
   if (system(cmd.c_str()) != 0) {
      abort();
   }
   FILE *f = fopen(p.c_str(), "w");
   fprintf(f, "%s = \"TRUE\"\n", kName);
   fclose(f);
   Config_InstallLayers(nullptr);
   Config_BeginStaging();   /* every layer in front of 5 exists */
   Config_AbortStaging();
   Config_ParseSetting("bench.override=1", false);
   if (!Config_GetBool(false, "%s", kName)) {
      abort();
   }
}

void
BM_ConfigGetBool(benchmark::State &state)
{
   SetUpLayers();
   for (auto _ : state) {
      benchmark::DoNotOptimize(Config_GetBool(false, "%s", kName));
   }
}
BENCHMARK(BM_ConfigGetBool)->Name("getBoolLayer5/pq");

void
BM_HashTableFind(benchmark::State &state)
{
   HashTable *table = HashTable_Alloc(512, HASH_ISTRING_KEY, nullptr);
   static bool value = true;
   HashTable_Add(table, kName, &value);
   for (auto _ : state) {
      void *found = nullptr;
      benchmark::DoNotOptimize(HashTable_Find(table, kName, &found));
      benchmark::DoNotOptimize(found);
   }
   HashTable_Free(table);
}
BENCHMARK(BM_HashTableFind)->Name("getBoolLayer5/ref");

}  // namespace
