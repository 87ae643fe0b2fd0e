/*
 * vmdbPipe_test.cpp --
 *
 *    Two processes connected over a named pipe. The helper program
 *    (vmdbPipeHelper.cpp) publishes its "/vm/" tree, or plays a broken
 *    publisher; this test is the subscriber and runs its own poll loop
 *    until what it waits for has happened (bounded by a generous limit, so
 *    that a broken peer fails the test instead of hanging it). Shown here:
 *    the handshake and a mount request through the connection record,
 *    changes crossing both ways into path callbacks, a commit through the
 *    mount that goes stale, "##" elements stored with the connection's
 *    prefix, the database's resynchronisation of its connections without
 *    the poll loop, the peer's crash seen as a dropped connection, and malformed
 *    input dropping the connection on either side without harm.
 */
#include <gtest/gtest.h>
#include <glob.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "childProcess.h"
#include "platform/platPipe.h"
#include "pollDefault/poll.h"
#include "testsupport/tempRoot.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbTestSupport.h"
#include "vmdbPipeWire.h"
#include "vmdbcnx/vmdbCnxConnect.h"
#include "vmdbcnx/vmdbPipe_Streams.h"
#include "vmdbpoll/onPoll.h"

namespace {

enum { LIMIT_SECONDS = 60, LIMIT_MS = LIMIT_SECONDS * 1000 };

/* The helper processes' logs in the test's root, for a failing test's output. */
std::string
HelperLogs(const TempRoot &root)
{
   std::string text;
   glob_t found = {};
   if (glob(root.path("vmdbPipeHelper-*.log").c_str(), 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; i++) {
         text += std::string("--- ") + found.gl_pathv[i] + "\n" +
                 TestSupport_ReadFile(found.gl_pathv[i]);
      }
   }
   globfree(&found);
   return text;
}

class VmdbPipeTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      VmdbTestLogPath();   /* before any TempRoot of a test */
      VmdbPipeWire_InitProcess(nullptr);
      Poll_Exit();
   }

   void SetUp() override
   {
      Poll_InitDefault();
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      VmdbSchemaNode dir = VmdbTestNode(VMDB_TYPE_DIRECTORY);
      ASSERT_GE(Vmdb_AddSchemaNode(db, "/vm/", &dir), 0);
      ASSERT_GE(Vmdb_AddSchemaNode(db, "/vm/#/", &dir), 0);
      const uint32_t classes[4] = {1, 0, 0, 0};
      poll = VmdbPoll_Alloc(classes);
      ASSERT_NE(poll, nullptr);
      ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
      Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK_FN, (uintptr_t)OnChange);
      Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_CALLBACK_CTX, (uintptr_t)this);
      ASSERT_EQ(Vmdb_PollRegister(ctx, poll), 0);
      pipeName = "t" + std::to_string(getpid());
   }

   void TearDown() override
   {
      Vmdb_FreeCtx(other);
      Vmdb_FreeCtx(ctx);
      VmdbCnx_Disconnect(db, nullptr);
      if (poll != nullptr) {
         poll->ops->release(poll);
      }
      EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
      Poll_Exit();
      delete helper;
      if (HasFailure()) {
         fprintf(stderr, "%s", HelperLogs(root).c_str());
      }
   }

   /* A path callback of the test's context: remembers the value the path holds now. */
   static void OnChange(void *clientData, void *value, VmdbChange *)
   {
      VmdbPipeTest *t = static_cast<VmdbPipeTest *>(clientData);
      t->seen.push_back(VmdbTestGet(t->ctx, static_cast<const char *>(value)));
   }

   /* Runs the poll loop until cond holds; false when the limit passed first. */
   bool PumpUntil(const std::function<bool()> &cond)
   {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(LIMIT_SECONDS);
      while (!cond()) {
         if (std::chrono::steady_clock::now() > deadline) {
            return false;
         }
         Poll_Loop(false, nullptr, POLL_CS_MAIN);
      }
      return true;
   }

   void StartHelper(const std::vector<std::string> &args)
   {
      std::vector<std::string> argv = {VMDB_PIPE_HELPER};
      argv.insert(argv.end(), args.begin(), args.end());
      helper = new ChildProcess(argv);
      ASSERT_TRUE(helper->Started());
   }

   /* Connects as subscriber to the helper's next pipe instance. */
   VmdbError Connect()
   {
      if (helper->WaitForLine("READY").empty()) {
         return VMDB_E_TIMEOUT;
      }
      PlatPipe *raw = PlatPipe_Open(VmdbPipeWire_PipeName(pipeName).c_str(),
                                    PLATPIPE_SECURITY_IDENTIFICATION);
      if (raw == nullptr) {
         return VMDB_E_PEER_CONNECT;
      }
      VmdbPipe *pipe = VmdbPipe_AllocOnStreams((uintptr_t)raw, false);
      if (pipe == nullptr) {
         PlatPipe_Close(raw);
         return VMDB_E_NO_MEMORY;
      }
      pipe->ops->addRef(pipe);
      record[0] = '\0';
      VmdbError err = VmdbCnx_ConnectRoot(db, VMDB_CNX_SUBSCRIBER, pipe, poll, record);
      pipe->ops->release(pipe);
      return err;
   }

   std::string MountBase() const { return std::string(record) + "type/sub/mountState/"; }

   /*
    * Writes a mount request of remote under local into the connection
    * record, waits until the connection has taken it ("new" gone) and
    * returns the request's status ("done", "error", or "" on time-out);
    * *code gets "status/error".
    */
   std::string Mount(const std::string &local, const std::string &remote, int32_t *code = nullptr)
   {
      std::string base = MountBase();
      char index[VMDB_PATH_SIZE], req[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_BeginTransaction(ctx), 0);
      EXPECT_EQ(Vmdb_NewArrayIndex(ctx, (base + "req/#").c_str(), index), 0);
      EXPECT_EQ(Vmdb_GetAbsPath(ctx, index, req), 0);
      std::string entry = std::string(req) + "val/path/#1/";
      EXPECT_EQ(Vmdb_Set(ctx, (entry + "local/").c_str(), local.c_str()), 0);
      EXPECT_EQ(Vmdb_Set(ctx, (entry + "remote/").c_str(), remote.c_str()), 0);
      EXPECT_EQ(Vmdb_Set(ctx, (base + "new/").c_str(), req), 0);
      EXPECT_EQ(Vmdb_EndTransaction(ctx, true), 0);
      std::string status = std::string(req) + "status/";
      if (!PumpUntil([&] {
             return Vmdb_Exists(ctx, (base + "new/").c_str()) != VMDB_S_OK &&
                    VmdbTestGet(ctx, status.c_str()) != "<null>";
          })) {
         return "";
      }
      if (code != nullptr) {
         *code = 0;
         Vmdb_GetInt(ctx, (status + "error/").c_str(), code);
      }
      return VmdbTestGet(ctx, status.c_str());
   }

   /* A publisher helper for one subscriber, connected and mounted under "/vm/#1/". */
   void StartMounted()
   {
      StartHelper({"publish", pipeName, "1"});
      ASSERT_EQ(Connect(), 0);
      ASSERT_EQ(Mount("/vm/#1/", "/vm/"), "done");
   }

   /* The helper's connection prefix number, from its "RECORD /db/connection/#N/" line. */
   std::string PublisherPrefix()
   {
      std::string line = helper->WaitForLine("RECORD ");
      size_t hash = line.rfind('#');
      if (hash == std::string::npos || line.size() < hash + 2) {
         return "";
      }
      return line.substr(hash + 1, line.size() - hash - 2);
   }

   int32_t LastError()
   {
      int32_t code = 0;
      Vmdb_GetInt(ctx, (std::string(record) + "lastError/").c_str(), &code);
      return code;
   }

   /* Sends a command to the helper through the mount (a synchronous commit). */
   VmdbError Command(const std::string &command)
   {
      return Vmdb_Set(ctx, "/vm/#1/cmd/", command.c_str());
   }

   TempRoot root;
   VmdbDb *db = nullptr;
   VmdbPoll *poll = nullptr;
   VmdbCtx *ctx = nullptr;
   VmdbCtx *other = nullptr;   /* a second context, for tests that need one */
   ChildProcess *helper = nullptr;
   std::string pipeName;
   char record[VMDB_PATH_SIZE] = "";
   std::vector<std::string> seen;
};

