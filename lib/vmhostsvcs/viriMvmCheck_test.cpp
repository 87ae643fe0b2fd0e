/*
 * viriMvmCheck_test.cpp --
 *
 *    "manageVM" of a managed VM against the scripted policy library: each
 *    of the checks failing in turn (its text, -1), the managed-VDI kind
 *    passing without a check, an expired machine allowed a hotfix, and the
 *    next-step trees of set-up, update, unlock and reactivation, with the
 *    steps that need no input run at once.
 */
#include <gtest/gtest.h>

#include <map>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "crypto/crypto.h"
#include "keyLocator/keySafeUserRing.h"
#include "vmhostsvcs/testHelpers/viriHostFixture.h"
#include "vmhostsvcs/testHelpers/viriPolicyDouble.h"
#include "vmhostsvcs/testHelpers/viriUtilFixture.h"

namespace {

class ViriMvmCheckTest : public ViriUtilFixture {
protected:
   ViriMvmCheckTest() : ViriUtilFixture("util/vm/") {}

   /* A managed machine of its own folder, then manageVM on it; the op path. */
   std::string ManageNew()
   {
      std::string dir = root_->path("vm" + std::to_string(++count_));
      EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
      std::string cfg = dir + "/vm.qor";
      EXPECT_TRUE(TestSupport_WriteFile(cfg, "config.version = \"8\"\nvirtualHW.version = \"7\"\n"
                                             "policy.vm.mvmtid = \"id\"\n"));
      EXPECT_TRUE(TestSupport_WriteFile(dir + "/vm.pqpl", "header.support.mvmtid = \"id\"\n"));
      CryptoKey *key = nullptr;
      EXPECT_TRUE(ObfuscationKey_Generate(&key));
      EXPECT_TRUE(ObfuscationKeyFile_Write(cfg.c_str(), key));
      CryptoKey_Release(key);
      return Run("manageVM", {{"cfgPath", cfg}});
   }
   std::string ErrMsg() { return Get(cmd_ + "status/error/errMsg"); }

