/*
 * ruxSnapshotReq_test.cpp --
 *
 *    Snapshot requests through the real dispatcher over socket pairs,
 *    against the running machine's snapshot operations and the snapshot
 *    library on a fixture machine with two disks: takes with and without
 *    memory (the memory state written after the take answers later),
 *    removals with and without the consolidation that follows, the MRU
 *    list and the snapshot information with the texts they answer,
 *    rolling tiers (the list read by the Python decoder of the wire
 *    form), clones, and bodies whose lengths do not fit.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "qor/monitor/monitor.h"
#include "qor/rux/ruxServerDispatch.h"
#include "qor/rux/ruxSnapshotReq.h"
#include "qor/rux/testHelpers/ruxTestSupport.h"
#include "qor/vmSnapshot/vmSnapshotFixture.h"
#include "ssl/sockConn.h"
#include "tamblor/ruxPropList.h"

using namespace ruxtest;
using namespace vmSnapshotTest;

namespace {

// Messages have a 51-byte header, and bit 2 of the byte at offset 22 marks an event.
bool
IsEvent(const std::vector<uint8_t> &m)
{
   return m.size() >= 51 && (m[22] & 2) != 0;
}

// An event's type is the first word of its body. A message too short to hold one gives 0.
uint32_t
EventType(const std::vector<uint8_t> &m)
{
   return m.size() >= 55 ? RuxServerMsg_GetU32(m.data(), 51) : 0;
}

// Reads the word at an offset counted from the body, so offset 4 is byte 55 of the message. A
// missing word gives ~0u, which makes a comparison with a small expected value fail instead of
// reading past the end.
uint32_t
Word(const std::vector<uint8_t> &m, size_t bodyOffset)
{
   return m.size() >= 55 + bodyOffset ? RuxServerMsg_GetU32(m.data(), 51 + bodyOffset) : ~0u;
}

std::vector<uint8_t>
Body(const std::vector<uint8_t> &m)
{
   return m.size() > 51 ? std::vector<uint8_t>(m.begin() + 51, m.end()) : std::vector<uint8_t>();
}

// Builds the body the take handler parses. The length words leave out the NULs: "abc" and "de"
// give lengths 3 and 2 and a body of 14 + 4 + 3 = 21 bytes, without the optional last word.
std::vector<uint8_t>
TakeBody(uint32_t options, bool stop, bool memory, const std::string &name,
         const std::string &description)
{
   std::vector<uint8_t> b = Words({options});
   b.push_back(stop ? 1 : 0);
   b.push_back(memory ? 1 : 0);
   std::vector<uint8_t> lengths = Words({(uint32_t)name.size(), (uint32_t)description.size()});
   b.insert(b.end(), lengths.begin(), lengths.end());
   b.insert(b.end(), name.begin(), name.end());
   b.push_back(0);
   b.insert(b.end(), description.begin(), description.end());
   b.push_back(0);
   return b;
}

// Combines the snapshot fixture with a server whose requests go through the real dispatcher, and
// runs the machine's steps by hand until replies arrive.
class RuxSnapshotReqTest : public SnapshotTakeTest {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Sock_Startup());
      vm_.runState = MAIN_RUN_RUNNING;
      // The test's machine has to be installed before the base class sets up, so that the
      // checkpoint context created there is the one of vm_, as the assertion below verifies.
      oldVm_ = Main_ReplaceVMMain(&vm_);
      SnapshotTakeTest::SetUp();
      ASSERT_EQ(vm_.checkpoint, Checkpoint_GetCtx());
      ServerReady();
      RuxServer_SetEncryptedVM(false);   /* events reach the test's connection */
   }
   void TearDown() override
   {
      // The connection goes first, while the server and the machine still exist. The previous
      // machine comes back last, after the base class has cleaned up on this one.
      conn_.reset();
      RuxServer_SetUp(false, 30);
      RuxServer_SetListenerPresent(false);
      SnapshotTakeTest::TearDown();
      Main_ReplaceVMMain(oldVm_);
   }

   // Created on first use. Snapshots a test takes directly before its first request therefore
   // leave no events on this connection, and the exact event lists expected later hold.
   PairConnection &Conn()
   {
      if (!conn_) {
         conn_ = std::make_unique<PairConnection>(true);
      }
      return *conn_;
   }
   // Credential bytes are sent only when given. They must not count as body, which several of the
   // refusal cases rely on.
   void Send(uint32_t opcode, uint32_t cookie, const std::vector<uint8_t> &body,
             const std::vector<uint8_t> &cred = {})
   {
      Deliver(Conn().conn, Request(opcode, cookie, body, 1, 0, cred.empty() ? 0 : 1, cred));
   }
   /* The messages up to and with the reply, running the loop and the checkpoint steps. */
   std::vector<std::vector<uint8_t>> UntilReply()
   {
      std::vector<std::vector<uint8_t>> got;
      // The bound of 50 rounds lets a lost reply fail the test instead of hanging it. An empty
      // read only means that more steps are needed, and the first message that is no event ends
      // the wait.
      for (int i = 0; i < 50; i++) {
         RunSteps();
         std::vector<uint8_t> m = Conn().Read();
         if (m.empty()) {
            continue;
         }
         got.push_back(m);
         if (!IsEvent(m)) {
            break;
         }
      }
      return got;
   }
   // Empty when nothing came or only events did, so a missing reply cannot be mistaken for an
   // event.
   std::vector<uint8_t> Reply()
   {
      std::vector<std::vector<uint8_t>> got = UntilReply();
      return got.empty() || IsEvent(got.back()) ? std::vector<uint8_t>() : got.back();
   }
   static std::vector<uint32_t> Events(const std::vector<std::vector<uint8_t>> &got)
   {
      std::vector<uint32_t> types;
      for (const auto &m : got) {
         if (IsEvent(m)) {
            types.push_back(EventType(m));
         }
      }
      return types;
   }
   // Takes the snapshot through the fixture and not through a request, as a starting point for
   // tests of other opcodes.
   uint32_t TakeOne(const char *name)
   {
      Done d = Take(0, name);
      EXPECT_EQ(d.err, 0u);
      return d.uid;
   }
   /* The decoded entries of a reply body {M, list}. */
   std::string DecodeList(const std::vector<uint8_t> &reply)
   {
      std::vector<uint8_t> body = Body(reply);
      EXPECT_GE(body.size(), 4u);
      // The leading word must count exactly the bytes behind it.
      EXPECT_EQ(Word(reply, 0), body.size() - 4);
      std::string path = root_.path("list.bin");
      // The file gets the list without its length word. Decoding it with a separate script checks
      // the wire form independently of the C++ serializer.
      std::ofstream(path, std::ios::binary)
         .write(reinterpret_cast<const char *>(body.data()) + 4, (std::streamsize)body.size() - 4);
      return StateTest_RunCommand("python3 " + std::string(RUX_DECODE_SCRIPT) + " " + path + " list");
   }

   VMMain vm_{};
   VMMain *oldVm_ = nullptr;
   std::unique_ptr<PairConnection> conn_;
};

