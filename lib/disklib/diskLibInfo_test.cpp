/*
 * diskLibInfo_test.cpp --
 *
 *    Tests of disk information, metadata, geometry, adapter types and the
 *    file-name rules, on flat disks written as descriptor files.
 */
#include "disklib/diskLibInfo.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "disklib/diskLibCreate.h"
#include "disklib/diskLibInt.h"
#include "disklib/diskLibMigrate.h"
#include "disklib/diskLibOpen.h"
#include "disklib/diskPlugin.h"
#include "testsupport/tempRoot.h"

namespace {

class DiskLibInfoTest : public ::testing::Test {
protected:
   void SetUp() override { ASSERT_TRUE(DiskLib_Init()); }
   void TearDown() override { DiskLib_Exit(); }

   std::string Disk(const std::string &name, uint32_t cid, uint32_t parentCid, const char *kind,
                    const char *hint, const char *ddb)
   {
      EXPECT_TRUE(TestSupport_WriteFile(root_.path(name + "-flat.pqdk"),
                                        std::string(64 * 512, '\0')));
      char head[200];
      snprintf(head, sizeof head,
               "version=1\nencoding=\"UTF-8\"\ncontentId=%08x\nparentContentId=%08x\n"
               "createType=\"%s\"\n",
               cid, parentCid, kind);
      std::string text = head;
      if (hint != nullptr) {
         text += std::string("parentFileNameHint=\"") + hint + "\"\n";
      }
      text += "RW 64 FLAT \"" + name + "-flat.pqdk\" 0\n" + ddb;
      std::string path = root_.path(name + ".pqdk");
      EXPECT_TRUE(TestSupport_WriteFile(path, text));
      return path;
   }
   DiskLibHandle *Open(const std::string &path, uint32_t flags)
   {
      DiskLibHandle *h = nullptr;
      DiskLibError err = DiskLib_Open(path.c_str(), flags, nullptr, &h);
      EXPECT_EQ(err, DISKLIBERR_SUCCESS) << DiskLib_ErrorText(err);
      return h;
   }
   TempRoot root_;
};

}  // namespace

TEST_F(DiskLibInfoTest, InformationOfAChildWithAndWithoutItsParent)
{
   Disk("base", 0x10, 0xFFFFFFFF, "monolithicFlat", nullptr, "ddb.adapterType = \"lsilogic\"\n");
   std::string child = Disk("child", 0x20, 0x10, "splitFlat", "base.pqdk",
                            "ddb.geometry.heads = \"16\"\nddb.geometry.sectors = \"63\"\n");
   DiskLibHandle *h = Open(child, DISKLIB_FLAG_FOLLOW_PARENTS | DISKLIB_FLAG_KEEP_CONTENT_ID);
   ASSERT_NE(h, nullptr);
   DiskLibInfo *info = nullptr;
   ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
   ASSERT_EQ(info->linkCount, 2u);
   EXPECT_EQ(std::string(info->fileNames[0]), child);
   EXPECT_EQ(std::string(info->fileNames[1]), root_.path("base.pqdk"));
   EXPECT_EQ(info->kind, (uint32_t)DISKLIB_KIND_MONOLITHIC_FLAT);
   EXPECT_EQ(info->capacity, 64u);
   EXPECT_EQ(info->contentId, 0x20u);
   EXPECT_EQ(info->parentContentId, 0xFFFFFFFFu);
   EXPECT_EQ(info->parentHint, nullptr);
   EXPECT_FALSE(info->unwritten);
   EXPECT_EQ(info->allocatedBytes, 64u * 512);
   DiskLib_FreeInfo(info);

   /* The parent's adapter type; geometry from the child's keys. */
   uint32_t adapter = 0;
   EXPECT_EQ(DiskLib_GetAdapterType(h, &adapter), DISKLIBERR_SUCCESS);
   EXPECT_EQ(adapter, (uint32_t)DISKLIB_ADAPTER_LSILOGIC);
   EXPECT_EQ(DiskLib_SetGeometryForCapacity(h, 1008 * 5, DISKLIB_ADAPTER_IDE, false),
             DISKLIBERR_SUCCESS);
   DiskLibGeometryRecord g = {};
   EXPECT_EQ(DiskLib_GetGeometry(h, &g, false), DISKLIBERR_SUCCESS);
   EXPECT_EQ(g.cylinders, 5u);
   EXPECT_EQ(g.heads, 16u);
   EXPECT_EQ(DiskLib_GetGeometry(h, &g, true), DISKLIBERR_SUCCESS);
   EXPECT_EQ(g.cylinders + g.heads + g.sectors, 0u);   /* absent keys read as 0 */
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_NE(TestSupport_ReadFile(child).find("ddb.geometry.cylinders = \"5\""), std::string::npos);

   /* Only the child: its own kind and hint; strict metadata of an incomplete chain. */
   h = Open(child, 0);
   ASSERT_NE(h, nullptr);
   ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(info->linkCount, 1u);
   EXPECT_EQ(info->kind, (uint32_t)DISKLIB_KIND_SPLIT_FLAT);
   EXPECT_STREQ(info->parentHint, "base.pqdk");
   DiskLib_FreeInfo(info);
   EXPECT_EQ(DiskLib_GetAdapterType(h, &adapter), DISKLIBERR_CHAIN_INCOMPLETE);
   char *value = nullptr;
   EXPECT_EQ(DiskLib_GetMetadata(h, nullptr, &value), DISKLIBERR_FAILED);
   EXPECT_EQ(DiskLib_SetMetadata(h, "deletable", nullptr), DISKLIBERR_FAILED);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   /* A disk never written (its id not set yet) and without an adapter type. */
   std::string fresh = Disk("fresh", 0xFFFFFFFE, 0xFFFFFFFF, "monolithicFlat", nullptr, "");
   h = Open(fresh, DISKLIB_FLAG_READ_ONLY);
   ASSERT_NE(h, nullptr);
   ASSERT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(info->unwritten);
   DiskLib_FreeInfo(info);
   EXPECT_EQ(DiskLib_GetAdapterType(h, &adapter), DISKLIBERR_FAILED);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskLib_GetInfo(h, &info), DISKLIBERR_FAILED);
}

