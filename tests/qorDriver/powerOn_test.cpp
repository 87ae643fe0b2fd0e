/*
 * powerOn_test.cpp --
 *
 *    The VM process's power-on with its real module table against the test
 *    driver and against the platform's built-in stand-in: the host device
 *    registered, the main driver opened, the memory admitted and the target
 *    timer running, all undone at power-off; a refused admission and a
 *    driver of another version fail the power-on and leave the machine off.
 *    Also the interval ticks over a shared record the test writes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/config.h"
#include "platform/platDevice.h"
#include "platform/platDriverRecords.h"
#include "pollDefault/poll.h"
#include "qor/device.h"
#include "qor/hostCheck.h"
#include "qor/hostMem.h"
#include "qor/moduleTable.h"
#include "qor/qorPoll.h"
#include "qor/qorRunState.h"
#include "qor/qorState.h"
#include "qor/state/guestMem.h"
#include "qorDriver/driverFixture.h"
#include "qorDriver/fakeDriver.h"
#include "sync/userlock.h"
#include "thread/vthread.h"
#include "user/msg.h"

namespace {

/* The power-on runs as in the VM process: the main thread, its poll loop, the real table. */
class PowerOnTest : public DriverSleepTest {
protected:
   void SetUp() override
   {
      DriverSleepTest::SetUp();
      VThread_Init(0, "qor");
      UserSync_Init();
      Poll_InitWithImpl(&qorPollImpl);
      HostMem_ResetForTest();
   }
   void TearDown() override
   {
      if (Main_IsPoweredOn()) {
         PowerOff();
      }
      HostMem_ResetForTest();
      Poll_Exit();
      DriverSleepTest::TearDown();
   }
   static void PowerOff()
   {
      Main_GetVMMain()->runState = MAIN_RUN_POWER_OFF;
      Main_PowerOffAndAct();
   }
   /* Whether the target timer is registered with vm as its data (it stays registered). */
   static bool TimerRegistered(VMMain *vm)
   {
      if (!Poll_RemoveEventCallback(HostMem_Tick, vm, true)) {
         return false;
      }
      HostMem_StartTimer();
      return true;
   }
   static int Count(const FakeDriver &driver, uint32_t code)
   {
      int n = 0;
      for (const DriverRequest &r : driver.Requests()) {
         n += r.code == code ? 1 : 0;
      }
      return n;
   }
};

TEST_F(PowerOnTest, TheRealTableNamesTheHostSteps)
{
   PowerOnModule *table = ModuleTable_ReplacePowerOn(nullptr);
   ModuleTable_ReplacePowerOn(table);
   std::string names;
   for (PowerOnModule *m = table; m->name[0] != '\0'; m++) {
      names += std::string(m->name) + (m->teardown != nullptr ? "+ " : " ");
   }
   /* The host device and memory come before the devices power on. */
   EXPECT_EQ(names, "vcpu+ host hostMem+ devices ");
}

TEST_F(PowerOnTest, APowerOnAdmitsTheMemoryAndAPowerOffUndoesIt)
{
   FakeDriver driver;
   driver.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   driver.Line("admit 1000000 100000");
   ASSERT_TRUE(driver.Start());
   Config_SetLong(64, "memsize");

   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   VMMain *vm = Main_GetVMMain();
   EXPECT_TRUE(Driver_IsMainOpen());
   EXPECT_TRUE(HostDevice_IsRegistered());
   EXPECT_NE(Device_FindByName("host"), nullptr);
   EXPECT_NE(Device_FindByName("hostMem"), nullptr);
   EXPECT_EQ(HostMem_AdmittedPages(), 64u * 256);
   EXPECT_TRUE(TimerRegistered(vm));
   /* The version check, the size told and one admission of the whole size. */
   EXPECT_EQ(Count(driver, 0x81013F48), 1);
   bool admittedWhole = false;
   for (const DriverRequest &r : driver.Requests()) {
      if (r.code == 0x81013F84u) {
         EXPECT_EQ(r.inLength, PLATDRV_ADMIT_SIZE);
         /* The requested size (64 MB in pages: 0x4000) at byte 12. */
         admittedWhole = r.inputHex.substr(PLATDRV_ADMIT_REQUESTED * 2, 8) == "00400000";
      }
   }
   EXPECT_TRUE(admittedWhole);
   EXPECT_EQ(Count(driver, 0x81013F84), 1);
   /* The poll loop's waits now use this thread's timer. */
   EXPECT_EQ(HostDevice_WaitTimer(-1), 0);

   PowerOff();
   EXPECT_FALSE(Main_IsPoweredOn());
   EXPECT_FALSE(Driver_IsMainOpen());
   EXPECT_FALSE(HostDevice_IsRegistered());
   EXPECT_FALSE(Poll_RemoveEventCallback(HostMem_Tick, vm, true));
   EXPECT_EQ(HostMem_AdmittedPages(), 0u);

   /* A second power-on opens the driver again. */
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   EXPECT_TRUE(Driver_IsMainOpen());
   EXPECT_EQ(Count(driver, 0x81013F48), 2);
}

