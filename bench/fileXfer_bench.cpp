// deps: pq_qor
/*
 * fileXfer_bench.cpp --
 *
 *    A 256 MiB tree (16 directories of four 4 MiB files) copied host to
 *    guest by the file transfer, 61,440-byte writes through the command
 *    queue and a guest double whose file server writes into a directory
 *    on the same file system, against cp -r of the same tree there: what
 *    the packet round trips cost on top of the copy itself. The guest
 *    double fetches each command in one bulk transfer, as the guest's
 *    tools do when the host offers high bandwidth.
 */
#include "qor/guestrpc/guestCmdDeferred.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/hostio/guestMsg.h"
#include "qor/tools/fileXfer.h"

#include <benchmark/benchmark.h>

#include "../tests/testsupport/guestDouble.h"
#include "../tests/testsupport/guestFileServer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>
#include "benchThreads.h"
#include "benchTmpDir.h"

namespace {

const int kDirs = 16;
const int kFilesPerDir = 4;
const size_t kFileSize = 4u << 20;

/* The scratch directory with the source tree, made once for the run. */
class Tree {
public:
   Tree()
   {
      dir_ = BenchTmpDir() + "/fileXfer-bench-XXXXXX";
      if (mkdtemp(dir_.data()) == nullptr) {
         abort();
      }
      setenv("PELQAR_ROOT", dir_.c_str(), 1);
      mkdir(src().c_str(), 0755);
      mkdir(guest().c_str(), 0755);
      std::vector<char> data(kFileSize, 'x');
      for (int d = 0; d < kDirs; d++) {
         std::string sub = src() + "/d" + std::to_string(d);
         mkdir(sub.c_str(), 0755);
         for (int f = 0; f < kFilesPerDir; f++) {
            int fd = open((sub + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd < 0 || write(fd, data.data(), data.size()) != (ssize_t)data.size()) {
               abort();
            }
            close(fd);
         }
      }
   }
   ~Tree() { Remove(dir_); }
   std::string src() const { return dir_ + "/src"; }
   std::string guest() const { return dir_ + "/guest"; }
   static void Remove(const std::string &path)
   {
      if (system(("rm -rf '" + path + "'").c_str()) != 0) {
         abort();
      }
   }

private:
   std::string dir_;
};

Tree &
TheTree()
{
   static Tree tree;
   return tree;
}

bool
Done(bool success, int, void *data, void *)
{
   *static_cast<bool *>(data) = success;
   return true;
}

void
BM_TreeToGuest_Transfer(benchmark::State &state)
{
   Tree &tree = TheTree();
   BenchThreads_Setup();
   GuestMsg_Init();
   if (!GuestCmd_QueueInit()) {
      state.SkipWithError("no command queue");
      return;
   }
   {
      /* The guest fetches the host's commands in bulk transfers, as its tools do. */
      GuestDouble agent(GUESTRPC_PROTO_TCLO, true);
      agent.Ask("");
      agent.Send(std::string(GUESTRPC_TCLO_ANNOUNCE) + GUESTRPC_LISTENER_SESSION);
      GuestCmdStatus status{GUESTRPC_LISTENER_SESSION, 0, 0};
      for (auto _ : state) {
         state.PauseTiming();
         Tree::Remove(tree.guest() + "/copy");
         state.ResumeTiming();
         GuestFileServer server(tree.guest());
         bool ok = false;
         FileXfer_HostToGuest(tree.src().c_str(), "/copy", GuestCmd_SendDeferrable, &status, Done,
                              &ok, nullptr, FILEXFER_QUIET);
         std::string command;
         for (;;) {
            if (!agent.Take(&command)) {
               agent.Send("");
               if (!agent.Take(&command)) {
                  break;
               }
            }
            agent.Send(GUESTRPC_TCLO_SUCCESS + server.Handle(command.substr(2)));
         }
         if (!ok) {
            state.SkipWithError("the transfer failed");
            break;
         }
      }
   }
   GuestCmd_QueueExit();
   GuestMsg_Shutdown();
   state.SetBytesProcessed((int64_t)state.iterations() * kDirs * kFilesPerDir * (int64_t)kFileSize);
}

void
BM_TreeToGuest_CpR(benchmark::State &state)
{
   Tree &tree = TheTree();
   std::string command = "cp -r '" + tree.src() + "' '" + tree.guest() + "/copy'";
   for (auto _ : state) {
      state.PauseTiming();
      Tree::Remove(tree.guest() + "/copy");
      state.ResumeTiming();
      if (system(command.c_str()) != 0) {
         state.SkipWithError("cp failed");
         break;
      }
   }
   state.SetBytesProcessed((int64_t)state.iterations() * kDirs * kFilesPerDir * (int64_t)kFileSize);
}

}  // namespace

BENCHMARK(BM_TreeToGuest_Transfer)->Name("tree_to_guest/pq")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TreeToGuest_CpR)->Name("tree_to_guest/ref")->Unit(benchmark::kMillisecond)->Iterations(3);
