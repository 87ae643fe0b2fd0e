// deps: pq_qor
/*
 * vmdbReqCfg_bench.cpp --
 *
 *    A configuration request of a VMDB peer against a plain set and get
 *    round trip over the same pipe. The process forks before any set-up:
 *    the child is the VM process (its configuration, the VMDB link with
 *    its request handlers, the published configuration tree) on its poll
 *    loop; the benchmark process is the host, connects over the pipe and
 *    mounts the VM's tree under "/vm/#1/".
 *
 *    "cfgRequest/pq": the host writes a request element (generation
 *    "any", another annotation each time) and points "new" at it, then
 *    waits until the VM process has answered and cleared "new": the
 *    request's transaction, its check, translation, configuration file
 *    write and publication, and the answer coming back.
 *    "cfgRequest/ref": the host sets a mounted value and reads it back,
 *    then rewrites a file as large as the configuration file and syncs it
 *    (truncate, write, fsync, as the configuration's rewrite does). The
 *    request cannot do less than one such round trip and one synced
 *    rewrite of the file, so that is its floor.
 *
 *    Both sides are processes: every time is wall-clock time.
 *
 *    Where the pair's floor lies: the request writes the file once (the
 *    guest tools' time-synchronisation step saves it; the save after the
 *    publication finds it unchanged) and its answer goes back in one
 *    tuple list, as the reference's round trip and rewrite do. What stays
 *    above it is the two translations, each a walk over every setting the
 *    configuration tree declares whatever the request holds: the
 *    request's element into the configuration (some 400 reads, the nodes
 *    the element does not hold read through its link to the published
 *    configuration, so resolved twice each), then the configuration into
 *    the published tree (some 350 reads of the same settings inside the
 *    publication's transaction, each recorded there, to write only what
 *    differs). The guest isolation switches alone, some 150 booleans
 *    each way, are about a fifth of the VM process's time; the settings
 *    tables' own work (names built once per table, one dictionary lookup
 *    a row) is small beside the reads. Of the request handler's time the
 *    reads are about half, the dictionary lookups an eighth, the time
 *    synchronisation's step (the file's one synced write and the
 *    publication of its entries) a fifth.
 *    The first walk cannot be cut to the nodes the element holds: the
 *    ones it does not hold show the published values, and writing those
 *    back is part of the request's result (a published value the
 *    configuration no longer holds comes back, a choice takes its map's
 *    spelling), so they are read whether the request names them or not.
 *    Nor can the second be cut to the settings the request changed: the
 *    tree may hold what the configuration no longer does, and only its
 *    reads tell what differs.
 */
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/platPipe.h"
#include "pollDefault/poll.h"
#include "qor/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqCfg.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "sync/userlock.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCnx.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmdbcnx/vmdbStream.h"
#include "vmdbpoll/onPoll.h"
#include "vmdbschema/vmdbSchemaDecls.h"

#include "benchQorHost.h"

