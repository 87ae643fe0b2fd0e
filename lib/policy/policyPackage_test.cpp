/*
 * policyPackage_test.cpp --
 *
 *    Tests of packaging's own steps: the signed resources copy ("jexa.sig"
 *    against sha1sum, clear for a clear package and protected for an
 *    update), the sparse extent size over the disk library's defaults and
 *    its restoration, the master data file's options, the clone's
 *    configuration patched for deployment, and the package kind's
 *    properties.
 */
#include "policy/policyTestUtil.h"
#include "policy/policyInt.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "disklib/diskLibDefaults.h"

namespace {

class PolicyPackageTest : public PolicyTest {
protected:
   void SetUp() override
   {
      PolicyTest::SetUp();
      templateDir_ = root_.path("template");
      packageDir_ = root_.path("package");
      config_ = templateDir_ + "/desk.qor";
      resources_ = templateDir_ + "/Jexa Resources";
      ASSERT_EQ(system(("mkdir -p '" + resources_ + "/scripts/deep'").c_str()), 0);
      ASSERT_TRUE(TestSupport_WriteFile(resources_ + "/logo.png", std::string(3000, 'p')));
      ASSERT_TRUE(TestSupport_WriteFile(resources_ + "/scripts/auth.cmd", "echo hi\r\n"));
      ASSERT_TRUE(TestSupport_WriteFile(resources_ + "/scripts/deep/x.txt", ""));
      keys_ = PolicyTest_MakeKeyRing(config_);
      ASSERT_NE(keys_, nullptr);
      Set("pkgSettings/pkgCrypto", "clear");
      Set("pkgSettings/runtimeCrypto", "clear");
   }
   void TearDown() override
   {
      KeySafeUserRing_Destroy(keys_);
      PolicyTest::TearDown();
   }

   std::string Expected() const
   {
      return PolicyTest_ExpectedSignatureRows(resources_,
                                              {"logo.png", "scripts/auth.cmd", "scripts/deep/x.txt"});
   }

