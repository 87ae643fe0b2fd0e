/*
 * hotPlug_test.cpp --
 *
 *    The hot-plug queue with the poll loop's clock in the test's hands:
 *    completion order, the poll's delays and rescheduling, the guest
 *    pass with news and retries, an exhausted budget and its one error
 *    message, batches, the routing of disk and class names, an instance
 *    that exists already, the power-on step, recording and replaying, the
 *    checkpoint byte, and an add whose queueing cannot be scheduled.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deviceHarness.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devClass.h"
#include "qor/deviceCore/deviceConsts.h"
#include "qor/deviceCore/hotPlug.h"
#include "qor/devices/platform/cpuHotPlug.h"
#include "qor/poll/qorPoll.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/roaming/roamingMode.h"
#include "testsupport/tempRoot.h"

namespace {

std::vector<std::string> done;

void
Record(int status, void *data)
{
   done.push_back(std::string(static_cast<const char *>(data)) + " " + std::to_string(status));
}

void *
Tag(const char *text)
{
   return const_cast<char *>(text);
}

/* The guest side: whether it starts, and the reply callback it was given. */
struct Guest {
   bool starts = true;
   int started = 0;
   HotPlugGuestReplyFn reply = nullptr;
} guest;

bool
StartGuest(HotPlugGuestReplyFn reply, void *)
{
   guest.started++;
   guest.reply = reply;
   return guest.starts;
}

/* The posted messages' texts. */
std::vector<std::string> texts;

void
CaptureText(int severity, const char *msgId, const char *text)
{
   ConfigCapturePost(severity, msgId, text);
   texts.push_back(text != nullptr ? text : "");
}

std::vector<DeviceDesc> instances(4);
int createdCount = 0;

bool
Create(const char *name, int, DeviceDesc **out)
{
   DeviceDesc *d = &instances[(size_t)createdCount++ % instances.size()];
   d->name = name[0] == 'n' ? "nic0" : "other";
   *out = d;
   return true;
}

const DevClass kTable[] = {
   {"nic", 0, DEVCLASS_RUNTIME_ADD, Create, 3, nullptr, 0, nullptr},
   {"fixedDev", 1, 0, Create, 2, nullptr, 0, nullptr},
   {nullptr, 0, 0, nullptr, 0, nullptr, 0, nullptr},
};

/* A poll loop whose one-shot timers cannot be added. */
PollImpl failingPoll;

class HotPlugTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      done.clear();
      texts.clear();
      guest = Guest();
      createdCount = 0;
      MsgCallback cb;
      Msg_GetHandlers(&cb);
      cb.post = CaptureText;
      Msg_SetHandlers(&cb);
      HotPlug_Reset();
      HotPlug_Init();
      (void)HotPlug_SetGuestRequest(StartGuest);
      DevClass_SetTable(kTable);
      Main_SetStateSlot(0, MAIN_STATE_POWERED_ON);
      LoadSettings("");
   }
   /* The machine's settings always give it the capability of device hot plug. */
   void LoadSettings(const std::string &lines)
   {
      DeviceHarness::LoadSettings(HOTPLUG_SETTING_CAPABILITIES " = \"2\"\n" + lines);
   }
   void TearDown() override
   {
      HotPlug_Reset();
      if (running_) {
         Main_ReplaceVMMain(savedVm_);
      }
      (void)HotPlug_SetGuestRequest(nullptr);
      RoamingVM_SetMode(0);
      Main_SetStateSlot(0, MAIN_STATE_POWERED_OFF);
      Main_SetStateSlot(3, 0);
      DevClass_SetTable(nullptr);
      DeviceHarness::TearDown();
   }
   static void PowerOnStep()
   {
      DeviceDesc *queue = Device_FindByName(HOTPLUG_DEVICE_NAME);
      ASSERT_NE(queue, nullptr);
      queue->powerOn(queue);
   }
   /* A running machine, whose stop requests are taken. */
   void RunningMachine()
   {
      vm_.runState = MAIN_RUN_RUNNING;
      savedVm_ = Main_ReplaceVMMain(&vm_);
      running_ = true;
   }
   VMMain vm_{};
   VMMain *savedVm_ = nullptr;
   bool running_ = false;
};

