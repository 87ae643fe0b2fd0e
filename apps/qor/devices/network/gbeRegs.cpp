/*
 * gbeRegs.cpp --
 *
 *    The register window of a function as the guest sees it: the arrays
 *    and single registers with their write masks and side effects, the
 *    clear-on-read statistics, the EEPROM (EECD, EERD) and PHY (MDIC)
 *    access registers, STATUS, and the soft and power-on resets that load
 *    the register file from the EEPROM image.
 */
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "qor/devices/network/gbeInt.h"

namespace {

/* Single registers that keep a mask (a plain store keeps every bit). */
struct MaskEntry {
   uint32_t offset;
   uint32_t mask;
};
// Registers whose writes have no side effect beyond the mask. The tables are consulted in the
// default cases of ReadRegister and WriteRegister, so an entry for a register with its own case
// there would have no effect.
const MaskEntry kMasked[] = {
   {GBE_FCAL, 0xFFFFFFFF}, {GBE_FCAH, 0xFFFF}, {GBE_FCT, 0xFFFF}, {GBE_VET, 0xFFFF},
   {GBE_ITR, 0xFFFF}, {GBE_FCTTV, 0xFFFF}, {GBE_TXCW, 0xC000FFFF}, {GBE_RXCW, 0xFC00FFFF},
   {GBE_TIPG, 0x3FFFFFFF}, {GBE_AIT, 0xFFFF}, {GBE_LEDCTL, 0xCFCFCFCF},
   {GBE_FCRTL, 0x8000FFF8}, {GBE_FCRTH, 0x8000FFF8}, {GBE_RDTR, 0xFFFF},
   {GBE_RXDCTL, 0x013F3F3F}, {GBE_RADV, 0xFFFF}, {GBE_RSRPD, 0xFFF}, {GBE_TXDMAC, 1},
   {GBE_TDH, 0xFFFF}, {GBE_TIDV, 0xFFFF}, {GBE_TXDCTL, 0xFF3F3F3F}, {GBE_TADV, 0xFFFF},
   {GBE_TSPMT, 0xFFFFFFFF}, {GBE_WUFC, 0x000F00FF}, {GBE_MANC, 0xFFFFFFFF},
   {GBE_IPAV, 0xF}, {GBE_WUPL, 0xFFF},
};

// These read as zero and ignore writes, without the log line that unknown registers get.
const uint32_t kFifoRegisters[] = {0x2410, 0x2418, 0x2420, 0x2428, 0x2430,
                                   0x3410, 0x3418, 0x3420, 0x3428, 0x3430};

bool
IsFifo(uint32_t offset)
{
   for (uint32_t o : kFifoRegisters) {
      if (o == offset) {
         return true;
      }
   }
   return false;
}

const MaskEntry *
FindMasked(uint32_t offset)
{
   for (const MaskEntry &e : kMasked) {
      if (e.offset == offset) {
         return &e;
      }
   }
   return nullptr;
}

bool
Is64High(uint32_t offset)
{
   return offset == GBE_GORCH || offset == GBE_GOTCH || offset == GBE_TORH ||
          offset == GBE_TOTH;
}

bool
Is64Low(uint32_t offset)
{
   return offset == GBE_GORCL || offset == GBE_GOTCL || offset == GBE_TORL ||
          offset == GBE_TOTL;
}

// The packet memory is allocated, zeroed, on the first access, even a read, and freed by
// Gbe_SoftReset. The offset must lie in 0x10000 to 0x1FFFF; 0x10008 gives word 2. Null means the
// allocation failed: the caller then reads 0 or drops the write.
uint32_t *
PacketWord(GbeFunction *f, uint32_t offset)
{
   if (f->packet == nullptr) {
      f->packet = static_cast<uint32_t *>(calloc(GBE_PACKET_WORDS, 4));
      if (f->packet == nullptr) {
         return nullptr;
      }
   }
   return &f->packet[(offset - 0x10000) / 4];
}

/* An 8-byte-stride table entry: NULL (reads all ones) for an odd word. */
uint32_t *
Stride8(GbeFunction *f, uint32_t offset, uint32_t base)
{
   // For example, 0x9004 in the table at 0x9000 is 4 bytes into an 8-byte entry and has no
   // storage.
   if (((offset - base) & 7) != 0) {
      return nullptr;
   }
   return &GbeReg(f, offset);
}

// Bit 6 is the guest's request for the EEPROM and bit 7 the grant. While granted, bit 3 shows the
// live data output. While the request waits, each read tries again, so a guest polling EECD sees
// the grant once it can be given.
void
EecdRead(GbeFunction *f, uint32_t *data)
{
   uint32_t &eecd = GbeReg(f, GBE_EECD);
   GbeEeprom *e = &f->device->eeprom;
   if ((eecd & 0x80) != 0) {
      *data = (eecd & ~0x08u) | (GbeEeprom_DataOut(e) ? 0x08u : 0);
      return;
   }
   if ((eecd & 0x40) != 0 && GbeEeprom_Request(e)) {
      eecd |= 0x80;
   }
   *data = eecd;
}

void
EecdWrite(GbeFunction *f, uint32_t value)
{
   uint32_t &eecd = GbeReg(f, GBE_EECD);
   GbeEeprom *e = &f->device->eeprom;
   // Bits 4 and 5 can change only on a function with a flash that is writable.
   if (((value ^ eecd) & 0x30) != 0 && f->hasFlash && f->device->flash.writable) {
      eecd = (eecd & ~0x30u) | (value & 0x30);
   }
   // A change of the request bit is handled alone: the clock and data bits of the same write are
   // ignored. Dropping the request gives the EEPROM back if it was granted.
   if (((value ^ eecd) & 0x40) != 0) {
      if ((value & 0x40) != 0) {
         eecd |= 0x40;
         if (GbeEeprom_Request(e)) {
            eecd |= 0x80;
         }
      } else {
         eecd &= ~0x40u;
         if ((eecd & 0x80) != 0) {
            GbeEeprom_Release(e);
            eecd &= ~0x80u;
         }
      }
      return;
   }
   // The three pin bits are stored even without a grant, but reach the EEPROM only with one.
   eecd = (eecd & ~0x07u) | (value & 0x07);
   if ((eecd & 0x80) != 0) {
      GbeEeprom_Clock(e, (value & 2) != 0, (value & 1) != 0, (value & 4) != 0);
   }
}

// The access finishes within the write, so the ready bit 28 is set at once. Example: 0x08210000
// has op 2, address 1 and register 1, and leaves 0x18210000 plus the value read. Ops 0 and 3 leave
// MDIC unchanged.
void
MdicWrite(GbeFunction *f, uint32_t value)
{
   value &= ~0x80000000u;
   uint32_t op = (value >> 26) & 3;
   uint32_t address = (value >> 21) & 0x1F;
   uint32_t reg = (value >> 16) & 0x1F;
   if ((value & 0x20000000u) != 0) {
      Log_Message("GBE: %s: MDIC interrupts are not supported.\n", f->device->name);
   }
   if (op == 1) {
      GbePhy_Write(f, (uint16_t)value, reg, address);
      GbeReg(f, GBE_MDIC) = value | 0x10000000u;
   } else if (op == 2) {
      GbeReg(f, GBE_MDIC) = (value & 0xFFFF0000u) | GbePhy_Read(f, reg, address) | 0x10000000u;
   }
}

void
CtrlWrite(GbeFunction *f, uint32_t value)
{
   value &= 0xDCFC1BEB;
   uint32_t &ctrl = GbeReg(f, GBE_CTRL);
   // Compared after masking, so a write that differs only in dropped bits has no effect.
   if (value == ctrl) {
      return;
   }
   uint32_t changed = value ^ ctrl;
   ctrl = value;
   if ((changed & 0x40000000u) != 0) {
      Gbe_UpdateFilter(f);
   }
   // Either edge of bit 31 puts the PHY in its power-on state.
   if ((changed & 0x80000000u) != 0) {
      GbePhy_PowerOn(f);
   }
   // Bit 26 clears itself because Gbe_SoftReset rebuilds CTRL, and STATUS with it; the other path
   // must refresh STATUS itself.
   if ((value & 0x04000000u) != 0) {
      Gbe_SoftReset(f);
   } else {
      Gbe_UpdateStatus(f);
   }
}

// Kicks the monitor has counted are collected and the function's pending bit is cleared, since the
// transmit kick below already covers them and Gbe_PollPending need not repeat it for that bit.
void
TdtWrite(GbeFunction *f, uint32_t value)
{
   f->rate.kicks += f->shared->kickCount;
   f->shared->kickCount = 0;
   if (gbeRate != nullptr) {
      gbeRate->pendingMask.fetch_and(~f->shared->pendingBit);
   }
   f->shared->tdt = value & 0xFFFF;
   if (f->txEnabled) {
      Gbe_KickTransmit(f);
   }
}

/* The arrays; true when the offset is one of theirs. */
bool
ArrayAccess(GbeFunction *f, uint32_t offset, uint32_t *data, bool write)
{
   /* The arrays live in these ranges only: the single registers skip the search. */
   if (!((offset >= 0x0200 && offset < 0x0800) || (offset >= 0x5200 && offset < 0x6000) ||
         (offset >= 0x9000 && offset < 0x9C00) || offset >= 0x10000)) {
      return false;
   }
   uint32_t base = offset;
   // Two address ranges reach the same table: 0x0204 and 0x5204 both give entry 1. The filter is
   // rebuilt only when an entry really changes.
   if ((offset >= 0x5200 && offset < 0x5400) || (offset >= 0x0200 && offset < 0x0400)) {
      uint32_t n = (offset & 0x1FF) / 4;
      uint32_t &e = GbeReg(f, GBE_MTA + 4 * n);
      if (!write) {
         *data = e;
      } else if (e != *data) {
         e = *data;
         Gbe_UpdateFilter(f);
      }
      return true;
   }
   if ((offset >= 0x5600 && offset < 0x5800) || (offset >= 0x0600 && offset < 0x0800)) {
      uint32_t n = (offset & 0x1FF) / 4;
      uint32_t &e = GbeReg(f, GBE_VFTA + 4 * n);
      if (write) {
         e = *data;
      } else {
         *data = e;
      }
      return true;
   }
   if (offset >= 0x5400 && offset < 0x5480) {
      uint32_t &e = GbeReg(f, offset);
      bool isRah = (offset & 4) != 0;
      if (!write) {
         *data = e;
         return true;
      }
      // The high word keeps the valid bit 31, the two kind bits 16 and 17 and 16 address bits; the
      // low word keeps everything.
      uint32_t v = isRah ? (*data & 0x8003FFFFu) : *data;
      if (isRah && (v & 0x80000000u) != 0 && (v & 0x00030000u) != 0) {
         Log_Message("GBE: %s: receive address %u selects another address kind; it is not used.\n",
                     f->device->name, (offset - GBE_RAL) / 8);
      }
      bool changed = v != e;
      e = v;
      uint32_t rah = GbeReg(f, offset | 4);
      // A change of the low word matters only if the entry is valid, but a change of the high word
      // may itself turn the entry on or off. The rah value is read after the store, so it is
      // current in both cases.
      if (changed && (isRah || (rah & 0x80000000u) != 0)) {
         Gbe_UpdateFilter(f);
      }
      return true;
   }
   // Ranges are half open and the mask applies to writes. Where previous is set, it receives the
   // old value of an entry just before each overwrite, so writing 0x9010 saves the old word in
   // slot 2.
   struct Table {
      uint32_t first, end, stride, mask;
      uint32_t *previous;
   } tables[] = {
      {0x5F00, 0x5F20, 8, 0x7FF, nullptr},
      {0x9000, 0x9400, 8, 0xF, f->ffmtPrev},
      {0x9800, 0x9C00, 8, 0xFFFFFFFF, f->ffvtPrev},
      {0x5840, 0x5860, 8, 0xFFFFFFFF, nullptr},
      {0x5880, 0x5890, 4, 0xFFFFFFFF, nullptr},
      {0x5A00, 0x5B00, 8, 0xFFFFFFFF, nullptr},
   };
   for (const Table &t : tables) {
      if (offset < t.first || offset >= t.end) {
         continue;
      }
      base = t.first;
      uint32_t *e = t.stride == 8 ? Stride8(f, offset, base) : &GbeReg(f, offset);
      if (e == nullptr) {
         if (!write) {
            *data = 0xFFFFFFFF;
         }
         return true;
      }
      if (!write) {
         *data = *e;
         return true;
      }
      if (t.previous != nullptr) {
         t.previous[(offset - base) / 8] = *e;
      }
      *e = *data & t.mask;
      return true;
   }
   if (offset >= 0x10000 && offset < 0x20000) {
      uint32_t *w = PacketWord(f, offset);
      if (w == nullptr) {
         if (!write) {
            *data = 0;
         }
      } else if (write) {
         *w = *data;
      } else {
         *data = *w;
      }
      return true;
   }
   return false;
}

// Reading clears the counter, except for the low half of a 64-bit pair: that is left alone, and
// reading the high half clears both. The low half must therefore be read first or its count is
// lost.
void
StatisticsRead(GbeFunction *f, uint32_t offset, uint32_t *data)
{
   if (offset == 0x402C || offset == 0x4044) {
      *data = 0;
      return;
   }
   uint32_t &e = GbeReg(f, offset);
   *data = e;
   if (Is64Low(offset)) {
      return;
   }
   e = 0;
   if (Is64High(offset)) {
      GbeReg(f, offset - 4) = 0;
   }
}

// Arrays and statistics are tried before the switch. STATUS, ICR, IMS, RDH, RDT and TDT come from
// the shared area and not from the register file, so their register-file words are not what the
// guest reads.
void
ReadRegister(GbeFunction *f, uint32_t offset, uint32_t *data)
{
   GbeShared *s = f->shared;
   if (ArrayAccess(f, offset, data, false)) {
      return;
   }
   if (offset >= GBE_STATS && offset < 0x4100) {
      StatisticsRead(f, offset, data);
      return;
   }
   switch (offset) {
   case GBE_CTRL:
   case GBE_EERD:
   case GBE_MDIC:
   case GBE_RCTL:
   case GBE_TCTL:
   case GBE_PBA:
   case GBE_RDBAL:
   case GBE_RDBAH:
   case GBE_RDLEN:
   case GBE_TDBAL:
   case GBE_TDBAH:
   case GBE_TDLEN:
   case GBE_RXCSUM:
   case GBE_WUS:
      *data = GbeReg(f, offset);
      return;
   case GBE_STATUS:
      *data = s->status;
      return;
   case GBE_EECD:
      EecdRead(f, data);
      return;
   // Bit 5 is computed from PHY registers 19 and 18. The array is read directly because
   // GbePhy_Read would clear register 19.
   case GBE_CTRL_EXT:
      *data = GbeReg(f, offset) | ((f->phy[19] & f->phy[18]) != 0 ? 0x20u : 0);
      return;
   case GBE_FLA:
   case 0x5B50:
   case 0x5B54:
      *data = 0;
      return;
   // Reading ICR clears every cause. The line is recomputed only if an enabled cause was pending,
   // as otherwise the clear cannot affect it.
   case GBE_ICR: {
      uint32_t before = s->icr & s->ims;
      *data = s->icr;
      s->icr = 0;
      if (before != 0) {
         Gbe_UpdateInterrupt(f);
      }
      return;
   }
   case GBE_ICS:
      *data = 0xFFFFFFFF;
      return;
   case GBE_IMS:
      *data = s->ims;
      return;
   case GBE_IMC:
      if (!f->imcLogged) {
         f->imcLogged = true;
         Log_Message("GBE: %s: the guest reads IMC.\n", f->device->name);
      }
      *data = 0;
      return;
   case GBE_RDH:
      *data = s->rdh;
      return;
   case GBE_RDT:
      *data = s->rdt;
      return;
   case GBE_TDT:
      *data = s->tdt;
      return;
   case GBE_WUC: {
      // The power management word lives in configuration space: its bit 8 appears as WUC bit 1 and
      // its bit 15 as WUC bit 2.
      uint16_t pmcsr = (uint16_t)(f->config[0x44] | f->config[0x45] << 8);
      *data = GbeReg(f, offset) | ((pmcsr & 0x0100) != 0 ? 2u : 0) |
              ((pmcsr & 0x8000) != 0 ? 4u : 0);
      return;
   }
   default:
      if (FindMasked(offset) != nullptr) {
         *data = GbeReg(f, offset);
         return;
      }
      if (IsFifo(offset)) {
         *data = 0;
         return;
      }
      Log_Message("GBE: %s: read of unknown register 0x%05x.\n", f->device->name, offset);
      *data = 0;
      return;
   }
}

void
WriteRegister(GbeFunction *f, uint32_t offset, uint32_t value)
{
   GbeShared *s = f->shared;
   if (ArrayAccess(f, offset, &value, true)) {
      return;
   }
   if (offset >= GBE_STATS && offset < 0x4100) {
      if (Is64High(offset)) {
         GbeReg(f, offset - 4) = 0;
      }
      return;
   }
   switch (offset) {
   case GBE_CTRL:
      CtrlWrite(f, value);
      return;
   case GBE_STATUS:
   case GBE_FLA:
   case 0x5B50:
   case 0x5B54:
   case GBE_WUC:
      return;
   case GBE_EECD:
      EecdWrite(f, value);
      return;
   case GBE_EERD:
      // Bit 0 starts a read of the word addressed by bits 8 to 15. It completes at once with the
      // start bit cleared and the done bit 4 set: writing 0x0A01 when word 0x0A holds 0x1234
      // leaves 0x12340A10.
      value &= 0x0000FF01;
      if ((value & 1) != 0) {
         GbeReg(f, offset) = (value & ~1u) |
                             (uint32_t)GbeEeprom_ReadWord(&f->device->eeprom, value >> 8) << 16 |
                             0x10;
      } else {
         GbeReg(f, offset) = value;
      }
      return;
   case GBE_CTRL_EXT:
      GbeReg(f, offset) = value & 0x00C2BCCF & ~0x3000u;
      return;
   case GBE_MDIC:
      MdicWrite(f, value);
      return;
   // Writing a one clears that cause.
   case GBE_ICR: {
      uint32_t before = s->icr & s->ims;
      s->icr &= ~value;
      if (before != 0) {
         Gbe_UpdateInterrupt(f);
      }
      return;
   }
   case GBE_ICS: {
      uint32_t before = s->icr & s->ims;
      s->icr |= value;
      // If an enabled cause was already pending, adding another does not change the line.
      if (before == 0 && (value & s->ims) != 0) {
         Gbe_UpdateInterrupt(f);
      }
      return;
   }
   case GBE_IMS:
      Gbe_ArmDelayTimer(f, value);
      return;
   case GBE_IMC: {
      uint32_t before = s->icr & s->ims;
      s->ims &= ~value;
      // The line needs an update only when this write masks the last pending cause.
      if (before != 0 && (s->icr & s->ims) == 0) {
         Gbe_UpdateInterrupt(f);
      }
      return;
   }
   case GBE_RCTL:
      value &= 0x06DFB3FF;
      if (value != GbeReg(f, offset)) {
         GbeReg(f, offset) = value;
         Gbe_UpdateFilter(f);
      }
      return;
   case GBE_TCTL: {
      value &= 0x037FFFFF;
      bool changed = ((value ^ GbeReg(f, offset)) & 2) != 0;
      GbeReg(f, offset) = value;
      if (changed) {
         Gbe_UpdateFilter(f);
      }
      return;
   }
   case GBE_PBA: {
      // The receive share is a multiple of 8 capped at 0x40, and the upper half gets the rest of
      // 0x40. A share of 0x30 gives 0x00100030, the value Gbe_SoftReset loads.
      uint32_t v = value & 0x78;
      if (v > 0x40) {
         v = 0x40;
      }
      GbeReg(f, offset) = ((0x40 - v) << 16) | v;
      return;
   }
   case GBE_RDBAL:
   case GBE_TDBAL:
      // Ring bases are 16-byte aligned; the low four bits are dropped.
      GbeReg(f, offset) = value & 0xFFFFFFF0;
      Gbe_UpdateFilter(f);
      return;
   case GBE_RDBAH:
   case GBE_TDBAH:
      GbeReg(f, offset) = value;
      Gbe_UpdateFilter(f);
      return;
   case GBE_RDLEN:
   case GBE_TDLEN:
      GbeReg(f, offset) = value & 0x000FFF80;
      Gbe_UpdateFilter(f);
      return;
   case GBE_RDH:
      s->rdh = value & 0xFFFF;
      return;
   case GBE_RDT: {
      uint32_t old = s->rdt;
      s->rdt = value & 0xFFFF;
      // The receiver is kicked only when the ring had no free descriptors (head equal to the old
      // tail) and the tail has now moved.
      if (s->rdh == old && s->rdt != old && f->rxEnabled) {
         Gbe_KickReceive(f);
      }
      return;
   }
   case GBE_TDT:
      TdtWrite(f, value);
      return;
   case GBE_RXCSUM:
      GbeReg(f, offset) = value & 0x7FF;
      Gbe_UpdateFilter(f);
      return;
   case GBE_WUS:
      // Writing ones clears these status bits; zeros leave them.
      GbeReg(f, offset) &= ~(value & 0x000F00FF);
      return;
   default:
      if (const MaskEntry *m = FindMasked(offset)) {
         GbeReg(f, offset) = value & m->mask;
         return;
      }
      if (IsFifo(offset)) {
         return;
      }
      Log_Message("GBE: %s: write of unknown register 0x%05x (0x%08x).\n", f->device->name,
                  offset, value);
      return;
   }
}

}  // namespace

