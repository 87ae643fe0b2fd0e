/*
 * gbeFilter.cpp --
 *
 *    The receive filter and the connection of a function: whether the
 *    transmit and receive rings are usable, the receive configuration and
 *    the back end's filter built from RCTL, MTA and the receive-address
 *    table, the multicast hash, and connect and disconnect through the
 *    network back-end interface.
 */
#include <cstring>

#include "log/log.h"
#include "qor/devices/network/gbeInt.h"
#include "qor/monitor/monitor.h"
#include "qor/qorState.h"
#include "qor/state/guestMem.h"
#include "qor/stats/stats.h"
#include "qor/statsCounters/statsCounters.h"

namespace {

uint16_t
PciCommand(const GbeFunction *f)
{
   // The PCI command register sits at configuration offset 4, low byte first.
   return (uint16_t)(f->config[4] | f->config[5] << 8);
}

// Both rings share one register layout: the base's high half follows at base + 4 and the length at
// base + 8, so one test serves transmit and receive. It reads f->connected, so the caller must set
// that first.
bool
RingUsable(GbeFunction *f, uint32_t enableReg, uint32_t base, uint32_t minLength)
{
   int32_t os = Gbe_GuestIndex();
   // Command bit 2 is bus mastering, without which the adapter may not reach guest memory; guest
   // indexes 31 to 36 are exempt from the requirement.
   bool master = (PciCommand(f) & 4) != 0 || (os >= 31 && os <= 36);
   uint32_t low = GbeRegValue(f, base), high = GbeRegValue(f, base + 4);
   uint32_t length = GbeRegValue(f, base + 8);
   uint64_t address = (uint64_t)high << 32 | low;
   // Bit 1 is the enable bit in both RCTL and TCTL. PHY register 0 bits 11 and 10 are power-down
   // and isolate, and either one stops the ring.
   return master && (GbeRegValue(f, enableReg) & 2) != 0 && (low != 0 || high != 0) &&
          length != 0 && length >= minLength && GuestMem_IsRangeValid(address, length) &&
          (f->phy[0] & 0x0C00) == 0 && f->connected;
}

void
SetHashBit(uint8_t hash[8], const uint8_t mac[6])
{
   uint32_t index = Gbe_MulticastIndex(mac);
   // The 64-bit hash is stored as eight bytes: index 42 sets bit 2 of byte 5.
   hash[index >> 3] |= (uint8_t)(1u << (index & 7));
}

}  // namespace

uint32_t
Gbe_MulticastIndex(const uint8_t mac[6])
{
   // Ethernet CRC-32, each address byte taken low bit first and shifted in from the top.
   uint32_t crc = 0xFFFFFFFF;
   for (int i = 0; i < 6; i++) {
      for (int b = 0; b < 8; b++) {
         uint32_t bit = (mac[i] >> b) & 1;
         uint32_t feedback = (crc >> 31) ^ bit;
         crc <<= 1;
         if (feedback != 0) {
            crc ^= 0x04C11DB7;
         }
      }
   }
   // The CRC's low six bits are reversed to form an index of 0 to 63: low bits 000011 give 110000,
   // which is 48.
   uint32_t index = 0;
   for (int b = 0; b < 6; b++) {
      index |= ((crc >> b) & 1) << (5 - b);
   }
   return index;
}

