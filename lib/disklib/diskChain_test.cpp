/*
 * diskChain_test.cpp --
 *
 *    Tests of links and chains: opening a chain by its parent hints (and
 *    the ways that fails), cutting requests at extent boundaries and the
 *    range checks, routing between child and parent, zero writes, copy-on-
 *    read and its races with guest writes, CopyTo and Combine checked byte
 *    for byte against a flat reference image.
 *
 *    Children are held by the memory back end of testHelpers/memExtent.h
 *    (a sector it does not hold goes to the parent); bases are flat files.
 */
#include "disklib/diskChain.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "disklib/diskLibInt.h"
#include "disklib/diskLibTestUtil.h"
#include "disklib/flatExtent.h"
#include "disklib/sparseExtent.h"
#include "disklib/testHelpers/memExtent.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"

namespace {

// At 512 bytes a sector this is 512 KiB. The literal ranges below rely on it: a write of 24
// sectors at 1000 ends exactly at 1024, and two extents of 512 sectors add up to it. Changing the
// value means reworking those numbers.
constexpr uint64_t CAP = 1024;   /* sectors of every test disk */

using Done = DiskLibTestDone;
constexpr auto RecordDone = DiskLibTest_RecordDone;

// Builds the text of a descriptor file. Both ids are printed as eight hex digits, so 0x1000
// becomes 00001000. Bases pass 0xFFFFFFFF as the parent id and no hint, and a null hint leaves the
// hint line out. The extents argument goes in verbatim and may hold several lines. The adapterType
// entry at the end is what the metadata test reads back.
std::string
Descriptor(uint32_t cid, uint32_t parentCid, const char *type, const std::string &extents,
           const char *parentHint = nullptr)
{
   char head[256];
   // The head has to fit in 256 bytes, since snprintf cuts off what does not. The parts of open
   // length, the hint and the extent lines, are therefore appended to the string afterwards.
   snprintf(head, sizeof head,
            "# Disk descriptor\nversion=1\nencoding=\"UTF-8\"\ncontentId=%08x\n"
            "parentContentId=%08x\ncreateType=\"%s\"\n",
            cid, parentCid, type);
   std::string text = head;
   if (parentHint != nullptr) {
      text += std::string("parentFileNameHint=\"") + parentHint + "\"\n";
   }
   return text + "\n# Extents\n" + extents + "\n\n# Disk database entries\n#\n\n" +
          "ddb.adapterType = \"ide\"\n";
}

// The bytes depend on the seed alone, so a test can call this again with the same seed for the
// expected data instead of keeping a copy. Different seeds make it visible which write, and so
// which link, a sector came from.
std::vector<uint8_t>
Pattern(uint64_t sectors, uint32_t seed)
{
   std::vector<uint8_t> v(sectors * 512);
   std::mt19937 rng(seed);
   for (uint8_t &b : v) {
      b = (uint8_t)(rng() | 1);   /* never zero: zeros would be ambiguous */
   }
   return v;
}

// The helpers are public because WriteBoth, a free function, calls IO on the fixture. Base disks
// are a descriptor plus a real flat file, while children get a descriptor whose extent lives in a
// memory store, which lets a test count the sectors a link holds or delay its transfers.
class DiskChainTest : public ::testing::Test {
public:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      FlatExtent_Install();
   }
   void TearDown() override { DiskLib_Exit(); }

   /* A flat base disk "name.pqdk" over "name-flat.pqdk" filled with data. */
   std::string FlatDisk(const std::string &name, const std::vector<uint8_t> &data,
                        uint32_t cid = 0x1000)
   {
      std::string flat = name + "-flat.pqdk";
      EXPECT_TRUE(TestSupport_WriteFile(root_.path(flat),
                                        std::string(data.begin(), data.end())));
      std::string path = root_.path(name + ".pqdk");
      EXPECT_TRUE(TestSupport_WriteFile(
         path, Descriptor(cid, 0xFFFFFFFF, "monolithicFlat",
                          "RW " + std::to_string(data.size() / 512) + " FLAT \"" + flat +
                             "\" 0")));
      return path;
   }

   /* A child "name.pqdk" held in memory, whose parent is hint. */
   std::string ChildDisk(const std::string &name, uint32_t cid, uint32_t parentCid,
                         const char *hint, uint64_t sectors = CAP)
   {
      std::string path = root_.path(name + ".pqdk");
      EXPECT_TRUE(TestSupport_WriteFile(
         path, Descriptor(cid, parentCid, "splitSparse",
                          "RW " + std::to_string(sectors) + " SPARSE \"" + name + "-s.pqdk\"",
                          hint)));
      return path;
   }

   // The key is the full path of the extent named in the descriptor by ChildDisk, not the path of
   // the descriptor itself. What a store holds outlives the chain that wrote it, so tests look at
   // it after Close and find it again on the next Open.
   MemStore &Store(const std::string &name) { return MemExtent_Stores()[root_.path(name + "-s.pqdk")]; }

   // Without err the open is expected to succeed. With err the caller judges the result, which is
   // how the tests of refused chains use it. The chain starts as null, so callers check the
   // pointer before they use it.
   DiskChain *Open(const std::string &path, uint32_t flags, DiskLibError *err = nullptr)
   {
      DiskChain *chain = nullptr;
      DiskLibError e = DiskChain_Ops.Open(path.c_str(), flags, 0, nullptr, &chain);
      if (err != nullptr) {
         *err = e;
      } else {
         EXPECT_EQ(e, DISKLIBERR_SUCCESS) << DiskLib_ErrorText(e);
      }
      return chain;
   }

