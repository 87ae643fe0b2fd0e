/*
 * ruxMsgForward_test.cpp --
 *
 *    The VM's messages forwarded to automation clients: events decoded
 *    by a reader written in Python from the wire layout
 *    (testdata/ruxMsgEvent.py), a posted error and a question held until
 *    a client answers (clients on their own threads over socket pairs),
 *    open messages sent to a client that connects or subscribes,
 *    progress updates, ends and cancels, and answers for messages that
 *    are gone.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "err/err.h"
#include "qor/rux/ruxMsgForward.h"
#include "qor/rux/testHelpers/ruxAgentFixture.h"
#include "qor/rux/testHelpers/ruxDecode.h"
#include "qor/vmdbReq/uiMsg.h"
#include "user/msg.h"

using namespace ruxtest;

namespace {

// Decodes event bytes by writing them to events.bin under the test root and running the Python
// reader on that file. The stream is a temporary, so it is flushed and closed at the end of its
// statement, before the script opens the file. Each call overwrites the previous bytes.
std::string
DecodeEvents(const TempRoot &root, const std::string &bytes)
{
   std::string path = root.path("events.bin");
   std::ofstream(path, std::ios::binary) << bytes;
   return RunScript("python3 " + Script("ruxMsgEvent.py") + " " + path);
}

// Joins the id of an open event from its low word at 59 and high word at 63. The cast comes before
// the shift so that the high word keeps its bits: low 5 and high 1 give 4294967301. Messages under
// 67 bytes give 0. Close events keep their id four bytes earlier, so this does not fit them.
uint64_t
MsgId(const std::vector<uint8_t> &event)
{
   return event.size() >= 67 ? (uint64_t)RuxServerMsg_GetU32(event.data(), 63) << 32 |
                                  RuxServerMsg_GetU32(event.data(), 59)
                             : 0;
}

// Returns 0 for a reply or for a message too short to hold a type word, so callers use 0 as the
// sign that a message is not an event. The flag in byte 22 is tested because a reply body may hold
// any number at 51.
uint32_t
EventType(const std::vector<uint8_t> &m)
{
   return m.size() >= 55 && (m[22] & RUX_MSGFLAG_EVENT) != 0 ? RuxServerMsg_GetU32(m.data(), 51)
                                                           : 0;
}

/* The server reads requests from the connection's socket, as for an accepted client. */
void
Listen(PairConnection &c)
{
   // The error callback is in place before the first read is started, so a failure of that read
   // already has a handler.
   SockConn_SetErrorFn(c.conn->socket, RuxServer_OnSocketError, c.conn);
   RuxServer_ReadNextHeader(c.conn);
}

// Body shared by the answer (126) and cancel (150) requests: id low, id high, a zero word, then
// the answer. Cancels pass 0 as the answer.
std::vector<uint8_t>
AnswerBody(uint64_t id, uint32_t answer)
{
   return Words({(uint32_t)id, (uint32_t)(id >> 32), 0, answer});
}

/*
 * A client on its own thread: reads the server's messages from its end
 * of the pair, keeps the events, and, when it answers, sends opcode 126
 * for the first message that needs an answer. It stops at a close event.
 */
struct ClientThread {
   // The peer end handed in by the caller; this struct reads and writes it but does not close it.
   int fd;
   // Cleared after the first answer is sent, so one client answers at most one message.
   bool answers;
   uint32_t answer;
   std::string events;
   // Stays at ~0u until a reply arrives, so a test that expects 0 also proves that a reply came.
   uint32_t replyError = ~0u;
   uint64_t firstId = 0;
   // The one member meant to be read while the thread runs. The others are plain fields and are
   // read by the tests after Join().
   std::atomic<bool> finished{false};
   std::thread thread;

   // Starts the thread at once with a pointer to this object, so the object must stay in place,
   // and Join() must be called before it is destroyed: destroying a joinable std::thread
   // terminates the process.
   ClientThread(int peer, bool answer, uint32_t value) : fd(peer), answers(answer), answer(value)
   {
      thread = std::thread([this] {
         Run();
         finished = true;
      });
   }
   /* Turns the poll loop (which sends what is queued) until the client stopped. */
   void Join()
   {
      // A bare join would block the thread that turns the poll loop, and the client could then
      // wait for bytes that are still queued.
      TurnUntil([this] { return finished.load(); });
      thread.join();
   }

