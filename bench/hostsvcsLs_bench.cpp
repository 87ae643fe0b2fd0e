// deps: pq_vmhostsvcs pq_vmdbpoll pq_pollDefault pq_vmdb pq_config pq_thread pq_log pq_platform
/*
 * hostsvcsLs_bench.cpp --
 *
 *    The host utility command "ls" of a directory of 10,000 files. The
 *    host services run in this process (single-user mode) and a client
 *    context of the same database posts the command.
 *
 *    "hostsvcs_ls/pq": one "ls" listing files and directories: a new
 *    element of "util/file/cmd/##" with its inputs, committed, then the
 *    poll loop until its "status" is "done" (the dispatch, the listing,
 *    one item with a type and a name for each entry, the free space and
 *    the answer). "hostsvcs_ls/ref": what the listing cannot do without:
 *    readdir of the same directory and, in one transaction, the same two
 *    values of each entry set below a plain tree of the same database.
 *    The ratio is what the command, its per-entry file status and its
 *    answer add to that.
 */
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "benchScratch.h"
#include "config/preference.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "thread/vthread.h"
#include "vmdb/vmdb.h"
#include "vmdbpoll/onPoll.h"
#include "vmhostsvcs/vmhostsvcs.h"

namespace {

constexpr int kFiles = 10000;

struct LsHost {
   BenchScratch scratch{"hostsvcsLs", "unused", 0, 1};
   std::string dir;
   VmdbDb *db = nullptr;
   VmdbPoll *poll = nullptr;
   VIRIContext *viri = nullptr;
   VmdbCtx *client = nullptr;
   std::string hostPath;
   std::string error;

   bool Start()
   {
      std::string root = scratch.path().substr(0, scratch.path().rfind('/'));
      dir = root + "/list";
      if (mkdir(dir.c_str(), 0755) != 0) {
         error = "mkdir";
         return false;
      }
      for (int i = 0; i < kFiles; i++) {
         char name[64];
         snprintf(name, sizeof name, "/disk%05d.pqdk", i);
         int fd = open((dir + name).c_str(), O_CREAT | O_WRONLY, 0644);
         if (fd < 0) {
            error = "create";
            return false;
         }
         close(fd);
      }
      VThread_Init(-1, nullptr);
      Log_Init((root + "/bench.log").c_str(), nullptr, nullptr, "hostsvcsLs", "1");
      Poll_InitDefault();
      Preference_DisablePolling();
      Preference_Init();
      Vmdb_AllocDb(&db);
      const uint32_t classes[4] = {1, 0, 0, 0};
      poll = VmdbPoll_Alloc(classes);
      char *text = nullptr;
      if (VIRI_Alloc(db, poll, nullptr, VIRI_MODE_SINGLE_USER, &viri, &text) < 0) {
         error = text != nullptr ? text : "VIRI_Alloc";
         free(text);
         return false;
      }
      free(text);
      char path[VMDB_PATH_SIZE];
      VIRI_GetHostPath(viri, path);
      hostPath = path;
      Vmdb_AllocCtx(db, &client);
      /* The reference's plain tree. */
      VmdbSchemaNode node = {};
      node.type = VMDB_TYPE_DIRECTORY;
      node.flags = VMDB_PERM_READ | VMDB_PERM_SET | VMDB_PERM_UNSET;
      VmdbSchemaNode leaf = node;
      leaf.type = VMDB_TYPE_STRING;
      Vmdb_AddSchemaNode(db, "/bench/", &node);
      Vmdb_AddSchemaNode(db, "/bench/item/", &node);
      Vmdb_AddSchemaNode(db, "/bench/item/#/", &node);
      Vmdb_AddSchemaNode(db, "/bench/item/#/type/", &leaf);
      Vmdb_AddSchemaNode(db, "/bench/item/#/path/", &leaf);
      return true;
   }

   std::string Get(const std::string &path)
   {
      char *value = nullptr;
      std::string text;
      if (Vmdb_GetAlloc(client, nullptr, path.c_str(), &value) >= 0 && value != nullptr) {
         text = value;
      }
      free(value);
      return text;
   }

   bool PumpUntil(const std::function<bool()> &cond)
   {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!cond()) {
         if (std::chrono::steady_clock::now() > deadline) {
            return false;
         }
         Poll_LoopOnce(POLL_CS_MAIN, 10000, nullptr);
      }
      return true;
   }
};

LsHost *
TheHost(benchmark::State &state)
{
   static LsHost host;
   static bool started = host.Start();
   if (!started) {
      state.SkipWithError(("no host services: " + host.error).c_str());
      return nullptr;
   }
   return &host;
}

void
BM_Ls(benchmark::State &state)
{
   LsHost *h = TheHost(state);
   if (h == nullptr) {
      return;
   }
   std::string cmds = h->hostPath + "util/file/cmd/##";
   for (auto _ : state) {
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      Vmdb_BeginTransaction(h->client);
      Vmdb_NewArrayIndex(h->client, cmds.c_str(), index);
      Vmdb_GetAbsPath(h->client, index, element);
      std::string e = element;
      std::string in = e + "op/ls/in/";
      Vmdb_Set(h->client, (e + "op").c_str(), "ls");
      Vmdb_Set(h->client, (in + "dir").c_str(), h->dir.c_str());
      Vmdb_SetBool(h->client, (in + "listDirs").c_str(), true);
      Vmdb_SetBool(h->client, (in + "listFiles").c_str(), true);
      if (Vmdb_EndTransaction(h->client, true) < 0 ||
          !h->PumpUntil([&] {
             std::string s = h->Get(e + "status");
             return s == "done" || s == "error";
          }) ||
          h->Get(e + "status") != "done") {
         state.SkipWithError("ls failed");
         break;
      }
      Vmdb_Unset(h->client, e.c_str());
   }
   state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_Ls)->Name("hostsvcs_ls/pq")->Unit(benchmark::kMillisecond)->UseRealTime();

void
BM_ReaddirAndSets(benchmark::State &state)
{
   LsHost *h = TheHost(state);
   if (h == nullptr) {
      return;
   }
   for (auto _ : state) {
      DIR *d = opendir(h->dir.c_str());
      if (d == nullptr) {
         state.SkipWithError("opendir");
         break;
      }
      Vmdb_BeginTransaction(h->client);
      uint32_t next = 0x80000000u;
      struct dirent *entry;
      while ((entry = readdir(d)) != nullptr) {
         char path[VMDB_PATH_SIZE];
         snprintf(path, sizeof path, "/bench/item/#%.8x/type", next);
         Vmdb_Set(h->client, path, "file");
         snprintf(path, sizeof path, "/bench/item/#%.8x/path", next++);
         Vmdb_Set(h->client, path, entry->d_name);
      }
      closedir(d);
      if (Vmdb_EndTransaction(h->client, true) < 0) {
         state.SkipWithError("commit failed");
         break;
      }
      Vmdb_Unset(h->client, "/bench/item");
   }
   state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ReaddirAndSets)->Name("hostsvcs_ls/ref")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
