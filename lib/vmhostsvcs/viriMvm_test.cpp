/*
 * viriMvm_test.cpp --
 *
 *    A managed VM's policy state and files, and the five commands that
 *    take credentials, against the scripted policy library: loading the
 *    state (not managed -6, no key file -1), the three files published in
 *    their subtrees, the configuration's mvmtid winning, the customization
 *    secrets kept in VMDB and out of every file, the data-file request,
 *    and the commands as a table of accepted and refused credentials;
 *    VIRI_ManageVM loading a managed machine's policies (the managed-VDI
 *    kind only); the policy state kept in the stash across a launch and
 *    put back over the VM process's.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "crypto/crypto.h"
#include "keyLocator/keySafeUserRing.h"
#include "vmhostsvcs/testHelpers/viriPolicyDouble.h"
#include "vmhostsvcs/testHelpers/viriVmFixture.h"

namespace {

// The identifier here is "mine", while MakeManaged's policy file says "other", so a test can tell
// which of the two won. There is no displayName, because the command table appends a different one
// for each case.
const char kCfgBase[] = "config.version = \"8\"\nvirtualHW.version = \"7\"\n"
                        "policy.vm.mvmtid = \"mine\"\n";
const std::string kCfg = std::string(kCfgBase) + "displayName = \"Managed\"\n";

class ViriMvmTest : public ViriVmFixture {
protected:
   // The machine is managed here with its configuration only. Neither a policy file nor a key file
   // is written, so a test that needs policies calls MakeManaged or Load itself.
   void SetUp() override
   {
      ViriVmFixture::SetUp();
      Manage(kCfg);
   }

   /* The policy file and the key file beside the configuration. */
   void MakeManaged(bool withKey = true)
   {
      // The identifier differs from the configuration's on purpose. masterName occurs in no other
      // file, so reading it back from VMDB shows that this file was the one published.
      ASSERT_TRUE(TestSupport_WriteFile(root_->path("vm.pqpl"),
                                        "header.support.mvmtid = \"other\"\n"
                                        "header.support.masterName = \"Master\"\n"));
      // Without the key file the load gets past the check for a policy file and then fails with
      // VMDB_E_FAIL, which the first test relies on.
      if (withKey) {
         CryptoKey *key = nullptr;
         ASSERT_TRUE(ObfuscationKey_Generate(&key));
         ASSERT_TRUE(ObfuscationKeyFile_Write(cfg.c_str(), key));
         CryptoKey_Release(key);
      }
   }

   // Leaves the entry with its policy state loaded from files written just before. A failure's
   // text goes into the assertion output; on success message is NULL, which free() accepts.
   void Load()
   {
      MakeManaged();
      char *message = nullptr;
      ASSERT_EQ(VMHSVMLoadPolicy(Entry(), &message), 0) << (message ? message : "");
      free(message);
   }

   // gtest builds a new fixture object for each test, so each test starts with its own double.
   // Within one test the script and its recorded calls last, and a loop over cases has to reset
   // what it reads.
   ViriPolicyDouble policy;
};

TEST_F(ViriMvmTest, ThePolicyStateNeedsAManagedMachineAndItsKeyFile)
{
   char *message = nullptr;
   // No policy file lies beside the configuration yet, so the machine counts as not managed by
   // policy: the answer is -6 with a message that tells the user what to do.
   EXPECT_EQ(VMHSVMLoadPolicy(Entry(), &message), VMDB_E_INVALID_ARG);
   ASSERT_NE(message, nullptr);
   EXPECT_NE(std::string(message).find("msg.viri.loadPolicy.notPrimed"), std::string::npos);
   EXPECT_NE(std::string(message).find("Please open it in Pelqar Ondex."), std::string::npos);
   free(message);
   EXPECT_EQ(Entry()->policyState, nullptr);

   // The policy file alone moves the load one step further: it now fails on the missing key file,
   // with -1 instead of -6.
   MakeManaged(false);
   LogCapture log;
   EXPECT_EQ(VMHSVMLoadPolicy(Entry(), &message), VMDB_E_FAIL);
   ASSERT_NE(message, nullptr);
   EXPECT_NE(std::string(message).find("msg.viri.initPoliciesFailed"), std::string::npos);
   free(message);
   EXPECT_TRUE(log.Has("VMHSVMLoadPolicy: failed to create obfuscation ring.")) << log.Text();
   EXPECT_EQ(Entry()->policyState, nullptr);
   // One destroy after two refused loads: a state that was begun and then failed is given back to
   // the library, and the entry is not left pointing at it.
   EXPECT_EQ(policy.script.destroyed, 1);

   /* The library's own refusal destroys the state too. */
   MakeManaged(true);
   // With the key file present the load reaches the library. Its non-zero result, 17 here, comes
   // back to the caller as the general VMDB_E_FAIL.
   policy.script.initResult = 17;
   EXPECT_EQ(VMHSVMLoadPolicy(Entry(), &message), VMDB_E_FAIL);
   free(message);
   EXPECT_EQ(Entry()->policyState, nullptr);
   EXPECT_EQ(policy.script.policyFile, root_->path("vm.pqpl"));

   // The files are the same as in the refused load, so an earlier refusal must not block a later
   // success. message still holds the pointer freed above, so the NULL check also proves that a
   // successful load resets it.
   policy.script.initResult = 0;
   EXPECT_EQ(VMHSVMLoadPolicy(Entry(), &message), 0);
   EXPECT_EQ(message, nullptr);
   EXPECT_NE(Entry()->policyState, nullptr);
}

