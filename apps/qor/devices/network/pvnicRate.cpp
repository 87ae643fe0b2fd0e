/*
 * pvnicRate.cpp --
 *
 *    The paravirtual personality's polled transmit, its adaptive
 *    coalescing of the counts the guest driver reads, its reaction to the
 *    checkpoint phases and its checkpoint (contract in pvnic.h).
 *
 *    The active table is kept packed; it and the counters are touched
 *    from the poll loop and under the unit locks. The poll callback never
 *    waits for a unit's lock.
 */
#include "qor/devices/network/pvnic.h"

#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/devices/network/nicRate.h"
#include "qor/devices/pci/pciFunction.h"
#include "qor/ethernet/netBackend.h"
#include "qor/poll/qorPoll.h"
#include "qor/state/checkpoint.h"
#include "sync/userlock.h"

namespace {

// Polls the transmit rings of active units and adjusts how strongly they coalesce. Connecting puts
// a unit in the table; the first entry registers the poll callbacks and the last one to leave
// removes them. Each poll pass transmits and counts, and a periodic tick turns the counts into
// decaying rates and switches coalescing when a rate crosses its threshold. Around a checkpoint
// the unit is taken out and unmapped, then mapped and activated again, with 0xFFFF in rxCoalesce
// marking the time between.
NicRateSettings settings;
int32_t highRateWord = 128;
bool settingsRead = false;
// The first tableCount entries are in use, without gaps. An entry is present exactly while its
// unit's active flag is set.
PvnicState *table[10];
uint32_t tableCount = 0;
// Poll passes since the last tick, shared by all units.
uint32_t pollRuns = 0;
bool tickRegistered = false;
// Used for both adding and removing, so that the two calls name the same callback.
const int kPollFlags = POLL_FLAG_PERIODIC | POLL_FLAG_REMOVE_AT_POWEROFF;

#define PVNIC_SETTING_HIGH_RATE "legacyNic.pvHighRateValue"
#define PVNIC_SETTING_FLAG_MAC "legacyNic.flagNewMacOnRestore"

PollClassSet
Classes(void)
{
   return PollClassSet_Singleton(POLL_CS_MAIN);
}

// Writes a driver-data word, or does nothing while the area is unmapped.
void
SetDd(PvnicState *st, uint32_t offset, uint32_t v)
{
   if (st->dd != nullptr) {
      memcpy(st->dd + offset, &v, 4);
   }
}

uint32_t
Min(uint32_t a, uint32_t b)
{
   return a < b ? a : b;
}

// While recording or replaying, the driver's transmit count is put back to 1. Pvnic_ActivateRate
// refuses units in that mode, so no tick raises it again.
void
ForRecording(PvnicState *st)
{
   if (NicRate_RecordingOrReplaying()) {
      st->txCoalescing = false;
      SetDd(st, PVNIC_DD_TX_COALESCE, 1);
   }
}

}  // namespace

// Reads the settings once. The flag is set only on success, so after a failure the next call tries
// again; Pvnic_ActivateRate also calls this and keeps a unit out of the table until it succeeds.
bool
Pvnic_ModuleInit(void)
{
   if (settingsRead) {
      return true;
   }
   if (!NicRate_ReadSettings("Ethernet", NICRATE_SETTING_TX_BATCH, &settings)) {
      return false;
   }
   highRateWord = Config_GetLong(128, PVNIC_SETTING_HIGH_RATE);
   // The value is later handed to the driver as an unsigned word, where a negative one would turn
   // into a huge number.
   if (highRateWord < 0) {
      Log_Message("Ethernet: the setting %s may not be negative (%d).\n", PVNIC_SETTING_HIGH_RATE,
                  highRateWord);
      return false;
   }
   settingsRead = true;
   Log_Message("Ethernet: paravirtual transmit threshold %d, transmit count %d, period %d, "
               "high-rate value %d.\n",
               settings.txThreshold, settings.txFactor, settings.periodTicks, highRateWord);
   return true;
}

