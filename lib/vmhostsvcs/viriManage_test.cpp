/*
 * viriManage_test.cpp --
 *
 *    The managed-VM table: a configuration file managed twice has one
 *    entry, an entry marked for removal is revived by managing it again
 *    before the sweep and gone after it, the entry's published offline
 *    values and connection state, a key cache handed in whose keys join
 *    the context's ring (the file opens at later loads too, the ring's
 *    own keys stay), and a launch at once for flag bit 0.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keySafeUserRing.h"
#include "vmcfg/vmcfgId.h"
#include "vmdb/vmdbHeapTree.h"
#include "vmhostsvcs/testHelpers/viriHostFixture.h"
#include "vmhostsvcs/viriInt.h"

namespace {

class ViriManageTest : public ViriHostFixture {
protected:
   void SetUp() override
   {
      ViriHostFixture::SetUp();
      ASSERT_EQ(Start(0), 0);
      cfg_ = root_->path("vm one.qor");
      ASSERT_TRUE(TestSupport_WriteFile(cfg_, "config.version = \"8\"\n"));
   }

   VIRIManagedVM *Entry(const std::string &vmPath)
   {
      VmdbHeapTreeNode *node = VmdbHeapTree_Find(viri->managedVMs, vmPath.c_str());
      return node != nullptr ? reinterpret_cast<VIRIManagedVM *>(node->value) : nullptr;
   }

   /* Runs the poll loop until the sweep has removed the entry. */
   bool Swept(const std::string &vmPath)
   {
      return PumpUntil([&] { return Entry(vmPath) == nullptr; });
   }

   std::string cfg_;
};

TEST_F(ViriManageTest, OneEntryPerConfigurationFileUntilTheSweep)
{
   char vmPath[VMDB_PATH_SIZE], again[VMDB_PATH_SIZE], key[VMDB_PATH_SIZE];
   ASSERT_EQ(VIRI_ManageVM(viri, cfg_.c_str(), 0, nullptr, nullptr, vmPath), 0);
   ASSERT_EQ(VmCfg_MakeVmPath(cfg_.c_str(), viri->hostId, key), 0);
   EXPECT_STREQ(vmPath, key);
   EXPECT_EQ(VIRI_GetVMKey(viri, cfg_.c_str(), key), 0);
   EXPECT_STREQ(vmPath, key);
   EXPECT_EQ(std::string(vmPath).rfind("/vm/#", 0), 0u);
   VIRIManagedVM *first = Entry(vmPath);
   ASSERT_NE(first, nullptr);
   EXPECT_EQ(first->state, VIRI_VM_OFFLINE);

   /* The same file again, also by another spelling of its path. */
   EXPECT_EQ(VIRI_ManageVM(viri, cfg_.c_str(), 0, nullptr, nullptr, again), 1);
   std::string other = root_->path(".") + "/vm one.qor";
   EXPECT_EQ(VIRI_ManageVM(viri, other.c_str(), 0, nullptr, nullptr, again), 1);
   EXPECT_STREQ(again, vmPath);
   EXPECT_EQ(Entry(vmPath), first);

   /* Marked, then managed again before the sweep: the same entry lives on. */
   EXPECT_EQ(VIRI_UnmanageVM(viri, vmPath, true), 0);
   EXPECT_TRUE(first->remove);
   EXPECT_EQ(VIRI_ManageVM(viri, cfg_.c_str(), 0, nullptr, nullptr, again), 0);
   EXPECT_EQ(Entry(vmPath), first);
   EXPECT_FALSE(first->remove);

   /* Marked and swept: gone with its tree; managing makes a new one. */
   EXPECT_EQ(VIRI_UnmanageVM(viri, vmPath, true), 0);
   ASSERT_TRUE(Swept(vmPath));
   EXPECT_EQ(Get(std::string(vmPath) + "cfgPath"), "<none>");
   EXPECT_EQ(VIRI_UnmanageVM(viri, vmPath, true), 1);
   EXPECT_EQ(VIRI_ManageVM(viri, cfg_.c_str(), 0, nullptr, nullptr, again), 0);
   EXPECT_NE(Entry(vmPath), nullptr);
}