   // Collects n bytes across as many recv calls as it takes, since a stream socket may deliver a
   // message in pieces. Gives false after 20 seconds without data, on an error, or when the other
   // end closes.
   bool ReadExactly(uint8_t *p, size_t n)
   {
      size_t got = 0;
      while (got < n) {
         struct pollfd pfd = {fd, POLLIN, 0};
         if (::poll(&pfd, 1, 20000) <= 0) {
            return false;
         }
         ssize_t r = recv(fd, p + got, n - got, 0);
         if (r <= 0) {
            return false;
         }
         got += (size_t)r;
      }
      return true;
   }
   void Run()
   {
      for (;;) {
         // Reads the fixed 51 bytes first, because the full length is stored inside them at offset
         // 6. That length counts the 51 bytes too: a total of 130 leaves 79 to read.
         std::vector<uint8_t> m(51);
         if (!ReadExactly(m.data(), 51)) {
            return;
         }
         uint32_t total = RuxServerMsg_GetU32(m.data(), 6);
         m.resize(total);
         if (total > 51 && !ReadExactly(m.data() + 51, total - 51)) {
            return;
         }
         uint32_t type = EventType(m);
         if (type == 0) {
            // For a reply, the error word at 39 is kept and the bytes are dropped, so the events
            // string holds nothing but events for the decoder.
            replyError = RuxServerMsg_GetU32(m.data(), 39);
            continue;
         }
         events.append(m.begin(), m.end());
         // Taken from the first event seen, which in these tests is an open event, the layout
         // MsgId() reads.
         if (firstId == 0) {
            firstId = MsgId(m);
         }
         // Only the raw event (17) triggers an answer. The localized event (20) describes the same
         // message, and reacting to both would answer it twice.
         if (type == RUX_EVENTTYPE_OPEN_MSG_POST && answers &&
             RuxServerMsg_GetU32(m.data(), 67) != 0) {
            std::vector<uint8_t> request = Request(126, 77, AnswerBody(MsgId(m), answer));
            if (send(fd, request.data(), request.size(), 0) != (ssize_t)request.size()) {
               return;
            }
            answers = false;
         }
         // Ends the thread, so a reply that came after the close event would go unread and
         // replyError would still be ~0u.
         if (type == RUX_EVENTTYPE_CLOSE_MSG_POST) {
            return;
         }
      }
   }
};

// Installs the hooks after the base fixture is up and removes them before it goes down, so the
// handlers are in place only while the fixture exists.
class RuxMsgForwardTest : public RuxAgentFixture {
protected:
   std::string ExtraConfig() override
   {
      return std::string(UIMSG_SETTING_AUTOMATION) + " = \"TRUE\"\n";
   }
   void SetUp() override
   {
      RuxAgentFixture::SetUp();
      RuxServerMsg_InstallHooks();
      ASSERT_TRUE(RuxServerMsg_HooksInstalled());
   }
   void TearDown() override
   {
      RuxServerMsg_RemoveHooks();
      RuxAgentFixture::TearDown();
   }
   /* The next event on the connection (an empty vector when none comes). */
   static std::vector<uint8_t> NextEvent(PairConnection &c)
   {
      for (int i = 0; i < 5; i++) {
         std::vector<uint8_t> m = c.Read();
         // An empty read ends the search as well, and EventType() of the empty vector is 0, so a
         // missing event fails a type comparison.
         if (m.empty() || EventType(m) != 0) {
            return m;
         }
      }
      return {};
   }
};

