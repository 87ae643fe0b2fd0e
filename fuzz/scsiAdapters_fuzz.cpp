/*
 * scsiAdapters_fuzz.cpp --
 *
 *    The two SCSI host adapters under guest-controlled memory: the
 *    platform is powered on once with a bus-master adapter on controller
 *    0 and a paravirtual one on controller 1, each with a RAM-backed disk
 *    target. Each input resets one adapter, sets up its mailboxes or
 *    rings, fills guest memory from the input (mailboxes, CCBs and
 *    scatter lists; ring-state words, request descriptors and lists) and
 *    runs the adapter over it: mailbox scans, command bytes and interrupt
 *    resets, or kicks, single requests, aborts and configuration pages.
 *    Nothing may crash, read or write outside guest memory, or stop the
 *    process.
 *
 *    Byte layout: byte 0 bit 0 picks the adapter (0 bus-master, 1
 *    paravirtual), bits 1-7 the mailbox count; bytes 1-16 are command
 *    words; the rest is copied into guest memory from 0x10000 on.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "disklib/aioMgrRequest.h"
#include "disklib/diskLibInfo.h"
#include "fuzzTemp.h"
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

constexpr uint32_t kRamPages = 1024;   // 4 MiB
constexpr uint32_t kArea = 0x10000;
std::vector<uint8_t> image(64 * 512);

DiskLibError
GetInfo(DiskLibHandle *, DiskLibInfo **info)
{
   *info = new DiskLibInfo{};
   (*info)->capacity = image.size() / 512;
   return DISKLIBERR_SUCCESS;
}

void
FreeInfo(DiskLibInfo *info)
{
   delete info;
}

DiskLibError
Queue(DiskLibHandle *, const AioMgrRequest *r, DiskLibIOFn fn, void *data)
{
   uint64_t at = r->startSector * 512;
   for (uint32_t i = 0; i < r->entryCount; i++) {
      const AioMgrIovec &v = r->entries[i];
      if (at + v.length <= image.size()) {
         if (r->isWrite) {
            memcpy(image.data() + at, v.base, v.length);
         } else {
            memcpy(v.base, image.data() + at, v.length);
         }
      }
      at += v.length;
   }
   fn(data, DISKLIBERR_SUCCESS);
   return DISKLIBERR_PENDING;
}

int64_t fuzzClock = 1000000;

int64_t
Clock(void)
{
   return fuzzClock;
}

DiskLibOps ops;
DiskDevice disks[2];

bool
SetUp()
{
   setenv("PELQAR_ROOT", FuzzTemp_Dir("scsiAdapters").c_str(), 1);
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
   ops = *Disk_LibOps();
   ops.getInfo = GetInfo;
   ops.freeInfo = FreeInfo;
   ops.queueIO = Queue;
   Disk_SetLibOps(&ops);
   uint32_t handler = 1;
   for (const char *block : {BUSLOGIC_HANDLER_BLOCK, PARASCSI_PORT_HANDLER_BLOCK,
                             PARASCSI_WINDOW_HANDLER_BLOCK}) {
      memcpy(SharedArea_AllocNamed(block, 4), &handler, 4);
   }
   (void)MachineTables_Register();
   if (!PlatformDevices_PowerOn() || !DevClass_Init() || BusLogic_Get(0) == nullptr ||
       ParaScsi_Get(1) == nullptr) {
      abort();
   }
   for (int i = 0; i < 2; i++) {
      snprintf(disks[i].name, sizeof disks[i].name, "scsi%d:0", i);
      disks[i].handle = reinterpret_cast<DiskLibHandle *>(&image);
      disks[i].pool = Disk_NewPool();
      disks[i].heads = 16;
      disks[i].sectors = 63;
      disks[i].desc.name = disks[i].name;
   }
   ScsiBus_AttachTarget(BusLogic_Get(0)->bus, 0, ScsiDisk_Create(&disks[0]));
   ScsiBus_AttachTarget(ParaScsi_Get(1)->bus, 0, ScsiDisk_Create(&disks[1]));
   return true;
}

void
Byte(BusLogicAdapter *a, uint16_t offset, uint32_t direction, uint32_t v)
{
   if (offset == 0) {
      BusLogic_ControlStatusAccess(a, 0, 1, 1, direction, &v);
   } else if (offset == 1) {
      BusLogic_CommandDataAccess(a, 1, 1, 1, direction, &v);
   } else {
      BusLogic_InterruptAccess(a, 2, 1, 1, direction, &v);
   }
}

void
BusMaster(const uint8_t *words, uint8_t n, const uint8_t *mem, size_t length)
{
   BusLogicAdapter *a = BusLogic_Get(0);
   UserRecMutex_Lock(&a->slot->lock);
   Byte(a, 0, IOPORT_DIR_WRITE, BL_CTRL_SRST);
   Byte(a, 0, IOPORT_DIR_READ, 0);
   uint8_t init[6] = {0x81, n, (uint8_t)kArea, (uint8_t)(kArea >> 8), (uint8_t)(kArea >> 16), 0};
   for (uint8_t b : init) {
      Byte(a, 1, IOPORT_DIR_WRITE, b);
   }
   memcpy(VmMem_GetImage() + kArea, mem, length);
   Byte(a, 1, IOPORT_DIR_WRITE, 0x02);
   for (int i = 0; i < 16; i++) {
      /* Command bytes, data-in reads and interrupt resets between scans. */
      uint8_t w = words[i];
      if ((w & 0xC0) == 0xC0) {
         Byte(a, 0, IOPORT_DIR_WRITE, BL_CTRL_IRST);
      } else if ((w & 0xC0) == 0x80) {
         Byte(a, 1, IOPORT_DIR_READ, 0);
      } else {
         Byte(a, 1, IOPORT_DIR_WRITE, w == 0 ? 0x02 : w);
      }
   }
   Byte(a, 0, IOPORT_DIR_WRITE, BL_CTRL_IRST);
   Byte(a, 1, IOPORT_DIR_WRITE, 0x02);
   Byte(a, 0, IOPORT_DIR_WRITE, BL_CTRL_SRST);
   UserRecMutex_Unlock(&a->slot->lock);
}

