/*
 * policyPath_test.cpp --
 *
 *    Tests of managed-VM policy paths: a machine is managed only with a
 *    policy file beside its configuration, unless that says "false"; the
 *    cache after priming; settings read from an encrypted policy file
 *    through the obfuscation key file beside it.
 */
#include "dict/policyPath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "keyLocator/keySafeUserRing.h"
#include "testsupport/tempRoot.h"
#include "user/msg.h"

namespace {

class PolicyPathTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Msg_Reset(false);
      cfg_ = root_.path("vm.cfg");
      policy_ = root_.path("vm.pqpl");
   }
   void TearDown() override
   {
      PolicyPath_Reset();
      Msg_Reset(false);
   }
   TempRoot root_;
   std::string cfg_;
   std::string policy_;
};

TEST_F(PolicyPathTest, ManagedOnlyWithAPolicyFileUnlessItSaysFalse)
{
   ASSERT_TRUE(TestSupport_WriteFile(cfg_, "policy.vm.managedVM = \"TRUE\"\n"));
   EXPECT_FALSE(PolicyPath_IsManagedVMFile(cfg_.c_str()));
   ASSERT_TRUE(TestSupport_WriteFile(policy_, "x = \"1\"\n"));
   EXPECT_TRUE(PolicyPath_IsManagedVMFile(cfg_.c_str()));
   ASSERT_TRUE(TestSupport_WriteFile(cfg_, "memsize = \"4\"\n"));
   EXPECT_TRUE(PolicyPath_IsManagedVMFile(cfg_.c_str()));
   ASSERT_TRUE(TestSupport_WriteFile(cfg_, "policy.vm.managedVM = \"false\"\n"));
   EXPECT_FALSE(PolicyPath_IsManagedVMFile(cfg_.c_str()));
   EXPECT_FALSE(PolicyPath_IsManagedVMFile(root_.path("absent.cfg").c_str()));
}

TEST_F(PolicyPathTest, CacheAfterPriming)
{
   ASSERT_TRUE(TestSupport_WriteFile(cfg_, "policy.vm.managedVM = \"FALSE\"\n"));
   ASSERT_TRUE(TestSupport_WriteFile(policy_, "x = \"1\"\n"));
   EXPECT_FALSE(PolicyPath_IsManagedVM(nullptr));
   ASSERT_TRUE(PolicyPath_Init(cfg_.c_str()));
   EXPECT_FALSE(PolicyPath_IsManagedVM(nullptr));
   char *p;
   EXPECT_FALSE(PolicyPath_Get(POLICYPATH_POLICY_DIR, &p));
   ASSERT_TRUE(PolicyPath_Get(POLICYPATH_CONFIG, &p));
   free(p);
   ASSERT_TRUE(PolicyPath_Get(POLICYPATH_POLICY_FILE, &p));
   EXPECT_EQ(std::string(p), root_.path("vm.pqpl"));
   free(p);

   ASSERT_TRUE(TestSupport_WriteFile(cfg_, "a = \"1\"\n"));
   ASSERT_TRUE(PolicyPath_Init(cfg_.c_str()));
   EXPECT_TRUE(PolicyPath_IsManagedVM(nullptr));
   ASSERT_TRUE(PolicyPath_Get(POLICYPATH_POLICY_DIR, &p));
   std::string dir = p;
   free(p);
   EXPECT_EQ(dir.back(), '/');
   ASSERT_TRUE(PolicyPath_Get(POLICYPATH_RESOURCE_DIR, &p));
   EXPECT_EQ(std::string(p), dir + "resources/");
   free(p);
   PolicyPath_SetResourceRoot(7);
   ASSERT_TRUE(PolicyPath_Get(POLICYPATH_RESOURCE_ICON_DIR, &p));
   EXPECT_STREQ(p, "7\\resources\\icons\\");
   free(p);
   EXPECT_FALSE(PolicyPath_Get(9, &p));
}

TEST_F(PolicyPathTest, SettingsComeFromTheEncryptedPolicyFile)
{
   ASSERT_TRUE(TestSupport_WriteFile(cfg_, "displayName = \"vm\"\n"));
   CryptoKey *key;
   ASSERT_TRUE(ObfuscationKey_Generate(&key));
   ASSERT_TRUE(ObfuscationKeyFile_Write(policy_.c_str(), key));
   CryptoKey_Release(key);
   KeySafeUserRing *ring;
   ASSERT_TRUE(KeySafeUserRing_CreateObfuscation(policy_.c_str(), &ring));
   Dictionary *d = Dictionary_Create();
   Dictionary_SetBoolF(d, true, "policy.usb.allowed");
   Dictionary_SetStringF(d, "Kiosk", "policy.title");
   ASSERT_TRUE(Dictionary_Rekey(d, ring));
   ASSERT_TRUE(Dictionary_Write(d, policy_.c_str()));
   Dictionary_Destroy(d);
   KeySafeUserRing_Destroy(ring);
   EXPECT_EQ(TestSupport_ReadFile(policy_).find("Kiosk"), std::string::npos);

   bool allowed = false;
   ASSERT_TRUE(PolicyPath_ReadSetting(cfg_.c_str(), "policy.usb.allowed", &allowed,
                                      POLICYPATH_SETTING_BOOL));
   EXPECT_TRUE(allowed);
   ASSERT_TRUE(PolicyPath_Init(cfg_.c_str()));
   char *title = nullptr;
   ASSERT_TRUE(PolicyPath_ReadSetting(nullptr, "policy.title", &title,
                                      POLICYPATH_SETTING_STRING));
   EXPECT_STREQ(title, "Kiosk");
   free(title);

   /* Without the key file the policy cannot be read. */
   ASSERT_TRUE(ObfuscationKeyFile_Delete(policy_.c_str()));
   EXPECT_FALSE(PolicyPath_ReadSetting(nullptr, "policy.title", &title,
                                       POLICYPATH_SETTING_STRING));
}

}  // namespace
