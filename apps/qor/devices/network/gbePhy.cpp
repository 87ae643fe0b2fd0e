/*
 * gbePhy.cpp --
 *
 *    The copper PHY of each function at MII address 1: 32 registers with
 *    the clause 22 read and write rules (latched and clear-on-read bits,
 *    read-only fields, self-clearing reset and restart), and the link,
 *    speed and duplex resolved from the back end's connection.
 */
#include "log/log.h"
#include "qor/devices/network/gbeInt.h"
#include "qor/stats/stats.h"
#include "qor/statsCounters/statsCounters.h"

namespace {

const uint32_t kPhyAddress = 1;

// Registers in this set are logged, read as 0 and drop writes. Others without a case in
// GbePhy_Write ignore writes silently.
bool
Unsupported(uint32_t reg)
{
   return (reg >= 11 && reg <= 14) || reg == 22 || reg == 25 || reg == 28;
}

// Gbe_LinkUp asks the back end alone; this also needs the function marked connected, so a live
// back end of a disconnected function counts as no link.
bool
LinkNow(GbeFunction *f)
{
   return f->connected && Gbe_LinkUp(f);
}

}  // namespace

bool
Gbe_LinkUp(GbeFunction *f)
{
   return f->net != nullptr && NetBackend_LinkUp(f->net);
}

// The value is taken before the side effects run, so a latched or clear-on-read bit is reported
// once and is gone at the next read.
uint16_t
GbePhy_Read(GbeFunction *f, uint32_t reg, uint32_t address)
{
   STATS_MARK(STATS_SET_GBE_STATUS);
   if (address != kPhyAddress || reg >= 32) {
      return 0;
   }
   if (Unsupported(reg)) {
      Log_Message("GBE: %s: PHY register %u is not supported (read).\n", f->device->name, reg);
      return 0;
   }
   uint16_t value = f->phy[reg];
   switch (reg) {
   case 1:
      f->phy[1] &= (uint16_t)~0x0012;
      if (f->connected) {
         // GbePhy_Resolve clears bit 2 on link loss but does not set it. It is refreshed here
         // after the value was taken, so once the link returns one read still shows it down and
         // the next shows it up.
         f->phy[1] = (uint16_t)((f->phy[1] & ~0x0004) | (Gbe_LinkUp(f) ? 0x0004 : 0));
      }
      break;
   case 10:
      f->phy[10] &= 0xFF00;
      break;
   case 17:
      f->phy[17] &= (uint16_t)~0x1000;
      break;
   case 19:
   case 21:
      f->phy[reg] = 0;
      break;
   case 23:
   case 24:
   case 27:
   case 29:
   case 31:
      return 0;
   default:
      break;
   }
   return value;
}

void
GbePhy_Write(GbeFunction *f, uint16_t value, uint32_t reg, uint32_t address)
{
   if (address != kPhyAddress || reg >= 32) {
      return;
   }
   if (Unsupported(reg)) {
      Log_Message("GBE: %s: PHY register %u is not supported (write 0x%04x).\n",
                  f->device->name, reg, value);
      return;
   }
   switch (reg) {
   case 0: {
      uint16_t v = value & (uint16_t)~0x003F;
      bool resolve = (v & 0x0200) != 0;
      bool reset = (v & 0x8000) != 0;
      // Reset and restart clear themselves: both bits are removed before the store and before
      // changed is computed. Writing 0x9140 stores 0x1140 and runs GbePhy_Reset, which itself ends
      // in GbePhy_Resolve, hence the else.
      v &= (uint16_t)~0x8200;
      uint16_t changed = v ^ f->phy[0];
      bool filter = (changed & 0x0C00) != 0;
      if ((changed & 0x0800) != 0 && (v & 0x0800) != 0) {
         resolve = true;
      }
      if ((v & 0x0080) != 0) {
         Log_Message("GBE: %s: the PHY's collision test is not supported.\n", f->device->name);
      }
      f->phy[0] = v;
      if (reset) {
         GbePhy_Reset(f);
      } else if (resolve) {
         GbePhy_Resolve(f);
      }
      if (filter) {
         Gbe_UpdateFilter(f);
      }
      break;
   }
   case 4:
      f->phy[4] = (uint16_t)((f->phy[4] & 0x421F) | (value & ~0x421F));
      break;
   case 7:
      if ((value & 0x4800) != 0) {
         value &= (uint16_t)~0x4800;
      }
      f->phy[7] = value;
      break;
   case 9:
      f->phy[9] = value & 0xFF00;
      break;
   case 16:
   case 18:
   case 26:
   case 29:
   case 30:
      f->phy[reg] = value;
      break;
   case 20:
      if ((value & 0x708F) != 0) {
         value &= 0x8F70;
      }
      f->phy[20] = value;
      break;
   default:
      break;   // read-only
   }
}

