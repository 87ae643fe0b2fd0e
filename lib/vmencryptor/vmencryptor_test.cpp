/*
 * vmencryptor_test.cpp --
 *
 *    Tests of the VM encryptor on a small machine (configuration, NVRAM
 *    and its backup, suspend state, one disk): encrypted under a password,
 *    reopened and read byte for byte, refused with a wrong password, given
 *    new data keys and a new password, reset with a recovery key,
 *    decrypted again; a cancel and a failure part way leave every file as
 *    it was; a machine with a snapshot has the snapshot's files, disks and
 *    database re-encrypted with its own.
 *
 *    The disk is an encrypted-file-layer file under the newest key of the
 *    ring the encryptor hands over, re-encrypted by the file layer: what
 *    the test checks is which keys the encryptor hands to the disk library.
 */
#include "vmencryptor/vmencryptorInt.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "disklib/diskLibOpen.h"
#include "file/encFile.h"
#include "file/fileCopy.h"
#include "keyLocator/keySafeUserRing.h"
#include "snapshot/snapshot.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "vmencryptor/vmencryptorTestMachine.h"

namespace {

CryptoKey *
NewestKey(KeySafeUserRing *ring)
{
   int n = ring == nullptr ? 0 : KeySafeUserRing_GetCount(ring);
   return n == 0 ? nullptr : KeySafeUserRingEntryKey(ring, n - 1);
}

DiskLibError
FileSize(void *, const char *path, KeySafeUserRing *, uint64_t *bytes)
{
   // A negative size means the file could not be measured. Cast directly, -1 would become 2^64-1
   // bytes, so the size is set to 0 and the failure is reported through the return value alone.
   int64_t size = File_GetSizeEx(path);
   *bytes = size < 0 ? 0 : (uint64_t)size;
   return size < 0 ? 8 | (6u << 12) : 0;
}

// Number of coming RekeyStart calls that are to fail. Each failure uses one up, and a test has to
// set it back to 0 so that a leftover does not reach the next operation.
int gDiskStartsToFail = 0;

// Stands in for the disk library's re-encryption: the whole disk file is one encrypted file, read
// with the newest old key and rewritten under the newest new one. The EncFileRekey goes back
// through *handle and later reaches either RekeyCommit or RekeyAbort.
DiskLibError
RekeyStart(void *, const char *path, KeySafeUserRing *oldKeys, KeySafeUserRing *newKeys,
           bool encryptData, int, void **handle)
{
   // An injected failure returns before any work starts and leaves *handle unset, so there is
   // nothing to commit or abort for that disk.
   if (gDiskStartsToFail > 0) {
      gDiskStartsToFail--;
      return 13 | (4u << 8);   /* not enough space */
   }
   EncFileRekey *rekey = nullptr;
   // Without encryptData the new key stays null even if the new ring holds keys, so the disk is
   // written plain.
   CryptoKey *newKey = encryptData ? NewestKey(newKeys) : nullptr;
   int err = EncFile_RekeyStart(path, NewestKey(oldKeys), newKey, &rekey);
   *handle = rekey;
   // Whatever the file layer reports, one fixed disk error comes back. Only the injected failure
   // above gives a different code, which is how a test can tell the two apart.
   return err == 0 ? 0 : 8 | (2u << 12);
}

DiskLibError
RekeyCommit(void *, void *handle)
{
   return EncFile_RekeyCommit(static_cast<EncFileRekey *>(handle)) == 0 ? 0 : 8 | (2u << 12);
}

void
RekeyAbort(void *, void *handle)
{
   EncFile_RekeyAbort(static_cast<EncFileRekey *>(handle));
}

// A disk here is a single file, so its data and descriptor are encrypted together and both flags
// get the same value. EncFile_IsEncryptedFile answers 0 for yes; a nonzero result counts as plain
// and is not passed on as an error.
DiskLibError
Encryption(void *, const char *path, KeySafeUserRing *, bool *data, bool *descriptor)
{
   *data = *descriptor = EncFile_IsEncryptedFile(path) == 0;
   return 0;
}

// The initialiser is positional: the functions must stay in the order of the struct's fields. The
// last slot is left null.
const VMEncryptorDiskOps kFileDisks = {FileSize, RekeyStart, RekeyCommit, RekeyAbort, Encryption,
                                       nullptr};

// Test bytes that differ by file and by sector. With seed 1, byte 0 is 7, byte 1 is 138 and byte
// 512 is 8.
std::string
Pattern(size_t size, unsigned seed)
{
   std::string s(size, '\0');
   for (size_t i = 0; i < size; i++) {
      // 131 * 512 is a multiple of 256, so without the i >> 9 term each sector would equal the one
      // before and a misplaced sector would go unnoticed. That term repeats after 256 sectors.
      s[i] = (char)((i * 131 + seed * 7 + (i >> 9)) & 0xff);
   }
   return s;
}

/* The file's bytes through the file layer with key (NULL: plain); "" when it does not open. */
std::string
ReadThrough(const std::string &path, CryptoKey *key)
{
   EncFile *f = nullptr;
   if (EncFile_OpenEx(&f, path.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, 0, key) != 0) {
      return "";
   }
   // The size is asked of the opened EncFile, not of the raw file, because an encrypted file need
   // not have the length of its content.
   std::string out(EncFile_GetSize(f), '\0');
   size_t done = 0;
   int err = EncFile_Read(f, out.data(), out.size(), &done);
   EncFile_Close(f);
   // A short read counts as a failure too. The result "" can therefore mean a failed open, a
   // failed read or an empty file; the tests compare it only for files that have content.
   return err == 0 && done == out.size() ? out : "";
}

/* The machine's data key as the configuration holds it under ring (*opened: it unlocked). */
CryptoKey *
ConfigDataKey(const std::string &cfg, KeySafeUserRing *ring, bool *opened)
{
   Dictionary *dict = Dictionary_Create();
   *opened = Dictionary_LoadAndUnlock(dict, cfg.c_str(), nullptr, ring, 0);
   // The key stays null both when the configuration does not unlock and when it unlocks but holds
   // no dataFileKey. *opened is what separates the two.
   CryptoKey *key = nullptr;
   char *text = *opened ? Dictionary_GetStringFmt(dict, nullptr, "dataFileKey") : nullptr;
   if (text != nullptr) {
      // The key is stored as exported text, so it is imported into a new key object. The caller
      // owns that object and must release it.
      EXPECT_EQ(CryptoKey_Import(text, strlen(text), nullptr, &key), 0);
   }
   free(text);
   Dictionary_Destroy(dict);
   return key;
}

// Fixture for a machine whose disk is just a file of pattern bytes. Because SetUp installs
// kFileDisks, the encryptor handles disk.pqdk through the functions above and the disk library
// need not be started.
class VMEncryptorTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TestLog_Path(); }
   void SetUp() override
   {
      // This setting outlives the fixture object, so TearDown passes null to take it back before
      // another test runs.
      VMEncryptor_SetDiskOps(&kFileDisks);
      ASSERT_EQ(mkdir(Dir().c_str(), 0700), 0);
      ASSERT_TRUE(TestSupport_WriteFile(Cfg(), "config.version = \"8\"\n"
                                               "displayName = \"Protected\"\n"
                                               "nvram = \"vm.nvram\"\n"
                                               "checkpoint.vmState = \"vm.pqss\"\n"
                                               "scsi0.present = \"TRUE\"\n"
                                               "scsi0:0.present = \"TRUE\"\n"
                                               "scsi0:0.fileName = \"disk.pqdk\"\n"));
      for (const auto &f : Files()) {
         ASSERT_TRUE(TestSupport_WriteFile(Dir() + "/" + f.first, f.second));
      }
   }
   void TearDown() override
   {
      VMEncryptor_SetDiskOps(nullptr);
      KeySafeUserRing_Destroy(pw_);
   }
   std::string Dir() const { return root_.path("vm"); }
   std::string Cfg() const { return Dir() + "/vm.qor"; }
   // The expected plain content, used both to write the files and to check them. The configuration
   // does not name vm.nvram.sav, yet it must be encrypted along with the rest. vm.pqss is 71685
   // bytes, 140 sectors and 5 bytes, so a partial last sector is covered. The migration test
   // relies on vm.nvram being first.
   std::vector<std::pair<std::string, std::string>> Files() const
   {
      return {{"vm.nvram", Pattern(8 * 1024, 1)},
              {"vm.nvram.sav", Pattern(8 * 1024, 4)},
              {"vm.pqss", Pattern(70 * 1024 + 5, 2)},
              {"disk.pqdk", Pattern(300 * 1024, 3)}};
   }

   // A non-null result belongs to the caller. Tests that expect the unlock to fail may drop the
   // result, since it is then null.
   CryptoKey *DataKey(KeySafeUserRing *ring, bool *opened) { return ConfigDataKey(Cfg(), ring, opened); }

   /* Every file reads back byte for byte with the data key the configuration opened by ring holds. */
   void ExpectReadable(KeySafeUserRing *ring, bool encrypted)
   {
      // A null ring together with encrypted false checks a plain machine: no key is found, and
      // ReadThrough then reads with a null key.
      bool opened = false;
      CryptoKey *key = DataKey(ring, &opened);
      // A failed ASSERT leaves only this helper, not the calling test, which carries on with its
      // next step.
      ASSERT_TRUE(opened);
      EXPECT_EQ(key != nullptr, encrypted);
      for (const auto &f : Files()) {
         std::string path = Dir() + "/" + f.first;
         // Checked apart from the content, so that a file left in the wrong state is reported as
         // such and not only as unreadable.
         EXPECT_EQ(EncFile_IsEncryptedFile(path.c_str()) == 0, encrypted) << f.first;
         EXPECT_TRUE(ReadThrough(path, key) == f.second) << f.first;
      }
      // The encryptor's own validation has to agree with the byte comparison above.
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), ring, nullptr),
                VMENCRYPTOR_SUCCESS);
      CryptoKey_Release(key);
   }

   // Joins the raw bytes on disk of the configuration and the data files, with no decryption; it
   // has nothing to do with a machine's snapshots. Equal results mean the files were not even
   // rewritten under another key. The backup vm.qor.sav is not included, so a test that has one
   // must add it.
   std::string Snapshot() const
   {
      std::string all = TestSupport_ReadFile(Cfg());
      for (const auto &f : Files()) {
         all += TestSupport_ReadFile(Dir() + "/" + f.first);
      }
      return all;
   }

   /* Files of the machine's directory but the snapshot database its reads create. */
   int EntriesInRoot() const
   {
      // Names that begin with a dot are not counted either. The plain fixture gives 5, the
      // configuration and four data files; the older layout adds vm.qor.sav and gives 6. A
      // directory that cannot be opened gives 0, which fails both expectations.
      int n = 0;
      DIR *d = opendir(Dir().c_str());
      for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
         n += e->d_name[0] != '.' && strcmp(e->d_name, "vm.pqsd") != 0;
      }
      if (d != nullptr) {
         closedir(d);
      }
      return n;
   }

   TempRoot root_;
   // Made with the fixture object, before SetUp, and destroyed in TearDown. Tests lend it to the
   // encryptor and must not destroy it themselves.
   KeySafeUserRing *pw_ = VMEncryptorTest_PasswordRing("first secret");
};

