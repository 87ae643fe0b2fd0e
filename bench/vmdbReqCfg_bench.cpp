// deps: pq_qor
/*
 * vmdbReqCfg_bench.cpp --
 *
 *    A configuration request of a VMDB peer against a plain set and get
 *    round trip over the same pipe, and the configuration file's write it
 *    ends with against the same durable write of the same bytes by hand.
 *    The process forks before any set-up: the child is the VM process (its
 *    configuration, the VMDB link with its request handlers, the
 *    published configuration tree) on its poll loop; the benchmark
 *    process is the host, connects over the pipe and mounts the VM's tree
 *    under "/vm/#1/".
 *
 *    "cfgRequest/pq": the host writes a request element (generation
 *    "any", another annotation each time) and points "new" at it, then
 *    waits until the VM process has answered and cleared "new": the
 *    request's transaction, its check, translation and publication, and
 *    the answer coming back. The VM process runs with "config.noWrite"
 *    set, so that the request skips the file's write (measured by the
 *    pair below) and the disk's sync does not hide its own work.
 *    "cfgRequest/ref": the host sets a mounted value and reads it back,
 *    the one round trip the request cannot do without.
 *
 *    "cfgWrite/pq": the write of the same configuration in the benchmark
 *    process (its annotation changed each time): the dictionary's text,
 *    compared with the file's, written to a new file, synced and renamed
 *    over the old one, the directory synced.
 *    "cfgWrite/ref": the same bytes written the same durable way by hand
 *    (a new file written and synced, renamed over the old one, the
 *    directory synced).
 *
 *    Both sides are processes: every time is wall-clock time.
 *
 *    Where the request's floor lies: its answer goes back in one tuple
 *    list, as the reference's round trip does (and where the file is
 *    written, it is written once: the guest tools' time-synchronisation
 *    step saves it and the save after the publication finds it
 *    unchanged). What stays above it is the two translations, each a walk
 *    over every setting the configuration tree declares whatever the
 *    request holds: the request's element into the configuration (some
 *    400 reads, the nodes the element does not hold read through its link
 *    to the published configuration, so resolved twice each), then the
 *    configuration into the published tree (some 350 reads of the same
 *    settings inside the publication's transaction, each recorded there,
 *    to write only what differs). The guest isolation switches alone,
 *    some 150 booleans each way, are about a fifth of the VM process's
 *    time; the settings tables' own work (names built once per table,
 *    one dictionary lookup a row) is small beside the reads. Of the
 *    request handler's time with the file written, the reads are about
 *    half, the dictionary lookups an eighth, the time synchronisation's
 *    step (the file's one synced write and the publication of its
 *    entries) a fifth.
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
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/platPipe.h"
#include "pollDefault/poll.h"
#include "qor/vmdbLink/vmVmdb.h"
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

const char kConfigText[] = ".encoding = \"UTF-8\"\nconfig.version = \"8\"\n"
                           "displayName = \"bench\"\nannotation = \"a\"\n";

/* Sets up the configuration of this process from a new file at path holding kConfigText. */
bool
LoadConfig(const std::string &path)
{
   std::ofstream(path) << kConfigText;
   UserSync_Init();
   Config_InstallLayers(nullptr);
   return Config_Load(path.c_str());
}

/* The VM process: its configuration (never written), the link with its handlers, then its poll loop. */
[[noreturn]] void
RunVmProcess(pid_t parent)
{
   std::string config = host.dir + "/bench.qor";
   if (!LoadConfig(config)) {
      _exit(2);
   }
   Config_ParseSetting("config.noWrite=TRUE", false);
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
   /* Answered, and done: a request refused would skip the work it is to measure. */
   char status[64] = "";
   Vmdb_Get(host.ctx, (e + "status").c_str(), status, sizeof status);
   ok = ok && strcmp(status, "done") == 0;
   if (!ok) {
      char id[64] = "", now[VMDB_PATH_SIZE] = "";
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
   bool flag = false;
   for (auto _ : state) {
      flag = !flag;
      bool value = !flag;
      if (Vmdb_SetBool(host.ctx, "/vm/#1/qor/allowHeadless", flag) != 0 ||
          Vmdb_GetBool(host.ctx, "/vm/#1/qor/allowHeadless", &value) != 0 || value != flag) {
         state.SkipWithError("the round trip failed");
         break;
      }
   }
}

/* The configuration of the write pair, in this process; its file's path. */
const std::string &
WriteConfig()
{
   static std::string path;
   if (path.empty() && SetUpHost("cfg", RunVmProcess)) {   /* the fork before this set-up */
      std::string file = host.dir + "/write.qor";
      if (LoadConfig(file)) {
         path = file;
      }
   }
   return path;
}

void
BM_CfgWrite(benchmark::State &state)
{
   if (WriteConfig().empty()) {
      state.SkipWithError("the configuration cannot be loaded");
      return;
   }
   int n = 0;
   for (auto _ : state) {
      Config_SetString(n++ % 2 == 0 ? "even" : "odd", "annotation");
      if (!Config_Save()) {
         state.SkipWithError("the configuration cannot be written");
         break;
      }
   }
}

/* The text a write of the configuration makes, as it now stands. */
std::string
WrittenText()
{
   std::ifstream in(WriteConfig(), std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void
BM_CfgWriteRef(benchmark::State &state)
{
   if (WriteConfig().empty()) {
      state.SkipWithError("the configuration cannot be loaded");
      return;
   }
   Config_SetString("odd", "annotation");
   if (!Config_Save()) {
      state.SkipWithError("the configuration cannot be written");
      return;
   }
   std::string text = WrittenText();
   std::string path = host.dir + "/ref.qor";
   std::string tmp = path + ".new";
   for (auto _ : state) {
      int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size() &&
                fsync(fd) == 0;
      ok = fd >= 0 && close(fd) == 0 && ok;
      ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
      int dir = open(host.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ok = ok && dir >= 0 && fsync(dir) == 0;
      if (dir >= 0) {
         close(dir);
      }
      if (!ok) {
         unlink(tmp.c_str());
         state.SkipWithError("the file of the reference cannot be written");
         break;
      }
   }
}

BENCHMARK(BM_CfgRequest)->Name("cfgRequest/pq")->UseRealTime();
BENCHMARK(BM_CfgRequestRef)->Name("cfgRequest/ref")->UseRealTime();
BENCHMARK(BM_CfgWrite)->Name("cfgWrite/pq")->UseRealTime();
BENCHMARK(BM_CfgWriteRef)->Name("cfgWrite/ref")->UseRealTime();

struct Reaper {
   ~Reaper() { StopHost(); }
} reaper;

}  // namespace