// Only aligned 4-byte accesses inside the window reach the registers. Others are logged: writes
// are dropped and reads return ones, for which data must have room for size bytes, up to 8.
void
Gbe_RegisterAccess(uint32_t offset, uint32_t size, uint32_t *data, GbeFunction *f,
                   uint32_t direction)
{
   if (size != 4 || (offset & 3) != 0 || offset >= GBE_REG_WINDOW_SIZE) {
      Log_Message("GBE: %s: register access of %u bytes at 0x%x is not supported.\n",
                  f->device->name, size, offset);
      if (direction == GBE_DIR_READ) {
         memset(data, 0xFF, size < 8 ? size : 8);
      }
      return;
   }
   if (direction == GBE_DIR_READ) {
      ReadRegister(f, offset, data);
   } else {
      WriteRegister(f, offset, *data);
   }
}

// STATUS is rebuilt from CTRL, the link and the function number, so this must run after any of
// them changes. Function 1 with CTRL 0x40 and a link gives 0xCB00 | 1 | 2 | 4 | 0x80 = 0xCB87.
void
Gbe_UpdateStatus(GbeFunction *f)
{
   uint32_t ctrl = GbeRegValue(f, GBE_CTRL);
   uint32_t s = 0x0000CB00;   // bits 8, 9, 11, 14, 15
   // Duplex and speed follow CTRL only when its force bits 12 and 11 are set; otherwise full
   // duplex and speed code 2 are shown.
   s |= (ctrl & 0x1000) != 0 ? (ctrl & 1) : 1;
   if ((ctrl & 0x40) != 0 && f->connected && Gbe_LinkUp(f)) {
      s |= 2;
   }
   s |= (f->number & 3) << 2;
   s |= (ctrl & 0x0800) != 0 ? ((ctrl >> 8) & 3) << 6 : 2u << 6;
   f->shared->status = s;
}

