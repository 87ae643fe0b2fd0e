// deps: pq_snapshot pq_disklib pq_config pq_log
/*
 * snapshotScale_bench.cpp --
 *
 *    How a machine's snapshot operations scale with the depth of its
 *    snapshot tree: a stopped machine with one sparse disk and a chain of
 *    1, 10 and 100 snapshots ("<case>/pq/<depth>"), each snapshot a link of
 *    the disk's chain. An item is an operation.
 *
 *    "take": Snapshot_Create of one snapshot more. "revert": Snapshot_Revert
 *    to the newest snapshot. "delete": Snapshot_Delete of the newest
 *    snapshot. "chain_open": DiskLib_Open of the machine's current disk
 *    with its parents (read-only, buffered, so that its reads meet the page
 *    cache as the reference's do), and its close.
 *
 *    Every reference ("<case>/ref/<depth>") reads as many files as the
 *    chain has links, each opened, its first 64 KiB read and closed: the
 *    floor of any operation that must look at every link, and what a cost
 *    that grows with the tree is measured against.
 *
 *    The machine of each depth is built once, untimed, and saved; a case
 *    that changes it gets the saved machine back, untimed, before every
 *    operation (its files copied back to the same paths). Everything lives
 *    under a directory of $TMPDIR (or /tmp) that goes at exit.
 *
 *    scaling: take
 *    scaling: revert
 *    scaling: delete
 *    scaling: chain_open
 */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "benchTmpDir.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibOpen.h"
#include "snapshot/snapshot.h"

namespace fs = std::filesystem;

namespace {

const uint64_t kSectors = 64 << 11;   /* 64 MiB */

[[noreturn]] void
Fail(const char *what, const std::string &where)
{
   fprintf(stderr, "snapshotScale_bench: %s: %s\n", what, where.c_str());
   exit(1);
}

/* The run's directory, also the machine root; it goes at exit, with the disk library. */
struct Root {
   std::string dir;
   Root()
   {
      dir = BenchTmpDir() + "/snapshot-scale-XXXXXX";
      if (mkdtemp(dir.data()) == nullptr) {
         perror("mkdtemp");
         exit(1);
      }
      setenv("PELQAR_ROOT", dir.c_str(), 1);
      if (!DiskLib_Init()) {
         Fail("no disk library", dir);
      }
   }
   ~Root()
   {
      DiskLib_Exit();
      std::error_code ec;
      fs::remove_all(dir, ec);
   }
};

Root &
TheRoot()
{
   static Root root;
   return root;
}

/* A stopped machine with a chain of depth snapshots, and its saved files. */
struct Machine {
   int depth;
   std::string dir, saved;
   std::vector<std::string> links;   /* the disk chain, base first */

   explicit Machine(int d) : depth(d)
   {
      dir = TheRoot().dir + "/vm" + std::to_string(d);
      saved = TheRoot().dir + "/saved" + std::to_string(d);
      fs::create_directories(dir);
      DiskLibCreateParams p = {};
      p.adapter = 3;
      p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      std::string base = dir + "/disk.pqdk";
      p.path = base.c_str();
      p.capacity = kSectors;
      if (DiskLib_Create(&p, nullptr, nullptr) != DISKLIBERR_SUCCESS) {
         Fail("no disk", base);
      }
      FILE *f = fopen(Cfg().c_str(), "w");
      if (f == nullptr) {
         Fail("no configuration", Cfg());
      }
      fputs("config.version = \"8\"\nmemsize = \"16\"\nscsi0.present = \"TRUE\"\n"
            "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"disk.pqdk\"\n",
            f);
      fclose(f);
      links.push_back(base);
      for (int i = 0; i < depth; i++) {
         uint32_t uid = 0;
         if (Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "s", "", 0, false, &uid) != 0) {
            Fail("no snapshot", Cfg());
         }
         links.push_back(CurrentDisk());
      }
      fs::copy(dir, saved, fs::copy_options::recursive);
   }
   std::string Cfg() const { return dir + "/vm.qor"; }
   /* The machine's current disk (its full path, as the snapshot library gives it). */
   std::string CurrentDisk() const
   {
      SnapshotStringList *devices = nullptr, *files = nullptr;
      int count = 0;
      std::string disk;
      if (Snapshot_GetCurrentDisks(Cfg().c_str(), nullptr, nullptr, &devices, &files, &count) ==
             0 &&
          files != nullptr) {
         disk = files->str;
      }
      SnapshotStringList_Free(devices);
      SnapshotStringList_Free(files);
      if (disk.empty()) {
         Fail("no current disk", Cfg());
      }
      return disk;
   }
   /* The saved machine back in place. */
   void Restore()
   {
      std::error_code ec;
      fs::remove_all(dir, ec);
      fs::copy(saved, dir, fs::copy_options::recursive, ec);
      if (ec) {
         Fail("not restored", dir);
      }
   }
   /* The uid of the newest snapshot: the snapshots were taken in order from 1. */
   uint32_t Newest() const { return (uint32_t)depth; }
};

