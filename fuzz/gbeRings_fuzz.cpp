/*
 * gbeRings_fuzz.cpp --
 *
 *    The gigabit adapter's descriptor rings under guest control: each
 *    input programs one function's ring registers (bases, lengths, heads
 *    and tails, the enables), writes descriptor contents and buffers into
 *    guest memory, queues received frames in a back end and kicks both
 *    directions. Nothing may crash, hang or read or write outside guest
 *    memory and the adapter's own buffers.
 *
 *    Byte layout: operations of 6 bytes until the end: kind, register or
 *    address selector, 32-bit little-endian value.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "config/config.h"
#include "pollDefault/poll.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/devices/network/gbeInt.h"
#include "qor/poll/qorPoll.h"
#include "qor/state/guestMem.h"
#include "sync/userlock.h"

namespace {

const uint32_t kRamMask = 0x00FFFFFF;   // 16 MB of guest memory

int64_t fuzzClock = 1000000;
int64_t
Clock(void)
{
   return fuzzClock;
}

std::deque<std::vector<uint8_t>> waiting;
size_t sent;

int
Transmit(EthernetAdapter *, EthernetFrame *frame)
{
   if (frame->length > 0) {
      sent += frame->data[frame->length - 1];   // every byte of the frame is readable
   }
   return (int)frame->length;
}

int
Receive(EthernetAdapter *, EthernetFrame *frame)
{
   if (waiting.empty()) {
      return -3;
   }
   std::vector<uint8_t> f = std::move(waiting.front());
   waiting.pop_front();
   if (f.size() > frame->length) {
      return 0;
   }
   if (!f.empty()) {
      memcpy(frame->data, f.data(), f.size());
   }
   return (int)f.size();
}

EthernetBackend backend;
GbeDevice *device;
GbeShared shared;
NetBackend net;

bool
SetUp()
{
   UserSync_Init();
   Config_InstallLayers(nullptr);
   Config_SetString("16", "memsize");
   QorPollSetClock(Clock);
   Poll_InitWithImpl(&qorPollImpl);
   if (!GuestMem_Init()) {
      abort();
   }
   backend.transmit = Transmit;
   backend.receive = Receive;
   device = static_cast<GbeDevice *>(calloc(1, sizeof(GbeDevice)));
   device->name = const_cast<char *>("ethernet0");
   device->functionCount = 1;
   return true;
}

/* A fresh, connected function with bus mastering on. */
GbeFunction *
Fresh()
{
   GbeFunction *f = &device->functions[0];
   free(f->packet);
   memset(f, 0, sizeof *f);
   memset(&shared, 0, sizeof shared);
   net.adapter = EthernetAdapter{};
   net.adapter.backend = &backend;
   net.adapter.host.data = &net;
   net.adapter.name = const_cast<char *>("ethernet0");
   net.open = net.connected = true;
   net.rxPending = false;
   f->device = device;
   f->shared = &shared;
   f->net = &net;
   f->connected = true;
   f->config[4] = 0x07;
   f->rate.rxCoalesce = 1;
   GbePhy_PowerOn(f);
   waiting.clear();
   return f;
}

const uint32_t kRegisters[] = {
   GBE_TDBAL, GBE_TDBAH, GBE_TDLEN, GBE_TDH, GBE_TDT, GBE_TCTL, GBE_RDBAL, GBE_RDBAH,
   GBE_RDLEN, GBE_RDH, GBE_RDT, GBE_RCTL, GBE_IMS, GBE_ICR, GBE_CTRL, GBE_RAL, GBE_RAL + 4,
   GBE_MTA, GBE_RXCSUM, GBE_ICS,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = SetUp();
   (void)ready;
   if (size > 6 * 512) {
      return 0;
   }
   GbeFunction *f = Fresh();
   for (size_t at = 0; at + 6 <= size; at += 6) {
      uint8_t kind = data[at];
      uint8_t sel = data[at + 1];
      uint32_t value;
      memcpy(&value, data + at + 2, 4);
      switch (kind % 6) {
      case 0: {   // a ring register; bases mostly inside guest memory
         uint32_t reg = kRegisters[sel % (sizeof kRegisters / sizeof kRegisters[0])];
         if ((kind & 0x80) == 0 && (reg == GBE_TDBAL || reg == GBE_RDBAL)) {
            value &= kRamMask;
         }
         if ((kind & 0x80) == 0 && (reg == GBE_TDBAH || reg == GBE_RDBAH)) {
            value = 0;
         }
         Gbe_RegisterAccess(reg, 4, &value, f, GBE_DIR_WRITE);
         break;
      }
      case 1: {   // a word of guest memory near a ring base
         uint32_t base = GbeRegValue(f, (sel & 1) != 0 ? GBE_RDBAL : GBE_TDBAL);
         uint32_t a = (base + (uint32_t)(sel >> 1) * 4) & kRamMask & ~3u;
         GuestMem_Write(4, a, 0, &value);
         break;
      }
      case 2: {   // a word of guest memory anywhere
         GuestMem_Write(4, value & kRamMask & ~3u, 0, &value);
         break;
      }
      case 3:     // a frame waits in the back end
         waiting.emplace_back((size_t)(value % 2048), (uint8_t)sel);
         net.rxPending = true;
         break;
      case 4:
         Gbe_KickTransmit(f);
         break;
      default:
         Gbe_KickReceive(f);
         break;
      }
   }
   uint32_t v = 0;
   Gbe_RegisterAccess(GBE_ICR, 4, &v, f, GBE_DIR_READ);
   return 0;
}
