/*
 * diskLibClone_test.cpp --
 *
 *    Tests of clone and grow: a chain cloned into each kind reads byte for
 *    byte as a flat reference with the source's content identifier and
 *    metadata; a thin destination gets no all-zero chunk; a cancelled or
 *    refused clone leaves no destination; progress rises to its end on
 *    one scale; a grown disk keeps its data, reads zeros beyond it, keeps
 *    its uuid and leaves no temporary file.
 */
#include "disklib/diskLibClone.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "disklib/changeTracker.h"
#include "disklib/diskChain.h"
#include "disklib/diskLibChainOps.h"
#include "disklib/diskLibMigrate.h"
#include "disklib/diskLibOpen.h"
#include "disklib/testHelpers/diskOpFixture.h"
#include "disklib/testHelpers/diskOpProcess.h"
#include "file/file.h"
#include "keyLocator/keySafeUserRing.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// Counted in 512-byte sectors, so 1 MiB. It is sixteen 128-sector grains, which is why CAP - 128
// below is exactly one grain short of the source.
constexpr uint64_t CAP = 2048;

// The fixture's void helpers may use ASSERT macros, which return from the helper alone and let the
// calling test run on. Helpers that return a value use EXPECT, because a fatal assertion needs a
// void function.
class DiskLibCloneTest : public DiskOpTest {
protected:
   void SetUp() override
   {
      // The base set-up runs first, so the extent and chunk settings made here are applied on top
      // of it. Chunks of 128 sectors split a 2048-sector copy into 16 pieces, enough for the tests
      // to cancel or kill an operation partway.
      DiskOpTest::SetUp();
      UseSmallExtents();
      DiskLib_Options()->cloneChunkSectors = 128;
   }

   /* The grown disk at path: grown sectors, data first and zeros after. */
   void ExpectGrown(const std::string &path, const std::vector<uint8_t> &data, uint64_t grown)
   {
      // The expected image is a copy of data extended with zeros. Growing 2048 sectors to 3000,
      // for example, adds 952 * 512 zero bytes, so stale bytes in the new space fail the
      // comparison as surely as lost data.
      std::vector<uint8_t> expected = data;
      expected.resize(grown * 512, 0);
      EXPECT_TRUE(ReadAll(path, grown) == expected);
      DiskLibHandle *h = Open(path, DISKLIB_FLAG_INFO_ONLY);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(DiskLib_ChainOf(h)->capacity, grown);
      DiskLib_Close(h);
   }

   using DiskOpTest::Metadata;
   // Declaring this overload would hide the base class's version that takes a handle, hence the
   // using declaration above it. A disk that does not open yields an empty string, the same result
   // the tests expect for a key that is not set.
   std::string Metadata(const std::string &path, const char *key)
   {
      DiskLibHandle *h = Open(path);
      std::string s = h != nullptr ? Metadata(h, key) : "";
      if (h != nullptr) {
         DiskLib_Close(h);
      }
      return s;
   }

