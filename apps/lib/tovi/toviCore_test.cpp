/*
 * toviCore_test.cpp --
 *
 *    The core's exports against the scripted debug stub of the
 *    implementation-library double, loaded by the automation wrapper as a
 *    client loads it: a whole session as a golden transcript of the
 *    automation calls and stub commands, the state machine, the calls
 *    made outside their states, breakpoints, registers, memory and the
 *    go-live mode.
 */

#include "lib/tovi/toviInt.h"


#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/tovi/toviDoubleTest.h"
#include "testsupport/logCapture.h"

namespace {

// Two digits per character plus the terminator, so "42" needs 5 chars and comes back as "3432".
// The text is passed as a C string, so a NUL inside it would end the conversion early.
std::string
Hex(const std::string &text)
{
   std::vector<char> digits(text.size() * 2 + 1);
   TOVIUtilStringToHex(text.c_str(), digits.data());
   return digits.data();
}

// Builds the packet that carries a monitor command: the command text travels as hex after
// "qRcmd,". The scripts and the expected transcripts both go through here, so they match the
// core's packets character for character.
std::string
Monitor(const std::string &command)
{
   return "qRcmd," + Hex(command);
}

/* A monitor command's reply carrying output. */
std::string
Output(const std::string &text)
{
   // The hex text and the closing OK form one reply, so Output("42") is "3432OK". A bare "OK" is
   // the reply of a command that prints nothing.
   return Hex(text) + "OK";
}

// Shares one installed double among the tests, because the wrapper loads it and connects once per
// process. Each test therefore clears the scripts and recordings in SetUp and ends its session in
// TearDown. The helpers Prepare and Stopped bring the core to a known state, and PushEvent
// delivers an event from the guest's side.
class CoreTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      UserSync_Init();
      ASSERT_NO_FATAL_FAILURE(dbl_.Install());
      /*
       * The host connection, made once per process; the wrapper's first
       * use opens its own process log, which the tests then read.
       */
      ASSERT_EQ(TOVI_Init(0, nullptr), TOVI_SUCCESS);
      // Ends the session but keeps the host connection, so the count taken below is the baseline
      // that GoldenSession expects to be unchanged after a further TOVI_Init.
      ASSERT_EQ(TOVI_Terminate(), TOVI_SUCCESS);
      /* Other suites of the program may have connected through the double before. */
      connects_ = dbl_.calls("RuxHost_Connect");
   }
   static void TearDownTestSuite() { dbl_.Remove(); }
   void SetUp() override
   {
      // The double outlives the test, so scripts, stub commands and automation calls of the
      // previous test are dropped here. take() and trace() hand over buffers the caller must free,
      // and calling them empties what was recorded.
      dbl_.reset();
      free(dbl_.take());
      free(dbl_.trace());
      // The replies nearly every session needs: the position query answers branch count 100 at
      // 0x401000, and pid 42 is accepted.
      dbl_.script(Monitor("position").c_str(), Output("100:401000").c_str());
      dbl_.script(Monitor("int-pid 42").c_str(), "OK");
      // A continue answered this way leaves the guest running with no event, so a test decides
      // itself when the next event arrives.
      dbl_.script("c", "VNonEvent;");
   }
   void TearDown() override
   {
      // A push may still be under way on the double's thread; it has to finish before the session
      // it delivers into is torn down.
      dbl_.join();
      TOVI_Terminate();
      // Environment variables last as long as the process, so the mode is removed here as well, in
      // case a test stopped at a failed assertion before doing it.
      unsetenv("PELQAR_TOVI_NONPRES_MEM_MODE");
      dbl_.reset();
   }
   std::string Commands() { return dbl_.Commands(); }
   std::string Trace() { return dbl_.Trace(); }
   /* Init and prepare: state 4. */
   void Prepare()
   {
      ASSERT_EQ(TOVI_Init(0, nullptr), TOVI_SUCCESS);
      // Starts at -1 so that the 0 checked below proves the call stored a value.
      int64_t err = -1;
      ASSERT_EQ(TOVI_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, &err),
                TOVI_SUCCESS);
      EXPECT_EQ(err, 0);
      ASSERT_EQ(TOVICoreGet().state.load(), TOVI_STATE_PREPARED);
   }
   /* Prepare and start pid 42 stopped: state 16. */
   void Stopped()
   {
      Prepare();
      // The last argument 1 asks for a stopped start: only the pid command is sent and no "c"
      // follows, so the state goes straight to STOPPED.
      ASSERT_EQ(TOVI_StartDebugging(42, nullptr, 1), TOVI_SUCCESS);
      ASSERT_EQ(TOVICoreGet().state.load(), TOVI_STATE_STOPPED);
      // Throws away what the start-up recorded, so that a test's expected commands and trace begin
      // with its own first call.
      free(dbl_.take());
      free(dbl_.trace());
   }
   void PushEvent(const std::string &packet)
   {
      // A pushed event is a byte of value 2, the packet and a closing NUL, all counted in the
      // size: the 20 characters of "VEvent;100;401000:00" give 22 bytes.
      std::string blob(1, '\2');
      blob += packet;
      blob += '\0';
      dbl_.push(reinterpret_cast<const uint8_t *>(blob.data()), static_cast<int32_t>(blob.size()));
      // Waits for the double's thread, so the push is complete on return and the local blob is no
      // longer in use.
      dbl_.join();
   }

   static ToviDouble dbl_;
   static int connects_;
};

