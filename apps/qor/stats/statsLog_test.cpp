/*
 * statsLog_test.cpp --
 *
 *    The statistics log: disabled it opens nothing and makes no lock,
 *    enabled it writes its own file in the statistics subdirectory (or in
 *    the given directory when the subdirectory cannot be made), and a
 *    named mutex gets its lock-name line with its semaphore slot, also
 *    the mutexes the VM process's modules name as they make them.
 */
#include "qor/stats/statsLog.h"

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "qor/poll/mainCall.h"
#include "qor/locks/qorLocks.h"
#include "qor/stats/statsConsts.h"
#include "sync/userlock.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class StatsLogTest : public ConfigFixture {
protected:
   void Load(const std::string &settings)
   {
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n" + settings);
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
   }

   void TearDown() override
   {
      StatsLog_TeardownLocks();
      StatsLog_Exit();
      ConfigFixture::TearDown();
   }
};

TEST_F(StatsLogTest, DisabledOpensNothingMakesNoLockAndWritesToTheProcessLog)
{
   Load(STATS_SETTING_LOG " = \"FALSE\"\n");
   ASSERT_TRUE(StatsLog_Init(nullptr, STATS_SETTING_LOG_FILE, STATS_LOG_SUFFIX));
   EXPECT_FALSE(StatsLog_IsEnabled());
   EXPECT_TRUE(StatsLog_Open(root_.path("nowhere/x.log").c_str(), nullptr, false));
   EXPECT_EQ(-1, StatsLog_GetState()->fd);
   StatsLog_SetupLocks();
   EXPECT_EQ(nullptr, StatsLog_GetState()->externalLock);   /* no second mutex */
   StatsLog_Printf("STATTEST disabled %d\n", 7);
   EXPECT_NE(std::string::npos,
             TestSupport_ReadFile(Log_GetFileName()).find("STATTEST disabled 7"));
}

TEST_F(StatsLogTest, EnabledWritesItsOwnFileInTheSubdirectory)
{
   Load("");
   std::string dir = root_.path("logs");
   File_CreateDirHierarchy(dir.c_str());
   StatsLog_SetDirectory(dir.c_str());
   ASSERT_TRUE(StatsLog_Init(nullptr, STATS_SETTING_LOG_FILE, STATS_LOG_SUFFIX));
   ASSERT_TRUE(StatsLog_IsEnabled());
   StatsLog_SetupLocks();
   EXPECT_NE(nullptr, StatsLog_GetState()->externalLock);
   UserMutex named;
   UserMutex_Init(&named, 0);
   StatsLog_NameLock("testLock", &named);
   StatsLog_Printf("STATTEST enabled\n");
   std::string path = dir + "/" STATS_LOG_SUBDIR "/pelqar-" STATS_LOG_SUFFIX ".log";
   std::string text = TestSupport_ReadFile(path);
   EXPECT_NE(std::string::npos, text.find("STATTEST enabled")) << path;
   EXPECT_NE(std::string::npos,
             text.find("STATLOCK testLock " + std::to_string(named.semaphore) + "\n"));
   EXPECT_EQ(std::string::npos, TestSupport_ReadFile(Log_GetFileName()).find("STATTEST"));
   UserMutex_Destroy(&named);
}

TEST_F(StatsLogTest, SubdirectoryThatCannotBeMadeFallsBackToTheDirectory)
{
   Load("");
   std::string dir = root_.path("logs2");
   File_CreateDirHierarchy(dir.c_str());
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/" STATS_LOG_SUBDIR, "in the way"));
   StatsLog_SetDirectory(dir.c_str());
   ASSERT_TRUE(StatsLog_Init(nullptr, STATS_SETTING_LOG_FILE, STATS_LOG_SUFFIX));
   StatsLog_Printf("STATTEST fallback\n");
   EXPECT_NE(std::string::npos,
             TestSupport_ReadFile(dir + "/pelqar-" STATS_LOG_SUFFIX ".log").find("STATTEST fallback"));
}

/* The modules' mutexes are named as they are made, while the log is up. */
TEST_F(StatsLogTest, ModulesNameTheirMutexesWhileTheLogIsUp)
{
   Load(STATS_SETTING_LOG " = \"FALSE\"\n");
   ASSERT_TRUE(StatsLog_Init(nullptr, STATS_SETTING_LOG_FILE, STATS_LOG_SUFFIX));
   UserSync_Init();   /* the semaphore pool the mutexes take their slots from */
   MainCall call = {};
   MainCall_Init(&call, 50);
   bool globalWasOn = Main_GetGlobalLock() != nullptr;
   Main_EnableGlobalLock(true);
   std::string text = TestSupport_ReadFile(Log_GetFileName());
   const struct {
      const char *name;
      const UserMutex *mutex;
   } expect[] = {{"mainCallOuter", &call.outer}, {"mainCallInner", &call.inner.mutex},
                 {"global", globalWasOn ? nullptr : &Main_GetGlobalLock()->mutex}};
   for (const auto &e : expect) {
      if (e.mutex != nullptr) {
         EXPECT_NE(std::string::npos, text.find(std::string("STATLOCK ") + e.name + " " +
                                                std::to_string(e.mutex->semaphore) + "\n"))
            << e.name;
      }
   }
   if (!globalWasOn) {
      Main_EnableGlobalLock(false);
   }
   MainCall_Destroy(&call);
   /* After the log's end nothing is named. */
   StatsLog_Exit();
   auto count = [](const std::string &t) {
      size_t n = 0;
      for (size_t at = t.find("STATLOCK mainCallOuter"); at != std::string::npos;
           at = t.find("STATLOCK mainCallOuter", at + 1)) {
         n++;
      }
      return n;
   };
   size_t before = count(TestSupport_ReadFile(Log_GetFileName()));
   MainCall_Init(&call, 50);
   EXPECT_EQ(before, count(TestSupport_ReadFile(Log_GetFileName())));
   MainCall_Destroy(&call);
}

}  // namespace
