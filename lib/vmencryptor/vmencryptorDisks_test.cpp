/*
 * vmencryptorDisks_test.cpp --
 *
 *    The encryptor over real disks and its built-in disk operations: a
 *    machine obfuscated (its disk's descriptor sealed, its data in the
 *    clear) and made plain again keeps its disk byte for byte and passes
 *    the check of its files; encrypted, re-keyed and decrypted,
 *    its disk (flat or sparse) opens only with the data key of the moment,
 *    reads the same throughout and passes the check of its files; the
 *    check reports a configuration of an older layout as legacy.
 */
#include "vmencryptor/vmencryptorInt.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <set>
#include <string>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "disklib/diskLibOpen.h"
#include "file/encFile.h"
#include "keyLocator/keySafeUserRing.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "vmencryptor/vmencryptorTestMachine.h"

namespace {

const uint64_t kSectors = 1024;

class VMEncryptorDisksTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TestLog_Path(); }
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      VMEncryptor_SetDiskOps(nullptr);
      ASSERT_EQ(KeySafeUserRing_Create(&pw_), 0);
      ASSERT_EQ(KeySafeUserRing_AddPassword(pw_, "secret", "AES-128"), 0);
      data_.resize(kSectors * 512);
      for (size_t i = 0; i < data_.size(); i++) {
         data_[i] = (char)(i * 11 + i / 512);
      }
      VMEncryptorTest_WriteMachine(Dir(), std::string(4096, 'n'), data_);
   }
   void TearDown() override
   {
      KeySafeUserRing_Destroy(pw_);
      DiskLib_Exit();
   }
   std::string Dir() const { return root_.path("vm"); }
   std::string Cfg() const { return Dir() + "/vm.qor"; }

   /* The disk's bytes opened with keys (NULL: plain); "" when it does not open. */
   std::string ReadDisk(KeySafeUserRing *keys = nullptr)
   {
      std::string got(kSectors * 512, '\0');
      DiskLibHandle *h = nullptr;
      std::string disk = Dir() + "/disk.pqdk";
      if (DiskLib_Open(disk.c_str(), DISKLIB_FLAG_READ_ONLY, keys, &h) != DISKLIBERR_SUCCESS) {
         return "";
      }
      EXPECT_EQ(DiskLib_ReadSectors(h, 0, kSectors, &got[0], nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
      return got;
   }

   /* A ring of the data key the configuration opened with ring holds. */
   KeySafeUserRing *DataKeys(KeySafeUserRing *ring)
   {
      Dictionary *dict = Dictionary_Create();
      KeySafeUserRing *keys = nullptr;
      if (Dictionary_LoadAndUnlock(dict, Cfg().c_str(), nullptr, ring, 0)) {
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
      return keys;
   }

   /* Every file of the machine's directory but the snapshot database reads create. */
   std::set<std::string> Names() const
   {
      std::set<std::string> names;
      DIR *d = opendir(Dir().c_str());
      for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
         if (e->d_name[0] != '.' && strcmp(e->d_name, "vm.pqsd") != 0) {
            names.insert(e->d_name);
         }
      }
      if (d != nullptr) {
         closedir(d);
      }
      return names;
   }

   TempRoot root_;
   KeySafeUserRing *pw_ = nullptr;
   std::string data_;
};

TEST_F(VMEncryptorDisksTest, ObfuscatingSealsAPlainDisksDescriptorAndClearingOpensItAgain)
{
   std::set<std::string> names = Names();
   ASSERT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), VMENCRYPTOR_STATE_OBFUSCATED, 0, nullptr,
                                     nullptr, pw_, nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(TestSupport_ReadFile(Cfg()).find("disk.pqdk"), std::string::npos);
   KeySafeUserRing *keys = DataKeys(pw_);
   ASSERT_NE(keys, nullptr);
   EXPECT_TRUE(ReadDisk(keys) == data_);
   EXPECT_EQ(ReadDisk(), "");   /* the descriptor is sealed, the data in the clear */
   KeySafeUserRing_Destroy(keys);
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), pw_, nullptr),
             VMENCRYPTOR_SUCCESS);

   ASSERT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), VMENCRYPTOR_STATE_NONE, 0, nullptr, pw_,
                                     nullptr, nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   EXPECT_NE(TestSupport_ReadFile(Cfg()).find("disk.pqdk"), std::string::npos);
   EXPECT_TRUE(ReadDisk() == data_);
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(Names(), names);
}

