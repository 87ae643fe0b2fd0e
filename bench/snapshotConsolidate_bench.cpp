// deps: pq_qor
/*
 * snapshotConsolidate_bench.cpp --
 *
 *    Consolidating a machine's disk after its two snapshots were deleted:
 *    a 1 GiB disk whose running chain has three links (the base and two
 *    children of 64 MiB written each), folded into the base by the
 *    running machine's online consolidation (one plan at a time, the
 *    combine on the disk library's threads, an interim snapshot for the
 *    running disk) against the plain variant on the same files (machine
 *    stopped, one library consolidation). The chain is made again, untimed,
 *    before every run; the files stay in the page cache.
 *
 *    pair: consolidate/online consolidate/plain
 */
#include "qor/qorState.h"
#include "qor/state/checkpoint.h"
#include "qor/stateSlots.h"
#include "qor/vmSnapshot/vmSnapshot.h"
#include "qor/vmSnapshot/vmSnapshotConsts.h"

#include "config/config.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibOpen.h"
#include "log/log.h"
#include "pollDefault/poll.h"
#include "snapshot/snapshot.h"
#include "snapshot/snapshotVM.h"
#include "sync/userlock.h"
#include "thread/vthread.h"
#include "user/msg.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "benchTmpDir.h"

namespace {

const uint64_t kSectors = (uint64_t)1 << 21;   /* 1 GiB */
const uint64_t kWritten = (uint64_t)1 << 17;   /* 64 MiB per link */

struct Machine {
   std::string dir;

   Machine()
   {
      dir = BenchTmpDir() + "/qor-consolidate-XXXXXX";
      if (mkdtemp(dir.data()) == nullptr) {
         abort();
      }
      setenv("PELQAR_ROOT", dir.c_str(), 1);
      VThread_Init(-1, nullptr);
      Log_Init((dir + "/bench.log").c_str(), nullptr, nullptr, "consolidate_bench", "1.0");
      UserSync_Init();
      MsgCallback cb;
      Msg_GetHandlers(&cb);
      cb.progress = nullptr;
      Msg_SetHandlers(&cb);
      if (!Snapshot_Init(true)) {
         abort();
      }
      Poll_InitDefault();
   }
   ~Machine()
   {
      Clean();
      Poll_Exit();
      Snapshot_Exit();
      Config_Exit();
      Log_Exit();
      if (system(("rm -rf '" + dir + "'").c_str()) != 0) {
         fprintf(stderr, "%s is left behind\n", dir.c_str());
      }
   }
   std::string Qor() const { return dir + "/vm.qor"; }
   void Clean()
   {
      std::string cmd = "rm -f '" + dir + "'/*.pqdk '" + dir + "'/*.pqsd '" + dir + "'/*.pqsn '" +
                        dir + "'/*.qor";
      if (system(cmd.c_str()) != 0) {
         abort();
      }
   }
   /* A sparse 1 GiB base, two snapshots with 64 MiB written before each and after, both deleted. */
   void MakeChain()
   {
      Config_Exit();
      Clean();
      DiskLibCreateParams p = {};
      p.adapter = 3;
      p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      std::string base = dir + "/disk.pqdk";
      p.path = base.c_str();
      p.capacity = kSectors;
      if (DiskLib_Create(&p, nullptr, nullptr) != DISKLIBERR_SUCCESS) {
         abort();
      }
      FILE *f = fopen(Qor().c_str(), "w");
      fputs("config.version = \"8\"\nmemsize = \"16\"\nscsi0.present = \"TRUE\"\n"
            "scsi0:0.present = \"TRUE\"\nscsi0:0.fileName = \"disk.pqdk\"\n",
            f);
      fclose(f);
      Config_InstallLayers(nullptr);
      if (!Config_Load(Qor().c_str()) || !Checkpoint_Init()) {
         abort();
      }
      Main_SetCoreValues(0, 0);
      Main_SetStateSlot(3, 0);
      uint32_t uids[2] = {};
      for (int i = 0; i < 3; i++) {
         Write((uint64_t)i * 3 * kWritten, (uint8_t)('a' + i));
         if (i < 2 && Snapshot_Create(Qor().c_str(), nullptr, nullptr, "s", "", 0, false,
                                      &uids[i]) != 0) {
            abort();
         }
      }
      if (Snapshot_Delete(Qor().c_str(), nullptr, nullptr, uids, 2, false, false) != 0) {
         abort();
      }
   }
   void Write(uint64_t start, uint8_t b)
   {
      char *file = Config_GetString("", "scsi0:0.fileName");
      std::string path = dir + "/" + file;
      free(file);
      DiskLibHandle *h = nullptr;
      if (DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h) != 0) {
         abort();
      }
      std::vector<char> bytes(1 << 20, (char)b);
      for (uint64_t s = start; s < start + kWritten; s += bytes.size() / 512) {
         DiskLib_WriteSectors(h, s, bytes.size() / 512, bytes.data(), nullptr, nullptr);
      }
      DiskLib_Close(h);
   }
};

Machine &
TheMachine()
{
   static Machine m;
   return m;
}

void
Done(void *data, SnapshotError err)
{
   if (err != 0) {
      abort();
   }
   *static_cast<bool *>(data) = true;
}

void
BM_Consolidate(benchmark::State &state, bool online)
{
   Machine &m = TheMachine();
   for (auto _ : state) {
      state.PauseTiming();
      m.MakeChain();
      Config_SetBool(online, "%s", VMSNAP_SETTING_ONLINE_CONSOLIDATE);
      state.ResumeTiming();
      bool done = false;
      Snapshot_BeginConsolidate(nullptr, nullptr, Done, &done);
      while (!done) {
         Poll_LoopOnce(POLL_CS_MAIN, 10000, nullptr);
      }
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(3 * kWritten * 512));
}

void
BM_ConsolidateOnline(benchmark::State &state)
{
   BM_Consolidate(state, true);
}

void
BM_ConsolidatePlain(benchmark::State &state)
{
   BM_Consolidate(state, false);
}

}  // namespace

BENCHMARK(BM_ConsolidateOnline)->Name("consolidate/online")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ConsolidatePlain)->Name("consolidate/plain")->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
