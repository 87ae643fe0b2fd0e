/*
 * diskLibCrypt_test.cpp --
 *
 *    Tests of encrypted disks' keys and encrypted I/O: key lists through
 *    their text and their key safe, new data keys, and queued I/O on a
 *    plain file that is unreadable without the key and reads back whole
 *    with it, for whole sectors, a partial last sector and scatter lists
 *    whose sectors straddle buffers.
 */
#include "disklib/diskLibKey.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/dictCrypto.h"
#include "disklib/diskLib.h"
#include "disklib/diskLibTestUtil.h"
#include "keyLocator/keySafe.h"
#include "keyLocator/keySafeUserRing.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

CryptoKey *
NewKey(const char *cipherName = "AES-128")
{
   const CryptoCipher *c;
   CryptoKey *key = nullptr;
   EXPECT_EQ(CryptoCipher_FromString(cipherName, &c), 0);
   EXPECT_EQ(CryptoKey_Generate(c, &key), 0);
   return key;
}

DiskLibKey *
NewEntry(const char *cipherName = "AES-128")
{
   return DiskLibTest_NewDataKey(cipherName);
}

std::string
Pattern(size_t n, unsigned seed)
{
   std::string s(n, '\0');
   for (size_t i = 0; i < n; i++) {
      s[i] = (char)((i * 131 + seed * 7 + i / 512) & 0xFF);
   }
   return s;
}

TEST(DiskKeyList, TextRoundTripKeepsIdsKeysAndIvs)
{
   DiskKeyList *list = DiskKeyList_New();
   DiskLibKey *a = NewEntry();
   DiskLibKey *b = NewEntry("AES-256");
   DiskKeyList_Add(list, 7, a);
   DiskKeyList_Add(list, 4000000000u, b);
   char *text;
   size_t length;
   ASSERT_EQ(DiskKeyList_ToText(list, &text, &length), 0);
   EXPECT_NE(strstr(text, "key.1.id=4000000000\n"), nullptr) << text;
   EXPECT_NE(strstr(text, "key.2.id=7\n"), nullptr) << text;

   DiskKeyList *back = DiskKeyList_New();
   EXPECT_EQ(DiskKeyList_FromText(back, text, length), 2);
   Mem_WipeFree(text, length);
   for (auto [id, orig] : {std::pair<uint32_t, DiskLibKey *>{7, a}, {4000000000u, b}}) {
      DiskLibKey *got = DiskKeyList_Find(back, id);
      ASSERT_NE(got, nullptr) << id;
      EXPECT_EQ(got->ivLength, orig->ivLength);
      EXPECT_EQ(memcmp(got->iv, orig->iv, orig->ivLength), 0);
      const uint8_t *x, *y;
      size_t xn, yn;
      CryptoKey_GetBytes(got->key, &x, &xn);
      CryptoKey_GetBytes(orig->key, &y, &yn);
      ASSERT_EQ(xn, yn);
      EXPECT_EQ(memcmp(x, y, xn), 0);
      EXPECT_EQ(DiskLibKey_GetCipher(got), DiskLibKey_GetCipher(orig));
      DiskLibKey_Release(got);
   }
   EXPECT_EQ(DiskKeyList_Find(back, 8), nullptr);
   DiskLib_FreeKeyList(back);
   DiskLib_FreeKeyList(list);
   DiskLibKey_Release(a);
   DiskLibKey_Release(b);
   DiskLib_FreeKeyList(nullptr);
}