/*
 * Both kinds of disk: a flat disk's descriptor file is sealed as well, and
 * so is the descriptor inside a sparse disk's data file, in its area there.
 */
TEST_F(VMEncryptorDisksTest, ARealDiskIsEncryptedRekeyedAndDecryptedWithTheMachine)
{
   for (uint32_t kind : {DISKLIB_KIND_MONOLITHIC_FLAT, DISKLIB_KIND_MONOLITHIC_SPARSE}) {
      SCOPED_TRACE(kind);
      TestSupport_RemoveTree(Dir());
      VMEncryptorTest_WriteMachine(Dir(), std::string(4096, 'n'), data_, kind);
      std::set<std::string> names = Names();
      ASSERT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), VMENCRYPTOR_STATE_ENCRYPTED, 0, nullptr,
                                        nullptr, pw_, nullptr, nullptr),
                VMENCRYPTOR_SUCCESS);
      KeySafeUserRing *first = DataKeys(pw_);
      ASSERT_NE(first, nullptr);
      EXPECT_TRUE(ReadDisk(first) == data_);
      EXPECT_EQ(ReadDisk(nullptr), "");
      std::string bytes;
      for (const std::string &n : Names()) {
         bytes += TestSupport_ReadFile(Dir() + "/" + n);
      }
      EXPECT_EQ(bytes.find(data_.substr(512, 512)), std::string::npos);
      EXPECT_EQ(bytes.find("createType"), std::string::npos);
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), pw_, nullptr),
                VMENCRYPTOR_SUCCESS);
      EXPECT_EQ(Names(), names);

      /* New data keys: the old key no longer opens the disk. */
      ASSERT_EQ(VMEncryptor_RekeyVM(Cfg().c_str(), 0, nullptr, pw_, nullptr, nullptr),
                VMENCRYPTOR_SUCCESS);
      KeySafeUserRing *second = DataKeys(pw_);
      ASSERT_NE(second, nullptr);
      EXPECT_TRUE(ReadDisk(second) == data_);
      EXPECT_EQ(ReadDisk(first), "");
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), pw_, nullptr),
                VMENCRYPTOR_SUCCESS);

      ASSERT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), VMENCRYPTOR_STATE_NONE, 0, nullptr, pw_,
                                        nullptr, nullptr, nullptr),
                VMENCRYPTOR_SUCCESS);
      EXPECT_TRUE(ReadDisk(nullptr) == data_);
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), nullptr, nullptr),
                VMENCRYPTOR_SUCCESS);
      EXPECT_EQ(Names(), names);
      KeySafeUserRing_Destroy(first);
      KeySafeUserRing_Destroy(second);
   }
}

TEST_F(VMEncryptorDisksTest, AConfigurationClaimingEncryptedDataFailsTheCheckOfAPlainDisk)
{
   std::string cfg = TestSupport_ReadFile(Cfg());
   LogCapture log;
   ASSERT_TRUE(TestSupport_WriteFile(Cfg(), cfg + "cryptoState = \"encrypted\"\n"));
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), nullptr, nullptr),
             VMENCRYPTOR_CORRUPTED);
   EXPECT_NE(log.Text().find("VMEVDF: Data for " + Dir() + "/disk.pqdk should be encrypted."),
             std::string::npos);
}

TEST_F(VMEncryptorDisksTest, AConfigurationOfAnOlderLayoutIsReportedAsLegacy)
{
   std::string cfg = TestSupport_ReadFile(Cfg());
   struct Case {
      const char *version;   /* "": no config.version */
      int shown;
   } cases[] = {{"7", 7}, {"", 1}};
   for (const Case &c : cases) {
      SCOPED_TRACE(c.shown);
      std::string text = cfg.substr(cfg.find('\n') + 1);
      if (c.version[0] != '\0') {
         text = std::string("config.version = \"") + c.version + "\"\n" + text;
      }
      ASSERT_TRUE(TestSupport_WriteFile(Cfg(), text));
      LogCapture log;
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), nullptr, nullptr),
                VMENCRYPTOR_LEGACY_VM);
      EXPECT_TRUE(log.Has("VMEncryptor_ValidateVMEncryptedFiles: Encountered legacy VM, version = " +
                          std::to_string(c.shown) + "."));
   }
}

}  // namespace
