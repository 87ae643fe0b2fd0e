/*
 * vmencryptorClone_test.cpp --
 *
 *    Machines over a real disk cloned into another protection state: a
 *    plain machine into an encrypted clone and back, an encrypted one into
 *    an encrypted clone with keys of its own, machines of every state into
 *    clones of every state (an obfuscated one with its NVRAM file and disk
 *    descriptor under its data key, its disk's data in the clear); each
 *    opens only with its own keys, reads its disk byte for byte, passes the
 *    check of its files, and leaves its source as it was. Re-encryption
 *    into every state leaves no file of the machine in the clear but the
 *    disk data its state keeps so. Bad requests and failures of
 *    the source's keys or of the clone itself give their codes and
 *    messages and leave no clone behind.
 */
#include "vmencryptor/vmencryptorInt.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "dict/dictionary.h"
#include "dict/dictionaryUtil.h"
#include "disklib/diskLibOpen.h"
#include "file/encFile.h"
#include "file/file.h"
#include "keyLocator/keySafeUserRing.h"
#include "snapshot/snapshot.h"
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

   /*
    * The machine at cfg, opened with keys, is in state: every file but the
    * disk's data is under its data key unless the state is none, the
    * disk's data only in the encrypted states; the disk reads byte for
    * byte and the machine passes the check of its files.
    */
   void ExpectMachine(const std::string &cfg, KeySafeUserRing *keys, int state)
   {
      int got = -1;
      KeySafeUserRing *dataKeys = nullptr;
      ASSERT_TRUE(Open(cfg, keys, &got, &dataKeys));
      EXPECT_EQ(got, state);
      bool keyed = state != VMENCRYPTOR_STATE_NONE;
      EXPECT_EQ(dataKeys != nullptr, keyed);
      Dictionary *dict = Dictionary_Create();
      ASSERT_TRUE(Dictionary_Load(dict, cfg.c_str(), 0));
      EXPECT_EQ(Dictionary_IsEncrypted(dict), keyed);
      Dictionary_Destroy(dict);
      std::vector<std::string> files;
      Dictionary *open = Dictionary_Create();
      ASSERT_TRUE(Dictionary_LoadAndUnlock(open, cfg.c_str(), nullptr, keys, 0));
      EXPECT_EQ(VMEncryptorListDataFiles(cfg.c_str(), open, nullptr, keys, &files), 0);
      Dictionary_Destroy(open);
      EXPECT_FALSE(files.empty());
      for (const std::string &f : files) {
         EXPECT_EQ(EncFile_IsEncryptedFile(f.c_str()) == FILEIO_SUCCESS, keyed) << f;
      }
      std::vector<std::string> disks;
      EXPECT_EQ(VMEncryptorListDisks(cfg.c_str(), nullptr, keys, &disks), 0);
      ASSERT_EQ(disks.size(), 1u);
      bool data = false, descriptor = false;
      const VMEncryptorDiskOps *ops = VMEncryptorDisks();
      EXPECT_EQ(ops->getEncryption(ops->data, disks[0].c_str(), dataKeys, &data, &descriptor),
                DISKLIBERR_SUCCESS);
      EXPECT_EQ(data, VMEncryptor_IsEncryptedState(state));
      EXPECT_EQ(descriptor, keyed);
      EXPECT_TRUE(ReadDisk(cfg, keys, dataKeys) == data_);
      if (keyed) {
         EXPECT_TRUE(ReadDisk(cfg, keys, nullptr).empty());
      }
      EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(cfg.c_str(), keys, nullptr),
                VMENCRYPTOR_SUCCESS);
      KeySafeUserRing_Destroy(dataKeys);
   }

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

/*
 * Machines of each protection state (made from the plain fixture by
 * re-encryption) cloned into each state: every clone passes the check of
 * its own files, has its NVRAM file and its disk's descriptor under a data
 * key of its own unless it is plain, its disk's data encrypted only when
 * its state says so, and reads its disk byte for byte.
 */