   std::string templateDir_, packageDir_, config_, resources_;
   KeySafeUserRing *keys_ = nullptr;
};

TEST_F(PolicyPackageTest, TheResourcesAreCopiedAndSignedInJexaSig)
{
   char *message = nullptr;
   ASSERT_EQ(PolicyPackageResourcesInternal(policy_, true, templateDir_.c_str(), packageDir_.c_str(),
                                            &message),
             0);
   EXPECT_EQ(message, nullptr);
   std::string copy = packageDir_ + "/Jexa Resources";
   EXPECT_EQ(TestSupport_ReadFile(copy + "/scripts/auth.cmd"), "echo hi\r\n");
   EXPECT_TRUE(PolicyTest_Exists(copy + "/scripts/deep/x.txt"));
   bool encrypted = true;
   EXPECT_EQ(PolicyTest_SignatureRows(copy + "/jexa.sig", nullptr, &encrypted), Expected());
   EXPECT_FALSE(encrypted);

   /* An update's resources: the signature file is under the template's obfuscation key. */
   ASSERT_EQ(Policy_PackageResources(policy_, templateDir_.c_str(), packageDir_.c_str(), &message), 0);
   std::string update = packageDir_ + "/Jexa Resources-update/jexa.sig";
   EXPECT_EQ(PolicyTest_SignatureRows(update, keys_, &encrypted), Expected());
   EXPECT_TRUE(encrypted);
   EXPECT_EQ(PolicyTest_SignatureRows(update, nullptr, &encrypted), "");

   /* A template without resources. */
   ASSERT_EQ(system(("rm -rf '" + resources_ + "'").c_str()), 0);
   EXPECT_EQ(Policy_PackageResources(policy_, templateDir_.c_str(), packageDir_.c_str(), &message),
             POLICY_FILE_ERROR);
   ASSERT_NE(message, nullptr);
   EXPECT_NE(std::string(message).find("An internal error was encountered while packaging."),
             std::string::npos);
   free(message);
}

TEST_F(PolicyPackageTest, TheSparseExtentSizeFollowsTheMediumAndIsPutBack)
{
   const int64_t a = DiskLib_DefaultOptions()->twoGBSparseExtentSize;
   const int64_t f = DiskLib_DefaultOptions()->twoGBFlatExtentSize - a;
   const int64_t ak = (int64_t)((double)a * (256.0 / 297.0));
   struct Case {
      int kind;
      uint64_t mediaSize;
      int result;
      int64_t sectors;
   } cases[] = {
      {POLICY_PACKAGE_STANDARD, 0, 0, ak},
      {POLICY_PACKAGE_STANDARD, (uint64_t)a * 512, 0, ak},
      {POLICY_PACKAGE_STANDARD, (uint64_t)a * 1024, 0, ak},
      {POLICY_PACKAGE_STANDARD, (uint64_t)(f + 1000) * 512, 0, 861},
      {POLICY_PACKAGE_STANDARD, (uint64_t)(f + 1000) * 512 + 511, 0, 861},
      {POLICY_PACKAGE_STANDARD, (uint64_t)(f + 1) * 512, POLICY_INVALID_ARGS, 0},
      {POLICY_PACKAGE_STANDARD, 100, POLICY_INVALID_ARGS, 0},
      {POLICY_PACKAGE_POCKET, 100, 0, ak},
      {POLICY_PACKAGE_PREVIEW, 100, 0, ak},
   };
   for (const Case &c : cases) {
      PolicyPackageOptions options = {};
      options.kind = c.kind;
      options.mediaSize = c.mediaSize;
      int64_t sectors = -1;
      char *message = nullptr;
      EXPECT_EQ(PolicyAdjustExtentSizeForMedia(&options, &sectors, &message), c.result) << c.mediaSize;
      if (c.result == 0) {
         EXPECT_EQ(sectors, c.sectors) << c.mediaSize;
         EXPECT_EQ(message, nullptr);
      } else {
         ASSERT_NE(message, nullptr);
         EXPECT_STREQ(message, "Specified media size is too small.");
         free(message);
      }
   }

   DiskLib_Options()->twoGBSparseExtentSize = 12345;
   {
      PolicyExtentSizeScope scope;
      scope.Set(ak);
      EXPECT_EQ(DiskLib_Options()->twoGBSparseExtentSize, ak);
   }
   EXPECT_EQ(DiskLib_Options()->twoGBSparseExtentSize, 12345);
   DiskLib_Options()->twoGBSparseExtentSize = a;
}

TEST_F(PolicyPackageTest, UncompressedPackagesInTheMasterDataTurnCompressionOff)
{
   PolicyPackageOptions in = {};
   in.compress = true;
   in.compressPocket = true;
   PolicyPackageOptions out;
   EXPECT_EQ(PolicyAdjustPackageOptions(config_.c_str(), &in, &out), POLICY_FILE_ERROR);
   for (bool uncompressed : {false, true}) {
      ASSERT_TRUE(TestSupport_WriteFile(templateDir_ + "/jexaMaster.dat",
                                        std::string("uncompressedPackages = \"") +
                                           (uncompressed ? "TRUE" : "FALSE") + "\"\n"));
      for (int kind : {POLICY_PACKAGE_POCKET, POLICY_PACKAGE_STANDARD}) {
         in.kind = kind;
         ASSERT_EQ(PolicyAdjustPackageOptions(config_.c_str(), &in, &out), 0);
         EXPECT_EQ(kind == POLICY_PACKAGE_POCKET ? out.compressPocket : out.compress, !uncompressed);
         EXPECT_EQ(kind == POLICY_PACKAGE_POCKET ? out.compress : out.compressPocket, true);
      }
   }
}

TEST_F(PolicyPackageTest, PackagingTheMachineChecksItsArgumentsAndOptionsFirst)
{
   PolicyPackageOptions options = {};
   options.kind = POLICY_PACKAGE_STANDARD;
   char *id = nullptr, *exp = nullptr, *message = nullptr;
   uint64_t reserve = 1;
   EXPECT_EQ(Policy_PackageResourcesAndMVM(policy_, config_.c_str(), nullptr, &options, nullptr,
                                           nullptr, &id, &exp, &reserve, &message),
             POLICY_INVALID_ARGS);
   EXPECT_EQ(message, nullptr);
   struct Case {
      bool masterData;
      int result;
   };
   /* No master data file: the options cannot be adjusted; with one, the configuration is missing. */
   for (const Case &c : {Case{false, POLICY_FILE_ERROR}, Case{true, POLICY_FILE_ERROR}}) {
      SCOPED_TRACE(c.masterData);
      if (c.masterData) {
         ASSERT_TRUE(TestSupport_WriteFile(templateDir_ + "/jexaMaster.dat", "creatorID = \"c\"\n"));
      }
      EXPECT_EQ(Policy_PackageResourcesAndMVM(policy_, config_.c_str(), packageDir_.c_str(),
                                              &options, nullptr, nullptr, &id, &exp, &reserve,
                                              &message),
                c.result);
      EXPECT_EQ(id, nullptr);
      EXPECT_EQ(exp, nullptr);
      EXPECT_EQ(reserve, 0u);
      ASSERT_NE(message, nullptr);
      EXPECT_NE(std::string(message).find("An internal error was encountered while packaging."),
                std::string::npos);
      free(message);
      message = nullptr;
      EXPECT_EQ(PolicyTest_Exists(packageDir_), c.masterData);
   }
   EXPECT_FALSE(PolicyTest_Exists(packageDir_ + "/desk.qor"));
}

TEST_F(PolicyPackageTest, TheClonesConfigurationIsPatchedForDeployment)
{
   std::string policyFile = templateDir_ + "/desk.pqpl";
   Dictionary *policy = Dictionary_Create();
   Dictionary_SetStringF(policy, "FALSE", "policySet.runtimePreferences.usePocketJexaCache");
   ASSERT_TRUE(Dictionary_Rekey(policy, keys_));
   ASSERT_TRUE(Dictionary_Write(policy, policyFile.c_str()));
   Dictionary_Destroy(policy);
   ASSERT_TRUE(TestSupport_WriteFile(config_, "policy.vm.mvmtid = \"master-9\"\n"));
   ASSERT_EQ(mkdir(packageDir_.c_str(), 0755), 0);
   std::string clone = packageDir_ + "/desk.qor";
   KeySafeUserRing *cloneKeys = PolicyTest_MakeKeyRing(clone);
   Dictionary *dict = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(
      dict,
      "policy.vm.managedVMTemplate = \"TRUE\"\nethernet0.present = \"TRUE\"\n"
      "ethernet0.addressType = \"generated\"\nethernet0.address = \"00:0c:29:00:00:01\"\n"
      "ethernet1.present = \"TRUE\"\nethernet1.addressType = \"Static\"\n"
      "ethernet1.address = \"00:50:56:00:00:02\"\nethernet2.present = \"FALSE\"\n"
      "ethernet2.address = \"00:0c:29:00:00:03\"\nethernet3.present = \"TRUE\"\n"
      "ethernet3.address = \"00:0c:29:00:00:04\"\nethernet10.present = \"TRUE\"\n"
      "ethernet10.address = \"00:0c:29:00:00:05\"\nnvram = \"desk.nvram\"\n"
      "guest.commands.anonGuestCommandsRunAsRoot = \"TRUE\"\n",
      0, false));
   ASSERT_TRUE(Dictionary_Rekey(dict, cloneKeys));
   ASSERT_TRUE(Dictionary_Write(dict, clone.c_str()));
   Dictionary_Destroy(dict);

