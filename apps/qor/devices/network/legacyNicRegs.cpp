/*
 * legacyNicRegs.cpp --
 *
 *    The legacy Ethernet adapter's registers: the CSRs that RAP and RDP
 *    reach (CSR0 itself is the monitor's), the BCRs of BDP, the reading
 *    of the initialisation block, the receive filter, transmit polling,
 *    stop and the LED registers (contract in legacyNic.h).
 *
 *    Everything runs under the unit lock.
 */
#include "qor/devices/network/legacyNic.h"

#include <cstring>

#include "log/log.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/ioPort.h"

namespace {

/* Log lines once per process and register. */
bool loggedRunning[256];
bool loggedRefused[256];
bool loggedOther[256];
bool loggedBcr[32];
bool loggedCsr3 = false;

void
LogOnce(bool *flags, uint32_t reg, const char *what, const PcnetDevice *d)
{
   if (!flags[reg & 0xFF]) {
      flags[reg & 0xFF] = true;
      Log_Message("%s: %s register %u.\n", d->name, what, reg);
   }
}

bool
Stopped(const PcnetDevice *d)
{
   return (d->s->csr0 & CSR0_STOP) != 0;
}

uint32_t
Step(const PcnetDevice *d)
{
   return (d->s->swStyle & 0xFF) != 0 ? 16 : 8;
}

uint32_t
NextOf(uint32_t base, uint32_t current, uint32_t length, uint32_t step)
{
   uint64_t span = (uint64_t)(length == 0 ? 1 : length) * step;
   return base + (uint32_t)(((uint64_t)current + step - base) % span);
}

/* Whether the CSR is read while running with a log line (still performed). */
bool
LoggedWhileRunning(uint32_t csr, bool write)
{
   if (write) {
      return csr == 1 || csr == 2 || (csr >= 8 && csr <= 11) || csr == 15;
   }
   return csr == 1 || csr == 2 || (csr >= 8 && csr <= 15) || csr == 24 || csr == 25 ||
          csr == 30 || csr == 31 || csr == 58 || csr == 82;
}

uint32_t
CsrRead(PcnetDevice *d, uint32_t csr, uint32_t width)
{
   PcnetShared *s = d->s;
   switch (csr) {
   case 1: return d->iadr & 0xFFFF;
   case 2: return d->iadr >> 16;
   case 3: return s->csr3;
   case 4: return s->csr4;
   case 5:
      LogOnce(loggedOther, csr, "read of", d);
      return s->csr5;
   case 8: case 9: case 10: case 11:
      return (uint32_t)d->ladrf[(csr - 8) * 2] | (uint32_t)d->ladrf[(csr - 8) * 2 + 1] << 8;
   case 12: case 13: case 14:
      return (uint32_t)d->padr[(csr - 12) * 2] | (uint32_t)d->padr[(csr - 12) * 2 + 1] << 8;
   case 15: return d->csr15;
   case 20:
      Log_Message("%s: read of register 20.\n", d->name);
      return 0xFFFF;
   case 24: return s->rxBase & 0xFFFF;
   case 25: return s->rxBase >> 16;
   case 30: return s->txBase & 0xFFFF;
   case 31: return s->txBase >> 16;
   case 58: return s->swStyle;
   case 76: return Stopped(d) ? s->rxLength : 0xFFFF;
   case 77: return Stopped(d) ? s->txLength : 0xFFFF;
   case 80: return d->csr80;
   case 82: return d->csr82;
   case 88: return width == 4 ? d->chipId : d->chipId & 0xFFFF;
   case 89: return d->chipId >> 16;
   case 112: return s->csr112;
   case 124: return d->csr124;
   case 255:
      LogOnce(loggedOther, csr, "read of", d);
      return 0xFFFF;
   default:
      LogOnce(loggedOther, csr, "read of unknown", d);
      return 0xFFFF;
   }
}

/* A write allowed only while stopped: false (logged once, unless quiet) while running. */
bool
StoppedOnly(PcnetDevice *d, uint32_t csr, bool quiet)
{
   if (Stopped(d)) {
      return true;
   }
   if (!quiet) {
      LogOnce(loggedRefused, csr, "write refused while running to", d);
   }
   return false;
}

void
CsrWrite(PcnetDevice *d, uint32_t csr, uint32_t value)
{
   PcnetShared *s = d->s;
   value &= 0xFFFF;
   switch (csr) {
   case 1: d->iadr = (d->iadr & 0xFFFF0000u) | (value & 0xFFFC); break;
   case 2: d->iadr = (d->iadr & 0xFFFF) | value << 16; break;
   case 3:
      if ((value & ~0x5F7Cu) != 0 && !loggedCsr3) {
         loggedCsr3 = true;
         Log_Message("%s: CSR3 bits 0x%x dropped.\n", d->name, value & ~0x5F7Cu);
      }
      s->csr3 = (uint16_t)(value & 0x5F7C);
      Pcnet_UpdateInterrupt(d);
      break;
   case 4: {
      uint32_t v = s->csr4;
      v &= ~(value & 0x022A);
      v = (v & ~0x1D15u) | (value & 0x1D15);
      s->csr4 = (uint16_t)v;
      Pcnet_UpdateInterrupt(d);
      Pcnet_UpdatePolling(d);
      break;
   }
   case 5: LogOnce(loggedOther, csr, "write ignored to", d); break;
   case 8: case 9: case 10: case 11:
      d->ladrf[(csr - 8) * 2] = (uint8_t)value;
      d->ladrf[(csr - 8) * 2 + 1] = (uint8_t)(value >> 8);
      NetBackend_SetMulticast(d->backend, d->ladrf);
      break;
   case 12: case 13: case 14:
      if (StoppedOnly(d, csr, false)) {
         d->padr[(csr - 12) * 2] = (uint8_t)value;
         d->padr[(csr - 12) * 2 + 1] = (uint8_t)(value >> 8);
         NetBackend_SetMac(d->backend, d->padr);
      }
      break;
   case 15:
      d->csr15 = (uint16_t)value;
      Pcnet_UpdateRingPointers(d, true, true);
      Pcnet_UpdateFilter(d);
      break;
   case 20:
      Log_Message("%s: write of 0x%x to register 20.\n", d->name, value);
      if (value == 2) {
         if (StoppedOnly(d, 58, false)) {
            Pcnet_WriteSwStyle(d, 2);
         }
      } else {
         LogOnce(loggedOther, csr, "value ignored for", d);
      }
      break;
   case 24: case 25:
      if (StoppedOnly(d, csr, false)) {
         uint32_t b = csr == 24 ? (s->rxBase & 0xFFFF0000u) | value
                                : (s->rxBase & 0xFFFF) | value << 16;
         s->rxBase = b & 0x00FFFFFF;
         Pcnet_RxRingChanged(d);
         s->rxCurrent = s->rxBase;
         Pcnet_UpdateRingPointers(d, true, false);
      }
      break;
   case 30: case 31:
      if (StoppedOnly(d, csr, false)) {
         s->txBase = csr == 30 ? (s->txBase & 0xFFFF0000u) | value
                               : (s->txBase & 0xFFFF) | value << 16;
         Pcnet_TxRingChanged(d);
         s->txCurrent = s->txBase;
         Pcnet_UpdateRingPointers(d, false, true);
      }
      break;
   case 58:
      if (StoppedOnly(d, csr, false)) {
         Pcnet_WriteSwStyle(d, value);
      }
      break;
   case 76: case 77:
      if (StoppedOnly(d, csr, true)) {
         /* A length of 0 is taken as 1: the next-pointer modulo never divides by zero. */
         uint16_t len = (uint16_t)(value == 0 ? 1 : value);
         if (value == 0) {
            Log_Message("%s: ring length 0 written to CSR%u taken as 1.\n", d->name, csr);
         }
         if (csr == 76) {
            s->rxLength = len;
            Pcnet_RxRingChanged(d);
         } else {
            s->txLength = len;
            Pcnet_TxRingChanged(d);
         }
      }
      break;
   case 80: d->csr80 = (uint16_t)value; break;
   case 82:
      if (StoppedOnly(d, csr, false)) {
         d->csr82 = (uint16_t)value;
      }
      break;
   case 88: LogOnce(loggedOther, csr, "write ignored to", d); break;
   case 89: case 112: break;
   case 124:
      if (StoppedOnly(d, csr, false)) {
         d->csr124 = (uint16_t)value;
      }
      break;
   case 255: LogOnce(loggedOther, csr, "write ignored to", d); break;
   default: LogOnce(loggedOther, csr, "write ignored to unknown", d); break;
   }
}

}  // namespace