void
Gbe_UpdateFilter(GbeFunction *f)
{
   STATS_MARK(STATS_SET_GBE_CONFIG);
   f->txEnabled = RingUsable(f, GBE_TCTL, GBE_TDBAL, 1);
   f->rxEnabled = RingUsable(f, GBE_RCTL, GBE_RDBAL, 16);
   // With neither ring usable, f->rx keeps its previous contents and only the back end's filter is
   // closed.
   if (!f->txEnabled && !f->rxEnabled) {
      if (f->connected) {
         NetBackend_SetFilter(f->net, 0);
      }
      return;
   }
   GbeRxConfig &c = f->rx;
   memset(&c, 0, sizeof c);
   uint32_t rctl = GbeRegValue(f, GBE_RCTL);
   c.selective = 1;
   if ((rctl & 0x0002) != 0) {
      c.flags |= NETBACKEND_FILTER_DIRECTED;
   }
   if ((rctl & 0x0008) != 0) {
      c.flags |= NETBACKEND_FILTER_PROMISC;
      c.selective = 0;
   }
   if ((rctl & 0x0010) != 0) {
      c.flags |= NETBACKEND_FILTER_ALLMULTI;
      c.selective = 0;
   }
   if ((rctl & 0x8000) != 0) {
      c.flags |= NETBACKEND_FILTER_BROADCAST;
   }
   c.maxFrame = GBE_MAX_FRAME;
   if ((rctl & 0x0300) != 0) {
      Log_Message("GBE: %s: RCTL selects a loopback mode; frames pass normally.\n",
                  f->device->name);
   }
   uint32_t mo = (rctl >> 12) & 3;
   // Offsets 0, 1, 2 and 3 give 36, 35, 34 and 32; the last step skips 33.
   c.offsetBit = mo == 3 ? 32 : 36 - mo;
   uint32_t bsize = (rctl >> 16) & 3;
   bool bsex = (rctl & 0x02000000) != 0;
   if (bsex && bsize == 0) {
      Log_Message("GBE: %s: RCTL BSEX with BSIZE 00 is not supported; 2048-byte buffers.\n",
                  f->device->name);
      bsex = false;
   }
   // BSIZE halves the base: 1 gives 1024 bytes, or 16384 with BSEX. Without the reset above, BSEX
   // with BSIZE 0 would give 32768.
   uint32_t size = (bsex ? 0x8000u : 2048u) >> bsize;
   if (size < 2048) {
      Log_Message("GBE: %s: receive buffers of %u bytes.\n", f->device->name, size);
   }
   // A 2048-byte buffer is recorded as 1522, while 1024 stays as it is.
   c.bufferSize = size > (uint32_t)GBE_MAX_FRAME ? (uint32_t)GBE_MAX_FRAME : size;
   c.vlanFilter = (rctl >> 18) & 1;
   c.cfiEnable = (rctl >> 19) & 1;
   c.cfi = c.cfiEnable ? (rctl >> 20) & 1 : 0;
   c.vlanMode = (GbeRegValue(f, GBE_CTRL) >> 30) & 1;
   c.stripCrc = (rctl >> 26) & 1;
   // One nonzero table word is enough to ask the back end for all multicast, so the scan stops
   // there.
   for (int n = 0; n < 128; n++) {
      if (GbeRegValue(f, GBE_MTA + 4 * n) != 0) {
         c.flags |= NETBACKEND_FILTER_ALLMULTI;
         c.mtaNonZero = 1;
         break;
      }
   }
   for (int n = 0; n < 16; n++) {
      uint32_t ral = GbeRegValue(f, GBE_RAL + 8 * n);
      uint32_t rah = GbeRegValue(f, GBE_RAL + 8 * n + 4);
      if ((rah & 0x80000000u) == 0 || (rah & 0x00030000u) != 0) {
         continue;   // not valid, or another address kind (not used)
      }
      // RAL 0x12005452 with RAH 0x80005634 gives 52:54:00:12:34:56.
      uint8_t mac[6] = {(uint8_t)ral, (uint8_t)(ral >> 8), (uint8_t)(ral >> 16),
                        (uint8_t)(ral >> 24), (uint8_t)rah, (uint8_t)(rah >> 8)};
      // At most 16 entries are visited, so the multicast array cannot overflow. Only the first
      // valid unicast address is kept.
      if ((mac[0] & 1) != 0) {
         memcpy(c.multicast[c.multicastCount++], mac, 6);
         c.flags |= NETBACKEND_FILTER_MULTICAST;
         SetHashBit(c.hash, mac);
      } else if (!c.haveUnicast) {
         memcpy(c.unicast, mac, 6);
         c.haveUnicast = 1;
      }
   }
   if (!c.mtaNonZero && c.multicastCount == 0) {
      c.selective = 0;
   }
   uint32_t rxcsum = GbeRegValue(f, GBE_RXCSUM);
   c.csumStart = rxcsum & 0xFF;
   c.ipCsum = (rxcsum >> 8) & 1;
   c.ip6Csum = (rxcsum >> 10) & 1;
   c.tcpCsum = (rxcsum >> 9) & 1;
   c.flags |= NETBACKEND_FILTER_DIRECTED;
   if (f->connected) {
      if (c.haveUnicast) {
         NetBackend_SetMac(f->net, c.unicast);
      }
      NetBackend_SetMulticast(f->net, c.hash);
      NetBackend_SetFilter(f->net, c.flags);
   }
}

int
Gbe_Connect(GbeFunction *f, bool connect, const uint8_t *parameters)
{
   STATS_MARK(STATS_SET_GBE_CONTROL);
   if (f->connected == connect) {
      return DEVICE_CONNECT_OK;
   }
   // Set before the back end is called, because the status and filter updates below work from the
   // new state; a refusal takes it back.
   f->connected = connect;
   bool replayRestore = Main_GetRunPhase() == 4 && (Monitor_IsRecording() || Monitor_IsReplaying());
   if (!replayRestore) {
      f->shared->icr |= GBE_ICR_LSC;
      Gbe_UpdateInterrupt(f);
      GbePhy_Resolve(f);
      Gbe_UpdateStatus(f);
   }
   if (connect) {
      uint8_t zeroed[52] = {};
      const uint8_t *p = parameters;
      if (f->number != 0) {
         Log_Message("GBE: %s: function %u connects with its own parameters.\n",
                     f->device->name, f->number);
         p = zeroed;
      }
      if (!NetBackend_Connect(f->net, const_cast<uint8_t *>(p))) {
         f->connected = false;
         GbePhy_Resolve(f);
         Gbe_UpdateStatus(f);
         return DEVICE_CONNECT_REFUSED;
      }
      /* The link and its interrupt follow the attached back end. */
      GbePhy_Resolve(f);
      Gbe_UpdateStatus(f);
      if (!gbeSettings.noRateControl) {
         Gbe_ActivateRate(f);
      }
   } else {
      if (!gbeSettings.noRateControl) {
         Gbe_DeactivateRate(f);
      }
      NetBackend_Disconnect(f->net, 0);
      GbePhy_Resolve(f);
      Gbe_UpdateStatus(f);
   }
   // Runs last so that ring usability reflects the final connection state; after a disconnect it
   // clears both enables without calling the back end.
   Gbe_UpdateFilter(f);
   return DEVICE_CONNECT_OK;
}

int
Gbe_OnConnect(DeviceDesc *desc, bool connect)
{
   // The cast relies on desc being the first member of GbeDevice.
   GbeDevice *d = reinterpret_cast<GbeDevice *>(desc);
   int result = DEVICE_CONNECT_OK;
   for (uint32_t i = 0; i < d->functionCount; i++) {
      result = Gbe_Connect(&d->functions[i], connect, d->connectBlock);
   }
   return result;
}
