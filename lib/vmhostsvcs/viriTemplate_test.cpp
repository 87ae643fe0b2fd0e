/*
 * viriTemplate_test.cpp --
 *
 *    Managed-VM templates: enableJexa on and off (the files made and
 *    removed, "mvmt/" gone, the configuration otherwise as it was), a
 *    machine of a team refused; convertToMVMT making a template (files,
 *    server, the ".qora" rename after its internal setCfgState) and
 *    undoing every failure (the guest-isolation flags too); packageResources through the policy
 *    library; the two machine packagings' options and outputs (and
 *    "allowCancel"); registerPkg creating, updating and surviving a publish
 *    failure against the scripted server; generateCustBundle with the
 *    real generator (its error text), -55 without the library and -1
 *    with a stand-in that lacks the export.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "file/fileCopy.h"
#include "vmhostsvcs/testHelpers/viriPolicyDouble.h"
#include "vmhostsvcs/testHelpers/viriVmFixture.h"

namespace {

const char kCfg[] = "config.version = \"8\"\nvirtualHW.version = \"7\"\ndisplayName = \"Tmpl\"\n";

class ViriTemplateTest : public ViriVmFixture {
protected:
   void SetUp() override
   {
      ViriVmFixture::SetUp();
      Manage(kCfg);
      session = viriPolicyDouble::SessionText();
   }
   void TearDown() override
   {
      VIRISetBundleGeneratorDir(nullptr);
      ViriVmFixture::TearDown();
   }
   bool Exists(const char *name) { return File_PathExists(root_->path(name).c_str()); }

   ViriPolicyDouble policy;
   std::string session;
};

TEST_F(ViriTemplateTest, EnableJexaOnAndOff)
{
   std::string e = Post("enableJexa", {{"enable", "1"},
                                       {"policy/policyState/val/header/support/masterName", "M"},
                                       {"mvmtConfig/mvmtConfigState/val/creatorID", "c-1"}});
   ASSERT_TRUE(Final(e));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   for (const char *name : {"vm.pqpl", "host.pqpl", "jexaMaster.dat", "jexa.dat", "Jexa Resources"}) {
      EXPECT_TRUE(Exists(name)) << name;
   }
   std::string text = ViriReadFile(cfg);
   EXPECT_NE(text.find("policy.vm.managedVMTemplate = \"TRUE\""), std::string::npos) << text;
   EXPECT_NE(text.find("policy.vm.managedVM = \"FALSE\""), std::string::npos) << text;
   std::string mvmtid = Get(vm + "qor/cfgState/val/policy/vm/mvmtid");
   EXPECT_FALSE(mvmtid.empty());
   EXPECT_NE(ViriReadFile(root_->path("vm.pqpl")).find(mvmtid), std::string::npos);
   EXPECT_NE(ViriReadFile(root_->path("host.pqpl")).find("M"), std::string::npos);
   EXPECT_EQ(Get(vm + "mvmt/mvmtConfig/mvmtConfigState/val/creatorID"), "c-1");

   e = Post("enableJexa", {{"enable", "0"}});
   ASSERT_TRUE(Final(e));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   for (const char *name : {"vm.pqpl", "host.pqpl", "jexaMaster.dat", "jexa.dat", "Jexa Resources"}) {
      EXPECT_FALSE(Exists(name)) << name;
   }
   EXPECT_NE(Get(vm + "mvmt/mvmtConfig/mvmtConfigState/val/creatorID"), "c-1");
   /* The configuration is as it was but for the two template settings (and the writer's form). */
   std::string after;
   for (char c : ViriReadFile(cfg)) {
      if (c != '\r') {
         after += c;
      }
   }
   const std::string header = ".encoding = \"windows-1252\"\n";
   if (after.compare(0, header.size(), header) == 0) {
      after.erase(0, header.size());
   }
   EXPECT_EQ(after, std::string(kCfg) + "policy.vm.managedVMTemplate = \"FALSE\"\n"
                                                     "policy.vm.managedVM = \"FALSE\"\n");
}

