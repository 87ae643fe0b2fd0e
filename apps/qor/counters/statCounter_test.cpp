/*
 * statCounter_test.cpp --
 *
 *    The statistics counters registry: registration rules, the query
 *    grammar as a table, the end of a period (published text and the
 *    ring), source increments, and counters standing still while frozen.
 */
#include "qor/counters/statCounter.h"

#include "qor/deviceRegistry/device.h"
#include "qor/listenerList/listenerList.h"
#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "qor/state/checkpoint.h"
#include "qor/state/testHelpers/checkpointRun.h"
#include "sync/userlock.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::vector<std::pair<std::string, std::string>> gPublished;

void
Capture(const char *group, const char *name, const char *text)
{
   gPublished.emplace_back(std::string(group) + "." + name, text);
}

uint64_t gGetterValue;

uint64_t
Getter(uintptr_t data)
{
   return gGetterValue + data;
}

class StatCounterTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      gPublished.clear();
      StatCounter_RemoveAll();   // counters an earlier test of this process left
      StatCounter_RemoveSources();
      StatCounter_SetPublisher(Capture);
      list_ = ListenerList_Create();
      /* Period 0: no poll callback; the tests end periods themselves. */
      ASSERT_TRUE(StatCounter_RegisterSource(STATCOUNTER_GLOBAL | STATCOUNTER_CHECKPOINT,
                                             "received", 1, 2, 3, nullptr, 0,
                                             list_, "net.%s", "rx"));
      ASSERT_TRUE(StatCounter_RegisterGetter(STATCOUNTER_GLOBAL | STATCOUNTER_ACCUMULATE, "sent",
                                             0, 0, 2, nullptr, 0, Getter, 0, 10, "net.tx"));
      ASSERT_TRUE(StatCounter_RegisterGetter(STATCOUNTER_GLOBAL, "reads", 0, 0, 1, nullptr, 0,
                                             Getter, 0, 0, "disk.reads"));
   }

   void TearDown() override
   {
      StatCounter_RemoveAll();
      StatCounter_SetFrozen(false);
      StatCounter_SetPublisher(nullptr);
      ListenerList_Destroy(list_);
   }

   static std::string Q(const std::string &query, int32_t *code)
   {
      const char *answer = nullptr;
      bool ok = StatCounter_Query(query.c_str(), &answer, code);
      EXPECT_EQ(ok, *code == 0) << query;
      return answer;
   }

   ListenerList *list_;
};

TEST_F(StatCounterTest, RegistrationRefusesBadNamesAndDuplicates)
{
   EXPECT_FALSE(StatCounter_RegisterGetter(0, "", 0, 0, 1, nullptr, 0, Getter, 0, 0, "nodot"));
   EXPECT_FALSE(StatCounter_RegisterGetter(0, "", 0, 0, 1, nullptr, 0, Getter, 0, 0, "a.b.c"));
   EXPECT_FALSE(StatCounter_RegisterGetter(0, "", 0, 0, 1, nullptr, 0, Getter, 0, 0, "net.rx"));
   EXPECT_FALSE(StatCounter_RegisterSource(0, "", 0, 0, 1, nullptr, 0, nullptr, "x.y"));
   int32_t code = 0;
   EXPECT_EQ("disk,net", Q(STATCOUNTER_WORD_ALL, &code));
}

TEST_F(StatCounterTest, PeriodsPublishTheValueAndRotateTheRing)
{
   ListenerList_Notify(list_, 5, 0);
   ASSERT_TRUE(StatCounter_EndPeriodNow("net.rx"));
   ListenerList_Notify(list_, 2, 0);
   ASSERT_TRUE(StatCounter_EndPeriodNow("net.rx"));
   EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"net.rx", "5"}, {"net.rx", "2"}}),
             gPublished);
   int32_t code = 0;
   EXPECT_EQ("2", Q("net.rx", &code));          /* the last period's value */
   EXPECT_EQ("value:2:5", Q("net.rx[1,2]", &code));
   /* The getter accumulates: 10 then 17 added. */
   ASSERT_TRUE(StatCounter_EndPeriodNow("net.tx"));
   gGetterValue = 7;
   ASSERT_TRUE(StatCounter_EndPeriodNow("net.tx"));
   EXPECT_EQ("27", Q("net.tx", &code));
   EXPECT_EQ("value:17:10", Q("net.tx[1,2]", &code));
   gGetterValue = 0;
}