TEST_F(RuxMsgForwardTest, APostedErrorWaitsUntilOneOfTwoClientsAnswers)
{
   // Drops the fixture's own connection, leaving the two socket pairs as the clients of this test.
   conn_.reset();
   PairConnection a(true);
   PairConnection b(true);
   Listen(a);   /* the answer comes in over the socket */
   // Both clients must be running before the post, because Msg_PostFmt does not return until one
   // of them has answered.
   ClientThread answering(a.peer, true, 1);
   ClientThread watching(b.peer, false, 0);
   int stack = 0;
   Msg_PostFmt(MSG_ERROR, "@&!*@*@(test.values)Values %d %lld %p %.1f %s %s %S.", 7,
               (long long)-5000000000LL, static_cast<void *>(&stack), 2.5, "a text",
               static_cast<const char *>(nullptr), u"wide");
   answering.Join();
   watching.Join();
   EXPECT_EQ(answering.replyError, 0u);
   EXPECT_EQ(RuxServerMsg_CountOpen(), 0);
   EXPECT_EQ(RuxServer_GetBusyCount(), 0u);
   std::string id = std::to_string(answering.firstId);
   // The expected text stops just before the pointer, whose localized form differs from run to
   // run; the rest of that line is searched for separately. String sizes count the NUL, so 'a
   // text' is 7, while a null string has size 0 and is reported as absent.
   std::string expect =
      "event 17 kind 1 id " + id + " needs 1 severity 3 default 0 percent 0 value 0 reserved 0 "
      "client '' msgs 1 buttons 0\n"
      "  msg test.values text 'Values %d %lld %p %.1f %s %s %S.' args 7\n"
      "    arg type 1 size 4 7\n"
      "    arg type 2 size 8 -5000000000\n"
      "    arg type 3 size 4 0\n"
      "    arg type 5 size 8 2.5\n"
      "    arg type 6 size 7 'a text'\n"
      "    arg type 6 size 0 absent\n"
      "    arg type 7 size 2 0000\n"
      "event 20 kind 1 id " + id + " needs 1 severity 3 default 0 percent 0 value 0 reserved 0 "
      "client '' msgs 1 buttons 0\n"
      "  msg test.values text 'Values 7 -5000000000 ";
   std::string got = DecodeEvents(root_, answering.events);
   EXPECT_EQ(got.substr(0, expect.size()), expect);
   EXPECT_NE(got.find(" 2.5 a text (null) wide.' args 7\n"), std::string::npos) << got;
   EXPECT_NE(got.find("close id " + id + " msgs 1 ids test.values\n"), std::string::npos) << got;
   // The client that did not answer receives the same events, including the close, so it learns
   // that the message was settled elsewhere.
   EXPECT_EQ(DecodeEvents(root_, watching.events), got);
}

/* A system error text as an argument travels as type 9: its kind and number, then the text. */
TEST_F(RuxMsgForwardTest, AnErrorTextArgumentCarriesItsKindAndNumber)
{
   conn_.reset();
   PairConnection a(true);
   Listen(a);
   ClientThread answering(a.peer, true, 1);
   const char *denied = Err_CodeToText(5);
   // The expected lines put this text between single quotes, so a quote inside it would make them
   // ambiguous.
   ASSERT_EQ(std::string(denied).find('\''), std::string::npos);
   Msg_PostFmt(MSG_WARNING, "@&!*@*@(test.errText)Cannot open %s: %s", "disk.pqdk", denied);
   answering.Join();
   EXPECT_EQ(answering.replyError, 0u);
   std::string got = DecodeEvents(root_, answering.events);
   // The size of the error argument is two words for kind and number, then the text with its NUL:
   // a text of 10 characters gives 8 + 10 + 1 = 19. The code is the 5 passed to Err_CodeToText.
   std::string expect = "  msg test.errText text 'Cannot open %s: %s' args 2\n"
                        "    arg type 6 size 10 'disk.pqdk'\n"
                        "    arg type 9 size " + std::to_string(8 + strlen(denied) + 1) +
                        " kind 2 code 5 '" + denied + "'\n";
   EXPECT_NE(got.find(expect), std::string::npos) << got;
   EXPECT_NE(got.find("text 'Cannot open disk.pqdk: " + std::string(denied) + "' args 2\n"),
             std::string::npos)
      << got;
}

