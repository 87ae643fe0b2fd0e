/*
 * quenfin_test.cpp --
 *
 *    The real program run as a process: the modes chosen by the first
 *    argument, its log, and the finalization loop against a scripted host
 *    reached through the port bridge; off a hypervisor the channel cannot
 *    open.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "misc/win32uRegistry.h"
#include "quenfin/quenfinTestUtil.h"

namespace {

const char kStateKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";

/* The raw bytes of a value ("" when missing). */
std::string
RawValue(const char *keyPath, const char *name, uint32_t *type)
{
   HKEY key;
   if (PlatReg_OpenKey(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key) != 0) {
      return "";
   }
   uint8_t data[256];
   uint32_t size = sizeof data;
   int32_t err = PlatReg_QueryValue(key, name, type, data, &size);
   PlatReg_CloseKey(key);
   return err == 0 ? std::string(reinterpret_cast<char *>(data), size) : "";
}

class QuenfinProcessTest : public testing::Test {
protected:
   TempRoot root;
   ScriptedHost host;
   std::string bridgePath = root.path("bridge.sock");
   SimBridge bridge{host.sim, bridgePath};

   void SetUp() override
   {
      ASSERT_TRUE(bridge.ok());
      host.replies[IMGCUST_REQ_GET_DOMAIN_JOIN] = {"1 " + std::string(DJ_MIN_BYTES, '\0')};
      host.replies[IMGCUST_REQ_GET_ACTION] = {ActionReply(0)};
      QuenfinTest_SetString("Software\\Microsoft\\Windows NT\\CurrentVersion", "RegisteredOwner", "Ann");
   }
   int Run(const std::vector<std::string> &args) { return RunQuenfin(root, bridgePath, args); }
   std::string Log() { return TestSupport_ReadFile(root.path("quenfin.log")); }
};

TEST_F(QuenfinProcessTest, TheFirstArgumentChoosesTheMode)
{
   std::string present = root.path("present.txt");
   std::string missing = root.path("missing.txt");
   QuenfinTest_SetString("SOFTWARE\\k", "other", "x");
   struct Case {
      std::vector<std::string> args;
      int exit;
      std::vector<uint32_t> requests;
      const char *logHas;
   } cases[] = {
      {{"-D", present}, 0, {}, nullptr},
      {{"-dELETEfile", missing}, 0, {}, "Failed to delete: "},
      {{"-deleteFile"}, 255, {}, "Received a command to delete a file without a file name."},
      {{"-x"}, 0, {6, 3}, "Size is: 122\r\n"},
      {{}, 0, {6, 3}, nullptr},
      {{""}, 0, {4}, "ImcFinalizeVista - Action: 0, retVal: 1"},
      {{"-"}, 0, {4}, "ImcFinalizeVista - Action: 0, retVal: 1"},
      {{"-writeRegVal", "HKLM\\SOFTWARE\\k\\v", "text"}, 0, {}, nullptr},
      {{"-W", "HKLM/SOFTWARE/none/v", "t"}, 0, {},
       "Failed to write to registry: HKLM/SOFTWARE/none/v\r\n"},
      {{"-writeRegVal", "HKLM\\SOFTWARE\\k\\v"}, 255, {},
       "Received a command to write to registry without a key name/value."},
   };
   for (const Case &c : cases) {
      std::string shown;
      for (const std::string &a : c.args) {
         shown += "[" + a + "]";
      }
      SCOPED_TRACE(shown);
      ASSERT_TRUE(TestSupport_WriteFile(present, "x"));
      unlink(root.path("quenfin.log").c_str());
      host.seen.clear();
      EXPECT_EQ(Run(c.args), c.exit);
      EXPECT_EQ(host.Types(), c.requests);
      std::string log = Log();
      EXPECT_EQ(log.find("\r\n----------------------------------\r\nQuenfin run on "), 0u) << log;
      if (c.logHas != nullptr) {
         EXPECT_NE(log.find(c.logHas), std::string::npos) << log;
      }
      /* The run's last line is whole, also after a text without a line end. */
      EXPECT_EQ(log.substr(log.size() - std::min<size_t>(log.size(), 2)), "\r\n") << log;
   }
   /* The deletion and the write took effect. */
   ASSERT_TRUE(TestSupport_WriteFile(present, "x"));
   EXPECT_EQ(Run({"-d", present}), 0);
   EXPECT_NE(access(present.c_str(), F_OK), 0);
   uint32_t type = 0;
   EXPECT_EQ(RawValue("SOFTWARE\\k", "v", &type), std::string("t\0e\0x\0t\0\0\0", 10));
   EXPECT_EQ(type, (uint32_t)REG_SZ);
   EXPECT_EQ(Recorded(root, "shutdown"), "");
}

