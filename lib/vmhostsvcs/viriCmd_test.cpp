/*
 * viriCmd_test.cpp --
 *
 *    The command registry inside one process: commands written by a
 *    client context of the same database run synchronously on the poll
 *    loop or on worker threads, and answer in their element. Shown here:
 *    done, error with code and text, progress that writes nothing when
 *    nothing changes, an unregistered name, one dispatch per command with
 *    two operations under a root, the limit of ten workers, the worker's
 *    stack, a command that needs a writing user without one, and a
 *    shutdown that waits for running workers. Commands from a second
 *    process are shown in tests/hostsvcs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vmdb/vmdbCallback.h"
#include "vmhostsvcs/testHelpers/viriHostFixture.h"
#include "vmhostsvcs/testHelpers/viriTestCommands.h"
#include "vmhostsvcs/viriInt.h"

namespace {

class ViriCmdTest : public ViriHostFixture {
protected:
   void SetUp() override
   {
      ViriHostFixture::SetUp();
      viriTestHandlers = new ViriTestHandlers;
      pollRefsBefore = poll->refCount;
      ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
      root = ViriTest_DeclareRoot(db, hostPath);
      ViriTest_RegisterCommands(viri->cmdRegistry, root);
      ASSERT_EQ(Vmdb_AllocCtx(db, &client), 0);
   }
   void TearDown() override
   {
      viriTestHandlers->Release(100);
      Stop();
      Vmdb_FreeCtx(client);
      delete viriTestHandlers;
      ViriHostFixture::TearDown();
   }

   /* Writes a command of op with "in/file" set to arg; its element's absolute path. */
   std::string Command(const std::string &op, const std::string &arg)
   {
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_NewArrayIndex(client, (root + "cmd/##").c_str(), index), 0);
      EXPECT_EQ(Vmdb_GetAbsPath(client, index, element), 0);
      bool own = Vmdb_NotInTransaction(client);
      if (own) {
         EXPECT_EQ(Vmdb_BeginTransaction(client), 0);
      }
      EXPECT_EQ(Vmdb_Set(client, (std::string(element) + "op").c_str(), op.c_str()), 0);
      EXPECT_EQ(Vmdb_Set(client, (std::string(element) + "op/" + op + "/in/file").c_str(),
                         arg.c_str()),
                0);
      if (own) {
         EXPECT_EQ(Vmdb_EndTransaction(client, true), 0);
      }
      return element;
   }
   std::string Status(const std::string &element) { return Get(element + "status"); }
   bool Answered(const std::string &element)
   {
      std::string s = Status(element);
      return s == "done" || s == "error";
   }

   std::string root;
   VmdbCtx *client = nullptr;
   int32_t pollRefsBefore = 0;
};

TEST_F(ViriCmdTest, SynchronousCommandsAnswerInTheirElement)
{
   const struct {
      const char *arg;
      const char *status;
      const char *errCode;
      const char *errMsg;
   } cases[] = {
      {"done", "done", nullptr, nullptr},
      {"error", "error", "-6", "bad disk 7"},
      {"progress", "inProgress", nullptr, nullptr},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.arg);
      std::string e = Command("getDiskInfo", c.arg);
      ASSERT_TRUE(PumpUntil([&] { return Status(e) == c.status; })) << Status(e);
      if (c.errCode != nullptr) {
         EXPECT_EQ(Get(e + "status/error/errCode"), c.errCode);
         EXPECT_EQ(Get(e + "status/error/errMsg"), c.errMsg);
      }
   }
   /* Two operations under one root: one dispatch per command. */
   EXPECT_EQ(viriTestHandlers->syncCalls, 3);
}

/*
 * A command element named after the connection that wrote it is gone from
 * this database once its final status is written, whether the answer has
 * a transaction of its own or goes in the caller's; progress keeps it.
 */