ToviDouble CoreTest::dbl_;
int CoreTest::connects_ = 0;

int attachCalls = 0;
std::string attachText;

// Copies the text into a std::string, so the test can compare it after the callback has returned.
void
RecordAttach(int, TOVIRawEvent *event, void *)
{
   attachCalls++;
   attachText = event->text;
}

TEST_F(CoreTest, GoldenSession)
{
   LogCapture log;
   // The position query goes through the automation call that sends debugger commands, so it
   // appears in the call trace as well as in the stub commands.
   const std::string position = "RuxVM_SendDebuggerCommand " + Monitor("position") + "\n";
   // Value-initialized, so every callback other than attach is null.
   TOVICallbacks callbacks{};
   callbacks.attach = RecordAttach;
   attachCalls = 0;
   ASSERT_EQ(TOVI_Init(0, &callbacks), TOVI_SUCCESS);
   int64_t err = -1;
   ASSERT_EQ(TOVI_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, &err),
             TOVI_SUCCESS);
   EXPECT_EQ(err, 0);
   /* The host connection was made once, by the first TOVI_Init of the process. */
   EXPECT_GE(connects_, 1);
   EXPECT_EQ(dbl_.calls("RuxHost_Connect"), connects_);
   // The order matters: the recording is looked up before replay begins, event 5 is subscribed to
   // before the debugger is attached and event 23 after it. The position query comes last and
   // yields the branch count checked next.
   EXPECT_EQ(Trace(), "RuxVM_OpenEx /vm/sample.qor 1\n"
                    "Rux_SetProperties 232 2\n"
                    "RuxVM_GetNamedSnapshot rec1\n"
                    "Rux_CreateTemporaryObject 9\n"
                    "Rux_SetProperties 5100 '-s vassert.enabled=FALSE'\n"
                    "RuxVM_BeginReplay 0x7200 '-s vassert.enabled=FALSE'\n"
                    "Rux_SubscribeToEvents 5\n"
                    "RuxVM_AttachDebugger\n"
                    "Rux_SubscribeToEvents 23\n" +
                       position);
   EXPECT_EQ(TOVICoreGet().clientPosition.branchCount, 100u);

   // With 0 as the last argument the start goes on to send "c", and the scripted reply without an
   // event leaves the core RUNNING.
   ASSERT_EQ(TOVI_StartDebugging(42, nullptr, 0), TOVI_SUCCESS);
   EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_RUNNING);
   PushEvent("VEvent;100;401000:0102");
   char *text = nullptr;
   size_t length = 0;
   int direction = -1;
   ASSERT_EQ(TOVI_GetNextRawEvent(&text, &length, &direction, 5000), TOVI_SUCCESS);
   // The client gets only what follows the colon of the packet, and the length of 4 leaves out the
   // terminator.
   EXPECT_STREQ(text, "0102");
   EXPECT_EQ(length, 4u);
   EXPECT_EQ(direction, 1);
   EXPECT_EQ(TOVI_FreeRawEvent(text, length), TOVI_SUCCESS);
   EXPECT_EQ(attachCalls, 1);
   EXPECT_EQ(attachText, "0102");
   EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_STOPPED);

   dbl_.script("Z1,401000,1", "OK");
   ASSERT_EQ(TOVI_SetBreakpoint(0x401000), TOVI_SUCCESS);
   // A read of 512 bytes is split in two packets: 0x1fe = 510 bytes at 0x401000, then 2 bytes at
   // 0x401000 + 0x1fe = 0x4011fe. The first reply is 1020 digits of 'a', the second holds two
   // bytes 0xcd, so the first and last bytes of the buffer show that both parts landed in their
   // places.
   std::string first(510 * 2, 'a');
   dbl_.script("m401000,1fe", first.c_str());
   dbl_.script("m4011fe,2", "cdcd");
   std::vector<uint8_t> memory(512);
   uint32_t got = 0;
   ASSERT_EQ(TOVI_ReadMemory(1, 0x401000, 512, memory.data(), &got), TOVI_SUCCESS);
   EXPECT_EQ(got, 512u);
   EXPECT_EQ(memory[0], 0xaa);
   EXPECT_EQ(memory[511], 0xcd);
   {
      /* The packets' lines are in the file, in order, when the read returns. */
      std::string text = log.Text();
      size_t at = 0;
      // The number after each packet is its length in characters: "m401000,1fe" has 11 and
      // "m4011fe,2" has 9.
      const std::string lines[] = {"TOVICommSendCommand('m401000,1fe',11, ...).\n",
                                   "Got response: '" + first + "'.\n",
                                   "TOVICommSendCommand('m4011fe,2',9, ...).\n",
                                   "Got response: 'cdcd'.\n", "TOVIReadMemory() succeeded.\n"};
      for (const std::string &line : lines) {
         // Each search starts where the previous line was found, which checks the order. The
         // position need not move past the hit, because the five lines all differ.
         at = text.find(line, at);
         ASSERT_NE(at, std::string::npos) << line;
      }
   }
   // Register values arrive as bytes with the lowest first: 00 10 40 00 is 0x00401000. The
   // register number is sent as two hex digits.
   dbl_.script("p08", "00104000");
   uint64_t eip = 0;
   ASSERT_EQ(TOVI_ReadRegister(8, &eip), TOVI_SUCCESS);
   EXPECT_EQ(eip, 0x401000u);
   // The reply for all registers is 16 values of 8 digits, 128 in total. Only register 8 differs
   // from the rest, so a shifted index would show.
   std::string all;
   for (int i = 0; i < 16; i++) {
      all += i == 8 ? "00104000" : "01000000";
   }
   dbl_.script("g", all.c_str());
   uint64_t regs[16] = {};
   ASSERT_EQ(TOVI_ReadAllRegisters(regs, nullptr), TOVI_SUCCESS);
   EXPECT_EQ(regs[8], 0x401000u);
   ASSERT_EQ(TOVI_ExecContinue(0), TOVI_SUCCESS);
   EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_RUNNING);
   dbl_.script("qIntr;", "OK");
   ASSERT_EQ(TOVI_Interrupt(0), TOVI_SUCCESS);
   EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_STOPPED);
   // This reply makes the core ask for the waiting event with "qNoCmd;" instead of waiting for a
   // push, so no PushEvent is needed here.
   dbl_.script("c", "VNonEventReady;");
   dbl_.script("qNoCmd;", "VEvent;100;401000:0304");
   ASSERT_EQ(TOVI_ExecContinue(0), TOVI_SUCCESS);
   // The direction pointer may be null when the caller has no use for it.
   ASSERT_EQ(TOVI_GetNextRawEvent(&text, &length, nullptr, 5000), TOVI_SUCCESS);
   EXPECT_STREQ(text, "0304");
   TOVI_FreeRawEvent(text, length);
   dbl_.script("D", "OK");
   ASSERT_EQ(TOVI_Detach(), TOVI_SUCCESS);
   EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_INITIALIZED);
   // The second event of the same process does not call the attach callback again.
   EXPECT_EQ(attachCalls, 1);

   // The position is asked for before each memory read, register read and continue, but once per
   // call: the split read has one query for its two packets. The two queries in a row come from
   // the interrupt and from the continue after it. Setting the breakpoint asks for none.
   EXPECT_EQ(Commands(), Monitor("position") + "\n" + Monitor("int-pid 42") +
                            "\n"
                            "c\n"
                            "Z1,401000,1\n" +
                            Monitor("position") +
                            "\n"
                            "m401000,1fe\n"
                            "m4011fe,2\n" +
                            Monitor("position") +
                            "\n"
                            "p08\n" +
                            Monitor("position") +
                            "\n"
                            "g\n" +
                            Monitor("position") +
                            "\n"
                            "c\n"
                            "qIntr;\n" +
                            Monitor("position") +
                            "\n" +
                            Monitor("position") +
                            "\n"
                            "c\n"
                            "qNoCmd;\n"
                            "D\n");
   for (const char *name : {"TOVI_Init", "TOVI_PrepareToDebug", "TOVI_StartDebugging",
                            "TOVI_GetNextRawEvent", "TOVI_FreeRawEvent", "TOVI_SetBreakpoint",
                            "TOVI_ReadRegister", "TOVI_ReadAllRegisters", "TOVI_ExecContinue",
                            "TOVI_Interrupt", "TOVI_Detach"}) {
      EXPECT_TRUE(log.Has(std::string("Calling ") + name + "(")) << name;
      EXPECT_TRUE(log.Has(std::string(name) + "() succeeded.\n")) << name;
   }
   // Memory reads are logged under a name without the underscore, so they are checked apart from
   // the loop above, here with the address in hex and the length in decimal.
   EXPECT_TRUE(log.Has("Calling TOVIReadMemory(1, 401000, 512, ...).\n"));
   EXPECT_TRUE(log.Has("TOVIReadMemory() succeeded.\n"));
   EXPECT_TRUE(log.Has("Starting session at <100, 0x401000>.\n"));

   ASSERT_EQ(TOVI_Terminate(), TOVI_SUCCESS);
   // A second terminate with no session left succeeds too, which lets TearDown call it without
   // looking at the state.
   EXPECT_EQ(TOVI_Terminate(), TOVI_SUCCESS);
   EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_UNINITIALIZED);
}

