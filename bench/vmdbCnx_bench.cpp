// deps: pq_vmdbcnx pq_vmdbpoll pq_vmdb pq_pollDefault pq_thread pq_log pq_platform
/*
 * vmdbCnx_bench.cpp --
 *
 *    A VMDB connection between two processes over a named pipe. The
 *    process forks before any set-up; the child publishes "/vm/" and runs
 *    its poll loop, the benchmark process subscribes and mounts it under
 *    "/vm/#1/".
 *
 *    "mount_commit/pq": one Vmdb_Set of a mounted path, a synchronous
 *    commit that travels to the publisher as TUPLES and waits for its
 *    STATUS. "mount_commit/ref": the same bytes (the TUPLES message there, the
 *    STATUS message back, both framed as on the pipe) between two
 *    processes over a Unix-domain socket pair, with nothing but read and
 *    write around them. The ratio of the two times is what the database,
 *    the connection and the pipe stream add to the bare round trip.
 *
 *    "tuples_stream/N" (no reference): the publisher sets N values in one transaction
 *    (asked for by one mounted set); the time runs until the subscriber's
 *    poll loop has applied them all. Items are values, so the rate is
 *    TUPLES values per second.
 *
 *    Both sides are processes, so every time and rate is wall-clock time.
 */
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "benchVmdbSubscriber.h"
#include "log/log.h"
#include "platform/platPipe.h"
#include "pollDefault/poll.h"
#include "thread/vthread.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbProtocol.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmdbcnx/vmdbPipeFrame.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmdbpoll/onPoll.h"

namespace {

const char PIPE_NAME[] = "\\\\.\\pipe\\qorbench";
const char VALUE_TEXT[] = "value-0000000";

/* The TUPLES message of one set of "/vm/val/" (version 0x1f4) and the STATUS answer. */
std::string
TuplesMessage(void)
{
   return VmdbPipe_FrameMessage({"TUPLES", "/vm/", "\n", "1", "0", "val/", "1f4", VALUE_TEXT, "\n", "\n"});
}

std::string
StatusMessage(void)
{
   return VmdbPipe_FrameMessage({"STATUS", "0", "\n", "\n"});
}

/*
 *----------------------------------------------------------------------
 * The publisher (child process)
 *----------------------------------------------------------------------
 */

struct Publisher {
   VmdbCtx *ctx = nullptr;
   char record[VMDB_PATH_SIZE] = "";
   bool exit = false;
};

void
PublisherChange(void *clientData, void *value, VmdbChange *)
{
   Publisher *p = static_cast<Publisher *>(clientData);
   if (value == nullptr) {
      /* The connection table changed: stop once our record is gone. */
      if (p->record[0] != '\0' && Vmdb_Exists(p->ctx, p->record) != VMDB_S_OK) {
         p->exit = true;
      }
      return;
   }
   char cmd[64] = "";
   unsigned count = 0;
   char tag[32] = "";
   if (Vmdb_Get(p->ctx, "/vm/cmd/", cmd, sizeof cmd) < 0 ||
       sscanf(cmd, "fill %u %31s", &count, tag) != 2) {
      return;
   }
   Vmdb_BeginTransaction(p->ctx);
   char path[VMDB_PATH_SIZE];
   for (unsigned i = 1; i <= count; i++) {
      snprintf(path, sizeof path, "/vm/bulk/#%x/", i);
      Vmdb_Set(p->ctx, path, tag);
   }
   Vmdb_Set(p->ctx, "/vm/done/", tag);
   Vmdb_EndTransaction(p->ctx, true);
}

int
RunPublisher(const std::string &root, int ready)
{
   BenchVmdb_InitProcess(root + "/publisher.log", "vmdbCnxBench");
   VmdbDb *db;
   Vmdb_AllocDb(&db);
   VmdbSchemaNode node = {};
   node.flags = VMDB_PERM_READ | VMDB_PERM_SET | VMDB_PERM_UNSET;
   for (const char *dir : {"/vm/", "/vm/bulk/"}) {
      Vmdb_AddSchemaNode(db, dir, &node);
   }
   node.type = VMDB_TYPE_STRING;
   for (const char *leaf : {"/vm/val/", "/vm/cmd/", "/vm/done/", "/vm/bulk/#/"}) {
      Vmdb_AddSchemaNode(db, leaf, &node);
   }
   const uint32_t classes[4] = {1, 0, 0, 0};
   VmdbPoll *poll = VmdbPoll_Alloc(classes);
   Publisher p;
   Vmdb_AllocCtx(db, &p.ctx);
   Vmdb_SetCtxParam(p.ctx, VMDB_CTXPARAM_CALLBACK_FN, (uintptr_t)PublisherChange);
   Vmdb_SetCtxParam(p.ctx, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)&p);
   Vmdb_AddPathCallback(p.ctx, "/vm/cmd/", 0, (void *)1);
   Vmdb_AddPathCallback(p.ctx, "/db/connection/", VMDB_CB_SUBTREE, nullptr);
   Vmdb_PollRegister(p.ctx, poll);