TEST_F(ViriMvmTest, TakingAManagedMachineUnderManagementLoadsItsPolicies)
{
   /* A second machine, managed from the start: its policy file and key file beside it. */
   ASSERT_EQ(mkdir(root_->path("m").c_str(), 0700), 0);
   // The subdirectory keeps this machine's vm.pqpl and key file apart from those of the fixture's
   // machine, which lies in the root.
   std::string other = root_->path("m/vm.qor");
   ASSERT_TRUE(TestSupport_WriteFile(other, kCfg));
   ASSERT_TRUE(TestSupport_WriteFile(root_->path("m/vm.pqpl"), "header.support.mvmtid = \"mine\"\n"));
   struct Case {
      const char *name;
      bool key, tarpo;
      VmdbError result;
      const char *lastError;   /* in the context's last error */
   };
   // The order matters: a key file written by one case stays on disk for the next, so the case
   // without one has to come first.
   const Case cases[] = {
      {"no key file", false, true, VMDB_E_FAIL, "msg.viri.initPoliciesFailed"},
      {"not the managed-VDI kind", true, false, VMDB_E_INVALID_ARG,
       "This virtual machine is not supported in this version of "},
      {"the managed-VDI kind", true, true, VMDB_S_OK, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      if (c.key) {
         CryptoKey *key = nullptr;
         ASSERT_TRUE(ObfuscationKey_Generate(&key));
         ASSERT_TRUE(ObfuscationKeyFile_Write(other.c_str(), key));
         CryptoKey_Release(key);
      }
      policy.script.tarpo = c.tarpo;
      // Cleared so that a path found below was recorded in this pass and not left from the case
      // before.
      policy.script.policyFile.clear();
      char path[VMDB_PATH_SIZE];
      EXPECT_EQ(VIRI_ManageVM(viri, other.c_str(), 0, nullptr, nullptr, path), c.result);
      // Both cases with a key hand the policy file to the library, even the one that is refused.
      // The machine's kind is therefore judged after the library has been given the policies, not
      // before.
      if (c.key) {
         EXPECT_EQ(policy.script.policyFile, root_->path("m/vm.pqpl"));
      }
      VmdbHeapTreeNode *node = VmdbHeapTree_Find(viri->managedVMs, path);
      if (c.lastError != nullptr) {
         ASSERT_NE(VIRI_GetLastError(viri), nullptr);
         EXPECT_NE(std::string(VIRI_GetLastError(viri)).find(c.lastError), std::string::npos)
            << VIRI_GetLastError(viri);
         EXPECT_EQ(node, nullptr);   /* nothing is managed */
      } else {
         ASSERT_NE(node, nullptr);
         // The heap tree stores the managed entry in the node's value, hence the cast. A policy
         // state on it shows that managing the machine also loaded its policies.
         EXPECT_NE(reinterpret_cast<VIRIManagedVM *>(node->value)->policyState, nullptr);
      }
   }
}

TEST_F(ViriMvmTest, TheThreeFilesArePublishedAndTheSecretsStayInVmdb)
{
   MakeManaged();
   ASSERT_TRUE(TestSupport_WriteFile(root_->path("host.pqpl"),
                                     "policySet.desiredNATSubnet = \"10.9.0.0\"\n"));
   ASSERT_TRUE(TestSupport_WriteFile(root_->path("jexaMaster.dat"), "creatorID = \"creator-7\"\n"));
   // Two of the secrets lie in the policy state and the third in the configuration state, so both
   // subtrees are tested for keeping them.
   const std::string secrets[3] = {
      vm + "mvmt/policy/policyState/val/pkgSettings/imgCustSettings/domainJoinData/"
           "domainAdminPassword",
      vm + "mvmt/policy/policyState/val/pkgSettings/imgCustSettings/gosLoginData/gosPassword",
      vm + "mvmt/mvmtConfig/mvmtConfigState/val/pkgSettings/instanceCust/remoteJoinPassword",
   };
   const char *values[3] = {"dj-secret", "gos-secret", "rj-secret"};
   for (int i = 0; i < 3; i++) {
      // Set before the load and present in none of the files: if publishing a file simply replaced
      // its subtree, these values would be lost.
      ASSERT_EQ(Vmdb_Set(client, secrets[i].c_str(), values[i]), 0);
   }
   char *message = nullptr;
   LogCapture log;
   ASSERT_EQ(VMHSVMLoadConfig(Entry(), nullptr, &message), 0) << (message ? message : "");
   free(message);
   EXPECT_EQ(Get(vm + "mvmt/policy/policyState/val/header/support/masterName"), "Master");
   EXPECT_EQ(Get(vm + "mvmt/policy/hostPolicyState/policySet/desiredNATSubnet"), "10.9.0.0");
   EXPECT_EQ(Get(vm + "mvmt/mvmtConfig/mvmtConfigState/val/creatorID"), "creator-7");
   /* The policy file named another machine: the configuration's identifier wins. */
   EXPECT_EQ(Get(vm + "mvmt/policy/policyState/val/header/support/mvmtid"), "mine");
   EXPECT_TRUE(log.Has("VMHSVMVerifyJexaIDs: policy file does not match jexaID mine"))
      << log.Text();
   for (int i = 0; i < 3; i++) {
      EXPECT_EQ(Get(secrets[i]), values[i]) << secrets[i];
   }

   /* A data-file request: written without the remote-join password, which stays in VMDB. */
   char index[VMDB_PATH_SIZE], req[VMDB_PATH_SIZE];
   std::string base = vm + "mvmt/mvmtConfig/mvmtConfigState/";
   ASSERT_EQ(Vmdb_NewArrayIndex(client, (base + "req/#").c_str(), index), 0);
   ASSERT_EQ(Vmdb_GetAbsPath(client, index, req), 0);
   std::string r = VIRISlash(req);
   // The request's values and the "new" entry that points to it are committed together, so whoever
   // reacts to "new" finds the request complete.
   ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
   ASSERT_EQ(Vmdb_Set(client, (r + "val/creatorID").c_str(), "creator-8"), 0);
   ASSERT_EQ(Vmdb_Set(client, (r + "val/pkgSettings/instanceCust/remoteJoinPassword").c_str(),
                      "rj-new"),
             0);
   ASSERT_EQ(Vmdb_Set(client, (base + "new").c_str(), r.c_str()), 0);
   ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
   // The wait ends on either final status, so a failed request shows up at once in the next check
   // and not as a timeout.
   ASSERT_TRUE(PumpUntil([&] { return Get(r + "status") == "done" || Get(r + "status") == "error"; }));
   EXPECT_EQ(Get(r + "status"), "done");
   EXPECT_EQ(Get(vm + "mvmt/mvmtConfig/mvmtConfigState/val/creatorID"), "creator-8");
   EXPECT_EQ(Get(secrets[2]), "rj-new");
   std::string data = ViriReadFile(root_->path("jexaMaster.dat"));
   // The new identifier proves that the file was really rewritten. Without this check the search
   // for secrets below could pass on the old file, which never held any.
   EXPECT_NE(data.find("creator-8"), std::string::npos) << data;
   for (const std::string &file : {root_->path("jexaMaster.dat"), root_->path("vm.pqpl")}) {
      std::string text = ViriReadFile(file);
      // The name remoteJoinPassword is searched for as well as the values, so even an entry with
      // an empty value would be found. Both the old and the new password must be absent.
      for (const char *secret : {"dj-secret", "gos-secret", "rj-secret", "rj-new", "remoteJoinPassword"}) {
         EXPECT_EQ(text.find(secret), std::string::npos) << file << ": " << secret;
      }
   }

   /* A reload again: the secrets come through unchanged. */
   ASSERT_EQ(VMHSVMLoadConfig(Entry(), nullptr, &message), 0);
   free(message);
   // The data file has no password in it, so "rj-new" can only have survived the reload by being
   // carried over from VMDB.
   EXPECT_EQ(Get(secrets[0]), "dj-secret");
   EXPECT_EQ(Get(secrets[2]), "rj-new");
}

TEST_F(ViriMvmTest, FilesOutsideAnAbsolutePathAreRefused)
{
   LogCapture log;
   // Reading and writing both refuse a relative path with VMDB_E_FAIL, and each logs its own
   // function name, so the log tells which one refused.
   EXPECT_EQ(VMHSVMReadJexaState(client, "rel.pqpl", (vm + "mvmt/policy/hostPolicyState/").c_str()),
             VMDB_E_FAIL);
   EXPECT_EQ(VMHSVMWriteJexaState(client, "rel.pqpl", (vm + "mvmt/policy/hostPolicyState/").c_str(),
                                  nullptr),
             VMDB_E_FAIL);
   EXPECT_TRUE(log.Has("VMHSVMReadJexaState: filePath is not absolute: rel.pqpl")) << log.Text();
   EXPECT_TRUE(log.Has("VMHSVMWriteJexaState: filePath is not absolute: rel.pqpl")) << log.Text();
   /* A missing file changes nothing and is no failure. */
   EXPECT_EQ(VMHSVMReadJexaState(client, root_->path("none.pqpl").c_str(),
                                 (vm + "mvmt/policy/hostPolicyState/").c_str()),
             0);
   EXPECT_TRUE(log.Has("Jexa file not found")) << log.Text();
}

// One row of the command table. The three types, activate and result are scripted into the library
// double; in is what the client posts under the command's input; the last two fields are what must
// come out.
struct CmdCase {
   const char *name;
   const char *op;
   // runType is the type of the old or present runtime credentials, setupType of the package's and
   // currentType of the wanted runtime ones. In "update new password", runType 0 and currentType 2
   // give "0:,, 2:new,,".
   int runType, setupType, currentType;
   bool activate;
   int result;
   std::vector<std::pair<std::string, std::string>> in;
   const char *status;        /* "done" or the error code */
   // Each set is written as its type, a colon and three fields. Type 3 fills them with user name,
   // password and domain, as in "3:ann,pa,corp"; type 2 puts its password in the first, as in
   // "2:pw,,". "null" means that no such set was passed.
   const char *credentials;   /* what the library saw; NULL: it was not called */
};

TEST_F(ViriMvmTest, TheFiveCommandsMapCredentialsAndResults)
{
   Load();
   // Library results 18 and 26 become -54, refused credentials, while 17 becomes -1. A type that
   // is not supported or lacks its input gives -6 before the library is called. Package
   // credentials are used only with activate: "setup accepted" has setupType 2 but passes "0:,,",
   // whereas "setup activation" passes "3:ann,pa,corp".
   const CmdCase cases[] = {
      {"setup accepted", "setupMVM", 2, 2, 2, false, 0,
       {{"action", "authenticate"}, {"action/authenticate/runtimeAuth", "password"}, {"action/authenticate/runtimeAuth/password", "pw"}}, "done", "0:,, 2:pw,,"},
      {"setup activation", "setupMVM", 0, 3, 0, true, 0,
       {{"action", "activate"}, {"action/activate/packageAuth", "ad"}, {"action/activate/packageAuth/ad/username", "ann"},
        {"action/activate/packageAuth/ad/password", "pa"},
        {"action/activate/packageAuth/ad/domain", "corp"}},
       "done", "3:ann,pa,corp 0:,,"},
      {"setup refused 18", "setupMVM", 2, 2, 2, false, 18,
       {{"action", "authenticate"}, {"action/authenticate/runtimeAuth", "password"}, {"action/authenticate/runtimeAuth/password", "bad"}}, "-54", "0:,, 2:bad,,"},
      {"setup refused 26", "setupMVM", 2, 2, 2, false, 26,
       {{"action", "authenticate"}, {"action/authenticate/runtimeAuth", "password"}, {"action/authenticate/runtimeAuth/password", "bad"}}, "-54", "0:,, 2:bad,,"},
      {"setup failed", "setupMVM", 2, 2, 2, false, 17,
       {{"action", "authenticate"}, {"action/authenticate/runtimeAuth", "password"}, {"action/authenticate/runtimeAuth/password", "pw"}}, "-1", "0:,, 2:pw,,"},
      {"setup package type 1", "setupMVM", 0, 1, 0, true, 0, {}, "-6", nullptr},
      {"update", "updateMVM", 2, 0, 2, false, 0, {{"oldRuntimeAuth", "password"}, {"oldRuntimeAuth/password", "old"}}, "done",
       "2:old,, null"},
      {"update new password", "updateMVM", 0, 0, 2, false, 18,
       {{"newRuntimeAuth", "password"}, {"newRuntimeAuth/password", "new"}}, "-54", "0:,, 2:new,,"},
      {"update to ad", "updateMVM", 2, 0, 3, false, 0, {{"oldRuntimeAuth", "password"}, {"oldRuntimeAuth/password", "old"}},
       "-6", nullptr},
      {"reactivate", "reactivateMVM", 2, 2, 2, false, 26,
       {{"packageAuth", "password"}, {"packageAuth/password", "pkg"}, {"oldRuntimeAuth", "password"}, {"oldRuntimeAuth/password", "old"}}, "-54",
       "2:old,, null 2:pkg,,"},
      {"reactivate move", "reactivateMVM", 0, 2, 0, false, 0, {{"move", "1"}}, "done",
       "0:,, null 0:,,"},
      {"unlock ad", "unlockMVM", 3, 0, 3, false, 0,
       {{"runtimeAuth", "ad"}, {"runtimeAuth/ad/username", "bo"}, {"runtimeAuth/ad/password", "pb"},
        {"runtimeAuth/ad/domain", "dom"}},
       "done", "3:bo,pb,dom"},
      {"unlock refused", "unlockMVM", 2, 0, 2, false, 18, {{"runtimeAuth", "password"}, {"runtimeAuth/password", "x"}}, "-54",
       "2:x,,"},
      {"unlock without credentials", "unlockMVM", 0, 0, 0, false, 0, {}, "-6", nullptr},
      {"authenticate script", "authenticate", 1, 0, 1, false, 0, {}, "done", "1:,,"},
      {"authenticate refused", "authenticate", 2, 0, 2, false, 18, {{"auth", "password"}, {"auth/password", "x"}},
       "-54", "2:x,,"},
      {"authenticate none", "authenticate", 0, 0, 0, false, 0, {}, "-6", nullptr},
      {"authenticate type 4", "authenticate", 4, 0, 4, false, 0, {}, "-6", nullptr},
   };
   for (const CmdCase &c : cases) {
      SCOPED_TRACE(c.name);
      // All cases share one loaded policy state and one double. Emptying the records lets the
      // check for exactly one set of credentials count this case's call alone.
      policy.script.calls.clear();
      policy.script.credentials.clear();
      policy.script.runType = c.runType;
      policy.script.setupType = c.setupType;
      policy.script.currentType = c.currentType;
      policy.script.action = {};
      policy.script.action.activate = c.activate;
      policy.script.stepResult = c.result;
      // Only a failing result brings a message. It carries its message identifier in front, and
      // the command must hand the whole string on unchanged.
      policy.script.stepMessage = c.result != 0 ? "@&!*@*@(msg.test.refused)Refused." : "";
      /* Changed behind the offline state: only a reload publishes it. */
      ASSERT_TRUE(TestSupport_WriteFile(cfg, std::string(kCfgBase) + "displayName = \"" + c.name +
                                                "\"\n"));
      std::string e = Post(c.op, c.in);
      ASSERT_TRUE(Final(e));
      if (std::string(c.status) == "done") {
         EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
         // The commands other than authenticate must reload the configuration when they succeed,
         // so the name just written to the file has to appear in VMDB. authenticate is not held to
         // that.
         if (std::string(c.op) != "authenticate") {
            EXPECT_EQ(Get(vm + "qor/cfgState/val/name"), c.name);
         }
      } else {
         EXPECT_EQ(Get(e + "status"), "error");
         EXPECT_EQ(Get(e + "status/error/errCode"), c.status);
         // The library's text is expected only where the library was called and refused. A command
         // turned down earlier has no such text to pass on.
         if (c.result != 0 && c.credentials != nullptr) {
            EXPECT_EQ(Get(e + "status/error/errMsg"), "@&!*@*@(msg.test.refused)Refused.");
         }
      }
      // An empty call list shows that the command gave up on its own checks, so the scripted
      // result had no part in the error.
      if (c.credentials == nullptr) {
         EXPECT_TRUE(policy.script.calls.empty());
      } else {
         ASSERT_EQ(policy.script.credentials.size(), 1u);
         EXPECT_EQ(policy.script.credentials[0], c.credentials);
      }
   }
}

TEST_F(ViriMvmTest, AnInputThatCannotBeReadIsNeverBadCredentials)
{
   Load();
   policy.script.currentType = 2;
   // Result 18 would be reported as -54 if the library were asked. The -1 expected below therefore
   // shows that the failure came from reading the input and was kept apart from a wrong password.
   policy.script.stepResult = 18;
   /* The client chose the directory account, the policy asks for a password. */
   LogCapture log;
   std::string e = Post("unlockMVM", {{"runtimeAuth", "ad"}, {"runtimeAuth/ad/username", "someone"}});
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-1");
   EXPECT_TRUE(log.Has("VMHSVMCbUnlockMVM: forcing non policy auth failure to VMDB_E_FAIL."))
      << log.Text();
   EXPECT_TRUE(policy.script.calls.empty());
}

TEST_F(ViriMvmTest, TheLegacyPathAsksForTheNewCredentialsAndChangesNothingElse)
{
   Load();
   // These three settings decide the answer checked below: activate gives activation "1",
   // setupType 0 gives packageAuth "none" and currentType 2 gives runtimeAuth "password".
   policy.script.action.activate = true;
   policy.script.setupType = 0;
   policy.script.currentType = 2;
   // Kept for a comparison after the command, since this path may only check the old password and
   // must leave the configuration file as it was.
   std::string before = ViriReadFile(cfg);
   std::string e = PostWith("setupMVM", [&](const std::string &op) {
      ASSERT_EQ(Vmdb_Set(client, (op + "in/upgrade").c_str(), "1"), 0);
      ASSERT_EQ(Vmdb_Set(client, (op + "in/action").c_str(), "legacyAuthenticate"), 0);
      ASSERT_EQ(Vmdb_Set(client, (op + "in/action/legacyAuthenticate/authType").c_str(), "password"), 0);
      ASSERT_EQ(Vmdb_Set(client,
                         (op + "in/action/legacyAuthenticate/authType/password/currentPassword")
                            .c_str(),
                         "legacy"),
                0);
   });
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   std::string op = e + "op/setupMVM/";
   EXPECT_EQ(Get(op + "out/activation"), "1");
   EXPECT_EQ(Get(op + "out/packageAuth"), "none");
   EXPECT_EQ(Get(op + "out/runtimeAuth"), "password");
   // A single unlockLegacyMVM call means that no set-up step followed it. The credentials are the
   // legacy password and no second set.
   ASSERT_EQ(policy.script.calls.size(), 1u);
   EXPECT_EQ(policy.script.calls[0], "unlockLegacyMVM");
   EXPECT_EQ(policy.script.credentials[0], "2:legacy,, null");
   EXPECT_EQ(ViriReadFile(cfg), before);

   /* 31: the first-time password is wanted, which is a refusal of the credentials. */
   policy.script.legacyResult = 31;
   e = PostWith("setupMVM", [&](const std::string &op2) {
      ASSERT_EQ(Vmdb_Set(client, (op2 + "in/upgrade").c_str(), "1"), 0);
      ASSERT_EQ(Vmdb_Set(client, (op2 + "in/action").c_str(), "legacyAuthenticate"), 0);
      ASSERT_EQ(Vmdb_Set(client, (op2 + "in/action/legacyAuthenticate/authType").c_str(), "password"), 0);
      ASSERT_EQ(Vmdb_Set(client,
                         (op2 + "in/action/legacyAuthenticate/authType/password/currentPassword")
                            .c_str(),
                         "legacy"),
                0);
   });
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-54");
}

TEST_F(ViriMvmTest, TheHardwareUpgradeAndProgressPassThroughTheCommand)
{
   // The fixture's configuration already has versions 8 and 7, so an older one is written and
   // reloaded before the policies are loaded. The upgrade then has something to change: virtualHW
   // from 4 to 6 and config from 7 to 8.
   ASSERT_TRUE(TestSupport_WriteFile(cfg, "config.version = \"7\"\nvirtualHW.version = \"4\"\n"
                                          "policy.vm.mvmtid = \"mine\"\n"));
   char *message = nullptr;
   ASSERT_EQ(VMHSVMLoadConfig(Entry(), nullptr, &message), 0);
   free(message);
   Load();
   policy.script.action.hwUpgrade = true;
   policy.script.progressPercent = 40;
   policy.script.progressText = "Setting up";
   std::string e = Post("setupMVM");
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   std::string text = ViriReadFile(cfg);
   EXPECT_NE(text.find("virtualHW.version = \"6\""), std::string::npos) << text;
   EXPECT_NE(text.find("config.version = \"8\""), std::string::npos) << text;
   // With no cancel set, the progress report must tell the library to go on. The second half of
   // the test expects the opposite answer.
   EXPECT_TRUE(policy.script.progressContinued);

   /* A cancel on the command stops the library at its next progress report. */
   policy.script.action.hwUpgrade = false;
   // The operation's path ends in op/setupMVM/, so two levels up is the command itself, where
   // cancel belongs. It is set while the command is being filled in, so it is there before the
   // library first reports progress.
   e = PostWith("setupMVM", [&](const std::string &op) {
      ASSERT_EQ(Vmdb_Set(client, (VIRIResolve(op.c_str(), "../../cancel")).c_str(), "1"), 0);
   });
   ASSERT_TRUE(Final(e));
   EXPECT_FALSE(policy.script.progressContinued);
}

TEST_F(ViriMvmTest, WhileSetUpRewritesTheMachineASnapshotCommandIsRefused)
{
   Load();
   policy.script.action.hwUpgrade = true;
   /* The scripted set-up holds its worker until the snapshot command has been answered. */
   std::atomic<bool> inside{false}, release{false};
   policy.script.duringSetup = [&] {
      inside = true;
      while (!release) {
         std::this_thread::yield();
      }
   };
   // If an assertion leaves the test early, this destructor still lets the worker go; otherwise it
   // would spin forever. It is declared after the flags, so it is destroyed while they still
   // exist.
   struct Release {
      std::atomic<bool> &flag;
      ~Release() { flag = true; }
   } releaseOnExit{release};
   std::string setup = Post("setupMVM");
   // The snapshot command may be posted only once set-up is known to be running; otherwise it
   // might find the machine idle and succeed.
   ASSERT_TRUE(PumpUntil([&] { return inside.load(); }));
   EXPECT_EQ(Count(vm + "viriBusy/#"), 1);
   std::string snap = Post("createSnapshot", {{"displayName", "while set-up runs"}});
   ASSERT_TRUE(Final(snap));
   // Released only after the snapshot command has its final answer, so the refusal cannot depend
   // on which of the two finishes first.
   release = true;
   EXPECT_EQ(Get(snap + "status/error/errCode"), "-44");
   EXPECT_NE(Get(snap + "status/error/errMsg").find("An operation is already in progress"),
             std::string::npos);
   ASSERT_TRUE(Final(setup));
   EXPECT_EQ(Get(setup + "status"), "done") << Get(setup + "status/error/errMsg");
   // The marker has to go when set-up ends, or the machine would stay busy and the second snapshot
   // below would be refused as well.
   EXPECT_EQ(Count(vm + "viriBusy/#"), 0);

   /* Once set-up is done the machine is idle again: the snapshot is taken. */
   policy.script.duringSetup = nullptr;
   snap = Post("createSnapshot", {{"displayName", "after set-up"}});
   ASSERT_TRUE(Final(snap));
   EXPECT_EQ(Get(snap + "status"), "done") << Get(snap + "status/error/errMsg");
}

TEST_F(ViriMvmTest, AHardwareUpgradeIsRefusedWhileTheMachineIsBusy)
{
   // The marker is set by hand in the name of another command, so the machine looks busy without a
   // power-on having to run.
   ASSERT_EQ(VIRISetBusy(reader, vm.c_str(), (vm + "cmd/##other/op/powerOn").c_str(), true), 0);
   const std::string before = ViriReadFile(cfg);
   std::string e = Post("changeVirtualHW", {{"hwVersion", "6"}, {"cfgVersion", "8"},
                                            {"product", "hosted"}});
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-6");
   // Comparing the whole file shows that the refusal came before any part of the upgrade was
   // written.
   EXPECT_EQ(ViriReadFile(cfg), before);
   EXPECT_EQ(Count(vm + "viriBusy/#"), 1);   /* the other command's marker stays */
}

TEST_F(ViriMvmTest, TheCommandsThatRewriteTheFilesAreRefusedWhileTheMachineIsBusy)
{
   Load();
   // With all three types at 2, the passwords in the table suit every command. The busy marker is
   // then the only thing left that can cause a refusal.
   policy.script.runType = 2;
   policy.script.setupType = 2;
   policy.script.currentType = 2;
   const struct {
      const char *op;
      std::vector<std::pair<std::string, std::string>> in;
   } cases[] = {
      {"setupMVM", {{"action", "authenticate"}, {"action/authenticate/runtimeAuth", "password"},
                    {"action/authenticate/runtimeAuth/password", "pw"}}},
      {"updateMVM", {{"oldRuntimeAuth", "password"}, {"oldRuntimeAuth/password", "old"}}},
      {"reactivateMVM", {{"packageAuth", "password"}, {"packageAuth/password", "pkg"},
                         {"oldRuntimeAuth", "password"}, {"oldRuntimeAuth/password", "old"}}},
   };
   const std::string other = vm + "cmd/##other/op/powerOn";
   for (const auto &c : cases) {
      SCOPED_TRACE(c.op);
      policy.script.calls.clear();
      // The other command's marker is set anew for each case, because the idle half of the
      // previous pass removed it.
      ASSERT_EQ(VIRISetBusy(reader, vm.c_str(), other.c_str(), true), 0);
      std::string e = Post(c.op, c.in);
      ASSERT_TRUE(Final(e));
      EXPECT_EQ(Get(e + "status/error/errCode"), "-6");
      EXPECT_TRUE(policy.script.calls.empty());   /* the files were not touched */
      EXPECT_EQ(Count(vm + "viriBusy/#"), 1);     /* the other command's marker stays */

      /* Once the machine is idle the command runs and leaves no marker behind. */
      ASSERT_EQ(VIRISetBusy(reader, vm.c_str(), other.c_str(), false), 0);
      // The same input is posted again. As -6 also stands for bad arguments, its success now
      // proves that the earlier refusal was due to the busy machine.
      e = Post(c.op, c.in);
      ASSERT_TRUE(Final(e));
      EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
      EXPECT_FALSE(policy.script.calls.empty());
      EXPECT_EQ(Count(vm + "viriBusy/#"), 0);
   }
}

TEST_F(ViriMvmTest, ALaunchKeepsThePolicyStateInTheStashAndTheMountPutsItBack)
{
   std::string val = vm + "mvm/policyState/val/header/support/mvmtid";
   // The stash mirrors the full VMDB path of the value beneath its own prefix, so the stashed copy
   // is found by putting the prefix in front.
   std::string stash = "/appdata/Pelqar/viri" + val;
   // The path names a program that does not exist, so the launch fails and no VM process is
   // started. The stash is written before that point, which is all this test needs.
   ASSERT_EQ(Vmdb_Set(reader, (hostPath + "setup/qorFilePath/release").c_str(),
                      root_->path("no-qor").c_str()),
             0);
   ASSERT_EQ(Vmdb_Set(reader, val.c_str(), "kept"), 0);
   /* A machine without policies keeps nothing. */
   VIRILaunchVM(viri, vm.c_str(), cfg.c_str(), true, nullptr, false, false);
   // The value is in VMDB, but the entry has no policy state loaded, and that is what decides
   // whether anything is stashed.
   EXPECT_EQ(Get(stash), "<none>");

   Load();
   // Set again after the load, so that the value to be stashed is known whatever the load
   // published.
   ASSERT_EQ(Vmdb_Set(reader, val.c_str(), "kept"), 0);
   LogCapture log;
   VIRILaunchVM(viri, vm.c_str(), cfg.c_str(), true, nullptr, false, false);
   EXPECT_TRUE(log.Has("VIRILaunchVM failed: ")) << log.Text();   /* after the stash */
   EXPECT_EQ(Get(stash), "kept");

   /* The VM process's tree holds another value: the host's comes back over it. */
   ASSERT_EQ(Vmdb_Set(reader, val.c_str(), "the process's"), 0);
   ASSERT_EQ(VMHSVMRestorePolicyState(Entry()), 0);
   EXPECT_EQ(Get(val), "kept");
   // Restoring uses the stash up: the value is gone, and the count below shows that no empty
   // machine entry is left behind either.
   EXPECT_EQ(Get(stash), "<none>");
   EXPECT_EQ(Count("/appdata/Pelqar/viri/vm/#"), 0);
}

}  // namespace
