/*
 * hostsvcs_test.cpp --
 *
 *    The host services with a client in a second process over a real
 *    pipe: commands written by the client run on the host's poll loop or
 *    on its workers and answer in their element; a policy file limits
 *    what the client may write; the user of a command that runs as its
 *    writer is the connection's; and the VM process the build made is the
 *    one the host set-up names.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hostsvcsHost.h"
#include "testsupport/scopedEnv.h"
#include "vmdbcnx/vmdbCnxConnect.h"

namespace {

class HostsvcsTest : public HostsvcsHost {};

TEST_F(HostsvcsTest, CommandsFromTheClientAnswerInTheirElement)
{
   Serve(VIRI_MODE_SINGLE_USER);
   const struct {
      const char *tag;
      const char *op;
      const char *arg;
      const char *status;
      const char *errCode;
      const char *errMsg;
   } cases[] = {
      {"d", "getDiskInfo", "done", "done", "", ""},
      {"e", "getDiskInfo", "error", "error", "-6", "bad disk 7"},
      {"s", "getDiskSpaceForClone", "", "done", "", ""},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.tag);
      Send(c.tag, c.op, c.arg);
      std::vector<std::string> a = Answer(c.tag);
      EXPECT_EQ(a[0], c.status);
      if (c.status == std::string("error")) {
         EXPECT_EQ(a[1], c.errCode);
         EXPECT_EQ(a[2], c.errMsg);
      }
   }
   /* The asynchronous command ran on a 1 MiB stack. */
   EXPECT_EQ(Answer("s")[4], "1048576");

   Send("p", "getDiskInfo", "progress");
   EXPECT_EQ(Ask("progress p", "PROGRESS p|"), "PROGRESS p|30|copying");

   /* An unregistered name under a registered root: no status, also after a later command. */
   Send("u", "growDisk", "done");
   Send("after", "getDiskInfo", "done");
   EXPECT_EQ(Answer("after")[0], "done");
   EXPECT_EQ(Ask("peek u", "PEEK u|"), "PEEK u|");
}

TEST_F(HostsvcsTest, TheEleventhAsynchronousCommandIsRefusedUntilOneEnds)
{
   Serve(VIRI_MODE_SINGLE_USER);
   for (int i = 0; i < 11; i++) {
      Send("c" + std::to_string(i), "cloneDisk", "wait");
   }
   ASSERT_TRUE(PumpUntil([&] { return viriTestHandlers->started == 10; }));
   std::vector<std::string> refused = Answer("c10");
   EXPECT_EQ(refused[0], "error");
   EXPECT_EQ(refused[1], "-43");
   EXPECT_EQ(refused[2], VIRI_MSG_TOO_MANY_CONCURRENT);
   viriTestHandlers->Release(1);
   ASSERT_TRUE(PumpUntil([&] { return VIRIWorker_Count(viri) == 9; }));
   Send("next", "cloneDisk", "wait");
   ASSERT_TRUE(PumpUntil([&] { return viriTestHandlers->started == 11; }));
   viriTestHandlers->Release(10);
   for (int i = 0; i < 10; i++) {
      EXPECT_EQ(Answer("c" + std::to_string(i))[0], "done") << i;
   }
   EXPECT_EQ(Answer("next")[0], "done");
}

TEST_F(HostsvcsTest, TheUserOfACommandIsTheConnectionsUnlessItMayActForOthers)
{
   for (bool owner : {false, true}) {
      SCOPED_TRACE(owner ? "may act for others" : "may not act for others");
      if (owner) {
         TearDown();
         SetUp();
      }
      std::string policy = root_->path("access.ini");
      ASSERT_TRUE(TestSupport_WriteFile(policy, "tree = \"/\"\n"
                                                "clients = \"1001\"\n"
                                                "grant = \"clients:tree:write\"\n"));
      Serve(0, policy, owner);
      Send("plain", "renameDisk", "x");
      EXPECT_EQ(Answer("plain")[3], "alice");
      Send("other", "renameDisk", "x", "1002");
      EXPECT_EQ(Answer("other")[3], owner ? "bob" : "alice");
   }
}

TEST_F(HostsvcsTest, APolicyGrantingReadOnlyMakesTheClientsWritesFail)
{
   std::string policy = root_->path("access.ini");
   ASSERT_TRUE(TestSupport_WriteFile(policy, "tree = \"/\"\n"
                                             "clients = \"1001\"\n"
                                             "grant = \"clients:tree:read\"\n"));
   Serve(0, policy);
   std::string sent = Ask("cmd r getDiskInfo done", "SENT r ");
   EXPECT_NE(sent.find(" failed -37"), std::string::npos) << sent;
}