TEST_F(HotPlugTest, RequestsCompleteNewestFirstAndThePollKeepsItsDelays)
{
   RunningMachine();
   /* An add polls after 1 s; with the guest request off the machine is asked to stop. */
   ASSERT_EQ(HotPlug_QueueRequest("a", true, Record, Tag("a")), 0);
   EXPECT_EQ(HotPlug_State(), 1);
   EXPECT_TRUE(HotPlug_HasPending("A"));
   Advance(HOTPLUG_ADD_DELAY_US - 1);
   EXPECT_EQ(HotPlug_State(), 1);
   Advance(1);
   EXPECT_EQ(HotPlug_State(), 2);
   EXPECT_EQ(guest.started, 0);

   /* Waiting for the stop, a removal joins; the power-on step completes both, newest first. */
   ASSERT_EQ(HotPlug_QueueRequest("b", false, Record, Tag("b")), 0);
   EXPECT_FALSE(HotPlug_HasPending("b"));
   PowerOnStep();
   EXPECT_EQ(done, std::vector<std::string>({"b 0", "a 0"}));
   EXPECT_EQ(HotPlug_State(), 0);
   EXPECT_TRUE(texts.empty());

   /* A removal polls at once; a later add reschedules with its own delay. */
   LoadSettings(HOTPLUG_GUEST_REQUEST_SETTING " = \"TRUE\"\n");
   ASSERT_EQ(HotPlug_QueueRequest("c", true, Record, Tag("c")), 0);
   ASSERT_EQ(HotPlug_QueueRequest("d", false, Record, Tag("d")), 0);
   Advance(0);
   EXPECT_EQ(HotPlug_State(), 3);
   EXPECT_EQ(guest.started, 1);
}

TEST_F(HotPlugTest, NewsDuringTheGuestPassRetriesAfterFiveSecondsAndTheBudgetEndsInOneMessage)
{
   LoadSettings(HOTPLUG_GUEST_REQUEST_SETTING " = \"TRUE\"\n");
   ASSERT_EQ(HotPlug_QueueRequest("nic1", true, Record, Tag("nic1")), 0);
   Advance(HOTPLUG_ADD_DELAY_US);
   ASSERT_EQ(HotPlug_State(), 3);
   ASSERT_EQ(HotPlug_QueueRequest("nic2", false, Record, Tag("nic2")), 0);
   EXPECT_EQ(HotPlug_State(), 4);

   /* A reply other than 0 and 4 after news: one more try, after 5 s. */
   guest.reply(1, "busy", nullptr, 0);
   EXPECT_EQ(HotPlug_State(), 1);
   Advance(HOTPLUG_NEWS_DELAY_US - 1);
   EXPECT_EQ(guest.started, 1);
   Advance(1);
   EXPECT_EQ(guest.started, 2);
   EXPECT_EQ(HotPlug_State(), 3);
   guest.reply(0, "", nullptr, 0);   /* nothing changes */
   EXPECT_EQ(HotPlug_State(), 3);

   /* Without news every failed reply takes one from the budget (5), then all fail. */
   const HotPlugGuestMessage messages[] = {
      {HOTPLUG_GUEST_KEY_PREFIX1 "reason", "the guest holds the adapter"},
      {"other.key", "not for the user"},
      {HOTPLUG_GUEST_KEY_PREFIX2 "x", "the slot is locked"},
      {HOTPLUG_GUEST_KEY_PREFIX1 "empty", ""},
   };
   int replies = 0;
   while (done.empty() && replies < 20) {
      guest.reply(1, "still busy", messages, 4);
      replies++;
      Advance(HOTPLUG_ADD_DELAY_US);
   }
   EXPECT_EQ(replies, 6);
   EXPECT_EQ(done, std::vector<std::string>({"nic2 -1", "nic1 -1"}));
   ASSERT_EQ(texts.size(), 1u);
   for (const char *part : {"nic1", "nic2", "the guest holds the adapter", "the slot is locked"}) {
      EXPECT_NE(texts[0].find(part), std::string::npos) << part << " in " << texts[0];
   }
   EXPECT_EQ(texts[0].find("not for the user"), std::string::npos);
   EXPECT_EQ(texts[0].find("still busy"), std::string::npos) << "guest messages replace it";
   EXPECT_EQ(HotPlug_State(), 0);

   /* A refusal (4) fails at once; with nothing possible the reason is the message. */
   ASSERT_EQ(HotPlug_QueueRequest("nic1", true, Record, Tag("again")), 0);
   Advance(HOTPLUG_ADD_DELAY_US);
   guest.reply(HOTPLUG_GUEST_REFUSED, "refused", nullptr, 0);
   EXPECT_EQ(done.back(), "again -1");
   LoadSettings(HOTPLUG_STOP_REQUEST_SETTING " = \"FALSE\"\n");
   guest.starts = false;
   texts.clear();
   ASSERT_EQ(HotPlug_QueueRequest("nic0", false, Record, Tag("late")), 0);
   for (int i = 0; i < 8 && done.back() != "late -1"; i++) {
      Advance(HOTPLUG_RETRY_DELAY_US);
   }
   EXPECT_EQ(done.back(), "late -1");
   ASSERT_EQ(texts.size(), 1u);
   EXPECT_NE(texts[0].find(HOTPLUG_REASON_PENDING), std::string::npos) << texts[0];
}

