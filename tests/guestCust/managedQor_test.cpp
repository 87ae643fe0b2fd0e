/*
 * managedQor_test.cpp --
 *
 *    A managed machine's customization round trip between the real
 *    quenfin and the real pelqar-qor. The machine's policy file keeps the
 *    process's own values (the domain join needs credentials, the
 *    quarantine is off); the test plays the host: over the VM process's
 *    pipe it fills the policy state (finalized, customization required,
 *    the "Vista-style" flag, the domain-join credential, the package to
 *    deliver) and powers the machine on. quenfin's requests then go over
 *    the port bridge to the channel, the RPCI dispatcher and the policy
 *    code, and what they leave in the policy state (resolved names,
 *    progress, the finished customization) comes back to the host over
 *    VMDB; the package delivery waits for the guest tools in the policy
 *    state, and a guest report sent through the bridge lands there too.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "guestImgCustLib/rpcOut.h"
#include "platform/platHostFacts.h"
#include "policy/policyTestUtil.h"
#include "productState/productState.h"
#include "qor/tools/custDelivery.h"
#include "qor/testHelpers/qorProcess.h"
#include "qor/tools/qorHostLink.h"
#include "quenfin/quenfinTestUtil.h"
#include "testsupport/launcherProduct.h"
#include "testsupport/scopedEnv.h"

namespace {

const int kWaitSeconds = 60;
const char kStateKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";

/* The managed machine's policy file with the process's own values, and its obfuscation key. */
void
WritePolicyFile(const std::string &file)
{
   KeySafeUserRing *ring = PolicyTest_MakeKeyRing(file);
   ASSERT_NE(ring, nullptr);
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   PolicyState *state = nullptr;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   ASSERT_GE(PolicyTest_DeclareSchema(db), 0);
   ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   ASSERT_EQ(Policy_CreateStateWithFile(ctx, POLICY_TEST_BASE, file.c_str(), ring, &state), 0);
   EXPECT_EQ(Policy_SetProperties(state, POLICY_PROP_MVMTID, "master-1",
                                  POLICY_PROP_QUARANTINE_ENABLED, 0,
                                  POLICY_PROP_QUARANTINE_LOG_LEVEL, "off",
                                  POLICY_PROP_QUARANTINE_DEFAULT_ZONE, "",
                                  POLICY_PROP_QUARANTINE_ERROR_ZONE, "",
                                  POLICY_PROP_QUARANTINE_TIMEOUT, 0,
                                  POLICY_PROP_DJ_CREDENTIALS_REQUIRED, 1, POLICY_PROP_END),
             0);
   EXPECT_EQ(Policy_SavePolicyFile(state), 0);
   Policy_DestroyState(state);
   Vmdb_FreeCtx(ctx);
   Vmdb_ReleaseDb(db);
   KeySafeUserRing_Destroy(ring);
}

class ManagedQorTest : public ::testing::Test {
protected:
   static constexpr const char *kBase = "/vm/#1/mvm/policyState/val/";
   static constexpr const char *kData = "/vm/#1/mvm/policyState/val/metadata/imgCustData/";

   void SetUp() override
   {
      if (!Poll_IsInitialized()) {
         Poll_InitDefault();
      }
      ASSERT_TRUE(host_.Init());
   }
   void TearDown() override
   {
      if (qor_ > 0) {
         kill(qor_, SIGTERM);
         waitpid(qor_, nullptr, 0);
      }
   }

   bool Until(const std::function<bool()> &done) { return QorHost_RunUntil(done, kWaitSeconds); }
   std::string Get(const std::string &path) { return host_.Get(path); }

