/*
 * virtualHw_test.cpp --
 *
 *    The virtual hardware upgrade over small machines: its decision with
 *    the user's answers and the guest tools version, the notes it ends
 *    with, a declined upgrade that leaves the configuration file as it
 *    was, an upgrade whose disk steps fail, the power-on check, and the
 *    tools image path that threads share.
 */
#include "qor/hwVersion/virtualHw.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/testHelpers/configFixture.h"
#include "qor/counters/hostIoStats.h"
#include "qor/disk/diskSlots.h"
#include "qor/guestrpc/guestState.h"
#include "qor/guestrpc/guestChanConsts.h"
#include "pollDefault/poll.h"
#include "qor/poll/qorPoll.h"
#include "qor/qorState.h"
#include "qor/vmdbLink/vmVmdb.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "testsupport/installPath.h"
#include "testsupport/tempRoot.h"
#include "user/helpLink.h"
#include "user/msg.h"

namespace {

// One message as the post handler received it. A null id or text is kept as an empty string, so
// the checks can compare and search without a null test.
struct Post {
   int severity;
   std::string id;
   std::string text;
};

// These records have static storage because the message handlers below are lambdas without
// captures and can reach nothing else. SetUp empties them for each test, and the tests that loop
// over cases empty what they check again.
std::vector<Post> gPosts;
std::vector<std::string> gAsked;
std::map<std::string, int> gAnswers;   /* by question id; unlisted: 0, the confirming answer */

const char kConfirm[] = "msg.hwUpgrade.confirm";
const char kConvert[] = "msg.hwUpgrade.convertState";
const char kUndo[] = "msg.hwUpgrade.undoState";
const char kToolsQuestion[] = "msg.hwUpgrade.toolsQuestion";

// Copies the built link into a string and frees the C string, so callers have nothing to release.
// The tests search a posted text for this result instead of spelling out the link.
std::string
Link(int topic)
{
   char *link = HelpLink_Build(topic, true);
   std::string text = link != nullptr ? link : "";
   free(link);
   return text;
}

// Runs each test on a machine made from configuration text, with recording handlers in place of
// real messages. Load brings up the configuration, the poll loop and the link; Unload takes them
// down so that a table test can load its next case. A test may end while still loaded, and
// TearDown then closes the link.
class HwUpgradeTest : public ConfigFixture {
protected:
   void SetUp() override
   {
      ConfigFixture::SetUp();
      (void)HostIo_InstallUpTime();   // as the process's start does: a test powers the machine on
      // A fixed path makes the tools image directory predictable: the last test expects C:\Pelqar
      // followed by \toolsImages\.
      TestSupport_SetInstallPath("C:\\Pelqar");
      MsgCallback cb;
      // The installed handlers are read first, so a member not set below keeps its present value
      // when the structure is handed back.
      Msg_GetHandlers(&cb);
      cb.post = [](int severity, const char *id, const char *text) {
         gPosts.push_back({severity, id != nullptr ? id : "", text != nullptr ? text : ""});
      };
      cb.postHook = nullptr;
      // The return value is the index of the chosen button. A test declines a question by listing
      // 1 for its id; the asked ids are kept in order, so the tests can also check where a chain
      // of questions stopped.
      cb.question = [](const char *const *, int, const char *id, const char *) {
         std::string key = id != nullptr ? id : "";
         gAsked.push_back(key);
         auto it = gAnswers.find(key);
         return it == gAnswers.end() ? 0 : it->second;
      };
      cb.questionHook = nullptr;
      Msg_SetHandlers(&cb);
      gPosts.clear();
      gAsked.clear();
      gAnswers.clear();
      // The state slot is process-wide, and one test sets it to powered on. It is reset here and
      // in TearDown so that no other test starts with a running machine.
      Main_SetStateSlot(0, MAIN_STATE_POWERED_OFF);
   }
   void TearDown() override
   {
      // False after Unload or when Load stopped early, so the link is not shut down a second time
      // or without having been started.
      if (vmdb_) {
         VmVmdb_Shutdown();
         Poll_Exit();
      }
      Main_SetStateSlot(0, MAIN_STATE_POWERED_OFF);
      Disk_ClearProbeCache();
      ConfigFixture::TearDown();
   }
   /* A machine of the configuration text; a tools version below 0 publishes none. */
   void Load(const std::string &text, int32_t tools = -1)
   {
      // The file is written anew for each machine, so no setting of an earlier case remains in it.
      WriteQor(".encoding = \"UTF-8\"\n" + text);
      Config_InstallLayers(nullptr);
      // A failed ASSERT returns from Load alone and the calling test goes on; vmdb_ is still false
      // at this point, so TearDown leaves the link alone.
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      Disk_ClearProbeCache();
      Poll_InitWithImpl(&qorPollImpl);
      VmdbReq_InstallLinkOps();
      ASSERT_TRUE(VmVmdb_Init("", QorPath().c_str()));
      // Set as soon as the link is up, before the tools version is published, so that a failure
      // there still gets the link closed by TearDown.
      vmdb_ = true;
      if (tools >= 0) {
         ASSERT_TRUE(GuestState_SetInt(GUESTSTATE_TOOLS_VERSION, tools));
      }
   }
   // Undoes Load in reverse: the link, then the poll loop, then the configuration. Clearing the
   // flag keeps TearDown from repeating the first two.
   void Unload()
   {
      VmVmdb_Shutdown();
      Poll_Exit();
      vmdb_ = false;
      Config_Exit();
   }
   /* A file beside the configuration, named by its base ("vm") and a suffix. */
   void Beside(const std::string &suffix)
   {
      std::string qor = QorPath();
      // Cuts at the last dot: a path ending in vm.qor gives vm.pqss for ".pqss", and vm.qor.sav
      // for ".qor.sav".
      std::string path = qor.substr(0, qor.rfind('.')) + suffix;
      ASSERT_TRUE(TestSupport_WriteFile(path, "state"));
   }
   // The ids of one severity in posting order, so a test can check the errors without being
   // disturbed by information messages.
   std::vector<std::string> Posted(int severity) const
   {
      std::vector<std::string> ids;
      for (const Post &p : gPosts) {
         if (p.severity == severity) {
            ids.push_back(p.id);
         }
      }
      return ids;
   }
   bool vmdb_ = false;
};

using Ids = std::vector<std::string>;

// The limits are tested on both sides. For a listed guest, 8321 is refused and 8322 goes on to the
// confirmation; for the guest that gets the tools question, 8000 asks it and 8192, the first
// version above 8191, does not.
TEST_F(HwUpgradeTest, TheDecisionFollowsTheMachineTheAnswersAndTheToolsVersion)
{
   static const struct {
      const char *name;
      const char *config;
      int32_t tools;
      // When false, the listed guest's tools check is passed over: tools 8000 reach the
      // confirmation, which is still asked.
      bool interactive;
      std::map<std::string, int> answers;
      int outcome;
      // The expected ids in order and in full, so an extra question fails the case just as a
      // missing one does.
      Ids asked;
      Ids errors;
   } cases[] = {
      {"current, nothing to do", "config.version = \"8\"\nvirtualHW.version = \"7\"\n", -1, true,
       {}, HWUPGRADE_NOTHING, {}, {}},
      {"version 8 asks no state question", "config.version = \"8\"\nvirtualHW.version = \"4\"\n",
       -1, false, {}, HWUPGRADE_GO, {kConfirm}, {}},
      {"the confirmation declined", "config.version = \"8\"\nvirtualHW.version = \"4\"\n", -1,
       false, {{kConfirm, 1}}, HWUPGRADE_DECLINED, {kConfirm}, {}},
      {"listed guest, tools 8321",
       "config.version = \"8\"\nvirtualHW.version = \"4\"\nguestOS = \"winxppro\"\n", 8321, true,
       {}, HWUPGRADE_REFUSED, {}, {"msg.hwUpgrade.toolsFirst"}},
      {"listed guest, tools unknown",
       "config.version = \"8\"\nvirtualHW.version = \"4\"\nguestOS = \"winxppro\"\n", 0x7FFFFFFF,
       true, {}, HWUPGRADE_REFUSED, {}, {"msg.hwUpgrade.toolsFirst"}},
      {"listed guest, tools 8322",
       "config.version = \"8\"\nvirtualHW.version = \"4\"\nguestOS = \"winxppro\"\n", 8322, true,
       {}, HWUPGRADE_GO, {kConfirm}, {}},
      {"listed guest, not interactive",
       "config.version = \"8\"\nvirtualHW.version = \"4\"\nguestOS = \"winxppro\"\n", 8000, false,
       {}, HWUPGRADE_GO, {kConfirm}, {}},
      {"listed guest, tools check off",
       "config.version = \"8\"\nvirtualHW.version = \"4\"\nguestOS = \"winxppro\"\n"
       "hwUpgrade.noToolsCheck = \"TRUE\"\n",
       8000, true, {}, HWUPGRADE_GO, {kConfirm}, {}},
      {"old tools, the tools question confirmed",
       "config.version = \"8\"\nvirtualHW.version = \"4\"\nguestOS = \"winxphome\"\n", 8000, true,
       {}, HWUPGRADE_GO, {kToolsQuestion, kConfirm}, {}},
      {"old tools, the tools question declined",
       "config.version = \"8\"\nvirtualHW.version = \"4\"\nguestOS = \"winxphome\"\n", 8000, true,
       {{kToolsQuestion, 1}}, HWUPGRADE_DECLINED, {kToolsQuestion}, {}},
      {"aware tools ask no tools question",
       "config.version = \"8\"\nvirtualHW.version = \"4\"\nguestOS = \"winxphome\"\n", 8192, true,
       {}, HWUPGRADE_GO, {kConfirm}, {}},
      {"the tools device on", 
       "config.version = \"8\"\nvirtualHW.version = \"4\"\nguestOS = \"winxphome\"\n"
       "tools.upgradeAware = \"TRUE\"\n",
       8000, true, {}, HWUPGRADE_GO, {kConfirm}, {}},
      {"a hardware version outside the window", "config.version = \"8\"\nvirtualHW.version = \"3\"\n",
       -1, true, {}, HWUPGRADE_REFUSED, {}, {"msg.hwUpgrade.configUnsupported"}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      Load(c.config, c.tools);
      /* A suspended state, undo state and its checkpoint: asked about only before "8". */
      Beside(".pqss");
      Beside(".qor.sav");
      Beside(".pqsn");
      // Cleared after Load, so that a message posted while loading does not count as the
      // decision's.
      gPosts.clear();
      gAsked.clear();
      // Replaces the whole map, so a refusal listed for one case does not carry over to the next.
      gAnswers = c.answers;
      EXPECT_EQ(HwUpgrade_Decide(c.interactive), c.outcome);
      EXPECT_EQ(gAsked, c.asked);
      EXPECT_EQ(Posted(MSG_ERROR), c.errors);
      Unload();
   }
}

// The table above checks the id of this refusal; this test checks that it is the sole message and
// that its text carries the help link.
TEST_F(HwUpgradeTest, TheRefusalOfAListedGuestLinksTopic98)
{
   Load("config.version = \"8\"\nvirtualHW.version = \"4\"\nguestOS = \"winxppro\"\n", 8321);
   EXPECT_EQ(HwUpgrade_Decide(true), HWUPGRADE_REFUSED);
   ASSERT_EQ(gPosts.size(), 1u);
   EXPECT_NE(gPosts[0].text.find(Link(98)), std::string::npos) << gPosts[0].text;
}

// With a recorded version of "7" the state files matter. The conversion question comes before the
// undo question and the confirmation last, and a declined question ends the chain. Undo state
// counts when its .pqsn file is there too; .qor.sav alone asks nothing.
TEST_F(HwUpgradeTest, AMachineOlderThan8IsAskedAboutItsSavedAndUndoState)
{
   static const struct {
      const char *name;
      // Unused places are null, which the loop below skips.
      const char *suffixes[3];
      std::map<std::string, int> answers;
      int outcome;
      Ids asked;
   } cases[] = {
      {"suspended", {".pqss"}, {}, HWUPGRADE_GO, {kConvert, kConfirm}},
      {"suspended, declined", {".pqss"}, {{kConvert, 1}}, HWUPGRADE_DECLINED, {kConvert}},
      {"undo state with its checkpoint", {".qor.sav", ".pqsn"}, {}, HWUPGRADE_GO,
       {kUndo, kConfirm}},
      {"undo state declined", {".qor.sav", ".pqsn"}, {{kUndo, 1}}, HWUPGRADE_DECLINED, {kUndo}},
      {"undo state without a checkpoint", {".qor.sav"}, {}, HWUPGRADE_GO, {kConfirm}},
      {"both", {".pqss", ".qor.sav", ".pqsn"}, {}, HWUPGRADE_GO, {kConvert, kUndo, kConfirm}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      Load("config.version = \"7\"\nvirtualHW.version = \"4\"\n");
      for (const char *suffix : c.suffixes) {
         if (suffix != nullptr) {
            Beside(suffix);
         }
      }
      gAsked.clear();
      gAnswers = c.answers;
      EXPECT_EQ(HwUpgrade_Decide(false), c.outcome);
      EXPECT_EQ(gAsked, c.asked);
      /* The recorded version waits for the upgrade's conversions. */
      EXPECT_LT(Config_CompareVersion("8"), 0);
      Unload();
      // The files outlive Unload. Left in place, the .pqss of the first cases would add a
      // conversion question to the undo cases. Removing a file that a case did not make fails
      // harmlessly, so the result is ignored.
      for (const char *suffix : {".pqss", ".qor.sav", ".pqsn"}) {
         std::string qor = QorPath();
         std::remove((qor.substr(0, qor.rfind('.')) + suffix).c_str());
      }
   }
}

TEST_F(HwUpgradeTest, NothingToUpgradePostsTheToolsNoteOneOrTwoMessagesByTheToolsVersion)
{
   static const struct {
      // 0x7FFFFFFF lies far above 8322 yet is expected to get the update note, because it stands
      // for an unknown version, as in the decision table.
      int32_t tools;
      const char *lastId;
      bool withLink;
   } cases[] = {
      {8322, "msg.hwUpgrade.upToDate", false},
      {9000, "msg.hwUpgrade.upToDate", false},
      {8321, "msg.hwUpgrade.updateTools", true},
      {0x7FFFFFFF, "msg.hwUpgrade.updateTools", true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.tools);
      Load("config.version = \"8\"\nvirtualHW.version = \"7\"\nguestOS = \"winxppro\"\n", c.tools);
      gPosts.clear();
      // Starts as the opposite of the expected value, so the check below proves that the call
      // wrote it.
      bool declined = true;
      EXPECT_TRUE(HwUpgrade_Run(true, &declined));
      EXPECT_FALSE(declined);
      // Even the two-message form is expected as a single post, which carries the id of the last
      // message.
      ASSERT_EQ(gPosts.size(), 1u);
      EXPECT_EQ(gPosts[0].severity, MSG_INFO);
      EXPECT_EQ(gPosts[0].id, c.lastId);
      EXPECT_EQ(gPosts[0].text.find(Link(99)) != std::string::npos, c.withLink) << gPosts[0].text;
      // Expected in every case: the update message does not contain these words, so with 8321 they
      // must come from the up-to-date message joined in front of it.
      EXPECT_EQ(gPosts[0].text.find("is up to date") != std::string::npos, true);
      Unload();
   }
}

TEST_F(HwUpgradeTest, ADeclinedUpgradeSetsTheFlagAndLeavesTheFileAsItWas)
{
   Load("config.version = \"8\"\nvirtualHW.version = \"4\"\nmemsize = \"512\"\n");
   // Read after Load, so the comparison covers what the request itself writes.
   std::string before = TestSupport_ReadFile(QorPath());
   gAnswers[kConfirm] = 1;
   bool declined = false;
   EXPECT_FALSE(HwUpgrade_Run(true, &declined));
   EXPECT_TRUE(declined);
   // Declining is the user's choice, not a failure, so no error may be shown for it.
   EXPECT_TRUE(Posted(MSG_ERROR).empty());
   EXPECT_EQ(TestSupport_ReadFile(QorPath()), before);
}

TEST_F(HwUpgradeTest, AConfirmedUpgradeRewritesTheConfigurationForVersion7)
{
   Load("config.version = \"7\"\nvirtualHW.version = \"4\"\n");
   bool declined = true;
   EXPECT_TRUE(HwUpgrade_Run(false, &declined));
   EXPECT_FALSE(declined);
   // Dropping the configuration and loading it from the file again shows that the new values were
   // saved, not just set in memory.
   Config_Exit();
   Config_InstallLayers(nullptr);
   ASSERT_TRUE(Config_Load(QorPath().c_str()));
   // The default 0 differs from the expected 7, so a missing setting fails the check; the false
   // default below works the same way.
   EXPECT_EQ(Config_GetLong(0, "virtualHW.version"), 7);
   EXPECT_EQ(Config_CompareVersion("8"), 0);
   EXPECT_TRUE(Config_GetBool(false, "tools.autoUpgrade"));
   /* Upgraded, the machine has nothing more to upgrade. */
   gAsked.clear();
   EXPECT_EQ(HwUpgrade_Decide(true), HWUPGRADE_NOTHING);
   EXPECT_TRUE(gAsked.empty());
}

// The missing disk makes the request return false, but the version settings are still changed and
// saved.
TEST_F(HwUpgradeTest, AFailingDiskStepStillLetsTheOtherStepsRunAndTheRequestFails)
{
   /* A disk whose file is missing: neither converted nor given its version. */
   Load("config.version = \"7\"\nvirtualHW.version = \"4\"\n"
        "ide0:0.present = \"TRUE\"\nide0:0.deviceType = \"disk\"\n"
        "ide0:0.fileName = \"missing.pqdk\"\n");
   bool declined = true;
   EXPECT_FALSE(HwUpgrade_Run(false, &declined));
   // A failed upgrade must be distinguishable from a declined one: both return false, and the flag
   // tells them apart.
   EXPECT_FALSE(declined);
   EXPECT_EQ(Config_GetLong(0, "virtualHW.version"), 7);
   // The check above reads the loaded configuration; this one reads the file, to show that the
   // save took place despite the failure.
   std::string saved = TestSupport_ReadFile(QorPath());
   EXPECT_NE(saved.find("virtualHW.version = \"7\""), std::string::npos) << saved;
   EXPECT_NE(saved.find("config.version = \"8\""), std::string::npos) << saved;
   // A request that failed must not end by telling the user that the hardware is up to date.
   for (const Post &p : gPosts) {
      EXPECT_NE(p.id, "msg.hwUpgrade.upToDate");
   }
}

TEST_F(HwUpgradeTest, AnUpgradeFromBefore7SwitchesTheOlderDeviceTypeOfDisksFoundOnTheHost)
{
   std::string qor = QorPath();
   // Keeps the trailing slash, so a file name can be appended directly.
   std::string dir = qor.substr(0, qor.rfind('/') + 1);
   Load("config.version = \"6\"\nvirtualHW.version = \"4\"\n"
        "ide0:0.present = \"TRUE\"\nide0:0.deviceType = \"ata-hardDisk\"\n"
        "ide0:0.fileName = \"found.pqdk\"\n"
        "ide0:1.present = \"TRUE\"\nide0:1.deviceType = \"ata-hardDisk\"\n"
        "ide0:1.fileName = \"missing.pqdk\"\n");
   // Existence is what counts for the device type: the content is no valid disk, yet the type
   // changes. The result of the request is therefore ignored below.
   ASSERT_TRUE(TestSupport_WriteFile(dir + "found.pqdk", "not a disk"));
   (void)HwUpgrade_Run(false, nullptr);
   Unload();
   // The layers are installed again before the file is loaded, in the same order as in Load,
   // because Unload closed the configuration.
   Config_InstallLayers(nullptr);
   ASSERT_TRUE(Config_Load(QorPath().c_str()));
   char *found = Config_GetString(nullptr, "ide0:0.deviceType");
   char *missing = Config_GetString(nullptr, "ide0:1.deviceType");
   EXPECT_STREQ(found, "disk");
   EXPECT_STREQ(missing, "ata-hardDisk");
   free(found);
   free(missing);
   EXPECT_EQ(Config_CompareVersion("8"), 0);
   EXPECT_EQ(Config_GetLong(0, "virtualHW.version"), 7);
}

// A machine without a guestOS setting gets no note at all, which the null guest in the table
// stands for.
TEST_F(HwUpgradeTest, TheGuestNoteHasATextForThreeGuestsAndOneForTheOthersWithTools)
{
   static const struct {
      const char *guest;
      const char *id;
   } cases[] = {
      {"winme", "msg.hwUpgrade.guest5005"},
      {"win98", "msg.hwUpgrade.guest5004"},
      {"win95", "msg.hwUpgrade.guest5003"},
      {"winxppro", "msg.hwUpgrade.guestOther"},
      {nullptr, nullptr},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.guest != nullptr ? c.guest : "(none)");
      Load(std::string("config.version = \"8\"\nvirtualHW.version = \"7\"\n") +
           (c.guest != nullptr ? std::string("guestOS = \"") + c.guest + "\"\n" : ""));
      gPosts.clear();
      HwUpgrade_PostGuestNote();
      if (c.id == nullptr) {
         EXPECT_TRUE(gPosts.empty());
      } else {
         ASSERT_EQ(Posted(MSG_INFO), Ids{c.id});
         EXPECT_NE(gPosts[0].text.find(Link(99)), std::string::npos) << gPosts[0].text;
      }
      Unload();
   }
   // The note on the older devices links topic 98, unlike the guest notes above with topic 99.
   Load("config.version = \"8\"\n");
   gPosts.clear();
   HwUpgrade_PostLegacyNote();
   ASSERT_EQ(Posted(MSG_INFO), Ids{"msg.hwUpgrade.legacy"});
   EXPECT_NE(gPosts[0].text.find(Link(98)), std::string::npos) << gPosts[0].text;
}

TEST_F(HwUpgradeTest, APoweredOnMachineRefusesTheUpgrade)
{
   Load("config.version = \"8\"\nvirtualHW.version = \"4\"\n");
   // Set after Load, so the machine is already running when the request comes. The refusal must
   // precede every question and must not be reported as declined.
   Main_SetStateSlot(0, MAIN_STATE_POWERED_ON);
   bool declined = true;
   EXPECT_FALSE(HwUpgrade_Run(true, &declined));
   EXPECT_FALSE(declined);
   EXPECT_EQ(Posted(MSG_ERROR), Ids{"msg.hwUpgrade.poweredOn"});
   EXPECT_TRUE(gAsked.empty());
}

// The first disk is always persistent and the second one varies, so the check has to look past the
// first disk to find the mode it refuses.
TEST_F(HwUpgradeTest, ThePowerOnCheckRefusesDisksInAnUndoModeThatCannotBeConverted)
{
   static const struct {
      const char *mode;
      bool passes;
   } cases[] = {
      {"independent-persistent", false},
      {"independent-nonpersistent", false},
      {"persistent", true},
      {"undoable", true},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.mode);
      Load(std::string("config.version = \"6\"\nvirtualHW.version = \"4\"\n"
                       "ide0:0.present = \"TRUE\"\nide0:0.fileName = \"a.pqdk\"\n"
                       "ide0:1.present = \"TRUE\"\nide0:1.fileName = \"b.pqdk\"\n"
                       "ide0:0.mode = \"persistent\"\nide0:1.mode = \"") +
           c.mode + "\"\n");
      gPosts.clear();
      EXPECT_EQ(HwUpgrade_PowerOnCheck(), c.passes);
      EXPECT_EQ(Posted(MSG_ERROR),
                c.passes ? Ids{} : Ids{"msg.hwUpgrade.cannotConvert"});
      Unload();
   }
}

TEST_F(HwUpgradeTest, ThePowerOnCheckRefusesAVersionOutsideTheWindowWithTopic100)
{
   // No hardware version is given, so the setting's default of 1 applies, which lies outside the
   // supported window.
   Load("config.version = \"6\"\n");
   EXPECT_FALSE(HwUpgrade_PowerOnCheck());
   ASSERT_EQ(Posted(MSG_ERROR), Ids{"msg.hwUpgrade.configUnsupported"});
   EXPECT_NE(gPosts[0].text.find(Link(100)), std::string::npos) << gPosts[0].text;
}

TEST_F(HwUpgradeTest, TheToolsImagePathIsBuiltOnceForEveryThread)
{
   // Sized before the threads start, so the vector never reallocates and each thread writes its
   // own element without a lock.
   std::vector<const char *> seen(8, nullptr);
   std::vector<std::thread> threads;
   for (size_t i = 0; i < seen.size(); i++) {
      threads.emplace_back([&seen, i] { seen[i] = HwUpgrade_ToolsImagePath(); });
   }
   // Joining every thread before the results are read makes their writes visible here.
   for (std::thread &t : threads) {
      t.join();
   }
   // Compares the pointers, not the text: two equal strings built separately would fail.
   for (const char *p : seen) {
      EXPECT_EQ(p, seen[0]);
   }
   EXPECT_STREQ(seen[0], "C:\\Pelqar\\toolsImages\\");
   EXPECT_EQ(HwUpgrade_ToolsImagePath(), seen[0]);
}

}  // namespace
