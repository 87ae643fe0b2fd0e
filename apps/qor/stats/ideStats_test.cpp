/*
 * ideStats_test.cpp --
 *
 *    The statistics of the IDE controller and of the SCSI device layer in
 *    the statistics build: a unit's submissions counted by kind in its
 *    group and written by a sample (the SCSI layer's lines before the
 *    controller's), the phase timing of a command's five stamps and its
 *    histograms' writer, which goes with the controller, the channels'
 *    interrupt rings, the mark of the command entry points, the named
 *    controller lock, and a SCSI target's group made at its creation.
 *    The units sit on a RAM disk (or a CD/DVD drive without a disc); the
 *    process log's message hook takes every line.
 */
#include "qor/devices/storage/ideStats.h"

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "qor/devices/storage/ide.h"
#include "qor/devices/storage/scsiDeviceInt.h"
#include "qor/devices/storage/scsiDeviceStats.h"
#include "qor/stats/stats.h"
#include "qor/stats/statsLog.h"
#include "qor/stats/statsModules.h"
#include "qor/stats/testHelpers/lineCapture.h"
#include "scsiTestDisk.h"
#include "sync/userlock.h"
#include "thread/vthread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> &gLines = StatsTest_Lines();

const auto SampleLine = StatsTest_SampleLine;

/* The captured lines that start with prefix. */
std::vector<std::string>
LinesWith(const std::string &prefix)
{
   std::vector<std::string> out;
   for (const std::string &l : gLines) {
      if (l.rfind(prefix, 0) == 0) {
         out.push_back(l);
      }
   }
   return out;
}

std::string
Instance(uint32_t sample, const char *module, const char *group, const char *counter,
         uint32_t value)
{
   char text[160];
   snprintf(text, sizeof text, "STATINSTANCE %u %s %s %s %u\n", sample, module, group, counter,
            value);
   return text;
}

StatsInstanceGroup *
GroupOf(StatsCounterTable *table, const char *name)
{
   for (StatsInstanceGroup *g = table->groups; g != nullptr; g = g->next) {
      if (std::string(g->name) == name) {
         return g;
      }
   }
   return nullptr;
}

class StorageStatsTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      UserSync_Init();
      (void)Hostinfo_SystemTimerUs();   // the stamps' clock runs from its first reading
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\nstats.log = \"FALSE\"\n");
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      StatsTable_Stop(Ide_StatsTable());
      StatsTable_Stop(Scsi_StatsTable());
      ScsiDev_ResetFaultSetting();
      gLines.clear();
      Log_ProcessLogState()->messageHook = StatsTest_CaptureLine;
      /* Switched off, the statistics log's lines (and the lock names) go to the process log. */
      ASSERT_TRUE(StatsLog_Init(nullptr, nullptr, nullptr));
   }
   void TearDown() override
   {
      Ide_ModuleExit(nullptr);
      disk_.reset();
      cd_.reset();
      StatsTable_Stop(Ide_StatsTable());
      StatsTable_Stop(Scsi_StatsTable());
      ScsiDev_ResetFaultSetting();
      StatsLog_Exit();
      Log_ProcessLogState()->messageHook = nullptr;
      ConfigFixture::TearDown();
   }

   IdeDevice *AttachDisk(int channel, int unit)
   {
      char name[16];
      snprintf(name, sizeof name, "ide%d:%d", channel, unit);
      disk_ = std::make_unique<ScsiRamDiskHolder>(2048, name);
      IdeDevice *d = nullptr;
      EXPECT_TRUE(Ide_AttachDisk(disk_->device(), channel, unit, &d));
      return d;
   }
   /* A CD/DVD drive without a disc. */
   IdeDevice *AttachCd(int channel, int unit)
   {
      cd_ = std::make_unique<DiskDevice>();
      snprintf(cd_->name, sizeof cd_->name, "ide%d:%d", channel, unit);
      cd_->isCdrom = true;
      IdeDevice *d = nullptr;
      EXPECT_TRUE(Ide_AttachDisk(cd_.get(), channel, unit, &d));
      return d;
   }
   static IdeTaskFile *Tf(IdeDevice *d) { return &Ide_GetChannel(d->channel)->tf[d->unit]; }

   static void PioRead(IdeDevice *d, uint64_t lba, uint32_t count)
   {
      IdeTaskFile *tf = Tf(d);
      tf->command = 0x20;
      tf->lba = lba;
      tf->count = count;
      Ide_StartPioRead(tf);
   }
   static void PioWrite(IdeDevice *d, uint64_t lba, uint32_t count)
   {
      IdeTaskFile *tf = Tf(d);
      Ide_GetChannel(d->channel)->bufferBytes = count * 512;
      tf->command = 0x30;
      tf->lba = lba;
      tf->count = count;
      Ide_StartPioWrite(tf);
   }
   static void SetStamps(IdeDevice *d, const std::vector<uint64_t> &stamps)
   {
      for (size_t i = 0; i < 5; i++) {
         d->stamps[i] = stamps[i];
      }
   }

   std::unique_ptr<ScsiRamDiskHolder> disk_;
   std::unique_ptr<DiskDevice> cd_;
};

