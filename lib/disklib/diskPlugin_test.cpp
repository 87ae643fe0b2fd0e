/*
 * diskPlugin_test.cpp --
 *
 *    Tests of the plug-in registry through a plug-in of the test's own: the
 *    empty registry, lookups by scheme, opening a plug-in disk into a
 *    descriptor, its metadata and geometry, its data path, and unloading
 *    at exit.
 */
#include "disklib/diskPlugin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "disklib/aioMgrRequest.h"
#include "disklib/diskDB.h"
#include "disklib/diskDescriptor.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibTestUtil.h"
#include "testsupport/logCapture.h"

namespace {

/* The fake plug-in's disk: 1048576 sectors without geometry; sector s reads as (s & 0xFF). */
struct FakeDisk {
   // The tests share one global of this type and assign a new FakeDisk to it first, so counts and
   // flags do not leak from one test to the next. The map keeps its keys sorted, which fixes the
   // order the key list is checked in.
   std::map<std::string, std::string> metadata = {{"a", "1"}, {"bb", "22"}};
   // Start sector and sector count of each write call; the data itself is not kept.
   std::vector<std::pair<uint64_t, uint64_t>> writes;
   uint32_t lastFlags = 0;
   int cleanups = 0;
   bool closed = false;
} fake;

// The name "missing" fails with code 4 to drive the error path. Otherwise the cleared record
// leaves the geometry at 0, so the library has to complete it.
uint64_t
FakeOpen(const char *rest, uint32_t flags, void **disk, DiskPluginDisk *record)
{
   if (strcmp(rest, "missing") == 0) {
      return 4;
   }
   fake.lastFlags = flags;
   *disk = &fake;
   memset(record, 0, sizeof *record);
   record->capacity = 1048576;
   record->adapterType = 3;
   record->contentId = 0x1234;
   record->hwVersion = 4;
   return 0;
}

uint64_t
FakeClose(void *)
{
   fake.closed = true;
   return 0;
}

// A read fills each sector with the low byte of its number, so a wrong start shows in the data:
// sector 11 reads as 11, sector 256 as 0.
uint64_t
FakeReadWrite(void *, bool isWrite, uint64_t start, uint64_t sectors, uint32_t, void *buffer)
{
   if (isWrite) {
      fake.writes.push_back({start, sectors});
      return 0;
   }
   for (uint64_t s = 0; s < sectors; s++) {
      memset(static_cast<uint8_t *>(buffer) + s * 512, (int)((start + s) & 0xFF), 512);
   }
   return 0;
}

// Follows the two-call protocol, with the terminator counted: "22" needs 3 bytes. The key "broken"
// answers 7, a code that is neither "not found" nor "too small".
uint64_t
FakeGetMetadata(void *, const char *key, char *buffer, size_t size, size_t *needed)
{
   auto it = fake.metadata.find(key);
   if (it == fake.metadata.end()) {
      return strcmp(key, "broken") == 0 ? (uint64_t)7 : (uint64_t)DISKPLUGIN_KEY_NOT_FOUND;
   }
   *needed = it->second.size() + 1;
   if (buffer == nullptr || size < *needed) {
      return DISKPLUGIN_BUFFER_TOO_SMALL;
   }
   memcpy(buffer, it->second.c_str(), *needed);
   return 0;
}

uint64_t
FakeListKeys(void *, char *buffer, size_t size, size_t *needed)
{
   std::string all;
   for (auto &kv : fake.metadata) {
      all += kv.first;
      // Appends a real zero character; adding an empty literal would add nothing. The keys "a" and
      // "bb" with the final zero make 6 bytes.
      all += '\0';
   }
   all += '\0';
   *needed = all.size();
   if (buffer == nullptr || size < all.size()) {
      return DISKPLUGIN_BUFFER_TOO_SMALL;
   }
   memcpy(buffer, all.data(), all.size());
   return 0;
}

// Accepts just ide with 100/16/63 and ignores the BIOS values, so a test can provoke a refusal,
// code 9, by changing one number.
uint64_t
FakeSetGeometry(void *, uint32_t adapter, uint32_t c, uint32_t h, uint32_t s, uint32_t, uint32_t,
                uint32_t)
{
   return adapter == 1 && c == 100 && h == 16 && s == 63 ? 0 : 9;
}

// Allocated with calloc because the registry releases records with free, and because zeroed
// members read as missing operations. The cast on name is harmless to the literal: registering
// swaps the pointer for a copy.
DiskPlugin *
NewFakePlugin(const char *name, bool withOptional)
{
   DiskPlugin *p = static_cast<DiskPlugin *>(calloc(1, sizeof(DiskPlugin)));
   p->name = const_cast<char *>(name);
   p->cleanup = [] { fake.cleanups++; };
   p->open = FakeOpen;
   p->close = FakeClose;
   p->readWrite = FakeReadWrite;
   // Even with the optional operations, setMetadata and poll stay null; the first test that opens
   // a disk relies on both being absent.
   if (withOptional) {
      p->getMetadata = FakeGetMetadata;
      p->listKeys = FakeListKeys;
      p->setGeometry = FakeSetGeometry;
   }
   return p;
}

// A missing key turns into "(none)", so it can be compared like a value.
std::string
Get(const DiskDB *db, const char *key)
{
   char *v = DiskDB_Get(db, key);
   std::string out = v != nullptr ? v : "(none)";
   free(v);
   return out;
}

// A well-formed plug-in path and a plain file path must both find nothing.
TEST(DiskPlugin, EmptyRegistryFindsNothing)
{
   ASSERT_TRUE(DiskLib_Init());
   EXPECT_EQ(DiskPlugin_Lookup("x://disk"), nullptr);
   EXPECT_EQ(DiskPlugin_Lookup("plain/path.pqdk"), nullptr);
   DiskLib_Exit();
}

// The steps build on one another: one plug-in and one extent serve from registration to exit.
TEST(DiskPlugin, OpensADiskAndServesIt)
{
   TestLog_Path();
   fake = FakeDisk();
   ASSERT_TRUE(DiskLib_Init());
   ASSERT_TRUE(DiskPlugin_Register(NewFakePlugin("fake", true)));
   DiskPlugin *second = NewFakePlugin("FAKE", true);
   EXPECT_FALSE(DiskPlugin_Register(second)) << "one plug-in per scheme";
   // The refused record stayed with the test, and its name is still the literal, so only the
   // record is freed.
   free(second);
   EXPECT_EQ(DiskPlugin_Lookup("other://disk"), nullptr);

   // The failed open leaves the binding here; releasing it brings the use count back to 0 before
   // the real open.
   DiskPluginBinding *missing = DiskPlugin_Lookup("Fake://missing");
   ASSERT_NE(missing, nullptr);
   DiskDescriptor *desc = DiskDescriptor_New("Fake://missing");
   DiskExtent *extent = nullptr;
   EXPECT_EQ(DiskPlugin_OpenDisk(missing, desc, 0, &extent), DiskLib_MakeError(DISKLIBERR_RUX, 4));
   DiskPlugin_Release(missing);
   DiskDescriptor_Free(desc);

   DiskPluginBinding *b = DiskPlugin_Lookup("Fake://vol/disk1");
   ASSERT_NE(b, nullptr);
   EXPECT_STREQ(b->rest, "vol/disk1");
   desc = DiskDescriptor_New("Fake://vol/disk1");
   // Only the read-only bit is passed; the other two flags expected below come from bits that are
   // absent.
   ASSERT_EQ(DiskPlugin_OpenDisk(b, desc, DISKLIB_OPEN_READ_ONLY, &extent), DISKLIBERR_SUCCESS);
   EXPECT_EQ(fake.lastFlags, DISKPLUGIN_OPEN_UNBUFFERED | DISKPLUGIN_OPEN_BIT1 |
                                DISKPLUGIN_OPEN_READ_ONLY);
   EXPECT_EQ(desc->createType, 24u);
   EXPECT_EQ(desc->contentId, 0x1234u);
   EXPECT_EQ(desc->parentContentId, 0xFFFFFFFFu);
   ASSERT_EQ(desc->extentCount, 1u);
   EXPECT_EQ(desc->extents[0].kind, 24u);
   EXPECT_EQ(desc->extents[0].sectors, 1048576u);
   // The fake gives no geometry, so 1048576 sectors become 2048 cylinders of 8 heads and 64
   // sectors, and the BIOS values repeat them.
   const struct {
      const char *key;
      const char *value;
   } metadata[] = {{DISKDB_KEY_HW_VERSION, "4"},      {DISKDB_KEY_ADAPTER, "lsilogic"},
                   {DISKDB_KEY_CYLINDERS, "2048"},    {DISKDB_KEY_HEADS, "8"},
                   {DISKDB_KEY_SECTORS, "64"},        {DISKDB_KEY_BIOS_CYLINDERS, "2048"},
                   {DISKDB_KEY_BIOS_HEADS, "8"},      {DISKDB_KEY_BIOS_SECTORS, "64"}};
   for (auto &m : metadata) {
      EXPECT_EQ(Get(desc->diskDb, m.key), m.value) << m.key;
   }

   char *value = nullptr;
   EXPECT_EQ(DiskPlugin_GetMetadata(extent, "bb", &value), DISKLIBERR_SUCCESS);
   EXPECT_STREQ(value, "22");
   free(value);
   // A key that is not there is a success that sets value to NULL, which also clears the pointer
   // freed just before.
   EXPECT_EQ(DiskPlugin_GetMetadata(extent, "nope", &value), DISKLIBERR_SUCCESS);
   EXPECT_EQ(value, nullptr);
   EXPECT_EQ(DiskPlugin_GetMetadata(extent, "broken", &value), DiskLib_MakeError(DISKLIBERR_RUX, 7));
   EXPECT_EQ(DiskPlugin_SetMetadata(extent, "a", "2"), DiskLib_MakeError(DISKLIBERR_RUX, 6));
   char **keys = DiskPlugin_ListKeys(extent);
   ASSERT_NE(keys, nullptr);
   EXPECT_STREQ(keys[0], "a");
   EXPECT_STREQ(keys[1], "bb");
   EXPECT_EQ(keys[2], nullptr);
   for (char **k = keys; *k != nullptr; k++) {
      free(*k);
   }
   free(keys);

   // The BIOS keys are left out on purpose: they must come back filled from the main geometry,
   // hence 100 cylinders below.
   DiskDB *db = DiskDB_New();
   DiskDB_Set(db, DISKDB_KEY_ADAPTER, "ide");
   DiskDB_Set(db, DISKDB_KEY_CYLINDERS, "100");
   DiskDB_Set(db, DISKDB_KEY_HEADS, "16");
   DiskDB_Set(db, DISKDB_KEY_SECTORS, "63");
   EXPECT_EQ(DiskPlugin_SetGeometry(extent, db), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Get(db, DISKDB_KEY_ADAPTER), "ide");
   EXPECT_EQ(Get(db, DISKDB_KEY_BIOS_CYLINDERS), "100");
   // The fake refuses 15 heads, so the accepted 16 must replace them in db.
   DiskDB_Set(db, DISKDB_KEY_HEADS, "15");
   EXPECT_EQ(DiskPlugin_SetGeometry(extent, db), DiskLib_MakeError(DISKLIBERR_RUX, 9));
   EXPECT_EQ(Get(db, DISKDB_KEY_HEADS), "16") << "the record's geometry is written back";
   DiskDB_Free(db);

   /* Data: two scatter entries, each its own call. */
   std::vector<uint8_t> a(1024), c(512);
   AioMgrRequest *piece = AioMgr_AllocRequest(2);
   piece->isWrite = 0;
   piece->startSector = 10;
   piece->sectorCount = 3;
   piece->byteCount = 1536;
   piece->entryCount = 2;
   piece->entries = piece->inlineEntries;
   // The entries cover sectors 10 to 11 and sector 12, together the 1536 bytes the completion
   // waits for.
   piece->entries[0] = {a.data(), 1024};
   piece->entries[1] = {c.data(), 512};
   DiskLibTestDone done;
   DiskLibCompletion completion;
   DiskLibCompletion_Init(&completion, 1536, DiskLibTest_RecordDone, &done, false);
   // The plug-in path finishes before DoIO returns, so done can be checked at once despite
   // PENDING.
   EXPECT_EQ(PluginExtent_Ops.DoIO(extent, nullptr, piece, &completion), DISKLIBERR_PENDING);
   EXPECT_EQ(done.result, DISKLIBERR_SUCCESS);
   // Byte 512 is the first of the second sector, number 11; the second entry starts at sector 12.
   EXPECT_EQ(a[512], 11);
   EXPECT_EQ(c[0], 12);
   piece->isWrite = 1;
   // The read has used up the completion, so it is set up again for the write.
   DiskLibCompletion_Init(&completion, 1536, DiskLibTest_RecordDone, &done, false);
   PluginExtent_Ops.DoIO(extent, nullptr, piece, &completion);
   EXPECT_EQ(fake.writes, (std::vector<std::pair<uint64_t, uint64_t>>{{10, 2}, {12, 1}}));
   AioMgr_FreeRequest(piece);
   EXPECT_FALSE(PluginExtent_Poll(extent)) << "no poll operation";

   /* An open disk keeps its plug-in loaded at exit. */
   DiskPlugin *left = b->plugin;
   LogCapture log;
   // The extent still holds one use, so the record must be logged and its cleanup not run.
   DiskPlugin_ExitRegistry();
   EXPECT_EQ(log.Count("\"fake\" is still in use"), 1u);
   EXPECT_EQ(fake.cleanups, 0);
   /* The record was left alone: the extent still closes through it. */
   EXPECT_EQ(PluginExtent_Close(extent), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(fake.closed);
   // Closing freed the binding, so the count is read through the pointer saved earlier.
   EXPECT_EQ(left->useCount, 0);
   // Exit has already taken the record off the list without freeing it, which leaves the name copy
   // and the record to the test.
   free(left->name);
   free(left);
   DiskDescriptor_Free(desc);
   DiskLib_Exit();
}

// Looking up and releasing returns the use count to 0, so library exit must run the cleanup
// exactly once.
TEST(DiskPlugin, UnloadedAtExitWhenNotInUse)
{
   fake = FakeDisk();
   ASSERT_TRUE(DiskLib_Init());
   ASSERT_TRUE(DiskPlugin_Register(NewFakePlugin("one", false)));
   DiskPluginBinding *b = DiskPlugin_Lookup("one://x");
   ASSERT_NE(b, nullptr);
   DiskPlugin_Release(b);
   DiskLib_Exit();
   EXPECT_EQ(fake.cleanups, 1);
}

}  // namespace
