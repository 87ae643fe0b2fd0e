/*
 * diskObject_test.cpp --
 *
 *    Tests of request completion: pieces accounted in any order complete
 *    the request once with the right error, also when they finish on many
 *    threads at once; sub-completions convert the I/O manager's result;
 *    objects carry their owner's node; the extent-type registry refuses
 *    types without a back end.
 */
#include "disklib/diskObject.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testsupport/logCapture.h"

namespace {

// Both fields are atomic because the callback runs on whichever thread accounts the last byte,
// while the test thread reads them.
struct Seen {
   std::atomic<int> calls{0};
   std::atomic<DiskLibError> result{0};
};

// The result is stored before the count is raised, so a reader that sees calls at 1 also sees the
// result belonging to that call.
void
Record(void *data, DiskLibError result)
{
   Seen *s = static_cast<Seen *>(data);
   s->result = result;
   s->calls++;
}

struct OrderCase {
   const char *what;
   std::vector<DiskLibError> pieces;   /* in the order they finish */
   DiskLibError expected;
};

TEST(DiskLibCompletion, PiecesInAnyOrderCompleteOnceWithTheLastFailure)
{
   const DiskLibError fail17 = DISKLIBERR_OUT_OF_RANGE;
   // An error with bits set above its kind: the comparison with the expected value covers the
   // whole number, so those bits must survive the accounting too.
   const DiskLibError fail9 = 5u << 16 | DISKLIBERR_SYSTEM;
   const OrderCase cases[] = {
      {"all succeed", {0, 0, 0}, 0},
      {"second fails, third succeeds", {0, fail17, 0}, fail17},
      {"two failures: the last wins", {fail9, 0, fail17}, fail17},
      {"two failures the other way", {fail17, fail9, 0}, fail9},
      {"a success never replaces a failure", {fail9, 0, 0}, fail9},
   };
   for (const OrderCase &c : cases) {
      Seen seen;
      DiskLibCompletion comp;
      // Three pieces give 1536 bytes, which fall to 1024, 512 and 0, so only the third piece may
      // run the callback.
      DiskLibCompletion_Init(&comp, 512 * c.pieces.size(), Record, &seen, false);
      for (size_t i = 0; i < c.pieces.size(); i++) {
         // Checked before each piece, so a callback that ran early is caught at the piece that
         // follows it.
         EXPECT_EQ(seen.calls, 0) << c.what;
         DiskLibIO_CompletePart(&comp, 512, c.pieces[i]);
      }
      EXPECT_EQ(seen.calls, 1) << c.what;
      EXPECT_EQ(seen.result, c.expected) << c.what;
   }
}

TEST(DiskLibCompletion, RecordWithoutFunctionIsFreedWhenDone)
{
   /* The sanitizer build reports a leak or a double free if this goes wrong. */
   DiskLibCompletion *c = DiskLibCompletion_New(1024, nullptr, nullptr, true);
   // 1000 of 1024 bytes leave 24 outstanding, so the record must outlive this call; the next one
   // brings the count to zero with a failure and no function to report it to.
   DiskLibIO_CompletePart(c, 1000, 0);
   DiskLibIO_CompletePart(c, 24, DISKLIBERR_FAILED);
}

TEST(DiskLibCompletion, PiecesOnManyThreadsCompleteExactlyOnce)
{
   constexpr int threads = 8;
   constexpr int piecesPerThread = 2000;
   constexpr int rounds = 20;
   for (int round = 0; round < rounds; round++) {
      Seen seen;
      // The cast makes the whole product 64-bit: 8 * 2000 * 512 = 8192000 bytes. The thread that
      // accounts the last of them frees the record, so the checks below read only seen.
      DiskLibCompletion *comp = DiskLibCompletion_New(
         (uint64_t)threads * piecesPerThread * 512, Record, &seen, true);
      std::atomic<bool> go{false};
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; t++) {
         pool.emplace_back([&, t] {
            // Holds every thread until all are started, so that their pieces overlap.
            while (!go) {
            }
            for (int i = 0; i < piecesPerThread; i++) {
               /* Thread 3 fails its last piece; every other piece succeeds. */
               DiskLibError e = (t == 3 && i == piecesPerThread - 1) ? (DiskLibError)DISKLIBERR_READ_ONLY
                                                                      : DISKLIBERR_SUCCESS;
               DiskLibIO_CompletePart(comp, 512, e);
            }
         });
      }
      go = true;
      for (std::thread &th : pool) {
         th.join();
      }
      EXPECT_EQ(seen.calls, 1) << round;
      EXPECT_EQ(seen.result, DISKLIBERR_READ_ONLY) << round;
   }
}