TEST_F(StorageStatsTest, DiskSubmissionsAreCountedAndASampleWritesScsiThenIde)
{
   IdeDevice *d = AttachDisk(0, 1);
   /* The lock name line of the controller's lock. */
   EXPECT_EQ(1u, LinesWith("STATLOCK ide ").size());
   PioRead(d, 3, 2);
   PioRead(d, 5, 1);
   PioWrite(d, 40, 2);
   ASSERT_EQ(0u, Ide_Outstanding());

   StatsInstanceGroup *g = GroupOf(Ide_StatsTable(), "ide0:1");
   ASSERT_NE(nullptr, g);
   ASSERT_EQ((uint32_t)IDE_STATS_COUNTERS, g->count);
   EXPECT_EQ(2u, g->counters[IDE_COUNT_ATA_READ]);
   EXPECT_EQ(1u, g->counters[IDE_COUNT_ATA_WRITE]);
   for (uint32_t i = 2; i < IDE_STATS_COUNTERS; i++) {
      EXPECT_EQ(0u, g->counters[i]) << i;
   }

   gLines.clear();
   Stats_ForEachModule(41);
   std::vector<std::string> lines;
   for (const std::string &l : LinesWith("STATINSTANCE 41 ")) {
      if (l.find(" scsi ") != std::string::npos || l.find(" ide ") != std::string::npos) {
         lines.push_back(l);
      }
   }
   std::vector<std::string> expected = {
      Instance(41, "scsi", "ide0:1", "read", 2),
      Instance(41, "scsi", "ide0:1", "write", 1),
      Instance(41, "scsi", "ide0:1", "started", 3),
      Instance(41, "scsi", "ide0:1", "completed", 3),
      Instance(41, "ide", "ide0:1", "ataRead", 2),
      Instance(41, "ide", "ide0:1", "ataWrite", 1),
   };
   EXPECT_EQ(expected, lines);
}

TEST_F(StorageStatsTest, AtapiSubmissionsAreCountedByKind)
{
   IdeDevice *d = AttachCd(1, 0);
   ASSERT_TRUE(d->atapi);
   IdeTaskFile *tf = Tf(d);
   /* A PIO read of an ATAPI-flagged unit (no disc: it fails, but was submitted). */
   PioRead(d, 0, 1);
   /* TEST UNIT READY as a packet, then as a packet of the bus-master. */
   uint8_t tur[12] = {};
   memcpy(tf->packet, tur, 12);
   tf->feature = 0;
   Ide_AtapiPacket(tf);
   tf->feature = 1;
   Ide_AtapiPacket(tf);
   EXPECT_TRUE(Ide_DmaStart(d, 0, 0, false));
   ASSERT_EQ(0u, Ide_Outstanding());

   StatsInstanceGroup *g = GroupOf(Ide_StatsTable(), "ide1:0");
   ASSERT_NE(nullptr, g);
   EXPECT_EQ(1u, g->counters[IDE_COUNT_PIO_READ]);
   EXPECT_EQ(1u, g->counters[IDE_COUNT_ATAPI]);
   EXPECT_EQ(1u, g->counters[IDE_COUNT_PACKET_DATA]);
   EXPECT_EQ(0u, g->counters[IDE_COUNT_ATA_READ]);

   gLines.clear();
   Ide_WriteStats(9, SampleLine);
   std::vector<std::string> expected = {
      Instance(9, "ide", "ide1:0", "pioRead", 1),
      Instance(9, "ide", "ide1:0", "atapi", 1),
      Instance(9, "ide", "ide1:0", "packetData", 1),
   };
   EXPECT_EQ(expected, gLines);
}

