// deps: pq_qor
/*
 * ideDma_bench.cpp --
 *
 *    A 64 KiB IDE DMA read through the region-table walk and the SCSI
 *    device layer to a disk whose request path completes at once, against
 *    the disk device's own request of the same bytes (Disk_QueueIO into a
 *    64 KiB buffer) called directly and the copy of the 64 KiB into the
 *    region's guest memory that the adapter's completion makes; and
 *    against that copy alone ("read64k/copy"), the limit of the read.
 *
 *    pair: read64k/ide read64k/direct
 *    pair: read64k/ide read64k/copy
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "benchNullDisk.h"
#include "benchTmpDir.h"
#include "config/config.h"
#include "qor/devices/storage/ide.h"
#include "qor/disk/disk.h"
#include "qor/guestRam/vmMem.h"
#include "sync/userlock.h"

namespace {

constexpr uint32_t kRamPages = 1024;
constexpr uint32_t kTable = 0x1000, kData = 0x100000;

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
   BenchMachineRoot("ideDma-bench");
   UserSync_Init();
   Config_InstallLayers(nullptr);
   if (!VmMem_Reserve((uint64_t)kRamPages * 4096)) {
      abort();
   }
   VmMem_Map(0, kRamPages, 0, VMMEM_KIND_RAM);
   BenchNullDisk_Install(&ops);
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
BM_Direct(benchmark::State &state)
{
   Ready();
   BenchNullDisk_DirectReads(state, &disk, 64, 128, VmMem_GetImage() + kData);
}

void
BM_Copy(benchmark::State &state)
{
   Ready();
   BenchNullDisk_CopyOnly(state, 128, VmMem_GetImage() + kData);
}

BENCHMARK(BM_Ide)->Name("read64k/ide");
BENCHMARK(BM_Direct)->Name("read64k/direct");
BENCHMARK(BM_Copy)->Name("read64k/copy");

}  // namespace