   /* One request through the chain; the completion's result (it must run exactly once). */
   DiskLibError IO(DiskChain *chain, bool isWrite, uint64_t start, uint64_t sectors, void *buf)
   {
      return DiskLibTest_ChainTransfer(chain, isWrite, start, sectors, buf);
   }

   // Reads the whole disk in one request, so a single transfer has to be split among all the links
   // that hold parts of it.
   std::vector<uint8_t> ReadAll(DiskChain *chain)
   {
      std::vector<uint8_t> v(chain->capacity * 512);
      EXPECT_EQ(IO(chain, false, 0, chain->capacity, v.data()), DISKLIBERR_SUCCESS);
      return v;
   }

   TempRoot root_;
   MemExtentScope mem_;
};

/* Writes of a pattern into the chain and into the reference at once. */
void
WriteBoth(DiskChainTest *t, DiskChain *chain, std::vector<uint8_t> *ref, uint64_t start,
          uint64_t sectors, uint32_t seed)
{
   // The reference has to reach at least to start + sectors, as it is not grown here. It is
   // updated even when the write fails, so a lost write also shows up in the next comparison of
   // the whole disk.
   std::vector<uint8_t> data = Pattern(sectors, seed);
   EXPECT_EQ(t->IO(chain, true, start, sectors, data.data()), DISKLIBERR_SUCCESS);
   memcpy(ref->data() + start * 512, data.data(), data.size());
}

}  // namespace

// The reference image starts as the base's content and takes every write made to any link, so at
// each stage a read of the whole chain must equal it. The stages build on one another: the middle
// is written first, then the top over it, then the top is combined into the middle, and last the
// middle is copied out.
TEST_F(DiskChainTest, ThreeDisksWriteReadCombineAgainstAFlatImage)
{
   std::vector<uint8_t> ref = Pattern(CAP, 1);
   std::string base = FlatDisk("base", ref, 0x1000);
   std::string mid = ChildDisk("mid", 0x2000, 0x1000, "base.pqdk");
   std::string top = ChildDisk("top", 0x3000, 0x2000, "mid.pqdk");
   // Keeping the content id matters because the top's descriptor names 0x2000 as its parent. A
   // write without this flag gives the written disk a new id, and opening the top over the changed
   // middle would then fail with DISKLIBERR_NOT_PARENT.
   uint32_t follow = DISKCHAIN_OPEN_FOLLOW_PARENTS | DISKCHAIN_OPEN_KEEP_CONTENT_ID;

   /* The middle disk takes writes while it is the top. */
   DiskChain *chain = Open(mid, follow);
   ASSERT_NE(chain, nullptr);
   ASSERT_EQ(DiskChain_LinkCount(chain), 2u);
   EXPECT_TRUE(chain->complete);
   WriteBoth(this, chain, &ref, 100, 50, 2);
   WriteBoth(this, chain, &ref, 600, 200, 3);
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);

   chain = Open(top, follow);
   ASSERT_NE(chain, nullptr);
   ASSERT_EQ(DiskChain_LinkCount(chain), 3u);
   WriteBoth(this, chain, &ref, 120, 10, 4);    /* over the middle's data */
   WriteBoth(this, chain, &ref, 300, 40, 5);    /* over the base's */
   WriteBoth(this, chain, &ref, 1000, 24, 6);   /* ends at the capacity */
   /* Writes landed in the child only. */
   EXPECT_EQ(Store("top").HeldCount(), 74u);
   EXPECT_EQ(Store("mid").HeldCount(), 250u);
   EXPECT_TRUE(Store("top").Held(120) && !Store("mid").Held(300));
   /* Reads of sectors the child does not hold come from the parents. */
   EXPECT_EQ(ReadAll(chain), ref);
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
   // The pattern is generated again here because ref no longer holds the base's original bytes
   // after the five writes.
   std::string baseBytes = TestSupport_ReadFile(root_.path("base-flat.pqdk"));
   EXPECT_EQ(baseBytes, std::string((const char *)Pattern(CAP, 1).data(), CAP * 512))
      << "the base was written";

   /* Combine the top into the middle: the data stays as it was. */
   chain = Open(top, follow | DISKCHAIN_OPEN_PARENTS_WRITABLE);
   ASSERT_NE(chain, nullptr);
   Done done;
   // The arguments 0 and 2 select two links counted from the top, so the top goes into the middle
   // and the base stays out of it. The middle is a parent in this chain, which is why the chain
   // was opened with its parents writable. The call returns pending even though the completion has
   // already run, so the outcome has to be taken from done and not from the return value.
   EXPECT_EQ(DiskChain_Ops.Combine(chain, 0, 2, nullptr, nullptr, RecordDone, &done, 0),
             DISKLIBERR_PENDING);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.result, DISKLIBERR_SUCCESS) << DiskLib_ErrorText(done.result);
   EXPECT_EQ(chain->combine, nullptr);
   EXPECT_EQ(ReadAll(chain), ref);
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
   // Sectors 120 to 129 were held by both links and count once, which gives 250 + 74 - 10 = 314. A
   // larger number would mean that sectors the top did not hold were copied down as well.
   EXPECT_EQ(Store("mid").HeldCount(), 250u + 74u - 10u);

   /* The middle disk alone (over the base) now holds the whole disk. */
   chain = Open(mid, follow);
   ASSERT_NE(chain, nullptr);
   EXPECT_EQ(ReadAll(chain), ref);

   /* Copied into a flat disk, the image equals the reference byte for byte. */
   std::string copy = FlatDisk("copy", std::vector<uint8_t>(CAP * 512, 0), 0x5000);
   // The copy's flat file starts as zeros, and the patterns contain no zero byte, so a sector that
   // CopyTo left out cannot pass the comparison below.
   DiskChain *dest = Open(copy, 0);
   ASSERT_NE(dest, nullptr);
   Done copied;
   EXPECT_EQ(DiskChain_Ops.CopyTo(chain, dest, nullptr, nullptr, RecordDone, &copied, 0),
             DISKLIBERR_PENDING);
   EXPECT_EQ(copied.calls, 1);
   EXPECT_EQ(copied.result, DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskChain_Ops.Close(dest), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
   EXPECT_EQ(TestSupport_ReadFile(root_.path("copy-flat.pqdk")),
             std::string((const char *)ref.data(), ref.size()));

   /* The top disk still opens over the combined middle (its parent id was kept in step). */
   chain = Open(top, follow);
   // Combining gives the lower link the content id of the top link and sets the top's parent id to
   // match, as the next test checks in detail. Without both changes this open would fail on the
   // parent's id.
   ASSERT_NE(chain, nullptr);
   EXPECT_EQ(ReadAll(chain), ref);
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
}

