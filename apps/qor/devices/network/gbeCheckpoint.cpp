/*
 * gbeCheckpoint.cpp --
 *
 *    What a gigabit unit saves into and restores from the checkpoint: the
 *    function count (an older file has a two-functions byte instead), the
 *    unit flags, the EEPROM model, the flash, and per function its PCI
 *    header, registers, tables, PHY, statistics, data path and delay timer.
 *    One routine serves both directions; items that older files may lack
 *    leave their field as it was.
 */
#include <cstring>

#include "log/log.h"
#include "qor/devices/network/gbeInt.h"
#include "qor/state/checkpoint.h"

namespace {

struct Named {
   const char *name;
   uint32_t offset;
};

/* The 32-bit registers of step 1, in order (STATUS and the shared ones apart). */
enum : uint32_t { kShared = 0x80000000u };
const Named kRegisters[] = {
   {"gbe.ioaddr", kShared | 0x48}, {"gbe.ctrl", GBE_CTRL}, {"gbe.status", kShared | 0x58},
   {"gbe.eecd", GBE_EECD}, {"gbe.eerd", GBE_EERD}, {"gbe.manc", GBE_MANC},
   {"gbe.ims", kShared | 0x60}, {"gbe.icr", kShared | 0x5C}, {"gbe.itr", GBE_ITR},
   {"gbe.ait", GBE_AIT}, {"gbe.txdmac", GBE_TXDMAC}, {"gbe.pba", GBE_PBA}, {"gbe.vet", GBE_VET},
   {"gbe.rctl", GBE_RCTL}, {"gbe.tctl", GBE_TCTL}, {"gbe.tipg", GBE_TIPG},
   {"gbe.tdbal", GBE_TDBAL}, {"gbe.tdbah", GBE_TDBAH}, {"gbe.tdlen", GBE_TDLEN},
   {"gbe.tdh", GBE_TDH}, {"gbe.tdt", kShared | 0x6C}, {"gbe.tidv", GBE_TIDV},
   {"gbe.tadv", GBE_TADV}, {"gbe.tspmt", GBE_TSPMT}, {"gbe.rdbal", GBE_RDBAL},
   {"gbe.rdbah", GBE_RDBAH}, {"gbe.rdlen", GBE_RDLEN}, {"gbe.rdh", kShared | 0x68},
   {"gbe.rdt", kShared | 0x64}, {"gbe.rdtr", GBE_RDTR}, {"gbe.radv", GBE_RADV},
   {"gbe.rsrpd", GBE_RSRPD}, {"gbe.rxdctl", GBE_RXDCTL}, {"gbe.wuc", GBE_WUC},
   {"gbe.wufc", GBE_WUFC}, {"gbe.wus", GBE_WUS}, {"gbe.ledctl", GBE_LEDCTL},
};

const Named kFlowRegisters[] = {
   {"gbe.fcal", GBE_FCAL}, {"gbe.fcah", GBE_FCAH}, {"gbe.fct", GBE_FCT},
   {"gbe.fcttv", GBE_FCTTV}, {"gbe.txcw", GBE_TXCW}, {"gbe.rxcw", GBE_RXCW},
   {"gbe.fcrtl", GBE_FCRTL}, {"gbe.fcrth", GBE_FCRTH}, {"gbe.txdctl", GBE_TXDCTL},
   {"gbe.rxcsum", GBE_RXCSUM},
};

uint32_t *
Field(GbeFunction *f, uint32_t offset)
{
   if ((offset & kShared) != 0) {
      return reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(f->shared) +
                                          (offset & ~kShared));
   }
   return &GbeReg(f, offset);
}

/* An item older files may lack: a restore that misses it keeps the field. */
void
Optional32(CheckpointCtx *ctx, const char *name, int32_t i1, int32_t i2, uint32_t *v)
{
   (void)Checkpoint_Item32(ctx, name, i1, i2, v);
}

bool
Table(CheckpointCtx *ctx, const char *name, int32_t fn, GbeFunction *f, uint32_t base,
      uint32_t count, uint32_t stride)
{
   bool ok = true;
   for (uint32_t n = 0; n < count; n++) {
      ok = Checkpoint_Item32(ctx, name, fn, (int32_t)n, &GbeReg(f, base + stride * n)) && ok;
   }
   return ok;
}

}  // namespace

