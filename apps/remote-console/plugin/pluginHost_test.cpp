/*
 * pluginHost_test.cpp --
 *
 *    The display-protocol plug-in host in process with the test plug-in
 *    (tests/rcPlugins): the version checks, records kept until the
 *    connection, input refused outside it, the keyboard layout, the
 *    companion's hooks, the main-thread queue (order, a full queue from
 *    another thread and from the main thread) and a periodic timer that
 *    the unload removes.
 */
#include "remote-console/plugin/pluginHost.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "misc/hostinfo.h"
#include "platform/platDynLib.h"
#include "pollDefault/poll.h"
#include "remote-console/plugin/rcPluginAbi.h"
#include "remote-console/rcStartup.h"
#include "remote-console/rfb/rfbClientSession.h"
#include "testsupport/logCapture.h"
#include "testsupport/pollUntil.h"
#include "testsupport/tempRoot.h"

namespace {

bool
RunUntil(const std::function<bool()> &cond)
{
   return TestSupport_PollUntil(cond);
}

/* The test plug-in's own exports, looked up in the library the host loaded. */
struct TestPlugin {
   PlatModule module = nullptr;
   const RcPluginHostOps *(*host)(void);
   void (*startPusher)(uint32_t);
   uint32_t (*pushed)(void);
   void (*joinPusher)(void);
   void (*push)(uintptr_t);
   uint32_t (*ran)(uintptr_t *, uint32_t, bool *);
   void (*addPeriodicTimer)(int64_t);
   uint32_t (*timerFires)(void);

   explicit TestPlugin(const std::string &path)
   {
      module = PlatDynLib_Load(path.c_str());
      EXPECT_NE(module, nullptr);
      Get(host, "RcTestPlugin_Host");
      Get(startPusher, "RcTestPlugin_StartPusher");
      Get(pushed, "RcTestPlugin_Pushed");
      Get(joinPusher, "RcTestPlugin_JoinPusher");
      Get(push, "RcTestPlugin_Push");
      Get(ran, "RcTestPlugin_Ran");
      Get(addPeriodicTimer, "RcTestPlugin_AddPeriodicTimer");
      Get(timerFires, "RcTestPlugin_TimerFires");
   }
   ~TestPlugin() { PlatDynLib_Free(module); }
   template <typename F>
   void Get(F &f, const char *name)
   {
      f = reinterpret_cast<F>(PlatDynLib_GetProc(module, name));
      ASSERT_NE(f, nullptr) << name;
   }
   std::vector<uintptr_t> Ran(bool *allOnMain)
   {
      std::vector<uintptr_t> v(1024);
      uint32_t n = ran(v.data(), (uint32_t)v.size(), allOnMain);
      v.resize(n);
      return v;
   }
};

class PluginHostTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      if (!Poll_IsInitialized()) {
         Poll_InitDefault();
      }
      Config_InstallLayers(nullptr);
      ASSERT_TRUE(RemoteConsole_DisplayStart());
   }
   void SetUp() override
   {
      record_ = root_.path("calls.txt");
      Set(PLUGIN_DIR_PREF "=" RC_PLUGIN_DIR);
      Set(PLUGIN_NAME_PREF "=rcTestPlugin");
      Set(PLUGIN_ARGUMENT_PREF "=record=" + record_);
   }
   void TearDown() override
   {
      if (PlugIn_IsLoaded()) {
         if (PlugIn_GetState() == PLUGIN_STATE_CONNECTED ||
             PlugIn_GetState() == PLUGIN_STATE_CONNECTING) {
            PlugIn_Disconnect();
         }
         PlugIn_Unload();
      }
      Set(PLUGIN_NAME_PREF "=");
   }
   static void Set(const std::string &setting) { Config_ParseSetting(setting.c_str(), true); }
   std::vector<std::string> Calls() const
   {
      std::vector<std::string> lines;
      std::string text = TestSupport_ReadFile(record_);
      size_t at = 0;
      for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
         lines.push_back(text.substr(at, nl - at));
      }
      return lines;
   }
   size_t CountCalls(const std::string &prefix) const
   {
      size_t n = 0;
      for (const std::string &l : Calls()) {
         n += l.rfind(prefix, 0) == 0 ? 1 : 0;
      }
      return n;
   }

   TempRoot root_;
   std::string record_;
};

