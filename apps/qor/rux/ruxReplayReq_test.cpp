/*
 * ruxReplayReq_test.cpp --
 *
 *    Record/replay requests through the real dispatcher against the
 *    scripted engine double: ending a recording or replay, values and
 *    trace, recording properties (the next snapshot from the tiers'
 *    times), time markers answered at once or when reached, cancelled by
 *    the engine or by opcode 154, listed and counted, snapshots at a
 *    marker, and the replay debugger; and the engine stand-in's answers
 *    when no engine records.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "qor/monitor/monitor.h"
#include "qor/qorRunState.h"
#include "qor/rux/ruxReplay.h"
#include "qor/rux/ruxServerConsts.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/testHelpers/replayEngineDouble.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "qor/vmSnapshot/vmSnapshot.h"
#include "ssl/sockConn.h"
#include "testsupport/tempRoot.h"

using namespace ruxtest;

namespace {

/* The serialized list, which is freed. */
std::vector<uint8_t>
Serialized(RuxPropList *list)
{
   uint32_t length = 0;
   uint8_t *bytes = nullptr;
   EXPECT_EQ(RuxPropList_Serialize(list, false, &length, &bytes), RUX_OK);
   std::vector<uint8_t> out(bytes, bytes + length);
   free(bytes);
   RuxPropList_Free(list);
   return out;
}

/* Serialized 64-bit integer properties. */
std::vector<uint8_t>
Props(const std::vector<std::pair<int32_t, int64_t>> &values)
{
   RuxPropList list;
   RuxPropList_Init(&list);
   for (auto [id, v] : values) {
      EXPECT_EQ(RuxPropList_SetInt64(&list, id, v), RUX_OK);
   }
   return Serialized(&list);
}

/* Words, then the list's length and the list. */
std::vector<uint8_t>
WithList(std::vector<uint32_t> words, const std::vector<uint8_t> &list)
{
   words.push_back((uint32_t)list.size());
   std::vector<uint8_t> b(words.size() * 4);
   for (size_t i = 0; i < words.size(); i++) {
      RuxServerMsg_PutU32(b.data(), 4 * i, words[i]);
   }
   b.insert(b.end(), list.begin(), list.end());
   return b;
}

/* The entries of a serialized list: id -> value shown as text. */
std::map<int32_t, std::string>
Decode(const uint8_t *bytes, size_t length)
{
   std::map<int32_t, std::string> out;
   for (size_t at = 0; at + 12 <= length;) {
      int32_t id = (int32_t)RuxServerMsg_GetU32(bytes, at);
      uint32_t type = RuxServerMsg_GetU32(bytes, at + 4);
      uint32_t n = RuxServerMsg_GetU32(bytes, at + 8);
      const uint8_t *v = bytes + at + 12;
      if (type == 1) {
         out[id] = std::to_string((int32_t)RuxServerMsg_GetU32(v, 0));
      } else if (type == 3) {
         out[id] = v[0] ? "true" : "false";
      } else if (type == 5) {
         out[id] = std::to_string((int64_t)((uint64_t)RuxServerMsg_GetU32(v, 4) << 32 |
                                            RuxServerMsg_GetU32(v, 0)));
      } else {
         out[id] = "type " + std::to_string(type);
      }
      at += 12 + n;
   }
   return out;
}

/* The list of a reply body {M, list}. */
std::map<int32_t, std::string>
ReplyList(const std::vector<uint8_t> &reply)
{
   if (reply.size() < 55) {
      return {};
   }
   uint32_t m = RuxServerMsg_GetU32(reply.data(), 51);
   EXPECT_EQ(reply.size(), 55u + m);
   return Decode(reply.data() + 55, reply.size() - 55);
}

bool
IsEvent(const std::vector<uint8_t> &m, uint32_t type)
{
   return m.size() >= 55 && (m[22] & 2) != 0 && RuxServerMsg_GetU32(m.data(), 51) == type;
}

