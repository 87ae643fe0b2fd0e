/*
 * policyDiskFormat_test.cpp --
 *
 *    The deployed disk format brought about at set-up: the run-time crypto
 *    set-up of a fixture machine over a real sparse disk rewrites the disk
 *    compressed, uncompressed and flat as the deployed disk type and the
 *    package's compression ask (in the clear and through a re-encryption),
 *    keeps every sector, and leaves files the encryptor accepts.
 */
#include "policy/policyMvmTestUtil.h"

#include <string>

#include "disklib/diskLibInfo.h"
#include "disklib/diskLibOpen.h"

namespace {

class PolicyDiskFormatTest : public PolicyMvmTest {
protected:
   /* The disk's kind and compression (opened without keys: its descriptor is in the clear). */
   void DiskFormat(uint32_t *kind, uint32_t *compression)
   {
      *kind = *compression = 99;
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open((dir_ + "/disk.pqdk").c_str(), DISKLIB_FLAG_INFO_ONLY, nullptr, &h),
                0u);
      DiskLibInfo *info = nullptr;
      ASSERT_EQ(DiskLib_GetInfo(h, &info), 0u);
      *kind = info->kind;
      *compression = info->compression;
      DiskLib_FreeInfo(info);
      DiskLib_Close(h);
   }

   /* The disk's sectors read through the disk library. */
   std::string DiskData()
   {
      DiskLibHandle *h = nullptr;
      if (DiskLib_Open((dir_ + "/disk.pqdk").c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &h) != 0) {
         return "";
      }
      std::string data(64 * 512, '\0');
      DiskLibError err = DiskLib_ReadSectors(h, 0, 64, data.data(), nullptr, nullptr);
      DiskLib_Close(h);
      return err == 0 ? data : "";
   }

   int SetUpCrypto(const char *level, const char *deployed, bool compressed)
   {
      EXPECT_EQ(Policy_SetProperties(policy_, POLICY_PROP_PKG_CRYPTO, level,
                                     POLICY_PROP_RUNTIME_CRYPTO, level,
                                     POLICY_PROP_NEEDS_RUNTIME_CRYPTO, 1,
                                     POLICY_PROP_DEPLOYED_DISK_FORMAT, deployed,
                                     POLICY_PROP_COMPRESSED, (int)compressed, POLICY_PROP_END),
                0);
      char *message = nullptr;
      progress_.clear();
      int result = PolicyDoMVMCrypto(policy_, config_.c_str(), ring_, keys_,
                                     PolicyMvmTest_Progress, &progress_, &message);
      free(message);
      return result;
   }
};

TEST_F(PolicyDiskFormatTest, TheDeployedDiskTypeRewritesTheDisksInTheClear)
{
   Standalone("clear", "password");
   const std::string data(64 * 512, 'd');
   const struct {
      const char *deployed;
      bool compressed;
      uint32_t kind;
      uint32_t compression;
      const char *progress;
   } steps[] = {
      {"sparseCompressed", false, DISKLIB_KIND_MONOLITHIC_SPARSE, 1,
       "@&!*@*@(msg.policy.compressingMVM)Compressing your %s..."},
      {"sparseCompressed", true, DISKLIB_KIND_MONOLITHIC_SPARSE, 1, ""},
      {"sparse", true, DISKLIB_KIND_MONOLITHIC_SPARSE, 0,
       "@&!*@*@(msg.policy.uncompressingMVM)Uncompressing your %s..."},
      {"flat", false, DISKLIB_KIND_MONOLITHIC_FLAT, 0,
       "@&!*@*@(msg.policy.convertingToFlat)Converting your %s's disks..."},
   };
   for (const auto &s : steps) {
      SCOPED_TRACE(std::string(s.deployed) + (s.compressed ? " on compressed disks" : ""));
      ASSERT_EQ(SetUpCrypto("clear", s.deployed, s.compressed), 0);
      uint32_t kind = 0, compression = 0;
      DiskFormat(&kind, &compression);
      EXPECT_EQ(kind, s.kind);
      EXPECT_EQ(compression, s.compression);
      EXPECT_EQ(DiskData(), data);
      char *product = Policy_GetProductMsgName();
      EXPECT_EQ(progress_, *s.progress != '\0' ? PolicyMvmTest_Localized(s.progress, product) : "");
      free(product);
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(config_.c_str(), nullptr, ring_), 0);
   }
}

TEST_F(PolicyDiskFormatTest, AReencryptionRewritesTheDisksInTheirNewFormat)
{
   const struct {
      const char *deployed;
      bool compressed;
      uint32_t kind;
      uint32_t compression;
   } cases[] = {
      {"sparseCompressed", false, DISKLIB_KIND_MONOLITHIC_SPARSE, 1},
      {"flat", false, DISKLIB_KIND_MONOLITHIC_FLAT, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.deployed);
      TearDown();
      SetUp();
      Standalone("encrypted", "password");
      Encrypt(PasswordKeys("secret"));
      ASSERT_EQ(SetUpCrypto("encrypted", c.deployed, c.compressed), 0);
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(config_.c_str(), keys_, ring_), 0);
      /* Decrypted in the format it has now, the disk shows its kind and every sector. */
      ASSERT_EQ(VMEncryptor_ReencryptVM(config_.c_str(), VMENCRYPTOR_STATE_NONE, 0, nullptr, keys_,
                                        nullptr, nullptr, nullptr),
                0);
      uint32_t kind = 0, compression = 0;
      DiskFormat(&kind, &compression);
      EXPECT_EQ(kind, c.kind);
      EXPECT_EQ(compression, c.compression);
      EXPECT_EQ(DiskData(), std::string(64 * 512, 'd'));
   }
}

}  // namespace
