/*
 * romFunction.cpp --
 *
 *    The PCI function that exposes the display's 16 KiB expansion ROM
 *    (see displayCaps.h): its configuration registers, the ROM object's
 *    mapping and its checkpoint items.
 */
#include "qor/state/displayCaps.h"

#include "qor/deviceRegistry/device.h"
#include "qor/state/checkpoint.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/mem.h"
#include "user/msg.h"

#include <cstdlib>
#include <cstring>

namespace {

// The two register numbers count 32-bit words of PCI configuration space: 1 is byte offset 4, the
// command register, and 12 is offset 0x30, the expansion ROM base address.
enum { ROMFN_CORE_ENTRY = 9, ROMFN_CORE_VALUE = 127, ROMFN_REG_COMMAND = 1, ROMFN_REG_ROM = 12 };

RomFunction *theFunction;
// True only while the function is attached to the bus; RomFunctionFree relies on it to decide
// whether to detach.
bool handlerRegistered;
const RomFunctionBusOps *busOps;

#define ROMFN_MSG_CREATE1 "@&!*@*@(svgaRom.create1)The display ROM could not be created."
#define ROMFN_MSG_CREATE2 "@&!*@*@(svgaRom.create2)Its location 0x%x is not usable."
#define ROMFN_MSG_CREATE3 "@&!*@*@(svgaRom.create3)The virtual machine cannot power on."
#define ROMFN_MSG_BUS1 "@&!*@*@(svgaRom.bus1)The display ROM's PCI function has no slot."
#define ROMFN_MSG_BUS2 "@&!*@*@(svgaRom.bus2)The virtual machine cannot power on."

/* The ROM object's own checkpoint items: its mapping and its bytes. */
int
RomObjectCheckpoint(CheckpointCtx *ctx, RomObject *rom)
{
   // The flag travels as a byte of its own, so the same code can save it and, on a restore, take
   // the loaded value back; any non-zero byte counts as mapped.
   uint8_t mapped = rom->mapped ? 1 : 0;
   bool ok = Checkpoint_Item32(ctx, "romMapping", -1, -1, &rom->mapping) &&
             Checkpoint_Item8(ctx, "romMapped", -1, -1, &mapped) &&
             Checkpoint_Block(ctx, "romBytes", -1, -1, rom->bytes, sizeof rom->bytes, -1);
   rom->mapped = mapped != 0;
   return ok ? 1 : 0;
}

// Derives the object's mapping from both registers. The ROM is mapped only when memory access is
// enabled in the command register and bit 0 of the ROM register is set, so it runs after a write
// to either one and their order does not matter.
void
RomApplyMapping(RomFunction *fn)
{
   RomObject *rom = fn->rom;
   rom->mapping = fn->romValue;
   rom->mapped = fn->memoryEnable != 0 && (fn->romValue & 1) != 0;
}

void
RomFunctionFree(DeviceDesc *desc)
{
   if (theFunction != nullptr) {
      if (handlerRegistered && busOps != nullptr) {
         // The bus must let go of the function before its memory is freed.
         busOps->detach(theFunction);
      }
      free(theFunction->rom);
      free(theFunction);
      theFunction = nullptr;
   }
   handlerRegistered = false;
   Device_Cleanup(desc);
   free(desc);
}

}  // namespace