TEST_F(QuenfinProcessTest, FinalizationFollowsTheHostsActions)
{
   std::string text300(300, 'y');
   struct Case {
      const char *name;
      std::deque<std::string> actions;
      const char *imageState;
      std::deque<std::string> statusReplies;
      int exit;
      std::vector<uint32_t> requests;
      bool shutdown;
      const char *reportStep;   // the last status report's step, code, message
      int32_t reportCode;
      std::string reportMessage;
      std::string logHas;
   } cases[] = {
      {"nothing to do", {ActionReply(0)}, nullptr, {}, 0, {4}, false, nullptr, 0, "",
       "ImcFinalizeVista - Action: 0, retVal: 1"},
      {"shut down", {ActionReply(1)}, nullptr, {}, 0, {4}, true, nullptr, 0, "",
       "ImcFinalizeVista - Action: 1, retVal: 1"},
      {"verified, then done", {ActionReply(4), ActionReply(0)}, "IMAGE_STATE_COMPLETE", {}, 0,
       {4, 5, 4}, false, "verification", 0, "", "Queried key HKEY_LOCAL_MACHINE\\SOFTWARE"},
      {"a leading part counts", {ActionReply(4), ActionReply(0)}, "IMAGE_STATE_UNDEPLOY", {}, 0,
       {4, 5, 4}, false, "verification", 0, "", "IMAGE_STATE_UNDEPLOY"},
      {"invalid state", {ActionReply(4)}, "IMAGE_STATE_SPECIALIZE", {}, 0, {4, 5}, false,
       "finalization", 5, "ImpVerifyVistaCustomization: ImageState is invalid: IMAGE_STATE_SPECIALIZE",
       ""},
      {"missing state", {ActionReply(4)}, nullptr, {}, 255, {4, 5}, true, "finalization", 5,
       "ImcVerifyVistaCustomization: Missing vista setup state.",
       "ImcVerifyVistaCustomization: Missing vista setup state.\r\n"},
      {"reply of 8 bytes", {"1 12345678"}, nullptr, {}, 255, {4, 5}, true, "finalization", 5, "",
       "Get Action failed - reply size is bad!\r\n"},
      {"unknown action", {ActionReply(7)}, nullptr, {}, 255, {4, 5}, true, "finalization", 5, "",
       "ImcFinalizeVista - Action: 7, retVal: 1"},
      {"host refuses", {"0 not managed"}, nullptr, {}, 255, {4, 5}, true, "finalization", 5, "",
       "GetAction failed: not managed\r\nImcFinalizeVista - Action: 0, retVal: 0"},
      {"setDone refused with a long text", {ActionReply(4)}, "IMAGE_STATE_COMPLETE",
       {"0 " + text300}, 255, {4, 5, 5}, true, "finalization", 5, "",
       "ImpVerifyVistaCustomization: sending 'setDone' Failed: " + std::string(223 - 55, 'y') +
          "\r\n"},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      TempRoot fresh;   // a registry and recorders of its own, under the test's root
      QuenfinTest_SetString(kStateKey, "other", "x");
      if (c.imageState != nullptr) {
         QuenfinTest_SetString(kStateKey, "ImageState", c.imageState);
      }
      host.seen.clear();
      host.replies[IMGCUST_REQ_GET_ACTION] = c.actions;
      host.replies[IMGCUST_REQ_STATUS] = c.statusReplies;
      EXPECT_EQ(RunQuenfin(fresh, bridgePath, {"-finalizeVista"}), c.exit);
      EXPECT_EQ(host.Types(), c.requests);
      EXPECT_EQ(Recorded(fresh, "shutdown") != "", c.shutdown);
      const SeenRequest *report = nullptr;
      for (const SeenRequest &r : host.seen) {
         if (r.type == IMGCUST_REQ_STATUS) {
            report = &r;
         }
      }
      EXPECT_EQ(report != nullptr, c.reportStep != nullptr);
      if (report != nullptr && c.reportStep != nullptr) {
         const SeenRequest &r = *report;
         EXPECT_EQ(r.step, c.reportStep);
         EXPECT_EQ(r.code, c.reportCode);
         EXPECT_EQ(r.message, c.reportMessage);
      }
      std::string log = TestSupport_ReadFile(fresh.path("quenfin.log"));
      EXPECT_NE(log.find(c.logHas), std::string::npos) << log;
   }
}

