/*
 * toviRemoteSession_test.cpp --
 *
 *    The client library against the proxy program, two real processes:
 *    this test is the client (the library linked in), toviProxy serves,
 *    and the implementation double stands in for the automation library
 *    on both sides, answering from the same stub script. A session run
 *    remotely gives every call's result and out values that the same
 *    session gives locally; the passcode, events, hang-ups in both
 *    directions, a second client, a bus daemon as the peer and the
 *    address limits.
 */

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/tovi/iLib.h"
#include "lib/tovi/toviDoubleTest.h"
#include "lib/tovi/toviInt.h"
#include "lib/tovi/toviRpc.h"
#include "testsupport/logCapture.h"
#include "thread/vthread.h"
#include "toviRemote/toviRemoteTest.h"

namespace {

constexpr char kPasscode[] = "rem0te pass";

std::string
Hex(const std::string &text)
{
   std::vector<char> digits(text.size() * 2 + 1);
   TOVIUtilStringToHex(text.c_str(), digits.data());
   return digits.data();
}

std::string
Monitor(const std::string &command)
{
   return "qRcmd," + Hex(command);
}

std::string
Output(const std::string &text)
{
   return Hex(text) + "OK";
}

/* The event every fetch gets: a body of 5000 characters, longer than crosses. */
const std::string kLongBody = std::string(4990, 'a') + "0123456789";

StubScript
SessionScript()
{
   std::string all;
   for (int i = 0; i < 16; i++) {
      all += i == 8 ? "00104000" : "01000000";
   }
   return {
      {Monitor("position"), Output("100:401000")},
      {Monitor("int-pid 42"), "OK"},
      {"c", "VNonEventReady;"},
      {"qNoCmd;", "VEvent;100;401000:" + kLongBody},
      {"qIntr;", "OK"},
      {"Z1,401000,1", "OK"},
      {"z1,401000,1", "OK"},
      {"Z2,500000,4", "OK"},
      {"z2,500000,4", "OK"},
      {"m401000,1fe", std::string(510 * 2, 'a')},
      {"m4011fe,2", "cdcd"},
      {"p08", "00104000"},
      {"g", all},
      {Monitor("int-fprocinfo"), Output("0000002a,app.exe")},
      {Monitor("int-nprocinfo"), Output("l")},
      {Monitor("int-highuseraddr"), Output("7ffeffff")},
      {Monitor("int-ldrbrkaddr"), Output("77f01234")},
      {Monitor("thread-info 7"), Output("2147348480:401000")},
      {Monitor("int-tid 7"), "OK"},
      {Monitor("int-invalidate-pid"), "OK"},
      {"D", "OK"},
   };
}

/* A recording with two checkpoints and two events after the later one, for reverse execution. */
StubScript
ReverseScript()
{
   return {
      {Monitor("int-pid 42"), "OK"},
      {Monitor("int-pid"), Output("42")},
      {Monitor("int-guestinfo"), Output("guest")},
      {"c", "VNonEvent;"},
      {"!snapshot", "-1 rec1 s1 10 4000a0"},
      {"!snapshot", "0 cp s1 100 400640"},
      {"!event", "120 400780 0102"},
      {"!event", "140 4008c0 0304"},
   };
}

std::string
Line(const char *call, int result, const std::string &outs = "")
{
   return std::string(call) + " -> " + std::to_string(result) + (outs.empty() ? "" : " " + outs);
}

std::string
U64(uint64_t v)
{
   char text[32];
   snprintf(text, sizeof text, "%" PRIx64, v);
   return text;
}

/*
 * Every forwarded call once, in an order the scripted stub serves: one
 * line per call with its result and out values. The event's text is
 * given back separately, since only 4096 characters cross.
 */
std::vector<std::string>
RunSession(std::string *eventText)
{
   std::vector<std::string> lines;
   int64_t err = -1;
   /* Initialised already (locally by the caller, remotely by the proxy for its client). */
   lines.push_back(Line("Init", TOVI_Init(0, nullptr)));
   int r = TOVI_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, &err);
   lines.push_back(Line("PrepareToDebug", r, std::to_string(err)));
   uint32_t pid = 0;
   char name[32] = "untouched";
   r = TOVI_GetProcInfo(1, &pid, name, sizeof name);
   lines.push_back(Line("GetProcInfo first", r, std::to_string(pid) + " " + name));
   r = TOVI_GetProcInfo(0, &pid, name, 4);
   lines.push_back(Line("GetProcInfo next", r, std::to_string(pid) + " " + name));
   r = TOVI_GetProcInfo(1, &pid, name, 4);
   lines.push_back(Line("GetProcInfo cut", r, std::to_string(pid) + " " + name));
   uint64_t value = 0;
   r = TOVI_GetHighestUserAddress(&value);
   lines.push_back(Line("GetHighestUserAddress", r, U64(value)));
   lines.push_back(Line("SetBreakpoint", TOVI_SetBreakpoint(0x401000)));
   lines.push_back(Line("StartDebugging", TOVI_StartDebugging(42, nullptr, 1)));
   lines.push_back(Line("AttachToProcess", TOVI_AttachToProcess(42, 1)));
   r = TOVI_GetLoaderBreakpointXIP(&value);
   lines.push_back(Line("GetLoaderBreakpointXIP", r, U64(value)));
   lines.push_back(Line("SetWatchpoint", TOVI_SetWatchpoint(0x500000, 4)));
   r = TOVI_ReadRegister(8, &value);
   lines.push_back(Line("ReadRegister", r, U64(value)));
   uint64_t regs[16] = {};
   r = TOVI_ReadAllRegisters(regs, nullptr);
   lines.push_back(Line("ReadAllRegisters", r, U64(regs[0]) + " " + U64(regs[8])));
   std::vector<uint8_t> memory(600, 0);
   uint32_t got = 0;
   r = TOVI_ReadMemory(1, 0x401000, 512, memory.data(), &got);
   lines.push_back(Line("ReadMemory", r,
                        std::to_string(got) + " " + U64(memory[0]) + " " + U64(memory[511]) +
                           " " + U64(memory[512])));
   uint64_t base = 0;
   uint64_t start = 0;
   r = TOVI_GetThreadInfo(7, &base, &start);
   lines.push_back(Line("GetThreadInfo", r, U64(base) + " " + U64(start)));
   lines.push_back(Line("SetTid", TOVI_SetTid(7)));
   lines.push_back(Line("SnapshotTake", TOVI_SnapshotTake("snap", nullptr)));
   lines.push_back(Line("ClearWatchpoint", TOVI_ClearWatchpoint(0x500000, 4)));
   lines.push_back(Line("ClearBreakpoint", TOVI_ClearBreakpoint(0x401000)));
   lines.push_back(Line("ClearAllBreakpoints", TOVI_ClearAllBreakpoints()));
   lines.push_back(Line("ClearAllWatchpoints", TOVI_ClearAllWatchpoints()));
   lines.push_back(Line("GetExecutionDirection", TOVI_GetExecutionDirection()));
   lines.push_back(Line("SetExecutionDirection", TOVI_SetExecutionDirection(1)));
   lines.push_back(Line("AfterLoaderException", TOVI_AfterLoaderException(1)));
   lines.push_back(Line("ExecStep", TOVI_ExecStep(0)));
   lines.push_back(Line("Interrupt", TOVI_Interrupt(0)));
   lines.push_back(Line("ExecContinue", TOVI_ExecContinue(0)));
   char *text = nullptr;
   size_t length = 0;
   int direction = -1;
   r = TOVI_GetNextRawEvent(&text, &length, &direction, 30000);
   lines.push_back(Line("GetNextRawEvent", r, std::to_string(direction)));
   if (r == TOVI_SUCCESS) {
      *eventText = std::string(text, length);
      lines.push_back(Line("FreeRawEvent", TOVI_FreeRawEvent(text, length)));
   }
   lines.push_back(Line("IgnoreProcess", TOVI_IgnoreProcess()));
   lines.push_back(Line("Detach", TOVI_Detach()));
   lines.push_back(Line("Kill", TOVI_Kill()));
   lines.push_back(Line("Cancel", TOVI_Cancel()));
   lines.push_back(Line("WriteMemory", TOVI_WriteMemory(0x401000, 1, "x")));
   lines.push_back(Line("Terminate", TOVI_Terminate()));
   return lines;
}

