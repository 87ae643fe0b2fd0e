/*
 * benchVmdbSubscriber.h --
 *
 *    The benchmark process's side of a VMDB connection to a second
 *    process: forks the publisher before anything else is set up (in a
 *    fresh directory that is also the machine root), subscribes to it over
 *    its named pipe and mounts one of its paths. The publisher is a
 *    function of the benchmark's that creates the pipe, writes one byte to
 *    ready ('y' once the pipe exists) and serves one client
 *    (BenchVmdb_Publish).
 */
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/platPipe.h"
#include "pollDefault/poll.h"
#include "thread/vthread.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCnx.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmdbpoll/onPoll.h"
#include "benchTmpDir.h"

/* The set-up of a process of a benchmark that runs VMDB on its poll loop. */
inline void
BenchVmdb_InitProcess(const std::string &logFile, const char *name)
{
   VThread_Init(-1, nullptr);
   Log_Init(logFile.c_str(), nullptr, nullptr, name, "1");
   Poll_InitDefault();
}

/*
 * Serves the one client of raw, a pipe the caller created (taken over),
 * with db's root over it (record: the connection's record path) and runs
 * the poll loop until *exit, then disconnects. 0, 3 when the client did
 * not come, 4 when the connection failed.
 */
inline int
BenchVmdb_ServeOn(VmdbDb *db, VmdbPoll *poll, PlatPipe *raw, char *record, bool *exit)
{
   if (!PlatPipe_WaitForClient(raw, 60000)) {
      return 3;
   }
   VmdbPipe *pipe = VmdbPipe_AllocOnStreams((uintptr_t)raw, false);
   pipe->ops->addRef(pipe);
   VmdbError err = VmdbCnx_ConnectRoot(db, VMDB_CNX_PUBLISHER, pipe, poll, record);
   pipe->ops->release(pipe);
   if (err < 0) {
      return 4;
   }
   Poll_Loop(true, exit, POLL_CS_MAIN);
   VmdbCnx_Disconnect(db, nullptr);
   return 0;
}

/*
 * The publisher's side of the connection: creates the pipe, writes the
 * byte to ready, then serves the one client (BenchVmdb_ServeOn). 3 also
 * when the pipe cannot be made.
 */
inline int
BenchVmdb_Publish(VmdbDb *db, VmdbPoll *poll, const char *pipeName, int ready, char *record,
                  bool *exit)
{
   PlatPipe *raw = PlatPipe_Create(pipeName, 1);
   char byte = raw != nullptr ? 'y' : 'n';
   if (write(ready, &byte, 1) != 1 || raw == nullptr) {
      return 3;
   }
   return BenchVmdb_ServeOn(db, poll, raw, record, exit);
}

struct BenchVmdbSubscriber {
   typedef int (*PublisherFn)(const std::string &root, int ready);

   pid_t child = -1;
   std::string root;
   VmdbDb *db = nullptr;
   VmdbPoll *poll = nullptr;
   VmdbCtx *ctx = nullptr;
   char record[VMDB_PATH_SIZE] = "";
   std::string error;

   bool PumpUntil(const std::function<bool()> &cond)
   {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!cond()) {
         if (std::chrono::steady_clock::now() > deadline) {
            return false;
         }
         Poll_Loop(false, nullptr, POLL_CS_MAIN);
      }
      return true;
   }

   std::string Get(const std::string &path)
   {
      char value[256] = "";
      Vmdb_Get(ctx, path.c_str(), value, sizeof value);
      return value;
   }

   bool Mount(const char *local, const char *remote)
   {
      std::string base = std::string(record) + "type/sub/mountState/";
      char index[VMDB_PATH_SIZE], req[VMDB_PATH_SIZE];
      Vmdb_BeginTransaction(ctx);
      Vmdb_NewArrayIndex(ctx, (base + "req/#").c_str(), index);
      Vmdb_GetAbsPath(ctx, index, req);
      Vmdb_Set(ctx, (std::string(req) + "val/path/#1/local/").c_str(), local);
      Vmdb_Set(ctx, (std::string(req) + "val/path/#1/remote/").c_str(), remote);
      Vmdb_Set(ctx, (base + "new/").c_str(), req);
      if (Vmdb_EndTransaction(ctx, true) < 0) {
         return false;
      }
      std::string status = std::string(req) + "status/";
      return PumpUntil([&] { return Get(status) != ""; }) && Get(status) == "done";
   }

   /*
    * Forks publisher, then connects to pipeName with the local directories
    * declared and mounts remote at local. False with error set on failure.
    */
   bool Start(const char *prefix, PublisherFn publisher, const char *pipeName,
              const std::vector<const char *> &localDirs, const char *local, const char *remote)
   {
      std::string dir = BenchTmpDir() + "/" + prefix + ".XXXXXX";
      if (mkdtemp(dir.data()) == nullptr) {
         error = "mkdtemp";
         return false;
      }
      root = dir;
      setenv("PELQAR_ROOT", dir.c_str(), 1);
      int ready[2];
      if (pipe(ready) != 0) {
         return false;
      }
      child = fork();
      if (child == 0) {
         close(ready[0]);
         _exit(publisher(root, ready[1]));
      }
      close(ready[1]);
      char byte = 0;
      bool created = read(ready[0], &byte, 1) == 1 && byte == 'y';
      close(ready[0]);
      if (child < 0 || !created) {
         error = "publisher did not start";
         return false;
      }
      BenchVmdb_InitProcess(root + "/subscriber.log", prefix);
      Vmdb_AllocDb(&db);
      VmdbSchemaNode node = {};
      for (const char *d : localDirs) {
         Vmdb_AddSchemaNode(db, d, &node);
      }
      const uint32_t classes[4] = {1, 0, 0, 0};
      poll = VmdbPoll_Alloc(classes);
      Vmdb_AllocCtx(db, &ctx);
      PlatPipe *raw = PlatPipe_Open(pipeName, PLATPIPE_SECURITY_IDENTIFICATION);
      VmdbPipe *pipe = raw != nullptr ? VmdbPipe_AllocOnStreams((uintptr_t)raw, false) : nullptr;
      if (pipe == nullptr) {
         error = "no pipe";
         return false;
      }
      pipe->ops->addRef(pipe);
      VmdbError err = VmdbCnx_ConnectRoot(db, VMDB_CNX_SUBSCRIBER, pipe, poll, record);
      pipe->ops->release(pipe);
      if (err < 0) {
         error = "connect: " + std::string(Vmdb_GetErrorText(err));
         return false;
      }
      if (!Mount(local, remote)) {
         error = "mount failed";
         return false;
      }
      return true;
   }

   ~BenchVmdbSubscriber()
   {
      if (db != nullptr) {
         Vmdb_FreeCtx(ctx);
         VmdbCnx_Disconnect(db, nullptr);
         poll->ops->release(poll);
         Vmdb_ReleaseDb(db);
         Poll_Exit();
      }
      if (child > 0) {
         int status;
         waitpid(child, &status, 0);
      }
      if (!root.empty()) {
         std::string cmd = "rm -rf '" + root + "'";
         if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "could not remove %s\n", root.c_str());
         }
      }
   }
};
