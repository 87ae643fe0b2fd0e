/*
 * viriVmCrypt_test.cpp --
 *
 *    Encryption commands of a managed machine with the real encryptor on
 *    a fixture machine: encryptVM leaves the configuration encrypted with
 *    its display name in the clear, a cancel before the final phase gives
 *    -48, changePassword refuses a wrong current password and changes
 *    nothing, decryptVM restores the plain file; resetPwd with a key of
 *    another machine; createRecoveryKey's two files read by openssl; the
 *    VM process's key request answered sealed to its public key; and the
 *    managed VM's password change (changePwd) against a peer standing for
 *    the VM process, which re-keys the file and completes the change.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibOpen.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "misc/base64.h"
#include "vmencryptor/vmencryptor.h"
#include "vmhostsvcs/testHelpers/viriPolicyDouble.h"
#include "vmhostsvcs/testHelpers/viriVmFixture.h"

namespace {

// Drives the commands by posting them through the VMDB client and then checks two things: the
// nodes below the path that comes back (status, error code, message, outputs) and the files on
// disk. Steps inside a test build on each other, since each command works on the configuration
// that the previous one left, so their order matters. One fixture adds a patterned sparse disk, to
// show that disk content follows the configuration's encryption. Another adds a scripted policy
// and plays the VM process itself: it reads the handed-over passwords, re-keys the file and
// reports completion, while the host side holds a pending change in the machine's entry.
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

   // Requires only that the command reached an end, not that it succeeded, so refused commands go
   // through here too and the caller looks at status or the error. The check is an EXPECT, so the
   // path is returned even when it fails.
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
      // A fresh state, separate from the host's ring, so "disk-one" can be found below only if the
      // imported bytes carried it. A failed ASSERT leaves just this helper; the calling test goes
      // on.
      KeyLocatorState *ring = nullptr;
      ASSERT_TRUE(KeyLocator_AllocState(VIRIKeyLocatorCallback, nullptr, &ring));
      KeyLocator_EnableCache(ring);
      EXPECT_EQ(KeyLocator_ImportCache(ring, reinterpret_cast<const char *>(bytes), length),
                KEYLOCATOR_SUCCESS);
      EXPECT_NE(KeyLocatorCacheLookup(ring, true, "disk-one"), nullptr);
      KeyLocator_FreeState(ring);
   }
   // Codes are compared as text, so the tests expect "-6" or "-48" rather than numbers.
   std::string Code(const std::string &e) { return Get(e + "status/error/errCode"); }
   std::string Msg(const std::string &e) { return Get(e + "status/error/errMsg"); }
};

TEST_F(ViriVmCryptTest, EncryptChangePasswordAndDecrypt)
{
   // An empty password is refused before anything is written: the file must still equal kMachine
   // byte for byte, and the next step needs it unencrypted.
   std::string e = Run("encryptVM", {{"password", ""}, {"cipherName", "AES-128"}});
   EXPECT_EQ(Code(e), "-6");
   EXPECT_NE(Msg(e).find("You must specify a password."), std::string::npos) << Msg(e);
   EXPECT_EQ(ViriReadFile(cfg), kMachine);

   e = Run("encryptVM", {{"password", "first"}, {"cipherName", "AES-128"}});
   ASSERT_EQ(Get(e + "status"), "done") << Msg(e);
   // Kept as the reference for the wrong-password step, which must leave exactly these bytes.
   std::string encrypted = ViriReadFile(cfg);
   EXPECT_EQ(encrypted.find("guestOS"), std::string::npos) << encrypted;
   EXPECT_NE(encrypted.find("displayName = \"Fixture machine\""), std::string::npos) << encrypted;
   // The machine's busy mark must be gone once the command has ended.
   EXPECT_EQ(Count(vm + "viriBusy/#"), 0);

   e = Run("changePassword", {{"oldPassword", "wrong"}, {"newPassword", "second"}});
   EXPECT_EQ(Code(e), "-1");
   EXPECT_EQ(Msg(e), "@&!*@*@(msg.vmhsvm.changePassword.wrongPassword)The current password is "
                     "incorrect.");
   EXPECT_EQ(ViriReadFile(cfg), encrypted);

   LogCapture log;
   e = Run("changePassword", {{"oldPassword", "first"}, {"newPassword", "second"}});
   ASSERT_EQ(Get(e + "status"), "done") << Msg(e) << log.Text();
   // The old password must fail now; otherwise the change would merely have added a second way in.
   // This failure must also leave the file encrypted as it was, because the next command decrypts
   // it with "second".
   e = Run("decryptVM", {{"password", "first"}});
   EXPECT_EQ(Code(e), "-1") << Msg(e);
   e = Run("decryptVM", {{"password", "second"}});
   ASSERT_EQ(Get(e + "status"), "done") << Msg(e);
   std::string plain = ViriReadFile(cfg);
   // Looks for one setting that was hidden while encrypted. It does not compare with kMachine, so
   // a rewritten file may differ in layout.
   EXPECT_NE(plain.find("guestOS = \"other\""), std::string::npos) << plain;
   // The configuration state published in the tree must show the setting as well, not only the
   // file.
   EXPECT_EQ(Get(vm + "qor/cfgState/val/guestOS"), "other");

   // The machine is already in the clear here, and an empty password still gives the argument
   // error -6.
   e = Run("decryptVM", {{"password", ""}});
   EXPECT_EQ(Code(e), "-6");
}

/* The fixture machine with one sparse disk of kDiskSectors sectors beside it. */
const uint64_t kDiskSectors = 1024;

