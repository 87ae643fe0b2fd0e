/*
 * vmdbCnx_test.cpp --
 *
 *    Connections between two databases in one test process, over a
 *    socket pair: the publisher's side is driven by its own thread, the
 *    subscriber's by the test. Mount requests written into the record,
 *    values travelling both ways, asynchronous commits queued one in
 *    flight with predicted versions, closing with commits still queued,
 *    a peer that goes away, a record whose removal closes its
 *    connection, and a peer that accepts but never speaks, which fails
 *    the subscriber's connect within the handshake's bound.
 */
#include "vmdb/vmdbCnx.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/platClock.h"
#include "ssl/sslSock.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbCnxInt.h"
#include "vmdb/vmdbFakePoll.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbProtocol.h"
#include "vmdb/vmdbTestSupport.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmdbcnx/vmdbPipe_Streams.h"

namespace {

/*
 * Waits up to ms for one of the poll's handles and runs what is
 * signalled, as a poll loop's turn would. False when nothing was.
 */
bool
Dispatch(FakePoll &poll, uint32_t ms)
{
   std::vector<FakePoll::Registration> now = poll.registrations;
   std::vector<PlatHandle> handles;
   for (const auto &r : now) {
      handles.push_back(r.handle);
   }
   if (handles.empty() || handles.size() > 64) {
      return false;
   }
   uint32_t w = PlatWait_Any(static_cast<uint32_t>(handles.size()), handles.data(), ms);
   if (w >= handles.size()) {
      return false;
   }
   now[w].fn(now[w].data);
   poll.Turn();
   return true;
}

/* One database with its poll object and a client context. */
struct Side {
   VmdbDb *db = nullptr;
   FakePoll poll;
   VmdbCtx *ctx = nullptr;
   std::string record;
   VmdbPipe *pipe = nullptr;

   void Init(int fd)
   {
      ASSERT_EQ(0, Vmdb_AllocDb(&db));
      Vmdb_SetDbMode(db, 1);
      ASSERT_EQ(0, Vmdb_AllocCtx(db, &ctx));
      pipe = VmdbPipe_AllocOnStreams(reinterpret_cast<uintptr_t>(SSLSock_Alloc(fd, true)), true);
      ASSERT_NE(nullptr, pipe);
      pipe->ops->addRef(pipe);
   }
   void DropPipe()
   {
      pipe->ops->release(pipe);
      pipe = nullptr;
   }
   void Exit()
   {
      VmdbCnx_Disconnect(db, nullptr);
      if (pipe != nullptr) {
         pipe->ops->release(pipe);
      }
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
   }
   std::string Get(const std::string &path)
   {
      char *value = nullptr;
      if (Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &value) < 0) {
         return "<error>";
      }
      std::string out = value != nullptr ? value : "";
      free(value);
      return out;
   }
   bool Exists(const std::string &path) { return Vmdb_Exists(ctx, path.c_str()) == VMDB_S_OK; }
   /* The connection of the record, or NULL. */
   VmdbCnx *Cnx()
   {
      VmdbDbLock(db);
      VmdbHeapTree table;
      VmdbDbCnxTable(db, &table);
      VmdbHeapTreeNode *e = VmdbHeapTree_Find(&table, record.c_str());
      VmdbCnx *cnx = e != nullptr ? VmdbDbAt<VmdbCnx>(db, e->value) : nullptr;
      VmdbDbUnlock(db);
      return cnx;
   }
};

int
QueueLength(VmdbCnx *cnx)
{
   auto *head = static_cast<VmdbCnxQueuedCommit *>(cnx->pendingCommits);
   int n = 0;
   for (auto *q = head; q != nullptr; q = q->next == head ? nullptr : q->next) {
      n++;
   }
   return n;
}

struct Completion {
   void *token;
   VmdbError status;
};
std::vector<Completion> completions;

void
RecordCompletion(void *, void *, void *token, VmdbError status)
{
   completions.push_back({token, status});
}

/* The fake poll object with the optional timer slots: the last timer added. */
struct Timer {
   VmdbPollCallbackFn fn;
   void *data;
   int64_t periodUs;
};
Timer timer;