TEST_F(ViriTemplateTest, AMachineOfATeamIsNotMadeATemplate)
{
   ASSERT_EQ(Vmdb_Set(client, (vm + "qor/cfgState/val/inVMTeam").c_str(), "1"), 0);
   std::string before = ViriReadFile(cfg);
   std::string e = Post("enableJexa", {{"enable", "1"}});
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-1");
   EXPECT_NE(Get(e + "status/error/errMsg").find("msg.vmhsjexa.vmInTeam"), std::string::npos);
   for (const char *name : {"vm.pqpl", "host.pqpl", "jexaMaster.dat", "jexa.dat"}) {
      EXPECT_FALSE(Exists(name)) << name;
   }
   EXPECT_EQ(ViriReadFile(cfg), before);
}

/* The inputs of a conversion; with a server, one at "srv.test" and a certificate file. */
std::vector<std::pair<std::string, std::string>>
ConvertInputs(const std::string &session, const std::string &certificate, bool server,
              const char *host = "srv.test")
{
   std::vector<std::pair<std::string, std::string>> in = {
      {"policy/policyState/val/header/support/masterName", "M"},
      {"mvmtConfig/mvmtConfigState/val/creatorID", "c-1"},
   };
   if (server) {
      in.push_back({"policy/policyState/val/header/policyServer/useServer", "1"});
      in.push_back({"policy/policyState/val/header/policyServer/hostname", host});
      in.push_back({"policy/policyState/val/policySet/authentication/auth", "password"});
      in.push_back({"jexaSession", session});
      in.push_back({"certificate", certificate});
   }
   return in;
}

const char *const kTemplateFiles[] = {"vm.pqpl", "host.pqpl", "jexaMaster.dat", "jexa.dat",
                                      "Jexa Resources"};

TEST_F(ViriTemplateTest, ConvertToMVMTMakesATemplateWhoseConfigurationBecomesQora)
{
   std::string cert = root_->path("srv.crt");
   ASSERT_TRUE(TestSupport_WriteFile(cert, "CERT"));
   LogCapture log;
   std::string e = Post("convertToMVMT", ConvertInputs(session, cert, true));
   ASSERT_TRUE(Final(e));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg") << log.Text();
   for (const char *name : kTemplateFiles) {
      EXPECT_TRUE(Exists(name)) << name;
   }
   EXPECT_EQ(ViriReadFile(root_->path("Jexa Resources/jexa.crt")), "CERT");
   EXPECT_FALSE(Exists("vm.qor"));
   ASSERT_TRUE(Exists("vm.qora"));
   std::string mvmtid = Get(vm + "qor/cfgState/val/policy/vm/mvmtid");
   ASSERT_FALSE(mvmtid.empty());
   EXPECT_NE(ViriReadFile(root_->path("vm.pqpl")).find(mvmtid), std::string::npos);
   EXPECT_EQ(policy.script.templates, std::vector<std::string>{mvmtid + "|Tmpl"});
   EXPECT_FALSE(policy.script.storedClient.empty());
   std::string text = ViriReadFile(root_->path("vm.qora"));
   for (const std::string &line :
        {"policy.vm.mvmtid = \"" + mvmtid + "\"", std::string("policy.vm.managedVMTemplate = \"TRUE\""),
         std::string("policy.vm.managedVM = \"FALSE\"")}) {
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
   }
   for (const char *name : {"dndDisable", "copyDisable", "pasteDisable"}) {
      EXPECT_EQ(Get(vm + "qor/cfgState/val/guestIsolation/" + name), "1") << name;
   }
   EXPECT_EQ(Entry()->templateCmd, nullptr);
}

TEST_F(ViriTemplateTest, AConfigurationThatEndsInQoraKeepsItsName)
{
   ASSERT_EQ(mkdir(root_->path("t").c_str(), 0700), 0);
   std::string other = root_->path("t/t.QORA");
   ASSERT_TRUE(TestSupport_WriteFile(other, kCfg));
   char path[VMDB_PATH_SIZE];
   ASSERT_EQ(VIRI_ManageVM(viri, other.c_str(), 0, nullptr, nullptr, path), 0);
   vm = path;
   /* Without a server: nothing is asked of one. */
   std::string e = Post("convertToMVMT", ConvertInputs(session, "", false));
   ASSERT_TRUE(Final(e));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_NE(ViriReadFile(other).find("policy.vm.managedVMTemplate = \"TRUE\""), std::string::npos);
   EXPECT_TRUE(Exists("t/t.pqpl"));
   EXPECT_FALSE(Exists("t/t.qora"));
   EXPECT_TRUE(policy.script.templates.empty());
}

