// deps: pq_qor
/*
 * fileXfer_bench.cpp --
 *
 *    A 256 MiB tree (16 directories of four 4 MiB files) copied host to
 *    guest by the file transfer, 61,440-byte writes through the command
 *    queue and a guest double whose file server writes into a directory
 *    on the same file system: what the packet round trips cost on top of
 *    the copy itself. The guest double fetches each command in one bulk
 *    transfer, as the guest's tools do when the host offers high
 *    bandwidth.
 *
 *    The reference copies the same tree by a plain loop: the same
 *    directories made, each file read with pread and written with write
 *    in 61,440-byte chunks, the size of a write packet's data. That is the
 *    floor of a transfer that must carry the bytes through user memory in
 *    packets of that size. cp -r is not a fair floor for it: it copies
 *    inside the kernel (copy_file_range) and never touches the bytes, so
 *    the guest side's own write alone costs more than all of cp -r. cp -r
 *    stays as a third case ("cp"), for information, paired with nothing.
 */
#include "qor/guestrpc/guestCmdDeferred.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/guestrpcConst.h"
#include "qor/guestrpc/guestMsg.h"
#include "qor/tools/fileXfer.h"

#include <benchmark/benchmark.h>

#include "../tests/testsupport/guestDouble.h"
#include "../tests/testsupport/guestFileServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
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
            agent.Send(GUESTRPC_TCLO_SUCCESS +
                       server.Handle(std::string_view(command).substr(2)));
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

/* Copies the tree below src to dst (made here) as the reference does; false on a failure. */
bool
CopyTree(const std::string &src, const std::string &dst, std::vector<char> &chunk)
{
   if (mkdir(dst.c_str(), 0755) != 0) {
      return false;
   }
   DIR *dir = opendir(src.c_str());
   if (dir == nullptr) {
      return false;
   }
   bool ok = true;
   while (struct dirent *e = readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") {
         continue;
      }
      std::string from = src + "/" + name, to = dst + "/" + name;
      struct stat st;
      if (lstat(from.c_str(), &st) != 0) {
         ok = false;
      } else if (S_ISDIR(st.st_mode)) {
         ok = CopyTree(from, to, chunk);
      } else {
         int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
         int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         off_t at = 0;
         ssize_t n = 0;
         while (in >= 0 && out >= 0 && (n = pread(in, chunk.data(), chunk.size(), at)) > 0 &&
                write(out, chunk.data(), (size_t)n) == n) {
            at += n;
         }
         ok = in >= 0 && out >= 0 && n == 0;
         close(in);
         close(out);
      }
      if (!ok) {
         break;
      }
   }
   closedir(dir);
   return ok;
}

void
BM_TreeToGuest_Loop(benchmark::State &state)
{
   Tree &tree = TheTree();
   std::vector<char> chunk(61440);
   for (auto _ : state) {
      state.PauseTiming();
      Tree::Remove(tree.guest() + "/copy");
      state.ResumeTiming();
      if (!CopyTree(tree.src(), tree.guest() + "/copy", chunk)) {
         state.SkipWithError("the copy failed");
         break;
      }
   }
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
BENCHMARK(BM_TreeToGuest_Loop)->Name("tree_to_guest/ref")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TreeToGuest_CpR)->Name("tree_to_guest/cp")->Unit(benchmark::kMillisecond)->Iterations(3);