TEST(DiskKeyList, BadEntriesAreSkippedAndAMissingIdStops)
{
   DiskKeyList *list = DiskKeyList_New();
   DiskLibKey *k[3] = {NewEntry(), NewEntry(), NewEntry()};
   for (int i = 2; i >= 0; i--) {
      DiskKeyList_Add(list, 10 + i, k[i]);
   }
   char *text;
   size_t length;
   ASSERT_EQ(DiskKeyList_ToText(list, &text, &length), 0);
   DictCrypto *dict;
   ASSERT_EQ(DictCrypto_FromText(text, length, &dict), 0);
   Mem_WipeFree(text, length);
   /* Entry 2 gets an IV of the wrong length. */
   uint8_t shortIv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
   ASSERT_EQ(DictCrypto_SetBase64Field(dict, "key.2.iv", shortIv, sizeof shortIv), 0);
   ASSERT_EQ(DictCrypto_ToText(dict, true, &text, &length), 0);
   DictCrypto_Destroy(dict);

   TestLog_Path();
   LogCapture log;
   DiskKeyList *back = DiskKeyList_New();
   EXPECT_EQ(DiskKeyList_FromText(back, text, length), 2);
   EXPECT_TRUE(log.Has("key list entry 2: bad IV"));
   DiskLibKey *one = DiskKeyList_Find(back, 10);
   DiskLibKey *two = DiskKeyList_Find(back, 11);
   DiskLibKey *three = DiskKeyList_Find(back, 12);
   EXPECT_NE(one, nullptr);
   EXPECT_EQ(two, nullptr);
   EXPECT_NE(three, nullptr);
   DiskLibKey_Release(one);
   DiskLibKey_Release(three);
   Mem_WipeFree(text, length);
   DiskLib_FreeKeyList(back);

   back = DiskKeyList_New();
   const char noId[] = "key.1.data=x\nkey.2.id=3\n";
   EXPECT_EQ(DiskKeyList_FromText(back, noId, strlen(noId)), 0);
   DiskLib_FreeKeyList(back);
   DiskLib_FreeKeyList(list);
   for (DiskLibKey *e : k) {
      DiskLibKey_Release(e);
   }
}

TEST(DiskKeyList, ProtectNeedsKeysAndOpensWithTheRing)
{
   DiskKeyList *list = DiskKeyList_New();
   DiskLibKey *entry = NewEntry();
   DiskKeyList_Add(list, 1, entry);
   KeySafe *safe = reinterpret_cast<KeySafe *>(1);
   KeySafeUserRing *empty;
   ASSERT_EQ(KeySafeUserRing_Create(&empty), 0);
   EXPECT_EQ(DiskKeyList_Protect(empty, list, &safe), DISKLIBERR_NO_KEY_CACHE);
   EXPECT_EQ(safe, nullptr);
   EXPECT_EQ(DiskKeyList_Protect(nullptr, list, &safe), DISKLIBERR_NO_KEY_CACHE);

   CryptoKey *vmKey = NewKey();
   KeySafeUserRing *ring;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddKey(ring, vmKey), 0);
   ASSERT_EQ(DiskKeyList_Protect(ring, list, &safe), DISKLIBERR_SUCCESS);
   char *exported;
   size_t exportedLength;
   ASSERT_EQ(KeySafe_Export(safe, &exported, &exportedLength), 0);
   KeySafe *imported;
   ASSERT_EQ(KeySafe_Import(exported, exportedLength, &imported), 0);
   ASSERT_EQ(KeySafe_Unlock(nullptr, imported, ring), 0);
   const uint8_t *contents;
   size_t contentsLength;
   ASSERT_EQ(KeySafe_GetContents(imported, &contents, &contentsLength), 0);
   DiskKeyList *back = DiskKeyList_New();
   EXPECT_EQ(DiskKeyList_FromText(back, reinterpret_cast<const char *>(contents),
                                  contentsLength),
             1);

   KeySafe *dataSafe;
   ASSERT_EQ(DiskLib_NewDataKeySafe(ring, &dataSafe), DISKLIBERR_SUCCESS);
   ASSERT_EQ(KeySafe_GetContents(dataSafe, &contents, &contentsLength), 0);
   CryptoKey *dataKey;
   ASSERT_EQ(CryptoKey_Import(reinterpret_cast<const char *>(contents), contentsLength, nullptr,
                              &dataKey),
             0);
   EXPECT_EQ(CryptoKey_GetCipher(dataKey), CryptoKey_GetCipher(vmKey));
   CryptoKey_Release(dataKey);

   /* A ring whose keys disagree on the cipher cannot pick one. */
   CryptoKey *other = NewKey("AES-256");
   ASSERT_EQ(KeySafeUserRing_AddKey(ring, other), 0);
   KeySafe *none;
   EXPECT_EQ(DiskLib_ErrorKind(DiskLib_NewDataKeySafe(ring, &none)), DISKLIBERR_KEYSTORE);
   EXPECT_EQ(none, nullptr);

   KeySafe_Destroy(dataSafe);
   CryptoKey_Release(other);
   DiskLib_FreeKeyList(back);
   KeySafe_Destroy(imported);
   free(exported);
   KeySafe_Destroy(safe);
   KeySafeUserRing_Destroy(ring);
   KeySafeUserRing_Destroy(empty);
   CryptoKey_Release(vmKey);
   DiskLib_FreeKeyList(list);
   DiskLibKey_Release(entry);
}

