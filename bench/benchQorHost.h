/*
 * benchQorHost.h --
 *
 *    Benchmark support: the host side of a VM process's VMDB link in a
 *    forked child. The child runs the VM process (the caller's function);
 *    the benchmark process connects to its pipe with a database of its
 *    own and mounts the machine's tree as "/vm/#1/". Everything runs on
 *    the benchmark's poll loop. Both processes share one machine root, a
 *    fresh directory under $TMPDIR (host.dir) that StopHost removes with
 *    what the VM process left in it.
 */
#pragma once

#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchTmpDir.h"

#include "platform/platPipe.h"
#include "pollDefault/poll.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCnx.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmdbcnx/vmdbStream.h"
#include "vmdbpoll/onPoll.h"
#include "vmdbschema/vmdbSchemaDecls.h"

struct Host {
   pid_t child = -1;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VmdbPoll *poll = nullptr;
   bool ready = false;
   std::string dir;   /* the machine root of both processes */
};

inline Host host;

/* The pipe of the benchmark whose name is tag, in the process parent. */
inline std::string
PipeName(const char *tag, pid_t parent)
{
   return std::string("\\\\.\\pipe\\qorbench-") + tag + "-" + std::to_string(parent);
}

inline bool
RunUntil(bool (*done)(void))
{
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
   while (!done()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      Poll_LoopOnce(POLL_CS_MAIN, 1000, nullptr);
   }
   return true;
}

inline bool
Mount(const char *record)
{
   std::string base = std::string(record) + "type/sub/mountState/";
   char index[VMDB_PATH_SIZE];
   char element[VMDB_PATH_SIZE];
   if (Vmdb_NewArrayIndex(host.ctx, (base + "req/#").c_str(), index) != 0 ||
       Vmdb_GetAbsPath(host.ctx, index, element) != 0) {
      return false;
   }
   std::string e = element;
   Vmdb_BeginTransaction(host.ctx);
   Vmdb_Set(host.ctx, (e + "val/path/#1/local").c_str(), "/vm/#1/");
   Vmdb_Set(host.ctx, (e + "val/path/#1/remote").c_str(), "/vm/#qor/");
   Vmdb_Set(host.ctx, (base + "new").c_str(), e.c_str());
   if (Vmdb_EndTransaction(host.ctx, true) != 0) {
      return false;
   }
   static std::string pending;
   pending = base + "new";
   return RunUntil([] { return Vmdb_Exists(host.ctx, pending.c_str()) != 0; });
}

/*
 * Forks the VM process (runVm, which never returns, in the child) and
 * connects to its pipe as the host, mounting its tree; once.
 */
inline bool
SetUpHost(const char *tag, void (*runVm)(pid_t parent))
{
   if (host.ready) {
      return true;
   }
   host.dir = BenchTmpDir() + "/qorbench-XXXXXX";
   if (mkdtemp(host.dir.data()) == nullptr) {
      host.dir.clear();
      return false;
   }
   setenv("PELQAR_ROOT", host.dir.c_str(), 1);
   pid_t parent = getpid();
   host.child = fork();
   if (host.child == 0) {
      runVm(parent);
      _exit(1);
   }
   Poll_InitDefault();
   VmdbStream_ModuleInit();
   if (Vmdb_AllocDb(&host.db) != 0) {
      return false;
   }
   Vmdb_SetDbMode(host.db, 1);
   if (VmdbSchema_DeclareQorDb(host.db) < 0 || Vmdb_AllocCtx(host.db, &host.ctx) != 0) {
      return false;
   }
   const uint32_t classes[4] = {1, 0, 0, 0};
   host.poll = VmdbPoll_Alloc(classes);
   PlatPipe *pipe = nullptr;
   for (int i = 0; i < 3000 && pipe == nullptr; i++) {
      pipe = PlatPipe_Open(PipeName(tag, parent).c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
      if (pipe == nullptr) {
         usleep(10000);
      }
   }
   VmdbPipe *vpipe = pipe != nullptr
                        ? VmdbPipe_AllocOnStreams(reinterpret_cast<uintptr_t>(pipe), false)
                        : nullptr;
   if (vpipe == nullptr) {
      return false;
   }
   vpipe->ops->addRef(vpipe);
   char record[VMDB_PATH_SIZE];
   VmdbError rc = VmdbCnx_ConnectRoot(host.db, VMDB_CNX_SUBSCRIBER, vpipe, host.poll, record);
   vpipe->ops->release(vpipe);
   host.ready = rc == 0 && Mount(record);
   return host.ready;
}

/* Ends the VM process and removes the machine root; for the benchmark's exit. */
inline void
StopHost()
{
   if (host.child > 0) {
      kill(host.child, SIGKILL);
      waitpid(host.child, nullptr, 0);
      host.child = -1;
   }
   if (!host.dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(host.dir, ec);
      host.dir.clear();
   }
}