TEST_F(HotPlugTest, Batches)
{
   RunningMachine();
   EXPECT_EQ(HotPlug_BeginBatch(3), HOTPLUG_BAD_NAME);
   EXPECT_EQ(HotPlug_BeginBatch(-1), HOTPLUG_BAD_NAME);
   HotPlug_EndBatch(true, Record, Tag("none"));
   EXPECT_EQ(HotPlug_BeginBatch(HOTPLUG_BATCH_OTHER), 0);
   HotPlug_EndBatch(true, Record, Tag("kind2"));
   EXPECT_EQ(done, std::vector<std::string>({"none -24", "kind2 -3"}));

   /* Held while open, cancelled by run false. */
   done.clear();
   ASSERT_EQ(HotPlug_BeginBatch(HOTPLUG_BATCH_RECONFIG), 0);
   EXPECT_EQ(HotPlug_BeginBatch(HOTPLUG_BATCH_RECONFIG), HOTPLUG_BUSY);
   EXPECT_EQ(HotPlug_QueueRequest("a", true, Record, Tag("a")), 0);
   EXPECT_EQ(HotPlug_QueueRequest("b", false, Record, Tag("b")), 0);
   EXPECT_EQ(HotPlug_State(), 0);
   Advance(10 * HOTPLUG_ADD_DELAY_US);
   EXPECT_TRUE(done.empty());
   HotPlug_EndBatch(false, Record, Tag("batch"));
   EXPECT_EQ(done, std::vector<std::string>({"b -48", "a -48", "batch 0"}));

   /* An empty batch answers 0; a run batch answers when its requests complete. */
   done.clear();
   ASSERT_EQ(HotPlug_BeginBatch(HOTPLUG_BATCH_RECONFIG), 0);
   HotPlug_EndBatch(true, Record, Tag("empty"));
   ASSERT_EQ(HotPlug_BeginBatch(HOTPLUG_BATCH_RECONFIG), 0);
   EXPECT_EQ(HotPlug_QueueRequest("c", true, Record, Tag("c")), 0);
   HotPlug_EndBatch(true, Record, Tag("run"));
   EXPECT_EQ(HotPlug_State(), 2);   /* polled at once: the stop was asked */
   EXPECT_EQ(HotPlug_BeginBatch(HOTPLUG_BATCH_RECONFIG), HOTPLUG_BUSY);
   PowerOnStep();
   EXPECT_EQ(done, std::vector<std::string>({"empty 0", "c 0", "run 0"}));
}

TEST_F(HotPlugTest, ARefusedStopLeavesThePollDueAndIsAskedAgain)
{
   RunningMachine();
   /* Not yet running: every stop is refused; the polls go on until the budget runs out. */
   vm_.runState = MAIN_RUN_POWERING_ON;
   ASSERT_EQ(HotPlug_QueueRequest("b", false, Record, Tag("b")), 0);
   Advance(0);
   for (int i = 0; i < 10 && HotPlug_State() != 0; i++) {
      EXPECT_EQ(HotPlug_State(), 1);
      EXPECT_EQ(HotPlug_PendingCount(), 1u);
      EXPECT_TRUE(done.empty());
      Advance(HOTPLUG_RETRY_DELAY_US);
   }
   EXPECT_EQ(HotPlug_State(), 0);
   EXPECT_EQ(done, std::vector<std::string>({"b -1"}));
   EXPECT_FALSE(texts.empty());

   /* Refused once, then running at the next poll: the stop is asked again and taken. */
   done.clear();
   ASSERT_EQ(HotPlug_QueueRequest("a", false, Record, Tag("a")), 0);
   Advance(0);
   EXPECT_EQ(HotPlug_State(), 1);
   EXPECT_EQ(HotPlug_PendingCount(), 1u);
   vm_.runState = MAIN_RUN_RUNNING;
   Advance(HOTPLUG_RETRY_DELAY_US);
   EXPECT_EQ(HotPlug_State(), 2);
   EXPECT_EQ(vm_.runState, MAIN_RUN_POWER_OFF);
   PowerOnStep();
   EXPECT_EQ(done, std::vector<std::string>({"a 0"}));
}