TEST(DiskLibCompletion, OverCompletionStops)
{
   auto overComplete = [] {
      DiskLibCompletion c;
      DiskLibCompletion_Init(&c, 512, nullptr, nullptr, false);
      // 1024 bytes against 512 expected: an unsigned subtraction would wrap past zero instead of
      // reaching it.
      DiskLibIO_CompletePart(&c, 1024, 0);
   };
   EXPECT_DEATH(overComplete(), "more than it had outstanding");
}

TEST(DiskLibCompletion, SubCompletionsConvertTheManagersResult)
{
   Seen seen;
   DiskLibCompletion comp;
   DiskLibCompletion_Init(&comp, 3000, Record, &seen, false);
   DiskLibSubCompletion *a = DiskLibIO_NewSubCompletion(&comp, 1000);
   DiskLibSubCompletion *b = DiskLibIO_NewSubCompletion(&comp, 2000);
   /* The bytes the manager reports are not what is accounted: the sub-completion's are. */
   DiskLibIO_SubCompletionDone(a, nullptr, 0, AioMgr_MakeErrorFromSystem(2));
   EXPECT_EQ(seen.calls, 0);
   DiskLibIO_SubCompletionDone(b, nullptr, 12345, AIOMGR_SUCCESS);
   EXPECT_EQ(seen.calls, 1);
   EXPECT_EQ(seen.result, DISKLIBERR_NOT_FOUND);
}

TEST(DiskObject, NodeLiesInTheSameAllocationAndPointsBack)
{
   struct Record {
      DiskObject header;
      uint64_t payload;
   };
   DiskObject *obj = DiskObject_Alloc(DISKOBJECT_LINK, nullptr, sizeof(Record),
                                      sizeof(DiskChainNode));
   ASSERT_NE(obj->node, nullptr);
   EXPECT_EQ(obj->kind, DISKOBJECT_LINK);
   // At least, not exactly, the sum: this allows padding between record and node.
   EXPECT_GE(obj->size, sizeof(Record) + sizeof(DiskChainNode));
   uint8_t *start = reinterpret_cast<uint8_t *>(obj);
   uint8_t *node = static_cast<uint8_t *>(obj->node);
   EXPECT_GE(node, start + sizeof(Record));
   EXPECT_LE(node + sizeof(DiskChainNode), start + obj->size);
   // Holds because link is the first member of DiskChainNode, where the allocator writes the back
   // pointer.
   EXPECT_EQ(static_cast<DiskChainNode *>(obj->node)->link, reinterpret_cast<DiskLink *>(obj));
   free(obj);
}

TEST(DiskObject, RegistryRefusesTypesWithoutABackEnd)
{
   LogCapture log;
   EXPECT_EQ(DiskLib_GetDiskTypeDesc(9), nullptr);
   EXPECT_EQ(DiskLib_GetDiskTypeDesc(17), nullptr);
   EXPECT_TRUE(log.Has("no back end for extent type 17"));
   // Static because the registry hands back this very address and the entry for type 14 stays
   // installed after the test returns.
   static const DiskExtentOps ops = {};
   DiskLib_SetDiskTypeDesc(14, &ops);
   EXPECT_EQ(DiskLib_GetDiskTypeDesc(14), &ops);
   EXPECT_EQ(DiskLibStoreStatus(0), DISKLIBERR_SUCCESS);
   // The status sits above the low eight bits: 18 becomes 0x1200, combined with the kind.
   EXPECT_EQ(DiskLibStoreStatus(18), 18u << 8 | DISKLIBERR_KEYSTORE);
   EXPECT_EQ(DiskLibNotSupported(), DISKLIBERR_NOT_SUPPORTED);
   EXPECT_EQ(DiskLibLinkUnsupported(), DISKLIBERR_UNSUPPORTED_OP);
}

}  // namespace
