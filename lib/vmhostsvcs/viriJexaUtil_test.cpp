/*
 * viriJexaUtil_test.cpp --
 *
 *    The "util/JEXA" commands against the scripted management server:
 *    openSession's failures (-44 and their texts naming the server) and a
 *    secure session's certificate file, authenticateSession (10: -44),
 *    getInstancePolicies writing the three subtrees, deleteJexa with and
 *    without a session, createHotFix's metadata file, and the master
 *    turned into a machine (a relative path and a taken name refused).
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/stat.h>

#include "crypto/crypto.h"
#include "keyLocator/keySafeUserRing.h"
#include "vmhostsvcs/testHelpers/viriHostFixture.h"
#include "vmhostsvcs/testHelpers/viriPolicyDouble.h"
#include "vmhostsvcs/testHelpers/viriUtilFixture.h"
#include "vmhostsvcs/testHelpers/viriVmFixture.h"

namespace {

class ViriJexaUtilTest : public ViriUtilFixture {
protected:
   ViriJexaUtilTest() : ViriUtilFixture("util/JEXA/") {}

   void SetUp() override
   {
      ViriUtilFixture::SetUp();
      session = viriPolicyDouble::SessionText();
   }
   std::string ErrMsg() { return Get(cmd_ + "status/error/errMsg"); }
   int32_t Count(const std::string &pattern)
   {
      int32_t n = -1;
      Vmdb_CountArrayEntries(reader, pattern.c_str(), &n);
      return n;
   }

   ViriPolicyDouble policy;
   std::string session;
};

TEST_F(ViriJexaUtilTest, OpenSessionFailuresAndASecureSession)
{
   const struct {
      const char *call;
      int status;
      const char *text;
   } failures[] = {
      {"sessionCreate", 38, "sessionCreateFailed)The JEXA Management Server you are trying"},
      {"openSession", 1, "notConfigured)The JEXA Management Server you are trying"},
      {"openSession", 4, "does not support this version of Benchra."},
      {"openSession", 38, "OpenFailed)The JEXA Management Server you are trying"},
      {"sslCertsRetrieve", 2, "because the SSL certificate could not be retrieved."},
   };
   std::string cert = root_->path("server.crt");
   for (const auto &f : failures) {
      SCOPED_TRACE(std::string(f.call) + " " + std::to_string(f.status));
      policy.script.status.clear();
      policy.script.status[f.call] = f.status;
      Run("openSession", {{"hostname", "srv.test"}, {"port", "443"}, {"secure", "1"},
                          {"certFilename", cert}});
      EXPECT_EQ(ErrCode(), "-44");
      EXPECT_NE(ErrMsg().find(f.text), std::string::npos) << ErrMsg();
   }
   EXPECT_FALSE(File_PathExists(cert.c_str()));

   policy.script.status.clear();
   std::string op = Run("openSession", {{"hostname", "srv.test"}, {"port", "443"},
                                        {"secure", "1"}, {"certFilename", cert}});
   ASSERT_EQ(Status(), "done") << ErrMsg();
   EXPECT_EQ(ViriReadFile(cert), policy.script.certificates + std::string(1, '\0'));
   EXPECT_FALSE(Get(op + "out/session").empty());
   EXPECT_EQ(Get(op + "out/protocolVersion"), "10");
   EXPECT_EQ(Get(op + "out/usesLDAP"), "1");
   EXPECT_EQ(Get(op + "out/domain"), "CORP");
}

TEST_F(ViriJexaUtilTest, AuthenticateSessionTokens)
{
   Run("authenticateSession",
       {{"jexaSession", session}, {"username", "ann"}, {"password", "pw"}, {"domain", "corp"}});
   EXPECT_EQ(Status(), "done") << ErrMsg();
   ASSERT_EQ(policy.script.credentials.size(), 1u);
   EXPECT_EQ(policy.script.credentials[0], "1:ann,pw,corp");

   policy.script.status["authenticateManager"] = 10;
   Run("authenticateSession", {{"jexaSession", session}, {"password", "pw2"}});
   EXPECT_EQ(ErrCode(), "-44");
   EXPECT_NE(ErrMsg().find("msg.viri.roleAuth.failed"), std::string::npos);
   EXPECT_EQ(policy.script.credentials.back(), "2:,pw2,");

   policy.script.status["authenticateManager"] = 38;
   Run("authenticateSession", {{"jexaSession", session}, {"password", "pw2"}});
   EXPECT_EQ(ErrCode(), "-1");
}

TEST_F(ViriJexaUtilTest, InstancePoliciesAreWrittenBelowTheCommand)
{
   policy.script.retrieveClient = "authentication.auth = \"password\"\n";
   policy.script.retrieveHost = "desiredNATSubnet = \"10.3.0.0\"\n";
   policy.script.retrieveRecord.authType = 2;
   policy.script.retrieveRecord.instanceLimit = 3;
   policy.script.access = {{"S-1", "alice", 0}};
   std::string op = Run("getInstancePolicies", {{"instanceUUID", "inst-1"}, {"jexaSession", session}});
   ASSERT_EQ(Status(), "done") << ErrMsg();
   EXPECT_EQ(Get(op + "out/policy/policyState/val/policySet/authentication/auth"), "password");
   EXPECT_EQ(Get(op + "out/policy/hostPolicyState/policySet/desiredNATSubnet"), "10.3.0.0");
   EXPECT_EQ(Get(op + "out/policy/serverPolicyState/instanceLimit"), "3");
   EXPECT_EQ(Count(op + "out/policy/serverPolicyState/accessList/#"), 1);

   policy.script.retrieveHost.clear();
   Run("getInstancePolicies", {{"instanceUUID", "inst-1"}, {"jexaSession", session}});
   EXPECT_EQ(ErrCode(), "-1");
   EXPECT_NE(ErrMsg().find("invalidHostPolicySet"), std::string::npos);
   policy.script.status["instanceInfo"] = 38;
   Run("getInstancePolicies", {{"instanceUUID", "inst-1"}, {"jexaSession", session}});
   EXPECT_NE(ErrMsg().find("getInfoFail)Failed to get instance information: "), std::string::npos);
}

TEST_F(ViriJexaUtilTest, DeleteJexaWithAndWithoutASession)
{
   std::string cfg = root_->path("vm.qor");
   for (const char *file : {"vm.qor", "vm.pqpl", "jexaMaster.dat"}) {
      ASSERT_TRUE(TestSupport_WriteFile(root_->path(file), "x = \"1\"\n"));
   }
   policy.script.status["jexaDestroy"] = 35;
   Run("deleteJexa", {{"cfgPath", cfg}, {"mvmtid", "t-1"}, {"jexaSession", session}});
   EXPECT_EQ(Status(), "error");
   EXPECT_NE(ErrMsg().find("failedToDeleteVMMsg)Could not delete virtual machine: "),
             std::string::npos);
   EXPECT_NE(ErrMsg().find("it has active instances"), std::string::npos);
   EXPECT_TRUE(File_PathExists(root_->path("vm.pqpl").c_str()));

   LogCapture log;
   Run("deleteJexa", {{"cfgPath", cfg}, {"mvmtid", "t-1"}});
   EXPECT_EQ(Status(), "done") << ErrMsg();
   EXPECT_TRUE(log.Has("No session, treating it as standalone.")) << log.Text();
   EXPECT_FALSE(File_PathExists(root_->path("vm.pqpl").c_str()));
   EXPECT_FALSE(File_PathExists(root_->path("jexaMaster.dat").c_str()));
}

TEST_F(ViriJexaUtilTest, CreateHotFixWritesAndDeletesItsMetadata)
{
   std::string cfg = root_->path("tmpl.qora");
   ASSERT_TRUE(TestSupport_WriteFile(cfg, "config.version = \"8\"\n"));
   CryptoKey *key = nullptr;
   ASSERT_TRUE(ObfuscationKey_Generate(&key));
   ASSERT_TRUE(ObfuscationKeyFile_Write(cfg.c_str(), key));
   CryptoKey_Release(key);
   std::string out = root_->path("fix/hotfix.pqhf");
   ASSERT_EQ(mkdir(root_->path("fix").c_str(), 0700), 0);
   char index[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   ASSERT_EQ(Vmdb_NewArrayIndex(client, "/hotfix/#", index), 0);
   ASSERT_EQ(Vmdb_GetAbsPath(client, index, abs), 0);
   std::string state = VIRISlash(abs) + "hotfixState/";
   Run("createHotFix", {{"file", out}, {"keyFile", cfg}, {"configPath", cfg},
                        {"hotfixMDPath", state}, {"metadata/masterName", "Master"},
                        {"metadata/masterID", "m-1"}});
   EXPECT_EQ(Status(), "done") << ErrMsg();
   EXPECT_EQ(Get(state + "masterName"), "Master");
   EXPECT_TRUE(File_PathExists(out.c_str()));
   EXPECT_FALSE(File_PathExists(root_->path("fix/metaData").c_str()));

   /* No key file: -1, and the metadata file is gone all the same. */
   Run("createHotFix", {{"file", out}, {"keyFile", root_->path("nowhere/x.qor")},
                        {"configPath", cfg}, {"metadata/masterName", "Master"}});
   EXPECT_EQ(ErrCode(), "-1");
   EXPECT_FALSE(File_PathExists(root_->path("fix/metaData").c_str()));
}