TEST_F(StatCounterTest, FrozenCountersStandStill)
{
   ListenerList_Notify(list_, 3, 0);
   StatCounter_SetFrozen(true);
   ListenerList_Notify(list_, 4, 0);
   ASSERT_TRUE(StatCounter_EndPeriodNow("net.tx"));   /* not saved in checkpoints: moves on */
   EXPECT_EQ(1u, gPublished.size());
   gPublished.clear();
   ASSERT_TRUE(StatCounter_EndPeriodNow("net.rx"));
   EXPECT_TRUE(gPublished.empty());
   StatCounter_SetFrozen(false);
   ASSERT_TRUE(StatCounter_EndPeriodNow("net.rx"));
   int32_t code = 0;
   EXPECT_EQ("3", Q("net.rx", &code));
}

/* The device's phases: a preparing operation freezes, the resume thaws, removal thaws. */
TEST_F(StatCounterTest, CheckpointPhasesFreezeAndThaw)
{
   StatCounter_RegisterDevice();
   StatCounter_RegisterDevice();   /* once only */
   DeviceDesc *desc = Device_FindByName(STATCOUNTER_DEVICE_NAME);
   ASSERT_NE(nullptr, desc);
   ASSERT_NE(nullptr, desc->checkpoint.phase);
   CheckpointCtx ctx = {};
   ctx.phase = CHECKPOINT_PHASE_PREPARE;
   EXPECT_EQ(1, desc->checkpoint.phase(&ctx, nullptr));
   EXPECT_TRUE(StatCounter_IsFrozen());
   ListenerList_Notify(list_, 9, 0);   /* stands still */
   ctx.phase = CHECKPOINT_PHASE_RESUMING;
   desc->checkpoint.phase(&ctx, nullptr);
   EXPECT_FALSE(StatCounter_IsFrozen());
   ASSERT_TRUE(StatCounter_EndPeriodNow("net.rx"));
   int32_t code = 0;
   EXPECT_EQ("0", Q("net.rx", &code));
   ctx.phase = CHECKPOINT_PHASE_PREPARE;
   desc->checkpoint.phase(&ctx, nullptr);
   StatCounter_UnregisterDevice();
   EXPECT_FALSE(StatCounter_IsFrozen());
   EXPECT_EQ(nullptr, Device_FindByName(STATCOUNTER_DEVICE_NAME));
}

TEST_F(StatCounterTest, RemovedSourceCounterIsNoLongerFed)
{
   ASSERT_TRUE(StatCounter_Remove("net.rx"));
   ListenerList_Notify(list_, 1, 0);   /* the list still names it: nothing happens */
   int32_t code = 0;
   Q("net.rx", &code);
   EXPECT_EQ(STATCOUNTER_ERR_MALFORMED, code);
   EXPECT_FALSE(StatCounter_Remove("net.rx"));
}

TEST_F(StatCounterTest, QueryGrammar)
{
   ListenerList_Notify(list_, 4, 0);
   ASSERT_TRUE(StatCounter_EndPeriodNow("net.rx"));
   struct Case {
      const char *query;
      int32_t code;
      const char *answer;
   } cases[] = {
      {"all", 0, "disk,net"},
      {"net.list", 0, "rx,tx"},
      {"empty.list", STATCOUNTER_ERR_MALFORMED, STATCOUNTER_TEXT_MALFORMED},
      {"net.rx", 0, "4"},
      {"net.rx.desc", 0, "received:1:2:3:0:value"},
      {"net.rx[1,3]", 0, "value:4:4"},
      {"net.rx[]", 0, "value"},
      {"net.rx[0]", STATCOUNTER_ERR_RANGE, STATCOUNTER_TEXT_RANGE},
      {"net.rx[4]", STATCOUNTER_ERR_RANGE, STATCOUNTER_TEXT_RANGE},
      {"net.rx[1,x]", STATCOUNTER_ERR_MALFORMED, STATCOUNTER_TEXT_MALFORMED},
      {"net.rx[1", STATCOUNTER_ERR_MALFORMED, STATCOUNTER_TEXT_MALFORMED},
      {"net.rx.other", STATCOUNTER_ERR_MALFORMED, STATCOUNTER_TEXT_MALFORMED},
      {"net.nope", STATCOUNTER_ERR_MALFORMED, STATCOUNTER_TEXT_MALFORMED},
      {"nodot", STATCOUNTER_ERR_MALFORMED, STATCOUNTER_TEXT_MALFORMED},
   };
   for (const Case &c : cases) {
      int32_t code = 99;
      EXPECT_EQ(c.answer, Q(c.query, &code)) << c.query;
      EXPECT_EQ(c.code, code) << c.query;
   }
}

