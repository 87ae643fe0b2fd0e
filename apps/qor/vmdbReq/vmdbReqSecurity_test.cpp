/*
 * vmdbReqSecurity_test.cpp --
 *
 *    The password change as a VMDB peer asks it (the two passwords sealed
 *    with the host-link key by the test, or plain Base64 without one): a
 *    change of a password-protected machine that the process opened
 *    through its key ring, after which the file opens with the new password
 *    only and holds the same settings byte for byte; the failures that
 *    report "succeeded" false with the password nodes gone and the
 *    machine's file untouched, the toggle's removal that gives no
 *    completion; and the managed-VM commands answered through the scripted
 *    policy library.
 */
#include "qor/tools/toolsFixture.h"

#include "qor/policyEnforce/policyEnforce.h"
#include "qor/vmdbReq/vmdbReqRegister.h"
#include "qor/vmdbReq/vmdbReqSecurity.h"

#include "config/config.h"
#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "keyLocator/keySafeUserRing.h"
#include "misc/base64.h"
#include "policyDouble/policyLibDouble.h"
#include "qor/deviceRegistry/deviceServices.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kOld[] = "first secret";
const char kNew[] = "second secret";

class VmdbReqSecurityTest : public ToolsFixture {
protected:
   bool StartService() override { return false; }
   void SetUp() override
   {
      ToolsFixture::SetUp();
      /* Without UseHostLinkKey the process has none: the host's texts are plain Base64. */
      VmVmdb_SetHostLinkKey(nullptr);
   }
   void TearDown() override
   {
      VmVmdb_SetHostLinkKey(nullptr);
      CryptoKey_Release(linkKey_);
      PolicyLibDouble_Release();
      ToolsFixture::TearDown();
   }
   void UseHostLinkKey()
   {
      const CryptoCipher *aes = nullptr;
      ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
      ASSERT_EQ(CryptoKey_Generate(aes, &linkKey_), 0);
      VmVmdb_SetHostLinkKey(linkKey_);
   }
   /* The Base64 text of bytes, sealed with the host-link key when one is in use. */
   std::string Hand(const std::string &bytes, bool tamper = false)
   {
      std::string sealed = bytes;
      if (linkKey_ != nullptr) {
         const CryptoKeyedHash *mac = nullptr;
         EXPECT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-1", &mac), 0);
         uint8_t *out = nullptr;
         size_t outLength = 0;
         EXPECT_EQ(CryptoKey_EncryptWithMAC(linkKey_, mac,
                                            reinterpret_cast<const uint8_t *>(bytes.data()),
                                            bytes.size(), &out, &outLength),
                   0);
         sealed.assign(reinterpret_cast<char *>(out), outLength);
         free(out);
         if (tamper) {
            sealed[sealed.size() - 1] ^= 1;
         }
      }
      std::vector<char> text(Base64_EncodedLength(sealed.size()));
      size_t length = 0;
      EXPECT_TRUE(Base64_Encode(reinterpret_cast<const uint8_t *>(sealed.data()), sealed.size(),
                                text.data(), text.size(), &length));
      return std::string(text.data(), length);
   }
   /* The peer's request: both passwords and the toggle, then the handler's callback. */
   void AskChange(const std::string &oldText, const std::string &newText)
   {
      std::string base = std::string(VmVmdb_GetVmRoot()) + VMDBREQ_PATH_PASSWORD_START + "/";
      ASSERT_EQ(0, Vmdb_Set(client_, (base + VMDBREQ_PASSWORD_OLD).c_str(), oldText.c_str()));
      ASSERT_EQ(0, Vmdb_Set(client_, (base + VMDBREQ_PASSWORD_NEW).c_str(), newText.c_str()));
      ASSERT_EQ(0, Vmdb_SetBool(client_, (base + "toggle").c_str(), true));
      ASSERT_EQ(0, Vmdb_SetBool(client_, (completion_ + "toggle").c_str(), false));
      VmdbChange change = {};
      change.op = VMDB_OP_SET;
      std::string path = base + "toggle";
      change.path = path.c_str();
      change.value = "1";
      VmdbReq_OnPasswordChange(nullptr, &change);
   }
   /* A new element of a command list named as a peer's (its answer stays): op, then nodes. */
   std::string Command(const char *array, const char *op,
                       const std::vector<std::pair<std::string, std::string>> &nodes = {})
   {
      static int next;
      std::string e = std::string(VmVmdb_GetVmRoot()) + array + "p" + std::to_string(++next) + "/";
      EXPECT_EQ(0, Vmdb_Set(client_, (e + "op").c_str(), op));
      for (const auto &n : nodes) {
         EXPECT_EQ(0, Vmdb_Set(client_, (e + n.first).c_str(), n.second.c_str()));
      }
      return e;
   }
   std::string Node(const std::string &relative) { return Get(std::string(VmVmdb_GetVmRoot()) + relative); }

