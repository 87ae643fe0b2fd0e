/*
 * trapAPIPatch.cpp --
 *
 *    The byte-level side of trapping a machine-code entry point, over
 *    buffers of 32-bit code: how many whole instructions to move, moving
 *    and relocating them, and the thunk (dispatch stub, relocated first
 *    instructions, return jump). Addresses are the 32-bit values of the
 *    buffers' addresses, as the code would see them when run.
 *
 *    This host runs no 32-bit entry points: the slots of the platform's
 *    table are exchanged instead (trapAPI.cpp), and these helpers are
 *    applied to code buffers only.
 */

#include <cstring>

#include "lib/tovi/trapAPI.h"
#include "lib/tovi/x86Decoder.h"
#include "log/log.h"

namespace {

constexpr uint32_t kPatchSize = 6;
constexpr uint32_t kStubSize = 6;

uint32_t
Address32(const void *p)
{
   return uint32_t(reinterpret_cast<uintptr_t>(p));
}

void
PutPushRet(uint8_t *at, uint32_t target)
{
   at[0] = 0x68;
   memcpy(at + 1, &target, 4);
   at[5] = 0xc3;
}

/* Adds `delta` to the 32-bit displacement of the 5-byte relative CALL or JMP at `instr`. */
void
Relocate(uint8_t *instr, uint32_t delta)
{
   uint32_t disp;
   memcpy(&disp, instr + 1, 4);
   disp += delta;
   memcpy(instr + 1, &disp, 4);
}

} // namespace

uint32_t
GetNumberOfBytesToBackup(uint32_t minimum, const uint8_t *address, bool *firstIsJump)
{
   uint32_t total = 0;
   *firstIsJump = false;
   while (total < minimum) {
      bool isJump = false;
      uint32_t length = Decoder_Measure32(address + total, Address32(address + total), &isJump,
                                          nullptr, nullptr);
      if (length == 0) {
         Log_Warning("%s: ERROR: cannot disassemble instruction at %#010x\n",
                     "GetNumberOfBytesToBackup", Address32(address + total));
         return 0;
      }
      if (isJump) {
         *firstIsJump = total == 0;
         return total + length;
      }
      total += length;
   }
   return total;
}

bool
BackupBytesForPatch(uint8_t *destination, const uint8_t *source, uint32_t length)
{
   uint32_t delta = Address32(source) - Address32(destination);
   uint32_t offset = 0;
   while (offset < length) {
      DecodedInstr d;
      uint64_t address = Address32(source + offset);
      if (Decoder_Decode(DECODER_MODE_32, source + offset, &address, DECODER_MAX_LENGTH, &d) !=
             DECODER_OK ||
          offset + d.length > length) {
         /* Not whole instructions: nothing sensible can be moved. */
         Log_Warning("At offset %d found unsupported instr. Aborting patch\n", int(offset));
         return false;
      }
      memcpy(destination + offset, source + offset, d.length);
      bool plain5 = d.length == 5 && d.map == DECODER_MAP_ONE_BYTE && d.prefixes == 0;
      bool endsAtLength = offset + d.length == length;
      if (d.mnemonic == DECODER_MNEM_RET && endsAtLength) {
         Log_Message("Last instr is RET\n");
      } else if (plain5 && d.opcode == 0xe8) {
         Log_Message("Instr at %d is a relative call, patching\n", int(offset));
         Relocate(destination + offset, delta);
      } else if (plain5 && d.opcode == 0xe9 && endsAtLength) {
         Log_Message("Instr is a relative jump, patching and stopping copy\n");
         Relocate(destination + offset, delta);
      } else if (Decoder_TransfersControl(d)) {
         Log_Warning("At offset %d found unsupported instr. Aborting patch\n", int(offset));
         return false;
      }
      offset += d.length;
   }
   return true;
}

bool
ThunkCreate(uint8_t *thunk, uint32_t replacement, const uint8_t *entry, uint32_t length)
{
   if (length > TRAPAPI_MAX_BACKUP) {
      return false;
   }
   PutPushRet(thunk, replacement);
   if (!BackupBytesForPatch(thunk + kStubSize, entry, length)) {
      Log_Warning("ERROR: failed to BackupBytesForPatch()\n");
      return false;
   }
   /* The thunk lives in the entry's own storage; it would be made executable here before use. */
   PutPushRet(thunk + kStubSize + length, Address32(entry) + length);
   return true;
}

bool
TrapAPI_PatchCode(uint8_t *entry, uint8_t *thunk, uint32_t replacement)
{
   bool firstIsJump = false;
   uint32_t n = GetNumberOfBytesToBackup(kPatchSize, entry, &firstIsJump);
   if (n < kPatchSize && !firstIsJump) {
      return false;                    /* too short to hold the patch (or not decodable) */
   }
   if (n > TRAPAPI_MAX_BACKUP) {
      Log_Warning("ERROR: API code backup size for %u at %#010x is larger than the maximum of %d\n",
                  kPatchSize, Address32(entry), int(TRAPAPI_MAX_BACKUP));
      return false;
   }
   if (!ThunkCreate(thunk, replacement, entry, n)) {
      Log_Warning("ERROR: ThunkCreate for apiaddress %x failed\n", Address32(entry));
      return false;
   }
   if (firstIsJump) {
      entry[0] = 0xe9;
      uint32_t disp = Address32(thunk) - (Address32(entry) + 5);
      memcpy(entry + 1, &disp, 4);
   } else {
      PutPushRet(entry, Address32(thunk));
   }
   return true;
}
