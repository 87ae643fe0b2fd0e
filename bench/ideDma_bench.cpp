// deps: pq_qor
/*
 * ideDma_bench.cpp --
 *
 *    A 64 KiB IDE DMA read through the region-table walk and the SCSI
 *    device layer to a disk whose request path completes at once, against
 *    the disk device's own request of the same bytes (Disk_QueueIO into a
 *    64 KiB buffer) called directly.
 *
 *    pair: read64k/ide read64k/direct
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "benchTmpDir.h"
#include "config/config.h"
#include "disklib/aioMgrRequest.h"
#include "disklib/diskLibInfo.h"
#include "qor/devices/storage/ide.h"
#include "qor/disk/disk.h"
#include "qor/vmMem.h"
#include "sync/userlock.h"

namespace {

constexpr uint32_t kRamPages = 1024;
constexpr uint32_t kTable = 0x1000, kData = 0x100000;

DiskLibError
GetInfo(DiskLibHandle *, DiskLibInfo **info)
{
   *info = new DiskLibInfo{};
   (*info)->capacity = 1 << 20;
   return DISKLIBERR_SUCCESS;
}

void FreeInfo(DiskLibInfo *info) { delete info; }

DiskLibError
NullQueue(DiskLibHandle *, const AioMgrRequest *, DiskLibIOFn fn, void *data)
{
   fn(data, DISKLIBERR_SUCCESS);
   return DISKLIBERR_PENDING;
}

uint32_t done = 0;
void DmaDone(IdeDevice *, uint32_t) { done++; }
void Result(IdeDevice *, int, uint32_t) {}
void ResetTf(IdeTaskFile *) {}
const IdeProtoOps kProto = {Result, DmaDone, ResetTf};

DiskLibOps ops;
DiskDevice disk;
IdeDevice *unit = nullptr;

bool
SetUp()
{
   static std::string root = BenchTmpDir() + "/ideDma-bench-XXXXXX";
   if (mkdtemp(root.data()) == nullptr) {
      abort();
   }
   setenv("PELQAR_ROOT", root.c_str(), 1);
   atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
   });
   UserSync_Init();
   Config_InstallLayers(nullptr);
   if (!VmMem_Reserve((uint64_t)kRamPages * 4096)) {
      abort();
   }
   VmMem_Map(0, kRamPages, 0, VMMEM_KIND_RAM);
   ops = *Disk_LibOps();
   ops.getInfo = GetInfo;
   ops.freeInfo = FreeInfo;
   ops.queueIO = NullQueue;
   Disk_SetLibOps(&ops);
   snprintf(disk.name, sizeof disk.name, "ide0:0");
   disk.handle = reinterpret_cast<DiskLibHandle *>(&disk);
   disk.pool = Disk_NewPool();
   disk.desc.name = disk.name;
   disk.heads = 16;
   disk.sectors = 63;
   disk.cylinders = 1040;
   if (!Ide_AttachDisk(&disk, 0, 0, &unit)) {
      abort();
   }
   Ide_SetProtoOps(&kProto);
   /* One 64 KiB region (a byte count of 0) with the end mark. */
   uint8_t entry[8] = {0, 0, (uint8_t)(kData >> 16), 0, 0, 0, 0, 0x80};
   memcpy(VmMem_GetImage() + kTable, entry, 8);
   return true;
}

void
Ready()
{
   static bool ready = SetUp();
   (void)ready;
}

void
BM_Ide(benchmark::State &state)
{
   Ready();
   IdeTaskFile *tf = &Ide_GetChannel(0)->tf[0];
   for (auto _ : state) {
      tf->command = 0xC8;
      tf->lba = 64;
      tf->count = 128;
      Ide_DmaCommand(tf);
      uint32_t before = done;
      if (!Ide_DmaStart(unit, kTable, 0, false) || done != before + 1) {
         state.SkipWithError("no completion");
         break;
      }
   }
   state.SetBytesProcessed((int64_t)state.iterations() * 65536);
}

void
DirectDone(int, void *)
{
}

void
BM_Direct(benchmark::State &state)
{
   Ready();
   static char buffer[65536];
   AioMgrRequest *r = AioMgr_AllocRequest(1);
   for (auto _ : state) {
      AioMgr_InitSingleRequest(r, false, 64, 128, 512, buffer);
      if (Disk_QueueIO(&disk, r, nullptr, DirectDone, nullptr) != DISKLIBERR_PENDING) {
         state.SkipWithError("queueing failed");
         break;
      }
   }
   AioMgr_FreeRequest(r);
   state.SetBytesProcessed((int64_t)state.iterations() * 65536);
}

BENCHMARK(BM_Ide)->Name("read64k/ide");
BENCHMARK(BM_Direct)->Name("read64k/direct");

}  // namespace