TEST_F(VMEncryptorCloneTest, ClonesOfEveryStateIntoEveryStatePassTheirOwnCheck)
{
   const int states[] = {VMENCRYPTOR_STATE_NONE, VMENCRYPTOR_STATE_ENCRYPTED,
                         VMENCRYPTOR_STATE_OBFUSCATED, VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED};
   for (int source : states) {
      std::string dir = root_.path("src" + std::to_string(source));
      VMEncryptorTest_WriteMachine(dir, std::string(2048, 'n'), data_);
      std::string src = dir + "/vm.qor";
      KeySafeUserRing *srcKeys = source == VMENCRYPTOR_STATE_NONE ? nullptr : other_;
      if (srcKeys != nullptr) {
         ASSERT_EQ(VMEncryptor_ReencryptVM(src.c_str(), source, 0, nullptr, nullptr, srcKeys,
                                           nullptr, nullptr),
                   VMENCRYPTOR_SUCCESS);
      }
      for (int target : states) {
         SCOPED_TRACE("from " + std::to_string(source) + " to " + std::to_string(target));
         std::string cloneDir = root_.path("c" + std::to_string(source) + std::to_string(target));
         ASSERT_EQ(mkdir(cloneDir.c_str(), 0700), 0);
         std::string dst = cloneDir + "/clone.qor";
         KeySafeUserRing *newKeys = target == VMENCRYPTOR_STATE_NONE ? nullptr : pw_;
         VMEncryptorCloneOptions opts = {};
         opts.displayName = "clone";
         char *message = nullptr;
         ASSERT_EQ(VMEncryptor_CloneVM(src.c_str(), nullptr, srcKeys, &opts, dst.c_str(), target,
                                       newKeys, nullptr, nullptr, &message),
                   VMENCRYPTOR_SUCCESS);
         EXPECT_EQ(message, nullptr);
         ExpectMachine(dst, newKeys, target);
         if (target != VMENCRYPTOR_STATE_NONE) {
            int state = -1;
            KeySafeUserRing *keys = nullptr;
            EXPECT_FALSE(Open(dst, other_, &state, &keys));
         }
      }
      SCOPED_TRACE("the source " + std::to_string(source));
      ExpectMachine(src, srcKeys, source);
   }
}

/*
 * The same machines re-encrypted into each state: afterwards no file of
 * the machine is in the clear unless the state is none, and the disk's
 * data is encrypted exactly in the encrypted states.
 */