TEST_F(CoreTest, EndsOfASession)
{
   /* Kill powers the VM off; cancel from a prepared session as well. */
   Stopped();
   ASSERT_EQ(TOVI_Kill(), TOVI_SUCCESS);
   EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_INITIALIZED);
   // The teardown mirrors the preparation: event 23 is cancelled, the debugger is detached, then
   // event 5 is cancelled and the VM is powered off.
   EXPECT_EQ(Trace(), "Rux_CancelEventSubscription 23\n"
                      "RuxVM_DetachDebugger\n"
                      "Rux_CancelEventSubscription 5\n"
                      "RuxVM_PowerOff 0\n");
   EXPECT_EQ(TOVI_Kill(), TOVI_WRONG_STATE);
   int64_t err = -1;
   // After a kill the core is INITIALIZED, so a new session can be prepared without another
   // TOVI_Init.
   ASSERT_EQ(TOVI_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, &err),
             TOVI_SUCCESS);
   // Drops the calls made by the preparation, so the power-off found below can only come from the
   // cancel.
   free(dbl_.trace());
   ASSERT_EQ(TOVI_Cancel(), TOVI_SUCCESS);
   EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_INITIALIZED);
   EXPECT_NE(Trace().find("RuxVM_PowerOff 0\n"), std::string::npos);
}