TEST(DiskLibKey, SectorTransformDependsOnTheSectorNumber)
{
   DiskLibKey *entry = NewEntry();
   std::string plain = Pattern(512, 1);
   uint8_t c0[512], c1[512], back[512];
   const uint8_t *p = reinterpret_cast<const uint8_t *>(plain.data());
   ASSERT_EQ(DiskLibKey_CryptSector(true, entry, 0, p, c0), 0);
   ASSERT_EQ(DiskLibKey_CryptSector(true, entry, 1, p, c1), 0);
   EXPECT_NE(memcmp(c0, c1, 512), 0);
   EXPECT_NE(memcmp(c0, p, 512), 0);
   ASSERT_EQ(DiskLibKey_CryptSector(false, entry, 1, c1, back), 0);
   EXPECT_EQ(memcmp(back, p, 512), 0);
   ASSERT_EQ(DiskLibKey_CryptSector(false, entry, 0, c1, back), 0);
   EXPECT_NE(memcmp(back, p, 512), 0);
   DiskLibKey_Release(entry);
}

class EncryptedIO : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      ASSERT_TRUE(DiskLib_Init());
      path_ = root_.path("encrypted-flat.pqdk");
      ASSERT_TRUE(TestSupport_WriteFile(path_, ""));
      ASSERT_EQ(AioMgr_Open(&file_, path_.c_str(),
                            FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, 0, "Simple"),
                AIOMGR_SUCCESS);
      entry_ = NewEntry();
   }
   void TearDown() override
   {
      AioMgr_Close(file_);
      DiskLibKey_Release(entry_);
      DiskLib_Exit();
   }

   AioMgrError Write(DiskLibKey *key, std::string &data, uint64_t offset, uint64_t sector)
   {
      AioMgrIovec e = {data.data(), (uint32_t)data.size()};
      return DiskLibCrypt_Queue(key, file_, &e, 1, true, offset, data.size(), nullptr, nullptr,
                                sector);
   }
   AioMgrError Read(DiskLibKey *key, std::string &data, uint64_t offset, uint64_t sector)
   {
      AioMgrIovec e = {data.data(), (uint32_t)data.size()};
      return DiskLibCrypt_Queue(key, file_, &e, 1, false, offset, data.size(), nullptr, nullptr,
                                sector);
   }

   /* The test log first, so that its root is not made inside (and removed with) root_. */
   bool logReady_ = !TestLog_Path().empty();
   TempRoot root_;
   std::string path_;
   AioMgrFile *file_ = nullptr;
   DiskLibKey *entry_ = nullptr;
};

TEST_F(EncryptedIO, WrittenDataIsUnreadableWithoutTheKeyAndWholeWithIt)
{
   std::string plain = Pattern(8192, 3);
   std::string data = plain;
   ASSERT_EQ(Write(entry_, data, 0, 100), AIOMGR_SUCCESS);
   EXPECT_EQ(data, plain) << "the caller's buffer is left as it was";

   std::string raw = TestSupport_ReadFile(path_);
   ASSERT_EQ(raw.size(), plain.size());
   for (size_t at = 0; at + 16 <= plain.size(); at += 16) {
      ASSERT_EQ(raw.find(plain.substr(at, 16)), std::string::npos) << at;
   }
   std::string noKey(8192, '\0');
   ASSERT_EQ(Read(nullptr, noKey, 0, 100), AIOMGR_SUCCESS);
   EXPECT_EQ(noKey, raw);

   std::string back(8192, '\0');
   ASSERT_EQ(Read(entry_, back, 0, 100), AIOMGR_SUCCESS);
   EXPECT_EQ(back, plain);

   /* The wrong sector number or another key does not give the data back. */
   ASSERT_EQ(Read(entry_, back, 0, 101), AIOMGR_SUCCESS);
   EXPECT_NE(back, plain);
   DiskLibKey *other = NewEntry();
   ASSERT_EQ(Read(other, back, 0, 100), AIOMGR_SUCCESS);
   EXPECT_NE(back, plain);
   DiskLibKey_Release(other);

   /* A part of the range read alone: sector 4 of the file is sector 104. */
   std::string part(1024, '\0');
   ASSERT_EQ(Read(entry_, part, 2048, 104), AIOMGR_SUCCESS);
   EXPECT_EQ(part, plain.substr(2048, 1024));
}