void
Pcnet_CsrAccess(uint32_t *data, PcnetDevice *d, uint32_t size, uint32_t direction)
{
   bool read = direction == IOPORT_DIR_READ;
   if (size != d->s->ioWidth) {
      if (read) {
         *data = IOPort_AllOnes(size);
      }
      return;
   }
   uint32_t csr = Pcnet_Rap(d);
   if (!Stopped(d) && LoggedWhileRunning(csr, !read)) {
      LogOnce(loggedRunning, csr, read ? "read while running of" : "write while running to", d);
   }
   if (read) {
      *data = CsrRead(d, csr, size);
   } else {
      CsrWrite(d, csr, *data);
   }
}

void
Pcnet_WriteSwStyle(PcnetDevice *d, uint32_t value)
{
   uint32_t style = value & 0xFF;
   if (style > 3) {
      Log_Message("%s: software style %u taken as 0.\n", d->name, style);
      style = 0;
   }
   if (style == 1) {
      Log_Message("%s: software style 1 is taken as style 0.\n", d->name);
   }
   d->s->swStyle = (style >= 2 ? 0x0300u : 0x0200u) | (style == 1 ? 0 : style);
   Pcnet_TxRingChanged(d);
   Pcnet_RxRingChanged(d);
}

int
Pcnet_BcrAccess(void *context, uint16_t, uint32_t, uint32_t size, uint32_t direction,
                void *value)
{
   PcnetDevice *d = static_cast<PcnetDevice *>(context);
   uint32_t *v = static_cast<uint32_t *>(value);
   uint32_t bcr = Pcnet_Rap(d);
   if ((direction & IOPORT_DIR_READ) != 0) {
      uint32_t r;
      switch (bcr) {
      case 0: case 1: r = 5; break;
      case 2: r = d->bcr2; break;
      case 4: case 5: case 6: case 7: r = d->bcr4[bcr - 4]; break;
      case 9: r = d->bcr9; break;
      case 16: r = d->bcr16; break;
      case 17: r = d->bcr17; break;
      case 18: r = d->bcr18 | (d->s->ioWidth == 4 ? 0x80u : 0); break;
      case 19: r = d->bcr19; break;
      case 20: r = d->s->swStyle; break;
      case 21: r = d->bcr21; break;
      case 22: r = (uint32_t)d->s->bcr22High << 8 | d->s->bcr22Low; break;
      default: r = 0; break;
      }
      *v = r & 0xFFFF & IOPort_AllOnes(size);
      return 1;
   }
   uint32_t w = *v & 0xFFFF & IOPort_AllOnes(size);
   bool stopped = Stopped(d);
   auto refuse = [&]() {
      if (!loggedBcr[bcr & 31]) {
         loggedBcr[bcr & 31] = true;
         Log_Message("%s: BCR%u write refused while running.\n", d->name, bcr);
      }
   };
   switch (bcr) {
   case 2: d->bcr2 = (uint16_t)(w & 0x41BF); break;
   case 4: case 5: case 6: case 7:
      d->bcr4[bcr - 4] = (uint16_t)w;
      Pcnet_UpdateLed(d, bcr - 4);
      break;
   case 9:
      d->bcr9 = (uint16_t)(w & 7);
      for (uint32_t n = 0; n < 4; n++) {
         Pcnet_UpdateLed(d, n);
      }
      break;
   case 16: d->bcr16 = (uint16_t)(w & 0xFFE0); break;
   case 17: d->bcr17 = (uint16_t)w; break;
   case 18:
      if (stopped) {
         d->bcr18 = (uint16_t)(w & 0xF367);
      } else {
         refuse();
      }
      break;
   case 19:
      if (stopped) {
         d->bcr19 = (uint16_t)((w & 0x40) != 0 ? 0 : w & 0x1F);
      } else {
         refuse();
      }
      break;
   case 20:
      if (stopped) {
         Pcnet_WriteSwStyle(d, w);
      } else {
         refuse();
      }
      break;
   case 21: d->bcr21 = (uint16_t)w; break;
   case 22:
      if (stopped) {
         d->s->bcr22Low = (uint8_t)w;
         d->s->bcr22High = (uint8_t)(w >> 8);
      } else {
         refuse();
      }
      break;
   default: break;
   }
   return 1;
}