TEST_F(CoreTest, StateMachineTable)
{
   const int states[] = {1, 2, 4, 8, 16, 32, 64};
   // Lists, for each state, the states it may move to. States 1 and 2 can be reached from
   // everywhere, while staying in place is allowed only for 1, 2 and 16: 4 to 4, for example, is
   // refused.
   struct Row {
      int from;
      std::vector<int> allowed;
   } rows[] = {
      {1, {1, 2}},         {2, {1, 2, 4}},     {4, {1, 2, 8, 16}}, {8, {1, 2, 16}},
      {16, {1, 2, 8, 16, 32}}, {32, {1, 2, 16, 64}}, {64, {1, 2, 16}},
   };
   TOVICore &core = TOVICoreGet();
   for (const Row &row : rows) {
      for (int to : states) {
         bool allowed = std::find(row.allowed.begin(), row.allowed.end(), to) != row.allowed.end();
         // Stored directly, past the check under test, so every one of the 49 pairs starts from
         // the wanted state whatever the previous pair did.
         core.state = row.from;
         EXPECT_EQ(TOVIStateSet(to), allowed ? TOVI_SUCCESS : TOVI_FAILURE)
            << row.from << " -> " << to;
         // A refused transition must leave the old state in place as well as report failure.
         EXPECT_EQ(core.state.load(), allowed ? to : row.from) << row.from << " -> " << to;
      }
   }
   // The loop forced states with no session behind them, so the state and the channel's flag are
   // put back by hand before TearDown calls TOVI_Terminate.
   core.state = TOVI_STATE_UNINITIALIZED;
   TOVIChannelGet().initialized = false;
}

TEST_F(CoreTest, CallsOutsideTheirStates)
{
   uint64_t value = 0;
   uint64_t regs[16];
   uint32_t pid = 0;
   uint8_t byte = 0;
   uint32_t got = 0;
   // One call with the result expected in each of the three states; a negative value means the
   // call is not tried in that state. The lambdas capture nothing, so they convert to plain
   // function pointers, and the scratch variables are passed in as arguments instead.
   struct Case {
      const char *name;
      int (*call)(uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *);
      int uninitialized;   /* state 1 */
      int initialized;     /* state 2 */
      int prepared;        /* state 4 */
   };
   // Rows with a bad argument expect 19 in all three columns, because the arguments are judged
   // before the state. The same call with good arguments gives a result for the state: watchpoint
   // length 9 is 19 everywhere, while length 4 is 2 when uninitialized and 26 afterwards.
   const Case cases[] = {
      {"Init with a flag", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_Init(1, nullptr); }, 19, 19, 19},
      {"Init again", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_Init(0, nullptr); }, -1, 26, 26},
      {"PrepareToDebug both start points",
       [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_PrepareToDebug(0, 0, 5, "/vm/sample.qor", "rec1", "cp", nullptr); },
       19, 19, 19},
      {"PrepareToDebug", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, nullptr); },
       2, -1, 26},
      {"StartDebugging without pid or name",
       [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_StartDebugging(0, nullptr, 0); }, 19, 19, 19},
      {"StartDebugging", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_AttachToProcess(7, 1); }, 2, 26, -1},
      {"ExecContinue", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_ExecContinue(0); }, 22, 22, 22},
      {"ExecStep", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_ExecStep(0); }, 22, 22, 22},
      {"Interrupt", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_Interrupt(0); }, 1, 1, 1},
      {"Kill", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_Kill(); }, 22, 22, 22},
      {"Detach", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_Detach(); }, 22, 22, 22},
      {"SnapshotTake", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_SnapshotTake("s", nullptr); }, 22, 22, 22},
      {"SetExecutionDirection 5", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_SetExecutionDirection(5); }, 19, 19, 19},
      {"SetExecutionDirection", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_SetExecutionDirection(0); }, 22, 22, 22},
      {"SetBreakpoint", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_SetBreakpoint(0x401000); }, 2, 26, -1},
      {"ClearBreakpoint", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_ClearBreakpoint(0x401000); }, 2, 26, 26},
      {"SetWatchpoint length 9", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_SetWatchpoint(0x1000, 9); }, 19, 19, 19},
      {"SetWatchpoint", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_SetWatchpoint(0x1000, 4); }, 2, 26, 26},
      {"SetTid", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_SetTid(3); }, 2, 26, 26},
      {"ReadRegister 16", [](uint64_t *v, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_ReadRegister(16, v); }, 19, 19, 19},
      {"ReadRegister", [](uint64_t *v, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_ReadRegister(8, v); }, 22, 22, 22},
      {"ReadAllRegisters", [](uint64_t *, uint64_t *r, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_ReadAllRegisters(r, nullptr); }, 22, 22, 22},
      {"ReadMemory no flag", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *b, uint32_t *g) {
          return TOVI_ReadMemory(0, 0x1000, 1, b, g); }, 19, 19, 19},
      {"ReadMemory too long", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *b, uint32_t *g) {
          return TOVI_ReadMemory(1, 0x1000, 0x20001, b, g); }, 19, 19, 19},
      {"ReadMemory", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *b, uint32_t *g) {
          return TOVI_ReadMemory(1, 0x1000, 1, b, g); }, 2, 26, 26},
      {"GetProcInfo name size 261", [](uint64_t *, uint64_t *, uint32_t *p, uint8_t *, uint32_t *) {
          char name[261];
          return TOVI_GetProcInfo(1, p, name, sizeof name); }, 19, 19, 19},
      {"GetProcInfo", [](uint64_t *, uint64_t *, uint32_t *p, uint8_t *, uint32_t *) {
          return TOVI_GetProcInfo(1, p, nullptr, 0); }, 2, 26, -1},
      {"GetLoaderBreakpointXIP", [](uint64_t *v, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_GetLoaderBreakpointXIP(v); }, 2, 26, 26},
      {"WriteMemory", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *b, uint32_t *) {
          return TOVI_WriteMemory(0x1000, 1, b); }, 1, 1, 1},
      {"SetTargetProc", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_SetTargetProc(9); }, 1, 1, 1},
      {"Cancel", [](uint64_t *, uint64_t *, uint32_t *, uint8_t *, uint32_t *) {
          return TOVI_Cancel(); }, 2, -1, -1},
   };
   for (int column = 0; column < 3; column++) {
      // Each column starts from nothing and builds up: column 0 stays uninitialized, column 1 adds
      // the init, column 2 adds the preparation.
      TOVI_Terminate();
      if (column >= 1) {
         ASSERT_EQ(TOVI_Init(0, nullptr), TOVI_SUCCESS);
      }
      if (column == 2) {
         ASSERT_EQ(TOVI_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", nullptr, nullptr),
                   TOVI_SUCCESS);
      }
      int state = TOVICoreGet().state.load();
      for (const Case &c : cases) {
         int expected = column == 0 ? c.uninitialized : column == 1 ? c.initialized : c.prepared;
         if (expected < 0) {
            continue;
         }
         // Empties the command record before the call, so the empty string expected below proves
         // that the refused call sent nothing to the stub.
         free(dbl_.take());
         EXPECT_EQ(c.call(&value, regs, &pid, &byte, &got), expected) << c.name << " in " << state;
         // An unchanged state is also what keeps the rest of the column valid, since all its cases
         // share one session.
         EXPECT_EQ(TOVICoreGet().state.load(), state) << c.name << " in " << state;
         EXPECT_EQ(Commands(), "") << c.name << " in " << state;
      }
   }
}