TEST_F(ViriJexaUtilTest, AMasterBecomesAMachine)
{
   std::string master = root_->path("m.qora");
   ASSERT_TRUE(TestSupport_WriteFile(master, "config.version = \"8\"\nuuid.bios = \"56 4d\"\n"
                                             "uuid.location = \"56 4e\"\n"
                                             "policy.vm.managedVM = \"TRUE\"\n"));
   std::string op = Run("convertJexaMasterToVM", {{"jexamFile", master}});
   ASSERT_EQ(Status(), "done") << ErrMsg();
   std::string target = root_->path("m.qor");
   EXPECT_EQ(Get(op + "out/configFile"), target);
   EXPECT_FALSE(File_PathExists(master.c_str()));
   std::string text = ViriReadFile(target);
   EXPECT_NE(text.find("uuid.bios = \"\""), std::string::npos) << text;
   EXPECT_NE(text.find("uuid.location = \"\""), std::string::npos) << text;
   EXPECT_NE(text.find("policy.vm.managedVM = \"FALSE\""), std::string::npos) << text;

   const struct {
      std::string path;
      const char *line;
   } refused[] = {
      {"rel/m.qora", "JEXA master file path is not absolute: rel/m.qora"},
      {root_->path("none.qora"), "JEXA master file does not exist"},
      {master, "Failed to rename JEXA master file"},
   };
   ASSERT_TRUE(TestSupport_WriteFile(master, "config.version = \"8\"\n"));
   for (const auto &r : refused) {
      SCOPED_TRACE(r.line);
      LogCapture log;
      Run("convertJexaMasterToVM", {{"jexamFile", r.path}});
      EXPECT_EQ(ErrCode(), "-1");
      EXPECT_NE(ErrMsg().find("failedToConvertJEXAMaster)Could not convert JEXA master to JEXA "
                              "virtual machine: " +
                              r.path),
                std::string::npos)
         << ErrMsg();
      EXPECT_TRUE(log.Has(r.line)) << log.Text();
   }
   /* The machine already at the name is untouched. */
   EXPECT_NE(ViriReadFile(target).find("uuid.bios"), std::string::npos);
   EXPECT_TRUE(File_PathExists(master.c_str()));
}

}  // namespace
