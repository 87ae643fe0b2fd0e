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
 *    The references of take, revert and delete ("<case>/ref/<depth>") are
 *    their floor on this disk: the same rounds of writes and syncs as the
 *    operation makes (counted with strace on one operation), each file of
 *    the same size, the snapshot database's at its size for the depth,
 *    written to a new file and synced (fsync) as often, and the directory
 *    synced as often. Take and revert write the lock file, a journal, the
 *    new disk's two headers and its descriptor, the configuration and the
 *    database (revert the configuration twice), with eight file syncs and
 *    four of the directory; delete the lock files, the database and the
 *    lock's record, with four syncs (five when the database takes two
 *    writes). Revert and delete build the tree of the machine's disks,
 *    which opens every link: their floors also read every link first, as
 *    the chain's reference does. The chain's reference ("chain_open/ref/<depth>") reads as
 *    many files as the chain has links, each opened, its first 64 KiB read
 *    and closed: the floor of any operation that must look at every link.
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

#include <sys/stat.h>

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

/*
 * One round of an operation's floor: a new file of bytes (kDatabase: the
 * snapshot database's size) written, or none, then fileSyncs fsyncs of it
 * and dirSyncs of the directory.
 */
constexpr int64_t kDatabase = -1;
struct Round {
   int64_t bytes;
   int fileSyncs, dirSyncs;
};

/* The rounds of each operation as strace counts them, in order. */
const std::vector<Round> kTakeRounds = {
   {512, 0, 0},         /* the lock file */
   {8446, 0, 0},        /* the snapshot file */
   {69, 1, 1},          /* the new disk's journal */
   {20480, 1, 0},       /* its header and tables */
   {10240, 2, 3},       /* its second header, then the directory after the renames */
   {155, 1, 0},         /* the descriptor */
   {0, 1, 0},           /* the configuration */
   {kDatabase, 1, 0},   /* the snapshot database, synced with its directory */
   {0, 1, 0},
};
const std::vector<Round> kRevertRounds = {
   {512, 0, 0},         /* the lock file */
   {155, 1, 0},         /* the configuration's copy */
   {512, 0, 0},         /* the lock of the database's copy */
   {69, 1, 1},          /* the new disk's journal */
   {20480, 1, 0},       /* its header and tables */
   {10240, 2, 3},       /* its second header, then the directory after the renames */
   {155, 1, 0},         /* the descriptor */
   {0, 1, 0},           /* the configuration's copy */
   {155, 0, 0},         /* the configuration */
   {512, 1, 0},
};
const std::vector<Round> kDeleteRounds = {
   {512, 0, 0},         /* the lock files */
   {512, 0, 0},
   {kDatabase, 1, 0},   /* the snapshot database */
   {0, 1, 0},
   {kDatabase, 1, 0},   /* the lock's record of it */
   {0, 1, 0},
};

/* Every link's file opened, its first 64 KiB read into buf, closed; false when one was not. */
bool
ReadEveryLink(const Machine &m, std::vector<char> &buf)
{
   bool ok = true;
   for (const std::string &link : m.links) {
      int fd = open(link.c_str(), O_RDONLY);
      ok = ok && fd >= 0 && pread(fd, buf.data(), buf.size(), 0) > 0;
      if (fd >= 0) {
         close(fd);
      }
      benchmark::DoNotOptimize(buf.data());
   }
   return ok;
}

/*
 * Writes and syncs rounds in a directory of the machine's disk, one
 * operation an iteration, each after reading every link when readLinks.
 */
void
SyncedRounds(benchmark::State &state, const std::vector<Round> &rounds, bool readLinks)
{
   Machine &m = MachineOf(state.range(0));
   struct stat st;
   if (stat((m.dir + "/vm.pqsd").c_str(), &st) != 0) {
      state.SkipWithError("no snapshot database");
      return;
   }
   std::string dir = TheRoot().dir + "/floor" + std::to_string(m.depth);
   fs::create_directories(dir);
   int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
   std::vector<char> bytes(64 << 10, 'f'), links(64 << 10);
   bool ok = dirFd >= 0;
   for (auto _ : state) {
      ok = ok && (!readLinks || ReadEveryLink(m, links));
      for (size_t i = 0; ok && i < rounds.size(); i++) {
         const Round &r = rounds[i];
         size_t n = (size_t)(r.bytes == kDatabase ? st.st_size : r.bytes);
         int fd = open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ok = fd >= 0 && n <= bytes.size() && (n == 0 || write(fd, bytes.data(), n) == (ssize_t)n);
         for (int k = 0; ok && k < r.fileSyncs; k++) {
            ok = fsync(fd) == 0;
         }
         for (int k = 0; ok && k < r.dirSyncs; k++) {
            ok = fsync(dirFd) == 0;
         }
         if (fd >= 0) {
            close(fd);
         }
      }
      if (!ok) {
         state.SkipWithError("a round was not written");
         break;
      }
   }
   if (dirFd >= 0) {
      close(dirFd);
   }
   state.SetItemsProcessed(state.iterations());
}

void
BM_TakeFloor(benchmark::State &state)
{
   SyncedRounds(state, kTakeRounds, false);
}
BENCHMARK(BM_TakeFloor)->Name("take/ref")->Apply(Depths);

void
BM_RevertFloor(benchmark::State &state)
{
   SyncedRounds(state, kRevertRounds, true);
}
BENCHMARK(BM_RevertFloor)->Name("revert/ref")->Apply(Depths);

void
BM_DeleteFloor(benchmark::State &state)
{
   SyncedRounds(state, kDeleteRounds, true);
}
BENCHMARK(BM_DeleteFloor)->Name("delete/ref")->Apply(Depths);

/* Every link's file opened, its first 64 KiB read, closed; items are links. */
void
BM_ReadLinks(benchmark::State &state)
{
   Machine &m = MachineOf(state.range(0));
   std::vector<char> buf(64 << 10);
   for (auto _ : state) {
      if (!ReadEveryLink(m, buf)) {
         state.SkipWithError("a link was not read");
         break;
      }
   }
   state.SetItemsProcessed(state.iterations() * (int64_t)m.links.size());
}
BENCHMARK(BM_ReadLinks)->Name("chain_open/ref")->Apply(Depths);

}  // namespace