// Adds a connected unit to the table. It quietly does nothing when the unit is already in, when
// recording or replaying, when the back end cannot coalesce, when the settings are bad or when all
// ten places are taken.
void
Pvnic_ActivateRate(PvnicState *st)
{
   if (st->active || NicRate_RecordingOrReplaying() ||
       (NetBackend_CanCoalesce(st->backend) & 1) == 0 || !Pvnic_ModuleInit() ||
       tableCount >= 10) {
      return;
   }
   st->active = true;
   table[tableCount++] = st;
   if (tableCount == 1) {
      Poll_AddCallback(Classes(), kPollFlags, Pvnic_PollTransmit, nullptr, POLL_MAIN_LOOP, 0,
                       nullptr);
      // With both counts at 1 or below, a high rate would raise nothing, so the tick is left out
      // and only the polling runs.
      if (settings.txFactor > 1 || settings.rxValue > 1) {
         tickRegistered = true;
         // The cast comes before the multiplication so that it is done in pointer width. A period
         // of 10 gives 100000.
         Poll_AddCallback(Classes(), kPollFlags, Pvnic_RateTick, nullptr, POLL_REALTIME,
                          (intptr_t)settings.periodTicks * 10000, nullptr);
      }
   }
}

// Takes the unit out; a second call does nothing.
void
Pvnic_DeactivateRate(PvnicState *st)
{
   if (!st->active) {
      return;
   }
   st->active = false;
   for (uint32_t i = 0; i < tableCount; i++) {
      if (table[i] == st) {
         // The last entry fills the gap, so order is not kept: removing A from A, B, C leaves C,
         // B.
         table[i] = table[--tableCount];
         table[tableCount] = nullptr;
         break;
      }
   }
   if (tableCount == 0) {
      Poll_RemoveCallback(Classes(), kPollFlags, Pvnic_PollTransmit, nullptr, POLL_MAIN_LOOP);
      // Remembered from the registration, so a tick that was never added is not removed.
      if (tickRegistered) {
         tickRegistered = false;
         Poll_RemoveCallback(Classes(), kPollFlags, Pvnic_RateTick, nullptr, POLL_REALTIME);
      }
   }
}

// Transmits for each enabled unit whose lock is free. A busy unit is skipped until the next pass,
// so the poll loop never waits.
void
Pvnic_PollTransmit(void *)
{
   pollRuns++;
   for (uint32_t i = 0; i < tableCount; i++) {
      PvnicState *st = table[i];
      if (!Pvnic_Enabled(st) || !UserRecMutex_TryLock(st->lock)) {
         continue;
      }
      // Tested again because the first look was made without the lock, and the unit may have been
      // stopped or unmapped since.
      if (Pvnic_Enabled(st) && st->dd != nullptr) {
         SetDd(st, PVNIC_DD_POLL, 0);
         st->txCount += Pvnic_Transmit(st);
      }
      UserRecMutex_Unlock(st->lock);
   }
}

// Updates both rates of each unit and switches coalescing. Each rate is half its old value plus
// the new count and the poll passes: a steady 100 per tick goes 100, 150, 175 and settles at 199.
// Old load therefore fades within a few ticks.
void
Pvnic_RateTick(void *)
{
   uint32_t p = pollRuns;
   pollRuns = 0;
   for (uint32_t i = 0; i < tableCount; i++) {
      PvnicState *st = table[i];
      st->txRate = st->txRate / 2 + st->txCount + p;
      st->txCount = 0;
      if (Pvnic_Enabled(st)) {
         bool high = st->txRate > (uint32_t)settings.txThreshold;
         // Acts only when the threshold is crossed, so the driver's words are not rewritten on
         // each tick.
         if (high != st->txCoalescing) {
            if (high) {
               SetDd(st, PVNIC_DD_TX_COALESCE, (uint32_t)settings.txFactor);
               SetDd(st, PVNIC_DD_HIGH_RATE, (uint32_t)highRateWord);
               // A batch may not exceed the ring: a setting of 32 with a ring of 16 entries gives
               // 16.
               st->txBatchLimit = Min((uint32_t)settings.txBatch, st->tx.size);
               st->txCoalescing = true;
            } else {
               st->txCoalescing = false;
               SetDd(st, PVNIC_DD_TX_COALESCE, 1);
            }
         }
      }
      st->passRate = st->passRate / 2 + st->passCount + p;
      st->passCount = 0;
      bool high = st->passRate > (uint32_t)settings.rxThreshold;
      if (high != st->rxCoalescing) {
         if (high) {
            // 0xFFFF means that a checkpoint is under way. The tick leaves it, and
            // Pvnic_OnRunState picks the right count afterwards from rxCoalescing.
            if (st->rxCoalesce != 0xFFFF) {
               st->rxCoalesce = (uint32_t)settings.rxValue;
            }
            st->rxBatchLimit = Min((uint32_t)settings.rxBatch, st->rx1.size);
            st->rxCoalescing = true;
         } else {
            st->rxCoalescing = false;
            if (st->rxCoalesce != 0xFFFF) {
               st->rxCoalesce = 1;
            }
         }
      }
   }
}