int64_t gNow = 5000LL * 1000000;

class RuxReplayReqTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      Config_InstallLayers(nullptr);
      ServerUp(true);
      RuxServer_ResetExecState();
   }
   void TearDown() override
   {
      RuxServer_ResetReplayState();
      RuxServer_ResetExecState();
      ServerUp(false);
      Config_Exit();
   }
   std::vector<uint8_t> Ask(PairConnection &c, uint32_t opcode, std::vector<uint8_t> body,
                            uint32_t cookie = 1)
   {
      Deliver(c.conn, Request(opcode, cookie, std::move(body)));
      return c.Read();
   }

   RunningVm vm_;
};

TEST_F(RuxReplayReqTest, EndingARecordingOrReplayAnswersTheEnginesOutcome)
{
   PairConnection c(true);
   /* The stand-in engine records nothing: both fail. */
   EXPECT_EQ(Error(Ask(c, 113, {})), (uint32_t)RUX_E_VM_NOT_RECORDING);
   EXPECT_EQ(Error(Ask(c, 114, {})), (uint32_t)RUX_E_VM_NOT_REPLAYING);
   ReplayEngineDouble engine;
   EXPECT_EQ(Error(Ask(c, 113, {})), 0u);
   EXPECT_EQ(Error(Ask(c, 114, {})), 0u);
   engine.endSucceeds = false;
   EXPECT_EQ(Error(Ask(c, 114, {})), (uint32_t)RUX_E_VM_NOT_REPLAYING);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxReplayReqTest, ValuesTraceAndTheReplayEndBehaviour)
{
   ReplayEngineDouble engine;
   PairConnection c(true);
   EXPECT_EQ(Error(Ask(c, 125, Words({0, 1, 77}))), 0u);
   EXPECT_EQ(Error(Ask(c, 125, Words({0, 2, 78}))), (uint32_t)RUX_E_NOT_SUPPORTED);
   EXPECT_EQ(Error(Ask(c, 125, Words({0, 1}))), (uint32_t)RUX_E_INVALID_MESSAGE_BODY);
   EXPECT_EQ(engine.values, std::vector<uint32_t>{77});

   /* 146 reports bit 4 of the flags word. */
   EXPECT_EQ(ReplyList(Ask(c, 146, WithList({0}, {})))[RUX_PROPERTY_VM_RECORD_TRACE_ENABLED],
             "false");
   vm_.vm.replayFlags |= MAIN_REPLAY_TRACE;
   std::vector<uint8_t> traced = Ask(c, 146, WithList({0}, {}));
   EXPECT_EQ(Error(traced), 0u);
   EXPECT_EQ(ReplyList(traced)[RUX_PROPERTY_VM_RECORD_TRACE_ENABLED], "true");

   /* 147 toggles the trace only when the wish differs, and sets the end behaviour. */
   RuxPropList list;
   RuxPropList_Init(&list);
   ASSERT_EQ(RuxPropList_SetBool(&list, RUX_PROPERTY_VM_RECORD_TRACE_ENABLED, true), RUX_OK);
   ASSERT_EQ(RuxPropList_SetInt(&list, RUX_PROPERTY_REPLAY_END_BEHAVIOR, 1), RUX_OK);
   std::vector<uint8_t> wish = Serialized(&list);
   std::vector<uint8_t> set = Ask(c, 147, WithList({0}, wish));
   EXPECT_EQ(Error(set), 0u);
   EXPECT_TRUE(ReplyList(set).empty());
   EXPECT_EQ(engine.traceToggles, 0);
   EXPECT_EQ(RuxServer_GetReplayEndBehavior(), 1);
   vm_.vm.replayFlags = 0;
   EXPECT_EQ(Error(Ask(c, 147, WithList({0}, wish))), 0u);
   EXPECT_EQ(engine.traceToggles, 1);
}