bool
RomFunction_Init(DeviceDesc **out)
{
   uint32_t location = (uint32_t)Config_GetLong(0xC0000, "%s", ROMFN_SETTING_LOCATION);
   // The location must be a multiple of the 16 KiB size: 0xC0000 passes, 0xC2000 does not. Checked
   // before anything is allocated, so this return has nothing to free.
   if (location % ROMFN_ROM_SIZE != 0) {
      Msg_Append(ROMFN_MSG_CREATE1);
      Msg_Append(ROMFN_MSG_CREATE2, location);
      Msg_PostFmt(MSG_ERROR, ROMFN_MSG_CREATE3);
      return false;
   }
   auto *fn = static_cast<RomFunction *>(MEM_CALLOC_OR_DIE(1, sizeof(RomFunction)));
   fn->rom = static_cast<RomObject *>(MEM_CALLOC_OR_DIE(1, sizeof(RomObject)));
   fn->rom->size = ROMFN_ROM_SIZE;
   fn->rom->location = location;
   auto *desc = static_cast<DeviceDesc *>(MEM_CALLOC_OR_DIE(1, sizeof(DeviceDesc)));
   desc->name = ROMFN_NAME;
   desc->remove = RomFunctionFree;
   desc->checkpoint.checkpoint = RomFunction_Checkpoint;
   desc->moduleData = fn;
   fn->desc = desc;
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   bool restoring = ctx != nullptr && ctx->phase == CHECKPOINT_PHASE_RESTORING;
   // A restore from a checkpoint not above version 8 skips the bus; the function is still created
   // and registered as a device, but handlerRegistered is not set here.
   if (!restoring || Checkpoint_IsVersionAbove8(ctx)) {
      // RomFunction_SetBusOps has to come first, as missing operations fail the start just like a
      // refused slot.
      if (busOps == nullptr || !busOps->attach(fn)) {
         Msg_Append(ROMFN_MSG_BUS1);
         Msg_PostFmt(MSG_ERROR, ROMFN_MSG_BUS2);
         free(desc);
         free(fn->rom);
         free(fn);
         return false;
      }
      handlerRegistered = true;
   }
   fn->coreRecord[ROMFN_CORE_ENTRY] = ROMFN_CORE_VALUE;
   // Published only after the last step that can fail, so the error path above can free everything
   // without leaving a pointer behind.
   theFunction = fn;
   Device_Register(desc);
   if (out != nullptr) {
      *out = desc;
   }
   return true;
}

uint32_t
RomFunction_Config(uint32_t address, uint32_t flags, uint32_t value, RomFunction *fn)
{
   // Turns a byte address into a word index within 4 KiB: 0x30 gives 12. Reads beyond the kept
   // registers return 0.
   uint32_t index = (address >> 2) & 0x3FF;
   if (flags == ROMFN_READ) {
      return index < ROMFN_REGISTERS ? fn->regs[index] : 0;
   }
   if (index == ROMFN_REG_COMMAND) {
      // Bit 1 of the PCI command register enables memory access.
      fn->memoryEnable = (value >> 1) & 1;
      fn->regs[index] = value;
      RomApplyMapping(fn);
   } else if (index == ROMFN_REG_ROM && fn->rom != nullptr && fn->rom->size != 0) {
      // Keeps the address bits above the ROM size and the enable bit. For 16 KiB the mask is
      // 0xFFFFC001, so a sizing write of 0xFFFFFFFE reads back as 0xFFFFC000, while 0xC0001 is
      // kept whole.
      fn->romValue = value & (-fn->rom->size | 1u);
      fn->regs[index] = fn->romValue;
      RomApplyMapping(fn);
   }
   return 0;
}

void
RomFunction_SetBusOps(const RomFunctionBusOps *ops)
{
   busOps = ops;
}

RomFunction *
RomFunction_Get(void)
{
   return theFunction;
}

int
RomFunction_Checkpoint(CheckpointCtx *ctx, void *data)
{
   auto *fn = static_cast<RomFunction *>(static_cast<DeviceDesc *>(data)->moduleData);
   if (!Checkpoint_Item16(ctx, "configWord", -1, -1, &fn->configWord)) {
      return 0;
   }
   int r = RomObjectCheckpoint(ctx, fn->rom);
   if (r == 1) {
      // Follows the items, so that after a restore the core record carries the loaded mapping
      // instead of the value set at creation.
      fn->coreRecord[ROMFN_CORE_ENTRY] = fn->rom->mapping;
   }
   return r;
}

bool
DisplayRom_IsRegistered(void)
{
   return handlerRegistered;
}