bool
Gbe_CheckpointFunction(CheckpointCtx *ctx, GbeFunction *f)
{
   int32_t fn = (int32_t)f->number;
   bool saving = Checkpoint_IsSaving(ctx);
   /* The configuration space per function (the shared header items carry no index). */
   bool ok = Checkpoint_Block(ctx, "gbe.pciConfig", fn, -1, f->config, sizeof f->config, -1);
   ok = Checkpoint_Item32(ctx, "gbe.irqLevel", fn, -1, &f->irq.level) && ok;
   uint32_t number = f->number;
   ok = Checkpoint_Item32(ctx, "gbe.function", fn, -1, &number) && ok;
   for (const Named &r : kRegisters) {
      if (r.offset == GBE_TSPMT) {
         Optional32(ctx, r.name, fn, -1, Field(f, r.offset));
      } else {
         ok = Checkpoint_Item32(ctx, r.name, fn, -1, Field(f, r.offset)) && ok;
      }
   }
   for (int32_t n = 0; n < 16; n++) {
      ok = Checkpoint_Item32(ctx, "gbe.rah", fn, n, &GbeReg(f, GBE_RAL + 8 * n + 4)) && ok;
      ok = Checkpoint_Item32(ctx, "gbe.ral", fn, n, &GbeReg(f, GBE_RAL + 8 * n)) && ok;
   }
   ok = Checkpoint_Item32(ctx, "gbe.ipav", fn, -1, &GbeReg(f, GBE_IPAV)) && ok;
   ok = Table(ctx, "gbe.ip4at", fn, f, GBE_IP4AT, 4, 8) && ok;
   for (int32_t n = 0; n < 4; n++) {
      Optional32(ctx, "gbe.ip6at", fn, n, &GbeReg(f, GBE_IP6AT + 4 * n));
   }
   ok = Checkpoint_Item32(ctx, "gbe.wupl", fn, -1, &GbeReg(f, GBE_WUPL)) && ok;
   ok = Table(ctx, "gbe.wupm", fn, f, GBE_WUPM, 32, 8) && ok;
   ok = Table(ctx, "gbe.fflt", fn, f, GBE_FFLT, 4, 8) && ok;
   for (int32_t n = 0; n < 128; n++) {
      ok = Checkpoint_Item32(ctx, "gbe.ffmt", fn, n, &GbeReg(f, GBE_FFMT + 8 * n)) && ok;
      Optional32(ctx, "gbe.ffmtPrev", fn, n, &f->ffmtPrev[n]);
   }
   for (int32_t n = 0; n < 128; n++) {
      ok = Checkpoint_Item32(ctx, "gbe.ffvt", fn, n, &GbeReg(f, GBE_FFVT + 8 * n)) && ok;
      Optional32(ctx, "gbe.ffvtPrev", fn, n, &f->ffvtPrev[n]);
   }
   ok = Table(ctx, "gbe.mta", fn, f, GBE_MTA, 128, 4) && ok;
   ok = Table(ctx, "gbe.vfta", fn, f, GBE_VFTA, 128, 4) && ok;
   ok = Checkpoint_Item32(ctx, "gbe.ctrlExt", fn, -1, &GbeReg(f, GBE_CTRL_EXT)) && ok;
   ok = Checkpoint_Item32(ctx, "gbe.mdic", fn, -1, &GbeReg(f, GBE_MDIC)) && ok;
   for (int32_t n = 0; n < 32; n++) {
      bool got = Checkpoint_Item16(ctx, "gbe.phy", fn, n, &f->phy[n]);
      ok = (got || n >= 28) && ok;
   }
   for (const Named &r : kFlowRegisters) {
      ok = Checkpoint_Item32(ctx, r.name, fn, -1, &GbeReg(f, r.offset)) && ok;
   }
   /* The 58 statistics words: 0x4000-0x40E4 less the two that always read 0, and the rest. */
   int32_t index = 0;
   for (uint32_t o = GBE_STATS; o < 0x4100 && index < 58; o += 4) {
      if (o == 0x402C || o == 0x4044 || (o >= 0x4098 && o < 0x40A0) || (o >= 0x40E0 && o < 0x40F0)) {
         continue;
      }
      ok = Checkpoint_Item32(ctx, "gbe.stats", fn, index++, &GbeReg(f, o)) && ok;
   }
   ok = Gbe_CheckpointDataPath(ctx, f) && ok;
   uint32_t words[15] = {f->rate.kicks, f->rate.txRate, f->rate.rxRate, f->rate.averages[0],
                         f->rate.averages[1], f->rate.averages[2], f->rate.averages[3],
                         f->rate.rxCount, f->rate.rxAverage2, f->rate.rxCounter2,
                         f->rate.rxCoalesce, f->rate.batch, f->rate.one, f->rxBatched,
                         f->rate.counters[0]};
   for (int32_t n = 0; n < 15; n++) {
      ok = Checkpoint_Item32(ctx, "gbe.rate", fn, n, &words[n]) && ok;
   }
   uint8_t highs[2] = {(uint8_t)f->rate.txHigh, (uint8_t)f->rate.rxHigh};
   ok = Checkpoint_Item8(ctx, "gbe.rateHigh", fn, 0, &highs[0]) && ok;
   ok = Checkpoint_Item8(ctx, "gbe.rateHigh", fn, 1, &highs[1]) && ok;
   if (!saving) {
      f->rate.kicks = words[0];
      f->rate.txRate = words[1];
      f->rate.rxRate = words[2];
      for (int i = 0; i < 4; i++) {
         f->rate.averages[i] = words[3 + i];
      }
      f->rate.rxCount = words[7];
      f->rate.rxAverage2 = words[8];
      f->rate.rxCounter2 = words[9];
      f->rate.rxCoalesce = words[10];
      f->rate.batch = words[11];
      f->rate.one = words[12];
      f->rxBatched = words[13];
      f->rate.counters[0] = words[14];
      f->rate.txHigh = highs[0] != 0;
      f->rate.rxHigh = highs[1] != 0;
      f->shared->rdh &= 0xFFFF;
      f->shared->rdt &= 0xFFFF;
      f->shared->tdt &= 0xFFFF;
      GbeReg(f, GBE_TDH) &= 0xFFFF;
      Gbe_UpdateFilter(f);
   }
   GbeShared *s = f->shared;
   (void)Checkpoint_Item8(ctx, "gbe.delayArmed", fn, -1, &s->delayArmed);
   Optional32(ctx, "gbe.delayCleared", fn, -1, &s->delayCleared);
   if (ctx->kind != 4 && ctx->kind != 5) {
      (void)Checkpoint_Item64(ctx, "gbe.armedTime", fn, -1, &s->armedTime);
   }
   if (!saving) {
      Gbe_UpdateStatus(f);
      Gbe_UpdateInterrupt(f);
      Gbe_RegisterWindowChanged(f);
      Gbe_FlashWindowChanged(f);
      Gbe_RomWindowChanged(f);
      Gbe_IoWindowChanged(f);
   }
   return ok;
}

