/*
 * policyFile_test.cpp --
 *
 *    Tests of the policy file against the dictionary reader: the entries a
 *    clear file holds (dotted subtree paths, without signatures, the
 *    customization's credentials and, for a server-managed state, the
 *    resolved values), the obfuscated form that opens only with the key
 *    beside it, a state without master identifier that leaves the file as
 *    it was, reading it back, the update file names and the validation of
 *    the component files' protection.
 */
#include "policy/policyTestUtil.h"
#include "policy/policyInt.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "dict/policyPath.h"
#include "keyLocator/keySafeUserRing.h"

namespace {

class PolicyFileTest : public PolicyTest {
protected:
   void SetUp() override
   {
      PolicyTest::SetUp();
      ASSERT_EQ(Policy_CreateState(ctx_, kBase, nullptr, &state_), 0);
      vmDir_ = root_.path("vm");
      ASSERT_EQ(mkdir(vmDir_.c_str(), 0700), 0);
      file_ = vmDir_ + "/vm.pqpl";
      Set("header/support/mvmtid", "master-1");
      Set("metadata/needsRuntimeCryptoSetup", "0");
      Set("pkgSettings/pkgCrypto", "clear");
      Set("pkgSettings/runtimeCrypto", "clear");
      Set("policySet/updateFrequency", "30");
      Set("metadata/imgCustData/domainJoinData/DJCredential/username", "joiner");
      Set("metadata/imgCustData/domainJoinData/DJCredential/password", "join-pw");
      Set("metadata/imgCustData/adminPassword", "admin-pw");
      Set("metadata/imgCustData/resolvedComputerName", "pc-7");
      Set("resourceSignatures/sig/#0/bsPath", "auth.sh");
      Set("resourceSignatures/sig/#0/filehash", "AAAA");
   }
   void TearDown() override
   {
      Policy_DestroyState(state_);
      PolicyPath_Reset();
      PolicyTest::TearDown();
   }
   PolicyState *state_ = nullptr;
   std::string vmDir_;
   std::string file_;
};

TEST_F(PolicyFileTest, AClearFileHoldsTheSubtreeWithoutItsSecrets)
{
   for (bool server : {false, true}) {
      SCOPED_TRACE(server);
      state_->usesServer = server;
      ASSERT_EQ(PolicyWriteSubtreeFile(state_, file_.c_str(), nullptr), 0);
      std::string text = TestSupport_ReadFile(file_);
      Dictionary *dict = Dictionary_Create();
      ASSERT_TRUE(Dictionary_Load(dict, file_.c_str(), 0));
      EXPECT_FALSE(Dictionary_IsEncrypted(dict));
      char *master = Dictionary_GetStringFmt(dict, nullptr, "header.support.mvmtid");
      EXPECT_STREQ(master, "master-1");
      free(master);
      EXPECT_EQ(Dictionary_GetLongF(dict, 0, "policySet.updateFrequency"), 30);
      for (const char *secret : {"joiner", "join-pw", "admin-pw", "AAAA", "resourceSignatures"}) {
         EXPECT_EQ(text.find(secret), std::string::npos) << secret;
      }
      EXPECT_EQ(text.find("pc-7") != std::string::npos, !server);
      Dictionary_Destroy(dict);
      ASSERT_EQ(unlink(file_.c_str()), 0);
   }
}

TEST_F(PolicyFileTest, AnObfuscatedFileOpensOnlyWithTheKeyBesideIt)
{
   for (const char *level : {"partial", "encrypted"}) {
      SCOPED_TRACE(level);
      Set("pkgSettings/runtimeCrypto", level);
      KeySafeUserRing *ring = PolicyTest_MakeKeyRing(file_);
      ASSERT_NE(ring, nullptr);
      ASSERT_EQ(PolicyWriteSubtreeFile(state_, file_.c_str(), ring), 0);
      Dictionary *dict = Dictionary_Create();
      ASSERT_TRUE(Dictionary_Load(dict, file_.c_str(), 0));
      EXPECT_TRUE(Dictionary_IsEncrypted(dict));
      EXPECT_TRUE(Dictionary_HasEntry(dict, "encryption.keySafe"));
      EXPECT_TRUE(Dictionary_HasEntry(dict, "encryption.data"));
      Dictionary_Destroy(dict);
      EXPECT_EQ(TestSupport_ReadFile(file_).find("master-1"), std::string::npos);

      KeySafeUserRing *other = PolicyTest_MakeKeyRing(root_.path("other.pqpl"));
      dict = Dictionary_Create();
      EXPECT_FALSE(Dictionary_LoadAndUnlock(dict, file_.c_str(), nullptr, other, 0));
      Dictionary_Destroy(dict);
      dict = Dictionary_Create();
      ASSERT_TRUE(Dictionary_LoadAndUnlock(dict, file_.c_str(), nullptr, ring, 0));
      char *master = Dictionary_GetStringFmt(dict, nullptr, "header.support.mvmtid");
      EXPECT_STREQ(master, "master-1");
      free(master);
      Dictionary_Destroy(dict);
      KeySafeUserRing_Destroy(other);
      KeySafeUserRing_Destroy(ring);
      ASSERT_EQ(unlink(file_.c_str()), 0);
   }
}

TEST_F(PolicyFileTest, AStateWithoutMasterIdentifierLeavesTheFileAsItWas)
{
   const std::string before = "header.support.mvmtid = \"old\"\nkeep = \"1\"\n";
   ASSERT_TRUE(TestSupport_WriteFile(file_, before));
   Set("header/support/mvmtid", "");
   LogCapture log;
   EXPECT_EQ(PolicyWriteSubtreeFile(state_, file_.c_str(), nullptr), 16);
   EXPECT_EQ(TestSupport_ReadFile(file_), before);
   EXPECT_TRUE(log.Has("Policy file will not be updated."));
   /* A managed-VDI instance is written all the same. */
   Set("header/support/tarpoJexa", "1");
   EXPECT_EQ(PolicyWriteSubtreeFile(state_, file_.c_str(), nullptr), 0);
   EXPECT_NE(TestSupport_ReadFile(file_), before);
}

TEST_F(PolicyFileTest, AFileReadsBackIntoTheSubtree)
{
   ASSERT_TRUE(TestSupport_WriteFile(vmDir_ + "/vm.qor", "config.version = \"8\"\n"));
   ASSERT_EQ(PolicyWriteSubtreeFile(state_, file_.c_str(), nullptr), 0);
   ASSERT_TRUE(PolicyPath_Init((vmDir_ + "/vm.qor").c_str()));
   Set("policySet/updateFrequency", "99");
   ASSERT_EQ(Policy_ReadPolicyFile(state_, file_.c_str(), nullptr, nullptr), 1);   /* no jexa.sig */
   EXPECT_EQ(Get("policySet/updateFrequency"), "30");
   EXPECT_EQ(Get("header/support/mvmtid"), "master-1");
   EXPECT_EQ(Get("resourceSignatures/sig/#0/bsPath"), "");   /* replaced by the file's */

   /* With its signature file. */
   ASSERT_EQ(mkdir((vmDir_ + "/Jexa Resources").c_str(), 0700), 0);
   ASSERT_TRUE(TestSupport_WriteFile(vmDir_ + "/Jexa Resources/jexa.sig",
                                     "sig.e1.bsPath = \"a.sh\"\nsig.e1.filehash = \"BBBB\"\n"));
   ASSERT_EQ(Policy_ReadPolicyFile(state_, file_.c_str(), nullptr, nullptr), 0);
   EXPECT_EQ(Get("resourceSignatures/sig/#e1/filehash"), "BBBB");

   /* Saved through the cached paths. */
   KeySafeUserRing *ring = PolicyTest_MakeKeyRing(file_);
   KeySafeUserRing_Destroy(ring);
   Set("policySet/updateFrequency", "45");
   ASSERT_EQ(Policy_SavePolicyFile(state_), 0);
   Dictionary *dict = Dictionary_Create();
   ASSERT_TRUE(Dictionary_Load(dict, file_.c_str(), 0));
   EXPECT_EQ(Dictionary_GetLongF(dict, 0, "policySet.updateFrequency"), 45);
   Dictionary_Destroy(dict);
}

TEST_F(PolicyFileTest, UpdateFileNamesNeedAnExtension)
{
   char *update = nullptr;
   char *legacy = nullptr;
   ASSERT_TRUE(PolicyGetUpdateFileNames("/a/vm.pqpl", &update, &legacy));
   EXPECT_STREQ(update, "/a/vm-update.pqpl");
   EXPECT_STREQ(legacy, "/a/vm-legacy.pqpl");
   free(update);
   free(legacy);
   EXPECT_FALSE(PolicyGetUpdateFileNames("/a/vm", &update, nullptr));
}

TEST_F(PolicyFileTest, ComponentFilesAreValidatedAgainstTheirLevel)
{
   ASSERT_TRUE(TestSupport_WriteFile(vmDir_ + "/vm.qor", "config.version = \"8\"\n"));
   ASSERT_EQ(PolicyWriteSubtreeFile(state_, file_.c_str(), nullptr), 0);
   ASSERT_TRUE(PolicyPath_Init((vmDir_ + "/vm.qor").c_str()));
   KeySafeUserRing *ring = PolicyTest_MakeKeyRing(file_);
   ASSERT_NE(ring, nullptr);
   struct {
      bool obfuscated;
      int level;
      int result;
   } cases[] = {
      {false, 0, 0}, {false, 2, 9}, {false, 1, 9}, {true, 0, 9}, {true, 2, 0}, {true, 1, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.obfuscated) + " " + std::to_string(c.level));
      ASSERT_EQ(PolicyEncryptComponentToLevel(c.obfuscated ? 2 : 0, ring, file_.c_str()), 0);
      EXPECT_EQ(PolicyValidateMVMComponentFileEncryption(POLICY_COMPONENT_POLICY, c.level),
                c.result);
   }
   /* Brought to the on-disk level of the state (clear here). */
   ASSERT_EQ(PolicySetComponentEncryptionForRuntime(state_, POLICY_COMPONENT_POLICY), 0);
   EXPECT_EQ(PolicyValidateMVMComponentFileEncryption(POLICY_COMPONENT_POLICY, 0), 0);
   KeySafeUserRing_Destroy(ring);

