/*
 * viriJexa_test.cpp --
 *
 *    Managed-VM templates and the management server: the server's policy
 *    record checked against the policy set and written (an instantiation
 *    of type 2 matches "tokenList"; mismatches and types of no name give
 *    -1), the access list, and a template's removal against the stand-in
 *    server in a second process (active instances: the has-instances
 *    message, -44, nothing deleted; a missing "host.pqpl" does not stop it).
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "jexaServer/jexaFakeServer.h"
#include "policy/jexaSc.h"
#include "vmhostsvcs/testHelpers/viriVmFixture.h"

namespace {

class ViriJexaTest : public ViriVmFixture {
protected:
   void SetUp() override
   {
      ViriVmFixture::SetUp();
      Manage("config.version = \"8\"\nvirtualHW.version = \"7\"\n");
      policy = vm + "mvmt/policy/policyState/val/policySet/";
      target = vm + "mvmt/policy/serverPolicyState/";
   }

   std::string policy;
   std::string target;
};

TEST_F(ViriJexaTest, TheServerPolicyRecordIsCheckedAndWritten)
{
   ASSERT_EQ(Vmdb_Set(client, (policy + "activation/auth").c_str(), "tokenList"), 0);
   ASSERT_EQ(Vmdb_Set(client, (policy + "authentication/auth").c_str(), "password"), 0);
   JexaScAuthPolicy set = {};
   set.instType = 2;
   set.authType = 2;
   set.useInstanceLimit = 1;
   set.instanceLimit = 5;
   set.usePerUserInstanceLimit = 0;
   set.perUserInstanceLimit = 2;
   set.mvmtExpirationType = 1;
   set.mvmtExpirationStart = 30;
   set.mvmtExpirationEnd = 60;
   ASSERT_EQ(VIRIWriteServerPolicySet(client, policy.c_str(), target.c_str(), &set), 0);
   EXPECT_EQ(Get(target + "instType"), "token");
   EXPECT_EQ(Get(target + "authType"), "password");
   EXPECT_EQ(Get(target + "useInstanceLimit"), "1");
   EXPECT_EQ(Get(target + "instanceLimit"), "5");
   EXPECT_EQ(Get(target + "usePerUserInstanceLimit"), "0");
   EXPECT_EQ(Get(target + "perUserInstanceLimit"), "2");
   EXPECT_EQ(Get(target + "mvmtExpirationType"), "days");
   EXPECT_EQ(Get(target + "mvmtExpirationStart"), "30");
   EXPECT_EQ(Get(target + "mvmtExpirationEnd"), "60");

   const struct {
      int inst, auth, expiration;
      const char *line;
   } refused[] = {
      {1, 2, 1, "JexaSc claims activation type is: 1\tVMDB thinks activation type is: tokenList"},
      {2, 1, 1, "JexaSc claims authentication type is: 1"},
      {2, 2, 5, "VIRIWriteServerPolicySet: Unknown expiration type: 5"},
      {7, 2, 1, "Unknown JexaScInstantiation type: 7"},
      {2, 9, 1, "Unknown JexaScAuthenticationType: 9"},
   };
   for (const auto &r : refused) {
      SCOPED_TRACE(r.line);
      JexaScAuthPolicy bad = set;
      bad.instType = r.inst;
      bad.authType = r.auth;
      bad.mvmtExpirationType = r.expiration;
      bad.instanceLimit = 99;
      LogCapture log;
      EXPECT_EQ(VIRIWriteServerPolicySet(client, policy.c_str(), target.c_str(), &bad), VMDB_E_FAIL);
      EXPECT_TRUE(log.Has(r.line)) << log.Text();
      EXPECT_EQ(Get(target + "instanceLimit"), "5");
   }

   /* The access list replaces the old one. */
   JexaScAccessEntry entries[2] = {};
   entries[0].data = const_cast<char *>("S-1-5-21-1");
   entries[0].name = const_cast<char *>("alice");
   entries[0].type = 0;
   entries[1].data = const_cast<char *>("S-1-5-21-2");
   entries[1].name = const_cast<char *>("staff");
   entries[1].type = 1;
   ASSERT_EQ(VIRIWriteAccessList(target.c_str(), client, entries, 2), 0);
   ASSERT_EQ(VIRIWriteAccessList(target.c_str(), client, entries + 1, 1), 0);
   EXPECT_EQ(Count(target + "accessList/#"), 1);
}

TEST_F(ViriJexaTest, ATemplateWithInstancesIsNotRemoved)
{
   for (const char *file : {"vm.pqpl", "jexaMaster.dat", "jexa.dat"}) {
      ASSERT_TRUE(TestSupport_WriteFile(root_->path(file), "x"));
   }
   for (const char *folder : {"Jexa Resources", "Preview Deployment", "Packages"}) {
      ASSERT_EQ(mkdir(root_->path(folder).c_str(), 0700), 0);
      ASSERT_TRUE(TestSupport_WriteFile(root_->path(folder) + "/inside", "x"));
   }

   ASSERT_TRUE(JexaSc_Init(nullptr));
   JexaFakeServer server;
   std::string serverDir = root_->path("server");
   ASSERT_EQ(mkdir(serverDir.c_str(), 0700), 0);
   ASSERT_TRUE(server.Start(serverDir));
   JexaScSession *session = nullptr;
   ASSERT_EQ(JexaSc_SessionCreate(nullptr, nullptr, 0, nullptr, nullptr, nullptr, "127.0.0.1",
                                  server.port(), false, &session),
             0);
   ASSERT_TRUE(server.Answer("{'openSession': [0, 'sid-1', {'ldap': {'directoryAuth': 0, "
                             "'usesLDAP': 0, 'directoryFlag': 0, 'domain': ''}, "
                             "'serverVersion': 10}], 'jexaDestroy': [35]}"));
   int32_t version = JEXASC_PROTOCOL_VERSION;
   ASSERT_EQ(JexaSc_OpenSession(session, &version), 0);

   char *message = nullptr;
   EXPECT_EQ(VIRICleanupMVMT(cfg.c_str(), "t-1", session, &message), VMDB_E_MESSAGE);
   ASSERT_NE(message, nullptr);
   EXPECT_NE(std::string(message).find("cannot be deleted because it has active instances"),
             std::string::npos);
   free(message);
   for (const char *file : {"vm.pqpl", "jexaMaster.dat", "jexa.dat", "Packages/inside"}) {
      EXPECT_TRUE(File_PathExists(root_->path(file).c_str())) << file;
   }

   /* Forgotten by the server: everything goes, "host.pqpl" was never there. */
   ASSERT_TRUE(server.Answer("{'jexaDestroy': [0]}"));
   EXPECT_EQ(VIRICleanupMVMT(cfg.c_str(), "t-1", session, &message), 0);
   EXPECT_EQ(message, nullptr);
   for (const char *file : {"vm.pqpl", "jexaMaster.dat", "jexa.dat", "Jexa Resources",
                            "Preview Deployment", "Packages"}) {
      EXPECT_FALSE(File_PathExists(root_->path(file).c_str())) << file;
   }
   EXPECT_TRUE(File_PathExists(cfg.c_str()));
   JexaSc_FreeSession(session);
}

}  // namespace