// Goes through the life of one combine on a chain of two links: refused arguments, a cancel with
// nothing running, a cancel between steps, and a stepped run finished by Sync. Each stage needs
// the previous one to have left chain->combine null.
TEST_F(DiskChainTest, CombineIdsRangeAndCancel)
{
   std::string base = FlatDisk("base", Pattern(CAP, 1), 0x1000);
   std::string top = ChildDisk("top", 0x3000, 0x1000, "base.pqdk");
   uint32_t flags = DISKCHAIN_OPEN_FOLLOW_PARENTS | DISKCHAIN_OPEN_PARENTS_WRITABLE |
                    DISKCHAIN_OPEN_KEEP_CONTENT_ID;
   DiskChain *chain = Open(top, flags);
   ASSERT_NE(chain, nullptr);
   Done done;
   /* Past the base, or a single link: refused. */
   EXPECT_EQ(DiskChain_Ops.Combine(chain, 1, 2, nullptr, nullptr, RecordDone, &done, 0),
             DISKLIBERR_FAILED);
   EXPECT_EQ(DiskChain_Ops.Combine(chain, 0, 1, nullptr, nullptr, RecordDone, &done, 0),
             DISKLIBERR_FAILED);
   // With no combine in progress a cancel fails. The two refused combines above reported their
   // failure through the return value alone, so the completion count must still be 0.
   EXPECT_EQ(DiskChain_Ops.CancelCombine(chain), DISKLIBERR_FAILED);
   EXPECT_EQ(done.calls, 0);

   /* A stepped combine that waits for its continuation can be cancelled between steps. */
   DiskLib_Options()->combineSize = 256;
   std::vector<uint8_t> data = Pattern(8, 9);
   EXPECT_EQ(IO(chain, true, 700, 8, data.data()), DISKLIBERR_SUCCESS);
   int continued = 0;
   auto cont = [](void *d, DiskLibError) { ++*static_cast<int *>(d); };
   // The flag is set by hand to hold the steps back. That keeps the combine unfinished when the
   // call returns, which gives the cancel below something to act on.
   chain->polling = true;   /* steps are deferred while the chain polls */
   // DiskChain_Combine is called directly because it takes a continuation and its data, which the
   // entry in the operations table has no arguments for.
   EXPECT_EQ(DiskChain_Combine(chain, 0, 2, nullptr, nullptr, RecordDone, &done, cont,
                               &continued, DISKCHAIN_COMBINE_STEPPED),
             DISKLIBERR_PENDING);
   chain->polling = false;
   EXPECT_EQ(done.calls, 0);
   // The cancel itself reports success, and the cancelled combine reports DISKLIBERR_CANCELLED
   // through its own completion before the cancel returns. After that the chain can take a new
   // combine.
   EXPECT_EQ(DiskChain_Ops.CancelCombine(chain), DISKLIBERR_SUCCESS);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.result, DISKLIBERR_CANCELLED);
   EXPECT_EQ(chain->combine, nullptr);

   /* Deferred steps run at Sync; the combine then ends with the ids fixed. */
   Done second;
   // A fresh record is used because done already counts the cancelled run. The count goes from 0
   // after the call to 1 after Sync, so Sync must run all the remaining steps before it returns.
   chain->polling = true;
   EXPECT_EQ(DiskChain_Ops.Combine(chain, 0, 2, nullptr, nullptr, RecordDone, &second,
                                   DISKCHAIN_COMBINE_STEPPED),
             DISKLIBERR_PENDING);
   chain->polling = false;
   EXPECT_EQ(second.calls, 0);
   EXPECT_EQ(DiskChain_Ops.Sync(chain), DISKLIBERR_SUCCESS);
   EXPECT_EQ(second.calls, 1);
   EXPECT_EQ(second.result, DISKLIBERR_SUCCESS);
   DiskChainInfo *info = nullptr;
   ASSERT_EQ(DiskChain_Ops.GetInfo(chain, &info), DISKLIBERR_SUCCESS);
   // Link 0 is the top and link 1 the base. The base had id 0x1000 and now carries the top's
   // 0x3000, and the top's parent id follows it, so the pair still matches on the next open.
   EXPECT_EQ(info->links[1]->contentId, 0x3000u);
   EXPECT_EQ(info->links[0]->parentContentId, 0x3000u);
   DiskChain_Ops.FreeInfo(info);
   // The write went to the top, so finding it at byte 700 * 512 = 358400 of the base's file proves
   // that the combine carried those 8 sectors down.
   EXPECT_EQ(TestSupport_ReadFile(root_.path("base-flat.pqdk")).substr(700 * 512, 8 * 512),
             std::string((const char *)data.data(), data.size()));
   EXPECT_EQ(continued, 0);   /* every run completed in its own call */
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
}