TEST_F(PowerOnTest, ALoweredSizeIsTheGuestMemorysUntilPowerOff)
{
   FakeDriver driver;
   driver.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   /* Free 97 - told: the search finds 76 MB, which is admitted. */
   driver.Line("admit 97 20480");
   ASSERT_TRUE(driver.Start());
   Config_SetLong(512, "memsize");
   Config_SetString("Continue", "answer.qor.mem.runSmaller");
   GuestMem_Reset();
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   EXPECT_EQ(HostMem_AdmittedPages(), 76u * 256);
   EXPECT_EQ(GuestMem_GetSizeMB(), 76);
   PowerOff();
   EXPECT_EQ(GuestMem_GetSizeMB(), 0);
}

TEST_F(PowerOnTest, ARefusedMachineStaysOff)
{
   struct Case {
      const char *what;
      uint32_t version;
      const char *rule;
      int admissions;
   };
   const Case cases[] = {
      /* The search finds 799 pages, below 4 MB: nothing smaller is offered. */
      {"the host has no room", DRIVER_MAIN_VERSION, "admit 3 4096", 1},
      {"a driver of another version", 0x00EF0000, "admit 1000000 100000", 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      FakeDriver driver;
      driver.AnswerWord(0x81013F48, c.version);
      driver.Line(c.rule);
      ASSERT_TRUE(driver.Start());
      Config_SetLong(64, "memsize");
      Msg_Reset(false);
      Main_PowerOn(false);
      EXPECT_FALSE(Main_IsPoweredOn());
      EXPECT_EQ(Main_GetStateSlot(0), MAIN_STATE_POWERED_OFF);
      EXPECT_FALSE(Driver_IsMainOpen());
      EXPECT_EQ(HostMem_AdmittedPages(), 0u);
      EXPECT_EQ(Count(driver, 0x81013F84), c.admissions);
      /* The devices the earlier steps registered are gone with the record. */
      EXPECT_EQ(Device_First(), nullptr);
   }
}

/* The pid of a process that has ended (spawned and reaped here). */
uint32_t
EndedProcess(void)
{
   const char *argv[] = {"true", nullptr};
   pid_t pid = -1;
   if (posix_spawnp(&pid, "true", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
      return 0;
   }
   int status;
   waitpid(pid, &status, 0);
   return (uint32_t)pid;
}

TEST_F(PowerOnTest, TheBuiltInStandInPowersAMachineOnAndKeepsTheSharedRecord)
{
   TempRoot root;   /* no process serves the drivers here */
   auto *record = static_cast<PlatDrvShared *>(
      PlatDevice_MapShared(PLATDRV_SHARED_FILE, sizeof(PlatDrvShared), true));
   ASSERT_NE(record, nullptr);
   /* A machine of a process that ended holds a slot. */
   uint32_t ended = EndedProcess();
   ASSERT_NE(ended, 0u);
   record->slots[0].pid = ended;
   record->slots[0].active = 1;
   record->slots[0].allocation = 99999;

   Config_SetLong(16, "memsize");
   Main_PowerOn(false);
   ASSERT_TRUE(Main_IsPoweredOn());
   EXPECT_TRUE(Driver_IsMainOpen());
   EXPECT_EQ(HostMem_AdmittedPages(), 16u * 256);
   EXPECT_TRUE(TimerRegistered(Main_GetVMMain()));
   EXPECT_EQ(record->magic, PLATDRV_SHARED_MAGIC);
   const PlatDrvSharedSlot *own = nullptr;
   for (const PlatDrvSharedSlot &slot : record->slots) {
      EXPECT_FALSE(slot.active != 0 && slot.pid == ended);
      if (slot.pid == (uint32_t)getpid()) {
         EXPECT_EQ(own, nullptr) << "one slot per process";
         own = &slot;
      }
   }
   ASSERT_NE(own, nullptr);
   EXPECT_EQ(own->active, 1u);
   EXPECT_EQ(own->sizePages, 16u * 256);
   EXPECT_EQ(own->ceiling, 16u * 256);

   /* A tick shares the host out over the record and the stand-in keeps the target. */
   HostMem_Tick(Main_GetVMMain());
   EXPECT_EQ(HostMem_LastTarget(), 16 * 256);
   EXPECT_EQ((int64_t)own->target, HostMem_LastTarget());
   PowerOff();
   EXPECT_FALSE(Driver_IsMainOpen());
   PlatDevice_UnmapShared(record, sizeof(PlatDrvShared));
}

/* ---- Interval ticks ---- */

class IntervalTickTest : public DriverSleepTest {
protected:
   void SetUp() override
   {
      DriverSleepTest::SetUp();
      HostMem_ResetForTest();
   }
   void TearDown() override
   {
      if (record_ != nullptr) {
         PlatDevice_UnmapShared(record_, sizeof(PlatDrvShared));
      }
      HostMem_ResetForTest();
      DriverSleepTest::TearDown();
   }
   /* The shared record as the driver makes it, in the driver's machine root. */
   PlatDrvShared *MakeRecord()
   {
      record_ = static_cast<PlatDrvShared *>(
         PlatDevice_MapShared(PLATDRV_SHARED_FILE, sizeof(PlatDrvShared), true));
      if (record_ != nullptr) {
         record_->magic = PLATDRV_SHARED_MAGIC;
      }
      return record_;
   }
   PlatDrvShared *record_ = nullptr;
};

TEST_F(IntervalTickTest, TheLevelsIntervalHandsTheSplitOnceAndStartsAgain)
{
   FakeDriver driver;
   driver.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   driver.Answer(0x81013F80, FakeDriver::Stats(1000000, 100000, 50000, 0));
   ASSERT_TRUE(driver.Start());
   ASSERT_TRUE(Driver_Init());
   PlatDrvShared *record = MakeRecord();
   ASSERT_NE(record, nullptr);
   Config_SetLong(3, "mem.level0.interval");

   /* A target below the current allocation (capped by the setting). */
   Config_SetLong(1000, "mem.targetLimit");
   HostMem_Tick(nullptr);
   ASSERT_EQ(HostMem_LastTarget(), 1000);
   auto targets = [&] {
      std::vector<DriverRequest> out;
      for (const DriverRequest &r : driver.Requests()) {
         if (r.code == 0x81013FC0u) {
            out.push_back(r);
         }
      }
      return out;
   };
   size_t before = targets().size();
   HostMem_IntervalTick();
   HostMem_IntervalTick();
   EXPECT_EQ(record->tickCount, 2u);
   EXPECT_EQ(targets().size(), before);
   HostMem_IntervalTick();
   EXPECT_EQ(record->tickCount, 0u);
   std::vector<DriverRequest> after = targets();
   ASSERT_EQ(after.size(), before + 1);
   /* The split of the target 1000 (0x3E8) with rate 0. */
   const std::string &hex = after.back().inputHex;
   EXPECT_EQ(hex.substr(PLATDRV_TARGETS_TARGET * 2, 8), "e8030000");
   EXPECT_EQ(hex.substr(PLATDRV_TARGETS_RATE * 2, 8), "00000000");

   /* A target at or above the allocation: the count starts again, nothing is handed. */
   Config_SetLong(-1, "mem.targetLimit");
   HostMem_Tick(nullptr);
   ASSERT_GE(HostMem_LastTarget(), 50000);
   before = targets().size();
   for (int i = 0; i < 3; i++) {
      HostMem_IntervalTick();
   }
   EXPECT_EQ(record->tickCount, 0u);
   EXPECT_EQ(targets().size(), before);
}

TEST_F(IntervalTickTest, WithoutASharedRecordNothingHappens)
{
   FakeDriver driver;
   driver.AnswerWord(0x81013F48, DRIVER_MAIN_VERSION);
   ASSERT_TRUE(driver.Start());
   ASSERT_TRUE(Driver_Init());
   Config_SetLong(1, "mem.level0.interval");
   HostMem_IntervalTick();
   for (const DriverRequest &r : driver.Requests()) {
      EXPECT_NE(r.code, 0x81013F80u);
      EXPECT_NE(r.code, 0x81013FC0u);
   }
}

}  // namespace