/*
 * Off a hypervisor, as the README runs it: the first command deletes
 * nothing and says so in the log only; a run that asks the host logs why
 * it could not, asks for a shutdown and exits 255, whatever other first
 * argument chose the default run. Nothing is printed.
 */
TEST(QuenfinNoHostTest, OffAHypervisorTheChannelCannotOpen)
{
   struct Case {
      std::vector<std::string> args;   /* "@none" stands for a missing file under the root */
      int exit;
      const char *logHas;
      bool shutdown;
   };
   const Case cases[] = {
      {{"-deleteFile", "@none"}, 0, "Failed to delete: @none", false},
      {{"-finalizeVista"}, 255,
       "GetAction failed: RpcOut: Unable to open the communication channel\r\n", true},
      {{}, 255, "Failed to get remote domain join details from host.\r\n", true},
      {{"-other"}, 255, "Failed to get remote domain join details from host.\r\n", true},
   };
   for (const Case &c : cases) {
      TempRoot root;
      std::string none = root.path("none");
      auto fill = [&none](std::string text) {
         size_t at = text.find("@none");
         return at == std::string::npos ? text : text.replace(at, 5, none);
      };
      std::vector<std::string> args;
      std::string shown;
      for (const std::string &a : c.args) {
         args.push_back(fill(a));
         shown += "[" + a + "]";
      }
      SCOPED_TRACE(shown);
      std::string out = root.path("out.txt");
      EXPECT_EQ(RunQuenfin(root, "", args, out), c.exit);
      EXPECT_EQ(TestSupport_ReadFile(out), "");
      std::string log = TestSupport_ReadFile(root.path("quenfin.log"));
      EXPECT_EQ(log.find("\r\n----------------------------------\r\nQuenfin run on "), 0u) << log;
      EXPECT_NE(log.find(fill(c.logHas)), std::string::npos) << log;
      EXPECT_EQ(Recorded(root, "shutdown") != "", c.shutdown);
   }
}

/*
 * Without TEMP the log goes where the user's temporary directory is
 * (TMPDIR, else /tmp), never into the working directory; TEMP set wins.
 */
TEST(QuenfinNoHostTest, WithoutTempTheLogGoesToTheTemporaryDirectory)
{
   TempRoot root;
   std::string tmp = root.path("tmp");
   std::string work = root.path("work");
   std::string temp = root.path("temp");
   for (const std::string &dir : {tmp, work, temp}) {
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   }
   struct Case {
      const char *what;
      const char *temp;   /* TEMP, nullptr: unset */
      std::string logDir;
   } cases[] = {
      {"TEMP unset", nullptr, tmp},
      {"TEMP set", temp.c_str(), temp},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      ScopedEnv tmpdir("TMPDIR", tmp.c_str());
      ScopedEnv unsetTemp("TEMP", c.temp);
      std::string out = root.path("out.txt");
      /* Started in a working directory of its own, as from a shell there. */
      pid_t pid = TestSupport_SpawnToFile({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" -deleteFile \"$3\"",
                                           "sh", work, QUENFIN_PROGRAM, root.path("none")},
                                          out);
      ASSERT_GT(pid, 0);
      EXPECT_EQ(TestSupport_WaitExit(pid, 60), 0) << TestSupport_ReadFile(out);
      EXPECT_EQ(TestSupport_ReadFile(out), "");
      std::string log = TestSupport_ReadFile(c.logDir + "/quenfin.log");
      EXPECT_NE(log.find("Failed to delete: " + root.path("none")), std::string::npos) << log;
      EXPECT_NE(access((work + "/quenfin.log").c_str(), F_OK), 0) << "a log in the working directory";
      unlink((c.logDir + "/quenfin.log").c_str());
   }
}

}  // namespace