TEST_F(RuxMsgForwardTest, AQuestionReturnsTheClientsAnswerAndItsButtonsTravel)
{
   conn_.reset();
   PairConnection a(true);
   Listen(a);
   ClientThread answering(a.peer, true, 2);
   // The null pointer ends the list and is not counted, so the event reports 3 buttons. The labels
   // travel with their id prefix intact.
   const char *buttons[] = {"@&!*@*@(button.yes)Yes", "@&!*@*@(button.no)No",
                            "@&!*@*@(button.later)Later", nullptr};
   // The answer 2 differs from the default 1 and from the 0 returned without clients, so only the
   // client's answer can satisfy this.
   EXPECT_EQ(Msg_QuestionF(buttons, 1, "@&!*@*@(test.ask)Go on?"), 2);
   answering.Join();
   std::string got = DecodeEvents(root_, answering.events);
   EXPECT_NE(got.find("event 17 kind 2 id " + std::to_string(answering.firstId) +
                      " needs 1 severity 0 default 1 percent 0 value 0 "
                      "reserved 0 client '' msgs 1 buttons 3\n"
                      "  msg test.ask text 'Go on?' args 0\n"
                      "  button '@&!*@*@(button.yes)Yes'\n"),
             std::string::npos)
      << got;
}

TEST_F(RuxMsgForwardTest, AQuestionWithoutClientsReturnsAtOnce)
{
   conn_.reset();
   const char *buttons[] = {"@&!*@*@(button.yes)Yes", "@&!*@*@(button.no)No", nullptr};
   // With nobody to ask, the result is 0 and not the default answer 1, and no open message or busy
   // count is left behind.
   EXPECT_EQ(Msg_QuestionF(buttons, 1, "@&!*@*@(test.ask)Go on?"), 0);
   EXPECT_EQ(RuxServerMsg_CountOpen(), 0);
   EXPECT_EQ(RuxServer_GetBusyCount(), 0u);
}

TEST_F(RuxMsgForwardTest, OpenMessagesReachClientsThatConnectOrSubscribe)
{
   // Percentage -1 opens the progress message. It stays open across the calls below, so there is
   // something to send to later clients.
   EXPECT_EQ(Msg_Progress(-1, true, "@&!*@*@(test.copy)Copying %s", "disk"), 0);
   std::vector<uint8_t> open = NextEvent(*conn_);
   EXPECT_EQ(EventType(open), RUX_EVENTTYPE_OPEN_MSG_POST);
   EXPECT_EQ(EventType(NextEvent(*conn_)), RUX_EVENTTYPE_OPEN_LOCALIZED_MSG_POST);

   // Connecting alone brings both forms of the open message, under the id the first client saw.
   PairConnection late(true);
   EXPECT_EQ(EventType(NextEvent(late)), RUX_EVENTTYPE_OPEN_MSG_POST);
   std::vector<uint8_t> localized = NextEvent(late);
   EXPECT_EQ(EventType(localized), RUX_EVENTTYPE_OPEN_LOCALIZED_MSG_POST);
   EXPECT_EQ(MsgId(localized), MsgId(open));
   EXPECT_TRUE(late.Quiet());

   // Subscription body: two words, then the client text with its NUL. The first word, 5, is found
   // in the connection's word field at the end.
   std::vector<uint8_t> body = Words({5, 0});
   for (char c : std::string("the tester")) {
      body.push_back((uint8_t)c);
   }
   body.push_back(0);
   Deliver(late.conn, Request(127, 8, body));
   std::vector<uint8_t> reply = late.Read();
   EXPECT_EQ(EventType(reply), 0u);
   EXPECT_EQ(Error(reply), 0u);
   // After the reply, subscribing brings the localized event alone, now with the client text
   // filled in.
   std::vector<uint8_t> again = NextEvent(late);
   std::string got = DecodeEvents(root_, std::string(again.begin(), again.end()));
   EXPECT_EQ(got, "event 20 kind 3 id " + std::to_string(MsgId(open)) +
                     " needs 0 severity 0 default 0 percent -1 value 1 reserved 0 client "
                     "'the tester' msgs 1 buttons 0\n"
                     "  msg test.copy text 'Copying disk' args 1\n"
                     "    arg type 6 size 5 'disk'\n");
   EXPECT_TRUE(late.Quiet());
   EXPECT_EQ(late.conn->word, 5u);
   // A percentage of 101 ends the progress, so no message stays open past this test.
   Msg_Progress(101, false, "@&!*@*@(test.copy)Copying %s", "disk");
}

