/*
 * vmencryptorDisks_test.cpp --
 *
 *    The encryptor over real disks and its built-in disk operations: a
 *    machine obfuscated and made plain again keeps its disk byte for byte
 *    and passes the check of its files; encrypting it, which would need an
 *    encrypted copy of the disk, is refused with every file as it was.
 */
#include "vmencryptor/vmencryptorInt.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <set>
#include <string>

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

   std::string ReadDisk()
   {
      std::string got(kSectors * 512, '\0');
      DiskLibHandle *h = nullptr;
      std::string disk = Dir() + "/disk.pqdk";
      EXPECT_EQ(DiskLib_Open(disk.c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &h),
                DISKLIBERR_SUCCESS);
      if (h != nullptr) {
         EXPECT_EQ(DiskLib_ReadSectors(h, 0, kSectors, &got[0], nullptr, nullptr),
                   DISKLIBERR_SUCCESS);
         DiskLib_Close(h);
      }
      return got;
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

TEST_F(VMEncryptorDisksTest, ObfuscatingAndClearingLeaveAPlainDiskAsItIs)
{
   std::string disk = TestSupport_ReadFile(Dir() + "/disk.pqdk");
   std::set<std::string> names = Names();
   ASSERT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), VMENCRYPTOR_STATE_OBFUSCATED, 0, nullptr,
                                     nullptr, pw_, nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(TestSupport_ReadFile(Cfg()).find("disk.pqdk"), std::string::npos);
   EXPECT_TRUE(TestSupport_ReadFile(Dir() + "/disk.pqdk") == disk);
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

TEST_F(VMEncryptorDisksTest, EncryptingARealDiskIsRefusedWithEveryFileAsItWas)
{
   std::string cfg = TestSupport_ReadFile(Cfg());
   std::string nvram = TestSupport_ReadFile(Dir() + "/vm.nvram");
   std::string disk = TestSupport_ReadFile(Dir() + "/disk.pqdk");
   std::set<std::string> names = Names();
   LogCapture log;
   EXPECT_EQ(VMEncryptor_ReencryptVM(Cfg().c_str(), VMENCRYPTOR_STATE_ENCRYPTED, 0, nullptr,
                                     nullptr, pw_, nullptr, nullptr),
             VMENCRYPTOR_DISKLIB);
   EXPECT_NE(log.Text().find("VERDS: DiskLib_ReencryptStart failed"), std::string::npos);
   EXPECT_EQ(TestSupport_ReadFile(Cfg()), cfg);
   EXPECT_EQ(TestSupport_ReadFile(Dir() + "/vm.nvram"), nvram);
   EXPECT_TRUE(TestSupport_ReadFile(Dir() + "/disk.pqdk") == disk);
   EXPECT_EQ(Names(), names);

   /* A machine whose configuration claims encrypted data fails the check on its plain disk. */
   ASSERT_TRUE(TestSupport_WriteFile(Cfg(), cfg + "cryptoState = \"encrypted\"\n"));
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Cfg().c_str(), nullptr, nullptr),
             VMENCRYPTOR_CORRUPTED);
   EXPECT_NE(log.Text().find("VMEVDF: Data for " + Dir() + "/disk.pqdk should be encrypted."),
             std::string::npos);
}

}  // namespace
