/*
 * superIo.cpp --
 *
 *    The super I/O configuration device (contract in superIo.h).
 */
#include "qor/devices/legacy/superIo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceCore/ioPort.h"
#include "qor/devices/legacy/floppyCtrl.h"
#include "qor/state/checkpoint.h"

namespace {

// Models a super I/O chip that the guest programs through an index and data port pair, and places
// the serial ports, parallel port and floppy controller where its registers say. An accepted data
// write changes a register and runs SuperIO_RemapAll, which works out each placement afresh and
// moves only what differs from the recorded one; power-on and checkpoint restore use the same
// path. In legacy mode the serial and parallel placements come from the configuration settings
// instead. A base of 0 means not placed. SuperIO_Create builds the ports, but the first two serial
// ports and the first parallel port stay unmapped until SuperIO_Start.
SuperIoState *theSuperIo = nullptr;

/* Serial bases by select (index 1's field) x 4 + the alternate choice (index 1 bits 7-6). */
const uint16_t kSerialBase[16] = {
   0x3F8, 0x3F8, 0x3F8, 0x3F8,
   0x2F8, 0x2F8, 0x2F8, 0x2F8,
   0x3E8, 0x338, 0x2E8, 0x220,
   0x2E8, 0x238, 0x2E0, 0x228,
};
// Indexed by the select field, and by port number when the settings give the default line.
const uint32_t kSerialLine[4] = {4, 3, 4, 3};
// Indexed by port number, like the lines below; the register form spells out its own bases.
const uint16_t kParallelBase[3] = {0x378, 0x3BC, 0x278};
const uint32_t kParallelLine[3] = {7, 7, 5};
/* The floppy's DMA by index 0x41 bits 6-4; 255 invalid. */
const uint32_t kDmaSelect[8] = {0, 1, 2, 2, 255, 255, 255, 255};

// Bit 0 is cleared so that the index port is even and the data port follows it. The initial
// registers 0x00 and 0x2E give 0x2E and 0x2F.
uint16_t
ConfigBase(const SuperIoState *s)
{
   return (uint16_t)(((uint32_t)s->regs[0x4B] << 8 | s->regs[0x4A]) & ~1u);
}

/* An interrupt code of the placement-by-registers form; 255 for none or refused. */
uint32_t
DecodeLine(const SuperIoState *s, uint32_t code, const char *function)
{
   switch (code) {
   case 0:
      return SUPERIO_NO_LINE;
   // On a PC these lines belong to system devices such as the keyboard, the cascade and the clock,
   // so no function may take them.
   case 1:
   case 2:
   case 8:
   case 13:
   case 14:
      break;
   // Codes 5, 12 and 15 count only while certain bits of another register are clear; otherwise
   // they fall through to the refusal below.
   case 5:
      if ((s->regs[0x09] & 1) == 0) {
         return 5;
      }
      break;
   case 12:
      if ((s->regs[0x50] & 0x08) == 0) {
         return 12;
      }
      break;
   case 15:
      if ((s->regs[0x4C] & 0xC0) == 0) {
         return 15;
      }
      break;
   default:
      return code;
   }
   Log_Warning("SuperIO: interrupt code %u of the %s is refused.\n", code, function);
   return SUPERIO_NO_LINE;
}

// The low register holds address bits 9-2 and the top six bits of the next one hold bits 15-10:
// 0xFE with 0x00 gives 0x3F8. Dropping bit 0 aligns the base to 8. The parallel port keeps it, as
// 0x3BC (0xEF) is only aligned to 4.
uint32_t
RegisterBase(const SuperIoState *s, uint32_t low, const char *function, bool keepBit0)
{
   uint32_t lo = keepBit0 ? s->regs[low] : (uint32_t)(s->regs[low] & 0xFE);
   uint32_t base = (uint32_t)(s->regs[low + 1] & 0xFC) << 8 | lo << 2;
   if (base == 0) {
      Log_Message("SuperIO: the %s's base register is 0.\n", function);
   }
   return base & 0xFFFF;
}

void
SerialFromSettings(uint32_t n, uint32_t *base, uint32_t *line)
{
   *base = 0;
   *line = SUPERIO_NO_LINE;
   if (Config_GetBool(false, SERIAL_SETTING_PRESENT, n)) {
      *base = (uint32_t)Config_GetLong(kSerialBase[n * 4], SERIAL_SETTING_BASE, n) & 0xFFFF;
      *line = (uint32_t)Config_GetLong((int32_t)kSerialLine[n], SERIAL_SETTING_LINE, n);
   }
}

void
SerialPlacement(const SuperIoState *s, uint32_t n, uint32_t *base, uint32_t *line)
{
   // In this mode the registers have no say in the placement.
   if (s->legacyMode != 0) {
      SerialFromSettings(n, base, line);
      return;
   }
   *base = 0;
   *line = SUPERIO_NO_LINE;
   // Power bits of index 0: 0x02 for the first port, 0x04 for the second. The register starts at
   // 0, so both stay unplaced until the guest sets them.
   if ((s->regs[0] & (n == 0 ? 0x02 : 0x04)) == 0) {
      return;
   }
   // Bit 3 of index 0x1B selects placement by full base and interrupt registers, here and for the
   // parallel port and floppy, over the fixed tables.
   if ((s->regs[0x1B] & 0x08) != 0) {
      char function[32];
      snprintf(function, sizeof function, "serial port %u", n + 1);
      *base = RegisterBase(s, n == 0 ? 0x44 : 0x46, function, false);
      *line = DecodeLine(s, n == 0 ? (s->regs[0x1C] & 0x0F) : (s->regs[0x1C] >> 4), function);
      return;
   }
   uint32_t select = (s->regs[1] >> (n == 0 ? 2 : 4)) & 3;
   *base = kSerialBase[select * 4 + (s->regs[1] >> 6)];
   *line = kSerialLine[select];
}

void
ParallelPlacement(const SuperIoState *s, uint32_t *base, uint32_t *line, uint32_t *mode)
{
   *base = 0;
   *line = SUPERIO_NO_LINE;
   *mode = 0;
   if (s->legacyMode != 0) {
      if (Config_GetBool(false, PARALLEL_SETTING_PRESENT, 0u)) {
         *base = kParallelBase[0];
         *line = kParallelLine[0];
         *mode = Config_GetBool(true, PARALLEL_SETTING_BIDIRECTIONAL, 0u) ? 1 : 0;
      }
      return;
   }
   if ((s->regs[0] & 0x01) == 0) {
      return;
   }
   *mode = (s->regs[4] & 1) != 0 ? 3 : (s->regs[4] & 4) != 0 ? 2 : (s->regs[2] >> 7) & 1;
   if ((s->regs[0x1B] & 0x08) != 0) {
      *base = RegisterBase(s, 0x42, "parallel port", true);
      *line = DecodeLine(s, s->regs[0x1B] >> 4, "parallel port");
      return;
   }
   uint32_t alt = (s->regs[9] & 1) != 0 ? 7 : 5;
   switch (s->regs[1] & 3) {
   case 0:
      *base = 0x378;
      *line = (s->regs[2] & 0x08) != 0 ? 7 : alt;
      break;
   case 1:
      *base = 0x3BC;
      *line = 7;
      break;
   case 2:
      *base = 0x278;
      *line = alt;
      break;
   // Base stays 0 and mode goes back to 0, the same result as a powered-down port, so
   // SuperIO_RemapAll sees no difference between the two.
   default:
      *mode = 0;
      break;
   }
}

void
FloppyPlacement(const SuperIoState *s, uint32_t *base, uint32_t *line, uint32_t *dma)
{
   // A fixed floppy keeps the default resources whatever the registers hold.
   if (s->fixedFloppy != 0) {
      *base = FLOPPY_DEFAULT_BASE;
      *line = FLOPPY_DEFAULT_LINE;
      *dma = FLOPPY_DEFAULT_DMA;
      return;
   }
   *base = 0;
   *line = SUPERIO_NO_LINE;
   *dma = SUPERIO_NO_DMA;
   if ((s->regs[0] & 0x08) == 0) {
      return;
   }
   if ((s->regs[0x1B] & 0x08) != 0) {
      *base = RegisterBase(s, 0x48, "floppy controller", false);
      *line = DecodeLine(s, s->regs[0x41] & 0x0F, "floppy controller");
   } else {
      *base = (s->regs[0] & 0x20) != 0 ? 0x370 : 0x3F0;
      *line = FLOPPY_DEFAULT_LINE;
   }
   *dma = kDmaSelect[(s->regs[0x41] >> 4) & 7];
   // Only a warning: the controller is still placed, without a DMA channel.
   if (*dma == SUPERIO_NO_DMA) {
      Log_Warning("SuperIO: DMA select 0x%02x of the floppy controller is invalid.\n",
                  s->regs[0x41]);
   }
}

// Declared early because the data handler can reach RegisterConfigPorts through SuperIO_Relocate,
// which in turn registers both handlers.
int SuperIO_IndexPortAccess(void *context, uint16_t port, uint32_t count, uint32_t size,
                            uint32_t direction, void *value);
int SuperIO_DataPortAccess(void *context, uint16_t port, uint32_t count, uint32_t size,
                           uint32_t direction, void *value);

void
RegisterConfigPorts(SuperIoState *s)
{
   uint16_t base = ConfigBase(s);
   IOPort_Register(base, SuperIO_IndexPortAccess, s, "superIo.index", 0, nullptr, s->desc.lock);
   IOPort_Register((uint16_t)(base + 1), SuperIO_DataPortAccess, s, "superIo.data", 0, nullptr,
                   s->desc.lock);
}

void
SuperIO_Relocate(SuperIoState *s, uint8_t high, uint8_t low)
{
   // Must come before the registers change, since ConfigBase reads the old address from them.
   IOPort_Unregister(ConfigBase(s), 2);
   s->regs[0x4B] = high;
   s->regs[0x4A] = low;
   RegisterConfigPorts(s);
   Log_Message("SuperIO: configuration ports at 0x%x.\n", ConfigBase(s));
}

int
SuperIO_IndexPortAccess(void *context, uint16_t, uint32_t, uint32_t, uint32_t direction,
                        void *value)
{
   SuperIoState *s = static_cast<SuperIoState *>(context);
   uint32_t *v = static_cast<uint32_t *>(value);
   if ((direction & IOPORT_DIR_READ) != 0) {
      *v = s->index;
   } else {
      s->index = *v & SUPERIO_INDEX_MASK;
   }
   return 1;
}

int
SuperIO_DataPortAccess(void *context, uint16_t, uint32_t, uint32_t size, uint32_t direction,
                       void *value)
{
   SuperIoState *s = static_cast<SuperIoState *>(context);
   uint32_t *v = static_cast<uint32_t *>(value);
   bool read = (direction & IOPORT_DIR_READ) != 0;
   // A read of an index beyond the register file returns this 0xFF; in legacy mode reads return 0
   // and writes are dropped.
   uint8_t byte = read ? 0xFF : (uint8_t)*v;
   uint32_t i = s->index;
   if (s->legacyMode != 0) {
      byte = 0;
   } else if (i >= SUPERIO_REGS) {
      Log_Message("SuperIO: %s of index 0x%02x, which the chip does not have.\n",
                  read ? "read" : "write", i);
   } else if (read) {
      byte = s->regs[i];
   } else if ((s->regs[2] & 0x40) == 0) {
      // Once bit 6 of index 2 is set, writes to every register are ignored, index 2 included, so
      // the guest cannot clear the bit through this port.
      bool accepted = true;
      if (i == 0) {
         // While bit 5 of index 6 is set, bit 4 of index 0 keeps its old value: writing 0x1F over
         // 0x00 stores 0x0F.
         if ((s->regs[6] & 0x20) != 0 && ((byte ^ s->regs[0]) & 0x10) != 0) {
            byte ^= 0x10;
         }
         byte &= 0x3F;
         s->regs[0] = byte;
      } else if (i == 8) {
         Log_Warning("SuperIO: write of 0x%02x to the identification register.\n", byte);
         accepted = false;
      } else if (i == 0x4B) {
         // The high byte only waits in index 0x20; the write of the low byte to 0x4A moves the
         // ports with both at once. Writing 0x03 to 0x4B and then 0x70 to 0x4A gives 0x370, with
         // no half-changed address in between.
         s->regs[0x20] = byte;
      } else if (i == 0x4A) {
         SuperIO_Relocate(s, s->regs[0x20], byte);
      } else {
         s->regs[i] = byte;
      }
      if (accepted) {
         SuperIO_RemapAll(s);
      }
   }
   if (read) {
      // The register fills the low byte and wider reads have ones above it: 0x30 reads as 0xFF30
      // with size 2.
      uint32_t wide = 0xFFFFFF00u | byte;
      *v = size == 1 ? byte : size == 2 ? (wide & 0xFFFF) : wide;
   }
   return 1;
}

// The cast needs desc to be the first member of SuperIoState; SuperIORemove relies on the same
// layout.
void
SuperIOPowerOn(DeviceDesc *desc)
{
   SuperIO_Start(reinterpret_cast<SuperIoState *>(desc));
}

void
SuperIORemove(DeviceDesc *desc)
{
   SuperIoState *s = reinterpret_cast<SuperIoState *>(desc);
   // Uses the current base, which the guest may have moved since power-on.
   IOPort_Unregister(ConfigBase(s), 2);
   for (SuperIoSerial &e : s->serial) {
      Serial_Destroy(e.port);
   }
   Parallel_Destroy(s->parallel.port);
   for (SerialPort *p : s->extraSerial) {
      Serial_Destroy(p);
   }
   for (ParallelPort *p : s->extraParallel) {
      Parallel_Destroy(p);
   }
   if (theSuperIo == s) {
      theSuperIo = nullptr;
   }
   // Last, because everything above still reads the state that desc is part of.
   Device_Free(desc);
}

}  // namespace

