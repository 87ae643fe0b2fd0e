// Fuzz target: the IDE controller's bus-master region-table walk and its
// ATAPI packet path over 256 KiB of guest RAM (pages 0-63) filled from the
// input, with a CD/DVD unit over a 64-block image. The input is a header
// {table address (32-bit), transfer length (32-bit), features, byte-count
// limit (16-bit), 12 packet bytes, rounds}, then the bytes of guest RAM.
// Every scatter entry the walk accepts must lie inside guest RAM; the
// packet path runs the packet, its continuation and a bus-master start.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "qor/devices/storage/ide.h"
#include "qor/disk/disk.h"
#include "qor/guestRam/vmMem.h"
#include "sync/userlock.h"

namespace {

enum : uint32_t { PAGES = 64, PAGE = 4096, RAM = PAGES * PAGE };

struct Cursor {
   const uint8_t *data;
   size_t size;
   size_t at;
   uint32_t Bytes(int n)
   {
      uint32_t v = 0;
      for (int i = 0; i < n; i++) {
         v |= (uint32_t)(at < size ? data[at++] : 0) << (8 * i);
      }
      return v;
   }
};

IdeDevice *cd = nullptr;

bool
SetUp()
{
   UserSync_Init();
   if (!VmMem_Reserve(RAM)) {
      return false;
   }
   VmMem_Map(0, PAGES, 0, VMMEM_KIND_RAM);
   int fd = memfd_create("ideFuzzImage", 0);
   if (fd < 0 || ftruncate(fd, 64 * 2048) != 0) {
      return false;
   }
   auto *disk = new DiskDevice();
   strcpy(disk->name, "ide0:0");
   disk->isCdrom = true;
   disk->cdrom.fd = fd;
   disk->cdrom.fileOpen = true;
   return Ide_AttachDisk(disk, 0, 0, &cd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = SetUp();
   if (!ready) {
      abort();
   }
   Cursor in{data, size, 0};
   uint32_t table = in.Bytes(4);
   uint32_t length = in.Bytes(4);
   uint8_t features = (uint8_t)in.Bytes(1);
   uint16_t limit = (uint16_t)in.Bytes(2);
   uint8_t packet[12];
   for (uint8_t &b : packet) {
      b = (uint8_t)in.Bytes(1);
   }
   uint32_t rounds = in.Bytes(1) % 4;
   uint8_t *ram = VmMem_GetImage();
   memset(ram, 0, RAM);
   size_t rest = in.at < size ? size - in.at : 0;
   memcpy(ram, data + in.at, rest < (size_t)RAM ? rest : (size_t)RAM);

   /* The walk: whatever it accepts lies in guest RAM. */
   IdeChannel *ch = Ide_GetChannel(0);
   ch->prdAddress = table;
   auto request = std::make_unique<IdeRequest>();
   memset(request.get(), 0, sizeof *request);
   request->transferLength = length;
   if (Ide_MapRegionTable(ch, request.get())) {
      for (uint32_t i = 0; i < request->count; i++) {
         const ScsiDataEntry &e = request->entries[i];
         if (e.length == 0 || e.length > 65536 || e.address + e.length > RAM) {
            abort();
         }
      }
   }

   /* The packet path. */
   Ide_ResetDevice(cd);
   IdeTaskFile *tf = &ch->tf[0];
   tf->feature = features;
   tf->byteCount = limit;
   tf->flagWord = features & 0x80;
   memcpy(tf->packet, packet, 12);
   Ide_AtapiPacket(tf);
   for (uint32_t r = 0; r < rounds; r++) {
      Ide_AtapiReadContinue(tf);
   }
   Ide_DmaStart(cd, table, 0, (features & 2) != 0);
   Ide_ResetDevice(cd);
   return 0;
}