TEST_F(ViriManageTest, TheEntryPublishesItsOfflineValuesAndState)
{
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_EQ(VIRI_ManageVM(viri, cfg_.c_str(), 0, nullptr, nullptr, vmPath), 0);
   std::string vm = vmPath;
   EXPECT_EQ(Get(vm + "cfgPath"), cfg_);
   EXPECT_EQ(Get(vm + "present"), "1");
   EXPECT_EQ(Get(vm + "qorMounted"), "0");
   EXPECT_EQ(Get(vm + "host"), hostPath);
   EXPECT_EQ(Get(vm + "vmstate"), "undefined");

   VIRIManagedVM *entry = Entry(vm);
   ASSERT_NE(entry, nullptr);
   const char *words[] = {"offline", "launch", "mount", "online", "unmount"};
   for (int32_t state : {VIRI_VM_LAUNCH, VIRI_VM_MOUNT, VIRI_VM_ONLINE, VIRI_VM_UNMOUNT,
                         VIRI_VM_OFFLINE}) {
      EXPECT_EQ(VIRISetVMState(entry, state), 0);
      EXPECT_EQ(entry->state, state);
      EXPECT_EQ(Get(vm + "vmstate"), words[state]);
   }

   /* A machine whose file is not there is not managed: its load fails and nothing stays. */
   char missing[VMDB_PATH_SIZE];
   LogCapture log;
   EXPECT_EQ(VIRI_ManageVM(viri, root_->path("gone.qor").c_str(), 0, nullptr, nullptr, missing),
             VMDB_E_FILE_NOT_FOUND);
   EXPECT_TRUE(log.Has("VIRI_ManageVM failed: ret = ")) << log.Text();
   EXPECT_EQ(Entry(missing), nullptr);
}

TEST_F(ViriManageTest, AHandedInKeyCacheJoinsTheRingForEveryLoad)
{
   /* The configuration is encrypted with a key only the caller's cache holds. */
   KeyLocatorState *given = nullptr;
   ASSERT_TRUE(KeyLocator_AllocState(nullptr, nullptr, &given));
   KeyLocator_EnableCache(given);
   const CryptoCipher *aes;
   CryptoKey *key, *own;
   KeySafeUserRing *ring;
   ASSERT_EQ(CryptoCipher_FromString("AES-128", &aes), 0);
   ASSERT_EQ(CryptoKey_Generate(aes, &key), 0);
   ASSERT_EQ(CryptoKey_Generate(aes, &own), 0);
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddServerKey(ring, key, given), 0);
   CryptoKey_Release(key);
   Dictionary *d = Dictionary_Create();
   ASSERT_TRUE(Dictionary_LoadFromBuffer(d, "config.version = \"8\"\nguestOS = \"other\"\n", 0,
                                         false));
   ASSERT_TRUE(Dictionary_Rekey(d, ring));
   ASSERT_TRUE(Dictionary_Write(d, cfg_.c_str()));
   Dictionary_Destroy(d);
   KeySafeUserRing_Destroy(ring);
   ASSERT_EQ(TestSupport_ReadFile(cfg_).find("guestOS"), std::string::npos);
   ASSERT_EQ(KeyLocatorCacheAdd(viri->keyRing, true, "own-key", own), KEYLOCATOR_SUCCESS);

   char vmPath[VMDB_PATH_SIZE];
   LogCapture log;
   ASSERT_EQ(VIRI_ManageVM(viri, cfg_.c_str(), 0, nullptr, given, vmPath), 0)
      << (VIRI_GetLastError(viri) != nullptr ? VIRI_GetLastError(viri) : "");
   KeyLocator_FreeState(given);   /* the caller's cache is its own */
   std::string vm = vmPath;
   EXPECT_EQ(Get(vm + "qor/cfgState/val/guestOS"), "other") << log.Text();
   EXPECT_EQ(KeyLocatorCacheLookup(viri->keyRing, true, "own-key"), own);

   /* A later load has no cache handed in: the ring opens the file. */
   ASSERT_EQ(Vmdb_Unset(reader, (vm + "qor/cfgState").c_str()), 0);
   ASSERT_EQ(VIRI_ReloadVMConfig(viri, cfg_.c_str()), 0);
   EXPECT_EQ(Get(vm + "qor/cfgState/val/guestOS"), "other");
   CryptoKey_Release(own);
}