TEST_F(ViriTemplateTest, AFailedConversionLeavesTheMachineAsItWas)
{
   std::string cert = root_->path("srv.crt");
   ASSERT_TRUE(TestSupport_WriteFile(cert, "CERT"));
   const std::string before = ViriReadFile(cfg);
   /* The guest-isolation flags as the machine has them: copy disabled only. */
   const std::string isolation = vm + "qor/cfgState/val/guestIsolation/";
   ASSERT_EQ(Vmdb_Unset(client, (isolation + "dndDisable").c_str()), 0);
   ASSERT_EQ(Vmdb_SetBool(client, (isolation + "copyDisable").c_str(), true), 0);
   ASSERT_EQ(Vmdb_SetBool(client, (isolation + "pasteDisable").c_str(), false), 0);
   auto flags = [&] {
      return Get(isolation + "dndDisable") + Get(isolation + "copyDisable") +
             Get(isolation + "pasteDisable");
   };
   const std::string flagsBefore = flags();
   struct Case {
      const char *name;
      std::function<void()> arrange;
      std::vector<std::pair<std::string, std::string>> in;
      const char *text;          /* in the error message; NULL: the VMDB text of -1 */
      std::function<void(const std::string &)> answer;   /* before the end, given the element */
   };
   const Case cases[] = {
      {"in a team", [&] { ASSERT_EQ(Vmdb_Set(client, (vm + "qor/cfgState/val/inVMTeam").c_str(), "1"), 0); },
       ConvertInputs(session, cert, true), "msg.vmhsproj.vmInTeam", nullptr},
      {"a server without a host name", [&] { ASSERT_EQ(Vmdb_Set(client, (vm + "qor/cfgState/val/inVMTeam").c_str(), "0"), 0); },
       ConvertInputs(session, cert, true, ""), nullptr, nullptr},
      {"the server refuses the template", [&] { policy.script.status["registerTemplate"] = 38; },
       ConvertInputs(session, cert, true), "msg.vmhsproj.registeringFailed", nullptr},
      {"the \".qora\" name is taken",
       [&] {
          policy.script.status.clear();
          ASSERT_TRUE(TestSupport_WriteFile(root_->path("vm.qora"), "other"));
       },
       ConvertInputs(session, cert, false), "msg.vmhsproj.conversionFailed", nullptr},
      {"the template's configuration is not written",
       [&] {
          ASSERT_EQ(File_DeletePath(root_->path("vm.qora").c_str()), 0);
          /* The VM process owns the configuration: the request waits for its answer. */
          ASSERT_EQ(VIRISetVMState(Entry(), VIRI_VM_ONLINE), 0);
       },
       ConvertInputs(session, cert, true), "convertToMVMT.makeTemplateFailed",
       [&](const std::string &e) {
          ASSERT_TRUE(PumpUntil([&] { return Get(vm + "qor/cfgState/new") != "<none>"; }));
          std::string req = Get(vm + "qor/cfgState/new");
          /* The conversion stays open while its template waits. */
          EXPECT_TRUE(Exists("vm.pqpl"));
          EXPECT_NE(Get(e + "status"), "done");
          EXPECT_NE(Get(e + "status"), "error");
          ASSERT_EQ(Vmdb_Set(client, (req + "status").c_str(), "error"), 0);
       }},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      c.arrange();
      policy.script.calls.clear();
      std::string e = Post("convertToMVMT", c.in);
      if (c.answer) {
         c.answer(e);
      }
      ASSERT_TRUE(Final(e));
      EXPECT_EQ(Get(e + "status/error/errCode"), "-1");
      std::string msg = Get(e + "status/error/errMsg");
      EXPECT_NE(msg.find(c.text != nullptr ? c.text : Vmdb_GetErrorText(VMDB_E_FAIL)),
                std::string::npos)
         << msg;
      for (const char *name : kTemplateFiles) {
         EXPECT_FALSE(Exists(name)) << name;
      }
      EXPECT_EQ(ViriReadFile(cfg), before);
      EXPECT_EQ(flags(), flagsBefore);
      EXPECT_EQ(Entry()->templateCmd, nullptr);
      if (std::string(c.name) == "the \".qora\" name is taken") {
         EXPECT_EQ(ViriReadFile(root_->path("vm.qora")), "other");
      }
      if (std::string(c.name) == "the server refuses the template") {
         /* The server's record of the template goes too. */
         EXPECT_NE(std::find(policy.script.calls.begin(), policy.script.calls.end(), "jexaDestroy"),
                   policy.script.calls.end());
      }
   }
}