TEST_F(StorageStatsTest, FiveStampsInOrderFeedTheAccumulatorsAndHistograms)
{
   IdeDevice *d = AttachDisk(0, 0);
   IdeDeviceStats *s = IdeStats_Device(0, 0);
   for (int i = 0; i < IDE_STATS_PHASES; i++) {
      EXPECT_EQ(UINT64_MAX, s->min[i]);
      EXPECT_EQ(0u, s->phases[i].count);
   }
   SetStamps(d, {100, 103, 1103, 1110, 1150});
   IdeStats_Complete(d);
   EXPECT_EQ(1u, s->commands);
   for (uint64_t t : d->stamps) {
      EXPECT_EQ(0u, t);
   }
   const uint64_t first[IDE_STATS_PHASES] = {3, 1000, 7, 40};
   for (int i = 0; i < IDE_STATS_PHASES; i++) {
      EXPECT_EQ(first[i], s->min[i]) << i;
      EXPECT_EQ(first[i], s->max[i]) << i;
      EXPECT_EQ(first[i], s->total[i]) << i;
      EXPECT_EQ(1u, s->phases[i].count) << i;
   }
   EXPECT_EQ(1u, s->phases[0].counts[2]);   // 2-3 of bound 50, kind 2
   EXPECT_EQ(1u, s->phases[1].counts[7]);   // 729-2186 of bound 12000, kind 3

   /* A second command: the minima and maxima move apart. */
   SetStamps(d, {200, 240, 340, 1340, 1341});
   IdeStats_Complete(d);
   EXPECT_EQ(2u, s->commands);
   const uint64_t second[IDE_STATS_PHASES] = {40, 100, 1000, 1};
   for (int i = 0; i < IDE_STATS_PHASES; i++) {
      EXPECT_EQ(std::min(first[i], second[i]), s->min[i]) << i;
      EXPECT_EQ(std::max(first[i], second[i]), s->max[i]) << i;
      EXPECT_EQ(first[i] + second[i], s->total[i]) << i;
   }

   /* The sample's registered writer writes the unit's histograms. */
   gLines.clear();
   Stats_ForEachModule(7);
   std::vector<std::string> expected = {
      "STATHISTO 7 ide0:0 submit 2 43 3 40 2:1 32:1\n",
      "STATHISTO 7 ide0:0 result 2 1100 100 1000 81:1 729:1\n",
      "STATHISTO 7 ide0:0 finish 2 1007 7 1000 3:1 729:1\n",
      "STATHISTO 7 ide0:0 complete 2 41 1 40 1:1 32:1\n",
   };
   EXPECT_EQ(expected, LinesWith("STATHISTO 7 ide0:0 "));
}

TEST_F(StorageStatsTest, ACompletionTimesItsCommand)
{
   IdeDevice *d = AttachDisk(0, 0);
   IdeDeviceStats *s = IdeStats_Device(0, 0);
   /* The clock started before the attach: the completion's stamps come after 1. */
   SetStamps(d, {1, 1, 1, 0, 0});
   Ide_CompleteCommand(d, SCSI_RESULT_COMPLETED);
   EXPECT_EQ(1u, s->commands);
   for (uint64_t t : d->stamps) {
      EXPECT_EQ(0u, t);
   }
   EXPECT_EQ(0u, s->total[0]);
   EXPECT_EQ(1u, s->phases[3].count);
   EXPECT_EQ(0x50, Tf(d)->status);   // the result told
}

TEST_F(StorageStatsTest, AMissingStampChangesNothing)
{
   IdeDevice *d = AttachDisk(0, 0);
   IdeDeviceStats *s = IdeStats_Device(0, 0);
   for (int missing = 0; missing <= IDE_STATS_PHASES; missing++) {
      std::vector<uint64_t> stamps = {10, 20, 30, 40, 50};
      stamps[missing] = 0;
      SetStamps(d, stamps);
      gLines.clear();
      IdeStats_Complete(d);
      EXPECT_EQ(stamps, std::vector<uint64_t>(d->stamps, d->stamps + 5)) << missing;
      EXPECT_TRUE(LinesWith("IDE 0:0: timing").empty()) << missing;
   }
   EXPECT_EQ(0u, s->commands);
   for (int i = 0; i < IDE_STATS_PHASES; i++) {
      EXPECT_EQ(UINT64_MAX, s->min[i]);
      EXPECT_EQ(0u, s->total[i]);
      EXPECT_EQ(0u, s->phases[i].count);
   }
   /* A disk's PIO read has no data-ready step: its command leaves no timing. */
   SetStamps(d, {0, 0, 0, 0, 0});
   PioRead(d, 1, 1);
   EXPECT_EQ(0u, s->commands);
   EXPECT_NE(0u, d->stamps[4]);
   EXPECT_EQ(0u, d->stamps[2]);
}