   EXPECT_EQ(PolicyValidateMVMConfigFileEncryption((vmDir_ + "/vm.qor").c_str(), nullptr, 0), 0);
   EXPECT_EQ(PolicyValidateMVMConfigFileEncryption((vmDir_ + "/vm.qor").c_str(), nullptr, 2), 15);
}

TEST_F(PolicyFileTest, ManagedVdiConfigurationMustBeEncryptedUnderTheRing)
{
   const std::string cfg = vmDir_ + "/vdi.qor";
   KeySafeUserRing *ring = PolicyTest_MakeKeyRing(vmDir_ + "/ring.dat");
   KeySafeUserRing *other = PolicyTest_MakeKeyRing(vmDir_ + "/other.dat");
   ASSERT_NE(ring, nullptr);
   ASSERT_NE(other, nullptr);
   ASSERT_TRUE(TestSupport_WriteFile(cfg, "config.version = \"8\"\n"));
   struct {
      const char *path;
      KeySafeUserRing *keys;
      int result;
      const char *log;
   } clear[] = {
      {nullptr, ring, 15, "invalid arguments to function"},
      {cfg.c_str(), nullptr, 15, "invalid arguments to function"},
      {"/nonexistent/vdi.qor", ring, 17, "could not load config file '/nonexistent/vdi.qor'"},
      {cfg.c_str(), ring, 17, "is not encrypted"},
   };
   for (const auto &c : clear) {
      LogCapture log;
      EXPECT_EQ(PolicyValidateTarpoConfigFileEncryption(c.path, c.keys), c.result) << c.log;
      EXPECT_TRUE(log.Has(c.log)) << c.log;
   }
   ASSERT_EQ(PolicyEncryptComponentToLevel(2, ring, cfg.c_str()), 0);
   EXPECT_EQ(PolicyValidateTarpoConfigFileEncryption(cfg.c_str(), ring), 0);
   LogCapture log;
   EXPECT_EQ(PolicyValidateTarpoConfigFileEncryption(cfg.c_str(), other), 9);
   EXPECT_TRUE(log.Has("could not unlock config file"));
   KeySafeUserRing_Destroy(ring);
   KeySafeUserRing_Destroy(other);
}

}  // namespace