void
Gbe_SoftReset(GbeFunction *f)
{
   GbeEeprom *e = &f->device->eeprom;
   GbeShared *s = f->shared;
   uint16_t icw1 = GbeEeprom_ReadWord(e, 0x0A);
   uint16_t icw2 = GbeEeprom_ReadWord(e, 0x0F);
   s->ioAddr = 0;
   // Bits 22 and 23 survive because Gbe_PowerOnReset has loaded them from the EEPROM. Bit 6 is not
   // among the bits rebuilt here, so STATUS shows no link until the guest sets it again.
   uint32_t ctrl = (GbeRegValue(f, GBE_CTRL) & 0x00C00000) | 0x0200;
   ctrl |= (icw1 >> 10) & 1;
   ctrl |= ((icw1 >> 9) & 1) << 3;
   ctrl |= ((icw2 >> 14) & 1) << 5;
   ctrl |= ((icw1 >> 4) & 1) << 7;
   ctrl |= ((icw1 >> 11) & 1) << 11;
   GbeReg(f, GBE_CTRL) = ctrl;
   Gbe_UpdateStatus(f);
   // A grant must be given back before EECD is overwritten, since the grant bit is the record that
   // this function holds the EEPROM.
   if ((GbeRegValue(f, GBE_EECD) & 0x80) != 0) {
      GbeEeprom_Release(e);
   }
   GbeReg(f, GBE_EECD) = 0x00000310;
   const uint32_t zeroed[] = {
      GBE_EERD, GBE_ITR, GBE_AIT, GBE_TXDMAC, GBE_VET, GBE_RCTL, GBE_TCTL, GBE_TIPG,
      GBE_RDBAL, GBE_RDBAH, GBE_RDLEN, GBE_RDH, GBE_RDT, GBE_TDBAL, GBE_TDBAH, GBE_TDLEN,
      GBE_TDH, GBE_TDT, GBE_RDTR, GBE_RADV, GBE_RSRPD, GBE_TIDV, GBE_TADV, GBE_MDIC,
      GBE_FCAL, GBE_FCAH, GBE_FCT, GBE_FCTTV, GBE_TXCW, GBE_RXCW, GBE_FCRTL, GBE_FCRTH,
      GBE_TXDCTL, GBE_RXCSUM,
   };
   for (uint32_t o : zeroed) {
      GbeReg(f, o) = 0;
   }
   // The guest reads these from the shared area, so clearing the register file above is not
   // enough.
   s->icr = 0;
   s->ims = 0;
   s->rdh = s->rdt = s->tdt = 0;
   memset(&GbeReg(f, GBE_RAL), 0, 16 * 8);
   memset(&GbeReg(f, GBE_MTA), 0, 128 * 4);
   memset(&GbeReg(f, GBE_VFTA), 0, 128 * 4);
   memset(&GbeReg(f, GBE_STATS), 0, 0x100);
   GbeReg(f, GBE_PBA) = 0x00100030;
   GbeReg(f, GBE_RXDCTL) = 0x01010000;
   GbeReg(f, GBE_TSPMT) = 0x01000400;
   uint8_t mac[6];
   for (int i = 0; i < 3; i++) {
      uint16_t w = GbeEeprom_ReadWord(e, i);
      // Each EEPROM word holds two address bytes, the low one first.
      mac[2 * i] = (uint8_t)w;
      mac[2 * i + 1] = (uint8_t)(w >> 8);
   }
   GbeReg(f, GBE_RAL) = mac[0] | mac[1] << 8 | mac[2] << 16 | (uint32_t)mac[3] << 24;
   // The last address byte is XORed with the function number, so functions sharing one EEPROM
   // differ. Bytes 0x04 and 0x10 on function 1 give 0x80001104, where bit 31 marks the entry
   // valid.
   GbeReg(f, GBE_RAL + 4) = 0x80000000u | (uint32_t)(mac[5] ^ f->number) << 8 | mac[4];
   uint16_t led = GbeEeprom_ReadWord(e, 0x2F);
   // The word's high byte moves to bits 16 to 23 and its low byte stays in bits 0 to 7: 0x0602
   // gives 0x07068302.
   GbeReg(f, GBE_LEDCTL) = 0x07008300u | (uint32_t)(led & 0xFF00) << 8 | (led & 0x00FF);
   uint16_t sdp = GbeEeprom_ReadWord(e, f->number == 0 ? 0x20 : 0x10);
   GbeReg(f, GBE_CTRL_EXT) = (uint32_t)(sdp & 0x00C0) | ((sdp >> 14) & 1u) << 10 |
                             ((sdp >> 15) & 1u) << 11;
   // With flag2 set, the wake-up registers keep their contents across this reset.
   if (!f->device->flag2) {
      GbeReg(f, GBE_WUC) = 0;
      GbeReg(f, GBE_WUFC) = 0;
      uint16_t w = GbeEeprom_ReadWord(e, f->number == 0 ? 0x23 : 0x13);
      GbeReg(f, GBE_IPAV) = (w >> 6) & 1;
   }
   free(f->packet);
   f->packet = nullptr;
   if (f->hasFlash) {
      f->device->flash.state = GBE_FLASH_IDLE;
   }
   f->txLength = 0;
   // The filter and the interrupt line are recomputed last, from the cleared registers.
   Gbe_UpdateFilter(f);
   s->delayCleared = 0;
   Gbe_UpdateInterrupt(f);
}