// One machine goes through its whole life, and each step starts from the state the last one left:
// encrypted under pw_, re-keyed, moved to pw2, then decrypted. The steps cannot be reordered
// without changing which ring opens the configuration.
TEST_F(VMEncryptorTest, EncryptRekeyChangePasswordAndDecryptKeepEveryByte)
{
   // The first ring opens the machine as it is now, null because it is still plain; the second,
   // pw_, protects it afterwards. The decryption further down passes its ring in the first place
   // and null in the second.
   ASSERT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), VMENCRYPTOR_STATE_ENCRYPTED, 0, nullptr,
                                     nullptr, pw_, nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   // The disk's name can no longer be found in the raw text, so the configuration itself is
   // encrypted and not only the files it names.
   EXPECT_EQ(TestSupport_ReadFile(Cfg()).find("disk.pqdk"), std::string::npos);
   ExpectReadable(pw_, true);

   /* A wrong password opens nothing and changes nothing. */
   KeySafeUserRing *wrong = VMEncryptorTest_PasswordRing("not it");
   // Starts as true so that the check for false proves the helper wrote it.
   bool opened = true;
   EXPECT_EQ(DataKey(wrong, &opened), nullptr);
   EXPECT_FALSE(opened);
   std::string before = Snapshot();
   // The same wrong password gives different errors: the re-key reports that it cannot unlock,
   // while the password change reports a dictionary error.
   EXPECT_EQ(VMEncryptor_RekeyVM(Cfg().c_str(), 0, nullptr, wrong, nullptr, nullptr),
             VMENCRYPTOR_CANNOT_UNLOCK);
   EXPECT_EQ(VMEncryptor_ChangePassword(Cfg().c_str(), nullptr, wrong, "x", nullptr),
             VMENCRYPTOR_DICTIONARY);
   // Comparing inside EXPECT_TRUE keeps a mismatch from printing hundreds of kilobytes of binary
   // data.
   EXPECT_TRUE(Snapshot() == before);

   /* New data keys: the old key no longer reads the files, the new one does. */
   CryptoKey *oldKey = DataKey(pw_, &opened);
   // oldKey has to be read before this call, because afterwards the configuration yields the new
   // key.
   ASSERT_EQ(VMEncryptor_RekeyVM(Cfg().c_str(), 0, nullptr, pw_, nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   ExpectReadable(pw_, true);
   EXPECT_EQ(ReadThrough(Dir() + "/disk.pqdk", oldKey), "");
   CryptoKey_Release(oldKey);

   /* A new password replaces the old one. */
   ASSERT_EQ(VMEncryptor_ChangePassword(Cfg().c_str(), nullptr, pw_, "second secret", nullptr),
             VMENCRYPTOR_SUCCESS);
   // pw_ still holds "first secret", as the change affects the configuration and not the caller's
   // ring. From here on only pw2 opens the machine.
   DataKey(pw_, &opened);
   EXPECT_FALSE(opened);
   KeySafeUserRing *pw2 = VMEncryptorTest_PasswordRing("second secret");
   ExpectReadable(pw2, true);

   ASSERT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), VMENCRYPTOR_STATE_NONE, 0, nullptr, pw2,
                                     nullptr, nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   Dictionary *plain = Dictionary_Create();
   // Loaded with no ring at all, which works as proof only because nothing here could unlock an
   // encrypted dictionary.
   ASSERT_TRUE(Dictionary_Load(plain, Cfg().c_str(), 0));
   EXPECT_FALSE(Dictionary_IsEncrypted(plain));
   Dictionary_Destroy(plain);
   ExpectReadable(nullptr, false);
   // Decrypting records the state "none" explicitly; the configuration written by SetUp had no
   // cryptoState entry.
   EXPECT_NE(TestSupport_ReadFile(Cfg()).find("cryptoState = \"none\""), std::string::npos);
   EXPECT_EQ(EntriesInRoot(), 5);
   KeySafeUserRing_Destroy(wrong);
   KeySafeUserRing_Destroy(pw2);
}

