/*
 * policyPackageMvm_test.cpp --
 *
 *    Whole packagings of a real template (configuration, NVRAM, a sparse
 *    disk, policy file, obfuscation key, resources) into temporary package
 *    directories: a standalone password template at the clear level, a
 *    server-managed encrypted one with the server's certificate, a pocket
 *    deployment whose keys open with its password alone, and a preview.
 *    Each package is read back: the clone's configuration, "jexa.sig"
 *    against sha1sum, the packaged policy files and key file, the space
 *    reserved, and the disk library's sparse extent size afterwards.
 */
#include "policy/policyMvmTestUtil.h"
#include "policy/policyInt.h"

#include "keyLocator/keySafe.h"

namespace {

class PolicyPackageMvmTest : public PolicyMvmTest {
protected:
   void SetUp() override
   {
      PolicyMvmTest::SetUp();
      package_ = root_.path("pkg");
      ASSERT_TRUE(TestSupport_WriteFile(dir_ + "/jexaMaster.dat", "creatorID = \"c\"\n"));
      Dictionary *cfg = Dictionary_Create();
      ASSERT_TRUE(Dictionary_Load(cfg, config_.c_str(), 0));
      const char *entries[][2] = {
         {"displayName", "Desk"},
         {"policy.vm.mvmtid", "master-7"},
         {"policy.vm.managedVMTemplate", "TRUE"},
         {"ethernet0.present", "TRUE"},
         {"ethernet0.addressType", "generated"},
         {"ethernet0.address", "00:0c:29:00:00:01"},
         {"ethernet1.present", "TRUE"},
         {"ethernet1.addressType", "Static"},
         {"ethernet1.address", "00:50:56:00:00:02"},
         {"ethernet10.present", "TRUE"},
         {"ethernet10.address", "00:0c:29:00:00:05"},
      };
      for (const auto &e : entries) {
         Dictionary_SetStringF(cfg, e[1], "%s", e[0]);
      }
      ASSERT_TRUE(Dictionary_Write(cfg, config_.c_str()));
      Dictionary_Destroy(cfg);
      ASSERT_EQ(mkdir((resources_ + "/scripts").c_str(), 0700), 0);
      ASSERT_TRUE(TestSupport_WriteFile(resources_ + "/logo.png", std::string(5000, 'p')));
      ASSERT_TRUE(TestSupport_WriteFile(resources_ + "/scripts/auth.cmd", "echo hi\r\n"));
      savedExtent_ = DiskLib_Options()->twoGBSparseExtentSize;
   }
   void TearDown() override
   {
      DiskLib_Options()->twoGBSparseExtentSize = savedExtent_;
      PolicyMvmTest::TearDown();
   }

   /* The state made again, so that it reads property 16 as it stands now. */
   void Recreate()
   {
      Policy_DestroyState(policy_);
      policy_ = nullptr;
      ASSERT_EQ(Policy_CreateState(ctx_, kBase, nullptr, &policy_), 0);
   }

   int Package(const PolicyPackageOptions &options, const std::string &dir)
   {
      free(id_);
      PolicyWipeFree(key_);
      free(message_);
      id_ = key_ = message_ = nullptr;
      reserve_ = 77;
      LogCapture log;
      int result = Policy_PackageResourcesAndMVM(policy_, config_.c_str(), dir.c_str(), &options,
                                                 PolicyMvmTest_Progress, &progress_, &id_, &key_,
                                                 &reserve_, &message_);
      log_ = log.Text();
      return result;
   }

   /* A dictionary file opened with keys (NULL: clear); empty text when it does not open. */
   static std::string Entry(const std::string &path, KeySafeUserRing *keys, const char *name,
                            bool *encrypted = nullptr)
   {
      Dictionary *dict = Dictionary_Create();
      std::string value = "(unopened)";
      if (Dictionary_LoadAndUnlock(dict, path.c_str(), nullptr, keys, 0)) {
         char *v = Dictionary_GetStringFmt(dict, "(none)", "%s", name);
         value = v;
         free(v);
         if (encrypted != nullptr) {
            *encrypted = Dictionary_IsEncrypted(dict);
         }
      }
      Dictionary_Destroy(dict);
      return value;
   }

