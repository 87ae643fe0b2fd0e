/*
 * policyInit_test.cpp --
 *
 *    Initialization and policy updates of managed machines in temporary
 *    machine directories: the update file's protection and version, an
 *    update that changes the authentication (deferred, its resources kept),
 *    a server update that names a secure server without its certificate,
 *    and a deferred update whose re-key fails (the resources directories
 *    and the authentication in force stay as they were) or succeeds.
 */
#include "policy/policyMvmTestUtil.h"
#include "policy/policyInt.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "user/msg.h"

namespace {

// Adds to the base fixture the steps these tests share: writing an update file, running the
// initialization, and reading back what it left in memory and on disk. The helpers look at
// policy_, dir_ and the keys only when called, so a test may run TearDown and SetUp in its middle
// and go on with a new machine.
class PolicyInitTest : public PolicyMvmTest {
protected:
   std::string UpdateFile() const { return dir_ + "/vm-update.pqpl"; }

   /* The update file with the entries of text, encrypted with the obfuscation key unless clear. */
   void WriteUpdate(const std::string &text, bool clear = false)
   {
      // A failed ASSERT returns from this helper only, which gtest allows because the helper
      // returns void; the calling test then goes on and fails at its own checks.
      Dictionary *dict = Dictionary_Create();
      ASSERT_TRUE(Dictionary_LoadFromBuffer(dict, text.c_str(), 0, false));
      if (!clear) {
         ASSERT_TRUE(Dictionary_Rekey(dict, obfuscation_));
      }
      ASSERT_TRUE(Dictionary_Write(dict, UpdateFile().c_str()));
      Dictionary_Destroy(dict);
   }

   // Returns the result code unjudged, since some tests expect a refusal. *message is overwritten
   // on each call, so one string can serve several runs.
   int Init(std::string *message)
   {
      char *text = nullptr;
      int rc = Policy_InitPolicies(policy_, nullptr, policyFile_.c_str(), ring_, obfuscation_,
                                   &text);
      *message = Message(&text);
      return rc;
   }

   int32_t Version()
   {
      // Starts at 0, a version that no test expects, so a read that leaves it untouched cannot
      // pass for a right answer.
      int32_t version = 0;
      EXPECT_EQ(Policy_GetProperties(policy_, POLICY_PROP_HEADER_VERSION, &version,
                                     POLICY_PROP_END),
                0);
      return version;
   }

   /* Every path below the machine directory, relative and sorted (a `find` listing). */
   std::vector<std::string> Listing()
   {
      std::vector<std::string> paths;
      for (const auto &e : std::filesystem::recursive_directory_iterator(dir_)) {
         // Cutting off dir_ keeps the leading slash, so dir_ + "/a/b" is listed as "/a/b". Only
         // names are recorded; a test that cares about contents must read the files as well.
         paths.push_back(e.path().string().substr(dir_.size()));
      }
      // The iterator promises no order, so without the sort two listings of an unchanged tree
      // could differ.
      std::sort(paths.begin(), paths.end());
      return paths;
   }