// The machine starts plain in each case, because the case before must have left it untouched. A
// case that did change a file would also spoil those after it.
TEST_F(VMEncryptorTest, ACancelOrAFailureBeforeTheCommitLeavesEveryFileAsItWas)
{
   struct Case {
      int cancelAt;       /* progress calls answered true before the cancel; -1 never */
      int diskFailures;
      VMEncryptorError expect;
   } cases[] = {{0, 0, VMENCRYPTOR_CANCELLED},
                {2, 0, VMENCRYPTOR_CANCELLED},
                {-1, 1, VMENCRYPTOR_NO_SPACE}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.cancelAt);
      std::string before = Snapshot();
      int calls = 0;
      struct Ctx {
         int cancelAt;
         int *calls;
      } ctx{c.cancelAt, &calls};
      // Returning true lets the work go on. With cancelAt 2 the first two calls return true and
      // the third returns false; with -1 the count is never touched. Calls made while committing
      // are neither refused nor counted. The lambda captures nothing, so it can serve as a plain
      // callback, and its state travels through the data pointer.
      auto progress = [](void *data, int, bool committing) {
         Ctx *x = static_cast<Ctx *>(data);
         return committing || x->cancelAt < 0 || (*x->calls)++ < x->cancelAt;
      };
      gDiskStartsToFail = c.diskFailures;
      EXPECT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), VMENCRYPTOR_STATE_ENCRYPTED, 0, nullptr,
                                        nullptr, pw_, progress, &ctx),
                c.expect);
      // Clears a failure that was not used up, in case the run ended before it reached a disk.
      gDiskStartsToFail = 0;
      EXPECT_TRUE(Snapshot() == before);
      EXPECT_EQ(EntriesInRoot(), 5);   /* no copy left beside the files */
   }
   /* The same state with no data work does nothing; bad parameters are refused. */
   LogCapture log;
   // The machine is still plain after the cases above, so asking for the plain state succeeds
   // without work. The log line is what distinguishes this from a real run.
   EXPECT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), VMENCRYPTOR_STATE_NONE, 0, nullptr, nullptr,
                                     nullptr, nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   EXPECT_NE(log.Text().find("VE_SVCS: VM already in desired state"), std::string::npos);
   // An encrypted state needs a ring to protect the machine with, and none is given.
   EXPECT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), VMENCRYPTOR_STATE_ENCRYPTED, 0, nullptr,
                                     nullptr, nullptr, nullptr, nullptr),
             VMENCRYPTOR_BAD_PARAM);
   // 4 lies outside the accepted states, so the call is refused even though a usable ring is
   // passed.
   EXPECT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), 4, 0, nullptr, nullptr, pw_, nullptr, nullptr),
             VMENCRYPTOR_BAD_PARAM);
   // Re-keying a plain machine counts as success and needs no ring; again the log shows that
   // nothing was done.
   EXPECT_EQ(VMEncryptor_RekeyVM(Cfg().c_str(), 0, nullptr, nullptr, nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   EXPECT_NE(log.Text().find("VE_RV: VM not encrypted, nothing to do"), std::string::npos);
}

// Follows one machine through three protections: password plus recovery key, a new password, then
// a raw key alone.
TEST_F(VMEncryptorTest, APasswordIsResetWithTheRecoveryKeyAndAKeyOnlySafeHasNoneToChange)
{
   const CryptoCipher *rsa = nullptr;
   CryptoKey *recovery = nullptr;
   CryptoKey *recoveryPublic = nullptr;
   ASSERT_EQ(CryptoCipher_FromString("RSA-1024", &rsa), 0);
   ASSERT_EQ(CryptoKey_Generate(rsa, &recovery), 0);
   ASSERT_EQ(CryptoKey_GetPublicKey(recovery, &recoveryPublic), 0);
   std::string keyFile = root_.path("recovery.key");
   // The private half is kept in this file under its own passphrase, which is separate from the
   // machine's password.
   ASSERT_EQ(CryptoKey_ExportToFile(recovery, "recovery secret", keyFile.c_str()), 0);
   KeySafeUserRing *auth = VMEncryptorTest_PasswordRing("first secret");
   // Only the public half joins the ring. That is enough to protect the configuration for the
   // recovery key, while opening it that way takes the private half from the file.
   ASSERT_EQ(KeySafeUserRing_AddKey(auth, recoveryPublic), 0);
   ASSERT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), VMENCRYPTOR_STATE_ENCRYPTED, 0, nullptr,
                                     nullptr, auth, nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);

   ASSERT_EQ(VMEncryptor_ResetPassword(Cfg().c_str(), keyFile.c_str(), "recovery secret",
                                       "new secret", nullptr),
             VMENCRYPTOR_SUCCESS);
   bool opened = true;
   DataKey(pw_, &opened);
   EXPECT_FALSE(opened);
   KeySafeUserRing *fresh = VMEncryptorTest_PasswordRing("new secret");
   ExpectReadable(fresh, true);
   // Here the passphrase of the key file is wrong, so the failure is a crypto error and not one
   // about unlocking the configuration.
   EXPECT_EQ(VMEncryptor_ResetPassword(Cfg().c_str(), keyFile.c_str(), "wrong", "x", nullptr),
             VMENCRYPTOR_CRYPTO);

   /* A public key alone is no recovery key. */
   std::string publicFile = root_.path("public.key");
   // The public key is exported without a passphrase, and the reset below passes null to match.
   ASSERT_EQ(CryptoKey_ExportToFile(recoveryPublic, nullptr, publicFile.c_str()), 0);
   EXPECT_EQ(VMEncryptor_ResetPassword(Cfg().c_str(), publicFile.c_str(), nullptr, "x", nullptr),
             VMENCRYPTOR_NOT_PRIVATE_KEY);

   /* Re-keyed for a raw key only, the configuration has no password to change. */
   KeySafeUserRing *raw = nullptr;
   const CryptoCipher *aes = nullptr;
   CryptoKey *key = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&raw), 0);
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   ASSERT_EQ(CryptoKey_Generate(aes, &key), 0);
   ASSERT_EQ(KeySafeUserRing_AddKey(raw, key), 0);
   // Only the configuration's protection moves from fresh to raw. The check with raw further down
   // shows that the data files still open with the key it holds.
   ASSERT_EQ(VMEncryptor_RekeyConfig(Cfg().c_str(), nullptr, fresh, raw), VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(VMEncryptor_ChangePassword(Cfg().c_str(), nullptr, raw, "x", nullptr),
             VMENCRYPTOR_NOT_PASSWORD_PROTECTED);
   ExpectReadable(raw, true);

   // The key was added to raw, yet the test also releases its own hold on it; destroying the ring
   // does not replace this.
   CryptoKey_Release(key);
   CryptoKey_Release(recovery);
   CryptoKey_Release(recoveryPublic);
   KeySafeUserRing_Destroy(raw);
   KeySafeUserRing_Destroy(fresh);
   KeySafeUserRing_Destroy(auth);
}