TEST_F(EncryptedIO, PartialLastSectorIsMergedWithWhatTheFileHolds)
{
   std::string first = Pattern(1024, 5);
   ASSERT_EQ(Write(entry_, first, 0, 0), AIOMGR_SUCCESS);
   std::string patch = Pattern(700, 9);
   ASSERT_EQ(Write(entry_, patch, 0, 0), AIOMGR_SUCCESS);
   EXPECT_EQ(TestSupport_ReadFile(path_).size(), 1024u);
   std::string back(1024, '\0');
   ASSERT_EQ(Read(entry_, back, 0, 0), AIOMGR_SUCCESS);
   EXPECT_EQ(back, patch + first.substr(700));

   /* A partial sector past the end of the file: its old contents read as zeros. */
   std::string tail = Pattern(100, 11);
   ASSERT_EQ(Write(entry_, tail, 1024, 2), AIOMGR_SUCCESS);
   EXPECT_EQ(TestSupport_ReadFile(path_).size(), 1536u);
   std::string sector(512, '\x55');
   ASSERT_EQ(Read(entry_, sector, 1024, 2), AIOMGR_SUCCESS);
   EXPECT_EQ(sector, tail + std::string(412, '\0'));
}

TEST_F(EncryptedIO, ScatterEntriesThatStraddleSectors)
{
   std::string plain = Pattern(1024, 13);
   /* Written from three entries of 100, 500 and 424 bytes. */
   std::string w = plain;
   AioMgrIovec we[3] = {{w.data(), 100}, {w.data() + 100, 500}, {w.data() + 600, 424}};
   ASSERT_EQ(DiskLibCrypt_Queue(entry_, file_, we, 3, true, 0, 1024, nullptr, nullptr, 50),
             AIOMGR_SUCCESS);
   /* Read into 100 and 924 bytes: sector 0 through the side buffer, sector 1 in place. */
   std::string r(1024, '\0');
   AioMgrIovec re[2] = {{r.data(), 100}, {r.data() + 100, 924}};
   ASSERT_EQ(DiskLibCrypt_Queue(entry_, file_, re, 2, false, 0, 1024, nullptr, nullptr, 50),
             AIOMGR_SUCCESS);
   EXPECT_EQ(r, plain);
}

struct Done {
   int calls = 0;
   uint64_t bytes = 0;
   AioMgrError result = 0xFFFF;
};

void
RecordDone(void *data, void *, uint64_t bytes, AioMgrError result)
{
   Done *d = static_cast<Done *>(data);
   d->calls++;
   d->bytes = bytes;
   d->result = result;
}

TEST_F(EncryptedIO, CompletionFunctionGetsTheCallersByteCountOnce)
{
   std::string data = Pattern(700, 17);
   AioMgrIovec e = {data.data(), 700};
   Done done;
   EXPECT_EQ(DiskLibCrypt_Queue(entry_, file_, &e, 1, true, 0, 700, RecordDone, &done, 0),
             AIOMGR_ACCEPTED);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.bytes, 700u);
   EXPECT_EQ(done.result, AIOMGR_SUCCESS);
}

TEST_F(EncryptedIO, FailedReadLeavesTheCallersBuffersUntouched)
{
   std::string data = Pattern(512, 19);
   ASSERT_EQ(Write(entry_, data, 0, 0), AIOMGR_SUCCESS);
   std::string buf(1024, 'q');
   EXPECT_EQ(Read(entry_, buf, 0, 0), AIOMGR_EOF);
   EXPECT_EQ(buf, std::string(1024, 'q'));
   Done done;
   AioMgrIovec e = {buf.data(), 1024};
   EXPECT_EQ(DiskLibCrypt_Queue(entry_, file_, &e, 1, false, 0, 1024, RecordDone, &done, 0),
             AIOMGR_ACCEPTED);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.result, AIOMGR_EOF);
   EXPECT_EQ(done.bytes, 0u);
}

}  // namespace