// Null before SuperIO_Create and after the device is removed.
SuperIoState *
SuperIO_Get(void)
{
   return theSuperIo;
}

void
SuperIO_RemapAll(SuperIoState *s)
{
   for (uint32_t n = 0; n < 2; n++) {
      SuperIoSerial &e = s->serial[n];
      uint32_t base, line;
      SerialPlacement(s, n, &base, &line);
      // Most register writes leave a given placement alone, and skipping it keeps the port
      // registered without a gap.
      if (base == e.base && line == e.line) {
         continue;
      }
      // The old ports are given up before the new ones are claimed, as the two ranges may overlap.
      if (e.base != 0) {
         Serial_Unmap(e.port);
      }
      e.base = base;
      e.line = line;
      if (base != 0) {
         Serial_Map(e.port, (uint16_t)base, line);
      }
   }
   uint32_t base, line, mode;
   ParallelPlacement(s, &base, &line, &mode);
   if (base != s->parallel.base || line != s->parallel.line || mode != s->parallel.mode) {
      if (s->parallel.base != 0) {
         Parallel_Unmap(s->parallel.port);
      }
      s->parallel.base = base;
      s->parallel.line = line;
      s->parallel.mode = mode;
      if (base != 0) {
         Parallel_Map(s->parallel.port, (uint16_t)base, line, mode);
      }
   }
   uint32_t dma;
   FloppyPlacement(s, &base, &line, &dma);
   if (base != s->floppy.base || line != s->floppy.line || dma != s->floppy.dma) {
      if (s->floppy.base != 0) {
         Floppy_UnregisterPorts(s->floppy.desc);
      }
      s->floppy.base = base;
      s->floppy.line = line;
      s->floppy.dma = dma;
      if (base != 0) {
         Floppy_RegisterPorts(s->floppy.desc, (uint16_t)base, line, dma);
      }
   }
}