TEST_F(CoreTest, StartFailures)
{
   Prepare();
   // The packet itself ends in OK; the failure is in the text the command printed. The start has
   // to read the output, and the core stays PREPARED so that another start can follow.
   dbl_.script(Monitor("int-pid 42").c_str(), Output("E00").c_str());
   EXPECT_EQ(TOVI_StartDebugging(42, nullptr, 0), TOVI_FAILURE);
   EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_PREPARED);
   dbl_.script(Monitor("int-name app.exe").c_str(), "OK");
   free(dbl_.take());
   // With pid 0 the name selects the process, and a different monitor command is sent. The stopped
   // start again sends no "c".
   EXPECT_EQ(TOVI_StartDebugging(0, "app.exe", 1), TOVI_SUCCESS);
   EXPECT_EQ(Commands(), Monitor("int-name app.exe") + "\n");
   EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_STOPPED);
}

TEST_F(CoreTest, PrepareFailsAtTheRecordingLookup)
{
   ASSERT_EQ(TOVI_Init(0, nullptr), TOVI_SUCCESS);
   int64_t err = 0;
   EXPECT_EQ(TOVI_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "missing", nullptr, &err),
             TOVI_FAILURE);
   // The failing automation call's own error code reaches the caller, while the return value is
   // only the general failure.
   EXPECT_EQ(err, 13003);
   EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_INITIALIZED);
   /* A recording whose one checkpoint is not the one asked for. */
   RuxHandle root = dbl_.addSnapshot(RUX_INVALID_HANDLE, "rec1", "s1", 10, 0x1000, 1, 0);
   dbl_.addSnapshot(root, "other", "s1", 20, 0x1000, 1, 0);
   EXPECT_EQ(TOVI_PrepareToDebug(0, 0, 0, "/vm/sample.qor", "rec1", "cp", &err),
             TOVI_NO_SUCH_CHECKPOINT);
   EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_INITIALIZED);
   dbl_.resetReplay();
}