TEST_F(PluginHostTest, VersionsAreCheckedAtTheProbe)
{
   {
      LogCapture log;
      Set(PLUGIN_NAME_PREF "=rcTestPluginV2");
      ASSERT_TRUE(PlugIn_Probe());
      EXPECT_TRUE(log.Has("has version 2; version 1 is used")) << log.Text();
      PlugIn_Unload();
   }
   {
      LogCapture log;
      size_t shutdowns = CountCalls("shutdown");
      Set(PLUGIN_NAME_PREF "=rcTestPlugin");
      Set(PLUGIN_ARGUMENT_PREF "=ops=2;record=" + record_);
      EXPECT_FALSE(PlugIn_Probe());
      EXPECT_FALSE(PlugIn_IsLoaded());
      EXPECT_TRUE(log.Has("operations of version 2, above the host's 1")) << log.Text();
      EXPECT_EQ(CountCalls("shutdown"), shutdowns + 1);
   }
   {
      LogCapture log;
      Set(PLUGIN_NAME_PREF "=noSuchPlugin");
      EXPECT_FALSE(PlugIn_Probe());
      EXPECT_TRUE(log.Has("libnoSuchPlugin.so\" cannot be loaded")) << log.Text();
   }
   Set(PLUGIN_NAME_PREF "=");
   EXPECT_FALSE(PlugIn_Probe());
}

TEST_F(PluginHostTest, RecordsWaitForTheConnectionAndInputNeedsIt)
{
   ASSERT_TRUE(PlugIn_Probe());
   TestPlugin test(RC_PLUGIN_DIR "/librcTestPlugin.so");
   LogCapture log;
   PlugIn_Connect("the text");
   EXPECT_EQ(PlugIn_GetState(), PLUGIN_STATE_CONNECTING);
   EXPECT_EQ(CountCalls("connect ctx the text"), 1u);
   EXPECT_FALSE(log.Has("the text")) << log.Text();

   uint8_t first[16] = {1};
   uint8_t second[32] = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
   PlugIn_SendRecords(first, 1);
   PlugIn_SendRecords(second, 2);
   PlugIn_SendKey(30, true);
   PlugIn_PointerLeft();
   EXPECT_EQ(log.Count("while connecting"), 4u) << log.Text();
   EXPECT_EQ(CountCalls("records"), 0u);
   EXPECT_EQ(CountCalls("key"), 0u);

   test.host()->notifyState(true, 0);
   EXPECT_EQ(PlugIn_GetState(), PLUGIN_STATE_CONNECTED);
   std::string want = "records 2 2";
   for (int i = 1; i < 16; i++) {
      want += " 0";
   }
   want += " 3";
   for (int i = 17; i < 32; i++) {
      want += " 0";
   }
   std::vector<std::string> calls = Calls();
   EXPECT_EQ(CountCalls("records"), 1u);
   EXPECT_NE(std::find(calls.begin(), calls.end(), want), calls.end());

   PlugIn_SendKey(30, true);
   PlugIn_SetPointerPosition(5, 6);
   PlugIn_PointerLeft();
   PlugIn_SendClipboard("hi", 2);
   PlugIn_SendClipboard("", 0);
   PointerEvent e = {};
   e.x = 3;
   e.y = 4;
   PlugIn_SendPointer(&e);
   calls = Calls();
   std::vector<std::string> tail(calls.end() - 5, calls.end());
   EXPECT_EQ(tail, std::vector<std::string>({"key 30 1", "keyboard 00000409", "position 5 6",
                                             "left", "pointer 3 4"}));
   EXPECT_TRUE(log.Has("Companion: leave.")) << log.Text();
   EXPECT_TRUE(log.Has("Companion: clipboard kind 0, 2 bytes \"hi\".")) << log.Text();
   EXPECT_TRUE(log.Has("clipboard text that is empty")) << log.Text();

   /* The combined notification: 65535000 makes the timing invalid. */
   const uint32_t values[3] = {4, RC_PLUGIN_TIMING_INVALID, 20};
   test.host()->notify(values, RC_PLUGIN_NOTIFY_VALUE | RC_PLUGIN_NOTIFY_TIMING);
   EXPECT_TRUE(log.Has("PlugIn: display values 0 65535000 20.")) << log.Text();
   EXPECT_TRUE(log.Has("PlugIn: display value 4.")) << log.Text();
}