   /* The policy file's entries as clear text. */
   std::string PolicyEntries()
   {
      // A file that cannot be loaded or unlocked gives an empty string, in which a search for an
      // entry finds nothing.
      Dictionary *dict = Dictionary_Create();
      std::string text;
      if (Dictionary_LoadAndUnlock(dict, policyFile_.c_str(), nullptr, obfuscation_, 0)) {
         char *buffer = nullptr;
         size_t length = 0;
         if (Dictionary_WriteToBuffer(dict, false, &buffer, &length)) {
            text = buffer;
         }
         free(buffer);
      }
      Dictionary_Destroy(dict);
      return text;
   }
};


TEST_F(PolicyInitTest, AnUnencryptedUpdateIsRefusedAsTampered)
{
   Standalone("clear", "password");
   // Being in the clear is what is wrong with this update: version "4" is one that the
   // initialization accepts in the next test.
   WriteUpdate("version = \"4\"\nauthentication.auth = \"none\"\n", true);
   std::string message;
   EXPECT_EQ(Init(&message), 16);
   char *product = Policy_GetProductMsgName();
   char *admin = Policy_GetAdminMsgName();
   EXPECT_EQ(message, PolicyMvmTest_Localized("@&!*@*@(msg.policy.updateUnencrypted)There is a policy update "
                                "for this %s but it appears to have been tampered with. Consult "
                                "your %s administrator.",
                                product, admin));
   free(product);
   free(admin);
   // A refused update is neither deleted nor applied: its file stays, and the authentication is
   // still the one from before.
   EXPECT_TRUE(PolicyTest_Exists(UpdateFile()));
   EXPECT_EQ(Get("policySet/authentication/auth"), "password");
}

TEST_F(PolicyInitTest, TheUpdateVersionIsCheckedAndRaisesTheFormatVersion)
{
   Standalone("clear", "password");
   // An update is taken when its version is 3 or 4 and not below the header's. With header 3 and
   // update "4" the header rises to 4 and changed is true; "3" against header 4 and "5" against
   // header 3 both give 16 and leave the header alone.
   const struct {
      int header;
      const char *update;      /* the update's "version" entry, NULL: none (4) */
      int result;
      int after;
      bool changed;
   } cases[] = {
      {3, "3", 0, 3, false}, {3, "4", 0, 4, true}, {4, nullptr, 0, 4, false},
      {4, "3", 16, 4, false}, {3, "5", 16, 3, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.header) + " " + (c.update ? c.update : "-"));
      // Set again for each row, because an accepted row may have raised the version, as the second
      // one does from 3 to 4.
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_HEADER_VERSION, c.header,
                                     POLICY_PROP_END),
                0);
      Dictionary *update = Dictionary_Create();
      // The row without a version still needs an entry to load, so it gets an unrelated one.
      std::string text = c.update ? std::string("version = \"") + c.update + "\"\n" : "x = \"1\"\n";
      ASSERT_TRUE(Dictionary_LoadFromBuffer(update, text.c_str(), 0, false));
      // Starts as the opposite of the expected value, so the check below passes only if the call
      // really writes the flag.
      bool changed = !c.changed;
      char *message = nullptr;
      EXPECT_EQ(PolicyValidateUpdate(policy_, update, 0, &changed, &message), c.result);
      EXPECT_EQ(Version(), c.after);
      EXPECT_EQ(changed, c.changed);
      // A message must come with a refusal and must be absent on success.
      EXPECT_EQ(message != nullptr, c.result != 0);
      free(message);
      Dictionary_Destroy(update);
   }
   /* Through the initialization: the update's higher version reaches the saved policy. */
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_HEADER_VERSION, 3, POLICY_PROP_END), 0);
   // Saved first so that the policy file also says 3; the 4 found in it at the end can then only
   // come from the update.
   ASSERT_EQ(Policy_SavePolicyFile(policy_), 0);
   WriteUpdate("version = \"4\"\nauthentication.auth = \"password\"\n");
   std::string message;
   EXPECT_EQ(Init(&message), 0) << message;
   EXPECT_EQ(Version(), 4);
   EXPECT_FALSE(PolicyTest_Exists(UpdateFile()));
   // The update calls the entry "version", while the saved policy keeps it under
   // "header.support.version".
   EXPECT_NE(PolicyEntries().find("header.support.version = \"4\""), std::string::npos);
}