TEST_F(HotPlugTest, DiskAddressesGoToTheDiskLayerAndOtherNamesToTheClasses)
{
   struct Case {
      const char *name;
      bool disk;
      int bus, controller, unit;
   } cases[] = {
      {"ide0:1", true, HOTPLUG_BUS_IDE, 0, 1},  {"scsi12:15", true, HOTPLUG_BUS_SCSI, 12, 15},
      {"ide0:", false, 0, 0, 0},                {"ide0:1x", false, 0, 0, 0},
      {"IDE0:1", false, 0, 0, 0},               {"ide:1", false, 0, 0, 0},
      {"scsi0:99999999999", false, 0, 0, 0},    {"nic1", false, 0, 0, 0},
   };
   for (const Case &c : cases) {
      int bus = -1, controller = -1, unit = -1;
      EXPECT_EQ(DevName_ParseDiskAddress(c.name, &bus, &controller, &unit), c.disk) << c.name;
      if (c.disk) {
         EXPECT_EQ(bus, c.bus) << c.name;
         EXPECT_EQ(controller, c.controller) << c.name;
         EXPECT_EQ(unit, c.unit) << c.name;
      }
   }
   /* The disk layer refuses IDE with -1 and a message; class names without a class give -2. */
   HotPlug_AddDevice("ide0:1", HotPlug_MakeSettings({{"ide0:1.fileName", "x.pqdk"}}), Record,
                     Tag("ide0:1"));
   HotPlug_AddDevice("ide0:", nullptr, Record, Tag("ide0:"));
   HotPlug_AddDevice("ide0:1x", HotPlug_MakeSettings({{"a", "b"}}), Record, Tag("ide0:1x"));
   HotPlug_AddDevice("nic3", nullptr, Record, Tag("nic3"));
   HotPlug_AddDevice("", nullptr, Record, Tag("empty"));
   HotPlug_RemoveDevice("fixedDev0", Record, Tag("fixed"));
   HotPlug_RemoveDevice("nic7", Record, Tag("nic7"));
   HotPlug_RemoveDevice(nullptr, Record, Tag("null"));
   EXPECT_EQ(done, std::vector<std::string>({"ide0:1 -1", "ide0: -2", "ide0:1x -2", "nic3 -6",
                                             "empty -9", "fixed -6", "nic7 -2", "null -9"}));
   EXPECT_EQ(HotPlug_PendingCount(), 0u);

   /* Without the capability of device hot plug: -43. */
   done.clear();
   Main_SetStateSlot(0, MAIN_STATE_POWERED_OFF);
   DeviceHarness::LoadSettings("");
   HotPlug_AddDevice("nic1", nullptr, Record, Tag("off"));
   EXPECT_EQ(done, std::vector<std::string>({"off -43"}));
}

TEST_F(HotPlugTest, AClassAddQueuesOnceAndAnExistingInstanceIsSuccessWithoutQueueing)
{
   LoadSettings("nic0.present = \"TRUE\"\n");
   ASSERT_TRUE(DevClass_Init());
   ASSERT_EQ(DevClass_LiveCount(DevClass_FindByName("nic")), 1);

   HotPlug_AddDevice("nic0", nullptr, Record, Tag("nic0"));
   EXPECT_EQ(done, std::vector<std::string>({"nic0 0"}));
   EXPECT_EQ(HotPlug_PendingCount(), 0u);

   /* A new instance: its settings reach the configuration, its add is queued. */
   HotPlug_AddDevice("nic1", HotPlug_MakeSettings({{"nic1.virtualDev", "fast"}}), Record,
                     Tag("nic1"));
   EXPECT_EQ(done.back(), "nic1 0");
   EXPECT_TRUE(HotPlug_HasPending("nic1"));
   EXPECT_TRUE(Config_GetBool(false, "nic1.present"));
   char *model = Config_GetString("", "nic1.virtualDev");
   EXPECT_STREQ(model, "fast");
   free(model);

   /* The queue fails it: the instance is absent again. */
   HotPlug_Reset();
   EXPECT_FALSE(Config_GetBool(true, "nic1.present"));
}