class RemoteSession : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      UserSync_Init();
      ASSERT_NO_FATAL_FAILURE(dbl_.Install());
      mkdir(dbl_.root->path("home").c_str(), 0700);
      setenv("HOME", dbl_.root->path("home").c_str(), 1);
   }
   static void TearDownTestSuite()
   {
      unsetenv("RUX_IMPL_DOUBLE_SCRIPT");
      unsetenv("RUX_IMPL_DOUBLE_TRACE");
      dbl_.Remove();
   }
   void TearDown() override
   {
      unsetenv("RUX_IMPL_DOUBLE_HOLD_REPLAY");
      TOVIStub_Disconnect();
      proxy_.reset();
      TOVI_Terminate();
      dbl_.reset();
   }

   /* The proxy with the script, listening on a free port (port_). */
   void StartProxy(const StubScript &script)
   {
      std::string file = dbl_.root->path("script");
      ASSERT_TRUE(TestSupport_WriteFile(file, ScriptFileText(script)));
      trace_ = dbl_.root->path("proxy-trace");
      unlink(trace_.c_str());
      setenv("RUX_IMPL_DOUBLE_SCRIPT", file.c_str(), 1);
      setenv("RUX_IMPL_DOUBLE_TRACE", trace_.c_str(), 1);
      port_ = FreeLoopbackPort();
      ASSERT_GT(port_, 0);
      proxy_ = StartListeningProxy(port_, kPasscode);
      ASSERT_NE(proxy_->text.find("Connection was closed."), std::string::npos) << proxy_->text;
   }
   void ScriptLocally(const StubScript &script)
   {
      for (const auto &line : script) {
         dbl_.script(line.first.c_str(), line.second.c_str());
      }
   }
   std::string ProxyTrace() { return TestSupport_ReadFile(trace_); }
   /* Counts of a text in the proxy's trace. */
   size_t InProxyTrace(const std::string &what)
   {
      std::string trace = ProxyTrace();
      size_t n = 0;
      for (size_t at = trace.find(what); at != std::string::npos; at = trace.find(what, at + 1)) {
         n++;
      }
      return n;
   }
   /* Waits (60 s at most) until the proxy's trace holds what. */
   bool WaitForProxyTrace(const std::string &what)
   {
      return TestSupport_WaitUntil([&] { return ProxyTrace().find(what) != std::string::npos; });
   }

   static ToviDouble dbl_;
   std::unique_ptr<Terminal> proxy_;
   int port_ = 0;
   std::string trace_;
};

