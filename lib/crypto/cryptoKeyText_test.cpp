/*
 * cryptoKeyText_test.cpp --
 *
 *    Keys as text and in files: the plain key text byte for byte, the
 *    wrapped form with a password, wrong and missing passwords, the
 *    fallback to the PEM importers, and key files (an unprotected key is
 *    readable by its owner only; a PEM key file is read by openssl pkey).
 */
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "crypto/cryptoInt.h"
#include "crypto/cryptoPass.h"
#include "crypto/cryptoTestUtil.h"
#include "testsupport/tempRoot.h"

namespace {

class CryptoKeyTextTest : public testing::Test {
protected:
   // Runs before each test body, so every test here starts after CryptoTestSetUp has returned.
   void SetUp() override { CryptoTestSetUp(); }
};

// Returns the exported text as a string; a null password asks for the plain form, a password for
// the wrapped one. A failed export is recorded by EXPECT and does not stop the test, so the caller
// then compares against an empty string or whatever text came back.
std::string
Export(const CryptoKey *key, const char *password)
{
   char *text = nullptr;
   size_t length = 0;
   EXPECT_EQ(CryptoKey_Export(key, password, &text, &length), 0);
   std::string result = text != nullptr ? std::string(text, length) : "";
   if (text != nullptr) {
      // The reported length leaves out the terminating zero and the text holds no zero byte
      // inside, so callers may use it either way.
      EXPECT_EQ(strlen(text), length);
   }
   // The caller owns the exported text. It can hold a plain key, so it is zeroed as it is freed;
   // the call is also reached with null when the export gave no text.
   Util_ZeroFreeString(text);
   return result;
}

// Copies the bytes out, because CryptoKey_GetBytes hands back a pointer that is not freed here.
// The copy can still be compared after the key is released.
Bytes
RawBytes(const CryptoKey *key)
{
   const uint8_t *bytes = nullptr;
   size_t length = 0;
   CryptoKey_GetBytes(key, &bytes, &length);
   return Bytes(bytes, bytes + length);
}

unsigned
FileMode(const std::string &path)
{
   struct stat st;
   EXPECT_EQ(stat(path.c_str(), &st), 0);
   // Keeps the nine permission bits and drops the file type: a regular file with st_mode 0100644
   // gives 0644.
   return st.st_mode & 0777;
}

}  // namespace

TEST_F(CryptoKeyTextTest, PlainKeyTextByteForByte)
{
   Bytes raw = FromHex("000102030405060708090a0b0c0d0e0f");
   CryptoKey *key = KeyFromBytes("AES-128", raw);
   std::string text = Export(key, nullptr);
   // 16 bytes leave one byte over after five groups of three, so the base64 ends in "==". As '='
   // also separates a field name from its value, both are written as %3D.
   EXPECT_EQ(text, "type=key:cipher=AES-128:key=AAECAwQFBgcICQoLDA0ODw%3D%3D");
   CryptoKey *back = nullptr;
   ASSERT_EQ(CryptoKey_Import(text.data(), text.size(), nullptr, &back), 0);
   EXPECT_EQ(CryptoKey_GetCipher(back), CipherNamed("AES-128"));
   EXPECT_EQ(RawBytes(back), raw);
   CryptoKey_Release(back);

   /* Fields in any order, unknown names ignored, lines instead of colons. */
   std::string reordered = "key=AAECAwQFBgcICQoLDA0ODw%3d%3D\ncomment=x\ncipher=AES-128\ntype=key\n";
   // The text mixes %3d and %3D, so the escape must be read with hex digits of either case; the
   // newline after the last field must be accepted too.
   ASSERT_EQ(CryptoKey_Import(reordered.data(), reordered.size(), nullptr, &back), 0);
   EXPECT_EQ(RawBytes(back), raw);
   CryptoKey_Release(back);
   CryptoKey_Release(key);
}