TEST_F(RuxSnapshotReqTest, ATakeWithoutMemoryAnswersItsUidAfterTheSnapshotEvent)
{
   Send(39, 1, TakeBody(0, false, false, "first", "made by a client"));
   std::vector<std::vector<uint8_t>> got = UntilReply();
   ASSERT_FALSE(got.empty());
   /* The new tree to every client, then to the request's own before its answer. */
   EXPECT_EQ(Events(got), (std::vector<uint32_t>{25, 25}));
   const std::vector<uint8_t> &reply = got.back();
   EXPECT_EQ(Cookie(reply), 1u);
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_EQ(RuxServerMsg_GetU32(reply.data(), 43), 0u);   /* the library's kind */
   // The 51-byte header plus the 4 bytes of the uid.
   ASSERT_EQ(reply.size(), 55u);
   EXPECT_NE(Word(reply, 0), 0u);
   EXPECT_EQ(TreeSize(), 1);
   // No memory was asked for, so the checkpoint participant must not have been called to save.
   EXPECT_EQ(part.saves, 0);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxSnapshotReqTest, ATakeWhoseMemoryIsStillWrittenIsAnsweredWhenTheWriteEnds)
{
   part.saveResult = 2;   /* the participant finishes its part of the state later */
   Send(39, 1, TakeBody(0, false, true, "with memory", ""));
   // Runs until the deferred write is open. The ten further rounds below let the take itself
   // complete, so what is still missing afterwards is the write alone.
   for (int i = 0; i < 20 && Checkpoint_GetCtx()->deferredCount == 0; i++) {
      RunSteps();
   }
   for (int i = 0; i < 10; i++) {
      RunSteps();
   }
   ASSERT_EQ(Checkpoint_GetCtx()->deferredCount, 1);
   EXPECT_EQ(TreeSize(), 1);
   /* Every client hears that the tree changed; no answer yet. */
   std::vector<std::vector<uint8_t>> early;
   while (!Conn().Quiet()) {
      early.push_back(Conn().Read());
   }
   EXPECT_EQ(Events(early), (std::vector<uint32_t>{25}));
   // As many events as messages means that no reply was among them.
   EXPECT_EQ(Events(early).size(), early.size());
   ASSERT_EQ(RuxServer_CountPending(), 1);

   // Ends the open write, which leads to the answer. Only one event precedes the reply this time,
   // since the one sent to every client has already been read above.
   Checkpoint_DeferredDone();
   std::vector<std::vector<uint8_t>> got = UntilReply();
   ASSERT_FALSE(got.empty());
   EXPECT_EQ(Events(got), (std::vector<uint32_t>{25}));
   EXPECT_EQ(Error(got.back()), 0u);
   ASSERT_EQ(got.back().size(), 55u);
   EXPECT_NE(Word(got.back(), 0), 0u);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxSnapshotReqTest, ASessionBaseTakeIsRefusedWhileTheMachineRecords)
{
   // Static because the lambda below captures nothing, and yet the test changes the mode while the
   // operations are installed.
   static uint32_t mode;
   MonitorOps ops = *Monitor_Get();
   ops.modeWord = [] { return mode; };
   // The operations are a local copy with one entry replaced, so the saved ones must be installed
   // again before the test returns.
   const MonitorOps *saved = Monitor_Install(&ops);
   mode = MONITOR_MODE_RECORDING;
   Send(39, 1, TakeBody(RUX_SNAPSHOT_TAKE_SESSION_BASE, false, false, "session", ""));
   std::vector<uint8_t> reply = Reply();
   EXPECT_EQ(Error(reply), (uint32_t)RUX_E_NOT_ALLOWED_DURING_VM_RECORDING);
   EXPECT_EQ(TreeSize(), 0);

   mode = 0;
   // The same body succeeds once the mode is cleared, which shows that the recording caused the
   // refusal.
   Send(39, 2, TakeBody(RUX_SNAPSHOT_TAKE_SESSION_BASE, false, false, "session", ""));
   reply = Reply();
   EXPECT_EQ(Cookie(reply), 2u);
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_NE(Word(reply, 0), 0u);
   EXPECT_EQ(TreeSize(), 1);
   Monitor_Install(saved);
}