TEST_F(DiskChainTest, OpenFollowsHintsAndRefusesBadChains)
{
   FlatDisk("base", Pattern(CAP, 1), 0x1000);
   ASSERT_EQ(mkdir(root_.path("sub").c_str(), 0700), 0);
   // In links, 0 means that the open must fail and return no chain. The self case names its own
   // file as parent. The stranger case finds the base, but the base's id 0x1000 is not the 0x1234
   // it asks for. The remote case has a hint that is a URL, and with the information-only flag the
   // open succeeds with the child alone.
   struct Case {
      const char *name;
      uint32_t cid, parentCid;
      const char *hint;
      uint32_t flags;
      DiskLibError expected;
      uint32_t links;
   } cases[] = {
      {"child", 0x2000, 0x1000, "base.pqdk", DISKCHAIN_OPEN_FOLLOW_PARENTS, 0, 2},
      {"child", 0x2000, 0x1000, "base.pqdk", 0, 0, 1},   /* without following: one link */
      {"self", 0x2000, 0x1000, "self.pqdk", DISKCHAIN_OPEN_FOLLOW_PARENTS,
       DISKLIBERR_INVALID_VALUE, 0},
      {"orphan", 0x2000, 0x1000, "missing.pqdk", DISKCHAIN_OPEN_FOLLOW_PARENTS,
       DISKLIBERR_PARENT_OPEN, 0},
      {"stranger", 0x2000, 0x1234, "base.pqdk", DISKCHAIN_OPEN_FOLLOW_PARENTS,
       DISKLIBERR_NOT_PARENT, 0},
      {"remote", 0x2000, 0x1000, "http://host/base.pqdk",
       DISKCHAIN_OPEN_FOLLOW_PARENTS | (uint32_t)DISKLIB_OPEN_INFO_ONLY, 0, 1},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string path = ChildDisk(c.name, c.cid, c.parentCid, c.hint);
      DiskLibError err;
      DiskChain *chain = Open(path, c.flags, &err);
      EXPECT_EQ(DiskLib_ErrorKind(err), c.expected) << DiskLib_ErrorText(err);
      if (chain != nullptr) {
         EXPECT_EQ(DiskChain_LinkCount(chain), c.links);
         // The base ends the chain, so a chain is complete when it reaches it. A child opened
         // alone succeeds but is marked incomplete, which limits what its metadata calls may
         // answer.
         EXPECT_EQ(chain->complete, c.links == 2);
         EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
      } else {
         EXPECT_EQ(c.links, 0u);
      }
   }

   /* A loop of hints, A -> B -> A, with matching ids: refused, not walked forever. */
   ChildDisk("a", 0xA, 0xB, "b.pqdk");
   // Each disk's parent id equals the other's content id, so the id check passes at every step and
   // cannot end the walk. The refusal has to come from noticing a file that is already in the
   // chain, which the log message confirms.
   ChildDisk("b", 0xB, 0xA, "a.pqdk");
   LogCapture log;
   DiskLibError err;
   EXPECT_EQ(Open(root_.path("a.pqdk"), DISKCHAIN_OPEN_FOLLOW_PARENTS, &err), nullptr);
   EXPECT_EQ(err, DISKLIBERR_INVALID_VALUE);
   EXPECT_NE(log.Text().find("lead back to"), std::string::npos);

   /* A hint in another directory, relative to the child's own. */
   std::string deep = root_.path("sub/deep.pqdk");
   // The descriptor is written directly because ChildDisk would put the sub directory into the
   // extent's name too, and that name is meant to be relative to the descriptor's own directory.
   // The child holds no sectors, so the full read below can match the base if the hint led to the
   // right file.
   ASSERT_TRUE(TestSupport_WriteFile(
      deep, Descriptor(0x2000, 0x1000, "splitSparse",
                       "RW " + std::to_string(CAP) + " SPARSE \"deep-s.pqdk\"", "../base.pqdk")));
   DiskChain *chain = Open(deep, DISKCHAIN_OPEN_FOLLOW_PARENTS);
   ASSERT_NE(chain, nullptr);
   EXPECT_EQ(DiskChain_LinkCount(chain), 2u);
   EXPECT_EQ(ReadAll(chain), Pattern(CAP, 1));
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
}