TEST_F(VMEncryptorCloneTest, ReencryptionLeavesNoFileOfTheMachineInTheClear)
{
   const int states[] = {VMENCRYPTOR_STATE_NONE, VMENCRYPTOR_STATE_ENCRYPTED,
                         VMENCRYPTOR_STATE_OBFUSCATED, VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED};
   for (int source : states) {
      for (int target : states) {
         if (source == target) {
            continue;
         }
         SCOPED_TRACE("from " + std::to_string(source) + " to " + std::to_string(target));
         std::string dir = root_.path("m" + std::to_string(source) + std::to_string(target));
         VMEncryptorTest_WriteMachine(dir, std::string(2048, 'n'), data_);
         ASSERT_TRUE(TestSupport_WriteFile(dir + "/vm.nvram.sav", std::string(1024, 's')));
         std::string cfg = dir + "/vm.qor";
         KeySafeUserRing *keys = source == VMENCRYPTOR_STATE_NONE ? nullptr : other_;
         if (keys != nullptr) {
            ASSERT_EQ(VMEncryptor_ReencryptVM(cfg.c_str(), source, 0, nullptr, nullptr, keys,
                                              nullptr, nullptr),
                      VMENCRYPTOR_SUCCESS);
         }
         KeySafeUserRing *newKeys = target == VMENCRYPTOR_STATE_NONE ? nullptr : pw_;
         ASSERT_EQ(VMEncryptor_ReencryptVM(cfg.c_str(), target, 0, nullptr, keys, newKeys,
                                           nullptr, nullptr),
                   VMENCRYPTOR_SUCCESS);
         ExpectMachine(cfg, newKeys, target);
         EXPECT_EQ(EncFile_IsEncryptedFile((dir + "/vm.nvram.sav").c_str()) == FILEIO_SUCCESS,
                   target != VMENCRYPTOR_STATE_NONE);
      }
   }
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

/*
 * A plain machine with a snapshot re-encrypted into each state (the
 * obfuscated one made plain again as well): its snapshot file, its
 * snapshot database and both disks of the chain follow the machine's own
 * files, and the chain reads as it was written.
 */
TEST_F(VMEncryptorCloneTest, ReencryptionTakesTheSnapshotsFilesAlong)
{
   const struct {
      int target;
      bool back;   /* then made plain again */
   } cases[] = {{VMENCRYPTOR_STATE_ENCRYPTED, false},
                {VMENCRYPTOR_STATE_OBFUSCATED, true},
                {VMENCRYPTOR_STATE_ENCRYPTED_OBFUSCATED, false}};
   for (const auto &c : cases) {
      int target = c.target;
      SCOPED_TRACE(target);
      std::string dir = root_.path("s" + std::to_string(target));
      VMEncryptorTest_WriteMachine(dir, std::string(2048, 'n'), data_);
      std::string cfg = dir + "/vm.qor";
      uint32_t uid = 0;
      ASSERT_EQ(Snapshot_Create(cfg.c_str(), nullptr, nullptr, "first", "", 0, false, &uid), 0u);
      std::vector<int> steps = {target};
      if (c.back) {
         steps.push_back(VMENCRYPTOR_STATE_NONE);
      }
      for (int state : steps) {
         SCOPED_TRACE(state);
         KeySafeUserRing *keys = state == VMENCRYPTOR_STATE_NONE ? pw_ : nullptr;
         KeySafeUserRing *newKeys = state == VMENCRYPTOR_STATE_NONE ? nullptr : pw_;
         ASSERT_EQ(VMEncryptor_ReencryptVM(cfg.c_str(), state, 0, nullptr, keys, newKeys,
                                           nullptr, nullptr),
                   VMENCRYPTOR_SUCCESS);
         bool keyed = state != VMENCRYPTOR_STATE_NONE;
         int got = -1;
         KeySafeUserRing *dataKeys = nullptr;
         ASSERT_TRUE(Open(cfg, newKeys, &got, &dataKeys));
         EXPECT_EQ(EncFile_IsEncryptedFile((dir + "/vm-Snapshot1.pqsn").c_str()) ==
                      FILEIO_SUCCESS,
                   keyed);
         Dictionary *db = Dictionary_Create();
         ASSERT_TRUE(Dictionary_Load(db, (dir + "/vm.pqsd").c_str(), 0));
         EXPECT_EQ(Dictionary_IsEncrypted(db), keyed);
         Dictionary_Destroy(db);
         const VMEncryptorDiskOps *ops = VMEncryptorDisks();
         for (const char *disk : {"disk.pqdk", "disk-000001.pqdk"}) {
            bool data = false, descriptor = false;
            EXPECT_EQ(ops->getEncryption(ops->data, (dir + "/" + disk).c_str(), dataKeys, &data,
                                         &descriptor),
                      DISKLIBERR_SUCCESS)
               << disk;
            EXPECT_EQ(data, VMEncryptor_IsEncryptedState(state)) << disk;
            EXPECT_EQ(descriptor, keyed) << disk;
         }
         std::string chain(kSectors * 512, '\0');
         DiskLibHandle *h = nullptr;
         ASSERT_EQ(DiskLib_Open((dir + "/disk-000001.pqdk").c_str(),
                                DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY, dataKeys,
                                &h),
                   DISKLIBERR_SUCCESS);
         EXPECT_EQ(DiskLib_ReadSectors(h, 0, kSectors, &chain[0], nullptr, nullptr),
                   DISKLIBERR_SUCCESS);
         DiskLib_Close(h);
         EXPECT_TRUE(chain == data_);
         EXPECT_EQ(VMEncryptor_ValidateVMEncryptedFiles(cfg.c_str(), newKeys, nullptr),
                   VMENCRYPTOR_SUCCESS);
         KeySafeUserRing_Destroy(dataKeys);
      }
   }
}

/*
 * A clone that the snapshot library made but whose configuration cannot
 * be finished (made read-only while its disk was copied) goes again:
 * nothing of it stays in its directory, and the source is as it was.
 */
TEST_F(VMEncryptorCloneTest, ACloneWhoseConfigurationCannotBeFinishedLeavesNothing)
{
   ASSERT_EQ(VMEncryptor_ReencryptVM(Src().c_str(), VMENCRYPTOR_STATE_ENCRYPTED, 0, nullptr,
                                     nullptr, pw_, nullptr, nullptr),
             VMENCRYPTOR_SUCCESS);
   std::string source = TestSupport_ReadFile(Src());
   struct Case {
      const char *what;
      int state;
      KeySafeUserRing *newKeys;
   } cases[] = {
      {"obfuscated", VMENCRYPTOR_STATE_OBFUSCATED, other_},
      {"plain", VMENCRYPTOR_STATE_NONE, nullptr},
      {"encrypted", VMENCRYPTOR_STATE_ENCRYPTED, other_},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      std::string dir = root_.path("clone");
      if (!File_PathExists(dir.c_str())) {
         ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      }
      /* The clone's configuration is made read-only while its disk is copied. */
      std::string cfg = Dst();
      auto progress = [](void *data, int, bool) {
         const std::string *path = static_cast<const std::string *>(data);
         if (File_PathExists(path->c_str())) {
            chmod(path->c_str(), 0444);
         }
         return true;
      };
      VMEncryptorCloneOptions opts = {};
      opts.displayName = "clone";
      LogCapture log;
      char *message = nullptr;
      EXPECT_EQ(VMEncryptor_CloneVM(Src().c_str(), nullptr, pw_, &opts, Dst().c_str(), c.state,
                                    c.newKeys, progress, &cfg, &message),
                VMENCRYPTOR_DICTIONARY);
      ASSERT_NE(message, nullptr);
      EXPECT_NE(std::string(message).find("msg.vmencryptor.cloneVMInternalError"),
                std::string::npos);
      free(message);
      EXPECT_TRUE(log.Has("VMEncryptor_CloneVM: error writing out dictionary."));
      std::vector<std::string> left;
      DIR *d = opendir(dir.c_str());
      for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
         if (e->d_name[0] != '.') {
            left.push_back(e->d_name);
         }
      }
      if (d != nullptr) {
         closedir(d);
      }
      EXPECT_TRUE(left.empty()) << left.size() << " left, the first " << left[0];
      EXPECT_EQ(TestSupport_ReadFile(Src()), source);
      int state = -1;
      KeySafeUserRing *keys = nullptr;
      ASSERT_TRUE(Open(Src(), pw_, &state, &keys));
      EXPECT_TRUE(ReadDisk(Src(), pw_, keys) == data_);
      KeySafeUserRing_Destroy(keys);
   }
}

}  // namespace