Machine &
MachineOf(int64_t depth)
{
   TheRoot();
   static std::map<int64_t, std::unique_ptr<Machine>> machines;
   std::unique_ptr<Machine> &m = machines[depth];
   if (!m) {
      m = std::make_unique<Machine>((int)depth);
   }
   return *m;
}

void
Depths(benchmark::internal::Benchmark *b)
{
   b->Arg(1)->Arg(10)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);
}

/* Runs op on a fresh copy of the machine every time. */
template <typename Op>
void
OnFreshMachine(benchmark::State &state, Op op)
{
   Machine &m = MachineOf(state.range(0));
   for (auto _ : state) {
      state.PauseTiming();
      m.Restore();
      state.ResumeTiming();
      if (op(m) != 0) {
         state.SkipWithError("the operation failed");
         break;
      }
   }
   m.Restore();   /* after the timed loop */
   state.SetItemsProcessed(state.iterations());
}

void
BM_Take(benchmark::State &state)
{
   OnFreshMachine(state, [](Machine &m) {
      uint32_t uid = 0;
      return Snapshot_Create(m.Cfg().c_str(), nullptr, nullptr, "t", "", 0, false, &uid);
   });
}
BENCHMARK(BM_Take)->Name("take/pq")->Apply(Depths);

void
BM_Revert(benchmark::State &state)
{
   OnFreshMachine(state, [](Machine &m) {
      int type = 0;
      return Snapshot_Revert(m.Cfg().c_str(), nullptr, nullptr, m.Newest(), &type);
   });
}
BENCHMARK(BM_Revert)->Name("revert/pq")->Apply(Depths);

void
BM_Delete(benchmark::State &state)
{
   OnFreshMachine(state, [](Machine &m) {
      uint32_t uid = m.Newest();
      return Snapshot_Delete(m.Cfg().c_str(), nullptr, nullptr, &uid, 1, false, false);
   });
}
BENCHMARK(BM_Delete)->Name("delete/pq")->Apply(Depths);

void
BM_ChainOpen(benchmark::State &state)
{
   Machine &m = MachineOf(state.range(0));
   const std::string &top = m.links.back();
   for (auto _ : state) {
      DiskLibHandle *h = nullptr;
      if (DiskLib_Open(top.c_str(),
                       DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY | DISKLIB_FLAG_BUFFERED,
                       nullptr, &h) != DISKLIBERR_SUCCESS) {
         state.SkipWithError("the chain did not open");
         break;
      }
      DiskLib_Close(h);
   }
   state.SetItemsProcessed(state.iterations() * (int64_t)m.links.size());
}
BENCHMARK(BM_ChainOpen)->Name("chain_open/pq")->Apply(Depths);

/* Every link's file opened, its first 64 KiB read, closed; items are links or rounds. */
void
ReadLinks(benchmark::State &state, bool perLink)
{
   Machine &m = MachineOf(state.range(0));
   std::vector<char> buf(64 << 10);
   for (auto _ : state) {
      for (const std::string &link : m.links) {
         int fd = open(link.c_str(), O_RDONLY);
         if (fd < 0 || pread(fd, buf.data(), buf.size(), 0) <= 0) {
            state.SkipWithError("a link was not read");
         }
         close(fd);
         benchmark::DoNotOptimize(buf.data());
      }
   }
   state.SetItemsProcessed(state.iterations() * (perLink ? (int64_t)m.links.size() : 1));
}
void
BM_ReadLinks(benchmark::State &state)
{
   ReadLinks(state, false);
}
BENCHMARK(BM_ReadLinks)->Name("take/ref")->Apply(Depths);
BENCHMARK(BM_ReadLinks)->Name("revert/ref")->Apply(Depths);
BENCHMARK(BM_ReadLinks)->Name("delete/ref")->Apply(Depths);

void
BM_ReadLinksPerLink(benchmark::State &state)
{
   ReadLinks(state, true);
}
BENCHMARK(BM_ReadLinksPerLink)->Name("chain_open/ref")->Apply(Depths);

}  // namespace