ToviDouble RemoteSession::dbl_;

TEST_F(RemoteSession, EveryCallGivesWhatItGivesLocally)
{
   StubScript script = SessionScript();
   ScriptLocally(script);
   ASSERT_EQ(TOVI_Init(0, nullptr), TOVI_SUCCESS);
   free(dbl_.trace());
   std::string localEvent;
   std::vector<std::string> local = RunSession(&localEvent);
   std::string localTrace = dbl_.Trace();
   EXPECT_EQ(localEvent, kLongBody);

   ASSERT_NO_FATAL_FAILURE(StartProxy(script));
   ASSERT_EQ(TOVIStub_Connect("127.0.0.1", static_cast<uint32_t>(port_), kPasscode),
             TOVI_SUCCESS);
   ASSERT_TRUE(TOVIStub_IsConnected());
   std::string remoteEvent;
   std::vector<std::string> remote = RunSession(&remoteEvent);
   ASSERT_EQ(remote.size(), local.size());
   for (size_t i = 0; i < local.size(); i++) {
      EXPECT_EQ(remote[i], local[i]);
   }
   /* The event text crosses cut to 4096 characters. */
   EXPECT_EQ(remoteEvent, kLongBody.substr(0, 4096));
   /*
    * The proxy's double saw the same automation calls and stub commands
    * (the remote Terminate is answered before it runs: waited for).
    */
   EXPECT_TRUE(WaitForProxyTrace(localTrace)) << ProxyTrace() << "\n--\n" << localTrace;
   EXPECT_EQ(local.front(), "Init -> 26");
   EXPECT_EQ(local[1], "PrepareToDebug -> 0 0");
   EXPECT_EQ(local.back(), "Terminate -> 0");

   /* A name buffer larger than the calls allow is refused before anything is sent. */
   size_t before = InProxyTrace(Monitor("int-fprocinfo"));
   uint32_t pid = 0;
   char name[261];
   EXPECT_EQ(TOVI_GetProcInfo(1, &pid, name, sizeof name), TOVI_INVALID_ARGUMENT);
   EXPECT_EQ(InProxyTrace(Monitor("int-fprocinfo")), before);
}

TEST_F(RemoteSession, AWrongPasscodeLeavesTheCallsLocal)
{
   ASSERT_NO_FATAL_FAILURE(StartProxy(SessionScript()));
   LogCapture log;
   EXPECT_EQ(TOVIStub_Connect("127.0.0.1", static_cast<uint32_t>(port_), "wrong"),
             TOVI_REMOTE_AUTH_FAILED);
   EXPECT_FALSE(TOVIStub_IsConnected());
   EXPECT_TRUE(log.Has("The Authenticate RPC did not succeed.\n"));
   EXPECT_TRUE(log.Has("Unable to authenticate connection to the proxy.\n"));
   /* Local, and the local library is not initialised. */
   EXPECT_EQ(TOVI_Cancel(), TOVI_NOT_INITIALIZED);
   EXPECT_EQ(TOVIStub_Connect("127.0.0.1", static_cast<uint32_t>(port_), nullptr),
             TOVI_INVALID_ARGUMENT);
   EXPECT_EQ(TOVIStub_Connect("127.0.0.1", static_cast<uint32_t>(port_), ""),
             TOVI_INVALID_ARGUMENT);
   /* The right one on a new connection: the proxy's library was initialised for it. */
   EXPECT_EQ(TOVIStub_Connect("127.0.0.1", static_cast<uint32_t>(port_), kPasscode),
             TOVI_SUCCESS);
   EXPECT_EQ(TOVI_Init(0, nullptr), TOVI_UNEXPECTED_STATE);
   EXPECT_EQ(TOVI_Cancel(), TOVI_SUCCESS);
   EXPECT_EQ(log.Has("Sending request for RPC 'Cancel'.\n"), true);
}

TEST_F(RemoteSession, TheControlApiConnectsThroughTheStub)
{
   ASSERT_NO_FATAL_FAILURE(StartProxy(SessionScript()));
   EXPECT_EQ(ILib_Connect("127.0.0.1", port_, 0, "wrong"), 0);
   EXPECT_FALSE(TOVIStub_IsConnected());
   EXPECT_EQ(ILib_Connect("127.0.0.1", port_, 0, kPasscode), 1);
   EXPECT_TRUE(TOVIStub_IsConnected());
   EXPECT_EQ(ILib_Disconnect(), 1);
   EXPECT_FALSE(TOVIStub_IsConnected());
}