/*
 * A machine with a snapshot: its snapshot file, both disks of the chain and
 * the snapshot database are re-encrypted with the machine's own files, and
 * the snapshot's stored configuration names the new data key; decrypted
 * again, the NVRAM and disks hold their first bytes and the chain reads as
 * before.
 */
class VMEncryptorSnapshotTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TestLog_Path(); }
   // The disk library must be running before the machine is written, since that creates and fills
   // a real sparse disk. The snapshot then puts disk-000001.pqdk on top of disk.pqdk. With
   // kFileDisks installed last, the encryptor treats each of these disks as one opaque file.
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      disk_ = Pattern(kSectors * 512, 6);
      VMEncryptorTest_WriteMachine(Dir(), Pattern(4096, 5), disk_);
      ASSERT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, nullptr, "first", "", 0, false, &uid_), 0u);
      VMEncryptor_SetDiskOps(&kFileDisks);
   }
   void TearDown() override
   {
      VMEncryptor_SetDiskOps(nullptr);
      KeySafeUserRing_Destroy(pw_);
      DiskLib_Exit();
   }
   std::string Dir() const { return root_.path("snap"); }
   std::string Cfg() const { return Dir() + "/vm.qor"; }

   /* The NVRAM and the disks of both states, with their bytes. */
   std::map<std::string, std::string> DataFiles() const
   {
      std::map<std::string, std::string> files;
      for (const char *name : {"vm.nvram", "disk.pqdk", "disk-000001.pqdk"}) {
         files[name] = TestSupport_ReadFile(Dir() + "/" + name);
      }
      return files;
   }

   // Reads the machine's disk from its top link, following parents down to disk.pqdk. It goes
   // through the real disk library with no keys, so the tests call it only while the disks are
   // plain.
   std::string ReadChain()
   {
      // If the open fails the buffer stays all zeros, which does not match the pattern, so the
      // caller's comparison fails as well.
      std::string got(kSectors * 512, '\0');
      DiskLibHandle *h = nullptr;
      std::string top = Dir() + "/disk-000001.pqdk";
      EXPECT_EQ(DiskLib_Open(top.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY,
                             nullptr, &h),
                0u);
      if (h != nullptr) {
         EXPECT_EQ(DiskLib_ReadSectors(h, 0, kSectors, &got[0], nullptr, nullptr), 0u);
         DiskLib_Close(h);
      }
      return got;
   }

   // 256 sectors are 131072 bytes, exactly the range in which Pattern gives each sector different
   // content.
   static constexpr uint64_t kSectors = 256;
   TempRoot root_;
   KeySafeUserRing *pw_ = VMEncryptorTest_PasswordRing("snapshot secret");
   std::string disk_;
   uint32_t uid_ = 0;
};