   /* The host's values of the policy state and the power-on request, in one transaction. */
   void PowerOn(const std::vector<std::pair<std::string, std::string>> &values)
   {
      VmdbCtx *ctx = host_.ctx();
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_NewArrayIndex(ctx, (std::string(kData) + "dynamicValues/#").c_str(), index), 0);
      ASSERT_EQ(Vmdb_GetAbsPath(ctx, index, element), 0);
      std::string value = Slash(element);
      ASSERT_EQ(Vmdb_NewArrayIndex(ctx, "/vm/#1/qor/execState/req/#", index), 0);
      ASSERT_EQ(Vmdb_GetAbsPath(ctx, index, element), 0);
      std::string req = Slash(element);
      ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
      bool ok = true;
      for (const auto &v : values) {
         ok = ok && Vmdb_Set(ctx, (kBase + v.first).c_str(), v.second.c_str()) == 0;
      }
      ok = ok && Vmdb_Set(ctx, (value + "name").c_str(), CUST_VALUE_PACKAGE) == 0 &&
           Vmdb_Set(ctx, (value + "value").c_str(), package_.c_str()) == 0 &&
           Vmdb_Set(ctx, (req + "val").c_str(), "poweredOn") == 0 &&
           Vmdb_Set(ctx, "/vm/#1/qor/execState/new", req.c_str()) == 0;
      ASSERT_EQ(Vmdb_EndTransaction(ctx, ok), 0);
      ASSERT_TRUE(ok);
   }

   /* A customization step of the policy state as the host sees it: "status|description". */
   std::string Step(const char *name)
   {
      char element[VMDB_PATH_SIZE];
      std::string pattern = std::string(kData) + "imgCustState/#";
      VmdbError rc = Vmdb_GetNextSibling(host_.ctx(), pattern.c_str(), element);
      while (rc == 0) {
         std::string e = Slash(element);
         if (Get(e + "name") == name) {
            return Get(e + "status") + "|" + Get(e + "description");
         }
         rc = Vmdb_GetNextSibling(host_.ctx(), element, element);
      }
      return "<none>";
   }

   int Quenfin(const std::vector<std::string> &args)
   {
      unlink(root_.path("quenfin.log").c_str());
      return RunQuenfin(root_, bridge_, args);
   }
   std::string QuenfinLog() { return TestSupport_ReadFile(root_.path("quenfin.log")); }
   std::string QorLog() { return TestSupport_ReadFile(log_); }

   static std::string Slash(const std::string &path)
   {
      return path.back() == '/' ? path : path + "/";
   }

   TempRoot root_;
   QorHostLink host_;
   pid_t qor_ = -1;
   std::string bridge_ = root_.path("bridge.sock");
   std::string log_ = root_.path("qor.log");
   std::string package_ = root_.path("custom.pqem");
};

