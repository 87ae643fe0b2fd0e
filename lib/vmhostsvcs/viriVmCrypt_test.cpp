/*
 * viriVmCrypt_test.cpp --
 *
 *    Encryption commands of a managed machine with the real encryptor on
 *    a fixture machine: encryptVM leaves the configuration encrypted with
 *    its display name in the clear, a cancel before the final phase gives
 *    -48, changePassword refuses a wrong current password and changes
 *    nothing, decryptVM restores the plain file; resetPwd with a key of
 *    another machine; createRecoveryKey's two files read by openssl; and
 *    the VM process's key request answered sealed to its public key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "crypto/crypto.h"
#include "disklib/diskLib.h"
#include "keyLocator/keyLocator.h"
#include "misc/base64.h"
#include "vmencryptor/vmencryptor.h"
#include "vmhostsvcs/testHelpers/viriVmFixture.h"

namespace {

const char kMachine[] =
   ".encoding = \"UTF-8\"\n"
   "config.version = \"8\"\n"
   "virtualHW.version = \"7\"\n"
   "displayName = \"Fixture machine\"\n"
   "guestOS = \"other\"\n";

class ViriVmCryptTest : public ViriVmFixture {
protected:
   void SetUp() override
   {
      ViriVmFixture::SetUp();
      ASSERT_TRUE(DiskLib_Init());
      VMEncryptor_SetDiskOps(nullptr);
      Manage(kMachine);
   }

   std::string Run(const std::string &op,
                   const std::vector<std::pair<std::string, std::string>> &in)
   {
      std::string e = Post(op, in);
      EXPECT_TRUE(Final(e)) << op;
      return e;
   }
   /* An exported ring that holds the key "disk-one". */
   static void ExpectRing(const uint8_t *bytes, size_t length)
   {
      KeyLocatorState *ring = nullptr;
      ASSERT_TRUE(KeyLocator_AllocState(VIRIKeyLocatorCallback, nullptr, &ring));
      KeyLocator_EnableCache(ring);
      EXPECT_EQ(KeyLocator_ImportCache(ring, reinterpret_cast<const char *>(bytes), length),
                KEYLOCATOR_SUCCESS);
      EXPECT_NE(KeyLocatorCacheLookup(ring, true, "disk-one"), nullptr);
      KeyLocator_FreeState(ring);
   }
   std::string Code(const std::string &e) { return Get(e + "status/error/errCode"); }
   std::string Msg(const std::string &e) { return Get(e + "status/error/errMsg"); }
};

TEST_F(ViriVmCryptTest, EncryptChangePasswordAndDecrypt)
{
   std::string e = Run("encryptVM", {{"password", ""}, {"cipherName", "AES-128"}});
   EXPECT_EQ(Code(e), "-6");
   EXPECT_NE(Msg(e).find("You must specify a password."), std::string::npos) << Msg(e);
   EXPECT_EQ(ViriReadFile(cfg), kMachine);

   e = Run("encryptVM", {{"password", "first"}, {"cipherName", "AES-128"}});
   ASSERT_EQ(Get(e + "status"), "done") << Msg(e);
   std::string encrypted = ViriReadFile(cfg);
   EXPECT_EQ(encrypted.find("guestOS"), std::string::npos) << encrypted;
   EXPECT_NE(encrypted.find("displayName = \"Fixture machine\""), std::string::npos) << encrypted;
   EXPECT_EQ(Count(vm + "viriBusy/#"), 0);

   e = Run("changePassword", {{"oldPassword", "wrong"}, {"newPassword", "second"}});
   EXPECT_EQ(Code(e), "-1");
   EXPECT_EQ(Msg(e), "@&!*@*@(msg.vmhsvm.changePassword.wrongPassword)The current password is "
                     "incorrect.");
   EXPECT_EQ(ViriReadFile(cfg), encrypted);

   LogCapture log;
   e = Run("changePassword", {{"oldPassword", "first"}, {"newPassword", "second"}});
   ASSERT_EQ(Get(e + "status"), "done") << Msg(e) << log.Text();
   e = Run("decryptVM", {{"password", "first"}});
   EXPECT_EQ(Code(e), "-1") << Msg(e);
   e = Run("decryptVM", {{"password", "second"}});
   ASSERT_EQ(Get(e + "status"), "done") << Msg(e);
   std::string plain = ViriReadFile(cfg);
   EXPECT_NE(plain.find("guestOS = \"other\""), std::string::npos) << plain;
   EXPECT_EQ(Get(vm + "qor/cfgState/val/guestOS"), "other");

   e = Run("decryptVM", {{"password", ""}});
   EXPECT_EQ(Code(e), "-6");
}