   CryptoKey *linkKey_ = nullptr;
   std::string completion_;
};

/* The settings of the machine's file in the clear, opened with password ("" when it does not open). */
std::string
PlainSettings(const std::string &path, const char *password)
{
   KeySafeUserRing *ring = nullptr;
   EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
   EXPECT_EQ(KeySafeUserRing_AddPassword(ring, password, VMDBREQ_PASSWORD_CIPHER), 0);
   Dictionary *d = Dictionary_Create();
   std::string out;
   char *text = nullptr;
   size_t length = 0;
   if (Dictionary_LoadAndUnlock(d, path.c_str(), nullptr, ring, 0) &&
       Dictionary_WriteToBuffer(d, false, &text, &length)) {
      out.assign(text, length);
   }
   free(text);
   Dictionary_Destroy(d);
   KeySafeUserRing_Destroy(ring);
   return out;
}

/* A machine whose file is protected by kOld, opened by the process through its key ring. */
class VmdbReqPasswordTest : public VmdbReqSecurityTest {
protected:
   std::string ConfigText() override
   {
      return ".encoding = \"UTF-8\"\nconfig.version = \"8\"\nmemsize = \"2048\"\n"
             "displayName = \"Locked\"\n";
   }
   void SetUp() override
   {
      VmdbReqSecurityTest::SetUp();
      /* The machine's creator protects the file; the key ring it hands over learns the key. */
      ASSERT_TRUE(Config_CreateKeyRing());
      KeySafeUserRing *ring = nullptr;
      ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
      ASSERT_EQ(KeySafeUserRing_AddPasswordEx(ring, kOld, VMDBREQ_PASSWORD_CIPHER,
                                              Config_GetKeyRing()),
                0);
      Dictionary *d = Dictionary_Create();
      ASSERT_TRUE(Dictionary_Load(d, QorPath().c_str(), 0));
      ASSERT_TRUE(Dictionary_Rekey(d, ring));
      ASSERT_TRUE(Dictionary_Write(d, QorPath().c_str()));
      Dictionary_Destroy(d);
      KeySafeUserRing_Destroy(ring);
      ASSERT_EQ(TestSupport_ReadFile(QorPath()).find("memsize"), std::string::npos);
      ASSERT_TRUE(Config_Load(QorPath().c_str()));
      ASSERT_EQ(Config_GetLong(0, "memsize"), 2048);
      completion_ = std::string(VmVmdb_GetVmRoot()) + "qor/security/passwordChangeComplete/";
   }
};

TEST_F(VmdbReqPasswordTest, TheFileIsReencryptedWithTheNewPasswordAndReloaded)
{
   for (bool linkKey : {true, false}) {
      /* Sealed, each password comes with its terminating NUL, as the host services hand it. */
      SCOPED_TRACE(linkKey ? "sealed with the host-link key, NUL-terminated" : "plain Base64");
      const char *from = linkKey ? kOld : kNew;
      const char *to = linkKey ? kNew : kOld;
      if (linkKey) {
         UseHostLinkKey();
      } else {
         VmVmdb_SetHostLinkKey(nullptr);
         CryptoKey_Release(linkKey_);
         linkKey_ = nullptr;
      }
      const std::string settings = PlainSettings(QorPath(), from);
      ASSERT_NE(settings.find("memsize = \"2048\""), std::string::npos) << settings;
      const std::string nul(1, '\0');
      AskChange(Hand(linkKey ? from + nul : from), Hand(linkKey ? to + nul : to));
      EXPECT_EQ(Node("qor/security/passwordChangeComplete/succeeded"), "1");
      EXPECT_EQ(Node("qor/security/passwordChangeComplete/toggle"), "1");
      EXPECT_EQ(Node("qor/security/passwordChangeStart/oldPassword"), "");
      EXPECT_EQ(Node("qor/security/passwordChangeStart/newPassword"), "");
      const std::string file = TestSupport_ReadFile(QorPath());
      EXPECT_EQ(file.find("memsize"), std::string::npos) << file;
      EXPECT_EQ(file.find(from), std::string::npos);
      EXPECT_EQ(file.find(to), std::string::npos);
      EXPECT_EQ(PlainSettings(QorPath(), to), settings);  // the same settings, byte for byte
      EXPECT_EQ(PlainSettings(QorPath(), from), "");       // the old password opens nothing
      /* The process reloaded the file through its key ring. */
      EXPECT_EQ(Config_GetLong(0, "memsize"), 2048);
      char *name = Config_GetString(nullptr, "displayName");
      EXPECT_STREQ(name, "Locked");
      free(name);
   }
}

