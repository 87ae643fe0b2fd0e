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
   ASSERT_TRUE(PumpUntil([&] { return viri->workerCount == 9; }));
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

TEST_F(HostsvcsTest, TheBuildsVmProcessIsTheOneTheSetUpNames)
{
   ScopedEnv qor("PELQAR_QOR_FULLPATH", PELQAR_QOR_PROGRAM);
   ScopedEnv devel("PQDEVEL", nullptr);
   ASSERT_EQ(Start(VIRI_MODE_SINGLE_USER), 0) << lastAllocError;
   EXPECT_EQ(Host("setup/qorFilePath/release"), PELQAR_QOR_PROGRAM);
   EXPECT_EQ(access(Host("setup/qorFilePath/release").c_str(), X_OK), 0);
}

} // namespace
