/*
 * legacyNicRate.cpp --
 *
 *    The legacy Ethernet adapter's adaptive interrupt-rate control, its
 *    reaction to the checkpoint phases and its checkpoint (contract in
 *    legacyNic.h).
 *
 *    The active table and the counters are touched from the poll loop
 *    and under the unit locks; the poll callbacks only try a unit's lock.
 *    The pending-transmit mask is the monitor's too: it is taken by an
 *    atomic exchange.
 */
#include "qor/devices/network/legacyNic.h"

#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceCore/monChannel.h"
#include "qor/deviceCore/sharedArea.h"
#include "qor/devices/network/nicRate.h"
#include "qor/devices/pci/pciFunction.h"
#include "qor/poll/qorPoll.h"
#include "qor/state/checkpoint.h"
#include "sync/userlock.h"

namespace {

NicRateSettings settings;
bool settingsRead = false;
PcnetDevice *active[PCNET_MAX_UNITS];
uint32_t activeCount = 0;
uint32_t pollRuns = 0;
bool tickRegistered = false;

const int kPollFlags = POLL_FLAG_PERIODIC | POLL_FLAG_REMOVE_AT_POWEROFF;

PollClassSet
Classes(void)
{
   return PollClassSet_Singleton(POLL_CS_MAIN);
}

uint32_t
Min(uint32_t a, uint32_t b)
{
   return a < b ? a : b;
}

}  // namespace

bool
Pcnet_ModuleInit(void)
{
   if (settingsRead) {
      return true;
   }
   if (!NicRate_ReadSettings("Ethernet", NICRATE_SETTING_TX_BATCH, &settings)) {
      return false;
   }
   settingsRead = true;
   PcnetControl *c = Pcnet_Control();
   if (c != nullptr) {
      /* The poll loop's clock counts microseconds: one tick is one microsecond. */
      c->coalesceTicks = (uint32_t)settings.coalesceUs;
   }
   Log_Message("Ethernet: transmit rate threshold %d, transmit coalescing %d, period %d.\n",
               settings.txThreshold, settings.txFactor, settings.periodTicks);
   return true;
}

bool
Pcnet_RateActive(void)
{
   return activeCount > 0;
}

void
Pcnet_ActivateRate(PcnetDevice *d)
{
   uint32_t unit = d->s->unit;
   if (NicRate_RecordingOrReplaying() || active[unit] != nullptr ||
       (NetBackend_CanCoalesce(d->backend) & 1) == 0 || !Pcnet_ModuleInit()) {
      return;
   }
   active[unit] = d;
   if (activeCount++ == 0) {
      Poll_AddCallback(Classes(), kPollFlags, Pcnet_PollPending, nullptr, POLL_MAIN_LOOP, 0,
                       nullptr);
      if (settings.txFactor > 1 || settings.rxValue > 1) {
         tickRegistered = true;
         Poll_AddCallback(Classes(), kPollFlags, Pcnet_RateTick, nullptr, POLL_REALTIME,
                          (intptr_t)settings.periodTicks * 10000, nullptr);
      }
   }
}

void
Pcnet_DeactivateRate(PcnetDevice *d)
{
   uint32_t unit = d->s->unit;
   if (active[unit] != d) {
      return;
   }
   active[unit] = nullptr;
   if (--activeCount == 0) {
      Poll_RemoveCallback(Classes(), kPollFlags, Pcnet_PollPending, nullptr, POLL_MAIN_LOOP);
      if (tickRegistered) {
         tickRegistered = false;
         Poll_RemoveCallback(Classes(), kPollFlags, Pcnet_RateTick, nullptr, POLL_REALTIME);
      }
   }
}

void
Pcnet_PollPending(void *)
{
   pollRuns++;
   PcnetControl *c = Pcnet_Control();
   if (c == nullptr || __atomic_load_n(&c->pendingTx, __ATOMIC_ACQUIRE) == 0) {
      return;
   }
   Pcnet_DrainPending(__atomic_exchange_n(&c->pendingTx, 0u, __ATOMIC_ACQ_REL));
}