// Takes the unit through the checkpoint phases; the back end hears of each phase first. Prepare
// unmaps but keeps the enabled bit, address and length, which is all that the later phases need to
// map the area again.
int
Pvnic_OnRunState(CheckpointCtx *ctx, PvnicState *st)
{
   NetBackend_StateChange(st->backend, ctx->phase);
   if (ctx->phase == CHECKPOINT_PHASE_PREPARE) {
      st->rxCoalesce = 0xFFFF;
      if (st->mapping != nullptr) {
         GuestMem_Unmap(&st->mapping);
         st->dd = nullptr;
         st->rx1.host = st->rx2.host = st->tx.host = nullptr;
      }
      Pvnic_DeactivateRate(st);
   } else if (ctx->phase == CHECKPOINT_PHASE_RESUMING ||
              ctx->phase == CHECKPOINT_PHASE_FINISHING) {
      /*
       * The unit runs on after a save as after a restore: the driver data
       * is mapped again in both.
       */
      if (st->ddAddress != 0 && st->ddLength != 0 && Pvnic_Enabled(st)) {
         Pvnic_MapDriverData(st);
      }
      // Comes after the mapping, since SetDd has no effect while dd is null.
      ForRecording(st);
      if (NetBackend_IsConnected(st->backend)) {
         if (ctx->phase == CHECKPOINT_PHASE_FINISHING && NicRate_ReconnectAfterRestore()) {
            Log_Message("Ethernet%d: reconnecting after the restore.\n", st->unit);
            Pvnic_DeactivateRate(st);
            // The disconnect is needed, because Pvnic_Connect returns at once when the unit is
            // already in the wanted state.
            Pvnic_Connect(st, false, st->connection, nullptr);
            Pvnic_Connect(st, true, st->connection, nullptr);
         }
         st->rxCoalesce = st->rxCoalescing ? (uint32_t)settings.rxValue : 1;
         // Has no effect if the reconnect above has already put the unit back in the table.
         Pvnic_ActivateRate(st);
      } else if (st->rxCoalesce == 0xFFFF) {
         st->rxCoalesce = 1;
      }
   }
   return CHECKPOINT_DONE;
}

// Saves or restores just the permanent address and the ring indices, under the same item names as
// Pvnic_Checkpoint.
bool
Pvnic_CheckpointAddress(CheckpointCtx *ctx, PvnicState *st)
{
   for (int i = 0; i < 6; i++) {
      Checkpoint_Item8(ctx, "pvPermanentMac", i, -1, &st->permanentMac[i]);
   }
   Checkpoint_Item32(ctx, "pvRx1Next", -1, -1, &st->rx1.next);
   Checkpoint_Item32(ctx, "pvRx2Next", -1, -1, &st->rx2.next);
   Checkpoint_Item32(ctx, "pvTxNext", -1, -1, &st->tx.next);
   return true;
}