TEST(DiskLibInfoRules, LegacyGeometryTreatsEveryOtherAdapterAsScsi)
{
   struct Case {
      uint32_t adapter;
      uint64_t capacity;
      uint32_t c, h, s;
      uint64_t size;
   } cases[] = {
      {DISKLIB_ADAPTER_IDE, 1008 * 100 + 7, 100, 16, 63, 1008 * 100},
      {DISKLIB_ADAPTER_IDE, 20000000, 16383, 16, 63, 20000000},
      {DISKLIB_ADAPTER_BUSLOGIC, 4194304, 261, 255, 63, 255ull * 63 * 261},
      {DISKLIB_ADAPTER_LSILOGIC, 2048 * 100, 100, 64, 32, 2048 * 100},
      {DISKLIB_ADAPTER_SAS, 4096 * 1000, 1000, 128, 32, 4096ull * 1000},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.capacity);
      DiskLibGeometryRecord g;
      uint64_t size = 0;
      EXPECT_TRUE(DiskLib_LegacyGeometry(c.adapter, c.capacity, &size, &g));
      EXPECT_EQ(g.cylinders, c.c);
      EXPECT_EQ(g.heads, c.h);
      EXPECT_EQ(g.sectors, c.s);
      EXPECT_EQ(size, c.size);
   }
   DiskLibGeometryRecord g;
   uint64_t size;
   EXPECT_FALSE(DiskLib_LegacyGeometry(DISKLIB_ADAPTER_IDE, 1000, &size, &g));
   EXPECT_EQ(DiskLibAdapterByName("LSILogic"), (uint32_t)DISKLIB_ADAPTER_LSILOGIC);
   EXPECT_EQ(DiskLibAdapterByName("scsi"), 0u);
   char *name = DiskLibAdapterName(DISKLIB_ADAPTER_IDE);
   EXPECT_STREQ(name, "ide");
   free(name);
}