TEST_F(DiskChainTest, RequestsAreCutAtExtentsAndCheckedAgainstTheCapacity)
{
   /* Two flat extents of 512 sectors each. */
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("a.bin"), std::string(512 * 512, '\0')));
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("b.bin"), std::string(512 * 512, '\0')));
   std::string path = root_.path("two.pqdk");
   ASSERT_TRUE(TestSupport_WriteFile(
      path, Descriptor(0x77, 0xFFFFFFFF, "monolithicFlat",
                       "RW 512 FLAT \"a.bin\" 0\nRW 512 FLAT \"b.bin\" 0")));
   DiskChain *chain = Open(path, 0);
   ASSERT_NE(chain, nullptr);
   std::vector<uint8_t> data = Pattern(8, 3);
   /* The first write refreshes the content id, once. */
   EXPECT_EQ(chain->head->link->descriptor->contentId, 0x77u);
   // Sectors 508 to 515 cross the boundary at 512, so the request is cut in two: four sectors go
   // to the end of the first file and four to the start of the second. The second part must take
   // its data from byte 4 * 512 of the buffer.
   EXPECT_EQ(IO(chain, true, 508, 8, data.data()), DISKLIBERR_SUCCESS);
   uint32_t after = chain->head->link->descriptor->contentId;
   EXPECT_NE(after, 0x77u);
   EXPECT_EQ(TestSupport_ReadFile(root_.path("a.bin")).substr(508 * 512),
             std::string((const char *)data.data(), 4 * 512));
   EXPECT_EQ(TestSupport_ReadFile(root_.path("b.bin")).substr(0, 4 * 512),
             std::string((const char *)data.data() + 4 * 512, 4 * 512));

   // A request is valid when it starts below the capacity and does not end beyond it: 1016 + 8 =
   // 1024 passes, and 1017 + 8 = 1025 does not.
   struct Range {
      uint64_t start, sectors;
      DiskLibError expected;
   } ranges[] = {
      {1016, 8, DISKLIBERR_SUCCESS},   /* ends at the capacity */
      {1017, 8, DISKLIBERR_OUT_OF_RANGE},
      {1024, 0, DISKLIBERR_OUT_OF_RANGE},   /* starts at the capacity, even empty */
      {0, 1025, DISKLIBERR_OUT_OF_RANGE},
   };
   // Sized for the longest range in the table, so that a request which is wrongly let through
   // still stays inside the buffer.
   std::vector<uint8_t> buf(1025 * 512);
   for (const Range &r : ranges) {
      SCOPED_TRACE(r.start);
      EXPECT_EQ(IO(chain, false, r.start, r.sectors, buf.data()), r.expected);
   }

   EXPECT_EQ(IO(chain, true, 1, 1, data.data()), DISKLIBERR_SUCCESS);
   EXPECT_EQ(chain->head->link->descriptor->contentId, after);
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
   // The new id must also reach the descriptor file, since a later open compares parent and child
   // by what is stored there. The file is read after Close and must carry the long content id
   // entry as well.
   char id[16];
   snprintf(id, sizeof id, "%08x", after);
   EXPECT_NE(TestSupport_ReadFile(path).find(std::string("contentId=") + id), std::string::npos);
   EXPECT_NE(TestSupport_ReadFile(path).find(DISKLIB_LONG_CONTENT_ID_KEY), std::string::npos);

   /* Read only: a write fails with kind 6 and completes once. */
   chain = Open(path, DISKLIB_OPEN_READ_ONLY);
   ASSERT_NE(chain, nullptr);
   EXPECT_EQ(IO(chain, true, 0, 1, data.data()), DISKLIBERR_READ_ONLY);
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
}

TEST_F(DiskChainTest, ZeroWritesAndReadsNoLinkHolds)
{
   FlatDisk("base", Pattern(CAP, 1), 0x1000);
   std::string mid = ChildDisk("mid", 0x2000, 0x1000, "base.pqdk");
   std::string top = ChildDisk("top", 0x3000, 0x2000, "mid.pqdk");
   DiskChain *chain = Open(top, DISKCHAIN_OPEN_FOLLOW_PARENTS);
   ASSERT_NE(chain, nullptr);
   std::vector<uint8_t> zeros(16 * 512, 0);
   /* The base (a flat disk) holds every sector: an all-zero write masks it in the child. */
   EXPECT_EQ(IO(chain, true, 64, 16, zeros.data()), DISKLIBERR_SUCCESS);
   // The zeros have to be stored as 16 held sectors. If they were dropped, a read of sectors 64 to
   // 79 would fall through to the base and return its pattern. The read buffer is filled with 0xEE
   // first, so that zeros in it must come from the read.
   EXPECT_EQ(Store("top").HeldCount(), 16u);
   std::vector<uint8_t> back(16 * 512, 0xEE);
   EXPECT_EQ(IO(chain, false, 64, 16, back.data()), DISKLIBERR_SUCCESS);
   EXPECT_EQ(back, zeros);
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);

   /* Without the base the middle is the last link: nothing holds sector 200. */
   chain = Open(top, 0);
   // With flags of 0 the chain is the top link alone. The range 200 to 215 lies clear of the
   // sectors 64 to 79 that this link still holds from the first half.
   ASSERT_NE(chain, nullptr);
   // The store's counters run on across opens, so the values of this moment are the baseline, and
   // the checks below ask that they do not move.
   uint64_t writes = Store("top").writes;
   uint64_t reads = Store("top").reads;
   EXPECT_EQ(IO(chain, true, 200, 16, zeros.data()), DISKLIBERR_SUCCESS);
   EXPECT_EQ(Store("top").writes, writes) << "an all-zero write over nothing was written";
   EXPECT_EQ(IO(chain, false, 200, 16, back.data()), DISKLIBERR_SUCCESS);
   EXPECT_EQ(back, zeros);
   EXPECT_EQ(Store("top").reads, reads) << "a read of nothing touched the store";
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
}