   ASSERT_EQ(PolicyPatchPackagedVMConfigFile(config_.c_str(), clone.c_str(), cloneKeys, true, false,
                                             true),
             0);
   Dictionary *out = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadAndUnlock(out, clone.c_str(), nullptr, cloneKeys, 0));
   auto get = [&](const char *name) {
      char *v = Dictionary_GetStringFmt(out, "(none)", "%s", name);
      std::string s = v;
      free(v);
      return s;
   };
   struct Want {
      const char *name;
      const char *value;
   } wants[] = {
      {"policy.vm.mvmtid", "master-9"}, {"policy.vm.managedVMTemplate", "FALSE"},
      {"policy.vm.managedVM", "TRUE"}, {"uuid.action", "create"},
      {"ethernet0.address", "(none)"}, {"ethernet0.addressType", "(none)"},
      {"ethernet1.address", "00:50:56:00:00:02"}, {"ethernet2.address", "00:0c:29:00:00:03"},
      {"ethernet3.address", "(none)"}, {"ethernet10.address", "00:0c:29:00:00:05"},
      {"roamingVM.exitBehavior", "go"}, {"tools.syncTime", "TRUE"},
      {"time.synchronize.tools.enable", "1"}, {"time.synchronize.tools.startup", "1"},
      {"guest.commands.anonGuestCommandsRunAsRoot", "(none)"}, {"nvram", "(none)"},
   };
   for (const Want &w : wants) {
      EXPECT_EQ(get(w.name), w.value) << w.name;
   }
   Dictionary_Destroy(out);
   /* The roaming entries stay outside the encrypted part. */
   std::string text = TestSupport_ReadFile(clone);
   EXPECT_NE(text.find("roamingVM.enabled = \"FALSE\""), std::string::npos) << text;
   EXPECT_NE(text.find("roamingVM.useBackgroundSync = \"FALSE\""), std::string::npos);
   EXPECT_EQ(text.find("uuid.action"), std::string::npos);

   /* A server-managed template keeps its identity; an NVRAM file in the clone is kept. */
   ASSERT_TRUE(TestSupport_WriteFile(packageDir_ + "/desk.nvram", "nv"));
   out = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadAndUnlock(out, clone.c_str(), nullptr, cloneKeys, 0));
   Dictionary_SetStringF(out, "desk.nvram", "nvram");
   ASSERT_TRUE(Dictionary_Write(out, clone.c_str()));
   Dictionary_Destroy(out);
   ASSERT_EQ(PolicyPatchPackagedVMConfigFile(config_.c_str(), clone.c_str(), cloneKeys, false, true,
                                             false),
             0);
   out = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadAndUnlock(out, clone.c_str(), nullptr, cloneKeys, 0));
   EXPECT_EQ(get("uuid.action"), "keep");
   EXPECT_EQ(get("nvram"), "desk.nvram");
   EXPECT_EQ(get("nvramFileExists"), "TRUE");
   EXPECT_EQ(get("tools.syncTime"), "FALSE");
   Dictionary_Destroy(out);
   KeySafeUserRing_Destroy(cloneKeys);
}