void
Paravirtual(const uint8_t *words, const uint8_t *mem, size_t length)
{
   ParaScsiAdapter *a = ParaScsi_Get(1);
   uint32_t *d = a->shared->cmdData;
   uint8_t body[16] = {};
   MonChannel_Deliver(a->channelId, PARASCSI_CMD_RESET, body);
   memset(d, 0, 640);
   d[0] = 1u << (words[0] & 1);
   d[1] = 1;
   d[2] = kArea / 4096;
   d[4] = kArea / 4096 + 1;
   d[6] = kArea / 4096 + 2;
   d[68] = kArea / 4096 + 3;
   MonChannel_Deliver(a->channelId, PARASCSI_CMD_SETUP_RINGS, body);
   memcpy(VmMem_GetImage() + kArea, mem, length);
   MonChannel_Deliver(a->channelId, PARASCSI_CMD_KICK, body);
   /* A single request, an abort and a configuration page from the command words. */
   memcpy(d, words, 16);
   MonChannel_Deliver(a->channelId, PARASCSI_CMD_ISSUE, body);
   MonChannel_Deliver(a->channelId, PARASCSI_CMD_ABORT, body);
   d[4] = 0x1958 + (words[1] & 3);
   MonChannel_Deliver(a->channelId, PARASCSI_CMD_CONFIG_PAGE, body);
   MonChannel_Deliver(a->channelId, PARASCSI_CMD_KICK, body);
   MonChannel_Deliver(a->channelId, PARASCSI_CMD_RESET, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = SetUp();
   (void)ready;
   if (size < 17 || size > 17 + 0x30000) {
      return 0;
   }
   memset(VmMem_GetImage() + kArea, 0, 0x30000);
   if ((data[0] & 1) == 0) {
      BusMaster(data + 1, (uint8_t)(data[0] >> 1), data + 17, size - 17);
   } else {
      Paravirtual(data + 1, data + 17, size - 17);
   }
   return 0;
}