bool
ExitedWith(int status, int code)
{
   return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

TEST_F(VmdbPipeTest, HandshakeMountAndChangesBothWays)
{
   StartHelper({"publish", pipeName, "1"});
   ASSERT_EQ(Connect(), 0);
   EXPECT_EQ(std::string(record).rfind("/db/connection/#", 0), 0u) << record;
   EXPECT_EQ(VmdbTestGet(ctx, (std::string(record) + "type/").c_str()), "sub");
   EXPECT_NE(PublisherPrefix(), "");

   ASSERT_EQ(Mount("/vm/#1/", "/vm/"), "done");
   std::string state = MountBase() + "val/path/#1/";
   EXPECT_EQ(VmdbTestGet(ctx, (state + "local/").c_str()), "/vm/#1/");
   EXPECT_EQ(VmdbTestGet(ctx, (state + "remote/").c_str()), "/vm/");
   EXPECT_EQ(Vmdb_Exists(ctx, (MountBase() + "val/path/#2/").c_str()), VMDB_S_FALSE);
   /* The subscription answer brought the publisher's schema and values. */
   EXPECT_EQ(VmdbTestGet(ctx, "/vm/#1/name/"), "helper");

   /* A mount that overlaps the one made is refused and changes nothing. */
   int32_t code = 0;
   EXPECT_EQ(Mount("/vm/#1/req/", "/vm/req/", &code), "error");
   EXPECT_EQ(code, VMDB_E_ALREADY_SUBSCRIBED);
   EXPECT_EQ(Vmdb_Exists(ctx, (MountBase() + "val/path/#2/").c_str()), VMDB_S_FALSE);

   /* Subscriber to publisher: the helper's callback on "/vm/cmd" runs ... */
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/vm/#1/reply/", 0, (void *)"/vm/#1/reply/"), 0);
   ASSERT_EQ(Command("echo hello"), 0);
   EXPECT_EQ(helper->WaitForLine("CMD "), "CMD echo hello");
   /* ... and its change comes back into this side's callback. */
   ASSERT_TRUE(PumpUntil([&] { return !seen.empty(); }));
   EXPECT_EQ(seen.back(), "hello");
   EXPECT_EQ(VmdbTestGet(ctx, "/vm/#1/cmd/"), "echo hello");

   /* Closing the connection here ends it on both sides and removes the mount. */
   ASSERT_EQ(Command("exit"), 0);
   EXPECT_EQ(VmdbCnx_Disconnect(db, record), 0);
   EXPECT_EQ(Vmdb_Exists(ctx, record), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_Exists(ctx, "/vm/#1/name/"), VMDB_S_FALSE);
   EXPECT_EQ(helper->WaitForLine("CLOSED"), "CLOSED");
   EXPECT_TRUE(ExitedWith(helper->Stop(), 0));
}

TEST_F(VmdbPipeTest, CommitThroughTheMountGoesStale)
{
   StartMounted();
   ASSERT_EQ(Vmdb_AllocCtx(db, &other), 0);

   /* Another context of this process commits the same path first. */
   ASSERT_EQ(Vmdb_BeginTransaction(other), 0);
   ASSERT_EQ(Vmdb_Set(other, "/vm/#1/val/", "first"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/vm/#1/val/", "second"), 0);
   EXPECT_EQ(Vmdb_EndTransaction(other, true), VMDB_E_STALE);
   EXPECT_EQ(VmdbTestGet(ctx, "/vm/#1/val/"), "second");

   /* The publisher changes it itself; only the publisher can tell the commit is stale. */
   ASSERT_EQ(Vmdb_BeginTransaction(other), 0);
   EXPECT_EQ(VmdbTestGet(other, "/vm/#1/val/"), "second");
   ASSERT_EQ(Vmdb_Set(other, "/vm/#1/val/", "third"), 0);
   ASSERT_EQ(Command("bump"), 0);
   ASSERT_EQ(helper->WaitForLine("BUMPED"), "BUMPED");
   EXPECT_EQ(Vmdb_EndTransaction(other, true), VMDB_E_STALE);
   ASSERT_TRUE(PumpUntil([&] { return VmdbTestGet(ctx, "/vm/#1/val/") == "bumped"; }));

   /* The connection stays up: a fresh commit goes through. */
   ASSERT_EQ(Vmdb_Set(other, "/vm/#1/val/", "fourth"), 0);
   ASSERT_EQ(Command("echo check"), 0);
   EXPECT_EQ(helper->WaitForLine("CMD echo"), "CMD echo check");
   EXPECT_EQ(LastError(), 0);
}

TEST_F(VmdbPipeTest, ResynchronisationReceivesThePeersChangesWithoutThePollLoop)
{
   StartMounted();
   /* The helper's change arrives on the pipe; only the resynchronisation takes it in. */
   ASSERT_EQ(Command("echo resync"), 0);
   EXPECT_EQ(helper->WaitForLine("CMD "), "CMD echo resync");
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(LIMIT_SECONDS);
   VmdbError rc = VMDB_S_OK;
   while (VmdbTestGet(ctx, "/vm/#1/reply/") != "resync" &&
          std::chrono::steady_clock::now() < deadline) {
      rc = VmdbDb_CopyContext(db, nullptr);
      ASSERT_EQ(rc, VMDB_S_OK);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   EXPECT_EQ(VmdbTestGet(ctx, "/vm/#1/reply/"), "resync");
   EXPECT_EQ(VmdbDb_CopyContext(db, record), VMDB_S_OK);
   EXPECT_EQ(LastError(), 0);

   /* A record that names no live connection is answered 1. */
   EXPECT_EQ(VmdbDb_CopyContext(db, "/db/connection/#fff/"), VMDB_S_FALSE);
   ASSERT_EQ(Command("exit"), 0);
   EXPECT_EQ(VmdbCnx_Disconnect(db, record), 0);
   EXPECT_EQ(VmdbDb_CopyContext(db, record), VMDB_S_FALSE);
   EXPECT_EQ(helper->WaitForLine("CLOSED"), "CLOSED");
   EXPECT_TRUE(ExitedWith(helper->Stop(), 0));
}

TEST_F(VmdbPipeTest, LocalArrayElementsCarryTheConnectionPrefix)
{
   StartMounted();
   std::string prefix = PublisherPrefix();
   ASSERT_NE(prefix, "");
   char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_NewArrayIndex(ctx, "/vm/#1/req/##", index), 0);
   ASSERT_EQ(Vmdb_GetAbsPath(ctx, index, element), 0);
   std::string path = element;
   ASSERT_EQ(path.rfind("/vm/#1/req/##", 0), 0u) << path;
   std::string name = path.substr(strlen("/vm/#1/req/"), path.size() - strlen("/vm/#1/req/") - 1);
   ASSERT_EQ(Vmdb_Set(ctx, (path + "name/").c_str(), "mine"), 0);

   /* The publisher stores it as ##<prefix>_<index> ... */
   std::string stored = "##" + prefix + "_" + name.substr(2);
   ASSERT_EQ(Command("list"), 0);
   EXPECT_EQ(helper->WaitForLine("LOCAL "), "LOCAL " + stored);
   /* ... and sends its changes of the element back under the subscriber's own name. */
   ASSERT_TRUE(
      PumpUntil([&] { return VmdbTestGet(ctx, (path + "name/").c_str()) == "seen:" + stored; }));
   EXPECT_EQ(VmdbTestGet(ctx, "/vm/#1/reply/"), "list:" + stored);
   EXPECT_EQ(Vmdb_Exists(ctx, ("/vm/#1/req/" + stored + "/").c_str()), VMDB_S_FALSE);
}

TEST_F(VmdbPipeTest, PeerCrashIsADroppedConnection)
{
   StartMounted();
   ASSERT_EQ(Command("echo before"), 0);
   ASSERT_TRUE(helper->Write("abort\n"));
   int status = helper->Stop();
   EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

   ASSERT_TRUE(PumpUntil([&] { return LastError() != 0; }));
   EXPECT_LT(LastError(), 0);
   /* The subscriber's record stays for its owner to read. */
   EXPECT_EQ(Vmdb_Exists(ctx, record), VMDB_S_OK);
   EXPECT_EQ(VmdbTestGet(ctx, (std::string(record) + "type/").c_str()), "sub");
   /* A commit through the mount of a dropped connection fails. */
   EXPECT_EQ(Command("after"), VMDB_E_PIPE_BROKEN);
   EXPECT_EQ(VmdbTestGet(ctx, "/vm/#1/cmd/"), "echo before");
}

/* A raw peer's bytes to the publisher; the published side drops it and serves the next one. */
TEST_F(VmdbPipeTest, MalformedInputToThePublisherDropsOnlyThatConnection)
{
   const std::vector<std::string> cases = {"lie", "huge", "nul", "unknown", "noNul", "count"};
   StartHelper({"publish", pipeName, std::to_string(cases.size() + 1)});
   for (const std::string &name : cases) {
      SCOPED_TRACE(name);
      ASSERT_NE(helper->WaitForLine("READY"), "");
      PlatPipe *raw = PlatPipe_Open(VmdbPipeWire_PipeName(pipeName).c_str(),
                                    PLATPIPE_SECURITY_IDENTIFICATION);
      ASSERT_NE(raw, nullptr);
      if (name == "count") {
         /* A proper handshake first: the broken section arrives on an established connection. */
         std::string answer;
         ASSERT_TRUE(VmdbPipeWire_Write(raw, VmdbPipeWire_Version()));
         ASSERT_TRUE(VmdbPipeWire_ReadMessage(raw, &answer, LIMIT_MS));
         if (answer.find("STATUS") == std::string::npos) {
            ASSERT_TRUE(VmdbPipeWire_ReadMessage(raw, &answer, LIMIT_MS));
         }
         ASSERT_NE(answer.find("STATUS"), std::string::npos);
      }
      ASSERT_TRUE(VmdbPipeWire_Write(raw, VmdbPipeWire_Malformed(name)));
      if (name != "noNul") {
         /* The publisher closes its end: nothing waits for more. */
         EXPECT_TRUE(VmdbPipeWire_WaitForEof(raw, LIMIT_MS));
      }
      PlatPipe_Close(raw);
      EXPECT_NE(helper->WaitForLine("CLOSED"), "");
   }
   /* The same process then serves a well-behaved subscriber. */
   ASSERT_EQ(Connect(), 0);
   ASSERT_EQ(Mount("/vm/#1/", "/vm/"), "done");
   ASSERT_EQ(Command("echo still here"), 0);
   EXPECT_EQ(helper->WaitForLine("CMD "), "CMD echo still here");
   ASSERT_EQ(Command("exit"), 0);
   EXPECT_EQ(VmdbCnx_Disconnect(db, record), 0);
   EXPECT_TRUE(ExitedWith(helper->Stop(), 0));
}

/* A broken publisher's bytes during the handshake: the connection fails and leaves nothing. */
TEST_F(VmdbPipeTest, MalformedHandshakeFailsTheConnection)
{
   std::string base = pipeName;
   for (const char *name : {"lie", "huge", "nul", "unknown", "noNul"}) {
      SCOPED_TRACE(name);
      pipeName = base + name;
      StartHelper({"garbage", pipeName, name});
      VmdbError err = Connect();
      EXPECT_LT(err, 0);
      int32_t count = -1;
      EXPECT_EQ(Vmdb_CountArrayEntries(ctx, "/db/connection/#", &count), 0);
      EXPECT_EQ(count, 0);
      /* This side closed its end of the pipe. */
      EXPECT_EQ(helper->WaitForLine("EOF"), "EOF") << err;
      int status = helper->Stop();
      EXPECT_TRUE(ExitedWith(status, 0)) << status;
      delete helper;
      helper = nullptr;
   }
}

/* A broken section on an established connection drops it; the record keeps the code. */
TEST_F(VmdbPipeTest, MalformedSectionDropsAnEstablishedSubscriber)
{
   StartHelper({"garbage", pipeName, "late"});
   ASSERT_EQ(Connect(), 0);
   ASSERT_EQ(helper->WaitForLine("HANDSHAKE"), "HANDSHAKE");
   EXPECT_EQ(LastError(), 0);
   ASSERT_TRUE(helper->Write("go\n"));
   ASSERT_TRUE(PumpUntil([&] { return LastError() != 0; }));
   EXPECT_EQ(LastError(), VMDB_E_PIPE_BAD_TOKEN);
   EXPECT_EQ(Vmdb_Exists(ctx, record), VMDB_S_OK);
   EXPECT_EQ(helper->WaitForLine("EOF"), "EOF");
   EXPECT_TRUE(ExitedWith(helper->Stop(), 0));
}

}  // namespace