void
Pcnet_DrainPending(uint32_t mask)
{
   uint32_t skipped = 0;
   for (uint32_t unit = 0; unit < PCNET_MAX_UNITS; unit++) {
      PcnetDevice *d = active[unit];
      if ((mask & (1u << unit)) == 0 || d == nullptr) {
         continue;
      }
      if (!UserRecMutex_TryLock(&d->slot->lock)) {
         skipped |= 1u << unit;
         continue;
      }
      d->kickTotal += d->s->kickCount;
      d->s->kickCount = 0;
      Pcnet_KickTransmit(d);
      UserRecMutex_Unlock(&d->slot->lock);
   }
   if (skipped != 0) {
      /* A busy unit keeps its demand for the next run instead of losing it. */
      __atomic_fetch_or(&Pcnet_Control()->pendingTx, skipped, __ATOMIC_ACQ_REL);
   }
}

void
Pcnet_RateTick(void *)
{
   uint32_t p = pollRuns;
   pollRuns = 0;
   for (uint32_t unit = 0; unit < PCNET_MAX_UNITS; unit++) {
      PcnetDevice *d = active[unit];
      if (d == nullptr) {
         continue;
      }
      d->txRate = d->txRate / 2 + d->kickTotal + p;
      bool high = d->kickTotal > 0 && d->txRate > (uint32_t)settings.txThreshold;
      d->kickTotal = 0;
      if (high != d->txHigh) {
         d->txHigh = high;
         if (high) {
            d->s->txCoalesce = (uint32_t)settings.txFactor;
            d->txBatch = Min((uint32_t)settings.txBatch, d->s->txLength);
         } else {
            d->s->txCoalesce = 1;
         }
      }
      d->rxRate = d->rxRate / 2 + d->rxCount + p;
      high = d->rxCount > 0 && d->rxRate > (uint32_t)settings.rxThreshold;
      d->rxCount = 0;
      if (high != d->rxHigh) {
         d->rxHigh = high;
         if (high) {
            if (d->rxCoalesce != 0xFFFF) {
               d->rxCoalesce = (uint32_t)settings.rxValue;
            }
            d->rxBatch = Min((uint32_t)settings.rxBatch, d->s->rxLength);
         } else if (d->rxCoalesce != 0xFFFF) {
            d->rxCoalesce = 1;
         }
      }
      if (!settings.noNotify) {
         PcnetControl *c = Pcnet_Control();
         if (!d->txHigh && !d->rxHigh) {
            c->monitorNotified = 0;
         } else if (c->monitorNotified == 0) {
            c->monitorNotified = 1;
            MonChannel_Send(d->s->channel, PCNET_MSG_RATE, nullptr, 0, 0);
         }
      }
   }
}

int
Pcnet_OnRunState(CheckpointCtx *ctx, void *data)
{
   PcnetDevice *d = static_cast<PcnetDevice *>(data);
   if (d->personality == PCNET_CODE_PARAVIRTUAL) {
      return Pvnic_OnRunState(ctx, &d->pv);
   }
   NetBackend_StateChange(d->backend, ctx->phase);
   if (ctx->phase == CHECKPOINT_PHASE_PREPARE) {
      d->rxCoalesce = 0xFFFF;
      if (d->s->txPolling != 0) {
         NetBackend_SetPolling(d->backend, false);
         d->s->txPolling = 0;
      }
      Pcnet_TxRingChanged(d);
      Pcnet_RxRingChanged(d);
      Pcnet_DeactivateRate(d);
   } else if (ctx->phase == CHECKPOINT_PHASE_FINISHING && NetBackend_IsConnected(d->backend)) {
      if (NicRate_ReconnectAfterRestore()) {
         Log_Message("%s: reconnecting after the restore.\n", d->name);
         Pcnet_Connect(&d->desc, false);
         Pcnet_Connect(&d->desc, true);
      }
      if (NicRate_RecordingOrReplaying()) {
         d->txHigh = d->rxHigh = false;
         d->s->txCoalesce = 1;
         d->rxCoalesce = 1;
      }
      d->rxCoalesce = d->rxHigh ? (uint32_t)settings.rxValue : 1;
      Pcnet_UpdatePolling(d);
      Pcnet_ActivateRate(d);
   }
   return CHECKPOINT_DONE;
}

