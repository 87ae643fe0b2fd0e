/*
 * snapshotTestDisks.h --
 *
 *    Shared by the snapshot library's tests: a small flat disk written as
 *    its descriptor text and one data file, optionally a child naming its
 *    parent; a machine over such a disk with helpers that read, write and
 *    follow its disks through the disk library.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "crypto/crypto.h"
#include "disklib/diskLibCreate.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskLibMigrate.h"
#include "disklib/diskLibOpen.h"
#include "keyLocator/keySafeUserRing.h"
#include "snapshot/snapshotInt.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

/* dir/name.pqdk over dir/name-flat.pqdk of sectors sectors; extra lines go at the end. */
inline void
SnapshotTest_WriteFlatDisk(const std::string &dir, const std::string &name, uint32_t cid,
                           uint32_t parentCid, const char *parent, const std::string &extra = "",
                           uint64_t sectors = 64)
{
   char head[200];
   snprintf(head, sizeof head,
            "version=1\ncontentId=%08x\nparentContentId=%08x\ncreateType=\"monolithicFlat\"\n", cid,
            parentCid);
   std::string text = head;
   if (parent != nullptr) {
      text += std::string("parentFileNameHint=\"") + parent + "\"\n";
   }
   text += "RW " + std::to_string(sectors) + " FLAT \"" + name + "-flat.pqdk\" 0\n" + extra;
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/" + name + "-flat.pqdk", std::string(sectors * 512, 'x')));
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/" + name + ".pqdk", text));
}

/* A new AES-128 data key (released by the caller) and its exported text, or NULL. */
/* How many disks the chain from path has (opened with keys, which may be NULL). */
inline size_t
SnapshotTest_ChainLength(const std::string &path, const KeySafeUserRing *keys)
{
   DiskLibHandle *h = nullptr;
   EXPECT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY |
                                           DISKLIB_FLAG_INFO_ONLY,
                          keys, &h),
             0u)
      << path;
   DiskLibInfo *info = nullptr;
   size_t n = 0;
   if (h != nullptr && DiskLib_GetInfo(h, &info) == 0) {
      n = info->linkCount;
      DiskLib_FreeInfo(info);
   }
   DiskLib_Close(h);
   return n;
}

inline CryptoKey *
SnapshotTest_NewDataKey(std::string *text)
{
   const CryptoCipher *aes = nullptr;
   CryptoKey *key = nullptr;
   char *keyText = nullptr;
   size_t length = 0;
   if (CryptoCipher_FromString("AES-128", &aes) != 0 || CryptoKey_Generate(aes, &key) != 0 ||
       CryptoKey_Export(key, nullptr, &keyText, &length) != 0) {
      ADD_FAILURE() << "no data key";
      CryptoKey_Release(key);
      return nullptr;
   }
   *text = keyText;
   free(keyText);
   return key;
}

/*
 * A machine in a temporary directory: "vm.qor" with one disk
 * ("disk.pqdk", a flat SCSI disk of kSnapshotTestSectors sectors holding
 * 'x'), and the disk library started.
 */
const uint64_t kSnapshotTestSectors = 512;   /* four grains of new child disks */

class SnapshotVMTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { TestLog_Path(); }
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      SnapshotTest_WriteFlatDisk(root_.path("."), "disk", 1, 0xFFFFFFFF, nullptr,
                                 "ddb.adapterType = \"lsilogic\"\n", kSnapshotTestSectors);
      WriteCfg("");
   }
   void TearDown() override
   {
      Snapshot_SetDiskOps(nullptr);
      DiskLib_Exit();
      KeySafeUserRing_Destroy(keys_);
      KeySafeUserRing_Destroy(ring_);
   }
   /*
    * Gives the machine a data key (in its configuration, and in keys_)
    * and replaces its disk by a sparse one of the same size whose data is
    * encrypted under that key and reads 'x' throughout; ring_ becomes a
    * caller's key ring naming the cipher.
    */
   void EncryptMachine()
   {
      std::string keyText;
      CryptoKey *key = SnapshotTest_NewDataKey(&keyText);
      ASSERT_NE(key, nullptr);
      ASSERT_EQ(KeySafeUserRing_Create(&keys_), 0);
      ASSERT_EQ(KeySafeUserRing_AddKey(keys_, key), 0);
      CryptoKey_Release(key);
      ASSERT_TRUE(TestSupport_WriteFile(Cfg(), TestSupport_ReadFile(Cfg()) + "dataFileKey = \"" +
                                                  keyText + "\"\n"));
      ASSERT_EQ(KeySafeUserRing_Create(&ring_), 0);
      ASSERT_EQ(KeySafeUserRing_AddPassword(ring_, "the user's password", "AES-128"), 0);

      ASSERT_EQ(remove(P("disk.pqdk").c_str()), 0);
      ASSERT_EQ(remove(P("disk-flat.pqdk").c_str()), 0);
      DiskLibOpParams op = {true, nullptr, keys_, nullptr};
      DiskLibCreateParams p = {};
      std::string path = P("disk.pqdk");
      p.adapter = DISKLIB_ADAPTER_LSILOGIC;
      p.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
      p.trackingMode = DISKLIB_TRACKING_UNCHANGED;
      p.opParams = &op;
      p.path = path.c_str();
      p.capacity = kSnapshotTestSectors;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), 0u);
      WriteSectors(path, 0, std::string(kSnapshotTestSectors * 512, 'x'));
   }
   void WriteCfg(const std::string &extra)
   {
      ASSERT_TRUE(TestSupport_WriteFile(Cfg(), "config.version = \"8\"\nnvram = \"vm.nvram\"\n"
                                               "scsi0.present = \"TRUE\"\n"
                                               "scsi0:0.present = \"TRUE\"\n"
                                               "scsi0:0.fileName = \"disk.pqdk\"\n" + extra));
   }
   std::string Cfg() const { return root_.path("vm.qor"); }
   std::string P(const std::string &name) const { return root_.path(name.c_str()); }
   /* The whole disk as the chain from path reads it. */
   std::string ReadDisk(const std::string &path) { return ReadDisk(path, keys_); }
   std::string ReadDisk(const std::string &path, const KeySafeUserRing *keys)
   {
      DiskLibHandle *h = nullptr;
      EXPECT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_READ_ONLY,
                             keys, &h),
                0u)
         << path;
      std::string data(kSnapshotTestSectors * 512, '\0');
      if (h != nullptr) {
         EXPECT_EQ(DiskLib_ReadSectors(h, 0, kSnapshotTestSectors, &data[0], nullptr, nullptr),
                   0u);
         DiskLib_Close(h);
      }
      return data;
   }
   void WriteSectors(const std::string &path, uint64_t start, const std::string &bytes)
   {
      DiskLibHandle *h = nullptr;
      ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, keys_, &h), 0u) << path;
      EXPECT_EQ(DiskLib_WriteSectors(h, start, bytes.size() / 512, bytes.data(), nullptr, nullptr),
                0u);
      DiskLib_Close(h);
   }
   /* "vm.pqss": a suspend state holding the machine's files, as the VM process writes one. */
   void WriteSuspendState()
   {
      SnapshotConfigInfo *info = nullptr;
      ASSERT_EQ(SnapshotConfigInfoGet(Cfg().c_str(), nullptr, nullptr, SNAPSHOT_LOCK_READ, &info),
                0u);
      SnapshotConfigData data;
      ASSERT_EQ(SnapshotConfigDataGet(info, &data), 0u);
      EXPECT_EQ(SnapshotDumperData(info, P("vm.pqss").c_str(), &data, true, false), 0u);
      SnapshotConfigDataFree(&data);
      SnapshotConfigInfoFree(info);
   }
   /* How many disks the chain from path has. */
   size_t DiskChainLength(const std::string &path) { return SnapshotTest_ChainLength(path, keys_); }
   /* The first disk of the machine at cfg (full path, opened with ring_), "" without one. */
   std::string CurrentDisk(const std::string &cfg = "")
   {
      SnapshotStringList *devices = nullptr, *files = nullptr;
      int n = 0;
      EXPECT_EQ(Snapshot_GetCurrentDisks(cfg.empty() ? Cfg().c_str() : cfg.c_str(), nullptr,
                                         ring_, &devices, &files, &n),
                0u);
      std::string disk = files != nullptr ? files->str : "";
      SnapshotStringList_Free(devices);
      SnapshotStringList_Free(files);
      return disk;
   }
   /*
    * Takes snapshots 1..count, each followed by a write of sectors of its
    * own letter into the machine's disk; refs[i] is what snapshot i + 1
    * reads, and the result what the machine reads.
    */
   std::string TakeChain(uint32_t count, std::vector<std::string> *refs, uint64_t every = 130)
   {
      std::string image(kSnapshotTestSectors * 512, 'x');
      for (uint32_t want = 1; want <= count; want++) {
         uint32_t uid = 0;
         EXPECT_EQ(Snapshot_Create(Cfg().c_str(), nullptr, ring_, "s", "", 0, false, &uid), 0u);
         refs->push_back(image);
         std::string bytes(512, (char)('a' + want));
         WriteSectors(CurrentDisk(), want * every, bytes);
         image.replace(want * every * 512, bytes.size(), bytes);
      }
      return image;
   }
   TempRoot root_;
   KeySafeUserRing *keys_ = nullptr;   /* opens the machine's disks; NULL: they are plain */
   KeySafeUserRing *ring_ = nullptr;   /* the caller's key ring */
};
