/*
 * policyMvmUpgrade_test.cpp --
 *
 *    The run-time crypto set-up of a machine of the older managed layout
 *    whose upgrade is pending: the VM encryptor's migration and the
 *    snapshot conversion run over a real machine, which then is of the
 *    current layout with every sector of its disk.
 */
#include "policy/policyMvmTestUtil.h"

#include <string>

#include "disklib/diskLibOpen.h"

namespace {

class PolicyMvmUpgradeTest : public PolicyMvmTest {};

TEST_F(PolicyMvmUpgradeTest, APendingUpgradeMigratesTheMachineAndConvertsItToSnapshots)
{
   Standalone("clear", "password");
   ASSERT_TRUE(TestSupport_WriteFile(config_, "config.version = \"7\"\n"
                                              "nvram = \"vm.nvram\"\n"
                                              "scsi0.present = \"TRUE\"\n"
                                              "scsi0:0.present = \"TRUE\"\n"
                                              "scsi0:0.fileName = \"disk.pqdk\"\n"
                                              "scsi0:0.mode = \"persistent\"\n"));
   ASSERT_EQ(Policy_SetProperties(policy_, POLICY_PROP_NEEDS_UPGRADE, 1,
                                  POLICY_PROP_NEEDS_RUNTIME_CRYPTO, 1,
                                  POLICY_PROP_DEPLOYED_DISK_FORMAT, "sparse", POLICY_PROP_END),
             0);
   char *message = nullptr;
   EXPECT_EQ(PolicyDoMVMCrypto(policy_, config_.c_str(), ring_, keys_, PolicyMvmTest_Progress,
                               &progress_, &message),
             0)
      << Message(&message);
   free(message);
   EXPECT_EQ(progress_.rfind("Upgrading your ", 0), 0u) << progress_;

   Dictionary *dict = Dictionary_Create();
   ASSERT_TRUE(Dictionary_Load(dict, config_.c_str(), 0));
   EXPECT_EQ(Dictionary_GetLongF(dict, 0, "config.version"), 8);
   EXPECT_EQ(VMEncryptor_GetCryptoState(dict), VMENCRYPTOR_STATE_NONE);
   Dictionary_Destroy(dict);
   bool upgrade = true;
   ASSERT_EQ(Policy_GetProperties(policy_, POLICY_PROP_NEEDS_UPGRADE, &upgrade, POLICY_PROP_END),
             0);
   EXPECT_FALSE(upgrade);

   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open((dir_ + "/disk.pqdk").c_str(), DISKLIB_FLAG_READ_ONLY, nullptr, &h), 0u);
   std::string data(64 * 512, '\0');
   EXPECT_EQ(DiskLib_ReadSectors(h, 0, 64, data.data(), nullptr, nullptr), 0u);
   DiskLib_Close(h);
   EXPECT_EQ(data, std::string(64 * 512, 'd'));
}

}  // namespace
