/*
 * policySig_test.cpp --
 *
 *    Tests of the resource signature checks over a real resources
 *    directory: digests of known contents (one of several 4096-byte
 *    pieces), a resource changed by one byte, a script without an entry,
 *    the server certificate that is never checked, the modes and the crypto
 *    levels that switch the check off, and a directory's own signature file.
 */
#include "policy/policyTestUtil.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "dict/dictionary.h"

namespace {

const std::string kScript = "#!/bin/sh\necho key\n";
const char kScriptSig[] = "lHNHwy6MDI0L+8upjPw4vrdtS5M=";
const char kAbcSig[] = "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=";

std::string
LargeContent()
{
   std::string data;
   for (int i = 0; i < 40; i++) {
      for (int b = 0; b < 256; b++) {
         data += (char)b;
      }
   }
   return data;
}

class PolicySigTest : public PolicyTest {
protected:
   void SetUp() override
   {
      PolicyTest::SetUp();
      dir_ = root_.path("Jexa Resources");
      ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
      ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0700), 0);
      ASSERT_TRUE(TestSupport_WriteFile(dir_ + "/auth.sh", kScript));
      ASSERT_TRUE(TestSupport_WriteFile(dir_ + "/sub/abc.txt", "abc"));
      ASSERT_TRUE(TestSupport_WriteFile(dir_ + "/jexa.crt", "certificate"));
      AddEntry(0, "auth.sh", kScriptSig);
      AddEntry(1, "sub\\abc.txt", kAbcSig);
      AddEntry(2, "jexa.crt", "AAAAAAAAAAAAAAAAAAAAAAAAAAA=");
   }
   void AddEntry(int i, const char *path, const char *hash)
   {
      std::string e = "resourceSignatures/sig/#" + std::to_string(i) + "/";
      Set(e + "bsPath", path);
      Set(e + "filehash", hash);
   }
   int Check(const char *script, std::string *message)
   {
      char *text = nullptr;
      std::string path = script != nullptr ? dir_ + "/" + script : "";
      int rc = PolicyCheckResourcesSignatures(policy_, nullptr,
                                              script != nullptr ? path.c_str() : nullptr, false,
                                              &text);
      *message = text != nullptr ? text : "";
      free(text);
      return rc;
   }
   std::string dir_;
};

TEST_F(PolicySigTest, DigestsAreTheBase64OfTheFilesSha1)
{
   std::string large = LargeContent();
   ASSERT_TRUE(TestSupport_WriteFile(dir_ + "/large.bin", large));
   ASSERT_TRUE(TestSupport_WriteFile(dir_ + "/empty", ""));
   const struct {
      const char *file;
      const char *signature;
   } cases[] = {
      {"auth.sh", kScriptSig},
      {"sub\\abc.txt", kAbcSig},
      {"large.bin", "NoEumfLVkcURSnsJUZ6p19q6I4A="},
      {"empty", "2jmj7l5rSw0yVb/vlWAYkK/YBwk="},
   };
   for (const auto &c : cases) {
      char *sig = nullptr;
      ASSERT_EQ(PolicyGenerateSignature(dir_.c_str(), c.file, &sig), 0) << c.file;
      EXPECT_STREQ(sig, c.signature) << c.file;
      free(sig);
   }
   uint8_t *digest = nullptr;
   size_t length = 0;
   ASSERT_EQ(Policy_SHA1HashOfFile((dir_ + "/sub/abc.txt").c_str(), &digest, &length), 0);
   EXPECT_EQ(length, 20u);
   EXPECT_EQ(digest[0], 0xa9);
   free(digest);
   EXPECT_EQ(Policy_SHA1HashOfFile((dir_ + "/missing").c_str(), &digest, &length), 17);
   EXPECT_EQ(Policy_SHA1HashOfFile(nullptr, &digest, &length), 15);
   char *sig = nullptr;
   EXPECT_EQ(PolicyGenerateSignature(dir_.c_str(), "missing", &sig), 17);
}

TEST_F(PolicySigTest, AChangedResourceOrAnUnlistedScriptIsRefused)
{
   std::string message;
   Set("policySet/signatureChecking", "allResources");
   ASSERT_EQ(Check("auth.sh", &message), 0);
   EXPECT_EQ(message, "");

   /* One byte changed: 8, naming the file. */
   ASSERT_TRUE(TestSupport_WriteFile(dir_ + "/sub/abc.txt", "abd"));
   EXPECT_EQ(Check("auth.sh", &message), 8);
   EXPECT_NE(message.find("sub\\abc.txt' appears to have been tampered with"), std::string::npos)
      << message;
   EXPECT_NE(message.find(dir_), std::string::npos);

   /* "scripts": only the script about to run. */
   Set("policySet/signatureChecking", "scripts");
   EXPECT_EQ(Check("auth.sh", &message), 0);
   EXPECT_EQ(Check(nullptr, &message), 0);   /* no script: nothing to check */

   /* A script without an entry. */
   ASSERT_TRUE(TestSupport_WriteFile(dir_ + "/other.sh", kScript));
   EXPECT_EQ(Check("other.sh", &message), 8);
   EXPECT_NE(message.find("No signature was found for that file."), std::string::npos);
   EXPECT_NE(message.find("'other.sh'"), std::string::npos);

   /* The script changed. */
   ASSERT_TRUE(TestSupport_WriteFile(dir_ + "/auth.sh", kScript + " "));
   EXPECT_EQ(Check("AUTH.SH", &message), 8);   /* names compare without case */
}