int
Gbe_CheckpointDevice(CheckpointCtx *ctx, void *device)
{
   GbeDevice *d = static_cast<GbeDevice *>(device);
   bool saving = Checkpoint_IsSaving(ctx);
   uint32_t count = d->functionCount;
   bool ok = true;
   if (saving || Checkpoint_ItemExists(ctx, "gbe.functionCount", -1, -1)) {
      ok = Checkpoint_Item32(ctx, "gbe.functionCount", -1, -1, &count);
   } else {
      uint8_t two = d->functionCount == 2;
      ok = Checkpoint_Item8(ctx, "gbe.dual", -1, -1, &two);
      count = two != 0 ? 2 : 1;
   }
   if (!saving && count != d->functionCount) {
      Log_Message("GBE: %s: the checkpoint has %u functions, the unit %u.\n", d->name, count,
                  d->functionCount);
      ok = false;
   }
   uint8_t f1 = d->flag1, f2 = d->flag2;
   ok = Checkpoint_Item8(ctx, "gbe.flag1", -1, -1, &f1) && ok;
   ok = Checkpoint_Item8(ctx, "gbe.flag2", -1, -1, &f2) && ok;
   d->flag1 = f1 != 0;
   d->flag2 = f2 != 0;
   ok = GbeEeprom_Checkpoint(ctx, &d->eeprom) && ok;
   ok = GbeFlash_Checkpoint(&d->flash, ctx) && ok;
   for (uint32_t i = 0; i < d->functionCount && ok; i++) {
      ok = Gbe_CheckpointFunction(ctx, &d->functions[i]) && ok;
   }
   return ok ? 1 : 0;
}