TEST_F(RuxReplayReqTest, RecordingInformationTakesTheNextSnapshotFromTheTiers)
{
   ReplayEngineDouble engine;
   PairConnection c(true);
   /* Not recording: no position. */
   EXPECT_EQ(Error(Ask(c, 143, WithList({0}, {}))), (uint32_t)RUX_E_VM_NOT_RECORDING);

   engine.recording = true;
   engine.position = {7000, 11, 22, 33};
   std::map<int32_t, std::string> never = ReplyList(Ask(c, 143, WithList({0}, {})));
   EXPECT_EQ(never[RUX_PROPERTY_SNAPSHOT_RECORDING_NEXT_SNAPSHOT], "0");

   auto oldClock = VmSnapshot_SetClock([] { return gNow; });
   SnapshotRollingTier tiers[2] = {};
   tiers[0].uid = 1;
   tiers[0].interval = 60;
   tiers[0].recording = true;
   tiers[1].uid = 2;
   tiers[1].interval = 30;
   tiers[1].live = true;   /* not while recording */
   RollingTier_Sync(2, tiers);
   std::map<int32_t, std::string> info = ReplyList(Ask(c, 143, WithList({0}, {})));
   RollingTier_Free();
   VmSnapshot_SetClock(oldClock);
   const std::map<int32_t, std::string> want = {
      {RUX_PROPERTY_SNAPSHOT_RECORDING_NEXT_SNAPSHOT, std::to_string(60LL * 1000000 + 7000)},
      {RUX_PROPERTY_SNAPSHOT_RECORDING_CURRENT_FILE_SIZE, "0"},
      {RUX_PROPERTY_SNAPSHOT_RECORDING_QUOTA_MAX_FILE_SIZE, "0"},
      {RUX_PROPERTY_SNAPSHOT_ELAPSED_TIME, "7000"},
      {RUX_PROPERTY_TIMEMARKER_EIP, "22"},
      {RUX_PROPERTY_TIMEMARKER_ECX, "33"},
      {RUX_PROPERTY_TIMEMARKER_BRANCHCOUNT, "11"},
   };
   EXPECT_EQ(info, want);

   /* Malformed lengths: the fixed part (10000), a list past the body (10001). */
   EXPECT_EQ(Error(Ask(c, 143, Words({0}))), (uint32_t)RUX_E_INVALID_MESSAGE_HEADER);
   EXPECT_EQ(Error(Ask(c, 143, Words({0, 40}))), (uint32_t)RUX_E_INVALID_MESSAGE_BODY);
   vm_.vm.runState = MAIN_RUN_POWER_OFF;
   EXPECT_EQ(Error(Ask(c, 143, WithList({0}, {}))), (uint32_t)RUX_E_VM_NOT_RUNNING);
}