VmdbError
TimerAdd(VmdbPoll *, VmdbPollCallbackFn fn, void *data, int64_t periodUs)
{
   timer = {fn, data, periodUs};
   return VMDB_S_OK;
}

void
TimerRemove(VmdbPoll *, VmdbPollCallbackFn fn, void *data)
{
   if (timer.fn == fn && timer.data == data) {
      timer = {};
   }
}

const VmdbPollOps timerOps = {FakeAddRef, FakeRelease, FakeAddCallback, FakeRemoveCallback,
                              TimerAdd,   TimerRemove};

class VmdbCnxTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      VmdbTestLogPath();
      VmdbStream_ModuleInit();
      int fds[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
      pub.Init(fds[1]);
      sub.Init(fds[0]);
      /* The publisher's tree. */
      VmdbTestDeclare(pub.db, "/vm/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(pub.db, "/vm/x/");
      VmdbTestDeclare(pub.db, "/vm/y/");
      VmdbTestDeclare(pub.db, "/vm/req/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(pub.db, "/vm/req/##/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(pub.db, "/vm/req/##/v/");
      ASSERT_EQ(0, Vmdb_Set(pub.ctx, "/vm/x/", "from-pub"));
      /* The subscriber mounts it as elements of /vm/#. */
      VmdbTestDeclare(sub.db, "/vm/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(sub.db, "/vm/#/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(sub.db, "/vm/#/x/");   /* a local copy before the mount */
      ASSERT_EQ(0, Vmdb_Set(sub.ctx, "/vm/#1/x/", "stale-local"));

      timer = {};
      pub.poll.poll.ops = &timerOps;
      char record[VMDB_PATH_SIZE];
      ASSERT_EQ(0, VmdbCnx_ConnectRoot(pub.db, VMDB_CNX_PUBLISHER, pub.pipe, &pub.poll.poll,
                                       record));
      pub.record = record;
      pub.DropPipe();   /* the connection holds it now: closing it closes the socket */
      StartPublisher();
      ASSERT_EQ(0, VmdbCnx_ConnectRoot(sub.db, VMDB_CNX_SUBSCRIBER, sub.pipe, &sub.poll.poll,
                                       record));
      sub.record = record;
      sub.DropPipe();
      ASSERT_EQ(0, Vmdb_PollRegister(sub.ctx, &sub.poll.poll));
      completions.clear();
   }
   void TearDown() override
   {
      StopPublisher();
      sub.Exit();
      pub.Exit();
   }
   /* The publisher's poll loop on its own thread. */
   void StartPublisher()
   {
      stop = false;
      publisher = std::thread([this] {
         while (!stop) {
            Dispatch(pub.poll, 20);
         }
      });
   }
   void StopPublisher()
   {
      if (publisher.joinable()) {
         stop = true;
         publisher.join();
      }
   }
   /* Runs the subscriber's turns until done() holds (at most 20 s). */
   bool RunUntil(const std::function<bool()> &done)
   {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!done()) {
         if (std::chrono::steady_clock::now() > end) {
            return false;
         }
         Dispatch(sub.poll, 20);
      }
      return true;
   }
   /*
    * Writes a mount request into the subscriber's (or publisher's) record
    * and waits until it is served; the request element's path.
    */
   std::string Request(Side &side, const std::vector<std::vector<std::string>> &entries)
   {
      std::string base = side.record + (&side == &pub ? "type/pub/" : "type/sub/");
      char index[VMDB_PATH_SIZE];
      char element[VMDB_PATH_SIZE];
      EXPECT_EQ(0, Vmdb_NewArrayIndex(side.ctx, (base + "mountState/req/#").c_str(), index));
      EXPECT_EQ(0, Vmdb_GetAbsPath(side.ctx, index, element));
      std::string e = element;
      EXPECT_EQ(0, Vmdb_BeginTransaction(side.ctx));
      for (size_t i = 0; i < entries.size(); i++) {
         /* local, remote, present, doUnset */
         std::string p = e + "val/path/#" + std::to_string(i + 1) + "/";
         const std::vector<std::string> &v = entries[i];
         EXPECT_EQ(0, Vmdb_Set(side.ctx, (p + "local").c_str(), v[0].c_str()));
         if (v.size() > 1 && !v[1].empty()) {
            EXPECT_EQ(0, Vmdb_Set(side.ctx, (p + "remote").c_str(), v[1].c_str()));
         }
         if (v.size() > 2) {
            EXPECT_EQ(0, Vmdb_Set(side.ctx, (p + "present").c_str(), v[2].c_str()));
         }
         if (v.size() > 3) {
            EXPECT_EQ(0, Vmdb_Set(side.ctx, (p + "doUnset").c_str(), v[3].c_str()));
         }
      }
      EXPECT_EQ(0, Vmdb_Set(side.ctx, (base + "mountState/new").c_str(), e.c_str()));
      EXPECT_EQ(0, Vmdb_EndTransaction(side.ctx, true));
      std::string pending = base + "mountState/new";
      if (&side == &sub) {
         EXPECT_TRUE(RunUntil([&] { return !sub.Exists(pending); }));
      } else {
         auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         while (pub.Exists(pending) && std::chrono::steady_clock::now() < end) {
            std::this_thread::yield();
         }
      }
      return e;
   }
   /* The mounts "mountState/val" lists, as "local>remote" entries. */
   std::vector<std::string> MountState(Side &side)
   {
      std::string list = side.record + (&side == &pub ? "type/pub/" : "type/sub/") +
                         "mountState/val/path/";
      std::vector<std::string> out;
      for (int i = 1; side.Exists(list + "#" + std::to_string(i) + "/local"); i++) {
         std::string p = list + "#" + std::to_string(i) + "/";
         out.push_back(side.Get(p + "local") + (&side == &sub ? ">" + side.Get(p + "remote") : ""));
      }
      return out;
   }
   void Mount()
   {
      std::string e = Request(sub, {{"/vm/#1/", "/vm/"}});
      ASSERT_EQ("done", sub.Get(e + "status"));
   }

   Side pub;
   Side sub;
   std::thread publisher;
   std::atomic<bool> stop{false};
};

TEST_F(VmdbCnxTest, HandshakeMakesRecordsOnBothSides)
{
   EXPECT_EQ("/db/connection/#1/", sub.record);
   EXPECT_EQ("sub", sub.Get(sub.record + "type"));
   EXPECT_EQ("pub", pub.Get(pub.record + "type"));
   EXPECT_EQ("0", sub.Get(sub.record + "lastError"));
   ASSERT_NE(nullptr, sub.Cnx());
   EXPECT_EQ(VMDB_CNX_VERSION_FIRST, sub.Cnx()->peerVersion[0]);
   EXPECT_EQ(VMDB_CNX_VERSION_SECOND, sub.Cnx()->peerVersion[1]);
   EXPECT_EQ("1_", VmdbCnxString(sub.Cnx(), sub.Cnx()->prefix));
}

TEST_F(VmdbCnxTest, MountRequestsMountKeepAndUnmount)
{
   Mount();
   /* The mount starts empty and holds the publisher's values. */
   EXPECT_TRUE(RunUntil([&] { return sub.Get("/vm/#1/x/") == "from-pub"; }));
   EXPECT_EQ(std::vector<std::string>{"/vm/#1/>/vm/"}, MountState(sub));
   EXPECT_TRUE(RunUntil([&] { return MountState(pub) == std::vector<std::string>{"/vm/"}; }));
   char mount[VMDB_PATH_SIZE];
   EXPECT_EQ(0, Vmdb_GetMountName(sub.db, "/vm/#1/x/", mount));
   EXPECT_EQ(sub.record, mount);

   /* The same path again: passed over, done. */
   std::string again = Request(sub, {{"/vm/#1/", "/vm/"}});
   EXPECT_EQ("done", sub.Get(again + "status"));
   EXPECT_EQ(1u, sub.Cnx()->mountCount);

   /* Overlapping a mount, below or above it: -8, nothing mounted. */
   VmdbTestDeclare(sub.db, "/vm/#/req/", VMDB_TYPE_DIRECTORY);
   for (const char *overlap : {"/vm/#1/req/", "/vm/"}) {
      std::string e = Request(sub, {{overlap, "/vm/req/"}});
      EXPECT_EQ("error", sub.Get(e + "status")) << overlap;
      EXPECT_EQ(std::to_string(VMDB_E_ALREADY_SUBSCRIBED), sub.Get(e + "status/error"));
   }
   EXPECT_EQ(std::vector<std::string>{"/vm/#1/>/vm/"}, MountState(sub));

   /* Unmount keeping the local copy; a path not mounted is ignored. */
   std::string keep = Request(sub, {{"/vm/#1/", "", "0", "0"}, {"/vm/#7/", "", "0", "1"}});
   EXPECT_EQ("done", sub.Get(keep + "status"));
   EXPECT_TRUE(MountState(sub).empty());
   EXPECT_EQ("from-pub", sub.Get("/vm/#1/x/"));
   EXPECT_NE(0, Vmdb_GetMountName(sub.db, "/vm/#1/x/", mount));
   EXPECT_TRUE(RunUntil([&] { return MountState(pub).empty(); }));

   /* Mount again, then unmount deleting the copy. */
   Mount();
   EXPECT_TRUE(RunUntil([&] { return sub.Get("/vm/#1/x/") == "from-pub"; }));
   std::string drop = Request(sub, {{"/vm/#1/", "", "0", "1"}});
   EXPECT_EQ("done", sub.Get(drop + "status"));
   EXPECT_FALSE(sub.Exists("/vm/#1/"));
   EXPECT_FALSE(sub.Exists(sub.record + "type/sub/mountState/new"));
}

TEST_F(VmdbCnxTest, APublisherRefusesMountRequests)
{
   std::string e = Request(pub, {{"/vm/", ""}});
   EXPECT_EQ("error", pub.Get(e + "status"));
   EXPECT_EQ(std::to_string(VMDB_E_INVALID_ARG), pub.Get(e + "status/error"));
}

TEST_F(VmdbCnxTest, ChangesTravelBothWays)
{
   Mount();
   /* Publisher to subscriber. */
   ASSERT_EQ(0, Vmdb_Set(pub.ctx, "/vm/y/", "pushed"));
   EXPECT_TRUE(RunUntil([&] { return sub.Get("/vm/#1/y/") == "pushed"; }));
   /* Subscriber to publisher, synchronously: applied on both sides on return. */
   ASSERT_EQ(0, Vmdb_Set(sub.ctx, "/vm/#1/x/", "from-sub"));
   EXPECT_EQ("from-sub", pub.Get("/vm/x/"));
   EXPECT_EQ("from-sub", sub.Get("/vm/#1/x/"));
   /* A transaction whose read went stale meanwhile. */
   VmdbCtx *other;
   ASSERT_EQ(0, Vmdb_AllocCtx(sub.db, &other));
   ASSERT_EQ(0, Vmdb_BeginTransaction(other));
   ASSERT_EQ(0, Vmdb_Set(other, "/vm/#1/x/", "late"));
   ASSERT_EQ(0, Vmdb_Set(sub.ctx, "/vm/#1/x/", "first"));
   EXPECT_EQ(VMDB_E_STALE, Vmdb_EndTransaction(other, true));
   EXPECT_EQ("first", pub.Get("/vm/x/"));
   Vmdb_FreeCtx(other);
   /* A local element created under the mount is the publisher's with the prefix. */
   char index[VMDB_PATH_SIZE];
   ASSERT_EQ(0, Vmdb_NewArrayIndex(sub.ctx, "/vm/#1/req/##", index));
   char element[VMDB_PATH_SIZE];
   ASSERT_EQ(0, Vmdb_GetAbsPath(sub.ctx, index, element));
   std::string name = strrchr(std::string(element).substr(0, strlen(element) - 1).c_str(), '/') + 3;
   ASSERT_EQ(0, Vmdb_Set(sub.ctx, (std::string(element) + "v").c_str(), "mine"));
   std::string stored = "/vm/req/##1_" + name + "/v";
   EXPECT_EQ("mine", pub.Get(stored));
   EXPECT_EQ("mine", sub.Get(std::string(element) + "v"));
}

TEST_F(VmdbCnxTest, AsynchronousCommitsQueueOneInFlightWithPredictedVersions)
{
   Mount();
   EXPECT_TRUE(RunUntil([&] { return sub.Get("/vm/#1/x/") == "from-pub"; }));
   VmdbCnx *cnx = sub.Cnx();
   ASSERT_EQ(0, Vmdb_SetCtxParam(sub.ctx, VMDB_CTXPARAM_COMPLETION_FN,
                                 reinterpret_cast<uintptr_t>(RecordCompletion)));
   ASSERT_EQ(0, Vmdb_AddPathCallbackEx(sub.ctx, "/vm/#1/", VMDB_CB_SUBTREE, nullptr));
   int tokens[2];
   StopPublisher();   /* no answer comes back until the queue was looked at */
   for (int i = 0; i < 2; i++) {
      ASSERT_EQ(0, Vmdb_BeginTransaction(sub.ctx));
      ASSERT_EQ(0, Vmdb_Set(sub.ctx, "/vm/#1/x/", i == 0 ? "a1" : "a2"));
      ASSERT_EQ(0, Vmdb_EndTransactionAsync(sub.ctx, true, &tokens[i]));
   }
   /* Both queued, the first in flight; the second expects the first's version plus one. */
   EXPECT_EQ(2, QueueLength(cnx));
   EXPECT_EQ(1, cnx->commitInFlight);
   auto *head = static_cast<VmdbCnxQueuedCommit *>(cnx->pendingCommits);
   uint64_t v1 = VmdbDbAt<VmdbChange>(sub.db, head->changes)->version;
   uint64_t v2 = VmdbDbAt<VmdbChange>(sub.db, head->next->changes)->version;
   EXPECT_EQ(v1 + 1, v2);
   /* Meanwhile a synchronous commit is refused and sends nothing. */
   EXPECT_EQ(VMDB_E_ASYNC_PENDING, Vmdb_Set(sub.ctx, "/vm/#1/y/", "sync"));
   StartPublisher();
   /* Completions of one path may arrive together: the newest one counts. */
   EXPECT_TRUE(RunUntil([&] {
      return cnx->pendingCommits == nullptr && !completions.empty() &&
             completions.back().token == &tokens[1];
   }));
   EXPECT_EQ(0, completions.back().status);
   EXPECT_EQ("a2", pub.Get("/vm/x/"));
   EXPECT_EQ("a2", sub.Get("/vm/#1/x/"));
   EXPECT_FALSE(pub.Exists("/vm/y/"));
}

TEST_F(VmdbCnxTest, ClosingCompletesQueuedCommitsWithAnError)
{
   Mount();
   EXPECT_TRUE(RunUntil([&] { return sub.Get("/vm/#1/x/") == "from-pub"; }));
   ASSERT_EQ(0, Vmdb_SetCtxParam(sub.ctx, VMDB_CTXPARAM_COMPLETION_FN,
                                 reinterpret_cast<uintptr_t>(RecordCompletion)));
   ASSERT_EQ(0, Vmdb_AddPathCallbackEx(sub.ctx, "/vm/#1/x/", 0, nullptr));
   int token;
   ASSERT_EQ(0, Vmdb_BeginTransaction(sub.ctx));
   ASSERT_EQ(0, Vmdb_Set(sub.ctx, "/vm/#1/x/", "never"));
   ASSERT_EQ(0, Vmdb_EndTransactionAsync(sub.ctx, true, &token));
   /* Closed before the subscriber read the answer. */
   VmdbLogCapture log;
   ASSERT_EQ(0, VmdbCnx_Disconnect(sub.db, sub.record.c_str()));
   EXPECT_EQ(nullptr, sub.Cnx());
   EXPECT_TRUE(log.Has("Destroyed VmdbCnx object with 1 pending, async transactions.\n"))
      << log.Text();
   /* Its completion says so. */
   auto mine = [&]() -> VmdbError {
      for (const Completion &c : completions) {
         if (c.token == &token) {
            return c.status;
         }
      }
      return VMDB_S_FALSE;
   };
   EXPECT_TRUE(RunUntil([&] { return mine() != VMDB_S_FALSE; }));
   EXPECT_EQ(VMDB_E_PIPE_BROKEN, mine());
   /* Closing unmounted and removed the record. */
   EXPECT_FALSE(sub.Exists("/vm/#1/"));
   EXPECT_FALSE(sub.Exists(sub.record));
   /* The publisher sees its peer go: its record disappears. */
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   while (pub.Exists(pub.record) && std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
   }
   EXPECT_FALSE(pub.Exists(pub.record));
}

/*
 * A commit nobody waits for that the close fails is a bug worth a report,
 * unless it only removed nodes of the tree that goes with the connection.
 */
TEST_F(VmdbCnxTest, ClosingReportsALostCommitUnlessItOnlyRemovedNodes)
{
   Mount();
   EXPECT_TRUE(RunUntil([&] { return sub.Get("/vm/#1/x/") == "from-pub"; }));
   /* Two commits nobody waits for: a removal, then a value. */
   ASSERT_EQ(0, Vmdb_BeginTransaction(sub.ctx));
   ASSERT_EQ(0, Vmdb_Unset(sub.ctx, "/vm/#1/x/"));
   ASSERT_EQ(0, Vmdb_EndTransactionAsync(sub.ctx, true, nullptr));
   ASSERT_EQ(0, Vmdb_BeginTransaction(sub.ctx));
   ASSERT_EQ(0, Vmdb_Set(sub.ctx, "/vm/#1/y/", "lost"));
   ASSERT_EQ(0, Vmdb_EndTransactionAsync(sub.ctx, true, nullptr));
   VmdbLogCapture log;
   ASSERT_EQ(0, VmdbCnx_Disconnect(sub.db, sub.record.c_str()));
   std::string text = log.Text();
   EXPECT_TRUE(log.Has("Destroyed VmdbCnx object with 2 pending, async transactions.\n")) << text;
   /* Only the lost value is reported: the removed node went with the tree. */
   const std::string report = "Unhandled async transaction failure. -14";
   size_t first = text.find(report);
   ASSERT_NE(std::string::npos, first) << text;
   EXPECT_EQ(std::string::npos, text.find(report, first + 1)) << text;
   EXPECT_NE(std::string::npos, text.find("/vm/#1/y/ action:1")) << text;
   EXPECT_EQ(std::string::npos, text.find("/vm/#1/x/ action:")) << text;
   EXPECT_FALSE(sub.Exists("/vm/#1/"));
}

TEST_F(VmdbCnxTest, ASubscriberWhosePeerWentKeepsItsRecordWithTheError)
{
   Mount();
   /* Capture a poll callback of the connection to call it after the close. */
   FakePoll::Registration stale = {};
   for (const auto &r : sub.poll.registrations) {
      if (r.kind == 1) {
         stale = r;
      }
   }
   ASSERT_NE(nullptr, stale.fn);

   StopPublisher();
   ASSERT_EQ(0, VmdbCnx_Disconnect(pub.db, pub.record.c_str()));
   EXPECT_FALSE(pub.Exists(pub.record));
   EXPECT_TRUE(RunUntil([&] { return sub.Get(sub.record + "lastError") != "0"; }));
   EXPECT_LT(std::stoi(sub.Get(sub.record + "lastError")), 0);
   EXPECT_TRUE(sub.Exists(sub.record));
   EXPECT_EQ(VMDB_E_PIPE_BROKEN, Vmdb_Set(sub.ctx, "/vm/#1/x/", "lost"));

   /* Removing the record closes the connection; a late callback finds nothing. */
   ASSERT_EQ(0, Vmdb_Unset(sub.ctx, sub.record.c_str()));
   EXPECT_TRUE(RunUntil([&] { return sub.Cnx() == nullptr; }));
   EXPECT_FALSE(sub.Exists("/vm/#1/"));
   stale.fn(stale.data);
}

TEST_F(VmdbCnxTest, ACommitThroughAnotherHandleRunsOnTheOwnersLoop)
{
   Mount();
   EXPECT_TRUE(RunUntil([&] { return sub.Get("/vm/#1/x/") == "from-pub"; }));
   /* Another handle on the same database, as another thread or process would have. */
   VmdbDb second;
   VmdbDbInitHandle(&second, &sub.db->allocator, sub.db->header, false);
   VmdbCtx *other;
   ASSERT_EQ(0, Vmdb_AllocCtx(&second, &other));
   std::atomic<VmdbError> result{VMDB_S_FALSE};
   std::thread committer([&] { result = Vmdb_Set(other, "/vm/#1/x/", "handed"); });
   /* The owner's loop (this thread) runs it. */
   EXPECT_TRUE(RunUntil([&] { return result != VMDB_S_FALSE; }));
   committer.join();
   EXPECT_EQ(0, result);
   EXPECT_EQ("handed", pub.Get("/vm/x/"));
   EXPECT_EQ("handed", sub.Get("/vm/#1/x/"));
   Vmdb_FreeCtx(other);
}

TEST_F(VmdbCnxTest, APublisherWhoseWriteStallsForThreeChecksIsDropped)
{
   Mount();
   ASSERT_NE(nullptr, timer.fn);
   EXPECT_EQ(120000000, timer.periodUs);
   /* This thread runs the publisher's loop now; the subscriber reads nothing. */
   StopPublisher();
   std::string big(4 << 20, 'b');
   ASSERT_EQ(0, Vmdb_Set(pub.ctx, "/vm/y/", big.c_str()));
   auto writeArmed = [&] {
      for (const auto &r : pub.poll.registrations) {
         if (r.kind == 2) {
            return true;
         }
      }
      return false;
   };
   auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
   while (!writeArmed() && std::chrono::steady_clock::now() < end) {
      Dispatch(pub.poll, 20);
   }
   ASSERT_TRUE(writeArmed());
   timer.fn(timer.data);
   timer.fn(timer.data);
   EXPECT_TRUE(pub.Exists(pub.record));
   timer.fn(timer.data);
   EXPECT_FALSE(pub.Exists(pub.record));
   EXPECT_EQ(nullptr, timer.fn);   /* removed with the stream */
}

}  // namespace