TEST_F(RuxSnapshotReqTest, ARemovalWithoutConsolidationAnswersAtOnce)
{
   uint32_t uid = TakeOne("gone soon");
   Send(15, 1, Words({RUX_SNAPSHOT_REMOVE_NO_AUTOCONSOLIDATE, uid}));
   std::vector<std::vector<uint8_t>> got = UntilReply();
   ASSERT_FALSE(got.empty());
   EXPECT_EQ(Events(got), (std::vector<uint32_t>{25, 25}));   /* every client's, the request's */
   EXPECT_EQ(Error(got.back()), 0u);
   EXPECT_EQ(TreeSize(), 0);
   // Neither a running consolidation nor a later message may follow the answer.
   EXPECT_FALSE(Snapshot_IsConsolidateRunning());
   EXPECT_TRUE(Conn().Quiet());

   /* A uid the tree does not hold: the library's error, translated. */
   Send(15, 2, Words({2, uid}));
   std::vector<uint8_t> reply = Reply();
   EXPECT_NE(Error(reply), 0u);
   EXPECT_EQ(Cookie(reply), 2u);
}

TEST_F(RuxSnapshotReqTest, ARemovalConsolidatesAndReportsItsProgressBeforeTheAnswer)
{
   uint32_t uid = TakeOne("to merge");
   Send(15, 1, Words({0, uid}));
   std::vector<std::vector<uint8_t>> got = UntilReply();
   ASSERT_FALSE(got.empty());
   std::vector<uint32_t> events = Events(got);
   // The number of progress events is not fixed, so only the first three events and the last one
   // are pinned down.
   ASSERT_GE(events.size(), 3u);
   EXPECT_EQ(events[0], 25u);   /* every client's */
   EXPECT_EQ(events[1], 25u);   /* the request's */
   EXPECT_EQ(events[2], 10u);
   for (const auto &m : got) {
      // Type 3 is the progress event. Behind the type come the total as low and high word, 100 and
      // 0, and then the low word of the percentage.
      if (IsEvent(m) && EventType(m) == 3) {
         EXPECT_EQ(Word(m, 4), 100u);
         EXPECT_EQ(Word(m, 8), 0u);
         EXPECT_LE(Word(m, 12), 100u);
      }
   }
   EXPECT_EQ(events.back(), 25u);   /* the consolidated tree */
   EXPECT_EQ(Error(got.back()), 0u);
   EXPECT_EQ(Cookie(got.back()), 1u);
   EXPECT_EQ(TreeSize(), 0);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxSnapshotReqTest, SeveralRemovalsCheckTheirCountAgainstTheBody)
{
   uint32_t first = TakeOne("one");
   uint32_t second = TakeOne("two");
   // In the third case the body has 16 bytes and the credentials 6. Three uids need 20 bytes, so
   // the request would pass if credentials counted as body. In the last, 0x40000000 times 4 is 0
   // in 32 bits, and the count must be refused all the same.
   const struct {
      const char *what;
      std::vector<uint8_t> body;
      std::vector<uint8_t> cred;
      uint32_t error;
   } cases[] = {
      {"no count", Words({2}), {'c', 'r', 'e', 'd', 0}, RUX_E_INVALID_MESSAGE_HEADER},
      {"count 0", Words({2, 0}), {}, RUX_E_INVALID_ARG},
      {"count 3, two uids", Words({2, 3, first, second}), {'c', 0, 0, 0, 0, 0}, RUX_E_INVALID_MESSAGE_BODY},
      {"a count that wraps 32 bits", Words({2, 0x40000000, first}), {}, RUX_E_INVALID_MESSAGE_BODY},
   };
   uint32_t cookie = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Send(172, ++cookie, c.body, c.cred);
      std::vector<uint8_t> reply = Reply();
      EXPECT_EQ(Cookie(reply), cookie);
      EXPECT_EQ(Error(reply), c.error);
   }
   // None of the refused requests may have deleted a snapshot, not even where valid uids were in
   // the body. The correct request that follows then removes both.
   EXPECT_EQ(TreeSize(), 2);
   Send(172, ++cookie, Words({2, 2, first, second}));
   EXPECT_EQ(Error(Reply()), 0u);
   EXPECT_EQ(TreeSize(), 0);
}