TEST_F(RuxReplayReqTest, AMarkerWithFlagsZeroIsAnsweredAtOnceAndReportedWhenReached)
{
   ReplayEngineDouble engine;
   engine.recording = true;
   PairConnection c(true);
   std::vector<uint8_t> reply = Ask(c, 131, WithList({0, 0}, Props({{4215, 100}, {4213, 5}})), 9);
   ASSERT_EQ(reply.size(), 55u);
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 51), 0u);
   ASSERT_EQ(engine.markers.size(), 1u);
   EXPECT_EQ(engine.markers[0].branchCount, 100);
   EXPECT_TRUE(engine.markers[0].hasEip);
   EXPECT_EQ(engine.markers[0].eip, 5);
   EXPECT_EQ(RuxServer_CountMarkers(), 1);
   EXPECT_EQ(RuxServer_CountPending(), 1);   /* kept until the marker goes */

   engine.Report(0, 0);
   std::vector<uint8_t> event = c.Read();
   ASSERT_TRUE(IsEvent(event, RUX_EVENTTYPE_TIMEMARKER_ENCOUNTERED));
   uint32_t m = RuxServerMsg_GetU32(event.data(), 55);
   std::map<int32_t, std::string> list = Decode(event.data() + 59, m);
   EXPECT_EQ(list[4215], "100");
   EXPECT_TRUE(c.Quiet());   /* no second answer */
   EXPECT_EQ(RuxServer_CountMarkers(), 0);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxReplayReqTest, AMarkerWithFlagsOneIsAnsweredWhenReachedOrCancelled)
{
   ReplayEngineDouble engine;
   engine.recording = true;
   PairConnection c(true);
   /* Three markers of kind 1 waiting for their answer. */
   for (uint32_t i = 0; i < 3; i++) {
      Deliver(c.conn, Request(131, 20 + i, WithList({1, 1}, Props({{4215, 100 + i}}))));
   }
   EXPECT_TRUE(c.Quiet());
   ASSERT_EQ(engine.markers.size(), 3u);

   /* Reached: answered 0, the machine paused, then the marker event. */
   engine.Report(0, 0);
   std::vector<std::vector<uint8_t>> got;
   while (!c.Quiet()) {
      got.push_back(c.Read());
   }
   ASSERT_EQ(got.size(), 3u);
   EXPECT_TRUE(IsEvent(got[0], RUX_EVENTTYPE_VM_PAUSE_STATE_CHANGED));
   EXPECT_EQ(Cookie(got[1]), 20u);
   EXPECT_EQ(Error(got[1]), 0u);
   EXPECT_TRUE(IsEvent(got[2], RUX_EVENTTYPE_TIMEMARKER_ENCOUNTERED));
   EXPECT_EQ(RuxServer_GetPauseCount(), 1u);

   /* Cancelled by the engine: 3037. */
   engine.Report(1, 2);
   std::vector<uint8_t> cancelled = c.Read();
   EXPECT_EQ(Cookie(cancelled), 21u);
   EXPECT_EQ(Error(cancelled), (uint32_t)RUX_E_TIMEMARKER_CANCELED);
   EXPECT_TRUE(IsEvent(c.Read(), RUX_EVENTTYPE_TIMEMARKER_ENCOUNTERED));

   /* Opcode 154 with an empty list cancels nothing; by branch count it cancels with 3037. */
   std::vector<uint8_t> none = Ask(c, 154, WithList({0}, {}), 30);
   EXPECT_EQ(Error(none), 0u);
   EXPECT_TRUE(ReplyList(none).empty());
   EXPECT_EQ(RuxServer_CountMarkers(), 1);
   Deliver(c.conn, Request(154, 31, WithList({0}, Props({{4215, 102}}))));
   std::vector<uint8_t> first = c.Read();
   std::vector<uint8_t> second = c.Read();
   EXPECT_EQ(Cookie(first), 22u);
   EXPECT_EQ(Error(first), (uint32_t)RUX_E_TIMEMARKER_CANCELED);
   EXPECT_EQ(Cookie(second), 31u);
   EXPECT_EQ(Error(second), 0u);
   EXPECT_EQ(RuxServer_CountMarkers(), 0);
   EXPECT_EQ(RuxServer_CountPending(), 0);
   /* The engine's late report of a marker that is gone changes nothing. */
   engine.Report(2, 0);
   EXPECT_TRUE(c.Quiet());
}

