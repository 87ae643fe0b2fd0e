// Fuzz target: the graphics device's guest memory regions over 256 KiB of
// guest RAM (pages 0-63) filled from the input. The input is a header
// {region id, first descriptor page (32-bit), access count, 2 spare
// bytes}, then access count records {operation, region id, offset
// (32-bit), length (16-bit)}, then the bytes of guest pages 1 and up
// (descriptor pages, links, counts). After the definition every access
// (read, write, direct map and unmap, piece walk, memory change) runs on
// the table; the piece walk must stay inside the length asked for.
#include "fuzzGuestRam.h"
#include "qor/deviceCore/guestRegion.h"
#include "qor/guestRam/vmMem.h"
#include "sync/userlock.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

enum : uint32_t { PAGES = 64, PAGE = 4096 };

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

struct Walk {
   uint32_t length;
   uint32_t done;
};

void
CheckPiece(void *host, uint32_t pos, uint32_t len, void *data)
{
   auto *w = static_cast<Walk *>(data);
   if (host == nullptr || pos != w->done || len == 0 || len > w->length - w->done) {
      abort();
   }
   volatile uint8_t first = *(uint8_t *)host;
   volatile uint8_t last = ((uint8_t *)host)[len - 1];
   (void)first;
   (void)last;
   w->done += len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Cursor in{data, size, 0};
   uint32_t region = in.Bytes(1);
   uint32_t first = in.Bytes(4);
   uint32_t count = in.Bytes(1);
   (void)in.Bytes(2);
   std::vector<uint8_t> ops(in.data + std::min(in.at, size),
                            in.data + std::min(in.at + (size_t)count * 8, size));
   in.at = std::min(in.at + (size_t)count * 8, size);
   FuzzGuestRam(in.data + in.at, size - in.at, PAGE);

   static uint8_t fb[2 * PAGE];
   GuestRegionTable *t = GuestRegionTable_Create();
   GuestRegionTable_SetFramebuffer(t, fb, sizeof fb);
   GuestRegion_Define(t, region, first);
   Cursor oc{ops.data(), ops.size(), 0};
   std::vector<uint8_t> buffer;
   while (oc.at < oc.size) {
      uint32_t op = oc.Bytes(1);
      uint32_t r = oc.Bytes(1);
      GuestRegionAccess at = {r >= 0xF0 ? GUESTREGION_FRAMEBUFFER : (int32_t)r, oc.Bytes(4)};
      uint32_t len = oc.Bytes(2);
      buffer.assign(len, 0xA5);
      switch (op % 6) {
      case 0:
         (void)GuestRegion_Read(t, buffer.data(), at, len);
         break;
      case 1:
         (void)GuestRegion_Write(t, at, buffer.data(), len);
         break;
      case 2: {
         auto *p = (uint8_t *)GuestRegion_MapRange(t, at, len, (op >> 3) & 3);
         if (p != nullptr) {
            memset(p, 0x5A, len);
            GuestRegion_UnmapRange(t);
         }
         break;
      }
      case 3: {
         Walk w = {len, 0};
         if (GuestRegion_ForEachPiece(t, at, len, (op >> 3) & 3, CheckPiece, &w) &&
             w.done != len) {
            abort();
         }
         break;
      }
      case 4:
         GuestRegion_MemoryChanged(t, (int)(op >> 3) & 3);
         break;
      default:
         GuestRegion_SetShadow(t, (op >> 3) * PAGE, at.region, op >> 5, nullptr, nullptr);
         break;
      }
   }
   GuestRegionTable_Destroy(t);
   return 0;
}
