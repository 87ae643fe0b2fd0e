/*
 * diskBundle_test.cpp --
 *
 *    Tests of disk bundles: reading the XML descriptor (and the
 *    descriptors it refuses), finding a disk's chain and parent, and
 *    opening a bundle's image by path as a disk.
 */
#include "disklib/diskBundle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disklib/diskDB.h"
#include "disklib/diskDescriptor.h"
#include "disklib/diskPlugin.h"
#include "disklib/flatExtent.h"
#include "disklib/imageExtent.h"
#include "disklib/testHelpers/imageBuilders.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// The braces are part of the id and the ids are compared as written, so a Shot and the Image
// elements of its snapshot must spell them alike. BASE serves as the root throughout and CHILD as
// its only child.
const char *const BASE = "{5fbaabe3-6958-40ff-92a7-860e329aab41}";
const char *const CHILD = "{a1b2c3d4-0000-1111-2222-333344445555}";

// Wraps three ready-made fragments. An empty argument still leaves its enclosing element in place,
// so the refusal cases below test an element without content, not an absent one.
std::string
Descriptor(const std::string &geometry, const std::string &storages, const std::string &shots)
{
   return "<?xml version='1.0' encoding='UTF-8'?>\n<Disk_image Version=\"1.0\">\n"
          "<Disk_Parameters>" + geometry + "</Disk_Parameters>\n<StorageData>" + storages +
          "</StorageData>\n<Snapshots>" + shots + "</Snapshots>\n</Disk_image>\n";
}

// The type goes in unchanged. Only DISKBUNDLE_COMPRESSED selects a block-table image, so the
// "Plain" used by the tests opens as a flat one. The optional Comment element is left out.
std::string
Image(const char *id, const char *type, const std::string &file)
{
   return std::string("<Image><GUID>") + id + "</GUID><Type>" + type + "</Type><File>" + file +
          "</File></Image>";
}

std::string
Shot(const char *id, const char *parent)
{
   return std::string("<Shot><GUID>") + id + "</GUID><ParentGUID>" + parent +
          "</ParentGUID></Shot>";
}

// The numbers agree with each other: 2 cylinders * 4 heads * 16 sectors = 128 sectors, which is
// both Disk_size and the End of the storages that the opening tests use.
const std::string GEOMETRY =
   "<Disk_size>128</Disk_size><Cylinders>2</Cylinders><Heads>4</Heads><Sectors>16</Sectors>";

// Both snapshots have an image in the single storage covering sectors 0 to 128, so either file
// name leads to a chain of one entry.
std::string
TwoSnapshots()
{
   return Descriptor(GEOMETRY,
                     "<Storage><Start>0</Start><End>128</End><Blocksize>64</Blocksize>" +
                        Image(BASE, "Plain", "disk.hdd.0.base.hds") +
                        Image(CHILD, "Plain", "disk.hdd.0.child.hds") + "</Storage>",
                     Shot(BASE, DISKBUNDLE_NO_PARENT) + Shot(CHILD, BASE));
}

class DiskBundleTest : public ::testing::Test {
protected:
   // A failed ASSERT here keeps the test body from running, so a machine without the parser
   // library reports a failure, not a skip. Only flat extents are installed; a test that opens
   // compressed images must install their type itself.
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      FlatExtent_Install();
      ASSERT_TRUE(DiskBundle_ParserAvailable()) << "the XML parser library is needed";
   }
   void TearDown() override { DiskLib_Exit(); }

   // Returns a value, so it can only use EXPECT: gtest's ASSERT macros need a void function. A
   // failed write is therefore reported while the test goes on.
   std::string Put(const std::string &name, const std::string &text)
   {
      std::string path = root_.path(name);
      EXPECT_TRUE(TestSupport_WriteFile(path, text));
      return path;
   }

   /* Opens one image of the bundle read-only; NULL (with the log) when it fails. */
   DiskDescriptor *OpenImage(const char *file, DiskExtent **first)
   {
      // Starts as NULL so that callers can stop with ASSERT_NE after a failed open. On success the
      // caller owns two things: the extent returned through first, which it closes, and the
      // descriptor, which it frees.
      DiskDescriptor *desc = nullptr;
      LogCapture log;
      EXPECT_EQ(DiskDescriptor_Open(root_.path(file).c_str(), &desc, DISKLIB_OPEN_READ_ONLY,
                                    nullptr, nullptr, first, nullptr),
                DISKLIBERR_SUCCESS)
         << log.Text();
      return desc;
   }

   // gtest builds a new fixture per test, so bundles of different tests don't mix. The descriptor
   // and its images must share this directory, because an image is opened by its own path and the
   // descriptor is found from there.
   TempRoot root_;
};

