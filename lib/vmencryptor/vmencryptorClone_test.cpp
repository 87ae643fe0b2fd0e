/*
 * vmencryptorClone_test.cpp --
 *
 *    Machines over a real disk cloned into another protection state: a
 *    plain machine into an encrypted clone and back, an encrypted one into
 *    an encrypted clone with keys of its own, plain and encrypted ones
 *    into obfuscated clones whose data is in the clear; each opens only with
 *    its own keys, reads its disk byte for byte, passes the check of its
 *    files, and leaves its source as it was. Bad requests and failures of
 *    the source's keys or of the clone itself give their codes and
 *    messages and leave no clone behind.
 */
#include "vmencryptor/vmencryptorInt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "disklib/diskLibOpen.h"
#include "file/file.h"
#include "keyLocator/keySafeUserRing.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "vmencryptor/vmencryptorTestMachine.h"

namespace {

const uint64_t kSectors = 256;

class VMEncryptorCloneTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TestLog_Path(); }
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      VMEncryptor_SetDiskOps(nullptr);
      pw_ = VMEncryptorTest_PasswordRing("secret");
      other_ = VMEncryptorTest_PasswordRing("other");
      data_.resize(kSectors * 512);
      for (size_t i = 0; i < data_.size(); i++) {
         data_[i] = (char)(i * 7 + i / 512);
      }
      VMEncryptorTest_WriteMachine(root_.path("vm"), std::string(2048, 'n'), data_);
      ASSERT_EQ(mkdir(root_.path("clone").c_str(), 0700), 0);
   }
   void TearDown() override
   {
      KeySafeUserRing_Destroy(pw_);
      KeySafeUserRing_Destroy(other_);
      DiskLib_Exit();
   }
   std::string Src() const { return root_.path("vm") + "/vm.qor"; }
   std::string Dst() const { return root_.path("clone") + "/clone.qor"; }

   VMEncryptorError Clone(KeySafeUserRing *srcKeys, int state, KeySafeUserRing *newKeys,
                          char **message, int type = SNAPSHOT_CLONE_FULL)
   {
      VMEncryptorCloneOptions opts = {};
      opts.type = type;
      opts.displayName = "clone";
      return VMEncryptor_CloneVM(Src().c_str(), nullptr, srcKeys, &opts, Dst().c_str(), state,
                                 newKeys, Progress, &percents_, message);
   }

   static bool Progress(void *data, int percent, bool committing)
   {
      EXPECT_FALSE(committing);
      static_cast<std::vector<int> *>(data)->push_back(percent);
      return true;
   }

   /* The configuration opened with ring: its "cryptoState" and a ring of its data key. */
   bool Open(const std::string &cfg, KeySafeUserRing *ring, int *state,
             KeySafeUserRing **dataKeys)
   {
      Dictionary *dict = Dictionary_Create();
      bool opened = Dictionary_LoadAndUnlock(dict, cfg.c_str(), nullptr, ring, 0);
      *dataKeys = nullptr;
      if (opened) {
         *state = VMEncryptor_GetCryptoState(dict);
         char *text = Dictionary_GetStringFmt(dict, nullptr, "dataFileKey");
         CryptoKey *key = nullptr;
         if (text != nullptr && CryptoKey_Import(text, strlen(text), nullptr, &key) == 0) {
            EXPECT_EQ(KeySafeUserRing_Create(dataKeys), 0);
            EXPECT_EQ(KeySafeUserRing_AddKey(*dataKeys, key), 0);
         }
         CryptoKey_Release(key);
         free(text);
      }
      Dictionary_Destroy(dict);
      return opened;
   }

   /* The one disk of the machine at cfg, read with keys; "" when it does not open. */
   std::string ReadDisk(const std::string &cfg, KeySafeUserRing *cfgKeys, KeySafeUserRing *keys)
   {
      std::vector<std::string> disks;
      EXPECT_EQ(VMEncryptorListDisks(cfg.c_str(), nullptr, cfgKeys, &disks), 0);
      EXPECT_EQ(disks.size(), 1u);
      if (disks.size() != 1) {
         return "";
      }
      std::string got(kSectors * 512, '\0');
      DiskLibHandle *h = nullptr;
      if (DiskLib_Open(disks[0].c_str(), DISKLIB_FLAG_READ_ONLY, keys, &h) !=
          DISKLIBERR_SUCCESS) {
         return "";
      }
      EXPECT_EQ(DiskLib_ReadSectors(h, 0, kSectors, &got[0], nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
      return got;
   }

   /* Clones the source (opened with srcKeys) obfuscated under pw_ and checks the clone. */
   void CloneObfuscated(KeySafeUserRing *srcKeys);

   TempRoot root_;
   KeySafeUserRing *pw_ = nullptr;
   KeySafeUserRing *other_ = nullptr;
   std::string data_;
   std::vector<int> percents_;
};

TEST_F(VMEncryptorCloneTest, APlainMachineIsClonedEncryptedAndThatCloneClonedPlainAgain)
{
   std::string source = TestSupport_ReadFile(Src());
   char *message = reinterpret_cast<char *>(1);
   ASSERT_EQ(Clone(nullptr, VMENCRYPTOR_STATE_ENCRYPTED, pw_, &message), VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(message, nullptr);
   EXPECT_FALSE(percents_.empty());
   EXPECT_EQ(TestSupport_ReadFile(Src()), source);

   int state = -1;
   KeySafeUserRing *keys = nullptr;
   EXPECT_FALSE(Open(Dst(), other_, &state, &keys));
   ASSERT_TRUE(Open(Dst(), pw_, &state, &keys));
   EXPECT_EQ(state, VMENCRYPTOR_STATE_ENCRYPTED);
   ASSERT_NE(keys, nullptr);
   EXPECT_TRUE(ReadDisk(Dst(), pw_, keys) == data_);
   EXPECT_EQ(ReadDisk(Dst(), pw_, nullptr), "");
   EXPECT_EQ(TestSupport_ReadFile(Dst()).find("dataFileKey"), std::string::npos);
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Dst().c_str(), pw_, nullptr),
             VMENCRYPTOR_SUCCESS);
   KeySafeUserRing_Destroy(keys);

   /* The encrypted clone becomes the source of a plain one. */
   std::string second = root_.path("clone2");
   ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
   VMEncryptorCloneOptions opts = {};
   std::string plain = second + "/plain.qor";
   ASSERT_EQ(VMEncryptor_CloneVM(Dst().c_str(), nullptr, pw_, &opts, plain.c_str(),
                                 VMENCRYPTOR_STATE_NONE, nullptr, nullptr, nullptr, &message),
             VMENCRYPTOR_SUCCESS);
   ASSERT_TRUE(Open(plain, nullptr, &state, &keys));
   EXPECT_EQ(state, VMENCRYPTOR_STATE_NONE);
   EXPECT_EQ(keys, nullptr);
   EXPECT_EQ(TestSupport_ReadFile(plain).find("dataFileKey"), std::string::npos);
   EXPECT_TRUE(ReadDisk(plain, nullptr, nullptr) == data_);
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(plain.c_str(), nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
}

TEST_F(VMEncryptorCloneTest, AnEncryptedCloneOfAnEncryptedMachineHasKeysOfItsOwn)
{
   ASSERT_EQ(VMEncryptor_ReencryptVM(Src().c_str(), VMENCRYPTOR_STATE_ENCRYPTED, 0, nullptr,
                                     nullptr, pw_, nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   int state = -1;
   KeySafeUserRing *srcKeys = nullptr;
   ASSERT_TRUE(Open(Src(), pw_, &state, &srcKeys));
   std::string source = TestSupport_ReadFile(Src());

   char *message = nullptr;
   ASSERT_EQ(Clone(pw_, VMENCRYPTOR_STATE_ENCRYPTED, other_, &message), VMENCRYPTOR_SUCCESS);
   EXPECT_EQ(TestSupport_ReadFile(Src()), source);
   KeySafeUserRing *keys = nullptr;
   EXPECT_FALSE(Open(Dst(), pw_, &state, &keys));
   ASSERT_TRUE(Open(Dst(), other_, &state, &keys));
   EXPECT_EQ(state, VMENCRYPTOR_STATE_ENCRYPTED);
   ASSERT_NE(keys, nullptr);
   EXPECT_TRUE(ReadDisk(Dst(), other_, keys) == data_);
   EXPECT_EQ(ReadDisk(Dst(), other_, srcKeys), "");
   EXPECT_TRUE(ReadDisk(Src(), pw_, srcKeys) == data_);
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Dst().c_str(), other_, nullptr),
             VMENCRYPTOR_SUCCESS);
   KeySafeUserRing_Destroy(keys);
   KeySafeUserRing_Destroy(srcKeys);
}

TEST_F(VMEncryptorCloneTest, AnObfuscatedCloneKeepsItsDataInTheClear)
{
   for (int source : {VMENCRYPTOR_STATE_NONE, VMENCRYPTOR_STATE_ENCRYPTED}) {
      SCOPED_TRACE(source);
      if (source == VMENCRYPTOR_STATE_ENCRYPTED) {
         TestSupport_RemoveTree(root_.path("clone"));
         ASSERT_EQ(mkdir(root_.path("clone").c_str(), 0700), 0);
         ASSERT_EQ(VMEncryptor_ReencryptVM(Src().c_str(), source, 0, nullptr, nullptr, other_,
                                           nullptr, nullptr),
                   VMENCRYPTOR_SUCCESS);
      }
      CloneObfuscated(source == VMENCRYPTOR_STATE_NONE ? nullptr : other_);
   }
}

void
VMEncryptorCloneTest::CloneObfuscated(KeySafeUserRing *srcKeys)
{
   char *message = nullptr;
   ASSERT_EQ(Clone(srcKeys, VMENCRYPTOR_STATE_OBFUSCATED, pw_, &message), VMENCRYPTOR_SUCCESS);
   int state = -1;
   KeySafeUserRing *keys = nullptr;
   EXPECT_FALSE(Open(Dst(), nullptr, &state, &keys));
   ASSERT_TRUE(Open(Dst(), pw_, &state, &keys));
   EXPECT_EQ(state, VMENCRYPTOR_STATE_OBFUSCATED);
   EXPECT_EQ(keys, nullptr);
   EXPECT_EQ(TestSupport_ReadFile(root_.path("clone") + "/clone.nvram"), std::string(2048, 'n'));
   EXPECT_TRUE(ReadDisk(Dst(), pw_, nullptr) == data_);
   EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(Dst().c_str(), pw_, nullptr),
             VMENCRYPTOR_SUCCESS);
}