/*
 * A peer that accepted the pipe and never speaks: the connect fails with
 * -41 once the setting's bound has passed (not after the 180 s of a wait
 * without progress), and nothing of the half-made connection stays.
 */
TEST(VmdbCnxConnectTest, ASilentPeerFailsTheHandshakeWithinTheSetting)
{
   VmdbTestLogPath();
   VmdbStream_ModuleInit();
   int fds[2];
   ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
   Side sub;
   sub.Init(fds[0]);
   Config_InstallLayers(nullptr);
   Config_SetLong(300, "%s", VMDB_CNX_SETTING_HANDSHAKE_MS);
   EXPECT_EQ(300, VmdbCnx_HandshakeBoundMs());
   int64_t start = PlatClock_MonotonicUs();
   char record[VMDB_PATH_SIZE] = "x";
   EXPECT_EQ(VMDB_E_TIMEOUT,
             VmdbCnx_ConnectRoot(sub.db, VMDB_CNX_SUBSCRIBER, sub.pipe, &sub.poll.poll, record));
   EXPECT_GE(PlatClock_MonotonicUs() - start, 300 * 1000);
   EXPECT_STREQ("", record);
   EXPECT_FALSE(sub.Exists("/db/connection/#1/"));
   sub.record = "/db/connection/#1/";
   EXPECT_EQ(nullptr, sub.Cnx());
   /* The VERSION went out: the peer was asked, it just never answered. */
   char first[4] = {};
   EXPECT_EQ(4, recv(fds[1], first, sizeof first, MSG_DONTWAIT));

   /* A bound that is not positive, or none, is the default. */
   for (int32_t setting : {-5, 0}) {
      Config_SetLong(setting, "%s", VMDB_CNX_SETTING_HANDSHAKE_MS);
      EXPECT_EQ(VMDB_CNX_HANDSHAKE_DEFAULT_MS, VmdbCnx_HandshakeBoundMs()) << setting;
   }
   Config_Exit();
   sub.Exit();
   close(fds[1]);
}