/* The two images of the bundles: the base and its child. */
struct ImageCase {
   const char *file;
   const char *parent;   /* NULL: a root */
} const imageCases[] = {{"disk.hdd.0.base.hds", nullptr},
                        {"disk.hdd.0.child.hds", "disk.hdd.0.base.hds"}};

TEST_F(DiskBundleTest, LoadsTheDescriptorAndFindsChainsAndParents)
{
   std::string path = Put(BLOCKTABLE_COMPANION_NAME, TwoSnapshots());
   DiskBundle bundle;
   ASSERT_TRUE(DiskBundle_Load(path.c_str(), &bundle));
   EXPECT_EQ(bundle.size, 128u);
   EXPECT_EQ(bundle.cylinders, 2u);
   EXPECT_EQ(bundle.heads, 4u);
   EXPECT_EQ(bundle.sectors, 16u);
   EXPECT_FALSE(bundle.hasOffset);
   ASSERT_EQ(bundle.storages.size(), 1u);
   EXPECT_EQ(bundle.storages[0].images.size(), 2u);

   std::vector<DiskBundleChainEntry> chain;
   // The upper-case spelling checks that names match without case. The chain has one entry
   // although CHILD has a parent: it counts storages, not ancestors.
   ASSERT_TRUE(DiskBundle_FindChain(&bundle, "DISK.HDD.0.CHILD.HDS", &chain));
   ASSERT_EQ(chain.size(), 1u);
   EXPECT_EQ(chain[0].image.id, CHILD);
   EXPECT_EQ(chain[0].end, 128u);
   EXPECT_FALSE(DiskBundle_FindChain(&bundle, "other.hds", &chain));

   bool hasParent = true;
   DiskBundleImage parent;
   ASSERT_TRUE(DiskBundle_FindParent(&bundle, CHILD, &hasParent, &parent));
   EXPECT_TRUE(hasParent);
   EXPECT_EQ(parent.file, "disk.hdd.0.base.hds");
   // hasParent is still true from the call for CHILD, so the call has to store false itself. A
   // root is a successful answer; only an unknown id, as in the next call, returns false.
   ASSERT_TRUE(DiskBundle_FindParent(&bundle, BASE, &hasParent, &parent));
   EXPECT_FALSE(hasParent);
   EXPECT_FALSE(DiskBundle_FindParent(&bundle, "{nope}", &hasParent, &parent));
   DiskBundle_Free(&bundle);

   struct Case {
      const char *what;
      std::string text;
   } refused[] = {
      {"not XML", "<Disk_image><unclosed>"},
      {"no geometry", Descriptor("", "", Shot(BASE, DISKBUNDLE_NO_PARENT))},
      {"geometry not a number",
       Descriptor("<Disk_size>x</Disk_size><Cylinders>2</Cylinders><Heads>4</Heads>"
                  "<Sectors>16</Sectors>",
                  "", Shot(BASE, DISKBUNDLE_NO_PARENT))},
      {"no snapshot", Descriptor(GEOMETRY, "", "")},
      {"a snapshot twice",
       Descriptor(GEOMETRY, "", Shot(BASE, DISKBUNDLE_NO_PARENT) + Shot(BASE, CHILD))},
      {"an image without its file",
       Descriptor(GEOMETRY,
                  std::string("<Storage><Start>0</Start><End>8</End><Blocksize>8</Blocksize>"
                              "<Image><GUID>") + BASE + "</GUID><Type>Plain</Type></Image>"
                              "</Storage>",
                  Shot(BASE, DISKBUNDLE_NO_PARENT))},
   };
   // The same descriptor file is rewritten for each case, so path stays valid. EXPECT lets the
   // remaining cases run after a failure, and a refused load must leave nothing behind in the
   // reused bundle.
   for (const Case &c : refused) {
      SCOPED_TRACE(c.what);
      Put(BLOCKTABLE_COMPANION_NAME, c.text);
      EXPECT_FALSE(DiskBundle_Load(path.c_str(), &bundle));
      EXPECT_TRUE(bundle.storages.empty());
   }
}

