// Fuzz target: a sequence of guest accesses to the guest channel's two
// ports, with the guest-request handlers installed: each record loads a
// register block (EAX, EBX, ECX, EDX, ESI, EDI, EBP) and makes a 32-bit
// IN or OUT on the command port (command 30 with the magic most of the
// time), or a repeated byte IN or OUT of up to 4 KiB on the bulk port.
// After every access each channel's state stays 0-4; at the end every
// channel is closed from the host, which ends each posted reply.
#include "qor/guestrpc/guestCmd.h"
#include "qor/guestrpc/guestCmdQueue.h"
#include "qor/guestrpc/guestMsg.h"
#include "qor/testHelpers/guestChanHarness.h"
#include "sync/userlock.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

struct Cursor {
   const uint8_t *data;
   size_t size;
   size_t at;
   uint32_t Word()
   {
      uint32_t v = 0;
      for (int i = 0; i < 4; i++) {
         v |= (uint32_t)(at < size ? data[at++] : 0) << (8 * i);
      }
      return v;
   }
   uint8_t Byte() { return at < size ? data[at++] : 0; }
};

void
CheckStates(void)
{
   for (int c = 0; c < GUESTMSG_NUM_CHANNELS; c++) {
      if (GuestMsg_GetState(c) > GUESTMSG_STATE_GIVEN) {
         abort();
      }
   }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool ready = (UserSync_Init(), GuestMsg_Init()) && GuestCmd_StartProtocols();
   if (!ready) {
      abort();
   }
   Cursor in{data, size, 0};
   std::vector<uint8_t> buffer;
   for (int step = 0; step < 64 && in.at < in.size; step++) {
      uint8_t op = in.Byte();
      GuestRegFile regs{};
      const int order[] = {GUESTREG_EAX, GUESTREG_EBX, GUESTREG_ECX, GUESTREG_EDX,
                           GUESTREG_ESI, GUESTREG_EDI, GUESTREG_EBP};
      for (int r : order) {
         regs.r[r] = in.Word();
      }
      if ((op & 0x80) == 0) {
         regs.r[GUESTREG_EAX] = GUESTCHAN_MAGIC;
      }
      switch (op & 3) {
      case 0:
      case 1:
         if ((op & 0x40) == 0) {
            regs.r[GUESTREG_ECX] = (regs.r[GUESTREG_ECX] & 0x000F0000u) | GUESTMSG_CMD;
            regs.r[GUESTREG_EDX] &= 0x000F0000u;
         }
         GuestChanHarness_Access(regs, 4, (op & 3) == 0);
         break;
      default: {
         uint32_t count = (in.Byte() | (uint32_t)in.Byte() << 8) & 0xFFF;
         buffer.assign(count, 0);
         bool read = (op & 3) == 2;
         if (!read) {
            for (uint32_t i = 0; i < count; i++) {
               buffer[i] = in.Byte();
            }
         }
         if ((op & 0x40) == 0) {
            regs.r[GUESTREG_EBX] = (regs.r[GUESTREG_EBX] & 0x10000u) | GUESTMSG_BULK_ENTRY;
            regs.r[GUESTREG_EDX] &= 0x000F0000u;
         }
         GuestChanHarness_Bulk(regs, count, read, buffer.data());
         break;
      }
      }
      CheckStates();
   }
   UserRecMutex_Lock(Main_GetPollLock());
   for (int c = 0; c < GUESTMSG_NUM_CHANNELS; c++) {
      GuestMsg_CloseFromHost(c);
   }
   GuestCmd_ResetChannels(GUESTMSG_NUM_CHANNELS);
   UserRecMutex_Unlock(Main_GetPollLock());
   return 0;
}
