/*
 * poweredMachine_test.cpp --
 *
 *    What the real pelqar-qor's start-up and power-on bring into the
 *    running machine, seen from outside: the start-up hint (a refusal ends
 *    the process, no answer lets it go on) and the host's and
 *    configuration's log lines; the
 *    traffic limits an automation client sets on a network adapter
 *    (opcodes 28 and 31) reaching the host network back end; the display
 *    ROM's function, whose group a suspend writes with data version 9;
 *    and the host feature a guest asks for with command 62 of its I/O-port
 *    channel, held in the suspended state (data version 12).
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "checkpointdumper/dumper.h"
#include "pollDefault/poll.h"
#include "qor/guestrpc/portBridge.h"
#include "qor/stateNames.h"
#include "qor/state/displayCaps.h"
#include "qor/testHelpers/portBridgePeer.h"
#include "qor/testHelpers/qorProcess.h"
#include "qor/testHelpers/ruxClientSession.h"
#include "qor/tools/qorHostLink.h"
#include "testsupport/tempRoot.h"

namespace {

enum : uint32_t { OP_SUSPEND = 3, OP_NIC_LIMIT = 28, OP_NIC_LIMITS = 31 };

void
PutWord(std::vector<uint8_t> *out, size_t at, uint32_t v)
{
   for (int i = 0; i < 4; i++) {
      (*out)[at + i] = (uint8_t)(v >> (8 * i));
   }
}

/* A limit item selecting adapter n by number: limits 10 and 20, pair (30, 40). */
std::vector<uint8_t>
LimitItem(uint32_t n)
{
   std::vector<uint8_t> item(93, 0);
   item[0] = 1;
   PutWord(&item, 1, n);
   PutWord(&item, 73, 10);
   PutWord(&item, 77, 20);
   PutWord(&item, 85, 30);
   PutWord(&item, 89, 40);
   return item;
}

/* The one state file of dir ("" when there is none or more than one). */
std::string
StateFile(const std::string &dir)
{
   std::vector<std::string> found;
   for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() == ".pqss") {
         found.push_back(entry.path().string());
      }
   }
   return found.size() == 1 ? found[0] : "";
}

/* What a suspended state holds: its data version and whether it has each group. */
struct Suspended {
   uint32_t version = 0;
   std::vector<bool> has;
};

Suspended
ReadState(const std::string &path, const std::vector<std::string> &groups)
{
   Suspended s;
   DumperState *d = Dumper_Create(nullptr, nullptr);
   EXPECT_TRUE(Dumper_IsSuccess(Dumper_BeginRestore(d, path.c_str(), false))) << path;
   EXPECT_TRUE(Dumper_BeginRestoreGroup(d, CHECKPOINT_CORE_GROUP));
   EXPECT_TRUE(Dumper_ReadItem(d, CHECKPOINT_ITEM_VERSION, -1, -1, &s.version, sizeof s.version));
   Dumper_EndRestoreGroup(d, CHECKPOINT_CORE_GROUP);
   for (const std::string &g : groups) {
      s.has.push_back(Dumper_FindGroup(d, g.c_str()) != nullptr);
   }
   EXPECT_TRUE(Dumper_EndRestore(d, false));
   free(d);
   return s;
}

/*
 * A host attached over the machine's pipe (this process, on its own poll
 * loop) while pelqar-qor starts without a power-on on its command line.
 */
class PoweredMachineHostTest : public ::testing::Test {
protected:
   /* The test's poll loop; declared first, it outlives the host that uses it. */
   struct TestPoll {
      TestPoll() { Poll_InitDefault(); }
      ~TestPoll() { Poll_Exit(); }
   };

   /* pelqar-qor on config with the further arguments, the host connected to it. */
   pid_t StartWithHost(const std::vector<std::string> &extra)
   {
      std::vector<std::string> args = {"-@", "pipe=" + pipeName_ + ";", "-s",
                                        "qor.idleTimeout=60", "-s", "log.fileName=" + log_};
      args.insert(args.end(), extra.begin(), extra.end());
      args.push_back(QorTest_WriteMachine(root_.path("vm")));
      pid_t qor = QorTest_Start(root_, args);
      EXPECT_GT(qor, 0);
      EXPECT_TRUE(host_.Init());
      EXPECT_TRUE(host_.Connect(pipeName_, 30)) << TestSupport_ReadFile(root_.path("qor.out"));
      return qor;
   }
   /* Serves the host's loop until the process's log holds text (at most 60 s). */
   bool LogShows(const std::string &text)
   {
      return QorHost_RunUntil(
         [&] { return TestSupport_ReadFile(log_).find(text) != std::string::npos; }, 60);
   }

   TestPoll poll_;
   TempRoot root_;
   std::string log_ = root_.path("qor.log");
   std::string pipeName_ = "\\\\.\\pipe\\qor-powered-" + std::to_string(getpid());
   QorHostLink host_;
};

