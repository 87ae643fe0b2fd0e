// deps: pq_vmhostsvcs pq_vmdbcnx pq_vmdbpoll pq_pollDefault pq_vmdb pq_thread pq_log pq_platform
/*
 * hostsvcsCmd_bench.cpp --
 *
 *    A host-services command from a second process. The process forks
 *    before any set-up; the child runs the host services (single-user
 *    mode), whose synchronous command "adminAddHostDisks" below
 *    "util/disk" answers at once, and publishes its tree over a named
 *    pipe; the benchmark process subscribes and mounts the host tree at
 *    the same path.
 *
 *    "hostsvcs_cmd/pq": one command: a new element of "cmd/##" with its
 *    operation node written in one transaction (a synchronous commit
 *    through the mount), then the client's poll loop runs until the
 *    element's "status" is "done" (the host's dispatch, its status commit
 *    and the update travelling back). "hostsvcs_cmd/ref": a bare commit
 *    round trip over the same pipe: one Vmdb_Set of a mounted path (a
 *    command element's "cancel", which starts nothing). The ratio is what
 *    the registry, the dispatch and the answer add to a commit.
 *
 *    Both sides are processes, so every time is wall-clock time.
 */
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "benchVmdbSubscriber.h"
#include "config/preference.h"
#include "log/log.h"
#include "platform/platPipe.h"
#include "pollDefault/poll.h"
#include "thread/vthread.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbCnx.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmdbpoll/onPoll.h"
#include "vmhostsvcs/viriCmd.h"
#include "vmhostsvcs/vmhostsvcs.h"

namespace {

const char PIPE_NAME[] = "\\\\.\\pipe\\qorhostsvcsbench";
const char HOST_PATH[] = "/host2/#_client/";
const char ROOT[] = "/host2/#_client/util/disk/";

/* The host (child process). */
struct Host {
   VmdbCtx *ctx = nullptr;
   char record[VMDB_PATH_SIZE] = "";
   bool exit = false;
};

void
HostChange(void *clientData, void *, VmdbChange *)
{
   Host *h = static_cast<Host *>(clientData);
   if (h->record[0] != '\0' && Vmdb_Exists(h->ctx, h->record) != VMDB_S_OK) {
      h->exit = true;   /* the client went away */
   }
}

int
RunHost(const std::string &root, int ready)
{
   BenchVmdb_InitProcess(root + "/host.log", "hostsvcsBench");
   Preference_DisablePolling();
   Preference_Init();
   VmdbDb *db;
   Vmdb_AllocDb(&db);
   const uint32_t classes[4] = {1, 0, 0, 0};
   VmdbPoll *poll = VmdbPoll_Alloc(classes);
   VIRIContext *viri = nullptr;
   char *error = nullptr;
   if (VIRI_Alloc(db, poll, nullptr, VIRI_MODE_SINGLE_USER, &viri, &error) < 0) {
      return 5;
   }
   free(error);
   Host h;
   Vmdb_AllocCtx(db, &h.ctx);
   Vmdb_SetCtxParam(h.ctx, VMDB_CTXPARAM_CALLBACK_FN, (uintptr_t)HostChange);
   Vmdb_SetCtxParam(h.ctx, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)&h);
   Vmdb_AddPathCallback(h.ctx, "/db/connection/", VMDB_CB_SUBTREE, nullptr);
   Vmdb_PollRegister(h.ctx, poll);

   int status = BenchVmdb_Publish(db, poll, PIPE_NAME, ready, h.record, &h.exit);
   if (status != 0) {
      return status;
   }
   Vmdb_FreeCtx(h.ctx);
   VIRI_Shutdown(viri, false);
   poll->ops->release(poll);
   Vmdb_ReleaseDb(db);
   Preference_Exit();
   Poll_Exit();
   return 0;
}

typedef BenchVmdbSubscriber Client;

Client *
TheClient(benchmark::State &state)
{
   static Client client;
   static bool started = client.Start("hostsvcsBench", RunHost, PIPE_NAME,
                                      {"/host2/", "/host2/#/"}, HOST_PATH, HOST_PATH);
   if (!started) {
      state.SkipWithError(("no connection: " + client.error).c_str());
      return nullptr;
   }
   return &client;
}

void
BM_Command(benchmark::State &state)
{
   Client *c = TheClient(state);
   if (c == nullptr) {
      return;
   }
   std::string cmds = std::string(ROOT) + "cmd/##";
   for (auto _ : state) {
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      Vmdb_BeginTransaction(c->ctx);
      Vmdb_NewArrayIndex(c->ctx, cmds.c_str(), index);
      Vmdb_GetAbsPath(c->ctx, index, element);
      std::string e = element;
      Vmdb_Set(c->ctx, (e + "op").c_str(), "adminAddHostDisks");
      if (Vmdb_EndTransaction(c->ctx, true) < 0 ||
          !c->PumpUntil([&] { return c->Get(e + "status") == "done"; })) {
         state.SkipWithError("command failed");
         break;
      }
      Vmdb_LocalArrayUnset(c->ctx, e.c_str(), true);   /* the host dropped its copy already */
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Command)->Name("hostsvcs_cmd/pq")->UseRealTime();

void
BM_BareCommit(benchmark::State &state)
{
   Client *c = TheClient(state);
   if (c == nullptr) {
      return;
   }
   char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
   Vmdb_NewArrayIndex(c->ctx, (std::string(ROOT) + "cmd/##").c_str(), index);
   Vmdb_GetAbsPath(c->ctx, index, element);
   std::string cancel = std::string(element) + "cancel";
   bool flag = false;
   for (auto _ : state) {
      flag = !flag;
      if (Vmdb_SetBool(c->ctx, cancel.c_str(), flag) != 0) {
         state.SkipWithError("commit failed");
         break;
      }
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareCommit)->Name("hostsvcs_cmd/ref")->UseRealTime();

} // namespace