// Loads what Gbe_SoftReset leaves alone, then resets the PHY and runs the soft reset. That order
// matters: the soft reset keeps the two CTRL bits set here, and it clears any link cause the PHY
// reset has raised.
void
Gbe_PowerOnReset(GbeFunction *f)
{
   GbeEeprom *e = &f->device->eeprom;
   GbeShared *s = f->shared;
   s->word54 = 0x0827;
   s->word4C = 0x000FFFFF;
   s->word50 = 0;
   uint16_t sdp = GbeEeprom_ReadWord(e, f->number == 0 ? 0x20 : 0x10);
   GbeReg(f, GBE_CTRL) = (uint32_t)(sdp & 0x0300) << 14;
   GbeReg(f, GBE_MANC) = 0x3C000000;
   uint8_t flags = GbeEeprom_Byte(e, f->number == 0 ? 0x49 : 0x29);
   GbeReg(f, GBE_WUC) = ((flags >> 2) & 1u) | ((GbeEeprom_ReadWord(e, 0x0F) >> 15) & 1u) << 3;
   GbeReg(f, GBE_WUFC) = 0;
   GbeReg(f, GBE_WUS) = 0;
   uint16_t w = GbeEeprom_ReadWord(e, f->number == 0 ? 0x23 : 0x13);
   // Bit 6 of the word marks an IPv4 address as valid and goes to IPAV bit 0; bit 7 does so for
   // IPv6 and goes to bit 16.
   GbeReg(f, GBE_IPAV) = ((w >> 7) & 1u) << 16 | ((w >> 6) & 1u);
   memset(&GbeReg(f, GBE_IP4AT), 0, 0x20);
   memset(&GbeReg(f, GBE_IP6AT), 0, 0x10);
   uint32_t ipBase = f->number == 0 ? 0x4A : 0x2A;
   // If both bits are set, only the IPv4 address is loaded. Bytes are assembled lowest first into
   // the first table entry.
   if ((w & 0x40) != 0) {
      uint32_t v = 0;
      for (int i = 0; i < 4; i++) {
         v |= (uint32_t)GbeEeprom_Byte(e, ipBase + i) << (8 * i);
      }
      GbeReg(f, GBE_IP4AT) = v;
   } else if ((w & 0x80) != 0) {
      uint32_t b6 = f->number == 0 ? 0x4E : 0x2E;
      for (int n = 0; n < 4; n++) {
         uint32_t v = 0;
         for (int i = 0; i < 4; i++) {
            // For function 0 and n = 1, bytes 0x52 to 0x55 form the second IPv6 word.
            v |= (uint32_t)GbeEeprom_Byte(e, b6 + 4 * n + i) << (8 * i);
         }
         GbeReg(f, GBE_IP6AT + 4 * n) = v;
      }
   }
   GbeReg(f, GBE_WUPL) = 0;
   memset(&GbeReg(f, GBE_WUPM), 0, 0x100);
   memset(&GbeReg(f, GBE_FFLT), 0, 0x20);
   memset(&GbeReg(f, GBE_FFMT), 0, 0x400);
   memset(&GbeReg(f, GBE_FFVT), 0, 0x400);
   // The saved old entries are cleared with their tables, so none from before the reset remains.
   memset(f->ffmtPrev, 0, sizeof f->ffmtPrev);
   memset(f->ffvtPrev, 0, sizeof f->ffvtPrev);
   GbePhy_PowerOn(f);
   Gbe_SoftReset(f);
}