TEST_F(VMEncryptorSnapshotTest, SnapshotFilesDisksAndDatabaseAreReencryptedWithTheMachine)
{
   // Establishes that the chain reads correctly before encryption, so that a later mismatch can be
   // blamed on the encryptor.
   ASSERT_EQ(ReadChain(), disk_);
   std::map<std::string, std::string> before = DataFiles();
   ASSERT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), VMENCRYPTOR_STATE_ENCRYPTED, 0, nullptr,
                                     nullptr, pw_, nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   bool opened = false;
   CryptoKey *key = ConfigDataKey(Cfg(), pw_, &opened);
   // Needed before the loop: a null key would make ReadThrough read the files as plain.
   ASSERT_NE(key, nullptr);
   for (const auto &f : before) {
      std::string path = Dir() + "/" + f.first;
      EXPECT_EQ(EncFile_IsEncryptedFile(path.c_str()), 0) << f.first;
      EXPECT_TRUE(ReadThrough(path, key) == f.second) << f.first;
   }
   EXPECT_EQ(EncFile_IsEncryptedFile((Dir() + "/vm-Snapshot1.pqsn").c_str()), 0);
   /* The tree reads through the re-keyed database; the snapshot's configuration has the new key. */
   Dictionary *db = Dictionary_Create();
   ASSERT_TRUE(Dictionary_Load(db, (Dir() + "/vm.pqsd").c_str(), 0));
   // The dictionary is loaded but not unlocked; whether it is encrypted can be told without a key.
   EXPECT_TRUE(Dictionary_IsEncrypted(db));
   Dictionary_Destroy(db);
   SnapshotTree *tree = nullptr;
   ASSERT_EQ(Snapshot_GetTree(Cfg().c_str(), nullptr, pw_, &tree), 0u);
   EXPECT_EQ(tree->numEntries, 1);
   Snapshot_FreeTree(tree);
   char *text = nullptr;
   ASSERT_EQ(Snapshot_GetConfig(Cfg().c_str(), nullptr, pw_, uid_, &text), 0u);
   Dictionary *stored = Dictionary_Create();
   // The snapshot's configuration comes back as text that is still encrypted, even though pw_
   // opened the database. It has to be loaded and then unlocked as a dictionary of its own.
   ASSERT_TRUE(Dictionary_LoadFromBuffer(stored, text, 0, false));
   free(text);
   EXPECT_TRUE(Dictionary_IsEncrypted(stored));
   ASSERT_TRUE(Dictionary_Unlock(stored, nullptr, pw_, 0));
   char *storedKey = Dictionary_GetStringFmt(stored, nullptr, "dataFileKey");
   CryptoKey *snapshotKey = nullptr;
   ASSERT_NE(storedKey, nullptr);
   ASSERT_EQ(CryptoKey_Import(storedKey, strlen(storedKey), nullptr, &snapshotKey), 0);
   // The key comes from the snapshot's stored configuration, not from the machine's, so this
   // proves that the stored copy was updated to match the file. A non-empty result is enough, as
   // the test has no expected bytes for this file.
   EXPECT_NE(ReadThrough(Dir() + "/vm-Snapshot1.pqsn", snapshotKey), "");
   EXPECT_EQ(VMEncryptor_GetCryptoState(stored), VMENCRYPTOR_STATE_ENCRYPTED);
   free(storedKey);
   CryptoKey_Release(snapshotKey);
   Dictionary_Destroy(stored);
   CryptoKey_Release(key);

   /* New data keys reach the snapshot's file and database too. */
   ASSERT_EQ(VMEncryptor_RekeyVM(Cfg().c_str(), 0, nullptr, pw_, nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   ASSERT_EQ(Snapshot_GetTree(Cfg().c_str(), nullptr, pw_, &tree), 0u);
   Snapshot_FreeTree(tree);
   ASSERT_EQ(Snapshot_GetConfig(Cfg().c_str(), nullptr, pw_, uid_, &text), 0u);
   free(text);

   ASSERT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), VMENCRYPTOR_STATE_NONE, 0, nullptr, pw_,
                                     nullptr, nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   // The files are plain again, so their raw bytes can be compared directly with those taken
   // before encryption.
   EXPECT_TRUE(DataFiles() == before);
   EXPECT_NE(EncFile_IsEncryptedFile((Dir() + "/vm-Snapshot1.pqsn").c_str()), 0);
   EXPECT_EQ(ReadChain(), disk_);
   ASSERT_EQ(Snapshot_GetConfig(Cfg().c_str(), nullptr, nullptr, uid_, &text), 0u);
   // The stored configuration must lose its data key as well, or it would name a key that no
   // longer fits the plain snapshot file.
   EXPECT_EQ(std::string(text).find("dataFileKey"), std::string::npos);
   free(text);
   ASSERT_EQ(Snapshot_GetTree(Cfg().c_str(), nullptr, nullptr, &tree), 0u);
   EXPECT_EQ(tree->numEntries, 1);
   Snapshot_FreeTree(tree);
}