TEST_F(RuxSnapshotReqTest, SnapshotInformationAnswersTheConfigurationTexts)
{
   uint32_t uid = TakeOne("old name");
   /* No name and no description: both stay, and the texts come back. */
   Send(155, 1, Words({uid, 0, 0xFFFFFFFF, 0, 0, 0, 0}));
   std::vector<uint8_t> reply = Reply();
   ASSERT_EQ(Error(reply), 0u);
   std::string decoded = DecodeList(reply);
   EXPECT_NE(decoded.find("prop 4228 type 6"), std::string::npos) << decoded;
   EXPECT_NE(decoded.find("prop 4229 type 6"), std::string::npos) << decoded;

   // The name length is 4 for "new", since this opcode counts the NUL.
   std::vector<uint8_t> named = Words({uid, 0, 0xFFFFFFFF, 4, 0, 0, 0});
   for (char c : std::string("new")) {
      named.push_back((uint8_t)c);
   }
   named.push_back(0);
   Send(155, 2, named);
   EXPECT_EQ(Error(Reply()), 0u);
   SnapshotTree *tree = nullptr;
   // The new name is read back through the snapshot library and not from the reply, so the stored
   // tree is what gets checked.
   ASSERT_EQ(Snapshot_GetTree(Qor().c_str(), nullptr, nullptr, &tree), 0u);
   ASSERT_EQ(tree->numEntries, 1);
   EXPECT_STREQ(tree->entries[0].displayName, "new");
   Snapshot_FreeTree(tree);

   Send(156, 3, Words({uid, 4}));
   EXPECT_EQ(Error(Reply()), 0u);
}