   /* The exported text of the key in the key file beside path. */
   static std::string KeyFileText(const std::string &path)
   {
      CryptoKey *key = nullptr;
      std::string text = "(none)";
      if (ObfuscationKeyFile_Load(path.c_str(), &key)) {
         char *t = nullptr;
         size_t length = 0;
         if (PolicyExportKey(key, &t, &length) == 0) {
            text.assign(t, length);
            free(t);
         }
         CryptoKey_Release(key);
      }
      return text;
   }

   int64_t Property64(int id)
   {
      int64_t value = -1;
      EXPECT_EQ(Policy_GetProperties(policy_, id, &value, POLICY_PROP_END), 0);
      return value;
   }

   std::string package_;
   char *id_ = nullptr;
   char *key_ = nullptr;
   char *message_ = nullptr;
   uint64_t reserve_ = 0;
   int64_t savedExtent_ = 0;
   std::string log_;            /* what the last packaging logged */

public:
   ~PolicyPackageMvmTest() override
   {
      free(id_);
      PolicyWipeFree(key_);
      free(message_);
   }
};

TEST_F(PolicyPackageMvmTest, AStandalonePasswordTemplateAtTheClearLevelIsPackagedWhole)
{
   Standalone("clear", "password");
   ASSERT_TRUE(TestSupport_WriteFile(dir_ + "/host.pqpl", "host.policy = \"1\"\n"));
   DiskLib_Options()->twoGBSparseExtentSize = 4321;
   PolicyPackageOptions options = {};
   options.kind = POLICY_PACKAGE_STANDARD;
   options.compress = true;
   options.packageHostPolicies = true;
   options.password = "letmein";
   ASSERT_EQ(Package(options, package_), 0) << log_;
   EXPECT_EQ(message_, nullptr);
   EXPECT_EQ(DiskLib_Options()->twoGBSparseExtentSize, 4321);
   ASSERT_NE(id_, nullptr);
   EXPECT_EQ(key_, nullptr);
   EXPECT_EQ((int64_t)reserve_, Property64(101));

   /* The clone: in the clear, deployed as a managed machine with a new identity. */
   std::string clone = package_ + "/vm.qor";
   struct Want {
      const char *name;
      const char *value;
   } wants[] = {
      {"policy.vm.mvmtid", "master-7"},     {"policy.vm.managedVM", "TRUE"},
      {"policy.vm.managedVMTemplate", "FALSE"}, {"uuid.action", "create"},
      {"ethernet0.address", "(none)"},      {"ethernet1.address", "00:50:56:00:00:02"},
      {"ethernet1.addressType", "Static"},  {"ethernet10.address", "00:0c:29:00:00:05"},
      {"displayName", "Desk"},
   };
   for (const Want &w : wants) {
      EXPECT_EQ(Entry(clone, nullptr, w.name), w.value) << w.name;
   }
   EXPECT_EQ(TestSupport_ReadFile(clone).find("roamingVM"), std::string::npos);

   /* The resources and their signatures, clear at the clear level. */
   std::string copy = package_ + "/Jexa Resources";
   EXPECT_EQ(TestSupport_ReadFile(copy + "/scripts/auth.cmd"), "echo hi\r\n");
   EXPECT_EQ(PolicyTest_SignatureRows(copy + "/jexa.sig", nullptr),
             PolicyTest_ExpectedSignatureRows(resources_,
                                              {"jexa.sig", "logo.png", "scripts/auth.cmd"}));

   /* The policy file names the new package and holds the password's clear challenge. */
   std::string packaged = package_ + "/vm.pqpl";
   bool encrypted = true;
   EXPECT_EQ(Entry(packaged, nullptr, "metadata.packageid", &encrypted), id_);
   EXPECT_FALSE(encrypted);
   EXPECT_EQ(Entry(packaged, nullptr, "header.policyServer.certHash"), "(none)");
   std::string challenge = Entry(packaged, nullptr, "metadata.goofyCryptoSupport.authWithNoEnc");
   KeySafeUserRing *right = VMEncryptorTest_PasswordRing("letmein");
   KeySafeUserRing *wrong = VMEncryptorTest_PasswordRing("other");
   EXPECT_EQ(PolicyCheckClearCryptoAuthNoState(challenge.c_str(), right), 0);
   EXPECT_NE(PolicyCheckClearCryptoAuthNoState(challenge.c_str(), wrong), 0);
   KeySafeUserRing_Destroy(right);
   KeySafeUserRing_Destroy(wrong);

   /* The host policy file is always obfuscated; the key file is the template's key. */
   EXPECT_EQ(Entry(package_ + "/host.pqpl", obfuscation_, "host.policy", &encrypted), "1");
   EXPECT_TRUE(encrypted);
   EXPECT_EQ(Entry(package_ + "/host.pqpl", nullptr, "host.policy"), "(unopened)");
   EXPECT_EQ(KeyFileText(clone), KeyFileText(config_));

   /* A second package gets another id. */
   std::string first = id_;
   ASSERT_EQ(Package(options, root_.path("pkg2")), 0);
   EXPECT_NE(first, id_);
   EXPECT_EQ(Entry(root_.path("pkg2") + "/vm.pqpl", nullptr, "metadata.packageid"), id_);

   /* A preview reserves nothing and is marked preview and finalized. */
   PolicyPackageOptions preview = {};
   preview.kind = POLICY_PACKAGE_PREVIEW;
   preview.password = "letmein";
   ASSERT_EQ(Package(preview, root_.path("preview")), 0);
   EXPECT_EQ(reserve_, 0u);
   EXPECT_EQ(Property64(101), 0);
   EXPECT_EQ(Get("metadata/previewDeployment"), "1");
   EXPECT_EQ(Get("metadata/policiesFinalized"), "1");
}

TEST_F(PolicyPackageMvmTest, FailuresRestoreTheExtentSizeAndGiveTheirMessages)
{
   Standalone("clear", "password");
   DiskLib_Options()->twoGBSparseExtentSize = 4321;
   PolicyPackageOptions options = {};
   options.kind = POLICY_PACKAGE_STANDARD;
   options.mediaSize = 1000;
   options.password = "pw";
   EXPECT_EQ(Package(options, package_), POLICY_INVALID_ARGS);
   EXPECT_STREQ(message_, "Specified media size is too small.");
   EXPECT_EQ(DiskLib_Options()->twoGBSparseExtentSize, 4321);

   /* No password for password activation: nothing is cloned. */
   options.mediaSize = 0;
   options.password = nullptr;
   EXPECT_EQ(Package(options, package_), POLICY_BAD_VALUE);
   EXPECT_NE(std::string(message_).find("An internal error was encountered while packaging."),
             std::string::npos);
   EXPECT_EQ(DiskLib_Options()->twoGBSparseExtentSize, 4321);
   EXPECT_FALSE(PolicyTest_Exists(package_ + "/vm.qor"));
}

TEST_F(PolicyPackageMvmTest, AServerManagedEncryptedTemplateGetsAProtectionKey)
{
   Standalone("encrypted", "none");
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_USE_SERVER, 1, POLICY_PROP_SERVER_SECURE, 1,
                                  POLICY_PROP_SERVER_HOST, "jexa.example", POLICY_PROP_END),
             0);
   Recreate();
   ASSERT_TRUE(TestSupport_WriteFile(resources_ + "/jexa.crt", "-----CERT-----\n"));
   PolicyPackageOptions options = {};
   options.kind = POLICY_PACKAGE_STANDARD;
   ASSERT_EQ(Package(options, package_), 0) << log_;
   ASSERT_NE(key_, nullptr);

   /* The clone opens with the exported protection key only. */
   CryptoKey *key = nullptr;
   ASSERT_EQ(PolicyImportKey(key_, strlen(key_), &key), 0);
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddKey(ring, key), 0);
   CryptoKey_Release(key);
   std::string clone = package_ + "/vm.qor";
   bool encrypted = false;
   EXPECT_EQ(Entry(clone, ring, "uuid.action", &encrypted), "keep");
   EXPECT_TRUE(encrypted);
   EXPECT_EQ(Entry(clone, nullptr, "uuid.action"), "(unopened)");
   KeySafeUserRing_Destroy(ring);

   /* The policy file and the signatures are under the template's obfuscation key. */
   std::string packaged = package_ + "/vm.pqpl";
   std::string hash = TestSupport_RunCommand("sha1sum '" + resources_ +
                                             "/jexa.crt' | cut -c1-40 | xxd -r -p | base64 -w0");
   EXPECT_EQ(Entry(packaged, obfuscation_, "header.policyServer.certHash", &encrypted), hash);
   EXPECT_TRUE(encrypted);
   EXPECT_EQ(Entry(packaged, obfuscation_, "policySet.policyServer.hostname"), "jexa.example");
   EXPECT_EQ(Entry(packaged, obfuscation_, "metadata.packageid"), id_);
   EXPECT_EQ(PolicyTest_SignatureRows(package_ + "/Jexa Resources/jexa.sig", obfuscation_),
             PolicyTest_ExpectedSignatureRows(
                resources_, {"jexa.crt", "jexa.sig", "logo.png", "scripts/auth.cmd"}));
   EXPECT_EQ(PolicyTest_SignatureRows(package_ + "/Jexa Resources/jexa.sig", nullptr), "");
}