TEST_F(CoreTest, BreakpointsAndWatchpoints)
{
   Stopped();
   TOVICore &core = TOVICoreGet();
   dbl_.script("Z1,401000,1", "OK");
   ASSERT_EQ(TOVI_SetBreakpoint(0x401000), TOVI_SUCCESS);
   // Setting the same address twice sends the packet twice but keeps a single list entry, so one
   // clear is enough to remove it.
   ASSERT_EQ(TOVI_SetBreakpoint(0x401000), TOVI_SUCCESS);
   EXPECT_EQ(Commands(), "Z1,401000,1\nZ1,401000,1\n");
   EXPECT_EQ(TOVIBWPList_Count(&core.breakpoints), 1u);
   // A breakpoint the stub refuses is not entered in the list.
   dbl_.script("Z1,402000,1", "E01");
   EXPECT_EQ(TOVI_SetBreakpoint(0x402000), TOVI_FAILURE);
   EXPECT_EQ(TOVIBWPList_Count(&core.breakpoints), 1u);

   dbl_.script("Z2,500000,4", "OK");
   ASSERT_EQ(TOVI_SetWatchpoint(0x500000, 4), TOVI_SUCCESS);
   free(dbl_.take());
   // Address and length must both match an entry. With length 2 against the stored 4, the call is
   // answered from the list alone, with no packet sent and the entry kept.
   EXPECT_EQ(TOVI_ClearWatchpoint(0x500000, 2), TOVI_NOT_SET);
   EXPECT_EQ(Commands(), "");
   EXPECT_EQ(TOVIBWPList_Count(&core.watchpoints), 1u);

   /* A clear the stub refuses still drops the entry. */
   dbl_.script("z1,401000,1", "E01");
   EXPECT_EQ(TOVI_ClearBreakpoint(0x401000), TOVI_FAILURE);
   EXPECT_EQ(TOVIBWPList_Count(&core.breakpoints), 0u);
   EXPECT_EQ(TOVI_ClearBreakpoint(0x401000), TOVI_NOT_SET);
   dbl_.script("z2,500000,4", "OK");
   EXPECT_EQ(TOVI_ClearAllWatchpoints(), TOVI_SUCCESS);
   EXPECT_EQ(TOVIBWPList_Count(&core.watchpoints), 0u);
   // The list is already empty at this point, and clearing all of nothing is a success.
   EXPECT_EQ(TOVI_ClearAllBreakpoints(), TOVI_SUCCESS);

   free(dbl_.take());
   // Register 72 is 0x48 in the packet, and the bytes 78 56 34 12, lowest first, make 0x12345678.
   dbl_.script("p48", "78563412");
   uint64_t value = 0;
   EXPECT_EQ(TOVI_ReadRegister(72, &value), TOVI_SUCCESS);
   EXPECT_EQ(value, 0x12345678u);
   EXPECT_EQ(Commands(), Monitor("position") + "\np48\n");
   // Four digits where a register needs eight: a short reply is a failure, not a smaller value.
   dbl_.script("p08", "0010");
   EXPECT_EQ(TOVI_ReadRegister(8, &value), TOVI_FAILURE);
   // One digit short of the 128 that 16 registers need, which must fail the whole read.
   dbl_.script("g", std::string(16 * 8 - 1, '0').c_str());
   uint64_t regs[16];
   EXPECT_EQ(TOVI_ReadAllRegisters(regs, nullptr), TOVI_FAILURE);
}

TEST_F(CoreTest, ProcessListAndThreadQueries)
{
   Prepare();
   // The pid is in hex, 0x2a = 42, and the name follows the comma. "app.exe" with its terminator
   // exactly fills the 8 chars of the name buffer.
   dbl_.script(Monitor("int-fprocinfo").c_str(), Output("0000002a,app.exe").c_str());
   // The first argument 1 starts the list and 0 asks for the next entry; the output "l" marks its
   // end.
   dbl_.script(Monitor("int-nprocinfo").c_str(), Output("l").c_str());
   uint32_t pid = 0;
   char name[8];
   ASSERT_EQ(TOVI_GetProcInfo(1, &pid, name, sizeof name), TOVI_SUCCESS);
   EXPECT_EQ(pid, 42u);
   EXPECT_STREQ(name, "app.exe");
   EXPECT_EQ(TOVI_GetProcInfo(0, &pid, name, sizeof name), TOVI_END_OF_PROCESS_LIST);
   uint64_t high = 0;
   dbl_.script(Monitor("int-highuseraddr").c_str(), Output("7ffeffff").c_str());
   ASSERT_EQ(TOVI_GetHighestUserAddress(&high), TOVI_SUCCESS);
   EXPECT_EQ(high, 0x7ffeffffu);

   ASSERT_EQ(TOVI_StartDebugging(42, nullptr, 1), TOVI_SUCCESS);
   dbl_.script(Monitor("int-ldrbrkaddr").c_str(), Output("77f01234").c_str());
   uint64_t ldr = 0;
   ASSERT_EQ(TOVI_GetLoaderBreakpointXIP(&ldr), TOVI_SUCCESS);
   EXPECT_EQ(ldr, 0x77f01234u);
   // The two numbers are in different bases: the first is read as decimal, the start address after
   // the colon as hex.
   dbl_.script(Monitor("thread-info 7").c_str(), Output("2147348480:401000").c_str());
   uint64_t tlb = 0;
   uint64_t start = 0;
   ASSERT_EQ(TOVI_GetThreadInfo(7, &tlb, &start), TOVI_SUCCESS);
   EXPECT_EQ(tlb, 2147348480u);
   EXPECT_EQ(start, 0x401000u);
   dbl_.script(Monitor("int-tid 7").c_str(), "OK");
   EXPECT_EQ(TOVI_SetTid(7), TOVI_SUCCESS);
   free(dbl_.trace());
   ASSERT_EQ(TOVI_SnapshotTake("snap", nullptr), TOVI_SUCCESS);
   EXPECT_EQ(Trace(), "RuxPropertyList_AllocPropertyList 4219=1\n"
                      "RuxVM_CreateSnapshot 'snap' '' 2\n");
}