TEST_F(RuxSnapshotReqTest, RollingTiersAreAddedListedAndRemoved)
{
   // Two words: one the handler does not examine and a trailing length of 0. Without tiers the
   // list still holds its count entry.
   Send(168, 1, Words({0, 0}));
   std::vector<uint8_t> reply = Reply();
   ASSERT_EQ(Error(reply), 0u);
   EXPECT_EQ(DecodeList(reply), "prop 4235 type 1 len 4 0\n");

   // Mode 5, interval 60, maximum 5, client flags 7 and no trailing bytes. The list below must
   // return the same values, with the mode as its last entry.
   Send(166, 2, Words({4 | 1, 60, 5, 7, 0}));
   reply = Reply();
   ASSERT_EQ(Error(reply), 0u);
   // The 51-byte header plus two words, the id and 0.
   ASSERT_EQ(reply.size(), 59u);
   uint32_t id = Word(reply, 0);
   EXPECT_NE(id, 0u);
   EXPECT_EQ(Word(reply, 4), 0u);

   Send(168, 3, Words({0, 0}));
   reply = Reply();
   ASSERT_EQ(Error(reply), 0u);
   EXPECT_EQ(DecodeList(reply), "prop 4235 type 1 len 4 1\n"
                                "prop 4236 type 1 len 4 " + std::to_string(id) + "\n"
                                "prop 4237 type 1 len 4 60\n"
                                "prop 4238 type 1 len 4 5\n"
                                "prop 4239 type 1 len 4 7\n"
                                "prop 4240 type 1 len 4 5\n");

   // The id is the second word here, followed by an empty trailing slice.
   Send(167, 4, Words({0, id, 0}));
   reply = Reply();
   EXPECT_EQ(Error(reply), 0u);
   EXPECT_EQ(Body(reply), Words({0}));
   Send(168, 5, Words({0, 0}));
   EXPECT_EQ(DecodeList(Reply()), "prop 4235 type 1 len 4 0\n");
}