TEST_F(DiskBundleTest, AnImageOfABundleOpensAsADisk)
{
   Put(BLOCKTABLE_COMPANION_NAME, TwoSnapshots());
   // A flat image has no header, so 128 * 512 = 65536 bytes hold exactly the disk's 128 sectors.
   Put("disk.hdd.0.base.hds", std::string(128 * 512, '\x0B'));
   Put("disk.hdd.0.child.hds", std::string(128 * 512, '\x0C'));
   for (const ImageCase &c : imageCases) {
      SCOPED_TRACE(c.file);
      DiskExtent *first = nullptr;
      DiskDescriptor *desc = OpenImage(c.file, &first);
      ASSERT_NE(desc, nullptr);
      EXPECT_EQ(desc->kind, (uint32_t)DISKDESC_BUNDLE);
      EXPECT_EQ(desc->createType, 23u);
      ASSERT_EQ(desc->extentCount, 1u);
      EXPECT_EQ(desc->extents[0].kind, (uint32_t)DISKEXTENT_FLAT);
      EXPECT_EQ(desc->extents[0].sectors, 128u);
      char *v = DiskDB_Get(desc->diskDb, DISKDB_KEY_ADAPTER);
      EXPECT_STREQ(v, "buslogic");
      // DiskDB_Get hands over a heap string that the caller frees.
      free(v);
      if (c.parent != nullptr) {
         ASSERT_NE(desc->parentFileName, nullptr);
         EXPECT_STREQ(desc->parentFileName, c.parent);
      } else {
         // A root carries the all-ones parent content id and takes its geometry from the bundle,
         // hence the 4 heads of GEOMETRY.
         EXPECT_EQ(desc->parentContentId, 0xFFFFFFFFu);
         v = DiskDB_Get(desc->diskDb, DISKDB_KEY_HEADS);
         EXPECT_STREQ(v, "4");
         free(v);
      }
      ASSERT_NE(first, nullptr);
      static_cast<const DiskExtentOps *>(reinterpret_cast<DiskObject *>(first)->ops)->Close(first);
      DiskDescriptor_Free(desc);
   }

   /* A bundle that does not name the image. */
   Put("stray.hds", std::string(512, '\0'));
   // The file exists beside a good descriptor, so the open fails because no image of the bundle
   // has that name, not because something is absent.
   DiskDescriptor *desc = nullptr;
   DiskExtent *first = nullptr;
   EXPECT_EQ(DiskDescriptor_Open(root_.path("stray.hds").c_str(), &desc, DISKLIB_OPEN_READ_ONLY,
                                 nullptr, nullptr, &first, nullptr),
             DISKLIBERR_INVALID_VALUE);
}

TEST_F(DiskBundleTest, ACompressedImageTakesTheDisksGeometryOrParent)
{
   // Must precede the opens below, which need the block-table extent type.
   ImageExtent_Install();
   Put(BLOCKTABLE_COMPANION_NAME,
       Descriptor(GEOMETRY,
                  "<Storage><Start>0</Start><End>128</End><Blocksize>64</Blocksize>" +
                     Image(BASE, DISKBUNDLE_COMPRESSED, "disk.hdd.0.base.hds") +
                     Image(CHILD, DISKBUNDLE_COMPRESSED, "disk.hdd.0.child.hds") + "</Storage>",
                  Shot(BASE, DISKBUNDLE_NO_PARENT) + Shot(CHILD, BASE)));
   for (const char *name : {"disk.hdd.0.base.hds", "disk.hdd.0.child.hds"}) {
      // Both files get identical content, so the differences checked below come from the
      // descriptor alone. At a Blocksize of 64, the 128 sectors make two blocks, matching the two
      // flags.
      Put(name, imageBuilders::BlockTableImage(64, {true, false}));
   }
   for (const ImageCase &c : imageCases) {
      SCOPED_TRACE(c.file);
      DiskExtent *first = nullptr;
      DiskDescriptor *desc = OpenImage(c.file, &first);
      ASSERT_NE(desc, nullptr);
      ASSERT_NE(first, nullptr);
      const DiskExtentOps *ops =
         static_cast<const DiskExtentOps *>(reinterpret_cast<DiskObject *>(first)->ops);
      EXPECT_EQ(ops, DiskLib_GetDiskTypeDesc(DISKEXTENT_BLOCK_TABLE));
      DiskExtentParams p;
      ASSERT_EQ(ops->GetParams(first, &p), DISKLIBERR_SUCCESS);
      if (c.parent != nullptr) {
         EXPECT_EQ(p.hasParent, 1u);
         ASSERT_NE(p.parentFileName, nullptr);
         EXPECT_STREQ(p.parentFileName, c.parent);
      } else {
         EXPECT_EQ(p.hasParent, 0u);
         EXPECT_EQ(p.sectorsPerTrack, 16u) << "the bundle's geometry, not the default 63";
      }
      // Comes after the checks because p.parentFileName is read from the params until then.
      DiskExtentParams_Clear(&p);
      ops->Close(first);
      DiskDescriptor_Free(desc);
   }
}

}  // namespace
