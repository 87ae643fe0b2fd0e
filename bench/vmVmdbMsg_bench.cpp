// deps: pq_qor
/*
 * vmVmdbMsg_bench.cpp --
 *
 *    A message of the VM process answered by its host, against a bare
 *    VMDB commit round trip over the same pipe. The process forks before
 *    any set-up: the child is the VM process's link (its database, the
 *    host pipe) and posts one message after another, each waiting for its
 *    answer; the benchmark process is the host, connects over the pipe and
 *    mounts the VM's tree under "/vm/#1/".
 *
 *    "message/pq": the host waits for the next message event to arrive
 *    and writes its answer; the time per iteration is one whole message:
 *    the event's transaction reaching the host, the answer's commit going
 *    back, the VM process seeing it in its wait and posting the next.
 *    "message/ref": one synchronous commit of a mounted value by the host
 *    over the same connection (the VM process serves it from the wait of
 *    a message nobody answers meanwhile).
 *
 *    Both sides are processes: every time is wall-clock time.
 *
 *    Where the pair's floor lies: the messages on the wire are already
 *    the fewest (the host's answer, its status, one tuple list of the VM
 *    process carrying the trim of the oldest answered event, the answered
 *    mark and the next event), against the reference's answer and status.
 *    What stays above it is work per changed node on both sides: a
 *    message changes some twenty nodes (the trimmed element and each of
 *    its children, the mark, the new event's nodes), each committed,
 *    matched against the callbacks, published and committed again by the
 *    host, where the reference changes one.
 */
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/platPipe.h"
#include "pollDefault/poll.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "user/msg.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCnx.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmdbcnx/vmdbStream.h"
#include "vmdbpoll/onPoll.h"
#include "vmdbschema/vmdbSchemaDecls.h"

#include "benchQorHost.h"

namespace {

uint64_t nextEvent = 1;

/* The VM process: the link, then messages for ever. */
[[noreturn]] void
RunVmProcess(pid_t parent)
{
   std::string config = host.dir + "/bench.qor";
   std::ofstream(config) << "config.version = \"8\"\n";
   Poll_InitDefault();
   std::string arg = "pipe=" + PipeName("msg", parent) + ";";
   VmdbReq_InstallLinkOps();
   if (!VmVmdb_Init(arg.c_str(), config.c_str())) {
      _exit(2);
   }
   for (;;) {
      VmVmdb_PostMsg(MSG_INFO, "bench.msg", "a message");
   }
}

std::string
EventPath(uint64_t n, const char *rel)
{
   char index[32];
   Vmdb_FormatIndex(index, sizeof index, n);
   return std::string("/vm/#1/msg/event/#") + index + "/" + rel;
}

/* Waits for the next event and answers it. */
bool
AnswerNext(void)
{
   static std::string id;
   id = EventPath(nextEvent, "prompt");
   if (!RunUntil([] { return Vmdb_Exists(host.ctx, id.c_str()) == 0; })) {
      return false;
   }
   bool ok = Vmdb_Set(host.ctx, EventPath(nextEvent, "input/choice").c_str(), "0") == 0;
   nextEvent++;
   return ok;
}

void
BM_Message(benchmark::State &state)
{
   if (!SetUpHost("msg", RunVmProcess)) {
      state.SkipWithError("the host cannot connect to the VM process");
      return;
   }
   for (auto _ : state) {
      if (!AnswerNext()) {
         state.SkipWithError("no message arrived");
         return;
      }
   }
}

void
BM_MessageRef(benchmark::State &state)
{
   if (!SetUpHost("msg", RunVmProcess)) {
      state.SkipWithError("the host cannot connect to the VM process");
      return;
   }
   /* The VM process waits for the answer of its current message meanwhile. */
   bool flag = false;
   for (auto _ : state) {
      flag = !flag;
      if (Vmdb_SetBool(host.ctx, "/vm/#1/qor/allowHeadless", flag) != 0) {
         state.SkipWithError("the commit failed");
         return;
      }
   }
}

BENCHMARK(BM_Message)->Name("message/pq")->UseRealTime();
BENCHMARK(BM_MessageRef)->Name("message/ref")->UseRealTime();

struct Reaper {
   ~Reaper() { StopHost(); }
} reaper;

}  // namespace