TEST_F(RuxSnapshotReqTest, ACloneWithoutASnapshotWithMemoryFails)
{
   std::string dest = root_.path("clone/clone.qor");
   // Four bytes the handler skips, then the flag byte at offset 4.
   std::vector<uint8_t> body = {0, 0, 0, 0, 1};
   // The path length without its NUL at offset 5, and a word at 9 that the handler does not read,
   // so the path starts at 13.
   std::vector<uint8_t> length = Words({(uint32_t)dest.size(), 0});
   body.insert(body.end(), length.begin(), length.end());
   body.insert(body.end(), dest.begin(), dest.end());
   body.push_back(0);
   for (char c : std::string("the clone")) {
      body.push_back((uint8_t)c);
   }
   body.push_back(0);
   Send(86, 1, body);
   std::vector<uint8_t> reply = Reply();
   EXPECT_EQ(Cookie(reply), 1u);
   EXPECT_EQ(Error(reply), (uint32_t)RUX_E_SNAPSHOT_INVAL);
   // The clone's completion has to finish the request on failure too; otherwise it would stay in
   // the pending list.
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

TEST_F(RuxSnapshotReqTest, BodiesWhoseLengthsDoNotFitAreRefused)
{
   // Starts from a valid body and overwrites only the lengths. A name length of 2 puts the
   // expected NUL on the "c" of "abc", and 0xFFFFFFFF would become 0 if one were added in 32 bits.
   auto take = [](uint32_t nameLength, uint32_t descLength) {
      std::vector<uint8_t> b = TakeBody(0, false, false, "abc", "de");
      RuxServerMsg_PutU32(b.data(), 6, nameLength);
      RuxServerMsg_PutU32(b.data(), 10, descLength);
      return b;
   };
   // Puts "ab" and its NUL behind the seven words, so the fitting name length is 3. With 2 the
   // last byte is "b" instead of a NUL, and 9 runs past the end.
   auto info = [](uint32_t l1, uint32_t l2, uint32_t reserved, uint32_t l3, int32_t k) {
      std::vector<uint8_t> b = Words({1, 0, (uint32_t)k, l1, l2, reserved, l3});
      for (char c : std::string("ab")) {
         b.push_back((uint8_t)c);
      }
      b.push_back(0);
      return b;
   };
   // Several short bodies come with credentials that would fill the gap if they were counted:
   // opcode 15 has 4 body bytes and 5 credential bytes but needs 8. For 155, an array of 4 bytes
   // holds one word and so contradicts a count of 2.
   const struct {
      const char *what;
      uint32_t opcode;
      std::vector<uint8_t> body;
      std::vector<uint8_t> cred;
      uint32_t error;
   } cases[] = {
      {"39 short", 39, {0, 0, 0, 0, 1}, {'c', 0}, RUX_E_INVALID_MESSAGE_BODY},
      {"39 name past the end", 39, take(0xFFFFFFFF, 2), {}, RUX_E_INVALID_MESSAGE_BODY},
      {"39 name without its NUL", 39, take(2, 2), {}, RUX_E_INVALID_MESSAGE_BODY},
      {"39 description past the end", 39, take(3, 40), {'c', 'r', 'e', 'd', 0}, RUX_E_INVALID_MESSAGE_BODY},
      {"15 short", 15, Words({0}), {'c', 'r', 'e', 'd', 0}, RUX_E_INVALID_MESSAGE_BODY},
      {"86 short", 86, {0, 0, 0, 0, 1, 9}, {}, RUX_E_INVALID_MESSAGE_BODY},
      {"86 path past the end", 86, {0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 'a', 0, 0}, {}, RUX_E_INVALID_MESSAGE_BODY},
      {"86 second text without a NUL", 86, {0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 'a', 0, 'b'}, {'c', 0}, RUX_E_INVALID_MESSAGE_BODY},
      {"155 short", 155, Words({1, 0, 0, 0, 0, 0}), {'c', 0, 0, 0, 0, 0, 0, 0, 0}, RUX_E_INVALID_MESSAGE_BODY},
      {"155 reserved word", 155, info(0, 0, 1, 0, -1), {}, RUX_E_NOT_SUPPORTED},
      {"155 name past the end", 155, info(9, 0, 0, 0, -1), {}, RUX_E_INVALID_MESSAGE_BODY},
      {"155 name without its NUL", 155, info(2, 0, 0, 0, -1), {}, RUX_E_INVALID_MESSAGE_BODY},
      {"155 array count that does not match", 155, Words({1, 0, 2, 0, 0, 0, 4, 5}), {},
       RUX_E_INVALID_MESSAGE_BODY},
      {"155 array past the end", 155, Words({1, 0, 2, 0, 0, 0, 8, 5}), {}, RUX_E_INVALID_MESSAGE_BODY},
      {"156 short", 156, Words({1}), {'c', 'r', 'e', 'd', 0}, RUX_E_INVALID_MESSAGE_BODY},
      {"166 short", 166, Words({1, 60, 5, 0}), {'c', 0, 0, 0, 0}, RUX_E_INVALID_MESSAGE_BODY},
      {"166 text past the end", 166, Words({1, 60, 5, 0, 9}), {}, RUX_E_INVALID_MESSAGE_BODY},
      {"167 text past the end", 167, Words({0, 1, 1}), {'c', 0}, RUX_E_INVALID_MESSAGE_BODY},
      {"168 list past the end", 168, Words({0, 5}), {}, RUX_E_INVALID_MESSAGE_BODY},
   };
   uint32_t cookie = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Send(c.opcode, ++cookie, c.body, c.cred);
      std::vector<uint8_t> reply = Reply();
      // The cases share one connection, so a cookie of its own for each ties the reply to its
      // request.
      EXPECT_EQ(Cookie(reply), cookie);
      EXPECT_EQ(Error(reply), c.error);
   }
   // After all the refusals no snapshot exists and no request is left waiting, so none of them got
   // as far as starting an operation.
   EXPECT_EQ(TreeSize(), 0);
   EXPECT_EQ(RuxServer_CountPending(), 0);
}

}  // namespace