TEST_F(RuxReplayReqTest, MarkersAreCountedListedAndRefused)
{
   ReplayEngineDouble engine;
   engine.recording = true;
   engine.position = {1, 2, 3, 4};
   PairConnection c(true);
   EXPECT_EQ(Error(Ask(c, 131, WithList({0, 0}, Props({{4215, 50}, {4222, 6}, {4233, 7}})))),
             0u);
   EXPECT_EQ(Error(Ask(c, 131, WithList({0, 0}, Props({{4215, 60}})))), 0u);
   EXPECT_EQ(ReplyList(Ask(c, 152, WithList({0}, {})))[RUX_PROPERTY_TIMEMARKER_COUNT], "2");

   const std::map<int32_t, std::string> firstMarker = {{4215, "50"}, {4222, "6"}, {4233, "7"}};
   EXPECT_EQ(ReplyList(Ask(c, 153, WithList({0, 2, 0}, {}))), firstMarker);
   EXPECT_EQ(Error(Ask(c, 153, WithList({0, 2, 2}, {}))), (uint32_t)RUX_E_SNAPSHOT_NOTFOUND);
   const std::map<int32_t, std::string> position = {
      {4211, "1"}, {4213, "3"}, {4214, "4"}, {4215, "2"}};
   EXPECT_EQ(ReplyList(Ask(c, 153, WithList({0, 1, 0}, {}))), position);
   EXPECT_EQ(Error(Ask(c, 153, WithList({0, 3, 0}, {}))), (uint32_t)RUX_E_NOT_SUPPORTED);
   EXPECT_EQ(Error(Ask(c, 153, Words({0, 2, 0}))), (uint32_t)RUX_E_INVALID_MESSAGE_HEADER);

   struct Refused {
      const char *what;
      std::vector<uint8_t> body;
      uint32_t error;
   };
   const std::vector<Refused> refused = {
      {"no branch count", WithList({1, 0}, Props({{4213, 5}})), RUX_E_INVALID_ARG},
      {"an ECX", WithList({1, 0}, Props({{4215, 5}, {4214, 1}})), RUX_E_NOT_SUPPORTED},
      {"a snapshot without flag bit 2", WithList({1, 2}, {}), RUX_E_INVALID_ARG},
      {"11 bytes", std::vector<uint8_t>(11, 0), RUX_E_INVALID_MESSAGE_HEADER},
      {"a list past the body", Words({1, 0, 200}), RUX_E_INVALID_MESSAGE_BODY},
   };
   for (const Refused &r : refused) {
      SCOPED_TRACE(r.what);
      std::vector<uint8_t> reply = Ask(c, 131, r.body);
      EXPECT_EQ(Error(reply), r.error);
      EXPECT_EQ(reply.size(), 55u);
   }
   EXPECT_EQ(RuxServer_CountMarkers(), 2);
   EXPECT_EQ(engine.markers.size(), 2u);

   /* A snapshot at a marker: the session snapshot stand-in refuses it. */
   std::vector<uint8_t> snap = Ask(c, 131, WithList({4, 2}, {}));
   EXPECT_NE(Error(snap), 0u);
   EXPECT_EQ(RuxServer_CountPending(), 2);   /* the two markers' requests */
}

TEST_F(RuxReplayReqTest, WithoutAnEngineAMarkerIsCancelledAtOnce)
{
   PairConnection c(true);
   std::vector<uint8_t> reply = Ask(c, 131, WithList({1, 0}, Props({{4215, 9}})));
   EXPECT_EQ(Error(reply), (uint32_t)RUX_E_TIMEMARKER_CANCELED);
   EXPECT_TRUE(IsEvent(c.Read(), RUX_EVENTTYPE_TIMEMARKER_ENCOUNTERED));
   EXPECT_EQ(RuxServer_CountMarkers(), 0);
   EXPECT_EQ(RuxServer_CountPending(), 0);
   /* Flags 0: the success answer comes before the engine's cancellation. */
   EXPECT_EQ(Error(Ask(c, 131, WithList({0, 0}, Props({{4215, 9}})))), 0u);
   EXPECT_TRUE(IsEvent(c.Read(), RUX_EVENTTYPE_TIMEMARKER_ENCOUNTERED));
   EXPECT_EQ(RuxServer_CountPending(), 0);
   /* Position requests: 3044. */
   EXPECT_EQ(Error(Ask(c, 153, WithList({0, 1, 0}, {}))), (uint32_t)RUX_E_VM_NOT_RECORDING);
}

struct DebuggerCase {
   int32_t status;
   uint32_t error;
};