TEST_F(PolicySigTest, TheCertificateLevelsAndModesDecideWhatIsChecked)
{
   std::string message;
   ASSERT_TRUE(TestSupport_WriteFile(dir_ + "/jexa.crt", "a newer certificate"));
   EXPECT_EQ(Check("auth.sh", &message), 0);

   ASSERT_TRUE(TestSupport_WriteFile(dir_ + "/sub/abc.txt", "changed"));
   ASSERT_TRUE(TestSupport_WriteFile(dir_ + "/other.sh", "x"));
   struct {
      const char *what;
      const char *mode;
      const char *pkg;
      const char *runtime;
      const char *needsActivation;
      int result;
   } cases[] = {
      {"both levels clear", "allResources", "clear", "clear", "1", 0},
      {"run-time clear, activated", "allResources", "encrypted", "clear", "0", 0},
      {"run-time clear, package to activate", "allResources", "encrypted", "clear", "1", 8},
      {"run-time level", "allResources", "clear", "partial", "0", 8},
      {"none", "none", "encrypted", "encrypted", "1", 0},
      {"no value is all", "", "encrypted", "encrypted", "1", 8},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      if (*c.mode == '\0') {
         ASSERT_GE(Vmdb_Unset(ctx_, "/policy/val/policySet/signatureChecking"), 0);
      } else {
         Set("policySet/signatureChecking", c.mode);
      }
      Set("pkgSettings/pkgCrypto", c.pkg);
      Set("pkgSettings/runtimeCrypto", c.runtime);
      Set("metadata/needsActivation", c.needsActivation);
      EXPECT_EQ(Check("other.sh", &message), c.result);
   }
}

TEST_F(PolicySigTest, ADirectorysOwnSignatureFileIsReadIntoTheTemporaryEntries)
{
   std::string update = root_.path("Jexa Resources-update");
   ASSERT_EQ(mkdir(update.c_str(), 0700), 0);
   ASSERT_TRUE(TestSupport_WriteFile(update + "/auth.sh", "abc"));
   ASSERT_TRUE(TestSupport_WriteFile(update + "/jexa.sig",
                                     std::string("sig.e0.bsPath = \"auth.sh\"\n"
                                                 "sig.e0.filehash = \"") +
                                        kAbcSig + "\"\n"));
   char *message = nullptr;
   std::string script = update + "/auth.sh";
   EXPECT_EQ(PolicyCheckResourcesSignatures(policy_, nullptr, script.c_str(), true, &message), 0)
      << (message != nullptr ? message : "");
   EXPECT_EQ(Get("tmpResourceSignatures/sig/#e0/filehash"), kAbcSig);
   /* Against the current entries the same file fails. */
   EXPECT_EQ(PolicyCheckResourcesSignatures(policy_, nullptr, script.c_str(), false, &message), 8);
   free(message);
   EXPECT_EQ(PolicyCheckResourcesSignatures(policy_, nullptr, script.c_str(), false, nullptr), 16);
}

/* A signature file planted in an update directory: the stored digest must be
 * the computed one whole, not a text that begins with it or a piece of it. */
TEST_F(PolicySigTest, AStoredDigestMustMatchWhole)
{
   std::string update = root_.path("Jexa Resources-update");
   ASSERT_EQ(mkdir(update.c_str(), 0700), 0);
   ASSERT_TRUE(TestSupport_WriteFile(update + "/auth.sh", "abc"));
   const std::string right = kAbcSig;
   const struct {
      const char *what;
      std::string stored;
      int result;
   } cases[] = {
      {"the digest", right, 0},
      {"the digest and more", right + "AAAA", 8},
      {"the digest and a space", right + " ", 8},
      {"the digest twice", right + right, 8},
      {"a prefix of the digest", right.substr(0, 20), 8},
      {"the digest without its padding", right.substr(0, right.size() - 1), 8},
      {"empty", "", 1},
   };
   std::string script = update + "/auth.sh";
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(TestSupport_WriteFile(update + "/jexa.sig",
                                        "sig.e0.bsPath = \"auth.sh\"\n"
                                        "sig.e0.filehash = \"" + c.stored + "\"\n"));
      char *message = nullptr;
      EXPECT_EQ(PolicyCheckResourcesSignatures(policy_, nullptr, script.c_str(), true, &message),
                c.result);
      free(message);
   }
}

}  // namespace