TEST_F(HotPlugTest, AnAddWhoseQueueingCannotBeScheduledFailsItsCaller)
{
   Poll_Exit();
   failingPoll = qorPollImpl;
   failingPoll.callbackAdd = [](PollClassSet, int, PollerFunction, void *, int, intptr_t,
                                void *) { return -1; };
   Poll_InitWithImpl(&failingPoll);
   HotPlug_AddDevice("nic2", nullptr, Record, Tag("nic2"));
   Poll_Exit();
   Poll_InitWithImpl(&qorPollImpl);
   EXPECT_EQ(done, std::vector<std::string>({"nic2 -1"}));
   EXPECT_FALSE(Config_GetBool(true, "nic2.present"));
   EXPECT_EQ(HotPlug_PendingCount(), 0u);
   EXPECT_EQ(HotPlug_State(), 0);
}

TEST_F(HotPlugTest, RecordingAndReplayingRefuse)
{
   for (bool recording : {true, false}) {
      done.clear();
      recording ? StartRecording() : StartReplaying();
      HotPlug_AddDevice("nic1", HotPlug_MakeSettings({{"a", "b"}}), Record, Tag("add"));
      HotPlug_RemoveDevice("nic1", Record, Tag("remove"));
      EXPECT_EQ(HotPlug_QueueRequest("nic1", true, Record, Tag("queue")), -1);
      StopRecordReplay();
      EXPECT_EQ(done, std::vector<std::string>({"add -43", "remove -43", "queue -1"}));
      EXPECT_EQ(HotPlug_PendingCount(), 0u);
   }
}

TEST_F(HotPlugTest, TheCheckpointByteOfARoamingTransfer)
{
   TempRoot dir;
   const std::string path = dir.path("hotplug.chk");
   DeviceDesc *queue = Device_FindByName(HOTPLUG_DEVICE_NAME);
   ASSERT_NE(queue, nullptr);
   auto item = [&](CheckpointCtx *ctx) { return queue->checkpoint.checkpoint(ctx, nullptr) == 1; };

   LoadSettings(HOTPLUG_GUEST_REQUEST_SETTING " = \"TRUE\"\n");
   ASSERT_EQ(HotPlug_QueueRequest("nic1", true, Record, Tag("nic1")), 0);
   Advance(HOTPLUG_ADD_DELAY_US);
   ASSERT_EQ(HotPlug_State(), 3);
   RoamingVM_SetMode(1);   /* the sending side */
   ASSERT_TRUE(SaveCheckpoint(path, "hotPlug", item));
   EXPECT_EQ(HotPlug_State(), 5);
   /* A request queued now waits as in state 4. */
   ASSERT_EQ(HotPlug_QueueRequest("nic2", true, Record, Tag("nic2")), 0);
   EXPECT_EQ(HotPlug_State(), 5);

   RoamingVM_SetMode(6);   /* the receiving side restores the byte 0 */
   EXPECT_TRUE(RestoreCheckpoint(path, "hotPlug", item));

   /* State 1 records 1, which the receiving side refuses. */
   HotPlug_Reset();
   ASSERT_EQ(HotPlug_QueueRequest("nic1", false, Record, Tag("again")), 0);
   RoamingVM_SetMode(1);
   ASSERT_TRUE(SaveCheckpoint(path, "hotPlug", item));
   RoamingVM_SetMode(6);
   texts.clear();
   EXPECT_FALSE(RestoreCheckpoint(path, "hotPlug", item));
   EXPECT_EQ(texts.size(), 1u);
}

}  // namespace

namespace {

TEST_F(HotPlugTest, TeardownAnswersEveryRequestOnce)
{
   struct Case {
      const char *what;
      int slot1;
      bool batch;
      const char *expected;
   } cases[] = {{"handed over to a new process", 1972, false, "a 0"},
                {"handed over, with a batch open", 1972, true, "a -1"},
                {"a plain power-off", 0, false, "a -1"}};
   for (const Case &c : cases) {
      done.clear();
      HotPlug_Init();
      if (c.batch) {
         ASSERT_EQ(HotPlug_BeginBatch(HOTPLUG_BATCH_RECONFIG), 0);
      }
      ASSERT_EQ(HotPlug_QueueRequest("a", true, Record, Tag("a")), 0);
      Main_SetStateSlot(1, c.slot1);
      DeviceDesc *queue = Device_FindByName(HOTPLUG_DEVICE_NAME);
      ASSERT_NE(queue, nullptr);
      Device_Unlink(queue);
      Main_SetStateSlot(1, 0);
      EXPECT_EQ(done, std::vector<std::string>({c.expected})) << c.what;
      EXPECT_EQ(HotPlug_PendingCount(), 0u) << c.what;
      EXPECT_FALSE(HotPlug_InBatch()) << c.what;
      EXPECT_EQ(Device_FindByName(HOTPLUG_DEVICE_NAME), nullptr) << c.what;
   }
}

}  // namespace