// Saves or restores the unit with one sequence of items for both directions. Values whose fields
// do not fit an item pass through locals, which are written back on a restore.
bool
Pvnic_Checkpoint(CheckpointCtx *ctx, PvnicState *st)
{
   bool saving = Checkpoint_IsSaving(ctx);
   uint32_t io = st->ioBase;
   Checkpoint_Item32(ctx, "pvMagic", -1, -1, &st->magic);
   Checkpoint_Item32(ctx, "pvDdAddress", -1, -1, &st->ddAddress);
   Checkpoint_Item32(ctx, "pvDdLength", -1, -1, &st->ddLength);
   Checkpoint_Item32(ctx, "pvIoBase", -1, -1, &io);
   Checkpoint_Item32(ctx, "pvFilter", -1, -1, &st->filter);
   Checkpoint_Item32(ctx, "pvState", -1, -1, &st->state);
   uint32_t mc[2];
   memcpy(mc, st->multicast, 8);
   for (int i = 0; i < 2; i++) {
      Checkpoint_Item32(ctx, "pvMulticast", i, -1, &mc[i]);
   }
   memcpy(st->multicast, mc, 8);
   for (int i = 0; i < 6; i++) {
      Checkpoint_Item8(ctx, "pvMac", i, -1, &st->mac[i]);
   }
   for (int i = 0; i < 6; i++) {
      Checkpoint_Item8(ctx, "pvPermanentMac", i, -1, &st->permanentMac[i]);
   }
   if (!saving) {
      st->ioBase = (uint16_t)io;
      if (st->magic != PVNIC_MAGIC) {
         Log_Message("Ethernet%d: the paravirtual state's magic 0x%x is wrong.\n", st->unit,
                     st->magic);
         // The field is repaired before failing, so that a later save does not carry the wrong
         // value on.
         st->magic = PVNIC_MAGIC;
         return false;
      }
      if (Checkpoint_IsRestoringLazy(ctx)) {
         uint8_t mac[6];
         // A configured address replaces the restored permanent one; without it the restored one
         // stays.
         if (NetBackend_GetConfiguredMac(st->unit, mac)) {
            memcpy(st->permanentMac, mac, 6);
            (void)Config_GetBool(true, PVNIC_SETTING_FLAG_MAC);
            Log_Message("Ethernet%d: the address is now %02x:%02x:%02x:%02x:%02x:%02x.\n",
                        st->unit, mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
         }
      }
   }
   for (int i = 0; i < 4; i++) {
      // The fourth word is a field of its own that follows the array, so items 0 to 3 cover
      // offsets 0x00 to 0x0C.
      uint32_t *w = i < 3 ? &st->shared->words[i] : &st->shared->word0C;
      Checkpoint_Item32(ctx, "pvShared", i, -1, w);
   }
   // The two flag bits travel as separate bytes: flags of 3 become 1 and 1. A restore rebuilds the
   // word from these alone.
   uint8_t disabled = (st->shared->irqFlags & PVNIC_IRQ_DISABLED) != 0 ? 1 : 0;
   uint8_t pending = (st->shared->irqFlags & PVNIC_IRQ_PENDING) != 0 ? 1 : 0;
   Checkpoint_Item8(ctx, "pvIrqDisabled", -1, -1, &disabled);
   Checkpoint_Item8(ctx, "pvIrqPending", -1, -1, &pending);
   if (!saving) {
      st->shared->irqFlags = (disabled != 0 ? PVNIC_IRQ_DISABLED : 0u) |
                             (pending != 0 ? PVNIC_IRQ_PENDING : 0u);
   }
   // Without an interrupt state the item still takes part, as 0 when saving, and a restored value
   // is dropped.
   uint32_t level = st->irq != nullptr ? st->irq->level : 0;
   Checkpoint_Item32(ctx, "pvIrqLevel", -1, -1, &level);
   if (!saving && st->irq != nullptr) {
      st->irq->level = level;
   }
   Checkpoint_Item32(ctx, "pvRx1Next", -1, -1, &st->rx1.next);
   Checkpoint_Item32(ctx, "pvRx2Next", -1, -1, &st->rx2.next);
   Checkpoint_Item32(ctx, "pvTxNext", -1, -1, &st->tx.next);
   /*
    * An enabled unit maps its driver data again when the machine resumes
    * (Pvnic_OnRunState): no guest mapping may be held across the steps of
    * a checkpoint. The indices are kept; one beyond its ring restarts at 0.
    */
   return true;
}
