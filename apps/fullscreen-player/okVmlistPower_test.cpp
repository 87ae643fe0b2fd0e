/*
 * okVmlistPower_test.cpp --
 *
 *    The power road of a managed machine through the VM process link:
 *    management by the host services, the power-on request and its
 *    removal once taken up, the power reports and the running count, a
 *    second request while one is pending, the link's readers, the
 *    player's launch arguments as the launched program gets them, and the
 *    message event that ends the player.
 */
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fullscreen-player/okVmdb.h"
#include "fullscreen-player/testHelpers/playerFixture.h"

#include "testsupport/logCapture.h"

namespace {

class OKVmlistPowerTest : public PlayerFixture {};

TEST_F(OKVmlistPowerTest, AMachineIsManagedPoweredOnAndOff)
{
   LogCapture log;
   std::string cfg = Machine("a");
   OKVmlistEntry *e = OKVmlist_Add(cfg.c_str(), nullptr, nullptr, false, nullptr);
   ASSERT_NE(e, nullptr) << log.Text();
   std::string vm = e->managedPath;
   EXPECT_EQ(vm.rfind("/vm/#", 0), 0u) << vm;
   EXPECT_EQ(Get(vm + "cfgPath"), cfg);

   /* The request element carries "val" and "new" points at it. */
   std::string ref = Get(vm + "qor/execState/new");
   ASSERT_NE(ref, "");
   char element[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_MakeAbsPath((vm + "qor/execState/new/").c_str(), ref.c_str(), element), 0);
   EXPECT_EQ(Get(std::string(element) + "val"), "poweredOn");

   Power(e, true);
   EXPECT_EQ(Vmdb_Exists(reader, element), 1) << "the completed request element is gone";
   EXPECT_TRUE(e->poweredOn);
   EXPECT_EQ(e->qorPid, 4242);
   EXPECT_EQ(OKVmlist_GetRunningCount(), 1);
   EXPECT_EQ(Get(vm + "mks/uiHookedKeys/keylist"), "0x70,0x0;0x7b,0x6;0x0,0x0");

   EXPECT_TRUE(OKVmlist_Remove(e));
   EXPECT_EQ(Requested(e, "qor/execState"), "poweredOff");
   Power(e, false);
   EXPECT_EQ(OKVmlist_Count(), 0);
   EXPECT_EQ(OKVmlist_GetRunningCount(), 0);
   EXPECT_TRUE(InOrder(log.Text(), {
      "  (info) VM " + cfg + " managed under path " + vm,
      "Requesting " + cfg + " to become poweredOn",
      "  (info) " + cfg + " changed execState to 1",
      "VM " + cfg + " has just powered on",
      "  (info) key list: 0x70,0x0;0x7b,0x6;0x0,0x0",
      "  (info) noted QOR pid 4242",
      "  (info) AdjustRunningVMCount: 1 VMs remain",
      "Requesting " + cfg + " to become poweredOff",
      "VM " + cfg + " has just powered off",
      "  (info) AdjustRunningVMCount: 0 VMs remain",
   }));
}

/*
 * The host services finish a power-on request with an error when the VM
 * process cannot be launched: the machine leaves the list, so a later
 * "-poweron" of it starts afresh; a request that succeeded keeps it.
 */
TEST_F(OKVmlistPowerTest, APowerOnRequestThatFailsTakesTheMachineOffTheList)
{
   struct Case {
      const char *status;
      size_t left;
   };
   for (const Case &c : {Case{"error", 0u}, Case{"done", 1u}}) {
      SCOPED_TRACE(c.status);
      LogCapture log;
      OKVmlistEntry *e = Add("a");
      ASSERT_NE(e, nullptr);
      std::string cfg = e->cfgPath;
      std::string vm = e->managedPath;
      std::string ref = Get(vm + "qor/execState/new");
      char element[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_MakeAbsPath((vm + "qor/execState/new/").c_str(), ref.c_str(), element), 0);
      std::string req = std::string(element).substr(vm.size());
      bool failed = c.left == 0;
      std::vector<std::pair<std::string, std::string>> values = {{req + "status", c.status}};
      if (failed) {
         values.push_back({req + "status/error/text", "Cannot start it"});
      }
      Write(e, values, {"qor/execState/new"});
      EXPECT_EQ(OKVmlist_Count(), c.left);
      EXPECT_EQ(OKVmlist_GetRunningCount(), 0);
      EXPECT_EQ(Vmdb_Exists(reader, element), 1) << "the completed request element is gone";
      EXPECT_EQ(log.Text().find("Power-on request failed: Cannot start it") != std::string::npos,
                failed)
         << log.Text();
      EXPECT_EQ(log.Text().find("VM " + cfg + " failed to power on") != std::string::npos, failed);
      if (!failed) {
         OKVmlist_Exit();
      }
   }
}

/*
 * The player's own launch through its host services, in the single-user
 * mode the player runs them in, when the VM process cannot be started:
 * the player reads the failed request before it goes, and removes it.
 */
class OKVmlistLaunchTest : public PlayerFixture {
protected:
   void SetUp() override
   {
      ViriHostFixture::SetUp();
      launchFn = OKVmdbLaunchCb;
      ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
      SetUpPrefs("");
   }
};

TEST_F(OKVmlistLaunchTest, APowerOnThatCannotLaunchIsLoggedAndTheMachineLeavesTheList)
{
   ASSERT_EQ(Vmdb_Set(reader, (hostPath + "setup/qorFilePath/release").c_str(),
                      root_->path("no-such-qor").c_str()),
             0);
   LogCapture log;
   std::string cfg = Machine("a");
   OKVmlistEntry *e = OKVmlist_Add(cfg.c_str(), nullptr, nullptr, false, nullptr);
   ASSERT_NE(e, nullptr) << log.Text();
   std::string vm = e->managedPath;
   ASSERT_TRUE(PumpUntil([&] { return OKVmlist_Count() == 0; })) << log.Text();
   EXPECT_TRUE(log.Has("Power-on request failed: ")) << log.Text();
   EXPECT_TRUE(log.Has("VM " + cfg + " failed to power on")) << log.Text();
   EXPECT_EQ(OKVmlist_GetRunningCount(), 0);
   int32_t left = -1;
   ASSERT_EQ(Vmdb_CountArrayEntries(reader, (vm + "qor/execState/req/#").c_str(), &left), 0);
   EXPECT_EQ(left, 0) << "the player removes the request it read";
   EXPECT_FALSE(log.Has("can't destroy job")) << log.Text();
}

TEST_F(OKVmlistLaunchTest, ThePlayersLaunchArgumentsReachTheVMProcessInOrder)
{
   /* A program in the VM process's place that writes what it was given, one argument a line. */
   std::string seen = root_->path("argv.txt");
   std::string program = root_->path("qor.sh");
   ASSERT_TRUE(TestSupport_WriteFile(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' "
                                              "\"$a\"; done > '" + seen + ".part'\nmv '" + seen +
                                              ".part' '" + seen + "'\nexit 3\n"));
   ASSERT_EQ(chmod(program.c_str(), 0700), 0);
   ASSERT_EQ(Vmdb_Set(reader, (hostPath + "setup/qorFilePath/release").c_str(), program.c_str()),
             0);
   /* What the kiosk's power-on command and a separate desktop with 3D put in the entry. */
   ArgList args = {};
   for (const char *a : {"-s", "msg.autoAnswer=TRUE", "-X", "-s", "mks.enable3D=FALSE"}) {
      ASSERT_TRUE(ArgList_Append(&args, a));
   }
   LogCapture log;
   std::string cfg = Machine("a");
   OKVmlistEntry *e = OKVmlist_Add(cfg.c_str(), nullptr, nullptr, false, &args);
   ArgList_Free(&args);
   ASSERT_NE(e, nullptr) << log.Text();
   ASSERT_TRUE(PumpUntil([&] { return OKVmlist_Count() == 0; })) << log.Text();
   std::vector<std::string> argv;
   std::string text = TestSupport_ReadFile(seen);
   for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      argv.push_back(text.substr(at, nl - at));
   }
   ASSERT_GE(argv.size(), 6u) << text;
   EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 5),
             (std::vector<std::string>{"-s", "msg.autoAnswer=TRUE", "-X", "-s",
                                       "mks.enable3D=FALSE"}));
   /* The host services' own arguments follow, the configuration last. */
   EXPECT_NE(std::find(argv.begin() + 5, argv.end(), "-#"), argv.end());
   EXPECT_EQ(argv.back(), cfg);
}