TEST_F(ManagedQorTest, TheCustomizationGoesRoundThroughQuenfinAndBackIntoThePolicyState)
{
   std::string dir = root_.path("vm");
   std::filesystem::create_directories(dir);
   std::string config = dir + "/vm.qor";
   std::ofstream(config) << "config.version = \"8\"\nvirtualHW.version = \"7\"\n";
   ASSERT_NO_FATAL_FAILURE(WritePolicyFile(dir + "/vm.pqpl"));
   ASSERT_TRUE(TestSupport_WriteFile(package_, "the customization package"));
   std::string pipe = "\\\\.\\pipe\\qor-managed-" + std::to_string(getpid());
   qor_ = QorTest_Start(root_, {"-#", TestSupport_LauncherProduct(), "-@", "pipe=" + pipe + ";",
                                "-s", "qor.idleTimeout=60", "-s",
                                "guestChannel.portBridge=" + bridge_, "-s", "log.fileName=" + log_,
                                config});
   ASSERT_GT(qor_, 0);
   ASSERT_TRUE(host_.Connect(pipe, kWaitSeconds)) << TestSupport_ReadFile(root_.path("qor.out"));
   ASSERT_NO_FATAL_FAILURE(PowerOn({
      {"header/support/mvmtid", "master-1"},
      {"metadata/policiesFinalized", "1"},
      {"metadata/imgCustData/requiredFlag", "1"},
      {"metadata/imgCustData/vistaGuest", "1"},
      {"metadata/imgCustData/domainJoinData/DJCredential/domainName", "corp.example"},
      {"metadata/imgCustData/domainJoinData/DJCredential/ouFullPath", "OU=Desks,DC=corp"},
      {"metadata/imgCustData/domainJoinData/DJCredential/username", "joiner"},
      {"metadata/imgCustData/domainJoinData/DJCredential/password", "s3cret-pw"},
   }));
   ASSERT_TRUE(Until([&] { return Get("/vm/#1/qor/execState/val") == "poweredOn"; }))
      << Get("/vm/#1/qor/execState/val") << QorLog();
   ASSERT_TRUE(Until([&] { return access(bridge_.c_str(), F_OK) == 0; }));

   /* The delivery waits for the guest tools, in the policy state. */
   EXPECT_TRUE(Until([&] { return Step(CUST_STEP_STATE) == "1|"; })) << Step(CUST_STEP_STATE);
   EXPECT_EQ(Step(CUST_STEP_ERROR), "0|");

   /* The default run: the domain joined with the account (no password), the guest's names. */
   QuenfinTest_SetString("Software\\Microsoft\\Windows NT\\CurrentVersion", "RegisteredOwner",
                         "Ann");
   ASSERT_TRUE(Script(root_, "netbios", "000c29aabbcc\n"));
   EXPECT_EQ(Quenfin({}), 0) << QuenfinLog();
   std::string joins = Recorded(root_, "netsetup");
   EXPECT_NE(joins.find("corp.example"), std::string::npos) << joins;
   EXPECT_NE(joins.find("joiner"), std::string::npos) << joins;
   EXPECT_NE(joins.find("OU=Desks,DC=corp"), std::string::npos) << joins;
   EXPECT_EQ(joins.find("s3cret"), std::string::npos);
   char *computer = PlatHostFacts_GetComputerName(PLAT_COMPUTER_NAME_NETBIOS);
   ASSERT_NE(computer, nullptr);
   std::string name = computer;
   free(computer);
   EXPECT_TRUE(Until([&] { return Get(std::string(kData) + "resolvedOwnerName") == "Ann"; }))
      << QorLog();
   EXPECT_EQ(Get(std::string(kData) + "resolvedComputerName"), name);
   EXPECT_EQ(Get(std::string(kData) + "resolvedMACAddress"), "00:0c:29:aa:bb:cc");

   /* The finalization table, one run of quenfin -finalizeVista a step. */
   const struct {
      const char *what;
      const char *imageState;
      int exit;
      bool shutdown;
      const char *logHas;
   } runs[] = {
      {"the host's first answer is no action of the guest's", nullptr, 255, true,
       "ImcFinalizeVista - Action: 6"},
      {"nor is its second", nullptr, 255, true, "ImcFinalizeVista - Action: 2"},
      {"nothing to do", nullptr, 0, false, "ImcFinalizeVista - Action: 0, retVal: 1"},
      {"verified: setDone, finished, then nothing to do", "IMAGE_STATE_COMPLETE", 0, false,
       "ImcFinalizeVista - Action: 4"},
   };
   for (const auto &r : runs) {
      SCOPED_TRACE(r.what);
      if (r.imageState != nullptr) {
         QuenfinTest_SetString(kStateKey, "ImageState", r.imageState);
      }
      std::string before = Recorded(root_, "shutdown");
      EXPECT_EQ(Quenfin({"-finalizeVista"}), r.exit) << QuenfinLog();
      EXPECT_EQ(Recorded(root_, "shutdown") != before, r.shutdown);
      EXPECT_NE(QuenfinLog().find(r.logHas), std::string::npos) << QuenfinLog();
   }
   /* The finished customization, in the policy state. */
   EXPECT_TRUE(Until([&] { return Get(std::string(kData) + "requiredFlag") == "0"; }))
      << QorLog();
   EXPECT_EQ(Get(std::string(kData) + "miniSetupPercentageDone"), "100");

   /* A guest report through the bridge reaches the delivery's progress. */
   {
      ScopedEnv bridge("PELQAR_GUEST_PORT_BRIDGE", bridge_.c_str());
      std::string report = std::string(CUST_CMD_WORD) + " 4 0 the package runs";
      char *reply = nullptr;
      EXPECT_TRUE(RpcOut_Request(report.data(), report.size(), &reply, nullptr))
         << (reply != nullptr ? reply : "");
      free(reply);
   }
   EXPECT_TRUE(Until([&] { return Step(CUST_STEP_STATE) == "4|the package runs"; }))
      << Step(CUST_STEP_STATE);
   EXPECT_EQ(Step(CUST_STEP_ERROR), "0|the package runs");

   /* The process ends cleanly (under the sanitizers: without a report). */
   ASSERT_EQ(kill(qor_, SIGTERM), 0);
   int status = 0;
   ASSERT_EQ(waitpid(qor_, &status, 0), qor_);
   qor_ = -1;
   std::string out = TestSupport_ReadFile(root_.path("qor.out"));
   EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out.substr(0, 4000);
}

}  // namespace