   /* Creates p's disk and fills it with the pattern i * mul + add, which goes to *ref. */
   void Fill(const DiskLibCreateParams &p, uint32_t mul, uint8_t add, std::vector<uint8_t> *ref)
   {
      // A failure here is fatal to Fill alone, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
      // to stop as well. The sum is cut to a byte: with mul 11 and add 1, byte 24 is 265 - 256 =
      // 9. The multipliers in use are odd, so no sector is all zeros and a chunk dropped as empty
      // would show.
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      ref->resize(p.capacity * 512);
      for (size_t i = 0; i < ref->size(); i++) {
         (*ref)[i] = (uint8_t)(i * mul + add);
      }
      DiskLibHandle *h = Open(p.path);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(DiskLib_WriteSectors(h, 0, p.capacity, ref->data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
   }

   // Reads the identifier of link 0, the top of the chain; parents follow at higher indexes. The
   // value is copied out before FreeInfo releases the structure that holds it.
   uint32_t ContentId(DiskLibHandle *h)
   {
      DiskChainInfo *info = nullptr;
      EXPECT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
      uint32_t id = info->links[0]->contentId;
      DiskChain_Ops.FreeInfo(info);
      return id;
   }

   /* A base flat disk with data at 0..599 and a sparse child with data at 1000..1255. */
   std::string MakeChain(std::vector<uint8_t> *ref)
   {
      // The two data ranges use different patterns, so sectors taken from the wrong link show up.
      // Sectors 600 to 999 and 1256 to 2047 are left unwritten and read as zeros, which gives
      // clones something to skip.
      DiskLibCreateParams base = Params("src.pqdk", DISKLIB_KIND_MONOLITHIC_FLAT);
      EXPECT_EQ(DiskLib_Create(&base, nullptr, nullptr), DISKLIBERR_SUCCESS);
      ref->assign(CAP * 512, 0);
      for (size_t i = 0; i < 600 * 512; i++) {
         (*ref)[i] = (uint8_t)(i * 3 + 1);
      }
      for (size_t i = 1000 * 512; i < 1256 * 512; i++) {
         (*ref)[i] = (uint8_t)(i * 5 + 2);
      }
      DiskLibHandle *h = Open(base.path);
      EXPECT_EQ(DiskLib_WriteSectors(h, 0, 600, ref->data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      // Set on the base before the child exists. The tests clone the child, so finding 42 on a
      // clone shows that metadata reaches it from a chain and not just from a disk on which the
      // key was set directly.
      DiskChain_Ops.SetMetadata(DiskLib_ChainOf(h), "toolsVersion", "42", false);
      // Capacity 0 leaves the size to the parent: the child still takes writes at sector 1000 and
      // reads back as 2048 sectors.
      DiskLibCreateParams child = Params("srcchild.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE, 0);
      EXPECT_EQ(DiskLib_CreateChild(h, &child), DISKLIBERR_SUCCESS);
      // The base's handle is closed before the child is opened, since opening the child opens the
      // base again as its parent.
      DiskLib_Close(h);
      h = Open(child.path);
      // The write does not start or end on a grain boundary. Sectors 1000 to 1255 touch the grains
      // at 896, 1024 and 1152, so the first also covers 896 to 999 and the last 1256 to 1279,
      // where the chain reads zeros.
      EXPECT_EQ(DiskLib_WriteSectors(h, 1000, 256, ref->data() + 1000 * 512, nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
      return child.path;
   }
};

}  // namespace

TEST_F(DiskLibCloneTest, ClonesReadAsTheSourceChainInEveryKind)
{
   std::vector<uint8_t> ref;
   std::string src = MakeChain(&ref);
   // One open handle serves all five clones, so a clone that disturbed its source would spoil the
   // cases after it.
   DiskLibHandle *source = Open(src);
   ASSERT_NE(source, nullptr);
   uint32_t sourceId = ContentId(source);
   struct Case {
      uint32_t kind;
      bool thin;
   } cases[] = {{DISKLIB_KIND_MONOLITHIC_SPARSE, false}, {DISKLIB_KIND_MONOLITHIC_FLAT, false},
                {DISKLIB_KIND_MONOLITHIC_FLAT, true},    {DISKLIB_KIND_SPLIT_SPARSE, false},
                {DISKLIB_KIND_SPLIT_FLAT, false}};
   // The number becomes part of the file name. The thin case is third in the table and so is
   // clone2, the name the stat call below spells out; a case added before it changes that name.
   int n = 0;
   for (const Case &c : cases) {
      std::string name = "clone" + std::to_string(n++) + ".pqdk";
      SCOPED_TRACE(name);
      DiskLibCreateParams p = Params(name, c.kind, 0);
      p.adapter = 0;   /* the source's */
      p.thin = c.thin;
      std::vector<std::pair<uint64_t, uint64_t>> seen;
      // The lambda captures nothing so that it converts to a plain function pointer; the vector
      // travels through the void pointer instead. Returning true lets the clone go on.
      auto fn = [](void *d, uint64_t done, uint64_t total) {
         static_cast<std::vector<std::pair<uint64_t, uint64_t>> *>(d)->push_back({done, total});
         return true;
      };
      ASSERT_EQ(DiskLib_Clone(source, &p, fn, &seen), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(ReadAll(p.path) == ref);
      DiskLibHandle *h = Open(p.path);
      ASSERT_NE(h, nullptr);
      // The content identifier says what the disk reads and must match the source, while the uuid
      // checked below names the disk itself and must differ.
      EXPECT_EQ(ContentId(h), sourceId);
      DiskLib_Close(h);
      EXPECT_EQ(Metadata(p.path, "toolsVersion"), "42");
      EXPECT_EQ(Metadata(p.path, "adapterType"), "lsilogic");
      EXPECT_EQ(Metadata(p.path, "deletable"), "true");
      EXPECT_NE(Metadata(p.path, "uuid"), Metadata(src, "uuid"));
      ASSERT_FALSE(seen.empty());
      for (size_t i = 1; i < seen.size(); i++) {
         // Compares done/total fractions by cross-multiplication, which stays exact and allows the
         // total to change between reports. Going from 1 of 4 to 3 of 8 compares 1 * 8 = 8 with 3
         // * 4 = 12 and passes; falling back to 1 of 8 would compare 8 with 4 and fail.
         EXPECT_LE(seen[i - 1].first * seen[i].second, seen[i].first * seen[i - 1].second);
      }
      EXPECT_EQ(seen.back().first, seen.back().second);
      if (c.thin) {
         /* Nothing was written where the source reads zeros: the file stays sparse. */
         struct stat st;
         ASSERT_EQ(stat(root_.path("clone2-flat.pqdk").c_str(), &st), 0);
         // st_blocks counts 512-byte units really allocated, not the file's length. Data lies in
         // chunks 0 to 4 and 7 to 9, eight of the sixteen, so about half of the 1 MiB should be
         // allocated. The check relies on a file system that supports holes.
         EXPECT_LT((uint64_t)st.st_blocks * 512, CAP * 512);
      }
   }
   DiskLib_Close(source);
}

TEST_F(DiskLibCloneTest, CancelledAndRefusedClonesLeaveNoDestination)
{
   std::vector<uint8_t> ref;
   std::string src = MakeChain(&ref);
   DiskLibHandle *source = Open(src);
   ASSERT_NE(source, nullptr);
   // The listing is taken after the source chain exists, so comparing it later catches a leftover
   // descriptor, extent or temporary file under whatever name.
   std::vector<std::string> before = Files();
   struct Case {
      uint32_t kind;
      // Number of the progress report at which the callback asks to stop. Counting starts at 1, so
      // 0 matches no report and those cases must fail for another reason: a capacity below the
      // source's, or a kind that cannot be created.
      int cancelAt;
      bool grow;
      uint64_t capacity;
      uint32_t expected;
   } cases[] = {
      {DISKLIB_KIND_SPLIT_FLAT, 1, false, 0, DISKLIBERR_CANCELLED},
      {DISKLIB_KIND_MONOLITHIC_SPARSE, 3, false, 0, DISKLIBERR_CANCELLED},
      {DISKLIB_KIND_MONOLITHIC_SPARSE, 0, true, CAP - 128, DISKLIBERR_DEST_TOO_SMALL},
      {30, 0, false, 0, DISKLIBERR_FAILED},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.kind);
      DiskLibCreateParams p = Params("refused.pqdk", c.kind, c.capacity);
      struct Count {
         int calls = 0;
         int cancelAt;
      } count;
      count.cancelAt = c.cancelAt;
      auto fn = [](void *d, uint64_t, uint64_t) {
         Count *k = static_cast<Count *>(d);
         // The count is raised before the comparison. With cancelAt 3, reports 1 and 2 return true
         // and report 3 returns false, which cancels.
         return ++k->calls != k->cancelAt;
      };
      // The internal entry point is used because it exposes growMode, under which the requested
      // capacity counts: 1920 sectors cannot hold 2048. The result is reduced to its kind before
      // the comparison, so further detail in the error value does not matter.
      EXPECT_EQ(DiskLib_ErrorKind(DiskLibCloneInt(&p, source, fn, &count, nullptr, c.grow, true, false, false)),
                c.expected);
      EXPECT_EQ(Files(), before);
   }
   // A null source is refused even though the parameters are null too, so the refusal has to come
   // before either is used.
   EXPECT_EQ(DiskLib_Clone(nullptr, nullptr, nullptr, nullptr), DISKLIBERR_FAILED);
   DiskLib_Close(source);
}

TEST_F(DiskLibCloneTest, GrownDisksKeepTheirDataAndIdentity)
{
   // Sparse kinds round up to whole 128-sector grains: 3000 / 128 is 23.4, giving 24 grains or
   // 3072 sectors, and 4000 / 128 is 31.25, giving 32 grains or 4096. Flat kinds take the asked
   // size as it is.
   struct Case {
      uint32_t kind;
      uint64_t asked;
      uint64_t grown;
   } cases[] = {{DISKLIB_KIND_MONOLITHIC_SPARSE, 3000, 3072},
                {DISKLIB_KIND_MONOLITHIC_FLAT, 3000, 3000},
                {DISKLIB_KIND_SPLIT_SPARSE, 4000, 4096},
                {DISKLIB_KIND_SPLIT_FLAT, 4000, 4000}};
   int n = 0;
   for (const Case &c : cases) {
      std::string stem = "g" + std::to_string(n++);
      SCOPED_TRACE(stem);
      DiskLibCreateParams p = Params(stem + ".pqdk", c.kind);
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      std::vector<uint8_t> data(CAP * 512);
      for (size_t i = 0; i < data.size(); i++) {
         data[i] = (uint8_t)(i * 11 + c.kind);
      }
      DiskLibHandle *h = Open(p.path);
      ASSERT_EQ(DiskLib_WriteSectors(h, 0, CAP, data.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      // Set to a value other than the "true" that a fresh clone shows in the first test, so the
      // check after the grow can tell kept metadata from a default.
      DiskChain_Ops.SetMetadata(DiskLib_ChainOf(h), "deletable", "false", false);
      uint32_t id = ContentId(h);
      DiskLib_Close(h);
      std::string uuid = Metadata(p.path, "uuid");
      std::vector<std::string> before = Files();

      // Asking for the present capacity is not a grow and is refused. The successful grow that
      // follows starts from the disk this refusal left behind.
      EXPECT_EQ(DiskLib_Grow(p.path, nullptr, CAP, false, nullptr, nullptr), DISKLIBERR_FAILED);
      ASSERT_EQ(DiskLib_Grow(p.path, nullptr, c.asked, false, nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      ExpectGrown(p.path, data, c.grown);
      h = Open(p.path);
      ASSERT_NE(h, nullptr);
      EXPECT_EQ(ContentId(h), id);
      DiskLib_Close(h);
      EXPECT_EQ(Metadata(p.path, "uuid"), uuid);
      EXPECT_EQ(Metadata(p.path, "deletable"), "false");
      std::vector<std::string> after = Files();
      // One-file disks must end with the very same file names. Split disks keep their old files
      // and gain three extents, which hold the 1952 or 2048 added sectors.
      if (c.kind == DISKLIB_KIND_MONOLITHIC_SPARSE || c.kind == DISKLIB_KIND_MONOLITHIC_FLAT) {
         EXPECT_EQ(after, before);   /* no temporary or old copy is left */
      } else {
         EXPECT_EQ(after.size(), before.size() + (c.kind == DISKLIB_KIND_SPLIT_SPARSE ? 3u : 3u));
      }
   }
}

TEST_F(DiskLibCloneTest, SplitAndFlatDisksGrowInPlaceByNewExtents)
{
   struct Case {
      uint32_t kind;
      bool thin;
      uint64_t grown;
      // The disk starts with three extents, so new files are numbered from 004. Even 52 extra
      // sectors, 2048 to 2100, go into a file of their own and not into the last old extent. The
      // one-file flat kind adds no name.
      std::vector<std::string> added;   /* the new files */
   } cases[] = {{DISKLIB_KIND_SPLIT_SPARSE, false, 3072, {"x0-s004.pqdk", "x0-s005.pqdk"}},
                {DISKLIB_KIND_SPLIT_FLAT, false, 3000, {"x1-f004.pqdk", "x1-f005.pqdk"}},
                {DISKLIB_KIND_SPLIT_FLAT, true, 2100, {"x2-f004.pqdk"}},
                {DISKLIB_KIND_MONOLITHIC_FLAT, false, 2900, {}}};
   int n = 0;
   for (const Case &c : cases) {
      std::string stem = "x" + std::to_string(n++);
      SCOPED_TRACE(stem);
      DiskLibCreateParams p = Params(stem + ".pqdk", c.kind);
      p.thin = c.thin;
      ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
      std::vector<uint8_t> data(CAP * 512);
      for (size_t i = 0; i < data.size(); i++) {
         data[i] = (uint8_t)(i * 7 + c.kind);
      }
      DiskLibHandle *h = Open(p.path);
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(DiskLib_WriteSectors(h, 0, CAP, data.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      DiskLib_Close(h);
      std::vector<std::string> before = Files();
      std::vector<std::string> own;
      for (const std::string &f : before) {
         // Keeps this case's extent files by their name prefix and leaves out the descriptor,
         // which a grow has to rewrite. The contents vector below is filled in the same order, so
         // one index serves both.
         if (f.compare(0, stem.size(), stem) == 0 && f != stem + ".pqdk") {
            own.push_back(f);
         }
      }
      std::vector<std::string> contents;
      for (const std::string &f : own) {
         contents.push_back(TestSupport_ReadFile(root_.path(f)));
      }

      /* A taken name for the first new file: refused before anything changes. */
      std::string descriptor = TestSupport_ReadFile(p.path);
      if (!c.added.empty()) {
         // The blocking file takes the first name the grow needs. The descriptor must then be byte
         // for byte the same, which shows that names are checked before the disk is touched. The
         // blocker has to go before the real grow, or that would be refused too.
         ASSERT_TRUE(TestSupport_WriteFile(root_.path(c.added[0]), "x"));
         EXPECT_EQ(DiskLib_Grow(p.path, nullptr, c.grown, false, nullptr, nullptr),
                   DISKLIBERR_EXISTS);
         EXPECT_EQ(TestSupport_ReadFile(p.path), descriptor);
         ASSERT_EQ(unlink(root_.path(c.added[0]).c_str()), 0);
         EXPECT_EQ(Files(), before);
      }

      std::vector<uint64_t> seen;
      uint64_t total = 0;
      // Two pointers are packed into a pair because the callback takes a single void pointer. The
      // total is overwritten at each report, so the final check compares the last done count with
      // the last total.
      auto progress = [](void *d, uint64_t done, uint64_t t) {
         auto *v = static_cast<std::pair<std::vector<uint64_t> *, uint64_t *> *>(d);
         v->first->push_back(done);
         *v->second = t;
         return true;
      };
      std::pair<std::vector<uint64_t> *, uint64_t *> sink(&seen, &total);
      ASSERT_EQ(DiskLib_Grow(p.path, nullptr, c.grown, false, progress, &sink),
                DISKLIBERR_SUCCESS);
      ASSERT_FALSE(seen.empty());
      EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
      EXPECT_EQ(seen.back(), total);

      /* The old extent files are untouched (kind 3's one file only grew at its end). */
      for (size_t i = 0; i < own.size(); i++) {
         std::string now = TestSupport_ReadFile(root_.path(own[i]));
         // This kind's single data file gets longer, to 2900 * 512 = 1484800 bytes. It is cut back
         // to its old length so that the comparison covers the old part; ExpectGrown checks the
         // zeros after it.
         if (c.kind == DISKLIB_KIND_MONOLITHIC_FLAT) {
            EXPECT_EQ(now.size(), c.grown * 512);
            now.resize(contents[i].size());
         }
         EXPECT_TRUE(now == contents[i]) << own[i];
      }
      std::vector<std::string> expectedFiles = before;
      expectedFiles.insert(expectedFiles.end(), c.added.begin(), c.added.end());
      // Files() returns sorted names, so the expected list must be sorted after the new names are
      // appended.
      std::sort(expectedFiles.begin(), expectedFiles.end());
      EXPECT_EQ(Files(), expectedFiles);
      ExpectGrown(p.path, data, c.grown);
      EXPECT_EQ(Metadata(p.path, "thinProvisioned"), c.thin ? "1" : "");
   }
}

TEST_F(DiskLibCloneTest, ACloneWithParametersIsAChildOfTheSourcesParent)
{
   std::vector<uint8_t> ref;
   std::string child = MakeChain(&ref);
   DiskLibHandle *source = Open(child);
   ASSERT_NE(source, nullptr);
   uint32_t id = ContentId(source);
   DiskLibCreateParams p = Params("beside.pqdk", DISKLIB_KIND_SPLIT_SPARSE);
   // The clone should be a sibling of the source: same parent, same content, its own file. Both
   // the content check and the chain inspection below are needed, since a stand-alone copy would
   // also read correctly.
   ASSERT_EQ(DiskLib_CloneWithParams(source, &p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLib_Close(source);
   EXPECT_TRUE(ReadAll(p.path) == ref);
   DiskLibHandle *h = Open(p.path);
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(ContentId(h), id);
   // The size bound used below is 524288 bytes. The source's own three grains take 3 * 65536 =
   // 196608, while copying what the whole chain holds would take eight grains, 524288 bytes, and
   // reach the bound.
   DiskChainInfo *info = nullptr;
   ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
   ASSERT_EQ(info->linkCount, 2u);
   EXPECT_EQ(DiskLibBaseNameOf(info->links[1]->descriptorPath), "src.pqdk");
   /* Only the child's own grains (1000..1255: three grains) were written. */
   EXPECT_LT(info->links[0]->totalBytes, (uint64_t)CAP * 512 / 2);
   DiskChain_Ops.FreeInfo(info);
   DiskLib_Close(h);

   /* A disk without a parent has none to clone onto; a kind that cannot be a child is refused. */
   std::vector<std::string> before = Files();
   source = Open(root_.path("src.pqdk"));
   ASSERT_NE(source, nullptr);
   // A sparse kind can be a child, so this refusal comes from the source having no parent. The
   // flat case further down turns it round: the source has a parent, but the kind cannot sit on
   // one.
   DiskLibCreateParams q = Params("none.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   EXPECT_EQ(DiskLib_CloneWithParams(source, &q, nullptr, nullptr), DISKLIBERR_FAILED);
   DiskLib_Close(source);
   source = Open(child);
   ASSERT_NE(source, nullptr);
   DiskLibCreateParams flat = Params("flat.pqdk", DISKLIB_KIND_MONOLITHIC_FLAT);
   EXPECT_EQ(DiskLib_CloneWithParams(source, &flat, nullptr, nullptr), DISKLIBERR_FAILED);
   DiskLib_Close(source);
   // One comparison covers both refusals, so neither may leave a file behind.
   EXPECT_EQ(Files(), before);
}

/*
 * Where the source masks its parent with zeros, so does a clone onto that
 * parent; and nothing of the parent is copied into it.
 */
TEST_F(DiskLibCloneTest, ACloneOntoTheParentMasksItWhereTheSourceDoes)
{
   std::vector<uint8_t> ref;
   std::string child = MakeChain(&ref);
   DiskLibHandle *source = Open(child);
   ASSERT_NE(source, nullptr);
   std::vector<uint8_t> zeros(128 * 512, 0);
   // Sectors 256 to 383 are one whole grain inside the base's data at 0 to 599. Zeros written
   // there must hide the parent. A clone that skipped them as empty, as it may for a stand-alone
   // disk, would let the parent's data show through.
   ASSERT_EQ(DiskLib_WriteSectors(source, 256, 128, zeros.data(), nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   std::fill(ref.begin() + 256 * 512, ref.begin() + 384 * 512, 0);
   // Checks the source itself before cloning, so a masking fault in the write path is not mistaken
   // for one in the clone.
   ASSERT_TRUE(ReadAll(child) == ref);

   DiskLibCreateParams p = Params("masked.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   ASSERT_EQ(DiskLib_CloneWithParams(source, &p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLib_Close(source);
   EXPECT_TRUE(ReadAll(p.path) == ref);
   DiskLibHandle *h = Open(p.path);
   ASSERT_NE(h, nullptr);
   DiskChainInfo *info = nullptr;
   ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
   ASSERT_EQ(info->linkCount, 2u);
   // At most four grains belong to the source: the three with data and the zeroed one, 262144
   // bytes together. That leaves room below the bound for the file's own tables.
   EXPECT_LT(info->links[0]->totalBytes, (uint64_t)CAP * 512 / 2);
   DiskChain_Ops.FreeInfo(info);
   DiskLib_Close(h);
}

TEST_F(DiskLibCloneTest, TrackersAreHandedToChildrenClonesAndGrownDisks)
{
   DiskLibCreateParams base = Params("t.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   base.trackingMode = DISKLIB_TRACKING_CREATE;
   ASSERT_EQ(DiskLib_Create(&base, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLibHandle *h = Open(base.path);
   ASSERT_NE(h, nullptr);
   ASSERT_NE(DiskLib_TrackerOf(h), nullptr);
   // Copied into a string because the handle, and the tracker with it, is closed before the
   // comparisons.
   std::string id = ChangeTracker_Identifier(DiskLib_TrackerOf(h));
   std::vector<uint8_t> data(128 * 512, 0x3C);
   ASSERT_EQ(DiskLib_WriteSectors(h, 256, 128, data.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);

   /* Mode 3: the child's tracking file is a copy of the parent's (same identifier). */
   paths_.push_back(root_.path("tc.pqdk"));
   DiskLibCreateParams c = {};
   c.kind = DISKLIB_KIND_MONOLITHIC_SPARSE;
   c.trackingMode = DISKLIB_TRACKING_INHERIT;
   // The structure borrows the characters of a string kept in paths_, so that string must stay in
   // place as long as c.path is used, which includes the loop further down.
   c.path = paths_.back().c_str();
   // The child and both clones are made while the source is still open with its tracker, after a
   // write has been recorded.
   ASSERT_EQ(DiskLib_CreateChild(h, &c), DISKLIBERR_SUCCESS);
   /* Mode 3 into a clone, mode 1 into another. */
   DiskLibCreateParams k3 = Params("k3.pqdk", DISKLIB_KIND_SPLIT_SPARSE);
   k3.trackingMode = DISKLIB_TRACKING_INHERIT;
   ASSERT_EQ(DiskLib_Clone(h, &k3, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLibCreateParams k1 = Params("k1.pqdk", DISKLIB_KIND_SPLIT_SPARSE);
   ASSERT_EQ(DiskLib_Clone(h, &k1, nullptr, nullptr), DISKLIBERR_SUCCESS);
   DiskLib_Close(h);

   for (const char *path : {c.path, k3.path}) {
      SCOPED_TRACE(path);
      DiskLibHandle *t = Open(path);
      ASSERT_NE(t, nullptr);
      ChangeTracker *tracker = DiskLib_TrackerOf(t);
      ASSERT_NE(tracker, nullptr);
      // The identifier is shared with the source but the tracking file is not: its path has to be
      // the one derived from the new disk's own name. ChangeTracker_FileName returns memory that
      // the caller frees.
      EXPECT_EQ(std::string(ChangeTracker_Identifier(tracker)), id);
      char *expected = ChangeTracker_FileName(path);
      EXPECT_EQ(std::string(ChangeTracker_Path(tracker)), expected);
      free(expected);
      DiskLib_Close(t);
   }
   DiskLibHandle *none = Open(k1.path);
   ASSERT_NE(none, nullptr);
   // The source has a tracker, but a clone gets one only when the mode asks for it.
   EXPECT_EQ(DiskLib_TrackerOf(none), nullptr);
   DiskLib_Close(none);

   /* A grown disk keeps its tracker, sized for the new capacity. */
   ASSERT_EQ(DiskLib_Grow(base.path, nullptr, 2 * CAP, false, nullptr, nullptr),
             DISKLIBERR_SUCCESS);
   h = Open(base.path);
   ASSERT_NE(h, nullptr);
   ASSERT_NE(DiskLib_TrackerOf(h), nullptr);
   EXPECT_EQ(std::string(ChangeTracker_Identifier(DiskLib_TrackerOf(h))), id);
   // Blocks have to cover the disk, so count times size may exceed 4096 sectors but not fall
   // short. A tracker still sized for 2048 sectors would fail here.
   EXPECT_EQ(ChangeTracker_BlockCount(DiskLib_TrackerOf(h)) * ChangeTracker_BlockSize(DiskLib_TrackerOf(h)) >= 2 * CAP,
             true);
   DiskLib_Close(h);
   char *tracking = ChangeTracker_FileName(base.path);
   EXPECT_TRUE(File_PathExists(tracking));
   free(tracking);
}

TEST_F(DiskLibCloneTest, KilledOperationsLeaveTheDiskWithItsOldOrNewContent)
{
   struct Case {
      const char *op;
      int killAt;   /* progress report at which the helper dies; 0: it finishes */
   } cases[] = {{"grow", 1}, {"grow", 10}, {"grow", 0}, {"migrate", 3}, {"migrate", 0},
                {"clone", 5}};
   int n = 0;
   for (const Case &c : cases) {
      std::string stem = std::string(c.op) + std::to_string(n++);
      SCOPED_TRACE(stem);
      DiskLibCreateParams p = Params(stem + ".pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
      std::vector<uint8_t> ref;
      // n was already raised when the name was built, so the pattern offset starts at 1 and
      // differs from case to case.
      ASSERT_NO_FATAL_FAILURE(Fill(p, 11, (uint8_t)n, &ref));
      DiskLibHandle *h = nullptr;

      // The helper process gets the operation and the disk; grow adds a capacity and clone a
      // destination, while migrate needs nothing more. A separate process is used so that being
      // killed skips its cleanup as a crash would.
      std::vector<std::string> args = {c.op, p.path};
      std::string dest = root_.path(stem + "-copy.pqdk");
      if (strcmp(c.op, "grow") == 0) {
         args.push_back(std::to_string(2 * CAP));
      } else if (strcmp(c.op, "clone") == 0) {
         args.push_back(dest);
      }
      OpHelper helper;
      ASSERT_TRUE(helper.Start(args));
      std::string last = helper.Run(c.killAt);
      // Run returns the helper's last output. A case with a kill point must really have been
      // killed, otherwise the checks below would be looking at a finished operation.
      EXPECT_EQ(last, c.killAt != 0 ? "killed" : "result 0\n");

      /* The disk opens and reads its data; a finished grow has the new capacity. */
      h = Open(p.path);
      ASSERT_NE(h, nullptr);
      // Reads the first 2048 sectors explicitly, since a finished grow has 4096 and the old data
      // is what must match in both outcomes.
      std::vector<uint8_t> got(CAP * 512);
      EXPECT_EQ(DiskLib_ReadSectors(h, 0, CAP, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
      EXPECT_TRUE(got == ref);
      DiskChainInfo *info = nullptr;
      ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
      bool grown = strcmp(c.op, "grow") == 0 && c.killAt == 0;
      // A grow killed even at its tenth report must still show the old capacity: the larger copy
      // does not take the disk's place until it is complete. The kind check below holds a killed
      // migration to the same rule.
      EXPECT_EQ(info->links[0]->capacity, grown ? 2 * CAP : CAP);
      bool migrated = strcmp(c.op, "migrate") == 0 && c.killAt == 0;
      EXPECT_EQ(info->links[0]->kind,
                migrated ? DISKLIB_KIND_SPLIT_SPARSE : DISKLIB_KIND_MONOLITHIC_SPARSE);
      DiskChain_Ops.FreeInfo(info);
      DiskLib_Close(h);

      /* Run again here, the operation replaces what the killed one left. */
      if (c.killAt != 0 && strcmp(c.op, "grow") == 0) {
         // The second attempt has to cope with the partial temporary disk left under the name it
         // needs.
         EXPECT_EQ(DiskLib_Grow(p.path, nullptr, 2 * CAP, false, nullptr, nullptr),
                   DISKLIBERR_SUCCESS);
         EXPECT_TRUE(ReadAll(p.path) == ref);
      } else if (c.killAt != 0 && strcmp(c.op, "migrate") == 0) {
         DiskLibCreateParams k = {};
         k.kind = DISKLIB_KIND_SPLIT_SPARSE;
         k.trackingMode = DISKLIB_TRACKING_UNCHANGED;
         DiskLibMigration *m = nullptr;
         LogCapture log;
         ASSERT_EQ(DiskLib_Migrate(p.path, nullptr, &k, nullptr, nullptr, &m), DISKLIBERR_SUCCESS)
            << log.Text();
         // Migration has two steps: DiskLib_Migrate builds the copy and the commit puts it in the
         // disk's place. The disk read afterwards is the new one only because of the commit.
         ASSERT_EQ(DiskLib_MigrateCommit(m), DISKLIBERR_SUCCESS);
         EXPECT_TRUE(ReadAll(p.path) == ref);
      }
   }
}

TEST_F(DiskLibCloneTest, OperationsCutOffAfterTheirCopyLeaveAWholeDisk)
{
   /*
    * One-file disks swap in one step. Killed right after the copy's last
    * report, the helper dies in the swap that follows (or just before or
    * after it): the disk opens with its data in its old or its new form,
    * and running the operation again finishes with nothing else left in
    * the directory. (Disks of several files move aside first; the test
    * below shows the next operation putting such a disk back.)
    */
   struct Case {
      const char *op;
      uint32_t newKind;
   } cases[] = {{"grow", DISKLIB_KIND_MONOLITHIC_SPARSE},
                {"migrate2", DISKLIB_KIND_MONOLITHIC_SPARSE}};
   int n = 0;
   // The moment of death inside the swap varies from run to run, so the pair of operations is
   // repeated, ten runs in all, each on a disk of its own.
   for (int round = 0; round < 5; round++) {
      for (const Case &c : cases) {
         std::string stem = "cut" + std::to_string(n++);
         SCOPED_TRACE(stem);
         DiskLibCreateParams p = Params(stem + ".pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
         std::vector<uint8_t> ref;
         ASSERT_NO_FATAL_FAILURE(Fill(p, 13, (uint8_t)n, &ref));
         bool grow = strcmp(c.op, "grow") == 0;
         std::vector<std::string> args = {c.op, p.path};
         if (grow) {
            args.push_back(std::to_string(2 * CAP));
         }
         OpHelper helper;
         ASSERT_TRUE(helper.Start(args));
         // The return value is ignored on purpose: the helper may die before, during or after the
         // swap, and all three outcomes are accepted.
         helper.Run(-1);

         EXPECT_TRUE(ReadAll(p.path) == ref);

         if (grow) {
            // One grain more than the helper asked for. If the killed grow did finish, the disk
            // already has 4096 sectors and asking for 4096 again would be refused; 4224 is larger
            // in either case.
            ASSERT_EQ(DiskLib_Grow(p.path, nullptr, 2 * CAP + 128, false, nullptr, nullptr),
                      DISKLIBERR_SUCCESS);
         } else {
            DiskLibCreateParams k = {};
            k.kind = c.newKind;
            k.trackingMode = DISKLIB_TRACKING_UNCHANGED;
            DiskLibMigration *m = nullptr;
            ASSERT_EQ(DiskLib_Migrate(p.path, nullptr, &k, nullptr, nullptr, &m),
                      DISKLIBERR_SUCCESS);
            ASSERT_EQ(DiskLib_MigrateCommit(m), DISKLIBERR_SUCCESS);
         }
         EXPECT_TRUE(ReadAll(p.path) == ref);
         std::vector<std::string> mine;
         for (const std::string &f : Files()) {
            if (f.compare(0, stem.size(), stem) == 0) {
               mine.push_back(f);
            }
         }
         // A disk of this kind is a single file, so anything else with this stem is a temporary or
         // an old copy that the second run failed to clear.
         EXPECT_EQ(mine, std::vector<std::string>{stem + ".pqdk"});
      }
   }
}

TEST_F(DiskLibCloneTest, ALeftoverThatNamesAnotherDisksFileTakesOnlyItselfAway)
{
   /* The state of a one-file swap cut off once the copy names its final file. */
   DiskLibCreateParams p = Params("kept.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::string leftover = root_.path("kept.pqdk.tmp");
   // The leftover is an exact copy of the disk file, so the descriptor inside it names kept.pqdk
   // as its data. Removal that deleted whatever the descriptor names would take the good disk with
   // it; just the leftover's own path may go.
   ASSERT_TRUE(TestSupport_WriteFile(leftover, TestSupport_ReadFile(p.path)));
   ASSERT_EQ(DiskLibRemoveLeftover(leftover.c_str(), nullptr), DISKLIBERR_SUCCESS);
   EXPECT_FALSE(File_PathExists(leftover.c_str()));
   EXPECT_EQ(Files(), std::vector<std::string>{"kept.pqdk"});
   DiskLibHandle *h = Open(p.path);
   ASSERT_NE(h, nullptr);
   DiskLib_Close(h);
}

TEST_F(DiskLibCloneTest, AMigrationCutOffBetweenItsMovesIsPutBackByTheNext)
{
   /* The state between a commit's moves: the source aside, the copy beside it. */
   DiskLibCreateParams p = Params("mv.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   std::vector<uint8_t> ref;
   ASSERT_NO_FATAL_FAILURE(Fill(p, 3, 7, &ref));
   DiskLibHandle *h = nullptr;
   DiskLibCreateParams k = {};
   k.kind = DISKLIB_KIND_SPLIT_SPARSE;
   k.trackingMode = DISKLIB_TRACKING_UNCHANGED;
   DiskLibMigration *m = nullptr;
   ASSERT_EQ(DiskLib_Migrate(p.path, nullptr, &k, nullptr, nullptr, &m), DISKLIBERR_SUCCESS);
   // The name has to be the one a commit uses for the source it moves aside, because the next
   // migration finds the interrupted state by that name.
   std::string aside = DiskLibDerivedName(p.path, -1, "migrate-old");
   ASSERT_EQ(DiskLib_Rename(p.path, aside.c_str(), nullptr), DISKLIBERR_SUCCESS);
   EXPECT_FALSE(File_PathExists(p.path));

   DiskLibMigration *again = nullptr;
   // Nothing exists at the path at this point, so the call must first move the disk back from its
   // aside name, and must replace the copy that the first call left, before it can start.
   ASSERT_EQ(DiskLib_Migrate(p.path, nullptr, &k, nullptr, nullptr, &again), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_MigrateCommit(again), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(ReadAll(p.path) == ref);
   EXPECT_FALSE(File_PathExists(aside.c_str()));
   h = Open(p.path, DISKLIB_FLAG_INFO_ONLY);
   ASSERT_NE(h, nullptr);
   DiskChainInfo *info = nullptr;
   ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
   EXPECT_EQ(info->links[0]->kind, (uint32_t)DISKLIB_KIND_SPLIT_SPARSE);
   DiskChain_Ops.FreeInfo(info);
   DiskLib_Close(h);
   // A descriptor and three extents: the finished split disk and nothing from either attempt.
   EXPECT_EQ(Files().size(), 4u);
   /* The first record's copy went with the second start: its abort finds nothing. */
   {
      LogCapture log;
      // The first record is still held and has to be ended, though its copy is gone. The abort
      // must not remove the committed disk, which is read once more afterwards. The capture keeps
      // what the abort logs out of the test's output.
      DiskLib_MigrateAbort(m);
   }
   EXPECT_TRUE(ReadAll(p.path) == ref);
}

TEST_F(DiskLibCloneTest, AnEncryptedDiskGrowsIntoAnEncryptedCopyWithItsDescriptorSealed)
{
   KeySafeUserRing *ring = nullptr;
   ASSERT_EQ(KeySafeUserRing_Create(&ring), 0);
   ASSERT_EQ(KeySafeUserRing_AddPassword(ring, "correct horse", "AES-128"), 0);
   DiskLibOpParams *op = DiskLib_AllocOpParams(true);
   ASSERT_NE(op, nullptr);
   DiskLib_OpParamsSetKeys(op, ring);
   DiskLibCreateParams p = Params("enc.pqdk", DISKLIB_KIND_MONOLITHIC_SPARSE);
   // The creation parameters point at the operation parameters, which carry the key ring. Both are
   // released at the end of the test, after the last call that uses them.
   p.opParams = op;
   ASSERT_EQ(DiskLib_Create(&p, nullptr, nullptr), DISKLIBERR_SUCCESS);
   std::vector<uint8_t> data(CAP * 512);
   for (size_t i = 0; i < data.size(); i++) {
      data[i] = (uint8_t)(i * 5 + 3);
   }
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open(p.path, 0, ring, &h), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_WriteSectors(h, 0, CAP, data.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   // Creating with keys and sealing the descriptor are separate steps. This one is done on the
   // open handle after the data is written, so the grow starts from a disk whose data and
   // descriptor are both encrypted.
   ASSERT_EQ(DiskLib_ReencryptDescriptor(h, ring), DISKLIBERR_SUCCESS);
   ASSERT_EQ(DiskLib_Close(h), DISKLIBERR_SUCCESS);
   std::string file = TestSupport_ReadFile(p.path);

   /* Without its keys the disk does not grow and stays as it was. */
   {
      LogCapture log;
      EXPECT_FALSE(DiskLib_IsSuccess(DiskLib_Grow(p.path, nullptr, 3000, false, nullptr, nullptr)));
   }
   // The whole file is compared, so a refused grow may not change even the descriptor.
   EXPECT_TRUE(TestSupport_ReadFile(p.path) == file);
   ASSERT_EQ(DiskLib_Grow(p.path, ring, 3000, false, nullptr, nullptr), DISKLIBERR_SUCCESS);

   {
      LogCapture log;
      // Opening without keys must fail, which shows that the grown copy's descriptor was sealed
      // again and not left readable.
      EXPECT_FALSE(DiskLib_IsSuccess(DiskLib_Open(p.path, 0, nullptr, &h)));
   }
   ASSERT_EQ(DiskLib_Open(p.path, 0, ring, &h), DISKLIBERR_SUCCESS);
   DiskChainInfo *info = nullptr;
   ASSERT_EQ(DiskChain_Ops.GetInfo(DiskLib_ChainOf(h), &info), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(info->links[0]->dataEncrypted);
   EXPECT_TRUE(info->links[0]->descriptorEncrypted);
   DiskChain_Ops.FreeInfo(info);
   // 3000 sectors round up to 24 grains, 3072 sectors. The last 1024 must read as zeros through
   // the encryption as well.
   EXPECT_EQ(DiskLib_ChainOf(h)->capacity, 3072u);
   std::vector<uint8_t> got(3072 * 512), expected = data;
   expected.resize(got.size(), 0);
   ASSERT_EQ(DiskLib_ReadSectors(h, 0, 3072, got.data(), nullptr, nullptr), DISKLIBERR_SUCCESS);
   EXPECT_TRUE(got == expected);
   DiskLib_Close(h);
   /* No file holds the data in the clear. */
   std::string needle(reinterpret_cast<const char *>(data.data()) + 512, 512);
   // The needle is sector 1 of the plain data. The pattern i * 5 + 3 repeats every 256 bytes, so
   // each plain sector has these same 512 bytes and one sector left unencrypted in any file would
   // match.
   for (const std::string &f : Files()) {
      EXPECT_EQ(TestSupport_ReadFile(root_.path(f)).find(needle), std::string::npos) << f;
   }
   DiskLib_FreeOpParams(op);
   KeySafeUserRing_Destroy(ring);
}

namespace {

/* The extent files of the one-link disk at path, and its descriptor. */
size_t
DiskFileCount(const std::string &path)
{
   // The callback stores its third argument, the number of files, and ignores the rest. The
   // descriptor is added afterwards: three extents give 4. A disk that cannot be enumerated gives
   // 0, which matches no real disk.
   uint32_t count = 0;
   DiskLibError err = DiskLib_EnumerateChainFiles(
      path.c_str(), nullptr,
      [](void *data, const char *, uint32_t n, uint32_t) { *static_cast<uint32_t *>(data) = n; },
      &count);
   return DiskLib_IsSuccess(err) ? count + 1 : 0;
}

}  // namespace

TEST_F(DiskLibCloneTest, MultiFileCommitsKilledAtEachStepLeaveOneWholeDisk)
{
   /*
    * A split disk is renamed, or migrated (its commit moves the disk
    * aside, the copy in, and deletes the old one), by a helper killed at
    * each step that moves files in turn. The next open puts one whole
    * disk in place: at the old name or the new one for a rename, at the
    * path with its old or new form for a migration; no file of it is
    * left behind anywhere else.
    */
   UseSmallExtents();
   for (const char *op : {"rename", "migrate"}) {
      bool rename = strcmp(op, "rename") == 0;
      // The loop has no end condition of its own. Each pass takes a fresh disk and kills one step
      // later, until the helper gets through without being killed and the break is reached.
      for (int step = 1;; step++) {
         std::string stem = std::string(op) + std::to_string(step);
         SCOPED_TRACE(stem);
         DiskLibCreateParams p = Params(stem + ".pqdk", DISKLIB_KIND_SPLIT_SPARSE);
         std::vector<uint8_t> ref;
         ASSERT_NO_FATAL_FAILURE(Fill(p, 7, (uint8_t)step, &ref));
         ASSERT_GT(DiskFileCount(p.path), 3u);   /* several extents */
         std::string moved = root_.path(stem + "-moved.pqdk");
         // The leading "steps" makes the helper stop at file moves instead of copy progress, so
         // the kill number counts moves.
         std::vector<std::string> args = {"steps", op, p.path};
         if (rename) {
            args.push_back(moved);
         }
         OpHelper helper;
         ASSERT_TRUE(helper.Start(args));
         std::string last = helper.Run(step);
         bool finished = last != "killed";

         /* The open finishes or undoes what the helper left. */
         DiskLibHandle *h = nullptr;
         {
            // This open is made for the recovery it triggers and its result is not checked: after
            // a completed rename nothing is at the old path and it fails, leaving the handle null.
            LogCapture log;
            DiskLib_Open(p.path, DISKLIB_FLAG_READ_ONLY, nullptr, &h);
         }
         if (h != nullptr) {
            DiskLib_Close(h);
         }
         // Exactly one of the two names may exist after a rename. The disk is looked for where it
         // ended up, and the other name must be empty; a migration keeps its path in both
         // outcomes.
         std::string where = p.path;
         if (rename && !File_PathExists(p.path)) {
            where = moved;
            EXPECT_TRUE(File_PathExists(moved.c_str()));
         } else if (rename) {
            EXPECT_FALSE(File_PathExists(moved.c_str()));
         }
         EXPECT_TRUE(ReadAll(where) == ref);
         if (!rename) {
            /* A new migration replaces the copy a killed one left, and commits. */
            DiskLibCreateParams k = {};
            k.kind = DISKLIB_KIND_SPLIT_SPARSE;
            k.trackingMode = DISKLIB_TRACKING_UNCHANGED;
            DiskLibMigration *m = nullptr;
            LogCapture log;
            // A kill before the commit can leave a finished copy beside the disk. The new
            // migration clears it, so the file count below holds for this operation too.
            ASSERT_EQ(DiskLib_Migrate(p.path, nullptr, &k, nullptr, nullptr, &m),
                      DISKLIBERR_SUCCESS) << log.Text();
            ASSERT_EQ(DiskLib_MigrateCommit(m), DISKLIBERR_SUCCESS) << log.Text();
            EXPECT_TRUE(ReadAll(p.path) == ref);
         }
         std::vector<std::string> mine;
         for (const std::string &f : Files()) {
            if (f.compare(0, stem.size(), stem) == 0) {
               mine.push_back(f);
            }
         }
         // Files with this stem include the moved name and temporaries derived from the path.
         // Their number must equal the files of the one surviving disk, so a stray extent from
         // either form fails the check.
         EXPECT_EQ(mine.size(), DiskFileCount(where)) << ::testing::PrintToString(mine);
         if (finished) {
            EXPECT_EQ(last, "result 0\n");
            // Finishing at step 4 or later proves that at least three earlier passes were really
            // killed between moves.
            EXPECT_GT(step, 3);
            break;
         }
         // Stops the test if the helper is still being killed at step 40, as the loop would
         // otherwise run on without end.
         ASSERT_LT(step, 40);
      }
   }
}
