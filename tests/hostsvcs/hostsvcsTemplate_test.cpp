/*
 * hostsvcsTemplate_test.cpp --
 *
 *    A managed machine's commands from a client in a second process with
 *    several users: "convertToMVMT" completes through the "setCfgState"
 *    the host services write on the machine themselves, which runs for
 *    the conversion's user; the same command written by a connection
 *    that has no user is still refused, and one whose user may not write
 *    the machine's configuration requests is refused by the access policy.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostsvcsHost.h"

namespace {

const char kCfg[] = "config.version = \"8\"\nvirtualHW.version = \"7\"\ndisplayName = \"Tmpl\"\n";

class HostsvcsTemplateTest : public HostsvcsHost {
protected:
   /* Manages "vm.qor" and mounts its tree in client c, whose command list it becomes. */
   void ManageAndMount(ChildProcess *c)
   {
      cfg = root_->path("vm.qor");
      ASSERT_TRUE(TestSupport_WriteFile(cfg, kCfg));
      char path[VMDB_PATH_SIZE];
      ASSERT_EQ(VIRI_ManageVM(viri, cfg.c_str(), 0, nullptr, nullptr, path), 0)
         << (VIRI_GetLastError(viri) != nullptr ? VIRI_GetLastError(viri) : "");
      vm = path;
      ASSERT_EQ(Ask("mount " + vm, "ROOT ", c), "ROOT " + vm + " done");
      Ask("area -", "AREA ", c);
   }
   /* Writes the access policy that lets user 1001 (alice) write the whole tree. */
   std::string AlicePolicy()
   {
      std::string policy = root_->path("access.ini");
      EXPECT_TRUE(TestSupport_WriteFile(policy, "tree = \"/\"\n"
                                                "clients = \"1001\"\n"
                                                "grant = \"clients:tree:write\"\n"));
      return policy;
   }
   std::string cfg;
   std::string vm;
};

TEST_F(HostsvcsTemplateTest, AConversionsOwnSetCfgStateRunsForTheConversionsUser)
{
   Serve(0, AlicePolicy());
   ManageAndMount(helper);
   LogCapture log;
   Send("convert", "convertToMVMT",
        "policy/policyState/val/header/support/masterName=M,"
        "mvmtConfig/mvmtConfigState/val/creatorID=c-1");
   std::vector<std::string> a = Answer("convert");
   ASSERT_EQ(a[0], "done") << a[1] << " " << a[2];
   EXPECT_FALSE(log.Has("VIRI: Command auth info failed on:"));
   EXPECT_FALSE(File_PathExists(cfg.c_str()));
   std::string text = TestSupport_ReadFile(root_->path("vm.qora"));
   EXPECT_NE(text.find("policy.vm.managedVMTemplate = \"TRUE\""), std::string::npos) << text;
   EXPECT_TRUE(File_PathExists(root_->path("vm.pqpl").c_str()));
   /* The conversion on its worker, its setCfgState and the file written for it, all as alice. */
   EXPECT_EQ(ImpersonationLog::Names(), (std::vector<std::string>{"alice", "alice", "alice"}));
}

TEST_F(HostsvcsTemplateTest, ACommandFromAConnectionWithoutAUserIsStillRefused)
{
   /* Without an access policy, so that the writes of a connection without a user are taken. */
   Serve(0);
   ServeClient(pipeName + "nobody", false);
   ChildProcess *nobody = clients.back().get();
   ManageAndMount(nobody);
   const std::string before = TestSupport_ReadFile(cfg);
   LogCapture log;
   Send("set", "setCfgState", "val/displayName=Other", "", nobody);
   std::vector<std::string> a = Answer("set", nobody);
   EXPECT_EQ(a[0], "error");
   EXPECT_EQ(a[1], "-6");
   EXPECT_TRUE(log.Has("VIRI: Command auth info failed on: " + vm + "cmd/##"));
   EXPECT_EQ(TestSupport_ReadFile(cfg), before);
   EXPECT_TRUE(ImpersonationLog::Names().empty());
}

TEST_F(HostsvcsTemplateTest, SetCfgStateWritesItsRequestWithTheUsersRights)
{
   /* alice may write the tree but only read the machine's configuration requests. */
   std::string policy = root_->path("access.ini");
   ASSERT_TRUE(TestSupport_WriteFile(policy, "reqs = \"/vm/#/qor/cfgState/req/\"\n"
                                             "tree = \"/\"\n"
                                             "clients = \"1001\"\n"
                                             "grant = \"clients:tree:write\"\n"
                                             "grant = \"clients:reqs:read\"\n"));
   Serve(0, policy);
   ManageAndMount(helper);
   const std::string before = TestSupport_ReadFile(cfg);
   Send("set", "setCfgState", "val/displayName=Other,val/generationNo=-1");
   std::vector<std::string> a = Answer("set");
   EXPECT_EQ(a[0], "error");
   EXPECT_EQ(a[1], "-37");
   EXPECT_EQ(TestSupport_ReadFile(cfg), before);
}

}  // namespace