TEST_F(RemoteSession, EventsWaitForTheirLatch)
{
   ASSERT_NO_FATAL_FAILURE(StartProxy(SessionScript()));
   /* Only the port's low 16 bits count. */
   ASSERT_EQ(TOVIStub_Connect("127.0.0.1", static_cast<uint32_t>(port_) | 0x10000u, kPasscode),
             TOVI_SUCCESS);
   int64_t err = -1;
   ASSERT_EQ(TOVI_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, &err),
             TOVI_SUCCESS);
   ASSERT_EQ(TOVI_StartDebugging(42, nullptr, 1), TOVI_SUCCESS);
   char *text = nullptr;
   size_t length = 0;
   /* No EventAvailable yet: 8 at once, nothing asked of the proxy. */
   EXPECT_EQ(TOVI_GetNextRawEvent(&text, &length, nullptr, 0), TOVI_NO_EVENT);
   EXPECT_EQ(InProxyTrace("qNoCmd;"), 0u) << ProxyTrace();
   /* Two continues, two EventAvailable calls, one latch: one GetEvent. */
   ASSERT_EQ(TOVI_ExecContinue(0), TOVI_SUCCESS);
   ASSERT_EQ(TOVI_Interrupt(0), TOVI_SUCCESS);
   ASSERT_EQ(TOVI_ExecContinue(0), TOVI_SUCCESS);
   ASSERT_EQ(TOVI_GetNextRawEvent(&text, &length, nullptr, 30000), TOVI_SUCCESS);
   EXPECT_EQ(length, 4096u);
   EXPECT_EQ(strlen(text), 4096u);
   TOVI_FreeRawEvent(text, length);
   EXPECT_EQ(TOVI_GetNextRawEvent(&text, &length, nullptr, 0), TOVI_NO_EVENT);
   EXPECT_EQ(InProxyTrace("qNoCmd;"), 1u);
}

TEST_F(RemoteSession, TextsThatAreNotUtf8AreRefusedNotSent)
{
   /* A process name in a one-byte code page, as a guest may report it. */
   StubScript script = SessionScript();
   script.push_back({Monitor("int-fprocinfo"), Output("0000002a,caf\xe9.exe")});
   ASSERT_NO_FATAL_FAILURE(StartProxy(script));
   ASSERT_EQ(TOVIStub_Connect("127.0.0.1", static_cast<uint32_t>(port_), kPasscode),
             TOVI_SUCCESS);
   int64_t err = -1;
   ASSERT_EQ(TOVI_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, &err),
             TOVI_SUCCESS);
   uint32_t pid = 7;
   char name[64] = "kept";
   EXPECT_EQ(TOVI_GetProcInfo(1, &pid, name, sizeof name), TOVI_REMOTE_CALL_FAILED);
   EXPECT_EQ(pid, 7u);
   EXPECT_STREQ(name, "kept");
   EXPECT_EQ(TOVI_SnapshotTake("caf\xe9", nullptr), TOVI_REMOTE_CALL_FAILED);
   /* Both ends are still there. */
   EXPECT_TRUE(TOVIStub_IsConnected());
   EXPECT_EQ(TOVI_GetExecutionDirection(), 1);
   EXPECT_EQ(TOVI_GetProcInfo(0, &pid, name, sizeof name), TOVI_END_OF_PROCESS_LIST);
}

std::atomic<int> lostCalls{0};

void
CountLost()
{
   lostCalls++;
}

TEST_F(RemoteSession, TheProxyGoingAwayIsALostConnection)
{
   /* The guest never pauses: a prepare waits in the proxy. */
   StubScript script = {{Monitor("position"), Output("E00")}};
   ASSERT_NO_FATAL_FAILURE(StartProxy(script));
   TOVICallbacks callbacks{};
   callbacks.lostQorConnection = CountLost;
   lostCalls = 0;
   ASSERT_EQ(TOVI_Init(0, &callbacks), TOVI_SUCCESS);
   ASSERT_EQ(TOVI_Terminate(), TOVI_SUCCESS);
   /* The handlers reach the table of the last local initialisation: keep it. */
   TOVIChannelGet().callbacks = callbacks;
   ASSERT_EQ(TOVIStub_Connect("127.0.0.1", static_cast<uint32_t>(port_), kPasscode),
             TOVI_SUCCESS);
   LogCapture log;
   std::thread killer([this] {
      WaitForProxyTrace(Monitor("position"));
      kill(proxy_->pid, SIGKILL);
   });
   int64_t err = -1;
   EXPECT_EQ(TOVI_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, &err),
             TOVI_REMOTE_CALL_FAILED);
   killer.join();
   EXPECT_TRUE(log.Has("The connection was lost while waiting for a reply.\n"));
   TestSupport_WaitUntil([&] { return lostCalls.load() != 0; });
   EXPECT_EQ(lostCalls.load(), 1);
   EXPECT_FALSE(TOVIStub_IsConnected());
   /* Local again, where nothing is initialised. */
   EXPECT_EQ(TOVI_Cancel(), TOVI_NOT_INITIALIZED);
   TOVIChannelGet().callbacks = TOVICallbacks{};
}