TEST_F(PolicyInitTest, ASwitchToScriptAuthenticationIsDeferredWithItsResources)
{
   Standalone("clear", "password");
   std::string update = dir_ + "/Jexa Resources-update";
   ASSERT_EQ(mkdir(update.c_str(), 0700), 0);
   ASSERT_TRUE(TestSupport_WriteFile(update + "/auth.sh", "#!/bin/sh\nprintf new\n"));
   WriteUpdate("version = \"4\"\nauthentication.auth = \"script\"\n");
   std::string message;
   EXPECT_EQ(Init(&message), 0) << message;
   bool pending = false;
   ASSERT_EQ(Policy_GetProperties(policy_, POLICY_PROP_NEEDS_POLICY_UPDATE, &pending,
                                  POLICY_PROP_END),
             0);
   EXPECT_TRUE(pending);
   // The two values differ while the update is pending: the policy set already names the new
   // authentication, and the metadata still names the one in force.
   EXPECT_EQ(Get("policySet/authentication/auth"), "script");
   EXPECT_EQ(Get("metadata/currentAuthentication/auth"), "password");
   EXPECT_TRUE(PolicyTest_Exists(update + "/auth.sh"));
   // Passes when the resources hold no script or one without the new text; the file is read only
   // if it exists.
   EXPECT_FALSE(PolicyTest_Exists(resources_ + "/auth.sh") &&
                TestSupport_ReadFile(resources_ + "/auth.sh").find("new") != std::string::npos);
   EXPECT_FALSE(PolicyTest_Exists(UpdateFile()));

   /* An update that keeps the authentication swaps the directories at once. */
   TearDown();
   // Starts over with a new machine, so the pending update from above cannot influence the second
   // half. The update path is built again because it depends on dir_.
   SetUp();
   Standalone("clear", "password");
   update = dir_ + "/Jexa Resources-update";
   ASSERT_EQ(mkdir(update.c_str(), 0700), 0);
   ASSERT_TRUE(TestSupport_WriteFile(update + "/jexa.sig", "\n"));
   ASSERT_TRUE(TestSupport_WriteFile(update + "/logo.txt", "new logo"));
   WriteUpdate("version = \"4\"\nauthentication.auth = \"password\"\n");
   EXPECT_EQ(Init(&message), 0) << message;
   EXPECT_EQ(TestSupport_ReadFile(resources_ + "/logo.txt"), "new logo");
   EXPECT_FALSE(PolicyTest_Exists(update));
   // The old directory is kept under "-sav" during a swap, so its absence shows that the swap was
   // finished.
   EXPECT_FALSE(PolicyTest_Exists(resources_ + "-sav"));
}

TEST_F(PolicyInitTest, ASecureServerUpdateWithoutItsCertificateChangesNothing)
{
   Standalone("clear", "password");
   // The field records the property as it was when the state was made, so setting the property
   // below would not change it.
   policy_->usesServer = true;
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_USE_SERVER, 1, POLICY_PROP_SERVER_HOST,
                                  "old.example", POLICY_PROP_SERVER_PORT, 443,
                                  POLICY_PROP_SERVER_SECURE, 0, POLICY_PROP_UPDATE_FREQUENCY, 60,
                                  POLICY_PROP_END),
             0);
   ASSERT_EQ(Policy_SavePolicyFile(policy_), 0);
   // The update directory exists but stays empty: the update names a certificate hash and no
   // certificate comes with it.
   ASSERT_EQ(mkdir((dir_ + "/Jexa Resources-update").c_str(), 0700), 0);
   WriteUpdate("version = \"4\"\npolicyServer.useServer = \"TRUE\"\n"
               "policyServer.hostname = \"new.example\"\npolicyServer.port = \"8443\"\n"
               "policyServer.secure = \"TRUE\"\npolicyServer.certHash = \"q83vEjRWeJA=\"\n"
               "updateFrequency = \"60\"\n");
   // Taken before the call, to show that a refusal leaves the file as well as the properties in
   // memory unchanged.
   std::string entries = PolicyEntries();
   char *message = nullptr;
   EXPECT_EQ(PolicyHandleServerUpdate(policy_, ring_, obfuscation_, &message), 17);
   free(message);
   EXPECT_EQ(Get("header/policyServer/hostname"), "old.example");
   EXPECT_EQ(Get("header/policyServer/port"), "443");
   EXPECT_EQ(PolicyEntries(), entries);

   /* Only the interval changed: saved, the server settings kept. */
   WriteUpdate("version = \"4\"\npolicyServer.useServer = \"TRUE\"\nupdateFrequency = \"5\"\n");
   EXPECT_EQ(PolicyHandleServerUpdate(policy_, ring_, obfuscation_, &message), 0);
   EXPECT_NE(PolicyEntries().find("policySet.updateFrequency = \"5\""), std::string::npos);
   EXPECT_EQ(Get("header/policyServer/hostname"), "old.example");

   /* A state that uses a server reading a file that says otherwise does not go on. */
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_USE_SERVER, 0, POLICY_PROP_END), 0);
   ASSERT_EQ(Policy_SavePolicyFile(policy_), 0);
   std::string text;
   EXPECT_EQ(Init(&text), 16);
}