TEST_F(VMEncryptorCloneTest, FailuresGiveTheirCodesAndMessagesAndLeaveNoClone)
{
   ASSERT_EQ(VMEncryptor_ReencryptVM(Src().c_str(), VMENCRYPTOR_STATE_ENCRYPTED, 0, nullptr,
                                     nullptr, pw_, nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   const std::string internal =
      "@&!*@*@(msg.vmencryptor.cloneVMInternalError)There was internal error while cloning "
      "the virtual machine.";
   struct Case {
      const char *what;
      KeySafeUserRing *srcKeys;
      int state;
      KeySafeUserRing *newKeys;
      int type;
      VMEncryptorError code;
      std::string message;
   } cases[] = {
      {"state out of range", pw_, 4, other_, SNAPSHOT_CLONE_FULL, VMENCRYPTOR_BAD_PARAM,
       internal},
      {"encrypted without keys", pw_, 1, nullptr, SNAPSHOT_CLONE_FULL, VMENCRYPTOR_BAD_PARAM,
       internal},
      {"wrong source keys", other_, 1, other_, SNAPSHOT_CLONE_FULL, VMENCRYPTOR_DICTIONARY,
       "@&!*@*@(msg.vmencryptor.cloneVMDictError)Could not load '" + Src() + "'."},
      {"linked clone of the current state", pw_, 1, other_, SNAPSHOT_CLONE_LINKED,
       VMENCRYPTOR_SNAPSHOT, Snapshot_ErrorMsg(SnapshotMakeError(SNAPSHOT_INVAL))},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      LogCapture log;
      char *message = nullptr;
      EXPECT_EQ(Clone(c.srcKeys, c.state, c.newKeys, &message, c.type), c.code);
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(std::string(message), c.message);
      free(message);
      EXPECT_FALSE(File_PathExists(Dst().c_str()));
   }
}

}  // namespace