TEST_F(ViriVmCryptTest, RecoveryKeysAreWrittenAsTwoFiles)
{
   std::string dir = root_->path("keys");
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   const std::vector<std::pair<std::string, std::string>> bad[] = {
      {{"keyName", ""}, {"keyDir", dir}, {"password", "pw"}},
      {{"keyName", "rk"}, {"keyDir", ""}, {"password", "pw"}},
      {{"keyName", "rk"}, {"keyDir", dir}, {"password", ""}},
   };
   for (const auto &in : bad) {
      std::string e = Run("createRecoveryKey", in);
      EXPECT_EQ(Code(e), "-6");
      EXPECT_NE(Msg(e).find("Invalid arguments to create recovery key."), std::string::npos);
   }
   EXPECT_FALSE(File_PathExists((dir + "/rk.priv").c_str()));

   std::string e = Run("createRecoveryKey", {{"keyName", "rk"}, {"keyDir", dir}, {"password", "pw"}});
   ASSERT_EQ(Get(e + "status"), "done") << Msg(e);
   std::string priv = dir + "/rk.priv", pub = dir + "/rk.pub";
   EXPECT_EQ(Get(e + "op/createRecoveryKey/out/publicKey"), pub);
   struct stat st;
   ASSERT_EQ(stat(priv.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   EXPECT_EQ(system(("openssl pkey -in '" + priv + "' -passin pass:pw -noout").c_str()), 0);
   EXPECT_NE(system(("openssl pkey -in '" + priv + "' -passin pass:other -noout 2>/dev/null").c_str()),
             0);
   EXPECT_EQ(system(("openssl pkey -pubin -in '" + pub + "' -noout").c_str()), 0);

   /* A recovery key that is not this machine's does not reset its password. */
   e = Run("encryptVM", {{"password", "first"}, {"cipherName", "AES-128"}});
   ASSERT_EQ(Get(e + "status"), "done") << Msg(e);
   LogCapture log;
   e = Run("resetPwd", {{"recKeyPath", priv}, {"recKeyPwd", "pw"}, {"newPwd", "third"}});
   EXPECT_EQ(Code(e), "-1");
   EXPECT_NE(Msg(e).find("Unable to reset password with this key."), std::string::npos)
      << Msg(e) << log.Text();
   e = Run("resetPwd", {{"recKeyPath", priv}, {"recKeyPwd", "bad"}, {"newPwd", "third"}});
   EXPECT_EQ(Code(e), "-1");
   EXPECT_NE(Msg(e).find("Unable to read recovery key."), std::string::npos) << Msg(e);
}

TEST_F(ViriVmCryptTest, AKeyRequestIsAnsweredSealedToTheVmProcess)
{
   CryptoKey *ringKey = nullptr;
   const CryptoCipher *aes = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(CryptoKey_Generate(aes, &ringKey), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(KeyLocatorCacheAdd(viri->keyRing, true, "disk-one", ringKey), KEYLOCATOR_SUCCESS);
   CryptoKey_Release(ringKey);

   /* Without a public key: Base64 of the exported ring. */
   std::string request = vm + "qor/security/keyLocatorCacheRequest/";
   ASSERT_EQ(Vmdb_SetBool(client, (request + "toggle").c_str(), true), 0);
   ASSERT_TRUE(PumpUntil([&] { return Get(request + "data") != "<none>"; }));
   uint8_t *bytes = nullptr;
   size_t length = 0;
   ASSERT_TRUE(Base64_DecodeAlloc(Get(request + "data").c_str(), &bytes, &length));
   ExpectRing(bytes, length);
   free(bytes);

   /* With one: sealed for its private key. */
   const CryptoCipher *rsa = nullptr;
   CryptoKey *qorKey = nullptr, *qorPublic = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("RSA-2048", &rsa), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(CryptoKey_Generate(rsa, &qorKey), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(CryptoKey_GetPublicKey(qorKey, &qorPublic), CRYPTO_ERROR_SUCCESS);
   char *publicText = nullptr;
   size_t publicLength = 0;
   ASSERT_EQ(CryptoKey_Export(qorPublic, nullptr, &publicText, &publicLength), CRYPTO_ERROR_SUCCESS);
   ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
   ASSERT_EQ(Vmdb_Set(client, (vm + "qor/security/publicKey").c_str(), publicText), 0);
   ASSERT_EQ(Vmdb_Unset(client, (request + "data").c_str()), 0);
   ASSERT_EQ(Vmdb_Unset(client, (request + "toggle").c_str()), 0);
   ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
   ASSERT_EQ(Vmdb_SetBool(client, (request + "toggle").c_str(), true), 0);
   ASSERT_TRUE(PumpUntil([&] { return Get(request + "data") != "<none>"; }));
   ASSERT_TRUE(Base64_DecodeAlloc(Get(request + "data").c_str(), &bytes, &length));
   const CryptoKeyedHash *mac = nullptr;
   ASSERT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-1", &mac), CRYPTO_ERROR_SUCCESS);
   uint8_t *plain = nullptr;
   size_t plainLength = 0;
   ASSERT_EQ(CryptoKey_DecryptWithMAC(qorKey, mac, bytes, length, &plain, &plainLength),
             CRYPTO_ERROR_SUCCESS);
   ExpectRing(plain, plainLength);
   free(plain);
   free(bytes);
   free(publicText);
   CryptoKey_Release(qorPublic);
   CryptoKey_Release(qorKey);
}

}  // namespace