TEST_F(PolicyPackageMvmTest, APocketDeploymentOpensWithItsPasswordAlone)
{
   Standalone("encrypted", "none");
   PolicyPackageOptions options = {};
   options.kind = POLICY_PACKAGE_POCKET;
   options.pocketPassword = "pocket-pw";
   options.compressPocket = false;
   ASSERT_EQ(Package(options, package_), 0) << log_;
   EXPECT_EQ(reserve_, 0u);
   EXPECT_GT(Property64(101), 0);
   EXPECT_EQ(Get("header/support/pocketJexa"), "1");

   KeySafeUserRing *pocket = nullptr;
   ASSERT_EQ(PolicyGetPocketJexaPasswordRing("pocket-pw", &pocket), 0);
   std::string clone = package_ + "/vm.qor";
   EXPECT_EQ(Entry(clone, pocket, "policy.vm.managedVM"), "TRUE");
   /* The roaming entries are readable before the configuration is opened. */
   std::string text = TestSupport_ReadFile(clone);
   EXPECT_NE(text.find("roamingVM.enabled = \"TRUE\""), std::string::npos) << text;
   EXPECT_NE(text.find("roamingVM.useBackgroundSync = \"TRUE\""), std::string::npos);

   /* The deploy safe holds the protection keys under the pocket password. */
   std::string safe = Entry(package_ + "/vm.pqpl", obfuscation_,
                            "metadata.goofyCryptoSupport.pocketJexaDeploySafe");
   KeySafe *ks = nullptr;
   ASSERT_EQ(KeySafe_Import(safe.c_str(), safe.size(), &ks), 0) << safe;
   ASSERT_EQ(KeySafe_Unlock(nullptr, ks, pocket), 0);
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   ASSERT_EQ(KeySafe_GetContents(ks, &bytes, &length), 0);
   KeySafeUserRing *inside = nullptr;
   ASSERT_EQ(KeySafeUserRing_Import(reinterpret_cast<const char *>(bytes), length, &inside), 0);
   EXPECT_EQ(KeySafeUserRing_GetCount(inside), 1);
   KeySafeUserRing_Destroy(inside);
   KeySafe_Destroy(ks);
   KeySafeUserRing_Destroy(pocket);
   KeySafeUserRing *other = nullptr;
   ASSERT_EQ(PolicyGetPocketJexaPasswordRing("wrong", &other), 0);
   ASSERT_EQ(KeySafe_Import(safe.c_str(), safe.size(), &ks), 0);
   EXPECT_NE(KeySafe_Unlock(nullptr, ks, other), 0);
   KeySafe_Destroy(ks);
   KeySafeUserRing_Destroy(other);
}

TEST_F(PolicyPackageMvmTest, APocketRingWithoutPasswordUsesTheFixedSetting)
{
   char *fixed = Policy_GetPocketJexaObfuscationPassword();
   ASSERT_NE(fixed, nullptr);
   EXPECT_EQ(strlen(fixed), 11u);
   EXPECT_EQ(strspn(fixed, "abcdefghijklmnopqrstuvwxyz"), 11u);
   KeySafeUserRing *byName = VMEncryptorTest_PasswordRing(fixed);
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(PolicyGetPocketJexaPasswordRing(nullptr, &ring), 0);
   char *challenge = Policy_GetExportedTrivialKeySafeForRing(ring);
   ASSERT_NE(challenge, nullptr);
   EXPECT_EQ(PolicyCheckClearCryptoAuthNoState(challenge, byName), 0);
   free(challenge);
   free(fixed);
   KeySafeUserRing_Destroy(ring);
   KeySafeUserRing_Destroy(byName);
}

}  // namespace
