/*
 * benchVmRoad.h --
 *
 *    Benchmark support: a managed machine of the host services in this
 *    process (single-user mode) and the real VM process of this build,
 *    "pelqar-qor" (found beside the benchmark's own build directory, or
 *    named by PELQAR_QOR_FULLPATH), under a fresh machine root that goes
 *    with the road. PowerOnRounds times the power-on through the host
 *    services; SpawnConnectRounds the bare pieces of that road (spawn,
 *    pipe, handshake); KeyServerRounds the same pieces with a program
 *    that makes the VM process's key and serves its pipe and nothing
 *    more; FloorRounds the floor of any road that starts a
 *    process and speaks to it: a trivial program spawned and one byte's
 *    round trip through pipes to it.
 */
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "benchVmdbSubscriber.h"
#include "config/preference.h"
#include "log/log.h"
#include "platform/platPipe.h"
#include "pollDefault/poll.h"
#include "thread/vthread.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbCnx.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmdbpoll/onPoll.h"
#include "vmhostsvcs/vmhostsvcs.h"
#include "benchBuildPath.h"
#include "benchTmpDir.h"

extern char **environ;

inline const char kConfig[] = "config.version = \"8\"\nvirtualHW.version = \"7\"\nmemsize = \"64\"\n";

struct Road {
   std::string root;
   std::string program;
   std::string cfg;
   VmdbDb *db = nullptr;
   VmdbPoll *poll = nullptr;
   VmdbCtx *ctx = nullptr;
   VIRIContext *viri = nullptr;
   std::string vmPath;
   std::vector<std::string> others;   /* the VM paths of the other managed machines */
   std::string error;

   ~Road()
   {
      if (!root.empty()) {
         std::error_code ignored;
         std::filesystem::remove_all(root, ignored);   /* the machine's files and logs */
      }
   }

