// deps: pq_qor
/*
 * scsiAdapters_bench.cpp --
 *
 *    4 KiB reads of a guest through the bus-master adapter's mailboxes (a
 *    CCB started by the start-mailbox command, its incoming mailbox freed
 *    and the interrupt reset) and through the paravirtual adapter's rings
 *    (a descriptor, a kick, the completion consumed), both against a null
 *    target whose disk completes at once without moving bytes, and
 *    against Disk_QueueIO of the same reads on the same disk called
 *    directly, each followed by the copy of its 4 KiB into the guest's
 *    data pages that the adapters' completion makes; and against that
 *    copy alone ("read4k/copy"), the limit of any adapter's read.
 *
 *    pair: read4k/busMaster read4k/direct
 *    pair: read4k/paravirtual read4k/direct
 *    pair: read4k/busMaster read4k/copy
 *    pair: read4k/paravirtual read4k/copy
 */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "benchNullDisk.h"
#include "benchTmpDir.h"
#include "config/config.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devClass.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/storage/busLogic.h"
#include "qor/devices/storage/busLogicInt.h"
#include "qor/devices/storage/paraScsi.h"
#include "qor/devices/storage/paraScsiInt.h"
#include "qor/devices/storage/scsiDisk.h"
#include "qor/disk/disk.h"
#include "qor/machine/machineTables.h"
#include "qor/machine/platformDevices.h"
#include "qor/poll/qorPoll.h"
#include "qor/guestRam/vmMem.h"
#include "sync/userlock.h"

namespace {

constexpr uint32_t kRamPages = 1024;
constexpr uint32_t kMbx = 0x10000, kCcb = 0x11000, kData = 0x100000;
constexpr uint32_t kState = 0x20, kReq = 0x21, kCmp = 0x22;

int64_t
Clock(void)
{
   return 1000000;
}

DiskLibOps ops;
DiskDevice disk;

bool
SetUp()
{
   /* The machine's root: a directory of the program's own, removed at exit. */
   BenchMachineRoot("scsiAdapters-bench");
   UserSync_Init();
   Config_InstallLayers(nullptr);
   QorPollSetClock(Clock);
   Poll_InitWithImpl(&qorPollImpl);
   Config_SetBool(true, "scsi0.present");
   Config_SetString("buslogic", "scsi0.virtualDev");
   Config_SetBool(true, "scsi1.present");
   Config_SetString("pvscsi", "scsi1.virtualDev");
   if (!VmMem_Reserve((uint64_t)kRamPages * 4096)) {
      abort();
   }
   VmMem_Map(0, kRamPages, 0, VMMEM_KIND_RAM);
   BenchNullDisk_Install(&ops);
   (void)MachineTables_Register();
   if (!PlatformDevices_PowerOn() || !DevClass_Init() || BusLogic_Get(0) == nullptr ||
       ParaScsi_Get(1) == nullptr) {
      abort();
   }
   snprintf(disk.name, sizeof disk.name, "scsi0:0");
   disk.handle = reinterpret_cast<DiskLibHandle *>(&disk);
   disk.pool = Disk_NewPool();
   disk.desc.name = disk.name;
   ScsiBus_AttachTarget(BusLogic_Get(0)->bus, 0, ScsiDisk_Create(&disk));
   ScsiBus_AttachTarget(ParaScsi_Get(1)->bus, 0, ScsiDisk_Create(&disk));
   return true;
}

void
Ready()
{
   static bool ready = SetUp();
   (void)ready;
}

uint8_t *
Guest(uint32_t address)
{
   return VmMem_GetImage() + address;
}

void
Command(BusLogicAdapter *a, uint8_t b)
{
   uint32_t v = b;
   BusLogic_CommandDataAccess(a, 1, 1, 1, IOPORT_DIR_WRITE, &v);
}

void
Control(BusLogicAdapter *a, uint8_t b)
{
   uint32_t v = b;
   BusLogic_ControlStatusAccess(a, 0, 1, 1, IOPORT_DIR_WRITE, &v);
}

void
BM_BusMaster(benchmark::State &state)
{
   Ready();
   BusLogicAdapter *a = BusLogic_Get(0);
   UserRecMutex_Lock(&a->slot->lock);
   const uint8_t init[6] = {0x81, 1, (uint8_t)kMbx, (uint8_t)(kMbx >> 8), (uint8_t)(kMbx >> 16), 0};
   for (uint8_t b : init) {
      Command(a, b);
   }
   Control(a, BL_CTRL_IRST);
   uint8_t ccb[40] = {};
   ccb[2] = 10;
   uint32_t length = 4096, address = kData;
   memcpy(ccb + 4, &length, 4);
   memcpy(ccb + 8, &address, 4);
   const uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0};
   memcpy(ccb + 18, cdb, 10);
   for (auto _ : state) {
      memcpy(Guest(kCcb), ccb, 40);
      uint32_t out = kCcb;
      memcpy(Guest(kMbx), &out, 4);
      Guest(kMbx)[7] = 1;
      Command(a, 0x02);
      if (Guest(kMbx + 8)[7] != 1) {
         state.SkipWithError("no completion");
         break;
      }
      Guest(kMbx + 8)[7] = 0;
      Control(a, BL_CTRL_IRST);
   }
   UserRecMutex_Unlock(&a->slot->lock);
   state.SetBytesProcessed((int64_t)state.iterations() * 4096);
}

void
BM_Paravirtual(benchmark::State &state)
{
   Ready();
   ParaScsiAdapter *a = ParaScsi_Get(1);
   uint32_t *d = a->shared->cmdData;
   uint8_t body[16] = {};
   memset(d, 0, 640);
   d[0] = 1;
   d[1] = 1;
   d[2] = kState;
   d[4] = kReq;
   d[68] = kCmp;
   MonChannel_Deliver(a->channelId, PARASCSI_CMD_SETUP_RINGS, body);
   uint8_t desc[128] = {};
   uint64_t address = kData, length = 4096;
   uint32_t flags = 0x8;
   memcpy(desc + 8, &address, 8);
   memcpy(desc + 16, &length, 8);
   memcpy(desc + 36, &flags, 4);
   const uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0};
   memcpy(desc + 40, cdb, 10);
   desc[56] = 10;
   uint32_t *words = reinterpret_cast<uint32_t *>(Guest(kState * 4096));
   for (auto _ : state) {
      uint32_t prod = words[0];
      memcpy(Guest(kReq * 4096 + (prod & 31) * 128), desc, 128);
      words[0] = prod + 1;
      MonChannel_Deliver(a->channelId, PARASCSI_CMD_KICK, body);
      if (words[3] != prod + 1) {
         state.SkipWithError("no completion");
         break;
      }
      words[4] = words[3];
   }
   state.SetBytesProcessed((int64_t)state.iterations() * 4096);
}

void
BM_Direct(benchmark::State &state)
{
   Ready();
   BenchNullDisk_DirectReads(state, &disk, 8, 8, Guest(kData));
}

void
BM_Copy(benchmark::State &state)
{
   Ready();
   BenchNullDisk_CopyOnly(state, 8, Guest(kData));
}

BENCHMARK(BM_BusMaster)->Name("read4k/busMaster");
BENCHMARK(BM_Paravirtual)->Name("read4k/paravirtual");
BENCHMARK(BM_Direct)->Name("read4k/direct");
BENCHMARK(BM_Copy)->Name("read4k/copy");

}  // namespace