TEST_F(DiskChainTest, CopyOnReadFillsOnlyWhatTheChildLacks)
{
   std::vector<uint8_t> base = Pattern(CAP, 1);
   FlatDisk("base", base, 0x1000);
   std::string top = ChildDisk("top", 0x3000, 0x1000, "base.pqdk");
   DiskChain *chain = Open(top, DISKCHAIN_OPEN_FOLLOW_PARENTS | DISKCHAIN_OPEN_COPY_ON_READ);
   ASSERT_NE(chain, nullptr);
   // These two sectors lie inside the span that the read will pull up, and they differ from the
   // base, so a copy that ignored what the child already holds would destroy them.
   std::vector<uint8_t> mine = Pattern(2, 7);
   EXPECT_EQ(IO(chain, true, 200, 2, mine.data()), DISKLIBERR_SUCCESS);

   std::vector<uint8_t> one(512);
   EXPECT_EQ(IO(chain, false, 130, 1, one.data()), DISKLIBERR_SUCCESS);
   EXPECT_EQ(0, memcmp(one.data(), base.data() + 130 * 512, 512));
   MemStore &s = Store("top");
   /* Sectors 128..255 were pulled up, but for the two the child wrote itself. */
   EXPECT_EQ(s.HeldCount(), 128u);
   // The read of sector 130 widens to its aligned span of 128 sectors, 128 to 255. Of these, 72
   // come from the base before the child's own two and 54 after them: 72 + 2 + 54 = 128. The
   // neighbours 127 and 256 must stay unheld, as they belong to other spans.
   EXPECT_EQ(0, memcmp(s.data.data() + 128 * 512, base.data() + 128 * 512, 72 * 512));
   EXPECT_EQ(0, memcmp(s.data.data() + 200 * 512, mine.data(), 2 * 512));
   EXPECT_EQ(0, memcmp(s.data.data() + 202 * 512, base.data() + 202 * 512, 54 * 512));
   EXPECT_FALSE(s.Held(127));
   EXPECT_FALSE(s.Held(256));
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
}

// Copying up takes a parent read followed by a child write, and a guest write can arrive during
// either. The two halves hold each stage open in turn by delaying the completions of a memory
// store. The parent is therefore a memory child too, since the flat base offers no such control.
TEST_F(DiskChainTest, CopyOnReadNeverLandsOverAGuestWrite)
{
   FlatDisk("mid-base", Pattern(CAP, 1), 0x1000);
   std::string mid = ChildDisk("mid", 0x2000, 0x1000, "mid-base.pqdk");
   std::string top = ChildDisk("top", 0x3000, 0x2000, "mid.pqdk");
   std::vector<uint8_t> parentData = Pattern(128, 11);
   {
      // The parent's data is written while the middle is the top of its own chain, and its content
      // id is kept so that the top disk still accepts it as parent.
      DiskChain *chain = Open(mid, DISKCHAIN_OPEN_FOLLOW_PARENTS | DISKCHAIN_OPEN_KEEP_CONTENT_ID);
      ASSERT_NE(chain, nullptr);
      EXPECT_EQ(IO(chain, true, 0, 128, parentData.data()), DISKLIBERR_SUCCESS);
      EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
   }
   DiskChain *chain = Open(top, DISKCHAIN_OPEN_FOLLOW_PARENTS | DISKCHAIN_OPEN_COPY_ON_READ);
   ASSERT_NE(chain, nullptr);
   MemStore &parent = Store("mid");
   MemStore &child = Store("top");
   std::vector<uint8_t> guest = Pattern(4, 12);

   // Queues a request without needing it to finish, unlike IO, which returns the completion's
   // result. The record and the buffer must outlive the transfer, because a held one finishes only
   // when its store is released.
   auto queue = [&](bool isWrite, uint64_t start, uint64_t sectors, void *buf, Done *d) {
      AioMgrRequest *req = AioMgr_AllocRequest(1);
      AioMgr_InitSingleRequest(req, isWrite, start, sectors, 512, buf);
      DiskLibCompletion *c = DiskLibCompletion_New(sectors * 512, RecordDone, d, true);
      EXPECT_EQ(DiskChain_Ops.QueueIO(chain, req, c, 0), DISKLIBERR_PENDING);
      AioMgr_FreeRequest(req);
   };

   /* 1: the parent read is in flight when a guest write to the span lands: no copy-up. */
   parent.holdReads = true;
   // The read of sector 10 wants the span 0 to 127 from the parent, and the guest then writes
   // sectors 8 to 11 of it. Once released, the read may still return the older parent data, as it
   // was issued first. The copy-up is given up for the whole span, so the child holds just the
   // guest's 4 sectors.
   std::vector<uint8_t> got(512);
   Done read1, write1;
   queue(false, 10, 1, got.data(), &read1);
   EXPECT_EQ(read1.calls, 0);
   queue(true, 8, 4, guest.data(), &write1);
   EXPECT_EQ(write1.calls, 1);
   parent.holdReads = false;
   parent.Release();
   EXPECT_EQ(read1.calls, 1);
   EXPECT_EQ(0, memcmp(got.data(), parentData.data() + 10 * 512, 512));
   EXPECT_EQ(child.HeldCount(), 4u) << "a stale span was copied up";
   EXPECT_EQ(0, memcmp(child.data.data() + 8 * 512, guest.data(), 4 * 512));

   /* 2: the copy-up write is in flight when a guest write comes: the guest write waits. */
   std::vector<uint8_t> guest2 = Pattern(2, 13);
   // The read completes as soon as the parent's data is there and does not wait for the copy-up
   // writes. These are split into sectors 0 to 7 and 12 to 127, around the four the child already
   // holds.
   child.holdWrites = true;
   Done read2, write2;
   queue(false, 64, 1, got.data(), &read2);   /* span 0..127; the child holds 8..11 */
   EXPECT_EQ(read2.calls, 1);
   EXPECT_EQ(child.heldCompletions.size(), 2u);   /* the two runs around 8..11 */
   queue(true, 70, 2, guest2.data(), &write2);
   // A third held completion would mean that the guest write had reached the store alongside the
   // copy-up, and the older parent data could then land on top of it.
   EXPECT_EQ(child.heldCompletions.size(), 2u) << "the guest write did not wait";
   // The hold is lifted before the release, because releasing the copy-up starts the waiting guest
   // write, which would otherwise be held in its turn.
   child.holdWrites = false;
   child.Release();
   EXPECT_EQ(write2.calls, 1);
   EXPECT_EQ(write2.result, DISKLIBERR_SUCCESS);
   // The span ends up full: 8 + 4 + 116 = 128 sectors. The checks that follow show who won in each
   // part: the later guest write at 70, the earlier one at 8, and the parent's data at 64.
   EXPECT_EQ(child.HeldCount(), 128u);
   EXPECT_EQ(0, memcmp(child.data.data() + 70 * 512, guest2.data(), 2 * 512));
   EXPECT_EQ(0, memcmp(child.data.data() + 8 * 512, guest.data(), 4 * 512));
   EXPECT_EQ(0, memcmp(child.data.data() + 64 * 512, parentData.data() + 64 * 512, 512));
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
}