TEST_F(StatCounterTest, AnAnswerLongerThanTheBufferIsRefused)
{
   std::string longName(200, 'n');
   for (int i = 0; i < 12; i++) {
      ASSERT_TRUE(StatCounter_RegisterGetter(STATCOUNTER_GLOBAL, "", 0, 0, 1, nullptr, 0, Getter,
                                             0, 0, "big.%s%02d", longName.c_str(), i));
   }
   int32_t code = 0;
   EXPECT_EQ(STATCOUNTER_TEXT_TOO_LONG, Q("big.list", &code));
   EXPECT_EQ(STATCOUNTER_ERR_TOO_LONG, code);
}

/* Save and restore through a real checkpoint file. */
class StatCounterCheckpointTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      static bool syncReady = (UserSync_Init(), true);
      (void)syncReady;
      Poll_InitDefault();
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n");
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      list_ = ListenerList_Create();
   }
   void TearDown() override
   {
      StatCounter_RemoveAll();
      Device_UnlinkAll();
      Checkpoint_ClearModules();
      Poll_Exit();
      ListenerList_Destroy(list_);
      ConfigFixture::TearDown();
   }
   void Register(int32_t history)
   {
      ASSERT_TRUE(StatCounter_RegisterSource(STATCOUNTER_GLOBAL | STATCOUNTER_CHECKPOINT, "saved",
                                             0, 0, history, nullptr, 0, list_, "ckpt.count"));
   }
   static std::string Q(const char *query)
   {
      const char *answer = nullptr;
      StatCounter_Query(query, &answer);
      return answer;
   }
   ListenerList *list_;
};

TEST_F(StatCounterCheckpointTest, SaveAndRestoreGiveBackStateAndHistory)
{
   ASSERT_TRUE(Checkpoint_Init());
   CheckpointRun_AddCpu();
   StatCounter_RegisterDevice();
   Register(3);
   ListenerList_Notify(list_, 5, 0);
   ASSERT_TRUE(StatCounter_EndPeriodNow("ckpt.count"));
   ListenerList_Notify(list_, 2, 0);
   ASSERT_TRUE(StatCounter_EndPeriodNow("ckpt.count"));
   ASSERT_EQ("value:2:5", Q("ckpt.count[1,2]"));
   ASSERT_EQ(CheckpointRun_Save(root_.path("machine.pqss"), "counters"), 1);
   Device_UnlinkAll();   /* every participant goes, as at a power-off */

   /* A fresh registry restores what was saved. */
   StatCounter_RemoveAll();
   Checkpoint_ClearModules();
   ASSERT_TRUE(Checkpoint_Init());
   CheckpointRun_AddCpu();
   StatCounter_RegisterDevice();
   Register(3);
   ASSERT_EQ("0", Q("ckpt.count"));
   ASSERT_EQ(CheckpointRun_Restore(root_.path("machine.pqss")), 1);
   EXPECT_EQ("2", Q("ckpt.count"));
   EXPECT_EQ("value:2:5", Q("ckpt.count[1,2]"));
   Device_UnlinkAll();   /* every participant goes, as at a power-off */
}

/* Another slot count: the counter stays as it was (the restore itself goes on). */
TEST_F(StatCounterCheckpointTest, AnotherSlotCountKeepsTheCounterAsItWas)
{
   ASSERT_TRUE(Checkpoint_Init());
   CheckpointRun_AddCpu();
   StatCounter_RegisterDevice();
   Register(3);
   ListenerList_Notify(list_, 5, 0);
   ASSERT_TRUE(StatCounter_EndPeriodNow("ckpt.count"));
   ASSERT_EQ(CheckpointRun_Save(root_.path("machine.pqss"), "counters"), 1);
   Device_UnlinkAll();

   StatCounter_RemoveAll();
   Checkpoint_ClearModules();
   ASSERT_TRUE(Checkpoint_Init());
   CheckpointRun_AddCpu();
   StatCounter_RegisterDevice();
   Register(5);
   ListenerList_Notify(list_, 7, 0);
   ASSERT_TRUE(StatCounter_EndPeriodNow("ckpt.count"));
   EXPECT_EQ(CheckpointRun_Restore(root_.path("machine.pqss")), 1);
   EXPECT_EQ("7", Q("ckpt.count"));
   EXPECT_EQ("value:7", Q("ckpt.count[1]"));
}

}  // namespace