/* Whether a thread of this process sleeps (state S in its stat line). */
bool
ThreadSleeps(pid_t tid)
{
   std::string stat = TestSupport_ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
   size_t close = stat.rfind(')');
   return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

/* A client waiting for the next event hears that the proxy went away instead of waiting on. */
TEST_F(RemoteSession, AnEventWaitEndsWhenTheProxyGoesAway)
{
   ASSERT_NO_FATAL_FAILURE(StartProxy(SessionScript()));
   ASSERT_EQ(TOVIStub_Connect("127.0.0.1", static_cast<uint32_t>(port_), kPasscode),
             TOVI_SUCCESS);
   int64_t err = -1;
   ASSERT_EQ(TOVI_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, &err),
             TOVI_SUCCESS);
   ASSERT_EQ(TOVI_StartDebugging(42, nullptr, 1), TOVI_SUCCESS);
   /* The test log opens before the waiting thread starts (it logs when it wakes). */
   LogCapture log;
   std::atomic<pid_t> waiter{0};
   std::atomic<int> result{-1};
   std::thread wait([&] {
      waiter = gettid();
      char *text = nullptr;
      size_t length = 0;
      result = TOVI_GetNextRawEvent(&text, &length, nullptr, -1);
   });
   /* The call blocks on nothing before the event latch. */
   TestSupport_WaitUntil([&] { return waiter.load() != 0 && ThreadSleeps(waiter.load()); });
   kill(proxy_->pid, SIGKILL);
   TestSupport_WaitUntil([&] { return result.load() != -1; });
   if (result.load() == -1) {
      wait.detach();   /* blocked for good: the process's end takes it */
      FAIL() << "the wait did not end";
   }
   wait.join();
   EXPECT_EQ(result.load(), TOVI_REMOTE_CALL_FAILED);
   EXPECT_TRUE(log.Has("The connection to the proxy was lost while waiting for an event.\n"));
   EXPECT_FALSE(TOVIStub_IsConnected());
}

TEST_F(RemoteSession, TheClientGoingAwayCancelsItsSession)
{
   ASSERT_NO_FATAL_FAILURE(StartProxy(SessionScript()));
   std::string out = dbl_.root->path("client.out");
   /* Its standard input is /dev/null: it ends once it prepared the session. */
   int status = TestSupport_RunToFile(
      {TOVI_REMOTE_CLIENT, TOVI_DLL, std::to_string(port_), kPasscode}, out);
   EXPECT_EQ(status, 0);
   EXPECT_EQ(TestSupport_ReadFile(out), "local 0\nconnect 0\ninit 26\nprepare 0\n");
   ASSERT_TRUE(WaitForProxyTrace("RuxVM_PowerOff")) << ProxyTrace();
   EXPECT_TRUE(proxy_->ReadUntil("Accepted a new connection.\r\nConnection was closed.\r\n", 60))
      << proxy_->text;
   size_t opened = ProxyTrace().find("RuxVM_BeginReplay");
   EXPECT_NE(opened, std::string::npos);
   EXPECT_GT(ProxyTrace().find("RuxVM_PowerOff"), opened);
}

TEST_F(RemoteSession, ASecondClientReplacesTheFirst)
{
   ASSERT_NO_FATAL_FAILURE(StartProxy(SessionScript()));
   Terminal first({TOVI_REMOTE_CLIENT, TOVI_DLL, std::to_string(port_), kPasscode});
   ASSERT_TRUE(first.ReadUntil("prepare 0", 60)) << first.text;
   proxy_->text.clear();
   ASSERT_EQ(TOVIStub_Connect("127.0.0.1", static_cast<uint32_t>(port_), kPasscode),
             TOVI_SUCCESS);
   /* The first client's connection is closed once the second has logged in. */
   EXPECT_TRUE(proxy_->ReadUntil("Accepted a new connection.\r\nConnection was closed.\r\n", 60))
      << proxy_->text;
   /* The first client sees its proxy go; the library was initialised afresh for the second. */
   EXPECT_TRUE(first.ReadUntil("lost", 60)) << first.text;
   EXPECT_EQ(TOVI_Cancel(), TOVI_SUCCESS);
   EXPECT_EQ(TOVI_GetExecutionDirection(), 1);
}

TEST_F(RemoteSession, ABusDaemonIsNoProxy)
{
   std::string config = dbl_.root->path("bus.conf");
   ASSERT_TRUE(TestSupport_WriteFile(
      config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type>\n"
              "<listen>tcp:host=127.0.0.1,bind=127.0.0.1,port=0</listen>\n"
              "<auth>ANONYMOUS</auth><allow_anonymous/>\n"
              "<policy context=\"default\"><allow send_destination=\"*\"/>"
              "<allow own=\"*\"/></policy></busconfig>\n"));
   Terminal daemon({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork",
                    "--print-address=1", "--nopidfile"});
   ASSERT_TRUE(daemon.ReadUntil(",guid=", 60)) << daemon.text;
   size_t at = daemon.text.find("port=");
   ASSERT_NE(at, std::string::npos);
   int port = atoi(daemon.text.c_str() + at + 5);
   ASSERT_GT(port, 0);
   EXPECT_EQ(TOVIStub_Connect("127.0.0.1", static_cast<uint32_t>(port), kPasscode),
             TOVI_REMOTE_CALL_FAILED);
   EXPECT_FALSE(TOVIStub_IsConnected());
   EXPECT_EQ(TOVI_Cancel(), TOVI_NOT_INITIALIZED);
}

/* What the client's callbacks saw, from the threads they ran on. */
struct Seen {
   std::mutex lock;
   std::vector<std::string> calls;
   std::atomic<int> inside{0};
   std::atomic<int> mostInside{0};
};
Seen *seen;