   int status = BenchVmdb_Publish(db, poll, PIPE_NAME, ready, p.record, &p.exit);
   if (status != 0) {
      return status;
   }
   Vmdb_FreeCtx(p.ctx);
   poll->ops->release(poll);
   Vmdb_ReleaseDb(db);
   Poll_Exit();
   return 0;
}

/*
 *----------------------------------------------------------------------
 * The subscriber (benchmark process)
 *----------------------------------------------------------------------
 */

typedef BenchVmdbSubscriber Subscriber;

/*
 * Made on first use, so that the fork happens before anything else is set
 * up; NULL (and the benchmark skipped) when the connection failed.
 */
Subscriber *
TheSubscriber(benchmark::State &state)
{
   static Subscriber sub;
   static bool started =
      sub.Start("vmdbCnxBench", RunPublisher, PIPE_NAME, {"/vm/", "/vm/#/"}, "/vm/#1/", "/vm/");
   if (!started) {
      state.SkipWithError(("no connection: " + sub.error).c_str());
      return nullptr;
   }
   return &sub;
}

void
BM_MountCommit(benchmark::State &state)
{
   Subscriber *sub = TheSubscriber(state);
   if (sub == nullptr) {
      return;
   }
   char value[sizeof VALUE_TEXT];
   uint64_t n = 0;
   for (auto _ : state) {
      snprintf(value, sizeof value, "value-%07llu", (unsigned long long)(n++ % 10000000));
      if (Vmdb_Set(sub->ctx, "/vm/#1/val/", value) != 0) {
         state.SkipWithError("commit failed");
         break;
      }
   }
   state.SetItemsProcessed(state.iterations());
   state.counters["request_bytes"] = (double)TuplesMessage().size();
   state.counters["answer_bytes"] = (double)StatusMessage().size();
}
BENCHMARK(BM_MountCommit)->Name("mount_commit/pq")->UseRealTime();

/* Reads one NUL-terminated message of fd into buf. */
bool
ReadMessage(int fd, char *buf, size_t size)
{
   size_t have = 0;
   while (have == 0 || buf[have - 1] != '\0') {
      ssize_t n = read(fd, buf + have, size - have);
      if (n <= 0) {
         return false;
      }
      have += (size_t)n;
   }
   return true;
}

void
BM_RawSocketPingPong(benchmark::State &state)
{
   const std::string request = TuplesMessage();
   const std::string answer = StatusMessage();
   int fds[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
      state.SkipWithError("socketpair");
      return;
   }
   pid_t echo = fork();
   if (echo == 0) {
      close(fds[0]);
      char buf[4096];
      while (ReadMessage(fds[1], buf, sizeof buf) &&
             write(fds[1], answer.data(), answer.size()) == (ssize_t)answer.size()) {
      }
      _exit(0);
   }
   close(fds[1]);
   char buf[4096];
   for (auto _ : state) {
      if (write(fds[0], request.data(), request.size()) != (ssize_t)request.size() ||
          !ReadMessage(fds[0], buf, sizeof buf)) {
         state.SkipWithError("ping-pong failed");
         break;
      }
   }
   close(fds[0]);
   int status;
   waitpid(echo, &status, 0);
   state.SetItemsProcessed(state.iterations());
   state.counters["request_bytes"] = (double)request.size();
   state.counters["answer_bytes"] = (double)answer.size();
}
BENCHMARK(BM_RawSocketPingPong)->Name("mount_commit/ref")->UseRealTime();

void
BM_TuplesStream(benchmark::State &state)
{
   Subscriber *sub = TheSubscriber(state);
   if (sub == nullptr) {
      return;
   }
   const unsigned count = (unsigned)state.range(0);
   uint64_t round = 0;
   for (auto _ : state) {
      std::string tag = "r" + std::to_string(++round) + "-" + std::to_string(count);
      if (Vmdb_Set(sub->ctx, "/vm/#1/cmd/", ("fill " + std::to_string(count) + " " + tag).c_str()) !=
             0 ||
          !sub->PumpUntil([&] { return sub->Get("/vm/#1/done/") == tag; })) {
         state.SkipWithError("stream failed");
         break;
      }
   }
   state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_TuplesStream)
   ->Name("tuples_stream")
   ->Arg(100)
   ->Arg(1000)
   ->Arg(10000)
   ->Unit(benchmark::kMillisecond)
   ->UseRealTime();

}  // namespace