TEST_F(ViriCmdTest, AFinalStatusRemovesTheElementOfAConnectionsCommand)
{
   const struct {
      const char *what;
      int type;
      bool callersTransaction;
      bool gone;
   } cases[] = {
      {"done", VIRI_CMD_DONE, false, true},
      {"error", VIRI_CMD_ERROR, false, true},
      {"done in the caller's transaction", VIRI_CMD_DONE, true, true},
      {"error in the caller's transaction", VIRI_CMD_ERROR, true, true},
      {"progress", VIRI_CMD_PROGRESS, false, false},
   };
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      /* The operation reports progress only; this test gives the final status. */
      std::string element = root + "cmd/##" + std::to_string(++n) + "c_1/";
      std::string op = element + "op/getDiskInfo/";
      ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
      ASSERT_EQ(Vmdb_Set(client, (element + "op").c_str(), "getDiskInfo"), 0);
      ASSERT_EQ(Vmdb_Set(client, (op + "in/file").c_str(), "progress"), 0);
      ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
      ASSERT_TRUE(PumpUntil([&] { return Status(element) == "inProgress"; }));
      if (c.callersTransaction) {
         ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
      }
      EXPECT_EQ(VIRICmdSetStatus(40, client, op.c_str(), c.type, VMDB_E_INVALID_ARG, "bad"), 0);
      if (c.callersTransaction) {
         EXPECT_EQ(Status(element), "inProgress");   /* nothing before the caller commits */
         ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
      }
      EXPECT_EQ(Get(element + "status") == "<none>", c.gone) << Get(element + "status");
      EXPECT_EQ(Get(op + "in/file") == "<none>", c.gone);
      EXPECT_EQ(Get(element + "op") == "<none>", c.gone);
   }

   /* A dispatched command of a connection answers and goes the same way. */
   std::string element = root + "cmd/##" + std::to_string(++n) + "c_1/";
   ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
   ASSERT_EQ(Vmdb_Set(client, (element + "op").c_str(), "getDiskInfo"), 0);
   ASSERT_EQ(Vmdb_Set(client, (element + "op/getDiskInfo/in/file").c_str(), "done"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
   ASSERT_TRUE(PumpUntil([&] { return viriTestHandlers->syncCalls == n; }));
   ASSERT_TRUE(PumpUntil([&] { return Get(element + "op") == "<none>"; }));
   EXPECT_EQ(Get(element + "status"), "<none>");
}

TEST_F(ViriCmdTest, ProgressWritesOnlyWhatChanged)
{
   std::string e = Command("getDiskInfo", "progress");
   ASSERT_TRUE(PumpUntil([&] { return Status(e) == "inProgress"; }));
   EXPECT_EQ(Get(e + "status/inProgress/percentDone"), "30");
   EXPECT_EQ(Get(e + "status/inProgress/statusMessage"), "copying");
   std::string op = e + "op/getDiskInfo/";

   /* A watcher of the element's status counts the commits that touch it. */
   static std::atomic<int> seen;
   seen = 0;
   VmdbCtx *watcher = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(db, &watcher), 0);
   Vmdb_SetCtxParam(watcher, VMDB_CTXPARAM_CALLBACK_FN,
                    (uintptr_t) + [](void *, void *, VmdbChange *) { seen++; });
   ASSERT_EQ(Vmdb_PollRegister(watcher, poll), 0);
   ASSERT_EQ(Vmdb_AddPathCallback(watcher, (e + "status/").c_str(), VMDB_CB_SUBTREE, nullptr), 0);

   EXPECT_EQ(VIRICmdSetStatus(-1, client, op.c_str(), VIRI_CMD_PROGRESS, 0, "copying"), 0);
   EXPECT_EQ(VIRICmdSetStatus(30, client, op.c_str(), VIRI_CMD_PROGRESS, 0, nullptr), 0);
   EXPECT_EQ(VIRICmdSetProgress(client, op.c_str(), 55), 0);   /* a change: the marker */
   ASSERT_TRUE(PumpUntil([&] { return seen > 0; }));
   for (int i = 0; i < 20; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   }
   EXPECT_EQ(seen, 1);
   EXPECT_EQ(Get(e + "status/inProgress/percentDone"), "55");
   Vmdb_FreeCtx(watcher);
}

TEST_F(ViriCmdTest, AnUnregisteredOperationGetsNoStatus)
{
   std::string unknown = Command("growDisk", "done");
   std::string known = Command("getDiskInfo", "done");
   ASSERT_TRUE(PumpUntil([&] { return Status(known) == "done"; }));
   for (int i = 0; i < 5; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   }
   EXPECT_EQ(Vmdb_IsUnset(reader, (unknown + "status").c_str()), VMDB_S_FALSE);
}

TEST_F(ViriCmdTest, AtMostTenAsynchronousCommandsRunAtOnce)
{
   std::vector<std::string> elements;
   ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
   for (int i = 0; i < 11; i++) {
      elements.push_back(Command("cloneDisk", "wait"));
   }
   ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
   auto count = [&](const char *status) {
      int n = 0;
      for (const std::string &e : elements) {
         n += Status(e) == status;
      }
      return n;
   };
   ASSERT_TRUE(PumpUntil([&] { return viriTestHandlers->started == 10 && count("error") == 1; }))
      << viriTestHandlers->started << " started";
   for (const std::string &e : elements) {
      if (Status(e) == "error") {
         EXPECT_EQ(Get(e + "status/error/errCode"), "-43");
         EXPECT_EQ(Get(e + "status/error/errMsg"), VIRI_MSG_TOO_MANY_CONCURRENT);
      }
   }
   viriTestHandlers->Release(1);
   ASSERT_TRUE(PumpUntil([&] { return count("done") == 1 && VIRIWorker_Count(viri) == 9; }));
   elements.push_back(Command("cloneDisk", "wait"));
   ASSERT_TRUE(PumpUntil([&] { return viriTestHandlers->started == 11; }));
   viriTestHandlers->Release(10);
   ASSERT_TRUE(PumpUntil([&] { return count("done") == 11; }));
}