TEST_F(OKVmlistPowerTest, ARequestWhileOneIsPendingFailsAndChangesNothing)
{
   OKVmlistEntry *e = Add("a");
   ASSERT_NE(e, nullptr);
   std::string vm = e->managedPath;
   int32_t before = 0;
   ASSERT_EQ(Vmdb_CountArrayEntries(reader, (vm + "qor/execState/req/#").c_str(), &before), 0);
   std::string pending = Get(vm + "qor/execState/new");
   EXPECT_FALSE(SetVMExecState(e->link, QOR_EXEC_POWERED_OFF));
   int32_t after = 0;
   ASSERT_EQ(Vmdb_CountArrayEntries(reader, (vm + "qor/execState/req/#").c_str(), &after), 0);
   EXPECT_EQ(before, 1);
   EXPECT_EQ(after, 1);
   EXPECT_EQ(Get(vm + "qor/execState/new"), pending);
   EXPECT_EQ(Requested(e, "qor/execState"), "poweredOn");

   /* A repeated addition only updates the entry: no second request. */
   KeySpec key = {0x2a, 0};
   EXPECT_EQ(OKVmlist_Add(e->cfgPath, "alias", &key, false, nullptr), e);
   EXPECT_STREQ(OKVmlist_GetAlias(e), "alias");
   EXPECT_EQ(OKVmlist_FindByName("alias"), e);
   EXPECT_EQ(Get(vm + "qor/execState/new"), pending);
}