TEST_F(RuxMsgForwardTest, ProgressUpdatesEndsOnceAndCancels)
{
   const char *fmt = "@&!*@*@(test.copy)Copying";
   Msg_Progress(-1, false, fmt);
   uint64_t id = MsgId(NextEvent(*conn_));
   // Each open or update sends two events, 17 and then 20. The bare NextEvent calls here discard
   // the second, or both, to keep the reads in step.
   NextEvent(*conn_);
   EXPECT_EQ(Msg_Progress(40, false, fmt), 0);
   std::vector<uint8_t> update = NextEvent(*conn_);
   EXPECT_EQ(RuxServerMsg_GetU32(update.data(), 79), 40u);
   NextEvent(*conn_);

   // The cancel is acknowledged at once, but the code that reports progress learns of it from the
   // return value of its next Msg_Progress call.
   Deliver(conn_->conn, Request(150, 2, AnswerBody(id, 0)));
   EXPECT_EQ(Error(conn_->Read()), 0u);
   EXPECT_EQ(Msg_Progress(50, false, fmt), 1);   /* the client cancelled */
   NextEvent(*conn_);
   NextEvent(*conn_);

   EXPECT_EQ(Msg_Progress(101, false, fmt), 1);
   std::vector<uint8_t> close = NextEvent(*conn_);
   EXPECT_EQ(EventType(close), RUX_EVENTTYPE_CLOSE_MSG_POST);
   // In a close event the id is at 55 and 59, so it is put together here instead of through
   // MsgId().
   EXPECT_EQ((uint64_t)RuxServerMsg_GetU32(close.data(), 59) << 32 |
                RuxServerMsg_GetU32(close.data(), 55),
             id);
   EXPECT_EQ(RuxServerMsg_CountOpen(), 0);
   // An update after the end neither reopens the message nor sends an event, and the earlier
   // cancel is forgotten.
   EXPECT_EQ(Msg_Progress(60, false, fmt), 0);   /* nothing open any more */
   EXPECT_TRUE(conn_->Quiet());

   // The id of a closed message is refused for answers and cancels alike. A request without a body
   // and one with a body too short for the id get different errors.
   Deliver(conn_->conn, Request(126, 3, AnswerBody(id, 1)));
   EXPECT_EQ(Error(conn_->Read()), RUX_E_NOT_FOUND);
   Deliver(conn_->conn, Request(150, 4, AnswerBody(id, 0)));
   EXPECT_EQ(Error(conn_->Read()), RUX_E_NOT_FOUND);
   Deliver(conn_->conn, Request(126, 5));
   EXPECT_EQ(Error(conn_->Read()), RUX_E_INVALID_ARG);
   Deliver(conn_->conn, Request(126, 6, Words({1})));
   EXPECT_EQ(Error(conn_->Read()), RUX_E_INVALID_MESSAGE_BODY);
}

TEST_F(RuxMsgForwardTest, HandleProgressStartsSetsAndEnds)
{
   // A nonzero handle names this progress in the calls that follow, where the other kind is
   // continued by calling Msg_Progress again.
   int handle = Msg_ProgressValue(0, "@&!*@*@(test.handle)Working");
   EXPECT_NE(handle, 0);
   std::vector<uint8_t> open = NextEvent(*conn_);
   EXPECT_EQ(RuxServerMsg_GetU32(open.data(), 55), (uint32_t)RUX_MSGKIND_HANDLE_PROGRESS);
   NextEvent(*conn_);
   // False here means that no client has cancelled; the 30 arrives in the percentage word at 79.
   EXPECT_FALSE(Msg_ProgressEx(handle, 0, 30, nullptr));
   EXPECT_EQ(RuxServerMsg_GetU32(NextEvent(*conn_).data(), 79), 30u);
   NextEvent(*conn_);
   // Ends the progress of this handle: the next event is the close, and nothing stays open.
   Msg_CallProgressHandler(handle);
   EXPECT_EQ(EventType(NextEvent(*conn_)), RUX_EVENTTYPE_CLOSE_MSG_POST);
   EXPECT_EQ(RuxServerMsg_CountOpen(), 0);
}

}  // namespace
