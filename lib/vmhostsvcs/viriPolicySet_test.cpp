/*
 * viriPolicySet_test.cpp --
 *
 *    A managed VM's policy sets, access list and customization data
 *    against the scripted management server: loadPolicySet filling the
 *    three subtrees, savePolicySet with and without a server (and with a
 *    server of no host name), the access-list delta where "already there"
 *    and "not there" are no failures, registerWithJexaServer leaving the
 *    server's list equal to the local one, publishPolicies refused while
 *    instances exist, and a failed customization upload whose log line
 *    names the item but not its value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vmhostsvcs/testHelpers/viriPolicyDouble.h"
#include "vmhostsvcs/testHelpers/viriVmFixture.h"

namespace {

class ViriPolicySetTest : public ViriVmFixture {
protected:
   void SetUp() override
   {
      ViriVmFixture::SetUp();
      Manage("config.version = \"8\"\nvirtualHW.version = \"7\"\ndisplayName = \"Tmpl\"\n"
             "policy.vm.mvmtid = \"t-1\"\n");
      session = viriPolicyDouble::SessionText();
      ASSERT_FALSE(session.empty());
   }

   /* A new element of an array below op (pattern ends in "#"), '/'-ended. */
   std::string Element(const std::string &pattern)
   {
      char index[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_NewArrayIndex(client, pattern.c_str(), index), 0) << pattern;
      EXPECT_EQ(Vmdb_GetAbsPath(client, index, abs), 0);
      return VIRISlash(abs);
   }

   void Set(const std::string &path, const std::string &value)
   {
      EXPECT_EQ(Vmdb_Set(client, path.c_str(), value.c_str()), 0) << path;
   }

   bool Called(const char *call)
   {
      for (const std::string &c : policy.script.calls) {
         if (c == call) {
            return true;
         }
      }
      return false;
   }

   ViriPolicyDouble policy;
   std::string session;
};

TEST_F(ViriPolicySetTest, LoadPolicySetFillsTheThreeSubtrees)
{
   policy.script.retrieveClient = "activation.auth = \"none\"\nauthentication.auth = \"password\"\n";
   policy.script.retrieveHost = "desiredNATSubnet = \"10.1.0.0\"\n";
   policy.script.retrieveRecord.authType = 2;
   policy.script.retrieveRecord.instanceLimit = 4;
   policy.script.access = {{"S-1-5-1", "alice", 0}, {"S-1-5-2", "staff", 1}};
   policy.script.userData = {{"dj_password", "dj-v", 1}, {"rdj_password", "rdj-v", 1},
                             {"gos_password", "gos-v", 1}};
   std::string e = Post("loadPolicySet", {{"mvmtid", "t-1"}, {"jexaSession", session}});
   ASSERT_TRUE(Final(e));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   std::string p = vm + "mvmt/policy/";
   EXPECT_EQ(Get(p + "policyState/val/policySet/authentication/auth"), "password");
   EXPECT_EQ(Get(p + "hostPolicyState/policySet/desiredNATSubnet"), "10.1.0.0");
   EXPECT_EQ(Get(p + "serverPolicyState/authType"), "password");
   EXPECT_EQ(Get(p + "serverPolicyState/instanceLimit"), "4");
   EXPECT_EQ(Count(p + "serverPolicyState/accessList/#"), 2);
   EXPECT_EQ(Get(p + "policyState/val/pkgSettings/imgCustSettings/domainJoinData/"
                     "domainAdminPassword"),
             "dj-v");
   EXPECT_EQ(Get(p + "policyState/val/pkgSettings/imgCustSettings/gosLoginData/gosPassword"),
             "gos-v");
   EXPECT_EQ(Get(vm + "mvmt/mvmtConfig/mvmtConfigState/val/pkgSettings/instanceCust/"
                      "remoteJoinPassword"),
             "rdj-v");

   /* Without a session nothing is asked of the server. */
   policy.script.calls.clear();
   e = Post("loadPolicySet", {{"mvmtid", "t-1"}});
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errMsg"),
             "@&!*@*@(msg.viriVM.failedToLoadPolicies)An error occurred while loading policies.");
   EXPECT_TRUE(policy.script.calls.empty());
}

