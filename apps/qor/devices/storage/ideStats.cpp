/*
 * ideStats.cpp --
 *
 *    The IDE controller's statistics of the statistics build: the counter
 *    table and its groups, the phase timing of a command, the channels'
 *    interrupt rings and the histograms' writer (see ideStats.h). The
 *    plain build has none of it.
 */
#if QOR_STATS_BUILD

#include "qor/devices/storage/ideStats.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "qor/stats/stats.h"
#include "qor/stats/statsLog.h"

namespace {

/* The counters other than the submissions' have no events of their own. */
const char *const kCounterNames[IDE_STATS_COUNTERS] = {
   "ataRead", "ataWrite", "unused2", "unused3",  "unused4",  "unused5", "unused6",
   "unused7", "pioRead",  "unused9", "unused10", "unused11", "atapi",   "packetData",
};

/* The counter of a request kind's submissions; the bus-master transfers (kind 1) have none. */
const int8_t kCounterOfKind[] = {
   -1,                     /* 0: no kind */
   -1,                     /* IDE_REQ_DMA */
   IDE_COUNT_PACKET_DATA,  /* IDE_REQ_PACKET_DATA */
   IDE_COUNT_ATA_READ,     /* IDE_REQ_ATA_READ */
   IDE_COUNT_ATA_WRITE,    /* IDE_REQ_ATA_WRITE */
   IDE_COUNT_PIO_READ,     /* IDE_REQ_PIO_READ */
   IDE_COUNT_ATAPI,        /* IDE_REQ_ATAPI */
};

/* Each phase is named after the stamp that ends it; its histogram's bound and kind. */
struct PhaseShape {
   const char *name;
   uint32_t bound;
   uint32_t kind;
};
const PhaseShape kPhases[IDE_STATS_PHASES] = {
   {"submit", 50, 2},
   {"result", 12000, 3},
   {"finish", 12000, 3},
   {"complete", 50, 2},
};

StatsCounterTable gTable = {"ide", nullptr, 0, nullptr, kCounterNames, IDE_STATS_COUNTERS,
                            nullptr};
IdeDeviceStats gDevices[IDE_CHANNELS][IDE_UNITS];
IdeChannelStats gChannels[IDE_CHANNELS];

IdeDeviceStats *
Of(const IdeDevice *d)
{
   return &gDevices[d->channel % IDE_CHANNELS][d->unit % IDE_UNITS];
}

}  // namespace

StatsInstanceGroup *
Ide_FindOrAddStatsGroup(const char *name)
{
   StatsTable_Start(&gTable);
   StatsModules_SetWriter(STATS_MODULE_IDE, Ide_WriteStats);
   return StatsTable_FindOrAddGroup(&gTable, name);
}

void
Ide_WriteStats(uint32_t sample, StatsLineWriter line)
{
   StatsTable_Write(&gTable, sample, line);
}

StatsCounterTable *
Ide_StatsTable(void)
{
   return &gTable;
}

void
Ide_InitDeviceStats(IdeDevice *d)
{
   IdeDeviceStats *s = Of(d);
   char name[16];
   snprintf(name, sizeof name, "ide%d:%d", d->channel, d->unit);
   s->group = Ide_FindOrAddStatsGroup(name);
   memset(d->stamps, 0, sizeof d->stamps);
   s->commands = 0;
   for (int i = 0; i < IDE_STATS_PHASES; i++) {
      s->min[i] = UINT64_MAX;
      s->max[i] = 0;
      s->total[i] = 0;
      StatsHisto_Init(&s->phases[i], kPhases[i].bound, kPhases[i].kind);
   }
   if (!s->writing) {
      Stats_RegisterWriter(Ide_WriteHistograms, d);
      s->writing = true;
   }
}