TEST_F(ViriCmdTest, AWorkerRunsOnAOneMebibyteStack)
{
   std::string e = Command("getDiskSpaceForClone", "");
   ASSERT_TRUE(PumpUntil([&] { return Status(e) == "done"; }));
   EXPECT_EQ(Get(e + "op/getDiskSpaceForClone/out/bytesNeeded"), "1048576");
}

TEST_F(ViriCmdTest, ACommandThatRunsAsItsWriterNeedsOne)
{
   /* A context of this process writes no connection's element: there is nobody to run as. */
   LogCapture log;
   std::string e = Command("renameDisk", "x");
   ASSERT_TRUE(PumpUntil([&] { return Answered(e); }));
   EXPECT_EQ(Status(e), "error");
   EXPECT_EQ(Get(e + "status/error/errCode"), "-6");
   EXPECT_TRUE(log.Has("VIRI: Command auth info failed on: " + e + "op/renameDisk/"));
}

TEST_F(ViriCmdTest, TheServicesOwnCommandRunsForTheUserOfTheCommandItServes)
{
   const struct {
      std::string element;
      VmdbError expected;
   } admissions[] = {
      {root + "cmd/##7/", VMDB_S_OK},
      {root + "cmd/##8", VMDB_S_OK},
      {root + "cmd/##3_9/", VMDB_E_INVALID_ARG},     /* named after a connection */
      {root + "cmd/##7/op/", VMDB_E_INVALID_ARG},    /* not the element */
      {root + "cmd/#7/", VMDB_E_INVALID_ARG},
      {"cmd/##7/", VMDB_E_INVALID_ARG},
   };
   for (const auto &a : admissions) {
      EXPECT_EQ(VIRICmd_AdmitOwn(client, a.element.c_str(), "/x/"), a.expected)
         << a.element;
      VIRICmd_ForgetOwn(client, a.element.c_str());
   }

   /* The user is looked for on the served command: here one of this process, so nobody. */
   LogCapture log;
   const std::string served = root + "cmd/##99/op/renameDisk/";
   ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
   std::string e = Command("renameDisk", "x");
   ASSERT_EQ(VIRICmd_AdmitOwn(client, e.c_str(), served.c_str()), 0);
   ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
   ASSERT_TRUE(PumpUntil([&] { return Answered(e); }));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-6");
   EXPECT_TRUE(log.Has("VIRI: Command auth info failed on: " + served));
   EXPECT_FALSE(log.Has("VIRI: Command auth info failed on: " + e));
}

TEST_F(ViriCmdTest, ShutdownWaitsForRunningWorkers)
{
   std::string e = Command("cloneDisk", "wait");
   ASSERT_TRUE(PumpUntil([&] { return viriTestHandlers->started == 1; }));
   VIRIContext *ctx = viri;
   std::thread releaser([&] {
      while (!VIRIIsFreeing(ctx)) {
         std::this_thread::yield();
      }
      viriTestHandlers->Release(1);
   });
   viri = nullptr;
   VIRI_Shutdown(ctx, false);   /* returns once the worker is gone */
   releaser.join();
   EXPECT_EQ(Status(e), "done");
}

TEST_F(ViriCmdTest, AnAsynchronousShutdownFreesTheContextOnceTheWorkersAreGone)
{
   std::string e = Command("cloneDisk", "wait");
   ASSERT_TRUE(PumpUntil([&] { return viriTestHandlers->started == 1; }));
   int32_t pollRefs = poll->refCount;
   VIRIContext *ctx = viri;
   viri = nullptr;
   VIRI_Shutdown(ctx, true);   /* nothing is freed before the loop runs */
   EXPECT_EQ(poll->refCount, pollRefs);
   viriTestHandlers->Release(1);
   EXPECT_TRUE(PumpUntil([&] { return poll->refCount == pollRefsBefore; }));
   EXPECT_EQ(Status(e), "done");
}

TEST_F(ViriCmdTest, RegistrationChecksTheOperationPath)
{
   LogCapture log;
   VIRICmdRegistry *reg = viri->cmdRegistry;
   EXPECT_EQ(VIRICmd_RegisterSimple(reg, (root + "op/getDiskInfo").c_str(), ViriTestSync, false,
                                    false),
             VMDB_E_BAD_PATH);
   EXPECT_TRUE(log.Has("VIRICmd_Register: failed "));
   EXPECT_EQ(VIRICmd_RegisterSimple(reg, (root + "cmd/##/op/getDiskInfo").c_str(), ViriTestSync,
                                    false, false),
             VMDB_E_EXISTS);
   /* A new root whose path is not declared: nothing of it stays. */
   EXPECT_LT(VIRICmd_RegisterSimple(reg, "/nowhere/cmd/##/op/x", ViriTestSync, false, false), 0);
   EXPECT_EQ(VIRICmdRegistry_SetPath(nullptr, "/"), VMDB_E_NULL);
}

} // namespace