/* The keys the configuration held before the change are not used again by a later save. */
TEST_F(VmdbReqPasswordTest, ASaveAfterTheChangeUsesTheNewPasswordOnly)
{
   AskChange(Hand(kOld), Hand(kNew));
   ASSERT_EQ(Node("qor/security/passwordChangeComplete/succeeded"), "1");
   Config_SetLong(4096, "memsize");
   ASSERT_TRUE(Config_Save());
   const std::string file = TestSupport_ReadFile(QorPath());
   EXPECT_EQ(file.find("memsize"), std::string::npos) << file;
   EXPECT_EQ(PlainSettings(QorPath(), kOld), "");
   EXPECT_NE(PlainSettings(QorPath(), kNew).find("memsize = \"4096\""), std::string::npos);
}

TEST_F(VmdbReqPasswordTest, AFailedChangeReportsFailureAndRewritesNothing)
{
   completion_ = std::string(VmVmdb_GetVmRoot()) + "qor/security/passwordChangeComplete/";
   struct Case {
      const char *what;
      bool linkKey;
      bool tamper;
      const char *oldText;  /* NULL: the sealed old password */
      const char *newText;  /* NULL: the sealed new password */
   };
   const Case cases[] = {
      {"a bad MAC", true, true, nullptr, nullptr},
      {"bad Base64", false, false, "***", nullptr},
      {"an empty new password", false, false, nullptr, ""},
      {"an empty old password", true, false, "", nullptr},
      {"a NUL inside the new password", false, false, nullptr, "c2UAY3JldAA="},
   };
   const std::string before = TestSupport_ReadFile(QorPath());
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      if (c.linkKey && linkKey_ == nullptr) {
         UseHostLinkKey();
      } else if (!c.linkKey && linkKey_ != nullptr) {
         VmVmdb_SetHostLinkKey(nullptr);
         CryptoKey_Release(linkKey_);
         linkKey_ = nullptr;
      }
      std::string newText = c.newText != nullptr ? c.newText : Hand(kNew, c.tamper);
      AskChange(c.oldText != nullptr ? c.oldText : Hand(kOld, c.tamper), newText);
      EXPECT_EQ(Node("qor/security/passwordChangeComplete/succeeded"), "0");
      EXPECT_EQ(Node("qor/security/passwordChangeComplete/toggle"), "1");
      EXPECT_EQ(Node("qor/security/passwordChangeStart/oldPassword"), "");
      EXPECT_EQ(Node("qor/security/passwordChangeStart/newPassword"), "");
      EXPECT_EQ(Node("qor/security/passwordChangeStart/toggle"), "0");
      EXPECT_EQ(TestSupport_ReadFile(QorPath()), before);  // nothing was rewritten
      EXPECT_NE(PlainSettings(QorPath(), kOld), "");       // the old password still opens it
      Msg_Reset(false);
   }
}

/*
 * The process's key ring opens the file whatever the host sends: the old
 * password must open the stored key safe itself, or nothing is written.
 */