TEST_F(PolicyPackageTest, APreviewIsMarkedPreviewAndFinalized)
{
   ASSERT_TRUE(TestSupport_WriteFile(templateDir_ + "/jexaMaster.dat",
                                     "deployedDiskType = \"FLAT\"\nskipTakingInitialReimage = \"TRUE\"\n"));
   struct Case {
      int kind;
      bool preview;
      bool pocket;
      const char *format;
      bool revert;
   } cases[] = {
      {POLICY_PACKAGE_PREVIEW, true, false, "sparseCompressed", false},
      {POLICY_PACKAGE_POCKET, false, true, "sparseCompressed", false},
      {POLICY_PACKAGE_STANDARD, false, false, "flat", false},
   };
   for (const Case &c : cases) {
      PolicyPackageOptions options = {};
      options.kind = c.kind;
      options.pocketPassword = "pw";
      ASSERT_EQ(PolicyStorePackageTypeInformation(&options, policy_, config_.c_str(), "Desk"), 0);
      EXPECT_EQ(Get("metadata/previewDeployment"), c.preview ? "1" : "0");
      EXPECT_EQ(Get("metadata/policiesFinalized"), c.preview ? "1" : "0");
      EXPECT_EQ(Get("header/support/pocketJexa"), c.pocket ? "1" : "0");
      EXPECT_EQ(Get("metadata/currentAuthentication/hasPocketJexaDeploymentPassword"),
                c.pocket ? "1" : "0");
      EXPECT_EQ(Get("pkgSettings/deployedDiskFormat"), c.format);
      EXPECT_EQ(Get("pkgSettings/revertToInstall"), c.revert ? "1" : "0");
      EXPECT_EQ(Get("header/support/masterName/"), "Desk");
   }
   ASSERT_TRUE(TestSupport_WriteFile(templateDir_ + "/jexaMaster.dat", "deployedDiskType = \"odd\"\n"));
   PolicyPackageOptions standard = {};
   standard.kind = POLICY_PACKAGE_STANDARD;
   ASSERT_EQ(PolicyStorePackageTypeInformation(&standard, policy_, config_.c_str(), "Desk"), 0);
   EXPECT_EQ(Get("pkgSettings/deployedDiskFormat"), "sparseCompressed");
   EXPECT_EQ(Get("pkgSettings/revertToInstall"), "1");
   PolicyPackageOptions bad = {};
   bad.kind = 7;
   EXPECT_EQ(PolicyStorePackageTypeInformation(&bad, policy_, config_.c_str(), "Desk"),
             POLICY_INVALID_ARGS);
}

}  // namespace