// Registers 0, 1, 4 and 9 need their defaults first, because GbePhy_Reset masks them instead of
// loading them.
void
GbePhy_PowerOn(GbeFunction *f)
{
   for (uint16_t &r : f->phy) {
      r = 0;
   }
   f->phy[0] = 0x1140;
   f->phy[1] = 0x7949;
   f->phy[2] = 0x0141;
   f->phy[3] = 0x0C23;
   f->phy[4] = 0x01E1;
   f->phy[9] = 0x0300;
   f->phy[16] = 0x0368;
   f->phy[20] = 0x0C60;
   f->phy[24] = 0x4100;
   f->phy[26] = 0x000C;
   f->phy[27] = 0;
   GbePhy_Reset(f);
}

void
GbePhy_Reset(GbeFunction *f)
{
   STATS_MARK(STATS_SET_GBE_RESET);
   f->phy[0] &= 0xB37F;
   f->phy[1] &= 0xFFC9;
   f->phy[4] &= 0xBDFF;
   f->phy[9] &= 0x1F00;
   f->phy[17] &= 0xE001;
   f->phy[5] = 0;
   f->phy[6] = 0x0004;
   f->phy[7] = 0x2001;
   f->phy[8] = 0;
   f->phy[10] = 0;
   f->phy[15] = 0x3000;
   f->phy[19] = 0;
   f->phy[21] = 0;
   f->phy[23] = 0;
   f->phy[29] = 0;
   f->phy[30] = 0;
   f->phy[31] = 0;
   if (LinkNow(f)) {
      f->shared->icr |= GBE_ICR_LSC;
      Gbe_UpdateInterrupt(f);
   }
   GbePhy_Resolve(f);
}

void
GbePhy_Resolve(GbeFunction *f)
{
   uint16_t *p = f->phy;
   // Forcing 1000 Mb/s (bit 6 set, bit 13 clear) also counts as autonegotiation, so the forced
   // branch below can yield speed code 0, 1 or 3 but not 2.
   bool autoneg = (p[0] & 0x1000) != 0 || ((p[0] & 0x2000) == 0 && (p[0] & 0x0040) != 0);
   uint32_t speed;
   bool full;
   if (autoneg) {
      // The fastest advertised mode wins: register 9 for 1000, then register 4 for 100 and 10,
      // coded 2, 1 and 0. Advertising none of them gives 1000 full duplex.
      if ((p[9] & 0x0300) != 0) {
         speed = 2;
         full = (p[9] & 0x0200) != 0;
      } else if ((p[4] & 0x0080) != 0) {
         speed = 1;
         full = (p[4] & 0x0100) != 0;
      } else if ((p[4] & 0x0100) != 0) {
         speed = 1;
         full = true;
      } else if ((p[4] & 0x0060) != 0) {
         speed = 0;
         full = (p[4] & 0x0040) != 0;
      } else {
         speed = 2;
         full = true;
      }
   } else {
      speed = ((p[0] >> 6) & 1) * 2 + ((p[0] >> 13) & 1);
      full = (p[0] & 0x0100) != 0;
   }
   bool link = LinkNow(f);
   if (link) {
      p[1] = (uint16_t)((p[1] & ~0x0020) | (autoneg ? 0x0020 : 0));
      p[5] |= 0x41E1;
   } else {
      p[1] &= (uint16_t)~0x0024;
      p[5] = 0;
   }
   p[6] = link && autoneg ? 7 : 0;
   p[10] |= 0x6000;
   if (link) {
      p[10] |= 0x1C00;
   }
   p[17] = 0;
   if (link) {
      int32_t os = Gbe_GuestIndex();
      p[17] = (uint16_t)(0x1400 | (os >= 38 && os <= 41 ? 0x0008 : 0));
   }
   // While autonegotiating without a link, speed, duplex and the resolved bit 11 stay zero. With
   // the power-on defaults, a link and a guest index outside 38 to 41, the register becomes 0x1400
   // | 0x8000 | 0x2000 | 0x0800 = 0xBC00.
   if (!(autoneg && !link)) {
      p[17] |= (uint16_t)((speed << 14) | ((full ? 1u : 0u) << 13) | 0x0800);
   }
}

void
Gbe_OnLinkChange(void *function)
{
   GbeFunction *f = static_cast<GbeFunction *>(function);
   // The PHY registers and STATUS are brought up to date before the cause is raised, so a guest
   // that handles the interrupt reads the new link state.
   GbePhy_Resolve(f);
   Gbe_UpdateStatus(f);
   f->shared->icr |= GBE_ICR_LSC;
   Gbe_UpdateInterrupt(f);
}