TEST_F(PluginHostTest, TheQueueRunsWorkOnTheMainThreadInOrder)
{
   ASSERT_TRUE(PlugIn_Probe());
   TestPlugin test(RC_PLUGIN_DIR "/librcTestPlugin.so");
   PlugIn_Connect("x");
   bool onMain = false;
   std::vector<uintptr_t> ran;

   /* From the plug-in's thread, far more than the queue holds: all, in order, on this thread. */
   test.startPusher(1000);
   ASSERT_TRUE(RunUntil([&] {
      std::vector<uintptr_t> more = test.Ran(&onMain);
      EXPECT_TRUE(onMain);
      ran.insert(ran.end(), more.begin(), more.end());
      return ran.size() == 1000;
   }));
   test.joinPusher();
   for (uintptr_t i = 0; i < ran.size(); i++) {
      ASSERT_EQ(ran[i], i);
   }

   /* 128 fill the queue; the thread's 129th push waits until the main thread drains. */
   test.startPusher(129);
   for (int i = 0; i < 3000 && test.pushed() < 128; i++) {
      usleep(10000);
   }
   ASSERT_EQ(test.pushed(), 128u);
   EXPECT_EQ(PlugIn_QueueCount(), 128u);
   PlugIn_DrainQueue(nullptr);
   test.joinPusher();
   EXPECT_EQ(test.pushed(), 129u);
   PlugIn_DrainQueue(nullptr);
   EXPECT_EQ(test.Ran(&onMain).size(), 129u);
   EXPECT_TRUE(onMain);

   /* The main thread's own 129th push runs the queue first instead of waiting for ever. */
   for (uintptr_t i = 0; i < 129; i++) {
      test.push(i);
   }
   EXPECT_EQ(PlugIn_QueueCount(), 1u);
   PlugIn_DrainQueue(nullptr);
   ran = test.Ran(&onMain);
   ASSERT_EQ(ran.size(), 129u);
   for (uintptr_t i = 0; i < ran.size(); i++) {
      EXPECT_EQ(ran[i], i);
   }
}

TEST_F(PluginHostTest, APeriodicTimerFiresUntilTheUnloadRemovesIt)
{
   ASSERT_TRUE(PlugIn_Probe());
   {
      TestPlugin test(RC_PLUGIN_DIR "/librcTestPlugin.so");
      PlugIn_Connect("x");
      test.addPeriodicTimer(1000);
      EXPECT_EQ(PlugIn_TimerCount(), 1u);
      ASSERT_TRUE(RunUntil([&] { return test.timerFires() >= 3; }));
      EXPECT_EQ(PlugIn_TimerCount(), 1u);
   }
   PlugIn_Disconnect();
   PlugIn_Unload();
   EXPECT_EQ(PlugIn_TimerCount(), 0u);
   /* Rounds of the loop after the unload: nothing of the timer is left to fire. */
   for (int i = 0; i < 5; i++) {
      Poll_LoopOnce(0, 2000, nullptr);
   }
}

}  // namespace