TEST_F(PoweredMachineHostTest, AStartTheUserRefusesEndsTheProcessAfterItsHint)
{
   /* The hint is asked, and the answer the configuration holds for it refuses the start. */
   pid_t qor = StartWithHost({"-s", "answer.start.hint=Cancel"});
   ASSERT_GT(qor, 0);
   QorTestReaper reaper{qor};
   EXPECT_TRUE(LogShows("Start: the user refused the start.")) << TestSupport_ReadFile(log_);
   EXPECT_EQ(QorTest_WaitUntil(qor, [] { return false; }), 237);
   EXPECT_EQ(TestSupport_ReadFile(log_).find("Start: host"), std::string::npos);
}

/* With a host that leaves the hint unanswered the start goes on, with its log lines. */
TEST_F(PoweredMachineHostTest, AStartWhoseHintNobodyAnswersGoesOn)
{
   pid_t qor = StartWithHost({});
   ASSERT_GT(qor, 0);
   QorTestReaper reaper{qor};
   EXPECT_TRUE(LogShows("Msg_Hint: start.hint:")) << TestSupport_ReadFile(log_);
   EXPECT_TRUE(LogShows("Start: host ")) << TestSupport_ReadFile(log_);
   EXPECT_TRUE(LogShows("DICT --- CONFIGURATION "));
   ASSERT_EQ(kill(qor, SIGTERM), 0);
   EXPECT_TRUE(QorHost_RunUntil([&] { return waitpid(qor, nullptr, WNOHANG) == qor; }, 60));
   reaper.pid = -1;
}

TEST(PoweredMachineTest, TrafficLimitsReachTheBackEndAndTheSuspendHoldsTheRomFunction)
{
   TempRoot root;
   std::string dir = root.path("vm");
   std::string config = QorTest_WriteMachine(dir);
   RuxClientSession session(root, config, "limits");
   ASSERT_TRUE(session.Running());
   /* The start-up's log lines, after the configuration loaded. */
   EXPECT_TRUE(session.LogShows("Start: host "));
   EXPECT_TRUE(session.LogShows("DICT --- CONFIGURATION " + config)) << session.Log();

   /* Opcode 28: one item by number; opcode 31: the same item, then the reset. */
   std::string one = RuxClientSession_Hex(LimitItem(0));
   EXPECT_EQ(session.Ask(std::to_string(OP_NIC_LIMIT) + " " + one + "\n"), "error 0 body ")
      << session.Log();
   for (const char *line : {"ethernet0: transmit limit 10 0", "ethernet0: receive limit 20 0",
                            "ethernet0: packet loss 30 40"}) {
      EXPECT_TRUE(session.LogShows(std::string("NETHOST: ") + line)) << line;
   }
   std::vector<uint8_t> entry(8, 0);
   PutWord(&entry, 0, 1);
   PutWord(&entry, 4, 8 + 93);
   std::vector<uint8_t> item = LimitItem(1);
   entry.insert(entry.end(), item.begin(), item.end());
   std::string items = RuxClientSession_Hex(entry);
   EXPECT_EQ(session.Ask(std::to_string(OP_NIC_LIMITS) + " " + items + "\n"), "error 0 body ")
      << session.Log();
   EXPECT_TRUE(session.LogShows("NETHOST: ethernet1: packet loss 30 40")) << session.Log();

   /* The suspend writes the ROM function's group, so the data version is 9. */
   EXPECT_EQ(session.AskAndWaitForExit(std::to_string(OP_SUSPEND) + " 00000000\n"), 0);
   std::string state = StateFile(dir);
   ASSERT_NE(state, "") << session.Log();
   Suspended s = ReadState(state, {ROMFN_NAME, HOSTFEATURE_NAME});
   EXPECT_EQ(s.version, 9u);
   EXPECT_EQ(s.has, (std::vector<bool>{true, true}));
}

TEST(PoweredMachineTest, AGuestsHostFeatureRequestIsHeldInTheSuspendedState)
{
   TempRoot root;
   std::string dir = root.path("vm");
   std::string config = QorTest_WriteMachine(dir, "xpMode.enabled = \"TRUE\"\n");
   std::string bridge = root.path("bridge.sock");
   RuxClientSession session(root, config, "feature",
                            {"-s", std::string(HOSTFEATURE_SETTING_SUPPORT) + "=TRUE", "-s",
                             std::string(PORTBRIDGE_SETTING) + "=" + bridge});
   ASSERT_TRUE(session.Running());
   /* Command 62 of the guest's channel: answered with -1, the feature taken. */
   uint32_t regs[HVBRIDGE_ANSWER_WORDS] = {0x514F5268, 0, HOSTFEATURE_GUEST_CMD, 0x6B2E, 0, 0, 0};
   ASSERT_TRUE(PortBridgeTest_Call(bridge, regs)) << session.Log();
   EXPECT_EQ(regs[0], 0xFFFFFFFFu);
   EXPECT_TRUE(session.LogShows("HOSTFEATURE: taken for the guest.")) << session.Log();

   EXPECT_EQ(session.AskAndWaitForExit(std::to_string(OP_SUSPEND) + " 00000000\n"), 0);
   std::string state = StateFile(dir);
   ASSERT_NE(state, "") << session.Log();
   Suspended s = ReadState(state, {HOSTFEATURE_NAME});
   EXPECT_EQ(s.version, 12u);
   EXPECT_EQ(s.has, std::vector<bool>{true});
}

}  // namespace