TEST_F(VmdbReqPasswordTest, OnlyTheRightOldPasswordChangesIt)
{
   struct Case {
      const char *what;
      const char *oldPassword;
      bool changed;
   };
   const Case cases[] = {
      {"a wrong old password", "not the secret", false},
      {"the new password given as the old", kNew, false},
      {"an empty old password", "", false},
      {"the right old password", kOld, true},  // last: it rewrites the file
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      const std::string before = TestSupport_ReadFile(QorPath());
      const std::string settings = PlainSettings(QorPath(), kOld);
      ASSERT_NE(settings.find("memsize = \"2048\""), std::string::npos);
      AskChange(Hand(c.oldPassword), Hand(kNew));
      EXPECT_EQ(Node("qor/security/passwordChangeComplete/succeeded"), c.changed ? "1" : "0");
      EXPECT_EQ(Node("qor/security/passwordChangeStart/oldPassword"), "");
      EXPECT_EQ(Node("qor/security/passwordChangeStart/newPassword"), "");
      if (c.changed) {
         EXPECT_EQ(PlainSettings(QorPath(), kNew), settings);
         EXPECT_EQ(PlainSettings(QorPath(), kOld), "");
      } else {
         EXPECT_EQ(TestSupport_ReadFile(QorPath()), before);  // byte for byte
         EXPECT_EQ(PlainSettings(QorPath(), kOld), settings);
         EXPECT_EQ(PlainSettings(QorPath(), kNew), "");
      }
      /* Either way the process still holds its settings. */
      EXPECT_EQ(Config_GetLong(0, "memsize"), 2048);
      Msg_Reset(false);
   }
   /* A later save keeps the file locked, under the password now in force. */
   Config_SetLong(4096, "memsize");
   ASSERT_TRUE(Config_Save());
   EXPECT_NE(PlainSettings(QorPath(), kNew).find("memsize = \"4096\""), std::string::npos);
}

TEST_F(VmdbReqSecurityTest, RemovingTheToggleGivesNoCompletion)
{
   std::string toggle = std::string(VmVmdb_GetVmRoot()) + VMDBREQ_PATH_PASSWORD_START + "/toggle";
   VmdbChange change = {};
   change.op = VMDB_OP_UNSET;
   change.path = toggle.c_str();
   VmdbReq_OnPasswordChange(nullptr, &change);
   EXPECT_EQ(Node("qor/security/passwordChangeComplete/toggle"), "0");
}

TEST_F(VmdbReqSecurityTest, ManagedVmCommandsAnswerDoneOrThePolicysError)
{
   PolicyLibDouble_Manage();
   ASSERT_TRUE(PolicyEnforce_PowerOn());
   struct Case {
      const char *op;
      int recordError;
      int updateError;
      const char *updateMessage;
      const char *status;
      const char *errMsg;
   };
   const Case cases[] = {
      {VMDBREQ_POLICY_OP_RECORD, 0, 0, nullptr, "done", ""},
      {VMDBREQ_POLICY_OP_RECORD, 15, 0, nullptr, "error", "The policy operation failed."},
      {VMDBREQ_POLICY_OP_UPDATE, 0, 0, nullptr, "done", ""},
      {VMDBREQ_POLICY_OP_UPDATE, 0, 19, "The server refused the update.", "error",
       "The server refused the update."},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.op) + " " + c.status);
      gPolicyScript.recordError = c.recordError;
      gPolicyScript.updateError = c.updateError;
      gPolicyScript.updateMessage = c.updateMessage;
      std::string in = std::string("op/") + c.op + "/in/";
      std::vector<std::pair<std::string, std::string>> nodes;
      if (strcmp(c.op, VMDBREQ_POLICY_OP_RECORD) == 0) {
         nodes = {{in + "type", "reimage"}, {in + "uid", "7"}};
      } else {
         nodes = {{in + "cacheLifetime", "30"}, {in + "disksReplicated", "user"}};
      }
      std::string e = Command("qor/policy/cmd/##", c.op, nodes);
      FireSet(VmdbReq_OnPolicyCommand, e + "op", c.op);
      EXPECT_EQ(Get(e + "status"), c.status);
      if (strcmp(c.status, "error") == 0) {
         EXPECT_EQ(Get(e + "status/error/errCode"), "-1");
         EXPECT_EQ(Get(e + "status/error/errMsg"), c.errMsg);
      }
   }
   ASSERT_FALSE(gPolicyCalls.recorded.empty());
   EXPECT_EQ(gPolicyCalls.recorded[0].first, 1);  // "reimage"
   EXPECT_EQ(gPolicyCalls.recorded[0].second, 7);

   /* An operation of another name is logged and stays unanswered. */
   std::string e = Command("qor/policy/cmd/##", VMDBREQ_POLICY_OP_RECORD);
   FireSet(VmdbReq_OnPolicyCommand, e + "op", "bogus");
   EXPECT_EQ(Get(e + "status"), "");
}

}  // namespace