namespace {

/* The VM process: its configuration, the link with its handlers, then its poll loop. */
[[noreturn]] void
RunVmProcess(pid_t parent)
{
   std::string config = host.dir + "/bench.qor";
   std::ofstream(config) << ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                            "displayName = \"bench\"\nannotation = \"a\"\n";
   UserSync_Init();
   Config_InstallLayers(nullptr);
   if (!Config_Load(config.c_str())) {
      _exit(2);
   }
   Poll_InitDefault();
   std::string arg = "pipe=" + PipeName("cfg", parent) + ";";
   VmdbReq_InstallLinkOps();
   if (!VmVmdb_Init(arg.c_str(), config.c_str()) || !VmdbReq_RegisterRequestCallbacks() ||
       VmdbReq_PublishCfgState() < 0) {
      _exit(3);
   }
   for (;;) {
      Poll_LoopOnce(POLL_CS_MAIN, 1000000, nullptr);
   }
}

/* One configuration request of the host, until the VM process has answered it. */
bool
Request(int n)
{
   char index[VMDB_PATH_SIZE];
   char element[VMDB_PATH_SIZE];
   VmdbError rc = Vmdb_NewArrayIndex(host.ctx, "/vm/#1/qor/cfgState/req/#", index);
   if (rc == 0) {
      rc = Vmdb_GetAbsPath(host.ctx, index, element);
   }
   if (rc != 0) {
      fprintf(stderr, "the request element cannot be made: %d\n", rc);
      return false;
   }
   std::string e = element;
   if (e.back() != '/') {
      e += "/";
   }
   Vmdb_BeginTransaction(host.ctx);
   Vmdb_Set(host.ctx, (e + "val/generationNo").c_str(), "-1");
   Vmdb_Set(host.ctx, (e + "val/annotation").c_str(), n % 2 == 0 ? "even" : "odd");
   Vmdb_Set(host.ctx, "/vm/#1/qor/cfgState/new", e.c_str());
   rc = Vmdb_EndTransaction(host.ctx, true);
   if (rc != 0) {
      fprintf(stderr, "the request cannot be written: %d\n", rc);
      return false;
   }
   bool ok = RunUntil([] {
      char value[VMDB_PATH_SIZE] = "";
      /* Answered: the reference is unset (or empty). */
      return Vmdb_Get(host.ctx, "/vm/#1/qor/cfgState/new", value, sizeof value) != 0 ||
             value[0] == '\0';
   });
   if (!ok) {
      char status[64] = "", id[64] = "", now[VMDB_PATH_SIZE] = "";
      Vmdb_Get(host.ctx, (e + "status").c_str(), status, sizeof status);
      Vmdb_Get(host.ctx, (e + "status/error/id").c_str(), id, sizeof id);
      Vmdb_Get(host.ctx, "/vm/#1/qor/cfgState/new", now, sizeof now);
      fprintf(stderr, "request %s: status \"%s\" %s, new \"%s\"\n", e.c_str(), status, id, now);
   }
   Vmdb_Unset(host.ctx, e.c_str());
   return ok;
}

void
BM_CfgRequest(benchmark::State &state)
{
   if (!SetUpHost("cfg", RunVmProcess)) {
      state.SkipWithError("the host cannot connect to the VM process");
      return;
   }
   int n = 0;
   for (auto _ : state) {
      if (!Request(n++)) {
         state.SkipWithError("the request was not answered");
         return;
      }
   }
}

void
BM_CfgRequestRef(benchmark::State &state)
{
   if (!SetUpHost("cfg", RunVmProcess)) {
      state.SkipWithError("the host cannot connect to the VM process");
      return;
   }
   struct stat st;
   if (stat((host.dir + "/bench.qor").c_str(), &st) != 0) {
      state.SkipWithError("the configuration file is not there");
      return;
   }
   std::vector<char> text((size_t)st.st_size, 'x');
   int fd = open((host.dir + "/ref.qor").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
   if (fd < 0) {
      state.SkipWithError("the file of the reference cannot be made");
      return;
   }
   bool flag = false;
   for (auto _ : state) {
      flag = !flag;
      bool value = !flag;
      if (Vmdb_SetBool(host.ctx, "/vm/#1/qor/allowHeadless", flag) != 0 ||
          Vmdb_GetBool(host.ctx, "/vm/#1/qor/allowHeadless", &value) != 0 || value != flag) {
         state.SkipWithError("the round trip failed");
         break;
      }
      if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != (ssize_t)text.size() ||
          fsync(fd) != 0) {
         state.SkipWithError("the file of the reference cannot be written");
         break;
      }
   }
   close(fd);
}

BENCHMARK(BM_CfgRequest)->Name("cfgRequest/pq")->UseRealTime();
BENCHMARK(BM_CfgRequestRef)->Name("cfgRequest/ref")->UseRealTime();

struct Reaper {
   ~Reaper() { StopHost(); }
} reaper;

}  // namespace