TEST_F(DiskChainTest, MetadataOfIncompleteChains)
{
   FlatDisk("base", Pattern(CAP, 1), 0x1000);
   std::string top = ChildDisk("top", 0x3000, 0x1000, "base.pqdk");
   DiskChain *chain = Open(top, 0);   /* the parent is not opened */
   ASSERT_NE(chain, nullptr);
   EXPECT_FALSE(chain->complete);
   char *value = nullptr;
   // A key found in the child's own descriptor is answered even though the parent is absent. The
   // returned string belongs to the caller and is released with free.
   EXPECT_EQ(DiskChain_Ops.GetMetadata(chain, "adapterType", &value, true), DISKLIBERR_SUCCESS);
   EXPECT_STREQ(value, "ide");
   free(value);
   value = nullptr;
   // The key is not in this descriptor, and a parent that is not open might have it. With the last
   // argument true that doubt is an error, and with false the call succeeds and leaves the value
   // null. The deletable key is exempt from the check, both for reading and for setting.
   EXPECT_EQ(DiskChain_Ops.GetMetadata(chain, "geometry.heads", &value, true),
             DISKLIBERR_CHAIN_INCOMPLETE);
   EXPECT_EQ(DiskChain_Ops.GetMetadata(chain, "geometry.heads", &value, false),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(value, nullptr);
   EXPECT_EQ(DiskChain_Ops.GetMetadata(chain, DISKLIB_DELETABLE_KEY, &value, true),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskChain_Ops.SetMetadata(chain, "toolsVersion", "1", true),
             DISKLIBERR_CHAIN_INCOMPLETE);
   EXPECT_EQ(DiskChain_Ops.SetMetadata(chain, DISKLIB_DELETABLE_KEY, "true", true),
             DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
   EXPECT_NE(TestSupport_ReadFile(top).find("ddb.deletable = \"true\""), std::string::npos);
}

/* ---- The same chain of three over real sparse extents ---- */

namespace {

// Has no memory store scope, unlike the fixture above, so the children are real sparse extent
// files. This runs the same chain through the real on-disk format.
class SparseChainTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(DiskLib_Init());
      FlatExtent_Install();
   }
   void TearDown() override { DiskLib_Exit(); }

   std::string SparseChild(const std::string &name, uint32_t cid, uint32_t parentCid,
                           const char *hint)
   {
      // The extent file is created before any chain opens it, and the descriptor beside it names
      // it without a directory. The path pointer in the parameters borrows from this string, which
      // therefore has to live through the create call.
      std::string extent = root_.path(name + "-s001.pqdk");
      SparseCreateParams p = {};
      p.path = extent.c_str();
      p.capacity = CAP;
      p.grainSize = 128;
      p.form = SPARSE_CREATE_CURRENT;
      EXPECT_EQ(SparseExtent_Create(&p), DISKLIBERR_SUCCESS);
      std::string path = root_.path(name + ".pqdk");
      EXPECT_TRUE(TestSupport_WriteFile(
         path, Descriptor(cid, parentCid, "splitSparse",
                          "RW " + std::to_string(CAP) + " SPARSE \"" + name + "-s001.pqdk\"",
                          hint)));
      return path;
   }

   TempRoot root_;
};

DiskChain *
OpenChain(const std::string &path, uint32_t flags)
{
   DiskChain *chain = nullptr;
   DiskLibError err = DiskChain_Ops.Open(path.c_str(), flags, 0, nullptr, &chain);
   EXPECT_EQ(err, DISKLIBERR_SUCCESS) << DiskLib_ErrorText(err);
   return chain;
}

}  // namespace