TEST_F(OKVmlistPowerTest, TheLinksReaders)
{
   LogCapture log;
   OKVmlistEntry *e = Add("a");
   ASSERT_NE(e, nullptr);
   std::string vm = e->managedPath;
   EXPECT_EQ(QORInterface_GetProcessId(e->link), 0);
   EXPECT_TRUE(log.Has("QORInterface_GetProcessId: failed to convert"));
   Write(e, {{"qor/pid", "1234"}});
   EXPECT_EQ(QORInterface_GetProcessId(e->link), 1234);

   EXPECT_FALSE(QORInterface_Has3D(e->link));   /* no SVGA device */
   Write(e, {{"qor/cfgState/val/dev/#_svga/class", "svga"}});
   EXPECT_FALSE(QORInterface_Has3D(e->link));
   Write(e, {{"qor/cfgState/val/dev/#_svga/class/svga/accel3D", "1"}});
   EXPECT_TRUE(QORInterface_Has3D(e->link));

   char key[20];
   EXPECT_TRUE(QORInterface_GetDirectKey(e->link, key, sizeof key));
   EXPECT_STREQ(key, "");
   EXPECT_EQ(QORInterface_GetExecState(e->link), QOR_EXEC_POWERED_OFF);
   Write(e, {{"qor/execState/val", "suspended"}});
   EXPECT_EQ(QORInterface_GetExecState(e->link), QOR_EXEC_OTHER);
   EXPECT_TRUE(log.Has("Bad value for execState: suspended"));
}