TEST_F(VMEncryptorSnapshotTest, AMachineWithLinkedClonesIsRefusedBeforeAnyFileIsTouched)
{
   std::string db = Dir() + "/vm.pqsd";
   // The clone is simulated by adding entries to the database, which is possible because it is
   // still plain text here. The count of 1 goes with the single entry clone0.
   ASSERT_TRUE(TestSupport_WriteFile(db, TestSupport_ReadFile(db) +
                                            "snapshot0.numClones = \"1\"\n"
                                            "snapshot0.clone0 = \"/clones/c.qor\"\n"));
   std::map<std::string, std::string> before = DataFiles();
   // DataFiles covers only the NVRAM and the disks, so the configuration, the database and the
   // snapshot file are added to make the comparison complete.
   before["vm.qor"] = TestSupport_ReadFile(Cfg());
   before["vm.pqsd"] = TestSupport_ReadFile(db);
   before["vm-Snapshot1.pqsn"] = TestSupport_ReadFile(Dir() + "/vm-Snapshot1.pqsn");
   LogCapture log;
   EXPECT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), VMENCRYPTOR_STATE_ENCRYPTED, 0, nullptr,
                                     nullptr, pw_, nullptr, nullptr),
             VMENCRYPTOR_LINKED_CLONES);
   EXPECT_NE(log.Text().find("VECSRA: VM has linked clones, can't reencrypt."), std::string::npos);
   std::map<std::string, std::string> after = DataFiles();
   after["vm.qor"] = TestSupport_ReadFile(Cfg());
   after["vm.pqsd"] = TestSupport_ReadFile(db);
   after["vm-Snapshot1.pqsn"] = TestSupport_ReadFile(Dir() + "/vm-Snapshot1.pqsn");
   EXPECT_TRUE(after == before);
}

// Pins the texts for states and errors. State names are matched without regard to case, and an
// unrecognised one such as "sealed" reads as plain.
TEST(VMEncryptorStateTest, StatesAndErrorTexts)
{
   struct Case {
      const char *text;
      VMEncryptorCryptoState state;
   } cases[] = {{"none", VMENCRYPTOR_STATE_NONE},
                {"ENCRYPTED", VMENCRYPTOR_STATE_ENCRYPTED},
                {"Obfuscated", VMENCRYPTOR_STATE_OBFUSCATED},
                {"encryptedobfuscated", VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED},
                {"sealed", VMENCRYPTOR_STATE_NONE}};
   Dictionary *dict = Dictionary_Create();
   for (const Case &c : cases) {
      // The value comes first and the entry's name second.
      Dictionary_SetStringF(dict, c.text, "cryptoState");
      EXPECT_EQ(VMEncryptor_GetCryptoState(dict), c.state) << c.text;
   }
   // A number with no state name is written as "unknown" and is not refused.
   VMEncryptor_SetCryptoState(dict, 7);
   EXPECT_STREQ(Dictionary_GetAsString(dict, "cryptoState"), "unknown");
   Dictionary_Destroy(dict);
   EXPECT_STREQ(VMEncryptor_ErrorText(15), "Cannot encrypt/decrypt/reencrypt a VM with a checkpoint.");
   EXPECT_STREQ(VMEncryptor_ErrorText(21), "Insufficient disk space to perform the operation.");
   // 21 still has a text of its own, while 22 falls through to the general one.
   EXPECT_STREQ(VMEncryptor_ErrorText(22), "Unknown VMEncryptor error.");
}

}  // namespace