void
SuperIO_Start(SuperIoState *s)
{
   RegisterConfigPorts(s);
   SuperIO_RemapAll(s);
}

int
SuperIO_Checkpoint(CheckpointCtx *ctx, void *data)
{
   SuperIoState *s = static_cast<SuperIoState *>(data);
   bool saving = Checkpoint_IsSaving(ctx);
   if (!saving) {
      // Presets for a restore. When legacyMode ends up nonzero the block below is skipped, so
      // fixedFloppy stays 1 and the floppy keeps its default place.
      s->legacyMode = 1;
      s->fixedFloppy = 1;
   }
   Checkpoint_Item8(ctx, "legacyMode", -1, -1, &s->legacyMode);
   if (saving || s->legacyMode == 0) {
      // Taken before the register block is loaded, because the old ports must be unregistered at
      // the address they were registered at.
      uint16_t before = ConfigBase(s);
      Checkpoint_Item8(ctx, "fixedFloppy", -1, -1, &s->fixedFloppy);
      Checkpoint_Item32(ctx, "index", -1, -1, &s->index);
      Checkpoint_Block(ctx, "regs", -1, -1, s->regs, SUPERIO_REGS, -1);
      if (!saving) {
         // Applies the same limit as a guest write to the index port.
         s->index &= SUPERIO_INDEX_MASK;
         /* The configuration ports follow the restored address. */
         if (ConfigBase(s) != before) {
            IOPort_Unregister(before, 2);
            RegisterConfigPorts(s);
         }
      }
   }
   if (!saving) {
      // Runs after the registers are in, and in legacy mode too, so the functions move to wherever
      // the restored state puts them.
      SuperIO_RemapAll(s);
   }
   return CHECKPOINT_DONE;
}