TEST_F(StorageStatsTest, StampsOutOfOrderLogOneLineAndStay)
{
   IdeDevice *d = AttachDisk(0, 0);
   IdeDeviceStats *s = IdeStats_Device(0, 0);
   /* The completion asked for before the result was told. */
   const std::vector<uint64_t> stamps = {10, 20, 30, 25, 50};
   SetStamps(d, stamps);
   gLines.clear();
   IdeStats_Complete(d);
   EXPECT_EQ(std::vector<std::string>{"IDE 0:0: timing stamp 3 (25) is before stamp 2 (30)\n"},
             LinesWith("IDE 0:0: timing"));
   EXPECT_EQ(stamps, std::vector<uint64_t>(d->stamps, d->stamps + 5));
   EXPECT_EQ(0u, s->commands);
   for (int i = 0; i < IDE_STATS_PHASES; i++) {
      EXPECT_EQ(UINT64_MAX, s->min[i]);
      EXPECT_EQ(0u, s->phases[i].count);
   }
   /* Equal stamps are in order. */
   SetStamps(d, {10, 10, 10, 10, 10});
   IdeStats_Complete(d);
   EXPECT_EQ(1u, s->commands);
   EXPECT_EQ(0u, s->max[0]);
}

TEST_F(StorageStatsTest, TheHistogramsWriterGoesWithTheController)
{
   IdeDevice *d = AttachDisk(0, 0);
   SetStamps(d, {1, 2, 3, 4, 5});
   IdeStats_Complete(d);
   gLines.clear();
   Stats_ForEachModule(2);
   EXPECT_EQ(4u, LinesWith("STATHISTO 2 ide0:0 ").size());
   /* A unit attached again has one writer. */
   Ide_ModuleExit(nullptr);
   disk_.reset();
   d = AttachDisk(0, 0);
   SetStamps(d, {1, 2, 3, 4, 5});
   IdeStats_Complete(d);
   gLines.clear();
   Stats_ForEachModule(3);
   EXPECT_EQ(4u, LinesWith("STATHISTO 3 ide0:0 ").size());
   /* Once the controller is gone no writer reads its units (AddressSanitizer would see it). */
   Ide_ModuleExit(nullptr);
   gLines.clear();
   Stats_ForEachModule(4);
   EXPECT_TRUE(LinesWith("STATHISTO").empty());
   /* The group stays. */
   EXPECT_NE(nullptr, GroupOf(Ide_StatsTable(), "ide0:0"));
}

TEST_F(StorageStatsTest, AFullInterruptRingPutsItsGapsIntoTheHistogram)
{
   IdeDevice *d = AttachDisk(1, 1);
   IdeChannelStats *c = IdeStats_Channel(1);
   EXPECT_EQ(0u, c->length);
   EXPECT_EQ((uint32_t)IDE_INTR_BOUND, c->interrupts.bound);
   /* Every call of the protocol layer is an access of the unit's channel. */
   PioRead(d, 0, 1);
   EXPECT_EQ(1u, c->length);
   EXPECT_EQ(0u, IdeStats_Channel(0)->length);

   IdeStats_InitChannel(1);
   const uint64_t gaps[9] = {1, 2, 3, 100, 300, 499, 500, 1000, 0};
   uint64_t t = 1000000;
   IdeStats_Access(1, t);
   for (uint64_t g : gaps) {
      t += g;
      IdeStats_Access(1, t);
   }
   EXPECT_EQ(10u, c->length);
   EXPECT_EQ(0u, c->interrupts.count);
   IdeStats_Access(1, t + 7);
   EXPECT_EQ(9u, c->interrupts.count);
   EXPECT_EQ(2405u, c->interrupts.total);
   EXPECT_EQ(0u, c->interrupts.min);
   EXPECT_EQ(1000u, c->interrupts.max);
   EXPECT_EQ(2u, c->interrupts.counts[c->interrupts.buckets - 1]);   // 500 and 1000
   /* The ring keeps its last time before the new one: the next gaps start from it. */
   EXPECT_EQ(2u, c->length);
   EXPECT_EQ(t, c->times[c->start]);
   EXPECT_EQ(t + 7, c->times[(c->start + 1) % IDE_INTR_RING]);
}