namespace {

/* A new AES-128 key and its exported text. */
CryptoKey *
NewKey(std::string *text)
{
   const CryptoCipher *cipher = nullptr;
   EXPECT_EQ(CryptoCipher_FromString("AES-128", &cipher), 0);
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoKey_Generate(cipher, &key), 0);
   char *exported = nullptr;
   size_t length = 0;
   // Exported without a passphrase, so the text can go straight into a configuration and be
   // imported again without one. The caller gets both this text and the key itself, which it must
   // release.
   EXPECT_EQ(CryptoKey_Export(key, nullptr, &exported, &length), 0);
   text->assign(exported, length);
   free(exported);
   return key;
}

// Turns a plain file into one encrypted under key: the null old key says the content is plain now,
// and the commit puts the new content in place.
void
EncryptFile(const std::string &path, CryptoKey *key)
{
   EncFileRekey *rekey = nullptr;
   ASSERT_EQ(EncFile_RekeyStart(path.c_str(), nullptr, key, &rekey), 0);
   ASSERT_EQ(EncFile_RekeyCommit(rekey), 0);
}

/* The configuration at path as text, opened by ring ("" when it does not open). */
std::string
ConfigText(const std::string &path, KeySafeUserRing *ring, Dictionary **out = nullptr)
{
   // On success with out given, the unlocked dictionary passes to the caller, who must destroy it.
   // On failure it is destroyed here and *out is left as it was, so the text must be checked
   // before *out is used.
   Dictionary *dict = Dictionary_Create();
   if (!Dictionary_LoadAndUnlock(dict, path.c_str(), nullptr, ring, 0)) {
      Dictionary_Destroy(dict);
      return "";
   }
   char *buffer = nullptr;
   size_t length = 0;
   EXPECT_TRUE(Dictionary_WriteToBuffer(dict, false, &buffer, &length));
   std::string text(buffer, length);
   free(buffer);
   if (out != nullptr) {
      *out = dict;
   } else {
      Dictionary_Destroy(dict);
   }
   return text;
}

// Adds the older layout to the base fixture. Its two keys are kept as members so that a test can
// show they no longer open the files after a migration.
class VMEncryptorMigrateTest : public VMEncryptorTest {
protected:
   /*
    * The machine in the older managed layout: its data files under the
    * ancillary key, its disk under the device's key, the configuration and
    * its backup copy protected by the password.
    */
   void MakeOlderLayout()
   {
      std::string fileKeyText, diskKeyText;
      fileKey_ = NewKey(&fileKeyText);
      diskKey_ = NewKey(&diskKeyText);
      for (const auto &f : Files()) {
         // The disk gets a key of its own and the other files share one, so a migration has to
         // read with two different keys and write with a single new one.
         EncryptFile(Dir() + "/" + f.first, f.first == "disk.pqdk" ? diskKey_ : fileKey_);
      }
      std::string text = "config.version = \"7\"\n"
                         "displayName = \"Older\"\n"
                         "nvram = \"vm.nvram\"\n"
                         "checkpoint.vmState = \"vm.pqss\"\n"
                         "scsi0.present = \"TRUE\"\n"
                         "scsi0:0.present = \"TRUE\"\n"
                         "scsi0:0.fileName = \"disk.pqdk\"\n"
                         "ancillaryFiles.key = \"" + fileKeyText + "\"\n"
                         "scsi0:0.key = \"" + diskKeyText + "\"\n";
      // Each copy is written as plain text, loaded, protected with pw_ and written again over
      // itself. Both copies name the same two keys, so either could open the files.
      for (const std::string &path : {Cfg(), Dir() + "/vm.qor.sav"}) {
         ASSERT_TRUE(TestSupport_WriteFile(path, text));
         Dictionary *dict = Dictionary_Create();
         ASSERT_TRUE(Dictionary_Load(dict, path.c_str(), 0));
         ASSERT_TRUE(Dictionary_Rekey(dict, pw_));
         ASSERT_TRUE(Dictionary_Write(dict, path.c_str()));
         Dictionary_Destroy(dict);
      }
   }
   void TearDown() override
   {
      CryptoKey_Release(fileKey_);
      CryptoKey_Release(diskKey_);
      VMEncryptorTest::TearDown();
   }
   CryptoKey *fileKey_ = nullptr;
   CryptoKey *diskKey_ = nullptr;
};

}  // namespace