bool
SuperIO_Create(void)
{
   SuperIoState *s = static_cast<SuperIoState *>(calloc(1, sizeof *s));
   if (s == nullptr) {
      return false;
   }
   // Initial register values; those not listed stay 0 from calloc. In index 0x41, 0x30 means DMA
   // select 3, which is channel 2, and interrupt code 0.
   s->regs[0x01] = 0x10;
   s->regs[0x03] = 0x01;
   s->regs[0x08] = 0xB0;
   s->regs[0x09] = 0xC0;
   s->regs[0x41] = 0x30;
   s->regs[0x4A] = 0x2E;
   s->regs[0x4B] = 0x00;
   // Matches what the placement functions return for an unplaced port, so the first remap sees no
   // change for one that stays off.
   for (SuperIoSerial &e : s->serial) {
      e.line = SUPERIO_NO_LINE;
   }
   s->parallel.line = SUPERIO_NO_LINE;
   s->floppy.line = SUPERIO_NO_LINE;
   s->floppy.dma = SUPERIO_NO_DMA;
   s->desc.name = SUPERIO_DEVICE_NAME;
   s->desc.lock = Main_GetPollLock();
   s->desc.remove = SuperIORemove;
   s->desc.powerOn = SuperIOPowerOn;
   s->desc.checkpoint.checkpoint = SuperIO_Checkpoint;
   s->desc.moduleData = s;
   s->desc.checkpointSize = SUPERIO_REGS + 8;
   theSuperIo = s;
   // The device is registered before its ports exist, so each failure from here on must go through
   // the unlink at the end.
   Device_Register(&s->desc);
   bool ok = true;
   for (uint32_t n = 0; n < SERIAL_PORTS && ok; n++) {
      SerialPort *p = Serial_Create(n);
      ok = p != nullptr;
      if (!ok) {
         break;
      }
      // The first two ports are placed by SuperIO_RemapAll. The others are outside the chip's
      // registers: the settings place them here, once.
      if (n < 2) {
         s->serial[n].port = p;
         continue;
      }
      s->extraSerial[n - 2] = p;
      uint32_t base, line;
      SerialFromSettings(n, &base, &line);
      if (base != 0) {
         Serial_Map(p, (uint16_t)base, line);
      }
   }
   for (uint32_t n = 0; n < PARALLEL_PORTS && ok; n++) {
      ParallelPort *p = Parallel_Create(n);
      ok = p != nullptr;
      if (!ok) {
         break;
      }
      // The same split as for the serial ports: the chip places port 0, the settings the rest.
      if (n == 0) {
         s->parallel.port = p;
         continue;
      }
      s->extraParallel[n - 1] = p;
      if (Config_GetBool(false, PARALLEL_SETTING_PRESENT, n)) {
         uint32_t mode = Config_GetBool(true, PARALLEL_SETTING_BIDIRECTIONAL, n) ? 1 : 0;
         Parallel_Map(p, kParallelBase[n], kParallelLine[n], mode);
      }
   }
   // The floppy controller is a separate device that must already be registered; this one only
   // places it, and creation fails without it.
   s->floppy.desc = Device_FindByName(FLOPPY_DEVICE_NAME);
   if (!ok || s->floppy.desc == nullptr) {
      Log_Message("SuperIO: %s.\n", ok ? "no floppy controller to place" : "no memory for a port");
      Device_Unlink(&s->desc);
      return false;
   }
   return true;
}