TEST_F(HostsvcsTest, ThreeClientsRunCommandsAtOnce)
{
   Serve(VIRI_MODE_SINGLE_USER, "", false, 3);
   /* A worker of each client's runs while the others' commands come and go. */
   for (int i = 0; i < 3; i++) {
      Send("w", "cloneDisk", "wait", "", clients[i].get());
   }
   ASSERT_TRUE(PumpUntil([&] { return viriTestHandlers->started == 3; }));
   for (int round = 0; round < 3; round++) {
      for (int i = 0; i < 3; i++) {
         std::string t = "r" + std::to_string(round);
         Send(t + "d", "getDiskInfo", "done", "", clients[i].get());
         Send(t + "e", "getDiskInfo", "error", "", clients[i].get());
         Send(t + "s", "getDiskSpaceForClone", "", "", clients[i].get());
      }
   }
   viriTestHandlers->Release(3);
   for (int i = 0; i < 3; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Answer("w", clients[i].get())[0], "done");
      for (int round = 0; round < 3; round++) {
         std::string t = "r" + std::to_string(round);
         EXPECT_EQ(Answer(t + "d", clients[i].get())[0], "done");
         EXPECT_EQ(Answer(t + "e", clients[i].get())[1], "-6");
         EXPECT_EQ(Answer(t + "s", clients[i].get())[4], "1048576");
      }
   }
}

TEST_F(HostsvcsTest, ACommandInASubtreeMountedFromAPeerIsNotRun)
{
   /* The host mounts a peer's tree (the pipe helper publishing "/vm/") at "/peer/#1/". */
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   VmdbSchemaNode dir = {};
   ASSERT_GE(Vmdb_AddSchemaNode(db, "/peer/", &dir), 0);
   ASSERT_GE(Vmdb_AddSchemaNode(db, "/peer/#/", &dir), 0);
   std::string name = pipeName + "p";
   clients.push_back(std::make_unique<ChildProcess>(
      std::vector<std::string>{VMDB_PIPE_HELPER, "publish", name, "1"}));
   ChildProcess *peer = clients.back().get();
   ASSERT_FALSE(peer->WaitForLine("READY").empty());
   PlatPipe *raw = PlatPipe_Open(VmdbPipeWire_PipeName(name).c_str(),
                                 PLATPIPE_SECURITY_IDENTIFICATION);
   ASSERT_NE(raw, nullptr);
   VmdbPipe *pipe = VmdbPipe_AllocOnStreams((uintptr_t)raw, false);
   ASSERT_NE(pipe, nullptr);
   pipe->ops->addRef(pipe);
   char record[VMDB_PATH_SIZE] = "";
   ASSERT_EQ(VmdbCnx_ConnectRoot(db, VMDB_CNX_SUBSCRIBER, pipe, poll, record), 0);
   pipe->ops->release(pipe);
   std::string base = std::string(record) + "type/sub/mountState/";
   char index[VMDB_PATH_SIZE], req[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_BeginTransaction(reader), 0);
   ASSERT_EQ(Vmdb_NewArrayIndex(reader, (base + "req/#").c_str(), index), 0);
   ASSERT_EQ(Vmdb_GetAbsPath(reader, index, req), 0);
   ASSERT_EQ(Vmdb_Set(reader, (std::string(req) + "val/path/#1/local").c_str(), "/peer/#1/"), 0);
   ASSERT_EQ(Vmdb_Set(reader, (std::string(req) + "val/path/#1/remote").c_str(), "/vm/"), 0);
   ASSERT_EQ(Vmdb_Set(reader, (base + "new").c_str(), req), 0);
   ASSERT_EQ(Vmdb_EndTransaction(reader, true), 0);
   ASSERT_TRUE(PumpUntil([&] { return Get(std::string(req) + "status") == "done"; }))
      << Get(std::string(req) + "status");

   /* The same command registered under the mounted root. */
   ViriTest_RegisterCommands(viri->cmdRegistry, "/peer/#1/sub/");
   /* A client of the host writes a command there: it goes to the peer, whose command it is. */
   char element[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_BeginTransaction(reader), 0);
   ASSERT_EQ(Vmdb_NewArrayIndex(reader, "/peer/#1/sub/cmd/##", index), 0);
   ASSERT_EQ(Vmdb_GetAbsPath(reader, index, element), 0);
   std::string e = element;
   ASSERT_EQ(Vmdb_Set(reader, (e + "op").c_str(), "getDiskInfo"), 0);
   ASSERT_EQ(Vmdb_Set(reader, (e + "op/getDiskInfo/in/file").c_str(), "done"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(reader, true), 0);
   EXPECT_EQ(Get(e + "op"), "getDiskInfo");
   /* A round trip through the peer after the command: it has been seen by now. */
   ASSERT_EQ(Vmdb_Set(reader, "/peer/#1/cmd", "echo after"), 0);
   ASSERT_TRUE(PumpUntil([&] { return Get("/peer/#1/reply") == "after"; }));
   for (int i = 0; i < 10; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, 0, nullptr);
   }
   EXPECT_EQ(viriTestHandlers->syncCalls, 0);
   VmdbCnx_Disconnect(db, record);
}

TEST_F(HostsvcsTest, TheBuildsVmProcessIsTheOneTheSetUpNames)
{
   ScopedEnv qor("PELQAR_QOR_FULLPATH", PELQAR_QOR_PROGRAM);
   ScopedEnv devel("PQDEVEL", nullptr);
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   EXPECT_EQ(Host("setup/qorFilePath/release"), PELQAR_QOR_PROGRAM);
   EXPECT_EQ(access(Host("setup/qorFilePath/release").c_str(), X_OK), 0);
}

} // namespace