void
Record(const std::string &what)
{
   std::lock_guard<std::mutex> guard(seen->lock);
   seen->calls.push_back(what);
}

void
SeenEventDiscovered(TOVIRawEvent *event)
{
   int now = ++seen->inside;
   if (now > seen->mostInside.load()) {
      seen->mostInside = now;
   }
   /* A forwarded call from the handler thread, while the other one may arrive. */
   int direction = TOVI_GetExecutionDirection();
   Record(std::string("eventDiscovered ") + event->text + " " + std::to_string(event->length) +
          " on " + VThread_GetCurrentName() + " direction " + std::to_string(direction));
   seen->inside--;
}

bool
SeenLikelyToBreak(TOVIRawEvent *event)
{
   Record(std::string("likelyToBreak ") + event->text);
   return false;
}

TEST_F(RemoteSession, TheClientsHandlersReachItsCallbacks)
{
   Terminal fake(std::string(GIO_PROXY));
   ASSERT_TRUE(fake.ReadUntil("\r\n", 60)) << fake.text;
   size_t at = fake.text.find("port=");
   ASSERT_NE(at, std::string::npos) << fake.text;
   int port = atoi(fake.text.c_str() + at + 5);
   Seen record;
   seen = &record;
   TOVICallbacks callbacks{};
   callbacks.attach = [](int error, TOVIRawEvent *event, void *data) {
      Record("attach " + std::to_string(error) + " " + event->text + " " +
             static_cast<const char *>(data));
   };
   callbacks.attachClientData = const_cast<char *>("data");
   callbacks.status = [](int a, int b, int c) {
      Record("status " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
   };
   callbacks.guestGoingLive = [] { Record("guestGoingLive"); };
   callbacks.driverIncompatible = [] { Record("driverIncompatible"); };
   callbacks.likelyToBreak = SeenLikelyToBreak;
   callbacks.eventDiscovered = SeenEventDiscovered;
   TOVIChannelGet().callbacks = callbacks;
   ASSERT_EQ(TOVIStub_Connect("127.0.0.1", static_cast<uint32_t>(port), "any"), TOVI_SUCCESS);
   ASSERT_TRUE(fake.ReadUntil("done", 60)) << fake.text;
   for (const char *line : {"EventDiscovered (0,)", "LikelyToBreak (0x01,)",
                            "LikelyToBreak (0x00,)"}) {
      EXPECT_NE(fake.text.find(line), std::string::npos) << line << "\n" << fake.text;
   }
   /* The verdict of a text too long to cross is TRUE without the callback. */
   std::vector<std::string> calls;
   {
      std::lock_guard<std::mutex> guard(record.lock);
      calls = record.calls;
   }
   std::sort(calls.begin(), calls.end());
   EXPECT_EQ(calls, (std::vector<std::string>{
                       "attach 5 attached data", "driverIncompatible",
                       "eventDiscovered first 6 on toviRPCHandlerThread direction 1",
                       "eventDiscovered second 7 on toviRPCHandlerThread direction 1",
                       "guestGoingLive", "likelyToBreak crosses", "status 0 7 0"}));
   EXPECT_EQ(record.mostInside.load(), 1);

   /* A call the peer never answers ends at the time limit. */
   LogCapture log;
   TOVIRpcSetTimeLimit(300);
   EXPECT_EQ(TOVI_Init(0, nullptr), TOVI_REMOTE_CALL_FAILED);
   TOVIRpcSetTimeLimit(0);
   /* Whichever notices first: the wait's own count, or libdbus's timer with the same limit. */
   EXPECT_TRUE(log.Has("Unable to get reply due to RPC timeout.\n") ||
               log.Has("Reply is DBus Error: org.freedesktop.DBus.Error.NoReply\n"));
   EXPECT_TRUE(TOVIStub_IsConnected());
   TOVIStub_Disconnect();
   TOVIChannelGet().callbacks = TOVICallbacks{};
   seen = nullptr;
}

/* The client's callbacks as a reverse execution in the proxy calls them. */
std::mutex reverseSeenLock;
std::vector<std::string> reverseSeen;

void
ReverseRecord(const std::string &what)
{
   std::lock_guard<std::mutex> guard(reverseSeenLock);
   reverseSeen.push_back(what);
}

/*
 * Reverse execution runs in the proxy over its recording's checkpoints:
 * each event of the discovery reaches the client's eventDiscovered, the
 * client's likelyToBreak decides about the nearest one (FALSE: the guest
 * is not moved), and the client receives that event.
 */
TEST_F(RemoteSession, ReverseExecutionDrivesTheClientsCallbacks)
{
   StubScript script = ReverseScript();
   ASSERT_NO_FATAL_FAILURE(StartProxy(script));
   reverseSeen.clear();
   TOVICallbacks callbacks{};
   callbacks.likelyToBreak = [](TOVIRawEvent *event) {
      ReverseRecord(std::string("likelyToBreak ") + event->text);
      return false;
   };
   callbacks.eventDiscovered = [](TOVIRawEvent *event) {
      ReverseRecord(std::string("eventDiscovered ") + event->text);
   };
   TOVIChannelGet().callbacks = callbacks;
   ASSERT_EQ(TOVIStub_Connect("127.0.0.1", static_cast<uint32_t>(port_), kPasscode),
             TOVI_SUCCESS);
   int64_t err = -1;
   ASSERT_EQ(TOVI_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, &err), TOVI_SUCCESS);
   ASSERT_EQ(TOVI_StartDebugging(42, nullptr, 1), TOVI_SUCCESS);
   auto next = [](std::string *body) {
      char *text = nullptr;
      size_t length = 0;
      int direction = -1;
      int result = TOVI_GetNextRawEvent(&text, &length, &direction, -1);
      if (result == TOVI_SUCCESS) {
         *body = std::string(text, length) + " direction " + std::to_string(direction);
         TOVI_FreeRawEvent(text, length);
      }
      return result;
   };
   /* Forwards over both events, then backwards: the one before the last. */
   std::string body;
   for (const char *expected : {"0102 direction 1", "0304 direction 1"}) {
      ASSERT_EQ(TOVI_ExecContinue(0), TOVI_SUCCESS);
      ASSERT_EQ(next(&body), TOVI_SUCCESS);
      EXPECT_EQ(body, expected);
   }
   ASSERT_EQ(TOVI_SetExecutionDirection(TOVI_DIRECTION_REVERSE), TOVI_SUCCESS);
   ASSERT_EQ(TOVI_ExecContinue(0), TOVI_SUCCESS);
   ASSERT_EQ(next(&body), TOVI_SUCCESS);
   EXPECT_EQ(body, "0102 direction 0");
   {
      std::lock_guard<std::mutex> guard(reverseSeenLock);
      EXPECT_EQ(reverseSeen, (std::vector<std::string>{"eventDiscovered 0102",
                                                        "likelyToBreak 0102"}));
   }
   /* The proxy's replay was reverted once, to the checkpoint before the client. */
   EXPECT_EQ(InProxyTrace("RuxVM_BeginReplay 0x7200 '-s vassert.enabled=FALSE' at 'cp'"), 1u)
      << ProxyTrace();
   TOVIStub_Disconnect();
   TOVIChannelGet().callbacks = TOVICallbacks{};
}