void
Pcnet_UpdateRingPointers(PcnetDevice *d, bool receive, bool transmit)
{
   PcnetShared *s = d->s;
   uint32_t step = Step(d);
   if (receive) {
      s->rxNext = NextOf(s->rxBase, s->rxCurrent, s->rxLength, step);
   }
   if (transmit) {
      s->txNext = NextOf(s->txBase, s->txCurrent, s->txLength, step);
   }
}

void
Pcnet_UpdateLed(PcnetDevice *d, uint32_t n)
{
   uint16_t &led = d->bcr4[n & 3];
   bool on = NetBackend_LinkUp(d->backend) &&
             ((d->bcr9 & 1) != 0 ? (led & 0x0100) != 0 : (led & 0x0040) != 0);
   led = (uint16_t)(on ? led | 0x8000 : led & ~0x8000);
}

void
Pcnet_OnLinkChange(void *context)
{
   PcnetDevice *d = static_cast<PcnetDevice *>(context);
   for (uint32_t n = 0; n < 4; n++) {
      Pcnet_UpdateLed(d, n);
   }
}

uint32_t
Pcnet_FilterFlags(PcnetDevice *d)
{
   uint32_t flags = 0;
   if ((d->s->csr0 & CSR0_RXON) != 0) {
      flags = (d->csr15 & 0x8000) != 0 ? 0x09 : 0x01;
      if ((d->csr15 & 0x4000) == 0) {
         flags |= 0x12;
      }
   }
   NetBackend_SetFilter(d->backend, flags);
   return flags;
}