TEST_F(CryptoKeyTextTest, WrappedKeyTextNeedsItsPassword)
{
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Generate(CipherNamed("AES-256"), &key), 0);
   std::string text = Export(key, "hunter2");
   // Searching with rfind from position 0 can only match at the very start, so this is a prefix
   // test. The cipher field here names the cipher that does the wrapping, AES-128, while the
   // wrapped key is an AES-256 one.
   ASSERT_EQ(text.rfind("type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:"
                        "salt=",
                        0),
             0u)
      << text;

   CryptoKey *back = nullptr;
   ASSERT_EQ(CryptoKey_Import(text.data(), text.size(), "hunter2", &back), 0);
   // The cipher must come from the unwrapped inner text; taken from the outer cipher field it
   // would be AES-128.
   EXPECT_EQ(CryptoKey_GetCipher(back), CipherNamed("AES-256"));
   EXPECT_EQ(RawBytes(back), RawBytes(key));
   CryptoKey_Release(back);

   /* A wrong password fails cleanly: no key, and the wrong-password line in the log. */
   SSLLogCapture log;
   // A marker that is never dereferenced. With a null start, the check below would pass even if a
   // failed import left the output untouched.
   back = reinterpret_cast<CryptoKey *>(1);
   EXPECT_NE(CryptoKey_Import(text.data(), text.size(), "hunter3", &back), 0);
   EXPECT_EQ(back, nullptr);
   EXPECT_TRUE(log.Has("Crypto_PasswordUnwrapData: decryption failed\n"));

   /* Without one. */
   SSLLogCapture noPassword;
   EXPECT_NE(CryptoKey_Import(text.data(), text.size(), nullptr, &back), 0);
   EXPECT_EQ(back, nullptr);
   EXPECT_TRUE(noPassword.Has(
      "ImportEncryptedKey: cannot import encrypted key without password\n"));
   CryptoKey_Release(key);
}

TEST_F(CryptoKeyTextTest, WrappedTextInsideAWrappedTextIsRefused)
{
   CryptoKey *key = KeyFromBytes("AES-128", Bytes(16, 7));
   std::string inner = Export(key, "pw");
   char *outer = nullptr;
   size_t outerLength = 0;
   // Wraps a text that is already wrapped, with the same password; the length 2 counts "pw"
   // without its terminator.
   ASSERT_EQ(Crypto_PasswordWrapData("pw", 2, (const uint8_t *)inner.data(), inner.size(), &outer,
                                     &outerLength),
             0);
   CryptoKey *back = nullptr;
   SSLLogCapture log;
   EXPECT_NE(CryptoKey_Import(outer, outerLength, "pw", &back), 0);
   EXPECT_EQ(back, nullptr);
   // The right password opens the outer layer only. The inner text is then refused as if no
   // password had been given, which limits the import to one level of wrapping.
   EXPECT_TRUE(log.Has("ImportEncryptedKey: cannot import encrypted key without password\n"));
   free(outer);
   CryptoKey_Release(key);
}

TEST_F(CryptoKeyTextTest, RefusedKeyTextFallsBackToThePemImporters)
{
   /* An AES-256 key text whose key decodes to 16 bytes. */
   std::string text = "type=key:cipher=AES-256:key=AAECAwQFBgcICQoLDA0ODw%3D%3D";
   SSLLogCapture log;
   // Non-null marker again, so the null check below proves that the import cleared it.
   CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
   /* The code of the last attempt, the DSA importer. */
   EXPECT_EQ(CryptoKey_Import(text.data(), text.size(), nullptr, &key), 1);
   EXPECT_EQ(key, nullptr);
   // The key text was parsed as far as the size check, 16 * 8 = 128 bits against 256, before the
   // importers were tried.
   EXPECT_TRUE(log.Has("can't use 128-bit key with 256-bit cipher\n"));
   // The RSA importer must run exactly once for one refused text.
   EXPECT_EQ(log.Count("CryptoRSA_Import: call to PEM_read_bio_RSAPublicKey failed"), 1u);
   EXPECT_TRUE(log.Has("CryptoDSA_Import: call to PEM_read_bio_DSAPublicKey failed"));

   // A type other than "key", a text with neither type nor key field, and an empty text of length
   // 0.
   const char *unknown[] = {"type=secret:cipher=AES-128:key=AA%3D%3D", "cipher=AES-128", ""};
   for (const char *t : unknown) {
      // Asks only for a failure, not for a certain code; the text is printed so that a failing
      // entry can be told from the others.
      EXPECT_NE(CryptoKey_Import(t, strlen(t), nullptr, &key), 0) << t;
      EXPECT_EQ(key, nullptr);
   }
}