   bool PumpUntil(const std::function<bool()> &cond)
   {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!cond()) {
         if (std::chrono::steady_clock::now() > deadline) {
            return false;
         }
         Poll_LoopOnce(POLL_CS_MAIN, 1000, nullptr);
      }
      return true;
   }

   std::string Get(const std::string &path)
   {
      char *value = nullptr;
      if (Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &value) < 0 || value == nullptr) {
         free(value);
         return "";
      }
      std::string text = value;
      free(value);
      return text;
   }

   bool Start()
   {
      std::string dirName = BenchTmpDir() + "/pqroadbench-XXXXXX";
      char *dir = dirName.data();
      if (mkdtemp(dir) == nullptr) {
         error = "no directory";
         return false;
      }
      root = dir;
      setenv("PELQAR_ROOT", root.c_str(), 1);
      struct group *g = getgrgid(getgid());
      if (g != nullptr) {
         setenv("PELQAR_USER_GROUP", g->gr_name, 1);   /* this user starts the process itself */
      }
      program = BenchBuildPath("PELQAR_QOR_FULLPATH", "apps/qor/pelqar-qor");
      if (access(program.c_str(), X_OK) != 0) {
         error = "no VM process at " + program;
         return false;
      }
      cfg = root + "/road.qor";
      FILE *f = fopen(cfg.c_str(), "w");
      if (f == nullptr) {
         error = "no configuration";
         return false;
      }
      fputs(kConfig, f);
      fclose(f);
      BenchVmdb_InitProcess(root + "/bench.log", "vmRoadBench");
      Preference_DisablePolling();
      Preference_Init();
      Vmdb_AllocDb(&db);
      const uint32_t classes[4] = {1, 0, 0, 0};
      poll = VmdbPoll_Alloc(classes);
      Vmdb_AllocCtx(db, &ctx);
      char *text = nullptr;
      if (VIRI_Alloc(db, poll, nullptr, VIRI_MODE_SINGLE_USER, &viri, &text) < 0) {
         error = "no host services";
         free(text);
         return false;
      }
      free(text);
      char hostPath[VMDB_PATH_SIZE];
      VIRI_GetHostPath(viri, hostPath);
      Vmdb_Set(ctx, (std::string(hostPath) + "setup/qorFilePath/release").c_str(),
               program.c_str());
      char path[VMDB_PATH_SIZE];
      if (VIRI_ManageVM(viri, cfg.c_str(), 0, nullptr, nullptr, path) != 0) {
         error = "not managed";
         return false;
      }
      vmPath = path;
      return true;
   }

   /* An execution-state request for val, handed over. */
   bool Request(const char *val)
   {
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      if (Vmdb_NewArrayIndex(ctx, (vmPath + "qor/execState/req/#").c_str(), index) < 0 ||
          Vmdb_GetAbsPath(ctx, index, element) < 0) {
         return false;
      }
      std::string req = element;
      if (req.back() != '/') {
         req += "/";
      }
      Vmdb_BeginTransaction(ctx);
      Vmdb_Set(ctx, (req + "val").c_str(), val);
      Vmdb_Set(ctx, (vmPath + "qor/execState/new").c_str(), req.c_str());
      return Vmdb_EndTransaction(ctx, true) >= 0;
   }

   /*
    * Keeps n other machines managed beside the road's (offline, each of
    * its own configuration), managing or letting go of the difference;
    * false with error set when the host does not follow.
    */
   bool ManageOthers(size_t n)
   {
      while (others.size() < n) {
         std::string path = root + "/other" + std::to_string(others.size()) + ".qor";
         FILE *f = fopen(path.c_str(), "w");
         if (f == nullptr) {
            error = "no configuration";
            return false;
         }
         fputs(kConfig, f);
         fclose(f);
         char managed[VMDB_PATH_SIZE];
         if (VIRI_ManageVM(viri, path.c_str(), 0, nullptr, nullptr, managed) != 0) {
            error = "not managed";
            return false;
         }
         others.push_back(managed);
      }
      while (others.size() > n) {
         std::string gone = others.back();
         others.pop_back();
         if (VIRI_UnmanageVM(viri, gone.c_str(), true) != 0 ||
             !PumpUntil([&] { return Vmdb_Exists(ctx, gone.c_str()) != 0; })) {
            error = "not let go";
            return false;
         }
      }
      return true;
   }

   /* The running VM process's id from the host's copy of its tree, or 0. */
   pid_t QorPid()
   {
      long pid = strtol(Get(vmPath + "qor/pid").c_str(), nullptr, 10);
      return pid > 1 ? static_cast<pid_t>(pid) : 0;
   }

   /*
    * The timed power-on of one iteration after another: a power request
    * until the host reads the machine powered on; the power-off after each
    * is not timed.
    */
   void PowerOnRounds(benchmark::State &state)
   {
      for (auto _ : state) {
         if (!Request("poweredOn") || !PumpUntil([&] {
                return Get(vmPath + "vmstate") == "online" &&
                       Get(vmPath + "qor/execState/val") == "poweredOn";
             })) {
            state.SkipWithError("no power-on");
            break;
         }
         state.PauseTiming();
         pid_t pid = QorPid();
         bool off = Request("poweredOff") &&
                    PumpUntil([&] { return Get(vmPath + "vmstate") == "offline"; });
         if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
         }
         state.ResumeTiming();
         if (!off) {
            state.SkipWithError("no power-off");
            break;
         }
      }
   }

   /*
    * The floor of a start, one iteration after another: "/bin/cat"
    * spawned on two pipes, a byte written to it and read back; its end
    * not timed.
    */
   static void FloorRounds(benchmark::State &state)
   {
      for (auto _ : state) {
         int in[2], out[2];
         if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipes");
            break;
         }
         posix_spawn_file_actions_t actions;
         posix_spawn_file_actions_init(&actions);
         posix_spawn_file_actions_adddup2(&actions, in[0], 0);
         posix_spawn_file_actions_adddup2(&actions, out[1], 1);
         char cat[] = "/bin/cat";
         char *argv[] = {cat, nullptr};
         pid_t child = -1;
         bool ok = posix_spawn(&child, cat, &actions, nullptr, argv, environ) == 0;
         posix_spawn_file_actions_destroy(&actions);
         char byte = 'x';
         ok = ok && write(in[1], &byte, 1) == 1 && read(out[0], &byte, 1) == 1;
         state.PauseTiming();
         for (int fd : {in[0], in[1], out[0], out[1]}) {
            close(fd);
         }
         if (child > 0) {
            waitpid(child, nullptr, 0);
         }
         state.ResumeTiming();
         if (!ok) {
            state.SkipWithError("no round trip");
            break;
         }
      }
   }

   /*
    * The bare pieces of the road, one iteration after another: the VM
    * process spawned, its pipe opened and the VMDB handshake run; the
    * process's end not timed.
    */
   void SpawnConnectRounds(benchmark::State &state)
   {
      std::string pipeName = "\\\\.\\pipe\\qorroadbench" + std::to_string(getpid());
      SpawnServeRounds(state, {program, "-@", "pipe=" + pipeName + ";", cfg}, pipeName);
   }

   /*
    * The reference of the VM process's start-up, one iteration after
    * another as SpawnConnectRounds: the benchmarks' key server (the same
    * RSA-2048 key made, a pipe created the same way and VMDB served on
    * it) spawned, its pipe opened and the handshake run.
    */
   void KeyServerRounds(benchmark::State &state)
   {
      std::string server = BenchBuildPath("BENCH_KEY_SERVER", "bench/benchKeyServer");
      if (access(server.c_str(), X_OK) != 0) {
         state.SkipWithError(("no key server at " + server).c_str());
         return;
      }
      std::string pipeName = "\\\\.\\pipe\\keyserverbench" + std::to_string(getpid());
      SpawnServeRounds(state, {server, pipeName, root + "/keyServer.log"}, pipeName);
   }

   /*
    * args (the program first) spawned, its pipe pipeName opened and the
    * VMDB handshake run as a subscriber, one iteration after another; the
    * process's end not timed.
    */
   void SpawnServeRounds(benchmark::State &state, std::vector<std::string> args,
                         const std::string &pipeName)
   {
      for (auto _ : state) {
         std::vector<char *> argv;
         for (std::string &a : args) {
            argv.push_back(a.data());
         }
         argv.push_back(nullptr);
         posix_spawn_file_actions_t actions;
         posix_spawn_file_actions_init(&actions);
         for (int fd = 0; fd < 3; fd++) {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                             0);
         }
         pid_t child = -1;
         bool ok = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0;
         posix_spawn_file_actions_destroy(&actions);
         PlatPipe *pipe = nullptr;
         auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         while (ok && pipe == nullptr && std::chrono::steady_clock::now() < deadline) {
            pipe = PlatPipe_Open(pipeName.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
            if (pipe == nullptr) {
               PlatPipe_WaitNamed(pipeName.c_str(), 100);
            }
         }
         char record[VMDB_PATH_SIZE] = "";
         if (pipe != nullptr) {
            VmdbPipe *stream = VmdbPipe_AllocOnStreams((uintptr_t)pipe, false);
            stream->ops->addRef(stream);
            ok = VmdbCnx_ConnectRoot(db, VMDB_CNX_SUBSCRIBER, stream, poll, record) == 0;
            stream->ops->release(stream);
         } else {
            ok = false;
         }
         state.PauseTiming();
         if (record[0] != '\0') {
            VmdbCnx_Disconnect(db, record);
            Vmdb_Unset(ctx, record);
         }
         if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
         }
         state.ResumeTiming();
         if (!ok) {
            state.SkipWithError("no connection");
            break;
         }
      }
   }
};