TEST_F(ViriManageTest, ARefreshLetsGoOfAMachineOnceItIsOffline)
{
   std::string second = root_->path("two.qor");
   ASSERT_TRUE(TestSupport_WriteFile(second, "config.version = \"8\"\n"));
   char one[VMDB_PATH_SIZE], two[VMDB_PATH_SIZE];
   ASSERT_EQ(VIRI_ManageVM(viri, cfg_.c_str(), 0, nullptr, nullptr, one), 0);
   ASSERT_EQ(VIRI_ManageVM(viri, second.c_str(), 0, nullptr, nullptr, two), 0);

   EXPECT_EQ(VIRI_RefreshVM(viri, one), 0);
   ASSERT_TRUE(Swept(one));
   EXPECT_EQ(Get(std::string(one) + "cfgPath"), "<none>");
   EXPECT_NE(Entry(two), nullptr);
   EXPECT_EQ(VIRI_RefreshVM(viri, one), 1);

   /* An online machine is kept until it is offline again. */
   ASSERT_EQ(VIRI_ManageVM(viri, cfg_.c_str(), 0, nullptr, nullptr, one), 0);
   ASSERT_EQ(VIRISetVMState(Entry(one), VIRI_VM_ONLINE), 0);
   VIRI_RefreshAll(viri);
   ASSERT_TRUE(Swept(two));
   VIRIManagedVM *online = Entry(one);
   ASSERT_NE(online, nullptr);
   EXPECT_FALSE(online->remove);
   ASSERT_EQ(VIRISetVMState(online, VIRI_VM_OFFLINE), 0);
   VIRI_RefreshAll(viri);
   ASSERT_TRUE(Swept(one));
}

TEST_F(ViriManageTest, FlagBitZeroLaunchesAtOnceAndBadArgumentsAreRefused)
{
   char vmPath[VMDB_PATH_SIZE];
   ASSERT_EQ(VIRI_GetVMKey(viri, cfg_.c_str(), vmPath), 0);
   /* The host's program is not there or not named: the launch fails, the machine stays offline. */
   struct {
      std::string program;
      const char *line;
   } cases[] = {
      {root_->path("no-such-qor"), "VMHSVMExecQOR: Failed to launch the QOR process: "},
      {"", "VIRIGetQOR failed: Empty qorFilePath\n"},
   };
   for (const auto &c : cases) {
      ASSERT_EQ(Vmdb_Set(reader, (hostPath + "setup/qorFilePath/release").c_str(),
                         c.program.c_str()), 0);
      VIRI_UnmanageVM(viri, vmPath, true);
      ASSERT_TRUE(Swept(vmPath));
      LogCapture log;
      ASSERT_EQ(VIRI_ManageVM(viri, cfg_.c_str(), VIRI_VM_FLAG_LAUNCH, "arg", nullptr, vmPath), 0);
      EXPECT_TRUE(log.Has(c.line)) << log.Text();
      EXPECT_TRUE(log.Has("VIRILaunchVM failed: ")) << log.Text();
      EXPECT_EQ(Entry(vmPath)->state, VIRI_VM_OFFLINE);
      EXPECT_STREQ(Entry(vmPath)->launchArg, "arg");
   }

   EXPECT_EQ(VIRI_ManageVM(viri, nullptr, 0, nullptr, nullptr, vmPath), VMDB_E_INVALID_ARG);
   EXPECT_EQ(VIRI_GetVMKey(nullptr, cfg_.c_str(), vmPath), 1);
   EXPECT_EQ(VIRI_GetVMKey(viri, nullptr, vmPath), VMDB_E_INVALID_ARG);
   EXPECT_EQ(VIRI_UnmanageVM(viri, "/vm/#nothing/", false), 1);
}

}  // namespace