TEST_F(OKVmlistPowerTest, TheMachinesOwnDirectKeyIsReadFromItsConfiguration)
{
   /* The link reads the key from the published configuration state, loaded from the file. */
   std::string cfg = Machine("a");
   ASSERT_TRUE(TestSupport_WriteFile(cfg, "config.version = \"8\"\ndisplayName = \"a\"\n"
                                          "kvm.directKey = \"0x74,0x2\"\n"));
   OKVmlistEntry *e = OKVmlist_Add(cfg.c_str(), nullptr, nullptr, false, nullptr);
   ASSERT_NE(e, nullptr);
   EXPECT_EQ(e->directKey.vk, 0x74);
   EXPECT_EQ(e->directKey.modifiers, 2);
   EXPECT_EQ(e->hotkeyId, 3);
   EXPECT_EQ(OKVmList_FindByHotkeyId(3), e);
}

class OKVmlistSeparateDesktopTest : public PlayerFixture {
protected:
   void SetUp() override
   {
      ViriHostFixture::SetUp();
      SetUpPrefs("fullScreenSwitch.onSeparateDesktop = \"TRUE\"\n");
   }
};

TEST_F(OKVmlistSeparateDesktopTest, A3DMachineIsTold3DIsOffAndStartedWithout)
{
   const struct {
      const char *name;
      bool accel3D;
   } cases[] = {{"plain", false}, {"accel", true}};
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::string cfg = Machine(c.name);
      if (c.accel3D) {
         /* The configuration state is published from the file. */
         ASSERT_TRUE(TestSupport_WriteFile(cfg, std::string("config.version = \"8\"\ndisplayName = \"") +
                                                   c.name + "\"\nmks.enable3d = \"TRUE\"\n"));
      }
      ::testing::internal::CaptureStderr();
      OKVmlistEntry *e = OKVmlist_Add(cfg.c_str(), nullptr, nullptr, false, nullptr);
      std::string shown = ::testing::internal::GetCapturedStderr();
      ASSERT_NE(e, nullptr);
      const char *args[4] = {};
      EXPECT_TRUE(QORInterface_GetVMArgs(e->link, args, 4));
      if (c.accel3D) {
         EXPECT_NE(shown.find("Pelqar Fullscreen Ondex"), std::string::npos) << shown;
         EXPECT_NE(shown.find("cannot use 3D graphics acceleration with "
                              "fullScreenSwitch.onSeparateDesktop=\"TRUE\""),
                   std::string::npos)
            << shown;
         EXPECT_STREQ(args[0], "-s");
         EXPECT_STREQ(args[1], "mks.enable3D=FALSE");
      } else {
         EXPECT_EQ(shown.find("Pelqar Fullscreen Ondex"), std::string::npos) << shown;
         EXPECT_EQ(args[0], nullptr);
      }
   }
}

TEST(ArgListTest, FlatteningStopsWhenTheArrayIsFull)
{
   ArgList list = {};
   ASSERT_TRUE(ArgList_Append(&list, "-s"));
   ASSERT_TRUE(ArgList_Append(&list, "x=1"));
   ArgList copy = ArgList_Copy(&list);
   ArgList_Free(&list);
   const char *two[2] = {};
   EXPECT_TRUE(ArgList_Flatten(&copy, two, 2));
   EXPECT_STREQ(two[0], "-s");
   EXPECT_STREQ(two[1], "x=1");
   LogCapture log;
   const char *one[1] = {};
   EXPECT_FALSE(ArgList_Flatten(&copy, one, 1));
   EXPECT_STREQ(one[0], "-s");
   EXPECT_TRUE(log.Has("ArgList_Flatten: array full; stopping"));
   ArgList_Free(&copy);
   EXPECT_EQ(copy.head, nullptr);
}

TEST_F(OKVmlistPowerTest, AMessageEventOfTheMachineEndsThePlayer)
{
   OKVmlistEntry *e = Add("a");
   ASSERT_NE(e, nullptr);
   /* The child's log lines do not reach the test log: its exit status tells. */
   EXPECT_EXIT(
      {
         Write(e, {{"msg/event/#1/text", "hello"}, {"msg/event/#1/id", "msg.hello.world"}});
         Pump();
         exit(0);
      },
      ::testing::ExitedWithCode(255), "");
}

}  // namespace