TEST_F(RuxReplayReqTest, TheDebuggerAttachesDetachesAndAnswersCommands)
{
   const std::vector<DebuggerCase> table = {
      {0, 0},
      {2, RUX_E_DEBUGGER_REPLAYDEBUGGING_NOT_ALLOWED},
      {3, RUX_E_DEBUGGER_UNINITIALIZED},
      {4, RUX_E_DEBUGGER_COMMAND_TOO_LONG},
      {9, RUX_E_FAIL},
   };
   ReplayEngineDouble engine;
   PairConnection c(true);
   for (const DebuggerCase &d : table) {
      SCOPED_TRACE(d.status);
      engine.attachStatus = d.status;
      std::vector<uint8_t> reply = Ask(c, 140, {});
      EXPECT_EQ(Error(reply), d.error);
      if (d.error == 0) {
         EXPECT_EQ(reply.size(), 55u);
         EXPECT_TRUE(IsEvent(c.Read(), RUX_EVENTTYPE_DEBUGGER_ATTACHED));
      }
      EXPECT_EQ(RuxServer_IsDebuggerAttached(), true);   /* attached by the first row */
   }
   EXPECT_EQ(Error(Ask(c, 141, {})), 0u);
   EXPECT_TRUE(IsEvent(c.Read(), RUX_EVENTTYPE_DEBUGGER_DETACHED));
   EXPECT_FALSE(RuxServer_IsDebuggerAttached());

   /* A command: S skipped bytes, then C command bytes; answered through the completion. */
   std::vector<uint8_t> body = Words({0, 3, 4});
   for (char ch : std::string("xyzstep")) {
      body.push_back((uint8_t)ch);
   }
   Deliver(c.conn, Request(142, 5, body));
   ASSERT_EQ(engine.commands.size(), 1u);
   EXPECT_EQ(engine.commands[0].bytes, "step");
   const uint8_t answer[3] = {'o', 'k', '!'};
   engine.commands[0].done(engine.commands[0].id, 0, answer, 3);
   std::vector<uint8_t> reply = c.Read();
   ASSERT_EQ(reply.size(), 51u + 8 + 3);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 55), 3u);
   EXPECT_EQ(std::string(reply.begin() + 59, reply.end()), "ok!");
   /* A second answer to the same request is dropped. */
   engine.commands[0].done(engine.commands[0].id, 0, answer, 3);
   EXPECT_TRUE(c.Quiet());
   Deliver(c.conn, Request(142, 6, body));
   engine.commands[1].done(engine.commands[1].id, 4, nullptr, 0);
   EXPECT_EQ(Error(c.Read()), (uint32_t)RUX_E_DEBUGGER_COMMAND_TOO_LONG);
   /* Lengths past the body: 10001 without reaching the engine. */
   EXPECT_EQ(Error(Ask(c, 142, Words({0, 3, 40}))), (uint32_t)RUX_E_INVALID_MESSAGE_BODY);
   EXPECT_EQ(Error(Ask(c, 142, Words({0, 0xFFFFFFFFu, 0}))), (uint32_t)RUX_E_INVALID_MESSAGE_BODY);
   EXPECT_EQ(engine.commands.size(), 2u);
   vm_.vm.runState = MAIN_RUN_POWER_OFF;
   EXPECT_EQ(Error(Ask(c, 140, {})), (uint32_t)RUX_E_VM_NOT_RUNNING);
   EXPECT_EQ(Error(Ask(c, 142, body)), (uint32_t)RUX_E_VM_NOT_RUNNING);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxReplayReqTest, WithoutAnEngineTheDebuggerIsNotSetUp)
{
   PairConnection c(true);
   EXPECT_EQ(Error(Ask(c, 140, {})), (uint32_t)RUX_E_DEBUGGER_UNINITIALIZED);
   EXPECT_EQ(Error(Ask(c, 141, {})), (uint32_t)RUX_E_DEBUGGER_UNINITIALIZED);
   EXPECT_EQ(Error(Ask(c, 142, Words({0, 0, 0}))), (uint32_t)RUX_E_DEBUGGER_UNINITIALIZED);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

}  // namespace