   ViriPolicyDouble policy;
   int count_ = 0;
};

TEST_F(ViriMvmCheckTest, EachCheckThatFailsEndsManageVM)
{
   const struct {
      const char *name;
      void (*script)(ViriPolicyScript &);
      const char *text;
      const char *line;
   } cases[] = {
      {"client version", [](ViriPolicyScript &s) { s.clientVersionOk = false; },
       "clientVersionFailure)This JEXA can only be used with", nullptr},
      {"creator error", [](ViriPolicyScript &s) { s.creatorResult = 16; },
       "policyBlocked.internalError", "VIRICheckPolicies: failure in check of creator ID: 16."},
      {"creator", [](ViriPolicyScript &s) { s.creatorAllowed = false; },
       "It has not been approved to run on this host.", nullptr},
      {"host policy error", [](ViriPolicyScript &s) { s.hostPolicyResult = 17; },
       "policyBlocked.internalError", "VIRICheckPolicies: failure in check of HP ID: 17."},
      {"host policy", [](ViriPolicyScript &s) { s.hostPolicySatisfied = false; },
       "A required set of host policies are not present.", nullptr},
      {"finalization error", [](ViriPolicyScript &s) { s.finalizedResult = 15; },
       "policyBlocked.internalError", "failed check of policy finalization: 15."},
      {"not finalized", [](ViriPolicyScript &s) { s.finalized = false; },
       "This JEXA was not installed properly", "VIRICheckPolicies: virtual machine not finalized."},
      {"expiration check", [](ViriPolicyScript &s) { s.expirationRan = false; },
       "expirationFail)An error was encountered", nullptr},
      {"expired", [](ViriPolicyScript &s) { s.expirationMessage = "Expired long ago."; },
       "Expired long ago.", nullptr},
      {"package lifetime error", [](ViriPolicyScript &s) { s.lifetimeResult = 16; },
       "policyBlocked.internalError", "error checking package epiration: 16."},
      {"package expired", [](ViriPolicyScript &s) { s.packageExpired = true; },
       "policyBlocked.internalError", "VIRICheckPolicies: package is expired."},
      {"revoked", [](ViriPolicyScript &s) { s.notRevoked = false; },
       "it has been revoked by the administrator", nullptr},
      {"lockout error", [](ViriPolicyScript &s) { s.lockoutResult = 1; },
       "policyBlocked.internalError", "VIRICheckPolicies: Could not check authentication lockout."},
      {"locked", [](ViriPolicyScript &s) { s.locked = true; },
       "will be locked for 10 minutes because of 5 or more failed", nullptr},
      {"keyboard filter", [](ViriPolicyScript &s) { s.keyboardFilterOk = false; },
       "requires the Pelqar keyboard support driver which is not currently available. Make sure "
       "your keyboard is compatiable with Pelqar support driver, restart the host computer, "
       "reinstall the JEXA package, or reinstall Pelqar Ondex before using this JEXA",
       nullptr},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      policy.script.~ViriPolicyScript();
      new (&policy.script) ViriPolicyScript();
      c.script(policy.script);
      LogCapture log;
      ManageNew();
      EXPECT_EQ(Status(), "error");
      EXPECT_EQ(Get(cmd_ + "status/error/errCode"), "-1");
      EXPECT_NE(ErrMsg().find(c.text), std::string::npos) << ErrMsg();
      if (c.line != nullptr) {
         EXPECT_TRUE(log.Has(c.line)) << log.Text();
      }
      EXPECT_TRUE(policy.script.calls.empty());
   }

   /* The managed-VDI kind passes without any check. */
   policy.script.~ViriPolicyScript();
   new (&policy.script) ViriPolicyScript();
   policy.script.tarpo = true;
   policy.script.clientVersionOk = false;
   policy.script.notRevoked = false;
   std::string op = ManageNew();
   EXPECT_EQ(Status(), "done") << ErrMsg();
   EXPECT_EQ(Get(op + "out/nextStep"), "none");
}

TEST_F(ViriMvmCheckTest, AnExpiredMachineAllowedAHotfixIsAskedToRequestOne)
{
   policy.script.expirationMessage = "This JEXA expired on 1 May.";
   policy.script.hotfixAllowed = true;
   std::string op = ManageNew();
   EXPECT_EQ(Status(), "done") << ErrMsg();
   EXPECT_EQ(Get(op + "out/nextStep"), "requestHotfix");
   EXPECT_EQ(Get(op + "out/nextStep/requestHotfix/type"), "expiration");
   EXPECT_EQ(Get(op + "out/nextStep/requestHotfix/message"), "This JEXA expired on 1 May.");
   EXPECT_TRUE(policy.script.calls.empty());
}

TEST_F(ViriMvmCheckTest, TheNextStepIsPublishedOrRunAtOnce)
{
   struct Case {
      const char *name;
      VIRIMVMAction action;
      int setup, current, run, mode;
      bool eula;
      std::map<std::string, std::string> nodes;   /* below "out/nextStep" */
      const char *ran;                            /* the library call made at once, or NULL */
      const char *credentials;
   };
   VIRIMVMAction activate = {}, legacy = {}, update = {}, reactivate = {}, reactivateUpdate = {},
                 none = {};
   activate.activate = activate.setup = true;
   legacy = activate;
   legacy.legacy = true;
   update.update = true;
   reactivate.reactivate = true;
   reactivateUpdate = reactivate;
   reactivateUpdate.update = true;
   VIRIMVMAction setup = {};
   setup.setup = true;
   const Case cases[] = {
      {"activate", activate, 2, 3, 0, 1, false,
       {{"", "setupMVM"}, {"/setupMVM", "activate"}, {"/setupMVM/activate/packageAuth", "password"},
        {"/setupMVM/activate/runtimeAuth", "ad"}},
       nullptr, nullptr},
      {"activate type 0", activate, 0, 2, 0, 1, false,
       {{"", "setupMVM"}, {"/setupMVM", "activate"}, {"/setupMVM/activate/runtimeAuth", "password"}},
       nullptr, nullptr},
      {"authenticate", setup, 2, 2, 0, 1, false,
       {{"", "setupMVM"}, {"/setupMVM", "authenticate"},
        {"/setupMVM/authenticate/runtimeAuth", "password"}},
       nullptr, nullptr},
      {"custom EULA", setup, 0, 0, 0, 1, true, {{"", "setupMVM"}, {"/setupMVM", "authenticate"}},
       nullptr, nullptr},
      {"setup at once", setup, 0, 0, 0, 1, false, {{"", "none"}}, "setupMVM", "0:,, 0:,,"},
      {"legacy", legacy, 0, 0, 2, 1, false,
       {{"", "setupMVM"}, {"/setupMVM", "legacyUnlock"},
        {"/setupMVM/legacyUnlock/currAuth", "password"}},
       nullptr, nullptr},
      {"legacy at once", legacy, 0, 0, 0, 1, false, {{"", "none"}}, "unlockLegacyMVM",
       "0:,, null"},
      {"update old", update, 0, 2, 2, 1, false,
       {{"", "updateMVM"}, {"/updateMVM/oldRuntimeAuth", "password"}}, nullptr, nullptr},
      {"update new", update, 0, 3, 0, 1, false,
       {{"", "updateMVM"}, {"/updateMVM/newRuntimeAuth", "ad"}}, nullptr, nullptr},
      {"update at once", update, 0, 1, 0, 1, false, {{"", "none"}}, "updateMVM", "0:,, 1:,,"},
      {"unlock", none, 0, 3, 3, 1, false, {{"", "unlockMVM"}, {"/unlockMVM/runtimeAuth", "ad"}},
       nullptr, nullptr},
      {"unlock at once", none, 0, 1, 1, 1, false, {{"", "none"}}, "authenticateMVM", "1:,,"},
      {"replaced", reactivate, 2, 2, 0, 1, false,
       {{"", "reactivateMVM"}, {"/reactivateMVM/packageAuth", "password"},
        {"/reactivateMVM/runtimeAuth", "password"}, {"/reactivateMVM/oldRuntimeAuth", "password"},
        {"/reactivateMVM/mode", "replaced"}},
       nullptr, nullptr},
      {"copy at once", reactivate, 0, 0, 0, 2, false, {{"", "none"}}, "reactivateMVM",
       "0:,, 0:,, 0:,,"},
      {"copy, old run type", reactivateUpdate, 0, 0, 3, 2, false,
       {{"", "reactivateMVM"}, {"/reactivateMVM/oldRuntimeAuth", "ad"},
        {"/reactivateMVM/mode", "copy"}},
       nullptr, nullptr},
      {"copy with EULA", reactivate, 0, 0, 0, 2, true,
       {{"", "reactivateMVM"}, {"/reactivateMVM/mode", "copy"}}, nullptr, nullptr},
      {"move", reactivate, 0, 0, 0, 3, false,
       {{"", "reactivateMVM"}, {"/reactivateMVM/mode", "move"}}, nullptr, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      policy.script.calls.clear();
      policy.script.credentials.clear();
      policy.script.action = c.action;
      policy.script.setupType = c.setup;
      policy.script.currentType = c.current;
      policy.script.runType = c.run;
      policy.script.reactivationMode = c.mode;
      policy.script.customEula = c.eula;
      std::string op = ManageNew();
      EXPECT_EQ(Status(), "done") << ErrMsg();
      for (const auto &[node, value] : c.nodes) {
         EXPECT_EQ(Get(op + "out/nextStep" + node), value) << node;
      }
      if (c.ran == nullptr) {
         EXPECT_TRUE(policy.script.calls.empty());
      } else {
         ASSERT_GE(policy.script.calls.size(), 1u);
         EXPECT_EQ(policy.script.calls[0], c.ran);
         EXPECT_EQ(policy.script.credentials[0], c.credentials);
      }
   }

   /* A type outside the policy format is refused. */
   policy.script.action = setup;
   policy.script.currentType = 7;
   ManageNew();
   EXPECT_EQ(Status(), "error");
   EXPECT_EQ(Get(cmd_ + "status/error/errCode"), "-6");
}

}  // namespace
