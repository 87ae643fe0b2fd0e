/*
 * vmUuid_test.cpp --
 *
 *    The power-on check of the machine's identity over a fixture machine:
 *    a fresh machine, a location of an older scheme for the same path, a
 *    moved machine under each action word and each answer of the user,
 *    and the cached UUID across a real checkpoint file.
 */
#include "qor/vmUuid/vmUuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/vmUuid/vmUuidConsts.h"
#include "qor/state/checkpoint.h"
#include "qor/state/testHelpers/checkpointRun.h"
#include "sync/userlock.h"
#include "testsupport/tempRoot.h"
#include "user/msg.h"
#include "uuid/uuid.h"

namespace {

int gAnswer;
int gAsked;


class VmUuidTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      static bool syncReady = (UserSync_Init(), true);
      (void)syncReady;
      gAsked = 0;
      gAnswer = -1;
      Msg_GetHandlers(&saved_);
      MsgCallback cb = saved_;
      cb.question = [](const char *const *, int, const char *, const char *) {
         gAsked++;
         return gAnswer;
      };
      cb.questionHook = nullptr;
      Msg_SetHandlers(&cb);
      Poll_InitDefault();
   }
   void TearDown() override
   {
      Device_UnlinkAll();
      Checkpoint_ClearModules();
      Poll_Exit();
      Msg_SetHandlers(&saved_);
      Msg_Reset(false);
      ConfigFixture::TearDown();
   }
   void Load(const std::string &extra)
   {
      Device_UnlinkAll();   // the cache goes with its device
      WriteQor(".encoding = \"UTF-8\"\nconfig.version = \"8\"\n" + extra);
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
   }
   std::string LocationOf(int scheme)
   {
      char *text = UUID_Create(QorPath().c_str(), scheme);
      std::string out = text != nullptr ? text : "";
      free(text);
      return out;
   }
   static std::string Setting(const char *name)
   {
      char *text = Config_GetStringOrNull(nullptr, "%s", name);
      std::string out = text != nullptr ? text : "(none)";
      free(text);
      return out;
   }
   static std::string Cached()
   {
      uint8_t uuid[16];
      if (!VmUuid_Get(uuid)) {
         return "(none)";
      }
      char *text = Uuid_FormatHost(uuid);
      std::string out = text;
      free(text);
      return out;
   }
   MsgCallback saved_;
};

TEST_F(VmUuidTest, AFreshMachineGetsBothUuidsFromItsLocationAndIsSaved)
{
   Load("");
   ASSERT_TRUE(VmUuid_Check());
   std::string loc = LocationOf(0);
   EXPECT_EQ(Setting(VMUUID_SETTING_MACHINE), loc);
   EXPECT_EQ(Setting(VMUUID_SETTING_LOCATION), loc);
   EXPECT_EQ(Cached(), loc);
   std::string saved = TestSupport_ReadFile(QorPath());
   EXPECT_NE(saved.find(VMUUID_SETTING_LOCATION " = \"" + loc + "\""), std::string::npos) << saved;
   EXPECT_EQ(gAsked, 0);
}

TEST_F(VmUuidTest, AnOlderSchemeForTheSamePathRewritesOnlyTheLocation)
{
   const std::string machine = "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff";
   for (int older : {1, 2}) {
      SCOPED_TRACE(older);
      Load(VMUUID_SETTING_MACHINE " = \"" + machine + "\"\n" VMUUID_SETTING_LOCATION " = \"" +
           LocationOf(older) + "\"\n");
      ASSERT_TRUE(VmUuid_Check());
      EXPECT_EQ(Setting(VMUUID_SETTING_MACHINE), machine);
      EXPECT_EQ(Setting(VMUUID_SETTING_LOCATION), LocationOf(3));
      EXPECT_EQ(gAsked, 0);
   }
}

TEST_F(VmUuidTest, AMovedMachineKeepsOrReplacesItsUuidByTheActionOrTheAnswer)
{
   const std::string machine = "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff";
   const std::string elsewhere = "52 00 00 00 00 00 00 00-00 00 00 00 00 00 00 01";
   struct Case {
      const char *action;   // NULL: none
      int answer;
      bool ok;
      bool newMachine;
      int asked;
   };
   const Case cases[] = {
      {VMUUID_ACTION_KEEP, -1, true, false, 0},
      {VMUUID_ACTION_CREATE, -1, true, true, 0},
      {VMUUID_ACTION_ASK, 1, true, false, 1},
      {VMUUID_ACTION_ASK, 2, true, true, 1},
      {nullptr, 2, true, true, 1},
      {"sideways", 1, true, false, 1},   // an unknown word asks
      {VMUUID_ACTION_ASK, -1, false, false, 1},   // no answer
      {VMUUID_ACTION_ASK, 0, false, false, 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.action != nullptr ? c.action : "(none)") + " " +
                   std::to_string(c.answer));
      gAsked = 0;
      gAnswer = c.answer;
      std::string text = VMUUID_SETTING_MACHINE " = \"" + machine + "\"\n" VMUUID_SETTING_LOCATION
                         " = \"" + elsewhere + "\"\n";
      if (c.action != nullptr) {
         text += std::string(VMUUID_SETTING_ACTION " = \"") + c.action + "\"\n";
      }
      Load(text);
      EXPECT_EQ(VmUuid_Check(), c.ok);
      EXPECT_EQ(gAsked, c.asked);
      if (!c.ok) {
         EXPECT_EQ(Setting(VMUUID_SETTING_LOCATION), elsewhere);
         continue;
      }
      std::string loc = LocationOf(0);
      EXPECT_EQ(Setting(VMUUID_SETTING_LOCATION), loc);
      EXPECT_EQ(Setting(VMUUID_SETTING_MACHINE), c.newMachine ? loc : machine);
      EXPECT_EQ(Cached(), c.newMachine ? loc : machine);
   }
}

TEST_F(VmUuidTest, TheCachedUuidSurvivesACheckpoint)
{
   Load("");
   ASSERT_TRUE(Checkpoint_Init());
   CheckpointRun_AddCpu();
   ASSERT_TRUE(VmUuid_Check());
   std::string before = Cached();
   ASSERT_EQ(CheckpointRun_Save(root_.path("machine.pqss"), "uuid"), 1);

   /* A new process whose configuration lost its UUIDs restores the saved one. */
   Load("");
   ASSERT_TRUE(Checkpoint_Init());
   CheckpointRun_AddCpu();
   ASSERT_TRUE(VmUuid_Check());
   Config_SetString("52 99 99 99 99 99 99 99-99 99 99 99 99 99 99 99", "%s", VMUUID_SETTING_MACHINE);
   ASSERT_EQ(CheckpointRun_Restore(root_.path("machine.pqss")), 1);
   EXPECT_EQ(Cached(), before);
   EXPECT_TRUE(VmUuid_IsRestored());
}

}  // namespace