int
Pcnet_Checkpoint(CheckpointCtx *ctx, void *data)
{
   PcnetDevice *d = static_cast<PcnetDevice *>(data);
   PcnetShared *s = d->s;
   bool saving = Checkpoint_IsSaving(ctx);
   bool wasPv = d->personality == PCNET_CODE_PARAVIRTUAL;
   if (!saving) {
      Pcnet_UnregisterPorts(d);
      d->restoring = true;
   }

   /* 1. The personality, saved only while the personality port exists. */
   if (saving) {
      if (d->personalityPort) {
         Checkpoint_Item16(ctx, "personality", -1, -1, &d->personality);
      }
   } else {
      uint16_t code = PCNET_CODE_LEGACY;
      if (!Checkpoint_Item16(ctx, "personality", -1, -1, &code)) {
         Log_Message("%s: no personality in the checkpoint; restoring the legacy one.\n",
                     d->name);
         code = PCNET_CODE_LEGACY;
         d->personalityPort = false;
      }
      if (code != PCNET_CODE_LEGACY && code != PCNET_CODE_PARAVIRTUAL) {
         code = PCNET_CODE_LEGACY;
      }
      d->personality = code;
   }

   /* 2. Registers. */
   Checkpoint_Item32(ctx, "iadr", -1, -1, &d->iadr);
   Checkpoint_Item16(ctx, "csr3", -1, -1, &s->csr3);
   Checkpoint_Item16(ctx, "csr4", -1, -1, &s->csr4);
   Checkpoint_Item16(ctx, "csr15", -1, -1, &d->csr15);
   Checkpoint_Item32(ctx, "rxBase", -1, -1, &s->rxBase);
   Checkpoint_Item32(ctx, "rxNext", -1, -1, &s->rxNext);
   Checkpoint_Item32(ctx, "rxCurrent", -1, -1, &s->rxCurrent);
   Checkpoint_Item32(ctx, "txBase", -1, -1, &s->txBase);
   Checkpoint_Item32(ctx, "swStyle", -1, -1, &s->swStyle);
   Checkpoint_Item32(ctx, "txNext", -1, -1, &s->txNext);
   Checkpoint_Item32(ctx, "txCurrent", -1, -1, &s->txCurrent);
   Checkpoint_Item16(ctx, "csr5", -1, -1, &s->csr5);
   Checkpoint_Item16(ctx, "rxLength", -1, -1, &s->rxLength);
   Checkpoint_Item16(ctx, "txLength", -1, -1, &s->txLength);
   Checkpoint_Item16(ctx, "csr82", -1, -1, &d->csr82);
   Checkpoint_Item16(ctx, "csr80", -1, -1, &d->csr80);
   Checkpoint_Item16(ctx, "bcr2", -1, -1, &d->bcr2);
   Checkpoint_Item16(ctx, "bcr18", -1, -1, &d->bcr18);
   Checkpoint_Item16(ctx, "bcr16", -1, -1, &d->bcr16);
   Checkpoint_Item16(ctx, "bcr17", -1, -1, &d->bcr17);
   Checkpoint_Item16(ctx, "bcr21", -1, -1, &d->bcr21);
   for (int i = 0; i < 4; i++) {
      Checkpoint_Item16As32(ctx, "bcrLed", i, -1, &d->bcr4[i]);
   }
   if (!saving) {
      /* Guest values: lengths of 0 would divide by zero in the ring arithmetic. */
      s->rxLength = s->rxLength == 0 ? 1 : s->rxLength;
      s->txLength = s->txLength == 0 ? 1 : s->txLength;
   }

   /* 3. The data path's words (step 8 saves its own state). */
   uint32_t dp[3] = {d->txRate, d->rxRate, d->rxCoalesce};
   for (int i = 0; i < 3; i++) {
      Checkpoint_Item32(ctx, "rateWord", i, -1, &dp[i]);
   }
   uint32_t count = 0;
   Checkpoint_Item32(ctx, "rateWords", -1, -1, &count);
   if (!saving) {
      d->txRate = dp[0];
      d->rxRate = dp[1];
      d->rxCoalesce = dp[2];
      count = count > 32 ? 32 : count;
      for (uint32_t i = 0; i < count; i++) {
         uint32_t w = 0;
         Checkpoint_Item32(ctx, "rateWordList", (int32_t)i, -1, &w);
      }
   }

   /* 4. */
   uint32_t bcr9 = d->bcr9;
   if (!Checkpoint_Item32(ctx, "bcr9", -1, -1, &bcr9) && !saving) {
      bcr9 = 1;
   }
   d->bcr9 = (uint16_t)bcr9;
   Checkpoint_Item16As32(ctx, "bcr19", -1, -1, &d->bcr19);
   Checkpoint_Item16As32(ctx, "csr124", -1, -1, &d->csr124);
   Checkpoint_Item32(ctx, "chipId", -1, -1, &d->chipId);
   Checkpoint_Item16(ctx, "csr112", -1, -1, &s->csr112);

   /* 5. Addresses. */
   uint32_t ladrf[2];
   memcpy(ladrf, d->ladrf, 8);
   for (int i = 0; i < 2; i++) {
      Checkpoint_Item32(ctx, "ladrf", i, -1, &ladrf[i]);
   }
   memcpy(d->ladrf, ladrf, 8);
   for (int i = 0; i < 6; i++) {
      Checkpoint_Item8(ctx, "padr", i, -1, &d->padr[i]);
   }
   for (int i = 0; i < 16; i++) {
      if (!Checkpoint_Item8(ctx, "aprom", i, -1, &d->prom[i]) && !saving) {
         Log_Message("%s: the address PROM ends at byte %d in the checkpoint.\n", d->name, i);
         break;
      }
   }

   /* 6. */
   if (!saving && Checkpoint_IsRestoringLazy(ctx)) {
      uint8_t mac[6];
      if (NetBackend_GetConfiguredMac(s->unit, mac)) {
         memcpy(d->prom, mac, 6);
         Log_Message("%s: the address is now %02x:%02x:%02x:%02x:%02x:%02x.\n", d->name, mac[0],
                     mac[1], mac[2], mac[3], mac[4], mac[5]);
         (void)Config_GetBool(true, PCNET_SETTING_FLAG_MAC);
      }
   }

   /* 7. */
   if (!Checkpoint_Item8(ctx, "ioWidth", -1, -1, &s->ioWidth) && !saving) {
      Log_Message("%s: no I/O width in the checkpoint.\n", d->name);
   }
   if (!saving && s->ioWidth != 2 && s->ioWidth != 4) {
      s->ioWidth = 2;
   }
   bool pciOk = d->pci == nullptr || PciFunction_Checkpoint(ctx, d->pci, "legacyNic.pci", &d->irq);
   d->restoring = false;
   if (!pciOk) {
      Log_Message("%s: the PCI function's checkpoint failed.\n", d->name);
      return CHECKPOINT_FAILED;
   }
   uint16_t rap = (uint16_t)Pcnet_Rap(d);
   Checkpoint_Item16(ctx, "rap", -1, -1, &rap);
   uint16_t csr0 = (uint16_t)s->csr0;
   Checkpoint_Item16(ctx, "csr0", -1, -1, &csr0);
   if (!saving) {
      d->rap->value = rap & 0xFF;
      s->csr0 = csr0;
   }

   /* 8. */
   if (!Pcnet_CheckpointDataPath(ctx, d)) {
      Log_Message("%s: the data path's checkpoint failed.\n", d->name);
      return CHECKPOINT_FAILED;
   }

   /* 9. */
   bool ok = true;
   if (d->personality == PCNET_CODE_PARAVIRTUAL) {
      ok = Pvnic_Checkpoint(ctx, &d->pv);
      if (!saving) {
         Pcnet_InstallCallbacks(d);
      }
   } else {
      if (d->personalityPort) {
         Pvnic_CheckpointAddress(ctx, &d->pv);
      }
      if (!saving && wasPv) {
         /* Back to the legacy personality: the back end gets its callbacks again. */
         Pvnic_Shutdown(&d->pv);
         Pcnet_InstallCallbacks(d);
      }
   }
   if (!ok) {
      Log_Message("%s: the paravirtual personality's checkpoint failed.\n", d->name);
      return CHECKPOINT_FAILED;
   }
   if (!saving) {
      if (d->personality != PCNET_CODE_PARAVIRTUAL) {
         Pcnet_RxRingChanged(d);
         Pcnet_TxRingChanged(d);
      }
      d->s->dataCtl = (uint16_t)(PCNET_DATACTL_BASE | s->ioWidth |
                                 (Pcnet_Rap(d) == 0 ? PCNET_DATACTL_CSR0 : 0));
      Pcnet_RegisterPorts(d);
      if (d->personality == PCNET_CODE_PARAVIRTUAL) {
         /* The personality's line is its own: drive the restored level. */
         Irq_SetLevel(IRQ_NO_LINE, &d->irq, d->irq.level);
      } else {
         Pcnet_UpdateInterrupt(d);
      }
   }
   return CHECKPOINT_DONE;
}