TEST_F(ViriPolicySetTest, SavePolicySetWritesTheFilesAndTheServer)
{
   auto prepare = [&](bool server, const char *host) {
      return [=, this](const std::string &op) {
         std::string v = op + "in/policyState/val/";
         Set(v + "header/support/masterName", "Master");
         Set(v + "pkgSettings/imgCustSettings/domainJoinData/domainAdminPassword", "dj-secret");
         Set(v + "pkgSettings/imgCustSettings/domainJoinData/remoteDomainCmdLine", "cmd-secret");
         Set(v + "pkgSettings/imgCustSettings/gosLoginData/gosPassword", "gos-secret");
         Set(v + "policySet/authentication/auth", "password");
         Set(v + "header/policyServer/useServer", server ? "1" : "0");
         Set(v + "header/policyServer/hostname", host);
         Set(op + "in/hostPolicyState/policySet/desiredNATSubnet", "10.2.0.0");
         Set(op + "in/mvmtid", "t-1");
         Set(op + "in/jexaSession", session);
         Set(op + "in/serverPolicyState/instanceLimit", "7");
         const struct {
            const char *data;
            bool add;
         } delta[] = {{"S-new", true}, {"S-old", true}, {"S-gone", false}, {"S-drop", false}};
         for (const auto &d : delta) {
            std::string el = Element(op + "in/serverPolicyState/accessListDelta/#");
            Set(el + "data", d.data);
            Set(el + "name", d.data);
            Set(el + "type", "group");
            Set(el + "add", d.add ? "1" : "0");
         }
      };
   };

   /* No server: the two files only. */
   std::string e = PostWith("savePolicySet", prepare(false, ""));
   ASSERT_TRUE(Final(e));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_TRUE(policy.script.calls.empty());
   std::string policyText = ViriReadFile(root_->path("vm.pqpl"));
   EXPECT_NE(policyText.find("Master"), std::string::npos) << policyText;
   for (const char *secret : {"dj-secret", "cmd-secret", "gos-secret"}) {
      EXPECT_EQ(policyText.find(secret), std::string::npos) << secret;
   }
   EXPECT_NE(ViriReadFile(root_->path("host.pqpl")).find("10.2.0.0"), std::string::npos);
   std::string pub = vm + "mvmt/policy/policyState/val/pkgSettings/imgCustSettings/";
   EXPECT_EQ(Get(pub + "domainJoinData/domainAdminPassword"), "dj-secret");
   EXPECT_EQ(Get(pub + "gosLoginData/gosPassword"), "gos-secret");
   EXPECT_EQ(Get(vm + "mvmt/policy/hostPolicyState/policySet/desiredNATSubnet"), "10.2.0.0");

   /* A server of no host name is the generic failure. */
   e = PostWith("savePolicySet", prepare(true, ""));
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errMsg"),
             "@&!*@*@(msg.viriVM.failedToSavePolicies)An error occurred while saving policies.");
   EXPECT_TRUE(policy.script.calls.empty());

   /* With one: stored, reloaded, the delta applied (25 and 20 are no failure), the list reloaded. */
   policy.script.access = {{"S-old", "S-old", 1}, {"S-drop", "S-drop", 1}};
   policy.script.retrieveClient = "authentication.auth = \"password\"\n";
   policy.script.retrieveRecord.authType = 2;
   e = PostWith("savePolicySet", prepare(true, "srv.test"));
   ASSERT_TRUE(Final(e));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_NE(policy.script.storedClient.find("password"), std::string::npos)
      << policy.script.storedClient;
   EXPECT_NE(policy.script.storedHost.find("10.2.0.0"), std::string::npos);
   EXPECT_EQ(policy.script.storedRecord.authType, 2);
   EXPECT_EQ(policy.script.storedRecord.instanceLimit, 7);
   EXPECT_TRUE(Called("policySetRetrieveByJexa"));
   ASSERT_EQ(policy.script.access.size(), 2u);
   EXPECT_EQ(policy.script.access[0].data, "S-old");
   EXPECT_EQ(policy.script.access[1].data, "S-new");
   EXPECT_EQ(policy.script.access[1].type, 1);
   EXPECT_EQ(Count(vm + "mvmt/policy/serverPolicyState/accessList/#"), 2);

   /* Another server error stops the delta. */
   policy.script.status["accessAdd"] = 38;
   LogCapture log;
   e = PostWith("savePolicySet", prepare(true, "srv.test"));
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-1");
   EXPECT_TRUE(log.Has("JexaSc_AccessAdd failed to add \"S-new\"")) << log.Text();
}