TEST_F(CryptoKeyTextTest, KeyFileWithoutPasswordIsPrivate)
{
   TempRoot root;
   // 24 bytes, the 192 bits the cipher needs.
   CryptoKey *key = KeyFromBytes("AES-192", Bytes(24, 0x33));
   std::string path = root.path("key.txt");
   /* A file that existed readable by everyone becomes private too. */
   ASSERT_TRUE(TestSupport_WriteFile(path, "old contents, longer than the new ones will be.......\n"));
   // Sets the mode explicitly, so the starting point does not depend on the umask of the process
   // running the test.
   ASSERT_EQ(chmod(path.c_str(), 0644), 0);
   ASSERT_EQ(CryptoKey_ExportToFile(key, nullptr, path.c_str()), 0);
   EXPECT_EQ(FileMode(path), 0600u);
   // The file holds the exported text and one newline; the import from this file below has to
   // accept that newline.
   EXPECT_EQ(TestSupport_ReadFile(path), Export(key, nullptr) + "\n");

   // The same check on a path that does not exist yet: here the mode comes from creating the file,
   // above from changing an existing one.
   std::string fresh = root.path("fresh.txt");
   ASSERT_EQ(CryptoKey_ExportToFile(key, nullptr, fresh.c_str()), 0);
   EXPECT_EQ(FileMode(fresh), 0600u);

   CryptoKey *back = nullptr;
   ASSERT_EQ(CryptoKey_ImportFromFile(path.c_str(), nullptr, &back), 0);
   EXPECT_EQ(RawBytes(back), RawBytes(key));
   CryptoKey_Release(back);

   std::string wrapped = root.path("wrapped.txt");
   ASSERT_EQ(CryptoKey_ExportToFile(key, "pw", wrapped.c_str()), 0);
   // Only the prefix is compared, enough to show that the password selected the wrapped form.
   EXPECT_EQ(TestSupport_ReadFile(wrapped).rfind("type=wrappedData:", 0), 0u);
   ASSERT_EQ(CryptoKey_ImportFromFile(wrapped.c_str(), "pw", &back), 0);
   EXPECT_EQ(RawBytes(back), RawBytes(key));
   CryptoKey_Release(back);
   CryptoKey_Release(key);
}

TEST_F(CryptoKeyTextTest, FileFailuresAreIoErrors)
{
   TempRoot root;
   CryptoKey *key = KeyFromBytes("AES-128", Bytes(16, 1));
   SSLLogCapture log;
   // The parent directories do not exist, so opening the file for writing fails.
   std::string noDir = root.path("missing/dir/key.txt");
   EXPECT_EQ(CryptoKey_ExportToFile(key, nullptr, noDir.c_str()), 8);
   EXPECT_TRUE(log.Has("CryptoKey_ExportToFile: cannot open"));
   // Marker once more: an import that fails at opening the file must still set the output to null.
   CryptoKey *back = reinterpret_cast<CryptoKey *>(1);
   EXPECT_EQ(CryptoKey_ImportFromFile(root.path("absent.txt").c_str(), nullptr, &back), 8);
   EXPECT_EQ(back, nullptr);
   EXPECT_TRUE(log.Has("CryptoKey_ImportFromFile: cannot open"));
   EXPECT_EQ(CryptoKey_ImportFromFile(root.path("").c_str(), nullptr, &back), 8);
   CryptoKey_Release(key);
}

TEST_F(CryptoKeyTextTest, PemKeyFileIsReadByOpensslPkey)
{
   // The checks need the command line tool, so the test is skipped, not failed, where it is
   // absent.
   if (!HaveOpensslCommand()) {
      GTEST_SKIP() << "no openssl command";
   }
   TempRoot root;
   CryptoKey *key = nullptr;
   ASSERT_EQ(CryptoKey_Generate(CipherNamed("RSA-512"), &key), 0);
   std::string path = root.path("rsa.pem");
   // The same export call as for the symmetric keys; for an RSA key it writes PEM.
   ASSERT_EQ(CryptoKey_ExportToFile(key, nullptr, path.c_str()), 0);
   EXPECT_EQ(FileMode(path), 0600u);
   // An exit status of 0 means that openssl could parse the file; -noout keeps the key off the
   // test output.
   EXPECT_EQ(RunCommand("openssl pkey -in " + path + " -noout 2>/dev/null"), 0);
   std::string encrypted = root.path("rsa-encrypted.pem");
   ASSERT_EQ(CryptoKey_ExportToFile(key, "pw", encrypted.c_str()), 0);
   // With a password the PEM itself is encrypted, and openssl must open it with the same password.
   EXPECT_EQ(RunCommand("openssl pkey -in " + encrypted + " -passin pass:pw -noout 2>/dev/null"), 0);
   CryptoKey *back = nullptr;
   ASSERT_EQ(CryptoKey_ImportFromFile(encrypted.c_str(), "pw", &back), 0);
   EXPECT_EQ(RawBytes(back), RawBytes(key));
   CryptoKey_Release(back);

   /* A key written by openssl is read here. */
   std::string theirs = root.path("theirs.pem");
   ASSERT_EQ(RunCommand("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                        theirs + " 2>/dev/null"),
             0);
   ASSERT_EQ(CryptoKey_ImportFromFile(theirs.c_str(), nullptr, &back), 0);
   // The file names no registry cipher, so the import has to derive "RSA-1024" from the size of
   // the key it finds.
   EXPECT_EQ(CryptoKey_GetCipher(back), CipherNamed("RSA-1024"));
   // genpkey writes a private key, and the import must not reduce it to its public half.
   EXPECT_TRUE(CryptoKey_HasPrivateKey(back));
   CryptoKey_Release(back);
   CryptoKey_Release(key);
}