// Covers the data files, then both copies of the configuration, and last a repeated migration.
TEST_F(VMEncryptorMigrateTest, AnOlderLayoutMachineMovesToOneDataKey)
{
   MakeOlderLayout();
   ASSERT_EQ(VMEncryptor_MigrateVM(Cfg().c_str(), VMENCRYPTOR_STATE_ENCRYPTED, nullptr, pw_,
                                   nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   bool opened = false;
   CryptoKey *key = DataKey(pw_, &opened);
   ASSERT_TRUE(opened);
   ASSERT_NE(key, nullptr);
   for (const auto &f : Files()) {
      std::string path = Dir() + "/" + f.first;
      EXPECT_TRUE(ReadThrough(path, key) == f.second) << f.first;
      // Reading with the new key is not enough on its own; the older key that belonged to this
      // file must also stop working.
      EXPECT_TRUE(ReadThrough(path, f.first == "disk.pqdk" ? diskKey_ : fileKey_).empty())
         << f.first << " is no longer under its older key";
   }
   CryptoKey_Release(key);
   for (const std::string &path : {Cfg(), Dir() + "/vm.qor.sav"}) {
      SCOPED_TRACE(path);
      std::string text = ConfigText(path, pw_);
      ASSERT_FALSE(text.empty());
      // Both older key entries must be gone from the main and the backup copy and the new state
      // recorded, while config.version stays "7" and the disk's name is kept.
      EXPECT_EQ(text.find("ancillaryFiles.key"), std::string::npos);
      EXPECT_EQ(text.find("scsi0:0.key"), std::string::npos);
      EXPECT_NE(text.find("cryptoState = \"encrypted\""), std::string::npos);
      EXPECT_NE(text.find("config.version = \"7\""), std::string::npos);
      EXPECT_NE(text.find("scsi0:0.fileName = \"disk.pqdk\""), std::string::npos);
   }
   /* The backup holds the same data key, so it still opens the files. */
   bool backupOpened = false;
   CryptoKey *backupKey = ConfigDataKey(Dir() + "/vm.qor.sav", pw_, &backupOpened);
   ASSERT_TRUE(backupOpened);
   EXPECT_TRUE(ReadThrough(Dir() + "/vm.nvram", backupKey) == Files()[0].second);
   CryptoKey_Release(backupKey);

   /* Now in the current layout's keys: a second migration is refused and changes nothing. */
   Dictionary *dict = nullptr;
   ASSERT_FALSE(ConfigText(Cfg(), pw_, &dict).empty());
   // The migration leaves the version at "7", so the test raises it to "8" by hand. That is what
   // makes the next call see a machine in the current layout.
   Dictionary_SetStringF(dict, "8", "config.version");
   ASSERT_TRUE(Dictionary_Write(dict, Cfg().c_str()));
   Dictionary_Destroy(dict);
   // Taken after the version was edited, so that the comparison covers only what the refused call
   // does.
   std::string before = Snapshot();
   LogCapture log;
   EXPECT_EQ(VMEncryptor_MigrateVM(Cfg().c_str(), VMENCRYPTOR_STATE_ENCRYPTED, nullptr, pw_,
                                   nullptr, nullptr),
             VMENCRYPTOR_BAD_PARAM);
   EXPECT_TRUE(log.Has("VE_MV: Called on non Jexa 1 VM!")) << log.Text();
   EXPECT_TRUE(Snapshot() == before);
}

TEST_F(VMEncryptorMigrateTest, RefusedOrCancelledMigrationsLeaveEveryFile)
{
   MakeOlderLayout();
   // The backup configuration is added by hand because Snapshot() does not read it, and a stopped
   // migration must leave it alone too.
   std::string before = Snapshot() + TestSupport_ReadFile(Dir() + "/vm.qor.sav");
   KeySafeUserRing *wrong = VMEncryptorTest_PasswordRing("not it");
   struct Case {
      const char *name;
      KeySafeUserRing *keys;
      // Held as a plain int so that the out-of-range value 4 can be passed.
      int state;
      int cancelAfter;   /* progress calls answered true before the cancel; -1 never */
      VMEncryptorError expected;
   } cases[] = {
      {"wrong password", wrong, VMENCRYPTOR_STATE_ENCRYPTED, -1, VMENCRYPTOR_CANNOT_UNLOCK},
      {"no keys for an encrypted state", nullptr, VMENCRYPTOR_STATE_ENCRYPTED, -1,
       VMENCRYPTOR_BAD_PARAM},
      {"state out of range", pw_, 4, -1, VMENCRYPTOR_BAD_PARAM},
      {"cancelled at the first file", pw_, VMENCRYPTOR_STATE_ENCRYPTED, 0, VMENCRYPTOR_CANCELLED},
      {"cancelled at the disk", pw_, VMENCRYPTOR_STATE_ENCRYPTED, 3, VMENCRYPTOR_CANCELLED},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      int calls = 0;
      struct Ctx {
         int cancelAfter;
         int *calls;
      } ctx{c.cancelAfter, &calls};
      auto progress = [](void *data, int, bool committing) {
         // Same scheme as in the cancel test above: with cancelAfter 3 the first three calls go
         // through and the fourth stops the migration before anything is committed.
         Ctx *x = static_cast<Ctx *>(data);
         return committing || x->cancelAfter < 0 || (*x->calls)++ < x->cancelAfter;
      };
      EXPECT_EQ(VMEncryptor_MigrateVM(Cfg().c_str(), c.state, nullptr, c.keys, progress, &ctx),
                c.expected);
      EXPECT_TRUE(Snapshot() + TestSupport_ReadFile(Dir() + "/vm.qor.sav") == before);
      EXPECT_EQ(EntriesInRoot(), 6) << "no copy is left beside the files";
   }
   KeySafeUserRing_Destroy(wrong);
}