TEST(DiskLibInfoRules, FileNamesHintsAndDisplayPaths)
{
   struct Case {
      const char *path;
      uint32_t index;
      const char *expected;
   } numbered[] = {
      {"a.dsk.REDO", 0, "a.dsk.REDO"},
      {"a.dsk.REDO", 2, "a-3.dsk.REDO"},
      {"/vm/disk.pqdk", 1, "/vm/disk-2.pqdk"},
      {"/vm.d/disk", 1, "/vm.d/disk-2"},
   };
   for (const Case &c : numbered) {
      char *n = DiskLib_MakeNumberedFileName(c.path, c.index);
      EXPECT_STREQ(n, c.expected);
      free(n);
   }
   char *n = DiskLib_MakeDerivedFileName("/vm/disk.pqdk", 0, "s");
   EXPECT_STREQ(n, "/vm/disk-s001.pqdk");
   free(n);
   n = DiskLib_MakeDerivedFileName("/vm/disk.pqdk", -1, "flat");
   EXPECT_STREQ(n, "/vm/disk-flat.pqdk");
   free(n);
   /* A streamed disk's URL is no local path: it keeps its form. */
   for (const char *url : {"http://host/vm/disk.pqdk", "https://host:8443/vm/disk.pqdk"}) {
      n = DiskLib_MakeDerivedFileName(url, -1, "flat");
      EXPECT_EQ(std::string(n), std::string(url).replace(strlen(url) - 5, 5, "-flat.pqdk"));
      free(n);
   }

   struct Display {
      const char *path, *expected;
   } displays[] = {
      {"/vm/disk.pqdk", "/vm/disk.pqdk"},
      {"http://user:secret@host:8080/d.pqdk?ticket=1", "http://user@host:8080/d.pqdk"},
      {"http://user:pw@host:80/a!b", "http://user@host:80/a"},
      {"ftp://me:pw@host/d", "ftp://me@host/d"},
   };
   for (const Display &d : displays) {
      char *text = DiskLib_GetDisplayPath(d.path);
      EXPECT_STREQ(text, d.expected);
      free(text);
   }

   char *hint = nullptr;
   EXPECT_EQ(DiskLibMakeParentHint("/vm/child.pqdk", "/vm/base.pqdk", &hint), DISKLIBERR_SUCCESS);
   EXPECT_STREQ(hint, "base.pqdk");
   free(hint);
   EXPECT_EQ(DiskLibMakeParentHint("/vm/child.pqdk", "/other/base.pqdk", &hint),
             DISKLIBERR_SUCCESS);
   EXPECT_STREQ(hint, "/other/base.pqdk");
   free(hint);

   char *id = DiskLib_NewUuidText();
   ASSERT_EQ(strlen(id), 47u);
   EXPECT_EQ(std::string(id, 12), "60 00 c2 9a ");
   EXPECT_EQ(id[23], '-');
   free(id);
}

TEST_F(DiskLibInfoTest, CreationRecordsForACopyAndForAChild)
{
   std::string path = Disk("flat", 0x10, 0xFFFFFFFF, "monolithicFlat", nullptr,
                           "ddb.adapterType = \"buslogic\"\n");
   DiskLibHandle *h = Open(path, 0);
   ASSERT_NE(h, nullptr);
   std::string target = root_.path("copy.pqdk");
   DiskLibCreateParams p;

   /* The disk's own kind and adapter; a flat copy is thin; the caller's operation parameters. */
   DiskLibOpParams *op = DiskLib_AllocOpParams(false);
   ASSERT_EQ(
      DiskLib_GetCreateParams(h, DISKLIB_CREATE_PARAMS_SAME, target.c_str(), 0, 0, 0, op, &p),
      DISKLIBERR_SUCCESS);
   EXPECT_EQ(p.opParams, op);
   DiskLib_FreeOpParams(op);
   EXPECT_EQ(p.kind, (uint32_t)DISKLIB_KIND_MONOLITHIC_FLAT);
   EXPECT_EQ(p.adapter, (uint32_t)DISKLIB_ADAPTER_BUSLOGIC);
   EXPECT_EQ(p.capacity, 64u);
   EXPECT_EQ(p.path, target.c_str());
   EXPECT_TRUE(p.thin);

   struct Case {
      uint32_t kind, adapter, allocation;
      DiskLibError err;
      uint64_t grain;
      bool thin;
   } cases[] = {
      {DISKLIB_KIND_MONOLITHIC_SPARSE, 1, 0, DISKLIBERR_SUCCESS, 128, false},
      {DISKLIB_KIND_SPLIT_SPARSE, 3, 0, DISKLIBERR_SUCCESS, 128, false},
      {DISKLIB_KIND_STREAM_OPTIMIZED, 4, 0, DISKLIBERR_SUCCESS, 128, false},
      {DISKLIB_KIND_MONOLITHIC_FLAT, 1, 1, DISKLIBERR_SUCCESS, 0, true},
      {DISKLIB_KIND_MONOLITHIC_FLAT, 1, 2, DISKLIBERR_SUCCESS, 0, false},
      {DISKLIB_KIND_SPLIT_FLAT, 2, 0, DISKLIBERR_SUCCESS, 0, false},
      {DISKLIB_KIND_LEGACY_SPLIT_SPARSE, 1, 0, DISKLIBERR_SUCCESS, 0, false},
      {14, 1, 0, DISKLIBERR_FAILED, 0, false},   /* not made from a record like this */
      {24, 1, 0, DISKLIBERR_FAILED, 0, false},
      {DISKLIB_KIND_CUSTOM, 1, 0, DISKLIBERR_FAILED, 0, false},
      {25, 1, 0, DISKLIBERR_FAILED, 0, false},   /* out of range */
      {2, 5, 0, DISKLIBERR_FAILED, 0, false},
      {3, 1, 6, DISKLIBERR_FAILED, 0, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << c.kind << "/" << c.adapter << "/" << c.allocation);
      EXPECT_EQ(DiskLib_GetCreateParams(h, DISKLIB_CREATE_PARAMS_CHOSEN, target.c_str(),
                                        c.adapter, c.kind, c.allocation, nullptr, &p),
                c.err);
      if (c.err == DISKLIBERR_SUCCESS) {
         EXPECT_EQ(p.kind, c.kind);
         EXPECT_EQ(p.adapter, c.adapter);
         EXPECT_EQ(p.grainSize, c.grain);
         EXPECT_EQ(p.thin, c.thin);
         EXPECT_EQ(p.capacity, 64u);
      } else {
         EXPECT_EQ(p.kind, 0u);
      }
   }
   EXPECT_EQ(DiskLib_GetCreateParams(h, 0, target.c_str(), 1, 2, 0, nullptr, &p),
             DISKLIBERR_FAILED);
   EXPECT_EQ(DiskLib_GetCreateParams(h, 4, target.c_str(), 1, 2, 0, nullptr, &p),
             DISKLIBERR_FAILED);

   /* A child of a monolithic disk on a volume that holds it is monolithic sparse. */
   std::string child = root_.path("child.pqdk");
   ASSERT_EQ(
      DiskLib_GetCreateParams(h, DISKLIB_CREATE_PARAMS_CHILD, child.c_str(), 0, 0, 0, nullptr, &p),
      DISKLIBERR_SUCCESS);
   EXPECT_EQ(p.kind, (uint32_t)DISKLIB_KIND_MONOLITHIC_SPARSE);
   EXPECT_EQ(p.grainSize, 128u);
   EXPECT_EQ(p.adapter, 0u);
   EXPECT_EQ(p.capacity, 64u);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);

   /* A split disk's child is split. */
   path = Disk("split", 0x10, 0xFFFFFFFF, "splitFlat", nullptr, "");
   h = Open(path, 0);
   ASSERT_NE(h, nullptr);
   ASSERT_EQ(DiskLib_GetChildCreateParams(h, child.c_str(), &p), DISKLIBERR_SUCCESS);
   EXPECT_EQ(p.kind, (uint32_t)DISKLIB_KIND_SPLIT_SPARSE);
   EXPECT_EQ(p.grainSize, 128u);
   EXPECT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
}