/* The live-mode part of the stub: memory absent from the recording. */
void
ScriptGoLive(RuxImplDoubleScriptStubReplyFn script, RuxImplDoubleScriptStubReplyFn live)
{
   script("m500000,4", "E01");
   live("m500000,4", "11223344");
   script(Monitor("int-temp-go-live").c_str(), "OK");
   script(Monitor("int-temp-go-live-done").c_str(), "OK");
   script(Monitor("int-pid").c_str(), Output("42").c_str());
   script(Monitor("int-guestinfo").c_str(), Output("ginfo").c_str());
   script(Monitor("int-guestinfo ginfo").c_str(), "OK");
}

TEST_F(CoreTest, GoLiveReadAndItsEnd)
{
   Stopped();
   ScriptGoLive(dbl_.script, dbl_.scriptLive);
   dbl_.script("Z1,401000,1", "OK");
   dbl_.script("Z2,500000,4", "OK");
   ASSERT_EQ(TOVI_SetBreakpoint(0x401000), TOVI_SUCCESS);
   ASSERT_EQ(TOVI_SetWatchpoint(0x500000, 4), TOVI_SUCCESS);
   // Without this the go-live below would be refused as too early, as GoLiveRefused shows.
   ASSERT_EQ(TOVI_AfterLoaderException(1), TOVI_SUCCESS);
   uint8_t buf[4] = {};
   uint32_t got = 0;
   // Flag 1 alone does not permit going live, so absent memory is only reported and the guest
   // stays STOPPED.
   EXPECT_EQ(TOVI_ReadMemory(1, 0x500000, 4, buf, &got), TOVI_MEMORY_NOT_PRESENT);
   EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_STOPPED);
   free(dbl_.take());
   free(dbl_.trace());
   // 3 is flag 1 plus flag 2, and the added 2 permits going live. The read is first tried on the
   // recording, fails, and is sent again after the go-live command, which is why the same packet
   // appears twice.
   ASSERT_EQ(TOVI_ReadMemory(3, 0x500000, 4, buf, &got), TOVI_SUCCESS);
   EXPECT_EQ(got, 4u);
   EXPECT_EQ(buf[0], 0x11);
   EXPECT_EQ(buf[3], 0x44);
   EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_LIVE);
   EXPECT_EQ(Commands(), Monitor("position") + "\nm500000,4\n" + Monitor("position") + "\n" +
                            Monitor("int-temp-go-live") + "\nm500000,4\n");

   /* The next call that needs a stopped guest ends the go-live first. */
   free(dbl_.trace());
   ASSERT_EQ(TOVI_ExecContinue(0), TOVI_SUCCESS);
   const std::string send = "RuxVM_SendDebuggerCommand ";
   // The pid and guest info are fetched while the live guest can still answer. Then the debugger
   // is attached anew, both values are sent back, and the breakpoint and watchpoint are set again
   // from the core's lists. Only after that come the position query and the continue itself.
   EXPECT_EQ(Trace(), send + Monitor("int-pid") + "\n" + send + Monitor("int-guestinfo") + "\n" +
                         send + Monitor("int-temp-go-live-done") +
                         "\n"
                         "Rux_CancelEventSubscription 23\n"
                         "RuxVM_AttachDebugger\n"
                         "Rux_SubscribeToEvents 23\n" +
                         send + Monitor("int-pid 42") + "\n" + send +
                         Monitor("int-guestinfo ginfo") + "\n" + send +
                         "Z1,401000,1\n" + send + "Z2,500000,4\n" + send + Monitor("position") +
                         "\n" + send + "c\n");
   EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_RUNNING);
   EXPECT_FALSE(TOVIChannelGet().goingLive.load());
}

TEST_F(CoreTest, GoLiveRefused)
{
   struct Case {
      const char *mode;
      bool loaderHandled;
      int expected;
   } cases[] = {
      {nullptr, false, TOVI_GO_LIVE_TOO_EARLY},
      {"UNSAFE", true, TOVI_MEMORY_NOT_PRESENT},
   };
   for (const Case &c : cases) {
      if (c.mode != nullptr) {
         setenv("PELQAR_TOVI_NONPRES_MEM_MODE", c.mode, 1);
      }
      Stopped();
      ScriptGoLive(dbl_.script, dbl_.scriptLive);
      TOVI_AfterLoaderException(c.loaderHandled);
      uint8_t buf[4] = {};
      uint32_t got = 0;
      EXPECT_EQ(TOVI_ReadMemory(3, 0x500000, 4, buf, &got), c.expected) << c.expected;
      EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_STOPPED);
      // This text is also the beginning of the command that ends a go-live, so the search rules
      // out both.
      EXPECT_EQ(Commands().find(Monitor("int-temp-go-live")), std::string::npos);
      // Ends the session within the loop, because the next round calls TOVI_Init again, which is
      // refused while one is open.
      TOVI_Terminate();
      unsetenv("PELQAR_TOVI_NONPRES_MEM_MODE");
   }
}