TEST_F(PolicyInitTest, AFailedReKeyKeepsTheResourcesAndTheAuthenticationInForce)
{
   for (bool fail : {true, false}) {
      SCOPED_TRACE(fail ? "re-key fails" : "re-key succeeds");
      // The fixture is already set up when the test body starts, so it is taken down first to give
      // both rounds a new machine.
      TearDown();
      SetUp();
      Standalone("encrypted", "password");
      Encrypt(PasswordKeys("secret"));
      // Puts the machine in the state that a deferred update leaves behind, without running one.
      ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_NEEDS_POLICY_UPDATE, 1,
                                     POLICY_PROP_END),
                0);
      ASSERT_EQ(Policy_SavePolicyFile(policy_), 0);
      std::string update = dir_ + "/Jexa Resources-update";
      ASSERT_EQ(mkdir(update.c_str(), 0700), 0);
      ASSERT_TRUE(TestSupport_WriteFile(update + "/jexa.sig", "\n"));
      ASSERT_TRUE(TestSupport_WriteFile(update + "/logo.txt", "new"));
      ASSERT_TRUE(TestSupport_WriteFile(resources_ + "/logo.txt", "old"));
      // Done before the listing and the entries are recorded, so anything it changes belongs to
      // the state that a failure must preserve.
      ASSERT_EQ(PolicySetComponentEncryptionForRuntime(policy_, POLICY_COMPONENT_SIGNATURES), 0);
      std::vector<std::string> listing = Listing();
      std::string entries = PolicyEntries();
      if (fail) {
         // The only difference in the setup of the two rounds: with a read-only configuration the
         // re-key cannot succeed.
         ASSERT_EQ(chmod(config_.c_str(), 0444), 0);
      }
      PolicyAuthInfo *current = Policy_AuthInfoNewPassword("secret");
      PolicyAuthInfo *fresh = Policy_AuthInfoNewPassword("fresh");
      char *message = nullptr;
      LogCapture log;
      int rc = Policy_UpdateMVM(policy_, config_.c_str(), ring_, current, fresh,
                                PolicyMvmTest_Progress, &progress_, &message);
      std::string text = Message(&message);
      if (fail) {
         EXPECT_EQ(rc, 9) << log.Text();
         EXPECT_FALSE(text.empty());
         // An equal listing means that the update directory is back under its own name and no
         // "-sav" directory remains.
         EXPECT_EQ(Listing(), listing);
         EXPECT_EQ(TestSupport_ReadFile(resources_ + "/logo.txt"), "old");
         EXPECT_EQ(Get("metadata/needsPolicyUpdate"), "1");
         /* What was in force still is, and still opens the machine. */
         EXPECT_EQ(PolicyEntries(), entries);
         EXPECT_EQ(PolicyValidateMVMConfigFileEncryption(config_.c_str(), keys_, 2), 0);
         chmod(config_.c_str(), 0644);
      } else {
         EXPECT_EQ(rc, 0) << text << log.Text();
         EXPECT_EQ(TestSupport_ReadFile(resources_ + "/logo.txt"), "new");
         EXPECT_FALSE(PolicyTest_Exists(update));
         EXPECT_FALSE(PolicyTest_Exists(resources_ + "-sav"));
         EXPECT_EQ(Get("metadata/needsPolicyUpdate"), "0");
         // A ring made from the new password alone must open the configuration, which proves that
         // it was really re-keyed.
         KeySafeUserRing *freshKeys = PasswordKeys("fresh");
         EXPECT_EQ(PolicyValidateMVMConfigFileEncryption(config_.c_str(), freshKeys, 2), 0);
         KeySafeUserRing_Destroy(freshKeys);
      }
      Policy_AuthInfoFree(current);
      Policy_AuthInfoFree(fresh);
   }
}

}  // namespace