namespace {

/* A plug-in's display form: the rest upper-cased, or refusals by the rest's first letter. */
uint64_t
ShowRest(const char *rest, char *buffer, size_t size, size_t *needed)
{
   if (rest[0] == 'n') {
      return 5;   /* no size */
   }
   std::string shown = rest;
   for (char &ch : shown) {
      ch = (char)toupper((unsigned char)ch);
   }
   *needed = shown.size() + 1;
   if (buffer == nullptr || size < *needed) {
      return DISKPLUGIN_BUFFER_TOO_SMALL;
   }
   if (rest[0] == 'f') {
      return 7;   /* a failed filling call */
   }
   memcpy(buffer, shown.c_str(), *needed);
   return DISKPLUGIN_OK;
}

DiskPlugin *
DisplayPlugin(const char *name, bool withDisplay)
{
   DiskPlugin *p = static_cast<DiskPlugin *>(calloc(1, sizeof(DiskPlugin)));
   p->name = const_cast<char *>(name);
   p->open = [](const char *, uint32_t, void **, DiskPluginDisk *) -> uint64_t { return 1; };
   p->close = [](void *) -> uint64_t { return 0; };
   p->displayPath = withDisplay ? ShowRest : nullptr;
   return p;
}

}  // namespace

TEST_F(DiskLibInfoTest, PluginPathsAreShownInThePluginsForm)
{
   ASSERT_TRUE(DiskPlugin_Register(DisplayPlugin("show", true)));
   ASSERT_TRUE(DiskPlugin_Register(DisplayPlugin("plain", false)));
   struct Display {
      const char *path, *expected;
   } displays[] = {
      {"show://vol/disk", "show://VOL/DISK"},
      {"SHOW://user:secret@host/disk", "SHOW://USER@HOST/DISK"},   /* still no password */
      {"show://nosize", "show://???"},
      {"show://fails", "show://???"},
      {"plain://user:secret@host/disk?x!y", "plain://user@host/disk?x!y"},   /* a copy */
      {"other://user:secret@host/disk", "other://user@host/disk"},
   };
   for (const Display &d : displays) {
      char *text = DiskLib_GetDisplayPath(d.path);
      EXPECT_STREQ(text, d.expected) << d.path;
      free(text);
   }
}