TEST_F(ViriPolicySetTest, RegisteringLeavesTheServerListEqualToTheLocalOne)
{
   std::string list = vm + "mvmt/policy/serverPolicyState/accessList/#";
   for (const char *data : {"S-a", "S-b"}) {
      std::string el = Element(list);
      Set(el + "data", data);
      Set(el + "name", std::string("n-") + data);
      Set(el + "type", "user");
   }
   Set(vm + "mvmt/policy/policyState/val/policySet/authentication/auth", "password");
   policy.script.access = {{"S-x", "x", 0}, {"S-a", "a", 0}, {"S-y", "y", 1}};
   policy.script.status["registerTemplate"] = 25;
   std::string e = Post("registerWithJexaServer", {{"jexaSession", session}});
   ASSERT_TRUE(Final(e));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   ASSERT_EQ(policy.script.access.size(), 2u);
   EXPECT_EQ(policy.script.access[0].data, "S-a");
   EXPECT_EQ(policy.script.access[0].name, "n-S-a");
   EXPECT_EQ(policy.script.access[1].data, "S-b");
   EXPECT_EQ(policy.script.storedRecord.authType, 2);

   /* Another registration failure is the command's own text. */
   policy.script.status["registerTemplate"] = 5;
   e = Post("registerWithJexaServer", {{"jexaSession", session}});
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errMsg"),
             "@&!*@*@(msg.vmhsvm.registerWithJexaServerFailed)Failed to register this virtual "
             "machine with Jexa Management Server.");
}

TEST_F(ViriPolicySetTest, PublishingAndCustomizationFailures)
{
   policy.script.status["policySetPublish"] = 46;
   std::string e = Post("publishPolicies", {{"mvmtid", "t-1"}, {"jexaSession", session}});
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-1");
   EXPECT_NE(Get(e + "status/error/errMsg").find("msg.viriProjCb.publishFailedHasInstances"),
             std::string::npos);
   policy.script.status["policySetPublish"] = 0;
   e = Post("publishPolicies", {{"mvmtid", "t-1"}, {"jexaSession", session}});
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status"), "done");

   /* A customization upload that fails names the item, never its value. */
   policy.script.status["userDataAddByJexa"] = 5;
   LogCapture log;
   e = PostWith("savePkgSettings", [&](const std::string &op) {
      Set(op + "in/policyState/val/header/policyServer/useServer", "1");
      Set(op + "in/policyState/val/header/policyServer/hostname", "srv.test");
      Set(op + "in/mvmtid", "t-1");
      Set(op + "in/jexaSession", session);
      std::string el = Element(op + "in/instCustData/#");
      Set(el + "name", "dj_password");
      Set(el + "val", "upload-secret");
      Set(el + "type", "1");
   });
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-1");
   EXPECT_TRUE(log.Has("VMHSVMSaveInstCustDataToServer: JexaSc_UserDataAdd failed for:dj_password"))
      << log.Text();
   EXPECT_FALSE(log.Has("upload-secret")) << log.Text();
}

}  // namespace