TEST_F(SparseChainTest, ThreeDisksOverSparseChildrenAgainstAFlatImage)
{
   std::vector<uint8_t> ref = Pattern(CAP, 21);
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("base-flat.pqdk"),
                                     std::string(ref.begin(), ref.end())));
   ASSERT_TRUE(TestSupport_WriteFile(
      root_.path("base.pqdk"), Descriptor(0x1000, 0xFFFFFFFF, "monolithicFlat",
                                          "RW " + std::to_string(CAP) + " FLAT \"base-flat.pqdk\" 0")));
   std::string mid = SparseChild("mid", 0x2000, 0x1000, "base.pqdk");
   std::string top = SparseChild("top", 0x3000, 0x2000, "mid.pqdk");
   uint32_t follow = DISKCHAIN_OPEN_FOLLOW_PARENTS | DISKCHAIN_OPEN_KEEP_CONTENT_ID;
   // The same ranges as in the memory test. The order counts: the middle is written before the
   // top, so sectors 120 to 129 of the top lie over the middle's data and must win.
   struct W {
      const std::string *disk;
      uint64_t start, sectors;
   } writes[] = {
      {&mid, 100, 50}, {&mid, 600, 200}, {&top, 120, 10}, {&top, 300, 40}, {&top, 1000, 24},
   };
   uint32_t seed = 30;
   for (const W &w : writes) {
      // The chain is opened and closed for each write, so later reads depend on what reached the
      // files and not on state kept in memory.
      DiskChain *chain = OpenChain(*w.disk, follow);
      ASSERT_NE(chain, nullptr);
      std::vector<uint8_t> data = Pattern(w.sectors, seed++);
      EXPECT_EQ(DiskLibTest_ChainTransfer(chain, true, w.start, w.sectors, data.data()),
                DISKLIBERR_SUCCESS);
      memcpy(ref.data() + w.start * 512, data.data(), data.size());
      EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
   }
   auto readAll = [](DiskChain *chain) {
      std::vector<uint8_t> v(chain->capacity * 512);
      EXPECT_EQ(DiskLibTest_ChainTransfer(chain, false, 0, chain->capacity, v.data()),
                DISKLIBERR_SUCCESS);
      return v;
   };
   DiskChain *chain = OpenChain(top, follow | DISKCHAIN_OPEN_PARENTS_WRITABLE);
   ASSERT_NE(chain, nullptr);
   // Reading before the combine separates the two possible faults: a mismatch here comes from the
   // writes or the routing between links, and one after it comes from the combine.
   EXPECT_EQ(readAll(chain), ref);
   Done done;
   EXPECT_EQ(DiskChain_Ops.Combine(chain, 0, 2, nullptr, nullptr, RecordDone, &done, 0),
             DISKLIBERR_PENDING);
   EXPECT_EQ(done.calls, 1);
   EXPECT_EQ(done.result, DISKLIBERR_SUCCESS) << DiskLib_ErrorText(done.result);
   EXPECT_EQ(readAll(chain), ref);
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);

   /* The middle disk alone now holds what the top held; copied into a flat image. */
   chain = OpenChain(mid, follow);
   ASSERT_NE(chain, nullptr);
   EXPECT_EQ(readAll(chain), ref);
   // The destination's flat file is made at full size first, 1024 * 512 = 524288 bytes, because
   // its descriptor declares that many sectors. The final comparison covers length as well as
   // content.
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("copy-flat.pqdk"), std::string(CAP * 512, '\0')));
   ASSERT_TRUE(TestSupport_WriteFile(
      root_.path("copy.pqdk"), Descriptor(0x5000, 0xFFFFFFFF, "monolithicFlat",
                                          "RW " + std::to_string(CAP) + " FLAT \"copy-flat.pqdk\" 0")));
   DiskChain *dest = OpenChain(root_.path("copy.pqdk"), 0);
   ASSERT_NE(dest, nullptr);
   Done copied;
   EXPECT_EQ(DiskChain_Ops.CopyTo(chain, dest, nullptr, nullptr, RecordDone, &copied, 0),
             DISKLIBERR_PENDING);
   EXPECT_EQ(copied.result, DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskChain_Ops.Close(dest), DISKLIBERR_SUCCESS);
   EXPECT_EQ(DiskChain_Ops.Close(chain), DISKLIBERR_SUCCESS);
   // The file is compared after both chains are closed, so it is judged by what the closed disk
   // leaves behind.
   EXPECT_EQ(TestSupport_ReadFile(root_.path("copy-flat.pqdk")),
             std::string((const char *)ref.data(), ref.size()));
}