/* The client's eventDiscovered holds the proxy's reverse execution until released. */
struct HeldDiscovery {
   std::mutex lock;
   std::condition_variable cv;
   bool discovering = false;
   bool released = false;
};
HeldDiscovery *heldDiscovery = nullptr;

/*
 * Runs longCall on a thread of the client (the debugger's), waits until
 * started() says it is held in the proxy, then calls the proxy from
 * another thread of the client: that call must be answered (within 30 s)
 * while the long one is still held; release() then lets it end. The
 * answered call's result, or -1000 when it was not answered in time.
 */
int
AnsweredWhileHeld(const std::function<void()> &longCall, const std::function<bool()> &started,
                  const std::function<void()> &release)
{
   std::thread debugger(longCall);
   int result = -1000;
   if (started()) {
      std::mutex lock;
      std::condition_variable cv;
      bool answered = false;
      int answer = 0;
      std::thread other([&] {
         int direction = TOVI_GetExecutionDirection();
         std::lock_guard<std::mutex> hold(lock);
         answer = direction;
         answered = true;
         cv.notify_all();
      });
      {
         std::unique_lock<std::mutex> hold(lock);
         if (cv.wait_for(hold, std::chrono::seconds(30), [&] { return answered; })) {
            result = answer;
         }
      }
      release();
      other.join();
   } else {
      release();
   }
   debugger.join();
   return result;
}

/*
 * A continue that runs the replay for long in the proxy leaves the proxy
 * answering another thread of the same client: a reverse continue (its
 * discovery waits for the client's eventDiscovered, on the client's
 * handler thread) and the forward continue after it, which first replays
 * the guest back to the client's position (held in the replay).
 */