class ViriVmCryptDiskTest : public ViriVmCryptTest {
protected:
   void SetUp() override
   {
      ViriVmCryptTest::SetUp();
      disk = root_->path("disk.pqdk");
      // 1024 sectors of 512 bytes make 524288 bytes, the length that ReadDisk also returns when it
      // succeeds.
      data.resize(kDiskSectors * 512);
      for (size_t i = 0; i < data.size(); i++) {
         // The value wraps at 256. Sector 0 starts 0, 7, 14 and sector 1 starts 1, 8, 15, because
         // 512 * 7 is a multiple of 256 and i / 512 adds the sector number. Neighbouring sectors
         // therefore differ and a shifted sector shows up; the pattern repeats only after 256
         // sectors.
         data[i] = (char)(i * 7 + i / 512);
      }
      DiskLibCreateParams p = {};
      p.adapter = 1;
      p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      p.path = disk.c_str();
      p.capacity = kDiskSectors;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      // The content is written through the disk library and the handle closed before any test
      // starts, since the tests read the raw file and let the encryptor work on it.
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(disk.c_str(), 0, nullptr, &h), DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_WriteSectors(h, 0, kDiskSectors, data.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
      // Replaces the text that the base SetUp passed to Manage, so that the configuration names
      // the disk. The name is relative, and it is one of the strings that must vanish from the
      // encrypted file.
      ASSERT_TRUE(TestSupport_WriteFile(cfg, std::string(kMachine) +
                                                "scsi0.present = \"TRUE\"\n"
                                                "scsi0:0.present = \"TRUE\"\n"
                                                "scsi0:0.fileName = \"disk.pqdk\"\n"));
   }

   /* The disk's bytes opened with keys (NULL: plain); "" when it does not open. */
   std::string ReadDisk(KeySafeUserRing *keys)
   {
      // An empty result can only mean that the open failed, since a successful open returns the
      // full 524288 bytes. Callers use that to tell "needs keys" from "wrong content".
      DiskLibHandle *h = nullptr;
      LogCapture quiet;
      if (DiskLib_Open(disk.c_str(), DISKLIB_FLAG_READ_ONLY, keys, &h) != DISKLIBERR_SUCCESS) {
         return "";
      }
      std::string got(kDiskSectors * 512, '\0');
      EXPECT_EQ(DiskLib_ReadSectors(h, 0, kDiskSectors, &got[0], nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
      return got;
   }

   /* A ring of the data key that the configuration, opened with password, holds (or NULL). */
   KeySafeUserRing *DataKeys(const char *password)
   {
      // Follows the chain that protects the disk: the password unlocks the configuration, its
      // "dataFileKey" entry is imported as a key, and that key goes into a new ring usable for
      // opening the disk. The password itself never enters the returned ring. The caller destroys
      // the ring; NULL means that the password did not unlock the file or that no importable key
      // was in it.
      KeySafeUserRing *pw = nullptr;
      EXPECT_EQ(KeySafeUserRing_Create(&pw), 0);
      EXPECT_EQ(KeySafeUserRing_AddPassword(pw, password, "AES-128"), 0);
      Dictionary *dict = Dictionary_Create();
      KeySafeUserRing *keys = nullptr;
      if (Dictionary_LoadAndUnlock(dict, cfg.c_str(), nullptr, pw, 0)) {
         char *text = Dictionary_GetStringFmt(dict, nullptr, "dataFileKey");
         CryptoKey *key = nullptr;
         if (text != nullptr && CryptoKey_Import(text, strlen(text), nullptr, &key) == 0) {
            EXPECT_EQ(KeySafeUserRing_Create(&keys), 0);
            EXPECT_EQ(KeySafeUserRing_AddKey(keys, key), 0);
         }
         CryptoKey_Release(key);
         free(text);
      }
      Dictionary_Destroy(dict);
      KeySafeUserRing_Destroy(pw);
      return keys;
   }

   /* encryptVM with "cancel" already set on its command when asked. */
   std::string Encrypt(const char *password, bool cancel)
   {
      // The inputs and the cancel flag are written inside the callback, while the command is still
      // being put together. Setting cancel after posting would race with the encryption, which
      // could then reach its final phase first.
      std::string e = PostWith("encryptVM", [&](const std::string &opPath) {
         EXPECT_EQ(Vmdb_Set(client, (opPath + "in/password").c_str(), password), 0);
         EXPECT_EQ(Vmdb_Set(client, (opPath + "in/cipherName").c_str(), "AES-128"), 0);
         // Cuts the 13 characters of "op/encryptVM/" off the end, so ".../op/encryptVM/" becomes
         // the command's own node, where "cancel" lives. The literal must match the operation name
         // given to PostWith.
         std::string cmdPath = opPath.substr(0, opPath.size() - strlen("op/encryptVM/"));
         EXPECT_EQ(Vmdb_SetBool(client, (cmdPath + "cancel").c_str(), cancel), 0);
      });
      EXPECT_TRUE(Final(e));
      return e;
   }

   std::string disk;
   std::string data;
};

TEST_F(ViriVmCryptDiskTest, ACancelBeforeTheFinalPhaseGivesMinus48AndChangesNothing)
{
   // Raw bytes of both files are taken first, so that even a rewrite with equivalent content would
   // be noticed.
   const std::string cfgBefore = ViriReadFile(cfg);
   const std::string diskBefore = ViriReadFile(disk);
   std::string e = Encrypt("first", true);
   EXPECT_EQ(Code(e), "-48");
   EXPECT_EQ(Msg(e), Vmdb_GetErrorText(VMDB_E_CANCELED));
   EXPECT_EQ(Get(e + "allowCancel"), "1");   /* it never reached the final phase */
   EXPECT_EQ(Count(vm + "viriBusy/#"), 0);
   EXPECT_EQ(ViriReadFile(cfg), cfgBefore);
   // Compared inside EXPECT_TRUE, so a mismatch does not print half a megabyte of binary data.
   EXPECT_TRUE(ViriReadFile(disk) == diskBefore);
   // Beyond equal bytes, the disk must still open without any keys and give the pattern back.
   EXPECT_TRUE(ReadDisk(nullptr) == data);
}

TEST_F(ViriVmCryptDiskTest, TheFinalPhaseEndsCancellingAndTheDiskOpensOnlyWithThePassword)
{
   std::string e = Encrypt("first", false);
   ASSERT_EQ(Get(e + "status"), "done") << Msg(e);
   // The counterpart of the cancelled run, where this node stays "1": a command that enters the
   // final phase withdraws the offer to cancel.
   EXPECT_EQ(Get(e + "allowCancel"), "0");
   EXPECT_EQ(Count(vm + "viriBusy/#"), 0);
   std::string encrypted = ViriReadFile(cfg);
   EXPECT_EQ(encrypted.find("disk.pqdk"), std::string::npos) << encrypted;
   EXPECT_NE(encrypted.find("displayName = \"Fixture machine\""), std::string::npos) << encrypted;
   // Without keys the open itself must be refused; returning scrambled sectors would not be
   // enough.
   EXPECT_EQ(ReadDisk(nullptr), "");
   EXPECT_EQ(DataKeys("wrong"), nullptr);
   // Only the ring built from the right password's configuration may open the disk, which ties the
   // disk's key to the configuration's password.
   KeySafeUserRing *keys = DataKeys("first");
   ASSERT_NE(keys, nullptr);
   EXPECT_TRUE(ReadDisk(keys) == data);
   KeySafeUserRing_Destroy(keys);
   // Searches the raw file for the clear text of sector 1 (bytes 512 to 1023 of the pattern), so
   // the check does not depend on the library's own refusal to open the disk.
   EXPECT_EQ(ViriReadFile(disk).find(data.substr(512, 512)), std::string::npos);

   /* decryptVM gives the disk back in the clear, byte for byte. */
   e = Run("decryptVM", {{"password", "first"}});
   ASSERT_EQ(Get(e + "status"), "done") << Msg(e);
   // Read without keys again: decrypting has to undo the disk's encryption as well as the
   // configuration's.
   EXPECT_TRUE(ReadDisk(nullptr) == data);
   EXPECT_NE(ViriReadFile(cfg).find("scsi0:0.fileName = \"disk.pqdk\""), std::string::npos);
}

TEST_F(ViriVmCryptTest, RecoveryKeysAreWrittenAsTwoFiles)
{
   std::string dir = root_->path("keys");
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   // Each row leaves one of the three inputs empty, so a missing check for a single input fails
   // its own round.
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
   // The refused attempts, one of which had a valid name and directory, must not have left a
   // private key file behind.
   EXPECT_FALSE(File_PathExists((dir + "/rk.priv").c_str()));

   std::string e = Run("createRecoveryKey", {{"keyName", "rk"}, {"keyDir", dir}, {"password", "pw"}});
   ASSERT_EQ(Get(e + "status"), "done") << Msg(e);
   std::string priv = dir + "/rk.priv", pub = dir + "/rk.pub";
   EXPECT_EQ(Get(e + "op/createRecoveryKey/out/publicKey"), pub);
   struct stat st;
   ASSERT_EQ(stat(priv.c_str(), &st), 0);
   // The mask drops the file type bits. What remains must be read and write for the owner alone,
   // with nothing for group or others.
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   // system() gives 0 only when the shell command ends with status 0, so this needs an openssl
   // program on the path. The run with "other" must fail, which shows that the private file is
   // really protected by the password and not just written in the right format.
   EXPECT_EQ(system(("openssl pkey -in '" + priv + "' -passin pass:pw -noout").c_str()), 0);
   EXPECT_NE(system(("openssl pkey -in '" + priv + "' -passin pass:other -noout 2>/dev/null").c_str()),
             0);
   EXPECT_EQ(system(("openssl pkey -pubin -in '" + pub + "' -noout").c_str()), 0);

   /* A recovery key that is not this machine's does not reset its password. */
   e = Run("encryptVM", {{"password", "first"}, {"cipherName", "AES-128"}});
   ASSERT_EQ(Get(e + "status"), "done") << Msg(e);
   LogCapture log;
   // Here the key file opens with its password but has no tie to this machine. In the next command
   // the same file cannot be opened at all. Both give -1, so only the messages tell the two apart.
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
   // Put into the host's own ring, whose export is the answer expected below. ExpectRing looks for
   // it by the same name.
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
   // The public key is set and the first exchange cleared in one transaction. If the old "data"
   // stayed, the wait after the next toggle would be met at once by the unsealed answer.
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
   // Opened with the private half, which stayed in the test. The result must be the same kind of
   // ring export as in the first exchange, so sealing wraps the answer and does not change its
   // content.
   ASSERT_EQ(CryptoKey_DecryptWithMAC(qorKey, mac, bytes, length, &plain, &plainLength),
             CRYPTO_ERROR_SUCCESS);
   ExpectRing(plain, plainLength);
   free(plain);
   free(bytes);
   free(publicText);
   CryptoKey_Release(qorPublic);
   CryptoKey_Release(qorKey);
}

/* ---- changePwd ---- */

const char kOld[] = "first secret";
// Neither secret is contained in the other, so a search of the log for one cannot be met by the
// other.
const char kNew[] = "second secret";

/* The settings of a configuration in the clear, opened with password alone ("" when it does not open). */
std::string
PlainSettings(const std::string &path, const char *password)
{
   // The host's ring is left out of the unlock (the nullptr), so nothing it has cached can help.
   // The settings are written back out unencrypted, which lets two files under different passwords
   // be compared as equal text.
   KeySafeUserRing *ring = nullptr;
   EXPECT_EQ(KeySafeUserRing_Create(&ring), 0);
   EXPECT_EQ(KeySafeUserRing_AddPassword(ring, password, "AES-128"), 0);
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

/*
 * A managed machine under the scripted policy library whose configuration
 * is protected by kOld; the test stands for its VM process below
 * "qor/security/".
 */
class ViriChangePwdTest : public ViriVmFixture {
protected:
   void SetUp() override
   {
      ViriVmFixture::SetUp();
      // The id "mine" stands both here and in the policy file written next, so the machine and its
      // policy belong together when the policy is loaded.
      Manage("config.version = \"8\"\nvirtualHW.version = \"7\"\npolicy.vm.mvmtid = \"mine\"\n"
             "displayName = \"Managed\"\nmemsize = \"2048\"\n");
      ASSERT_TRUE(TestSupport_WriteFile(root_->path("vm.pqpl"), "header.support.mvmtid = \"mine\"\n"));
      CryptoKey *key = nullptr;
      ASSERT_TRUE(ObfuscationKey_Generate(&key));
      ASSERT_TRUE(ObfuscationKeyFile_Write(cfg.c_str(), key));
      CryptoKey_Release(key);
      char *message = nullptr;
      ASSERT_EQ(VMHSVMLoadPolicy(Entry(), &message), 0) << (message ? message : "");
      free(message);
      // Appears as the "2:" before each password in the credentials that the policy double
      // records.
      policy.script.currentType = 2;
      /* The machine's creator protects the file with the user's password. */
      KeySafeUserRing *ring = nullptr;
      ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
      ASSERT_EQ(KeySafeUserRing_AddPassword(ring, kOld, "AES-128"), 0);
      Dictionary *d = Dictionary_Create();
      // Load, re-key, write: the new protection reaches the file only with the write. It comes
      // after the policy is loaded, so the tests start from a managed machine whose file already
      // needs kOld.
      ASSERT_TRUE(Dictionary_Load(d, cfg.c_str(), 0));
      ASSERT_TRUE(Dictionary_Rekey(d, ring));
      ASSERT_TRUE(Dictionary_Write(d, cfg.c_str()));
      Dictionary_Destroy(d);
      KeySafeUserRing_Destroy(ring);
      // The reference for later comparisons. The two checks after it guard the fixture itself:
      // "memsize" must be readable with the password and absent from the raw file.
      settings = PlainSettings(cfg, kOld);
      ASSERT_NE(settings.find("memsize = \"2048\""), std::string::npos) << settings;
      ASSERT_EQ(ViriReadFile(cfg).find("memsize"), std::string::npos);
   }
   void TearDown() override
   {
      Stop();   /* the entry goes while the double is in place */
      CryptoKey_Release(qorKey);
      ViriVmFixture::TearDown();
   }

   std::string StartNode(const char *name) { return Get(vm + "qor/security/passwordChangeStart/" + name); }
   /* The VM process publishes a public key: what the host hands over is sealed to it. */
   void PublishPublicKey()
   {
      // Keeps the private half in qorKey, which also switches Open to decrypting. It overwrites
      // qorKey without releasing it, so the member must be null on entry.
      const CryptoCipher *rsa = nullptr;
      ASSERT_EQ(CryptoCipher_FromString("RSA-2048", &rsa), CRYPTO_ERROR_SUCCESS);
      ASSERT_EQ(CryptoKey_Generate(rsa, &qorKey), CRYPTO_ERROR_SUCCESS);
      CryptoKey *publicKey = nullptr;
      ASSERT_EQ(CryptoKey_GetPublicKey(qorKey, &publicKey), CRYPTO_ERROR_SUCCESS);
      char *text = nullptr;
      size_t length = 0;
      ASSERT_EQ(CryptoKey_Export(publicKey, nullptr, &text, &length), CRYPTO_ERROR_SUCCESS);
      ASSERT_EQ(Vmdb_Set(client, (vm + "qor/security/publicKey").c_str(), text), 0);
      free(text);
      CryptoKey_Release(publicKey);
   }
   /* A handed-over password's bytes as the VM process opens them ("<bad>" when they do not). */
   std::string Open(const std::string &text)
   {
      // Base64 is always undone; whether a decryption follows depends only on qorKey. For example,
      // "first secret" comes back as 13 bytes, because the terminating NUL is part of what is
      // handed over.
      uint8_t *bytes = nullptr;
      size_t length = 0;
      if (!Base64_DecodeAlloc(text.c_str(), &bytes, &length)) {
         return "<bad>";
      }
      std::string out(reinterpret_cast<char *>(bytes), length);
      free(bytes);
      if (qorKey == nullptr) {
         return out;
      }
      const CryptoKeyedHash *mac = nullptr;
      EXPECT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-1", &mac), CRYPTO_ERROR_SUCCESS);
      uint8_t *plain = nullptr;
      size_t plainLength = 0;
      if (CryptoKey_DecryptWithMAC(qorKey, mac, reinterpret_cast<const uint8_t *>(out.data()),
                                   out.size(), &plain, &plainLength) != CRYPTO_ERROR_SUCCESS) {
         return "<bad>";
      }
      out.assign(reinterpret_cast<char *>(plain), plainLength);
      free(plain);
      return out;
   }
   /*
    * The VM process's half: take both passwords, re-key the file when
    * asked to succeed, complete; then wait for the host to end the change.
    */
   void QorCompletes(bool succeed, bool rekey = true)
   {
      // Both passwords are read before the transaction below removes their nodes.
      std::string oldPassword = Open(StartNode("oldPassword"));
      std::string newPassword = Open(StartNode("newPassword"));
      ASSERT_FALSE(oldPassword.empty());
      ASSERT_FALSE(newPassword.empty());
      // The NUL is checked because c_str() is used below as the whole password. It also catches a
      // failed Open, since "<bad>" ends in '>'. The emptiness checks must come first, as back() is
      // undefined on an empty string.
      ASSERT_EQ(oldPassword.back(), '\0');
      ASSERT_EQ(newPassword.back(), '\0');
      // Three outcomes can be played: a real success, a reported failure with the file untouched,
      // and, with rekey false, a success that is claimed although the file still has the old
      // password.
      if (succeed && rekey) {
         KeySafeUserRing *cache = nullptr;
         ASSERT_EQ(KeySafeUserRing_Create(&cache), 0);
         ASSERT_EQ(KeySafeUserRing_AddPassword(cache, oldPassword.c_str(), "AES-128"), 0);
         ASSERT_EQ(VMEncryptor_ChangePassword(cfg.c_str(), nullptr, cache, newPassword.c_str(),
                                              "AES-128"),
                   VMENCRYPTOR_SUCCESS);
         KeySafeUserRing_Destroy(cache);
      }
      std::string security = vm + "qor/security/";
      // One transaction, so that the host finds "succeeded" already in place when it sees the
      // completion's toggle, and the handed-over passwords disappear in the same step.
      ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
      Vmdb_Unset(client, (security + "passwordChangeStart/toggle").c_str());
      Vmdb_Unset(client, (security + "passwordChangeStart/oldPassword").c_str());
      Vmdb_Unset(client, (security + "passwordChangeStart/newPassword").c_str());
      ASSERT_EQ(Vmdb_SetBool(client, (security + "passwordChangeComplete/succeeded").c_str(), succeed),
                0);
      ASSERT_EQ(Vmdb_SetBool(client, (security + "passwordChangeComplete/toggle").c_str(), true), 0);
      ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
      // The host ends the change from its own callback, so events must be pumped until the flag
      // drops. By then it must also have dropped its copy of the new password and taken back the
      // toggle, or the next change would meet leftovers.
      ASSERT_TRUE(PumpUntil([&] { return !Entry()->pwdChangePending; }));
      EXPECT_EQ(Entry()->pwdChangeNewPassword, nullptr);
      EXPECT_NE(Get(security + "passwordChangeComplete/toggle"), "1");
   }
   std::string Run(const std::string &op,
                   const std::vector<std::pair<std::string, std::string>> &in)
   {
      std::string e = Post(op, in);
      EXPECT_TRUE(Final(e)) << op;
      return e;
   }
   /* Whether the context's key ring opens the configuration without any password. */
   bool RingOpens()
   {
      // The opposite of PlainSettings: only the host's ring is offered and no password ring, so
      // success means that the ring has learnt the file's keys.
      Dictionary *d = Dictionary_Create();
      bool ok = Dictionary_LoadAndUnlock(d, cfg.c_str(), viri->keyRing, nullptr, 0);
      Dictionary_Destroy(d);
      return ok;
   }

   ViriPolicyDouble policy;
   CryptoKey *qorKey = nullptr;
   std::string settings;   /* the configuration's settings in the clear */
};

TEST_F(ViriChangePwdTest, TheVmProcessReKeysAndItsCompletionEndsTheChange)
{
   const std::string nul(1, '\0');
   // The second round changes the password back: first kOld to kNew with plain Base64, then kNew
   // to kOld sealed. It starts from the file that the first round left, so the rounds cannot be
   // swapped or run alone without adjusting from and to.
   for (bool sealed : {false, true}) {
      SCOPED_TRACE(sealed ? "sealed to the VM process's public key" : "plain Base64");
      const char *from = sealed ? kNew : kOld;
      const char *to = sealed ? kOld : kNew;
      if (sealed) {
         PublishPublicKey();
      }
      // The ring must know nothing at the start, or its opening the file at the end of the round
      // would prove nothing. The cache is cleared there for the same reason.
      EXPECT_FALSE(RingOpens());
      policy.script.credentials.clear();
      LogCapture log;
      std::string e = Run("changePwd", {{"oldPwd", from}, {"newPwd", to}});
      ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
      ASSERT_EQ(policy.script.credentials.size(), 1u);
      // In the first round this is "2:first secret,, 2:second secret,,": the old credential, then
      // the new one, passed to the policy in a single call.
      EXPECT_EQ(policy.script.credentials[0], std::string("2:") + from + ",, 2:" + to + ",,");
      // The command already reports "done" here, although the file still has the old password. The
      // change itself stays pending until the VM process completes it.
      EXPECT_TRUE(Entry()->pwdChangePending);
      EXPECT_EQ(StartNode("toggle"), "1");
      EXPECT_EQ(Open(StartNode("oldPassword")), from + nul);
      EXPECT_EQ(Open(StartNode("newPassword")), to + nul);
      if (sealed) {
         uint8_t *bytes = nullptr;
         size_t length = 0;
         ASSERT_TRUE(Base64_DecodeAlloc(StartNode("newPassword").c_str(), &bytes, &length));
         // Decoding Base64 alone must not reveal the new password once a public key is published.
         EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), length).find(to),
                   std::string::npos);
         free(bytes);
      }

      /* Meanwhile a second change is refused and touches nothing. */
      const std::string handed = StartNode("newPassword");
      // The policy must not even be asked: its record stays at one call, and the handed-over and
      // kept passwords stay those of the first change.
      e = Run("changePwd", {{"oldPwd", to}, {"newPwd", "third"}});
      EXPECT_EQ(Get(e + "status/error/errCode"), "-1");
      EXPECT_EQ(Get(e + "status/error/errMsg"),
                "@&!*@*@(msg.vmhsvm.pwdChangeInProgress)There is already a password change in "
                "progress, please wait");
      EXPECT_EQ(policy.script.credentials.size(), 1u);
      EXPECT_EQ(StartNode("newPassword"), handed);
      EXPECT_TRUE(Entry()->pwdChangePending);
      ASSERT_NE(Entry()->pwdChangeNewPassword, nullptr);
      EXPECT_STREQ(Entry()->pwdChangeNewPassword, to);

      // Must come after the second attempt, since it ends the pending change on which that refusal
      // depends.
      QorCompletes(true);
      /* The same settings byte for byte under the new password; the old one opens nothing. */
      EXPECT_EQ(PlainSettings(cfg, to), settings);
      EXPECT_EQ(PlainSettings(cfg, from), "");
      /* The host opened the re-keyed file with the password it kept; its ring learnt the keys. */
      EXPECT_FALSE(log.Has("couldn't unlock the config file with the new password")) << log.Text();
      EXPECT_TRUE(RingOpens());
      KeyLocator_ClearCache(viri->keyRing);
      // The capture has run since before the command, so neither password may appear in the log at
      // any stage of the change.
      EXPECT_EQ(log.Text().find(from), std::string::npos);
      EXPECT_EQ(log.Text().find(to), std::string::npos);
      ASSERT_EQ(Vmdb_Unset(client, (vm + "qor/security/publicKey").c_str()), 0);
      CryptoKey_Release(qorKey);
      // TearDown releases qorKey again, and the next round's Open reads it to decide whether to
      // decrypt, so it must not keep the released pointer.
      qorKey = nullptr;
   }
}

TEST_F(ViriChangePwdTest, FailuresLeaveTheMachineOpeningWithTheOldPassword)
{
   const std::string before = ViriReadFile(cfg);
   const std::string away = cfg + ".away";
   // One failing or unusual setup per row. prepare and undo may be empty; a row that damages the
   // file or the tree needs both, because all rows share one machine and are compared with the
   // same starting state.
   struct Case {
      const char *what;
      const char *oldPwd;
      int policyResult;
      bool rekey;
      std::function<void()> prepare, undo;
      const char *status;    /* "done" or the error code */
      const char *text;      /* in the message, or NULL */
      const char *logged;    /* in the log, or NULL */
   };
   // The second row ends in "done" and still belongs here: the policy accepts but reports that no
   // file password changes, so nothing is handed to the VM process and no change is left pending.
   const Case cases[] = {
      {"the policy refuses", kOld, 18, true, nullptr, nullptr, "-1", "Refused.", nullptr},
      {"the policy changes no file password", kOld, 0, false, nullptr, nullptr, "done", nullptr,
       nullptr},
      {"a wrong old password", "not it", 0, true, nullptr, nullptr, "-54",
       "@&!*@*@(msg.vmhsvm.pwdIsIncorrect)The password you entered is incorrect.", nullptr},
      {"a configuration that does not load", kOld, 0, true,
       [&] { ASSERT_EQ(rename(cfg.c_str(), away.c_str()), 0); },
       [&] { ASSERT_EQ(rename(away.c_str(), cfg.c_str()), 0); }, "-55",
       "There was an internal error while attempting to change your password",
       ": VMHSVMCbChangePwd: failed to load dictionary for "},
      {"a public key that does not import", kOld, 0, true,
       [&] { ASSERT_EQ(Vmdb_Set(client, (vm + "qor/security/publicKey").c_str(), "junk"), 0); },
       [&] { ASSERT_EQ(Vmdb_Unset(client, (vm + "qor/security/publicKey").c_str()), 0); }, "-1",
       "There was an internal error while attempting to change your password",
       ": VMHSVMCbChangePwd: failed to import QOR public key: "},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      policy.script.changeResult = c.policyResult;
      policy.script.stepMessage = c.policyResult != 0 ? "@&!*@*@(msg.test.refused)Refused." : "";
      policy.script.rekey = c.rekey;
      if (c.prepare) {
         c.prepare();
      }
      LogCapture log;
      std::string e = Run("changePwd", {{"oldPwd", c.oldPwd}, {"newPwd", kNew}});
      // Undone before the checks, which read the configuration under its normal name; in the row
      // that renames it, they would otherwise find no file.
      if (c.undo) {
         c.undo();
      }
      if (std::string(c.status) == "done") {
         EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
      } else {
         EXPECT_EQ(Get(e + "status/error/errCode"), c.status);
      }
      if (c.text != nullptr) {
         EXPECT_NE(Get(e + "status/error/errMsg").find(c.text), std::string::npos)
            << Get(e + "status/error/errMsg");
      }
      if (c.logged != nullptr) {
         EXPECT_TRUE(log.Has(c.logged)) << log.Text();
      }
      EXPECT_EQ(log.Text().find(kNew), std::string::npos);
      EXPECT_EQ(log.Text().find(c.oldPwd), std::string::npos);
      // These hold for every row, "done" included: no pending change, no kept password, no request
      // to the VM process and a file identical byte for byte.
      EXPECT_FALSE(Entry()->pwdChangePending);
      EXPECT_EQ(Entry()->pwdChangeNewPassword, nullptr);
      EXPECT_NE(StartNode("toggle"), "1");
      EXPECT_EQ(ViriReadFile(cfg), before);
      EXPECT_EQ(PlainSettings(cfg, kOld), settings);
   }
   // The remaining steps need a policy that accepts and re-keys, whichever row ran last.
   policy.script.changeResult = 0;
   policy.script.stepMessage.clear();
   policy.script.rekey = true;

   /* A completion nobody waits for is left alone. */
   std::string toggle = vm + "qor/security/passwordChangeComplete/toggle";
   ASSERT_EQ(Vmdb_SetBool(client, toggle.c_str(), true), 0);
   // The callback is called directly with a hand-built change. The path points into the string
   // toggle, which must outlive the call.
   VmdbChange change = {};
   change.op = VMDB_OP_SET;
   change.path = toggle.c_str();
   change.value = "1";
   VMHSVMCbPasswordChangeComplete(Entry(), &change);
   // The toggle still being "1" shows that the callback returned early; when a change is pending,
   // QorCompletes expects it to be taken back. It is removed next so that it cannot stand in for a
   // later completion.
   EXPECT_EQ(Get(toggle), "1");
   ASSERT_EQ(Vmdb_Unset(client, toggle.c_str()), 0);

   /* The VM process fails the change: it ends, the file is as it was, a new change may start. */
   LogCapture log;
   std::string e = Run("changePwd", {{"oldPwd", kOld}, {"newPwd", kNew}});
   ASSERT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   QorCompletes(false);
   EXPECT_TRUE(log.Has(": VMHSVMCbPasswordChangeComplete reports that a password change request "
                       "failed inside the QOR.\n"))
      << log.Text();
   // Byte equality is possible here because the VM process reported failure without touching the
   // file.
   EXPECT_EQ(ViriReadFile(cfg), before);
   EXPECT_EQ(PlainSettings(cfg, kOld), settings);

   /* A success claimed without the file re-keyed: the host's check of it fails, the change ends. */
   e = Run("changePwd", {{"oldPwd", kOld}, {"newPwd", kNew}});
   EXPECT_EQ(Get(e + "status"), "done") << Get(e + "status/error/errMsg");
   EXPECT_TRUE(Entry()->pwdChangePending);
   // The host does not take the VM process's word: it tries the file with the new password it
   // kept, logs that this fails, and still ends the change, so the machine is not stuck with a
   // pending one.
   QorCompletes(true, false);
   EXPECT_TRUE(log.Has(cfg + ": VMHSVMCbPasswordChangeComplete couldn't unlock the config file "
                             "with the new password\n"))
      << log.Text();
   EXPECT_EQ(PlainSettings(cfg, kOld), settings);
   EXPECT_EQ(log.Text().find(kNew), std::string::npos);
   EXPECT_EQ(log.Text().find(kOld), std::string::npos);
}

}  // namespace