void
Ide_WriteHistograms(void *device, uint32_t sample)
{
   const IdeDevice *d = static_cast<const IdeDevice *>(device);
   const IdeDeviceStats *s = Of(d);
   char owner[16];
   snprintf(owner, sizeof owner, "ide%d:%d", d->channel, d->unit);
   for (int i = 0; i < IDE_STATS_PHASES; i++) {
      StatsHisto_Write(&s->phases[i], sample, owner, kPhases[i].name, StatsLog_Printf);
   }
}

void
IdeStats_CountSubmission(const IdeDevice *d, uint8_t kind)
{
   StatsInstanceGroup *g = Of(d)->group;
   int counter = kind < sizeof kCounterOfKind ? kCounterOfKind[kind] : -1;
   if (g != nullptr && counter >= 0) {
      __atomic_fetch_add(&g->counters[counter], 1u, __ATOMIC_RELAXED);
   }
}

void
IdeStats_Complete(IdeDevice *d)
{
   const uint64_t *t = d->stamps;
   for (int i = 0; i <= IDE_STATS_PHASES; i++) {
      if (t[i] == 0) {
         return;
      }
   }
   for (int i = 0; i < IDE_STATS_PHASES; i++) {
      if (t[i + 1] < t[i]) {
         Log_Message("IDE %d:%d: timing stamp %d (%" PRIu64 ") is before stamp %d (%" PRIu64
                     ")\n", d->channel, d->unit, i + 1, t[i + 1], i, t[i]);
         return;
      }
   }
   IdeDeviceStats *s = Of(d);
   for (int i = 0; i < IDE_STATS_PHASES; i++) {
      uint64_t span = t[i + 1] - t[i];
      if (span < s->min[i]) {
         s->min[i] = span;
      }
      if (span > s->max[i]) {
         s->max[i] = span;
      }
      s->total[i] += span;
      StatsHisto_Add(&s->phases[i], span);
   }
   s->commands++;
   memset(d->stamps, 0, sizeof d->stamps);
}

void
IdeStats_DeviceGone(IdeDevice *d)
{
   IdeDeviceStats *s = Of(d);
   if (s->writing) {
      Stats_UnregisterWriter(Ide_WriteHistograms, d);
      s->writing = false;
   }
}

void
IdeStats_InitChannel(int channel)
{
   IdeChannelStats *c = &gChannels[channel % IDE_CHANNELS];
   memset(c->times, 0, sizeof c->times);
   c->start = 0;
   c->length = 0;
   StatsHisto_Init(&c->interrupts, IDE_INTR_BOUND, IDE_INTR_KIND);
}

void
IdeStats_Access(int channel, uint64_t now)
{
   IdeChannelStats *c = &gChannels[channel % IDE_CHANNELS];
   if (c->length == IDE_INTR_RING) {
      for (uint32_t i = 0; i + 1 < IDE_INTR_RING; i++) {
         uint64_t a = c->times[(c->start + i) % IDE_INTR_RING];
         uint64_t b = c->times[(c->start + i + 1) % IDE_INTR_RING];
         StatsHisto_Add(&c->interrupts, b - a);
      }
      c->start = (c->start + IDE_INTR_RING - 1) % IDE_INTR_RING;
      c->length = 1;
   }
   c->times[(c->start + c->length) % IDE_INTR_RING] = now;
   c->length++;
}

void
IdeStats_Exit(void)
{
   for (int c = 0; c < IDE_CHANNELS; c++) {
      IdeChannel *ch = Ide_GetChannel(c);
      for (int u = 0; u < IDE_UNITS; u++) {
         if (ch != nullptr) {
            IdeStats_DeviceGone(&ch->dev[u]);
         }
         gDevices[c][u] = IdeDeviceStats{};
      }
      gChannels[c] = IdeChannelStats{};
   }
}

IdeDeviceStats *
IdeStats_Device(int channel, int unit)
{
   return &gDevices[channel % IDE_CHANNELS][unit % IDE_UNITS];
}

IdeChannelStats *
IdeStats_Channel(int channel)
{
   return &gChannels[channel % IDE_CHANNELS];
}

#endif  // QOR_STATS_BUILD