TEST_F(StorageStatsTest, CommandEntryPointsMarkTheIdeSet)
{
   IdeDevice *d = AttachDisk(0, 0);
   ASSERT_TRUE(Stats_SetupDefaultBlock());
   StatsBlock *block = Stats_GetDefaultBlock();
   StatsSlot *slot = Stats_GetSlot(VThread_GetCurrentId(), 0);
   StatsCounterSet *ide = &block->sets[STATS_SET_IDE_COMMAND];
   EXPECT_NE(ide, slot->current);
   /* A PIO read marks the IDE set at its entry and the disk's read set when it queues. */
   PioRead(d, 0, 1);
   EXPECT_EQ(&block->sets[STATS_SET_DISK_READ], slot->current);
   slot->current = &block->sets[0];
   IdeTaskFile *tf = Tf(d);
   tf->command = 0xC8;
   tf->lba = 0;
   tf->count = 1;
   Ide_DmaCommand(tf);
   EXPECT_EQ(ide, slot->current);
   slot->current = &block->sets[0];
   Ide_Reset(tf);
   EXPECT_EQ(ide, slot->current);
   slot->current = &block->sets[0];
   Ide_CompleteCommand(d, SCSI_RESULT_COMPLETED);
   EXPECT_EQ(ide, slot->current);
   Stats_TeardownDefaultBlock();
   for (uint32_t th = 0; th < STATS_MAX_THREADS; th++) {
      for (uint32_t k = 0; k < STATS_KINDS; k++) {
         *Stats_GetSlot(th, k) = {nullptr, 0, 0};
      }
   }
}

/* A SCSI target and its adapter double, whose requests end as they are dispatched. */
ScsiRequest *gCompleted = nullptr;

void
AdapterComplete(void *, ScsiRequest *r)
{
   gCompleted = r;
}

TEST_F(StorageStatsTest, ATargetsGroupIsMadeAtItsCreationAndWrittenByTheLayer)
{
   ScsiDevAdapterOps ops = {AdapterComplete, nullptr, nullptr, nullptr};
   ScsiDevAdapter adapter{};
   adapter.ops = &ops;
   ScsiDevTarget *t = Scsi_CreateTarget("tgt3", &adapter, 3, SCSI_TYPE_DISK, 0);
   ASSERT_NE(nullptr, t);
   ASSERT_NE(nullptr, t->statsGroup);
   EXPECT_EQ(t->statsGroup, GroupOf(Scsi_StatsTable(), "tgt3"));
   EXPECT_EQ((uint32_t)SCSI_DEV_COUNTERS, t->statsGroup->count);
   gLines.clear();
   Scsi_WriteStats(5, SampleLine);
   EXPECT_TRUE(gLines.empty());

   /* TEST UNIT READY, then one with a nonzero control byte (check condition). */
   uint8_t cdb[6] = {};
   ScsiRequest r{};
   r.cdb = cdb;
   r.cdbLength = 6;
   Scsi_StartRequest(t, &r);
   EXPECT_EQ(&r, gCompleted);
   cdb[5] = 1;
   r = ScsiRequest{};
   r.cdb = cdb;
   r.cdbLength = 6;
   Scsi_StartRequest(t, &r);
   EXPECT_EQ(SCSI_STATUS_CHECK, r.targetStatus);
   for (uint32_t i = 0; i < SCSI_DEV_COUNTERS; i++) {
      EXPECT_EQ((uint32_t)t->counters[i], t->statsGroup->counters[i]) << i;
   }

   gLines.clear();
   Scsi_WriteStats(5, SampleLine);
   std::vector<std::string> expected = {
      Instance(5, "scsi", "tgt3", "other", 2),     Instance(5, "scsi", "tgt3", "sense", 1),
      Instance(5, "scsi", "tgt3", "started", 2),   Instance(5, "scsi", "tgt3", "check", 1),
      Instance(5, "scsi", "tgt3", "completed", 2),
   };
   EXPECT_EQ(expected, gLines);

   /* The group outlives its target; a target made again under the name counts on in it. */
   Scsi_FreeTarget(t);
   StatsInstanceGroup *g = GroupOf(Scsi_StatsTable(), "tgt3");
   ASSERT_NE(nullptr, g);
   EXPECT_EQ(1u, g->counters[SCSI_DEV_COUNT_RESET]);
   t = Scsi_CreateTarget("tgt3", &adapter, 3, SCSI_TYPE_DISK, 0);
   ASSERT_NE(nullptr, t);
   EXPECT_EQ(g, t->statsGroup);
   Scsi_FreeTarget(t);
   EXPECT_EQ(2u, g->counters[SCSI_DEV_COUNT_RESET]);
}

}  // namespace