TEST_F(ViriTemplateTest, PackageResourcesSignsIntoThePackageDirectory)
{
   std::string e = Post("packageResources", {{"packageDirectory", root_->path("pkg")}});
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_EQ(policy.script.packageDirs, root_->path("") + " -> " + root_->path("pkg"));

   policy.script.packageResult = 17;
   policy.script.stepMessage = "@&!*@*@(msg.test.sign)Signing failed.";
   LogCapture log;
   e = Post("packageResources", {{"packageDirectory", root_->path("pkg")}});
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errMsg"), "@&!*@*@(msg.test.sign)Signing failed.");
   EXPECT_TRUE(log.Has("VMHSVMCbPackageResources: error signing resources: 17.")) << log.Text();
}

TEST_F(ViriTemplateTest, TheMachinePackagingsHandTheirOptionsAndPublishTheOutputs)
{
   policy.script.protKeyExp = "exp-1";
   std::string e = Post("packageResourcesAndMVM",
                        {{"packageDirectory", root_->path("out/pkg")}, {"pocketJexa", "1"},
                         {"pocketJexaPassword", "pocket-pw"}, {"compress", "0"}});
   ASSERT_TRUE(Final(e));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   std::string op = e + "op/packageResourcesAndMVM/";
   EXPECT_EQ(Get(op + "out/packageID"), "pkg-9");
   EXPECT_EQ(Get(op + "out/protKeyExp"), "exp-1");
   EXPECT_EQ(Get(op + "out/reserveSpace"), "4096");
   EXPECT_EQ(Get(e + "allowCancel"), "1");
   EXPECT_TRUE(File_IsDir(root_->path("out").c_str()));
   EXPECT_EQ(policy.script.packageOptions.kind, POLICY_PACKAGE_POCKET);
   EXPECT_EQ(policy.script.packagePassword, "pocket-pw");
   EXPECT_FALSE(policy.script.packageOptions.compressPocket);

   e = Post("packageResourcesAndMVM", {{"packageDirectory", root_->path("out/pkg")},
                                       {"mediaSize", "700"}, {"packageHostPolicies", "1"}});
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(policy.script.packageOptions.kind, POLICY_PACKAGE_STANDARD);
   EXPECT_EQ(policy.script.packageOptions.mediaSize, 700u);
   EXPECT_TRUE(policy.script.packageOptions.packageHostPolicies);
   EXPECT_TRUE(policy.script.packageOptions.compress);

   e = Post("packageForPreview", {{"packageDirectory", root_->path("prev")}, {"snapshotUID", "3"},
                                  {"password", "pw"}});
   ASSERT_TRUE(Final(e));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_EQ(Get(e + "op/packageForPreview/out/packageID"), "pkg-9");
   EXPECT_EQ(policy.script.packageOptions.kind, POLICY_PACKAGE_PREVIEW);
   EXPECT_EQ(policy.script.packageOptions.snapshotUID, 3);

   /* No package id returned is a failure. */
   policy.script.packageId.clear();
   LogCapture log;
   e = Post("packageForPreview", {{"packageDirectory", root_->path("prev")}});
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-1");
   EXPECT_TRUE(log.Has("VMHSVMCbPackageForPreview: package ID not returned.")) << log.Text();
}

