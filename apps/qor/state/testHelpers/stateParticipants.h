/*
 * stateParticipants.h --
 *
 *    Test participants of a suspend and its restore in another process:
 *    "devstate" keeps scalars and a block, the guest memory holds a known
 *    pattern. Both the suspending test and the restoring helper program
 *    use them, so both sides agree on what a restore must find.
 */
#pragma once

#include "qor/state/checkpoint.h"
#include "qor/state/guestMem.h"
#include "qor/guestRam/vmMem.h"

#include <cstdint>
#include <vector>

namespace stateTest {

struct DevState {
   uint8_t u8 = 0;
   uint32_t u32 = 0;
   uint64_t u64 = 0;
   std::vector<uint8_t> block = std::vector<uint8_t>(300000);
};

inline DevState devState;
inline uint32_t cpuRegs = 0;      /* what the "cpu" participant keeps */
inline int prepareResult = 1;    /* what the participant's prepare answers */

inline uint8_t
PatternByte(uint64_t i)
{
   return (uint8_t)((i * 31 + (i >> 12) * 7 + 5) & 0xff);
}

inline void
FillKnown(DevState *s)
{
   s->u8 = 0x5A;
   s->u32 = 0xC0FFEE11;
   s->u64 = 0x1122334455667788ull;
   cpuRegs = 0x600DF00D;
   for (size_t i = 0; i < s->block.size(); i++) {
      s->block[i] = PatternByte(i + 17);
   }
}

inline bool
IsKnown(const DevState &s)
{
   DevState want;
   FillKnown(&want);
   return cpuRegs == 0x600DF00D && s.u8 == want.u8 && s.u32 == want.u32 && s.u64 == want.u64 &&
          s.block == want.block;
}

inline int
DevCheckpoint(CheckpointCtx *ctx, void *)
{
   DevState &s = devState;
   bool ok = Checkpoint_Item8(ctx, "u8", -1, -1, &s.u8) &&
             Checkpoint_Item32(ctx, "u32", 0, -1, &s.u32) &&
             Checkpoint_Item64(ctx, "u64", -1, -1, &s.u64) &&
             Checkpoint_Block(ctx, "block", -1, -1, s.block.data(), s.block.size(), -1);
   return ok ? 1 : 0;
}

inline int
DevPhase(CheckpointCtx *ctx, void *)
{
   return ctx->phase == CHECKPOINT_PHASE_PREPARE ? prepareResult : 1;
}

inline int
CpuCheckpoint(CheckpointCtx *ctx, void *)
{
   return Checkpoint_Item32(ctx, "regs", -1, -1, &cpuRegs) ? 1 : 0;
}

/* "devstate" and a "cpu" (every restore reads that group first). */
inline void
AddDevState(void)
{
   static const CheckpointFuncs funcs = {DevCheckpoint, DevPhase, nullptr, nullptr, 0};
   static const CheckpointFuncs cpu = {CpuCheckpoint, nullptr, nullptr, nullptr, 0};
   DeviceName_Add("devstate", &funcs, nullptr, nullptr);
   DeviceName_Add("cpu", &cpu, nullptr, nullptr);
}

inline void
FillGuestMemory(void)
{
   uint8_t *image = VmMem_GetImage();
   for (uint64_t i = 0; i < VmMem_GetImageSize(); i++) {
      image[i] = PatternByte(i);
   }
}

inline bool
GuestMemoryIsKnown(void)
{
   const uint8_t *image = VmMem_GetImage();
   if (image == nullptr || VmMem_GetImageSize() == 0) {
      return false;
   }
   for (uint64_t i = 0; i < VmMem_GetImageSize(); i++) {
      if (image[i] != PatternByte(i)) {
         return false;
      }
   }
   return true;
}

}  // namespace stateTest