TEST_F(RemoteSession, ALongContinueLeavesTheProxyAnsweringOtherCalls)
{
   StubScript script = ReverseScript();
   std::string holdFile = dbl_.root->path("hold-replay");
   setenv("RUX_IMPL_DOUBLE_HOLD_REPLAY", holdFile.c_str(), 1);
   ASSERT_NO_FATAL_FAILURE(StartProxy(script));
   HeldDiscovery held;
   heldDiscovery = &held;
   TOVICallbacks callbacks{};
   callbacks.likelyToBreak = [](TOVIRawEvent *) { return false; };
   callbacks.eventDiscovered = [](TOVIRawEvent *) {
      HeldDiscovery *h = heldDiscovery;
      std::unique_lock<std::mutex> hold(h->lock);
      h->discovering = true;
      h->cv.notify_all();
      h->cv.wait_for(hold, std::chrono::seconds(120), [h] { return h->released; });
   };
   TOVIChannelGet().callbacks = callbacks;
   ASSERT_EQ(TOVIStub_Connect("127.0.0.1", static_cast<uint32_t>(port_), kPasscode),
             TOVI_SUCCESS);
   int64_t err = -1;
   ASSERT_EQ(TOVI_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, &err), TOVI_SUCCESS);
   ASSERT_EQ(TOVI_StartDebugging(42, nullptr, 1), TOVI_SUCCESS);
   auto next = [](std::string *body) {
      char *text = nullptr;
      size_t length = 0;
      int direction = -1;
      int result = TOVI_GetNextRawEvent(&text, &length, &direction, 60000);
      if (result == TOVI_SUCCESS) {
         *body = std::string(text, length) + " direction " + std::to_string(direction);
         TOVI_FreeRawEvent(text, length);
      }
      return result;
   };
   std::string body;
   for (int i = 0; i < 2; i++) {
      ASSERT_EQ(TOVI_ExecContinue(0), TOVI_SUCCESS);
      ASSERT_EQ(next(&body), TOVI_SUCCESS);
   }

   int continued = -1, eventResult = -1;
   std::string event;
   auto continueAndWait = [&] {
      continued = TOVI_ExecContinue(0);
      eventResult = continued == TOVI_SUCCESS ? next(&event) : -1;
   };
   ASSERT_EQ(TOVI_SetExecutionDirection(TOVI_DIRECTION_REVERSE), TOVI_SUCCESS);
   int answer = AnsweredWhileHeld(
      continueAndWait,
      [&] {
         std::unique_lock<std::mutex> hold(held.lock);
         return held.cv.wait_for(hold, std::chrono::seconds(60), [&] { return held.discovering; });
      },
      [&] {
         {
            std::lock_guard<std::mutex> hold(held.lock);
            held.released = true;
         }
         held.cv.notify_all();
      });
   EXPECT_EQ(answer, TOVI_DIRECTION_REVERSE) << "held behind the reverse continue";
   EXPECT_EQ(continued, TOVI_SUCCESS);
   EXPECT_EQ(eventResult, TOVI_SUCCESS);
   EXPECT_EQ(event, "0102 direction 0");

   /* Forwards again: the guest, left at the later event, is replayed back first. */
   ASSERT_EQ(TOVI_SetExecutionDirection(TOVI_DIRECTION_FORWARD), TOVI_SUCCESS);
   ASSERT_TRUE(TestSupport_WriteFile(holdFile, ""));
   answer = AnsweredWhileHeld(
      [&] { continued = TOVI_ExecContinue(0); },
      [&] {
         return TestSupport_WaitUntil(
            [&] { return access((holdFile + ".waiting").c_str(), F_OK) == 0; });
      },
      [&] { unlink(holdFile.c_str()); });
   EXPECT_EQ(answer, TOVI_DIRECTION_FORWARD) << "held behind the forward continue";
   EXPECT_EQ(continued, TOVI_SUCCESS);
   unlink(holdFile.c_str());
   unsetenv("RUX_IMPL_DOUBLE_HOLD_REPLAY");
   heldDiscovery = nullptr;
   TOVIStub_Disconnect();
   TOVIChannelGet().callbacks = TOVICallbacks{};
}

TEST(RemoteAddress, HostAndPortLimits)
{
   struct Case {
      const char *host;
      uint32_t port;
      const char *address;
   } cases[] = {
      {nullptr, 0, "tcp:host=localhost,port=9932"},
      {"", 0, "tcp:host=,port=9932"},
      {"127.0.0.1", 65536, "tcp:host=127.0.0.1,port=9932"},
      {"127.0.0.1", 65537, "tcp:host=127.0.0.1,port=1"},
      {"h", 4000, "tcp:host=h,port=4000"},
   };
   for (const Case &c : cases) {
      int result = -1;
      char *address = TOVIRemHost_MakeAddress(c.host, c.port, &result);
      ASSERT_NE(address, nullptr);
      EXPECT_STREQ(address, c.address);
      EXPECT_EQ(result, TOVI_SUCCESS);
      free(address);
   }
   std::string host(999, 'h');
   int result = -1;
   char *address = TOVIRemHost_MakeAddress(host.c_str(), 1, &result);
   ASSERT_NE(address, nullptr);
   EXPECT_EQ(std::string(address), "tcp:host=" + host + ",port=1");
   free(address);
   host += 'h';
   EXPECT_EQ(TOVIRemHost_MakeAddress(host.c_str(), 1, &result), nullptr);
   EXPECT_EQ(result, TOVI_REMOTE_CALL_FAILED);
   EXPECT_EQ(TOVIStub_Connect(host.c_str(), 1, "x"), TOVI_REMOTE_CALL_FAILED);
   EXPECT_FALSE(TOVIStub_IsConnected());
}

TEST(RemoteMethods, TheTableServesBothSides)
{
   size_t proxy = 0;
   size_t client = 0;
   for (size_t i = 0; i < kTOVIRpcMethodCount; i++) {
      const TOVIRpcMethod &m = kTOVIRpcMethods[i];
      EXPECT_EQ(TOVIRpc_FindMethod(m.interface, m.name), &m);
      (strcmp(m.interface, TOVI_RPC_PROXY_INTERFACE) == 0 ? proxy : client)++;
      EXPECT_EQ(m.kind == TOVI_RPC_ONE_WAY, m.reply[0] == '\0') << m.name;
      EXPECT_EQ(m.kind == TOVI_RPC_SIMPLE, strcmp(m.reply, "i") == 0) << m.name;
   }
   /* Challenge, Authenticate and the 31 API methods; the 8 callbacks. */
   EXPECT_EQ(proxy, 33u);
   EXPECT_EQ(client, 8u);
   EXPECT_EQ(TOVIRpc_FindMethod(TOVI_RPC_STUB_INTERFACE, "Init"), nullptr);
}

} // namespace