TEST_F(ViriTemplateTest, RegisterPkgCreatesUpdatesAndSurvivesAPublishFailure)
{
   policy.script.status["policySetPublish"] = 46;
   std::string e = PostWith("registerPkg", [&](const std::string &op) {
      for (const auto &[name, value] :
           std::vector<std::pair<std::string, std::string>>{{"mvmtid", "t-1"},
                                                             {"jexaSession", session},
                                                             {"pkgid", "p-1"},
                                                             {"pkgName", "Package"},
                                                             {"publishPolicies", "1"},
                                                             {"pkgValidFrom", "100"},
                                                             {"pkgValidUntil", "200"}}) {
         ASSERT_EQ(Vmdb_Set(client, (op + "in/" + name).c_str(), value.c_str()), 0) << name;
      }
      char index[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_NewArrayIndex(client, (op + "in/instCustData/#").c_str(), index), 0);
      ASSERT_EQ(Vmdb_GetAbsPath(client, index, abs), 0);
      std::string el = VIRISlash(abs);
      ASSERT_EQ(Vmdb_Set(client, (el + "name").c_str(), "gos_password"), 0);
      ASSERT_EQ(Vmdb_Set(client, (el + "val").c_str(), "gp"), 0);
      ASSERT_EQ(Vmdb_Set(client, (el + "type").c_str(), "1"), 0);
   });
   ASSERT_TRUE(Final(e));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   ASSERT_EQ(policy.script.packages.count("p-1"), 1u);
   EXPECT_EQ(policy.script.packages["p-1"].pkgValidUntil, 200);
   ASSERT_EQ(policy.script.userData.size(), 1u);
   EXPECT_EQ(policy.script.userData[0].name, "gos_password");

   /* Known to the server: only its dates and disabled flag change. */
   policy.script.calls.clear();
   e = Post("registerPkg", {{"mvmtid", "t-1"}, {"jexaSession", session}, {"pkgid", "p-1"},
                            {"disabled", "1"}, {"pkgValidUntil", "300"}});
   ASSERT_TRUE(Final(e));
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_EQ(policy.script.packages["p-1"].pkgValidUntil, 300);
   EXPECT_EQ(policy.script.packages["p-1"].disabled, 1);
   EXPECT_EQ(policy.script.userData.size(), 1u);

   /* A server error ends it with the server's message. */
   policy.script.status["packageInfo"] = 38;
   e = Post("registerPkg", {{"mvmtid", "t-1"}, {"jexaSession", session}, {"pkgid", "p-2"}});
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-1");
   EXPECT_EQ(Get(e + "status/error/errMsg"), JexaSc_ErrorMsg(38));
   /* Without a session: the command's own text. */
   e = Post("registerPkg", {{"mvmtid", "t-1"}, {"pkgid", "p-2"}});
   ASSERT_TRUE(Final(e));
   EXPECT_NE(Get(e + "status/error/errMsg").find("msg.viriVM.failedToRegisterPkg"),
             std::string::npos);
}

TEST_F(ViriTemplateTest, TheBundleGeneratorIsLoadedFromItsOwnDirectory)
{
   std::string dir = root_->path("bin");
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   VIRISetBundleGeneratorDir(dir.c_str());
   std::string e = Post("generateCustBundle");
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-55");

   std::string noExport = root_->path("other");
   ASSERT_EQ(mkdir(noExport.c_str(), 0700), 0);
   ASSERT_TRUE(File_Copy(PQ_CABRIX_NO_EXPORT_LIB, (noExport + "/libcabrix.so").c_str(), true));
   VIRISetBundleGeneratorDir(noExport.c_str());
   e = Post("generateCustBundle");
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-1");

   /* The real generator: a machine without customization settings fails with its text. */
   VIRISetBundleGeneratorDir(PQ_CABRIX_LIBRARY_DIR);
   e = Post("generateCustBundle", {{"osType", "3"}});
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-1");
   EXPECT_EQ(Get(e + "status/error/errMsg"),
             "@&!*@*@(msg.cabrix.ICustGenerateSysprepConfigProductKey)Failed to retrieve guest "
             "operating system product key.");
}

}  // namespace