void
Pcnet_UpdateFilter(PcnetDevice *d)
{
   bool started = (d->s->csr0 & CSR0_STRT) != 0;
   if ((d->csr15 & 1) == 0 && started) {
      d->s->csr0 |= CSR0_RXON;
   }
   Pcnet_FilterFlags(d);
   if ((d->csr15 & 2) == 0 && started) {
      d->s->csr0 |= CSR0_TXON;
   }
   Pcnet_UpdatePolling(d);
}

void
Pcnet_UpdatePolling(PcnetDevice *d)
{
   Pcnet_SetPolling((d->s->csr4 & 0x1000) == 0 && (d->s->csr0 & CSR0_TXON) != 0, d);
}

void
Pcnet_SetPolling(bool on, PcnetDevice *d)
{
   if (on == (d->s->txPolling != 0)) {
      return;
   }
   if (!on) {
      NetBackend_SetPolling(d->backend, false);
      d->s->txPolling = 0;
   } else {
      d->s->txPolling = NetBackend_SetPolling(d->backend, true) ? 1 : 0;
   }
}

void
Pcnet_Stop(PcnetDevice *d)
{
   d->s->csr0 = CSR0_STOP;
   d->s->csr4 &= 0xFDD5;
   d->s->csr112 = 0;
   Pcnet_TxRingChanged(d);
   Pcnet_RxRingChanged(d);
   Pcnet_UpdateFilter(d);
   Pcnet_UpdateInterrupt(d);
}

void
Pcnet_Initialise(PcnetDevice *d)
{
   PcnetShared *s = d->s;
   bool ssize32 = (s->swStyle & 0x0100) != 0;
   uint32_t size = ssize32 ? 28 : 24;
   GuestMemMapping *h = nullptr;
   uint8_t *b = static_cast<uint8_t *>(
      GuestMem_Map(d->iadr, 0, size, 0, GUESTMEM_ACCESS_READ | GUESTMEM_ACCESS_WRITE, &h));
   if (GuestMem_MapFailed(b)) {
      /* The mapping is the test of guest memory: it fails for any range outside RAM. */
      Log_Message("%s: initialisation block at 0x%x (%u bytes) is outside guest memory.\n",
                  d->name, d->iadr, size);
      return;
   }
   uint32_t mode, rlen, tlen;
   if (ssize32) {
      uint32_t w0;
      memcpy(&w0, b, 4);
      mode = w0 & 0xFFFF;
      rlen = (w0 >> 20) & 0xF;
      tlen = (w0 >> 28) & 0xF;
      if (rlen > 9 || tlen > 9) {
         rlen = rlen > 9 ? 9 : rlen;
         tlen = tlen > 9 ? 9 : tlen;
         w0 = (w0 & 0x0F0FFFFFu) | rlen << 20 | tlen << 28;
         memcpy(b, &w0, 4);
      }
      memcpy(d->padr, b + 4, 6);
      memcpy(d->ladrf, b + 12, 8);
      memcpy(&s->rxBase, b + 20, 4);
      memcpy(&s->txBase, b + 24, 4);
   } else {
      uint16_t m;
      uint32_t rx, tx;
      memcpy(&m, b, 2);
      mode = m;
      memcpy(d->padr, b + 2, 6);
      memcpy(d->ladrf, b + 8, 8);
      memcpy(&rx, b + 16, 4);
      memcpy(&tx, b + 20, 4);
      s->rxBase = rx & 0x00FFFFFF;
      s->txBase = tx & 0x00FFFFFF;
      rlen = rx >> 29;
      tlen = tx >> 29;
   }
   s->rxLength = (uint16_t)(1u << rlen);
   s->txLength = (uint16_t)(1u << tlen);
   d->csr15 = (uint16_t)mode;
   s->txCurrent = s->txBase;
   s->rxCurrent = s->rxBase;
   Pcnet_UpdateRingPointers(d, true, true);
   GuestMem_Unmap(&h);
   s->csr0 = (s->csr0 & ~(uint32_t)CSR0_STOP) | CSR0_IDON;
   Pcnet_TxRingChanged(d);
   Pcnet_RxRingChanged(d);
   Pcnet_UpdateInterrupt(d);
   NetBackend_SetMac(d->backend, d->padr);
   NetBackend_SetMulticast(d->backend, d->ladrf);
   Pcnet_UpdateFilter(d);
}