TEST_F(CoreTest, RefusedPageFailsAtOnceUntilTheGuestMoves)
{
   Stopped();
   // E00 is a plain failure, unlike E01, which the go-live tests use for memory that is not
   // present. The second address lies 2048 bytes further in the same page and would be answered if
   // it were asked for.
   dbl_.script("m600000,4", "E00");
   dbl_.script("m600800,4", "01020304");
   uint8_t buf[4] = {};
   uint32_t got = 0;
   EXPECT_EQ(TOVI_ReadMemory(1, 0x600000, 4, buf, &got), TOVI_FAILURE);
   free(dbl_.take());
   EXPECT_EQ(TOVI_ReadMemory(1, 0x600800, 4, buf, &got), TOVI_FAILURE);
   // Only the position query went out: the read failed on the remembered page, without a memory
   // packet.
   EXPECT_EQ(Commands(), Monitor("position") + "\n");
   ASSERT_EQ(TOVI_ExecContinue(0), TOVI_SUCCESS);
   PushEvent("VEvent;100;401000:00");
   char *text = nullptr;
   size_t length = 0;
   ASSERT_EQ(TOVI_GetNextRawEvent(&text, &length, nullptr, 5000), TOVI_SUCCESS);
   TOVI_FreeRawEvent(text, length);
   // The guest has run and stopped again since, so the remembered page no longer counts and the
   // packet is sent.
   EXPECT_EQ(TOVI_ReadMemory(1, 0x600800, 4, buf, &got), TOVI_SUCCESS);
   EXPECT_EQ(buf[3], 4);
   /* A reply longer than asked stores nothing and remembers no page. */
   dbl_.script("m700000,1", "aabb");
   buf[0] = 0;
   EXPECT_EQ(TOVI_ReadMemory(1, 0x700000, 1, buf, &got), TOVI_FAILURE);
   EXPECT_EQ(buf[0], 0);
   EXPECT_EQ(TOVICoreGet().failingPage, 0u);
}

TEST_F(CoreTest, EventsPushedWhileTheGuestRunsAndMemoryIsRead)
{
   Stopped();
   // 32 digits of '5' are 16 bytes of 0x55, and the length 16 is 10 in the packet's hex.
   std::string data(16 * 2, '5');
   dbl_.script("m401000,10", data.c_str());
   for (int i = 0; i < 20; i++) {
      ASSERT_EQ(TOVI_ExecContinue(0), TOVI_SUCCESS);
      char body[8];
      // Each round has its own text, such as "000a" for i = 10, so an event lost, repeated or left
      // over from another round fails the comparison.
      snprintf(body, sizeof body, "%04x", i);
      // Unlike PushEvent, this adds no closing NUL: the size ends at the last digit, and the text
      // must still come out whole.
      std::string blob = std::string(1, '\2') + "VEvent;100;401000:" + body;
      /* Pushed from the double's thread while this one reads memory. */
      dbl_.push(reinterpret_cast<const uint8_t *>(blob.data()),
                static_cast<int32_t>(blob.size()));
      uint8_t buf[16];
      uint32_t got = 0;
      for (int r = 0; r < 3; r++) {
         ASSERT_EQ(TOVI_ReadMemory(1, 0x401000, sizeof buf, buf, &got), TOVI_SUCCESS);
         EXPECT_EQ(buf[15], 0x55);
      }
      char *text = nullptr;
      size_t length = 0;
      // Fetching the event leaves the core STOPPED, which the next round's continue depends on.
      ASSERT_EQ(TOVI_GetNextRawEvent(&text, &length, nullptr, 10000), TOVI_SUCCESS);
      EXPECT_STREQ(text, body);
      TOVI_FreeRawEvent(text, length);
      EXPECT_EQ(TOVICoreGet().state.load(), TOVI_STATE_STOPPED);
   }
   dbl_.join();
}

TEST_F(CoreTest, IgnoreProcessForgetsTheReportedProcess)
{
   Stopped();
   TOVIChannel &ch = TOVIChannelGet();
   // Set by hand to stand for a process already reported, without running a whole session to get
   // there.
   ch.attachReported = true;
   // The queue takes over this heap copy, so the test does not free it. The length 14 is the 13
   // characters and the terminator.
   char *queued = strdup("VEvent;1;1:00");
   ASSERT_EQ(TOVIEventQueue_Enqueue(&ch.queue, queued, 14), TOVI_SUCCESS);
   dbl_.script(Monitor("int-invalidate-pid").c_str(), "OK");
   ASSERT_EQ(TOVI_IgnoreProcess(), TOVI_SUCCESS);
   EXPECT_FALSE(ch.attachReported.load());
   // Starts at 1 so that the 0 checked below must have been written by the call.
   uint32_t count = 1;
   TOVIEventQueue_QueueLength(&ch.queue, &count);
   EXPECT_EQ(count, 0u);
   // The guest is continued right after the pid is dropped, without the position query that
   // TOVI_ExecContinue sends first.
   EXPECT_EQ(Commands(), Monitor("int-invalidate-pid") + "\nc\n");
}

} // namespace
