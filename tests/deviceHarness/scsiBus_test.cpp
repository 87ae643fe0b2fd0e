/*
 * scsiBus_test.cpp --
 *
 *    The SCSI layer with a disk target over a RAM-backed image: the
 *    command set as a table, data through a scatter list of several
 *    segments byte for byte, the ends of outstanding requests (abort,
 *    bus reset, cancel) exactly once with late host completions dropped,
 *    a completion from a worker thread handed to the device thread, a
 *    checkpoint round trip with a request in flight, and a CD/DVD target
 *    backed by a (fake) host optical drive.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "deviceHarness.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/deviceCore/replayLog.h"
#include "qor/devices/storage/scsiBus.h"
#include "qor/devices/storage/scsiDisk.h"
#include "qor/disk/cdromPass.h"
#include "qor/disk/disk.h"
#include "qor/disk/diskPace.h"
#include "qor/disk/testHelpers/fakeOpticalDrive.h"
#include "qor/state/checkpoint.h"
#include "scsiTestDisk.h"
#include "sync/userlock.h"

namespace {

// base has to stay the first member: the callbacks get a ScsiRequest pointer and cast it straight
// back to TestReq. base.cdb points into this object's own cdb array, so a request must not be
// copied or moved once it is set up.
struct TestReq {
   ScsiRequest base{};
   uint8_t cdb[16] = {};
   std::vector<ScsiDataEntry> data;
};

// Records what the bus reports. ends and ended grow together in Note, so an index in one matches
// the other only while a test clears both or neither; several tests clear ends alone and then look
// only at ends.
struct TestAdapter {
   ScsiHostOps ops{};
   UserRecMutex lock{};
   std::vector<std::string> ends;
   std::vector<TestReq *> ended;
   // Requests that OpCheckpoint allocated during a restore; the fixture deletes them in TearDown.
   std::vector<TestReq *> restored;
};

// The four end callbacks all come through here, so every end is also checked for the adapter lock
// being held by the calling thread. A completion that ran without the lock would fail the test
// even if its order and count were right.
void
Note(void *a, ScsiRequest *r, const char *what)
{
   auto *ad = static_cast<TestAdapter *>(a);
   EXPECT_TRUE(UserRecMutex_IsLockedByCaller(&ad->lock));
   ad->ends.push_back(what);
   ad->ended.push_back(reinterpret_cast<TestReq *>(r));
}
void OpDone(void *a, ScsiRequest *r) { Note(a, r, "done"); }
void OpFailed(void *a, ScsiRequest *r) { Note(a, r, "failed"); }
void OpAborted(void *a, ScsiRequest *r) { Note(a, r, "aborted"); }
void OpReleased(void *a, ScsiRequest *r) { Note(a, r, "released"); }
// The value differs from the target numbers the tests submit to (0, 1 and 5).
uint32_t OpOwnId(void *) { return 7; }

// Hands the bus the guest segments in order. The entries array must have room for every segment,
// since nothing is bounded here; the longest list in these tests has four.
bool
OpDataList(void *, ScsiRequest *r, ScsiDataList *list)
{
   auto *t = reinterpret_cast<TestReq *>(r);
   list->count = (uint32_t)t->data.size();
   for (size_t i = 0; i < t->data.size(); i++) {
      list->entries[i] = t->data[i];
   }
   return true;
}

// Serves both directions. On a save the slot holds a live request; on a restore it is null, so a
// new request is allocated and published through the slot before its fields are read. Items have
// to be visited in the same order both ways.
bool
OpCheckpoint(CheckpointCtx *ctx, void *a, int32_t i1, int32_t i2, ScsiRequest **slot)
{
   auto *ad = static_cast<TestAdapter *>(a);
   TestReq *t = reinterpret_cast<TestReq *>(*slot);
   if (t == nullptr) {
      t = new TestReq();
      ad->restored.push_back(t);
      *slot = &t->base;
   }
   // On a save n is the current segment count and the resize below changes nothing. On a restore
   // it starts at 0, is overwritten from the file, and the resize then makes room before the loop
   // takes element addresses.
   uint32_t n = (uint32_t)t->data.size();
   Checkpoint_Block(ctx, "test.cdb", i1, i2, t->cdb, 16, 0);
   Checkpoint_Item32(ctx, "test.entries", i1, i2, &n);
   t->data.resize(n);
   for (uint32_t k = 0; k < n; k++) {
      // Gives each segment of each request its own second index as long as a request has no more
      // than 64 segments: request 1, segment 2 becomes 66, while request 0 uses 0 to 63.
      Checkpoint_Item64(ctx, "test.address", i1, (int32_t)(i2 * 64 + k), &t->data[k].address);
      Checkpoint_Item64(ctx, "test.length", i1, (int32_t)(i2 * 64 + k), &t->data[k].length);
   }
   // Comes last so that the command bytes passed along are already loaded on a restore.
   return ScsiReq_Checkpoint(ctx, i2, a, &t->base, i1, t->cdb);
}

class ScsiBusTest : public DeviceHarness {
protected:
   void SetUp() override
   {
      DeviceHarness::SetUp();
      // The RAM has to reach at least 0x280000, where the 1.5 MiB read of
      // LargeTransferMovesInSteps ends.
      SetUpRam(8);
      UserRecMutex_Init(&adapter_.lock, 111);
      // Positional initialisation: the order must follow the members of ScsiHostOps. The last two
      // operations are left null.
      adapter_.ops = {OpDone,     OpFailed,     OpAborted, OpReleased, OpOwnId,
                      OpDataList, OpCheckpoint, nullptr,   nullptr};
      // 2048 blocks of 512 bytes. The command table depends on this size: the last block is 0x7FF,
      // and a two-block read starting there must fail.
      disk_ = std::make_unique<ScsiRamDiskHolder>(2048);
      bus_ = ScsiBus_Create(nullptr, &adapter_, &adapter_.ops, &adapter_.lock, 0, 1);
      ASSERT_NE(bus_, nullptr);
      ASSERT_TRUE(ScsiBus_AttachTarget(bus_, 0, ScsiDisk_Create(disk_->device())));
   }
   // The bus goes first, under its lock, because it was given pointers to the requests, the disk
   // device and the lock itself. bus_ is null when a test has already destroyed the bus.
   void TearDown() override
   {
      if (bus_ != nullptr) {
         UserRecMutex_Lock(&adapter_.lock);
         ScsiBus_Destroy(bus_);
         UserRecMutex_Unlock(&adapter_.lock);
      }
      for (TestReq *r : owned_) {
         delete r;
      }
      for (TestReq *r : adapter_.restored) {
         delete r;
      }
      disk_.reset();
      UserRecMutex_Destroy(&adapter_.lock);
      DeviceHarness::TearDown();
   }
   // Builds a request that stays alive until TearDown, so a pointer the bus or the host still
   // holds after an abort remains valid. The command may have at most 16 bytes. ctx is the tag by
   // which ScsiBus_Abort finds the request.
   TestReq *Request(std::vector<uint8_t> cdb, std::vector<ScsiDataEntry> data, uint64_t ctx = 0)
   {
      TestReq *t = new TestReq();
      owned_.push_back(t);
      memcpy(t->cdb, cdb.data(), cdb.size());
      t->base.cdb = t->cdb;
      t->base.cdbLength = (uint32_t)cdb.size();
      t->base.lock = &adapter_.lock;
      t->base.context = ctx;
      t->data = std::move(data);
      return t;
   }
   // Holds the adapter lock just for the call. With the RAM disk not holding its I/O, the end is
   // already recorded when this returns; with hold set, the request stays outstanding.
   void Submit(TestReq *t, uint32_t target = 0)
   {
      UserRecMutex_Lock(&adapter_.lock);
      ScsiBus_Submit(bus_, &t->base, target);
      UserRecMutex_Unlock(&adapter_.lock);
   }
   // Returns a copy, so the result stays usable after the mapping is released.
   static std::vector<uint8_t> Guest(uint64_t address, uint32_t length)
   {
      std::vector<uint8_t> out(length);
      GuestMemMapping *h = nullptr;
      void *p = GuestMem_Map((uint32_t)address, 0, length, 0, GUESTMEM_ACCESS_READ, &h);
      EXPECT_FALSE(GuestMem_MapFailed(p));
      memcpy(out.data(), p, length);
      GuestMem_Unmap(&h);
      return out;
   }
   // A failed assertion leaves only this helper; the calling test carries on.
   static void Fill(uint64_t address, uint32_t length, uint8_t b)
   {
      std::vector<uint8_t> v(length, b);
      ASSERT_TRUE(GuestMem_Write(length, (uint32_t)address, 0, v.data()));
   }
   // offset and length are in bytes, not blocks, and must lie inside the image.
   std::vector<uint8_t> Image(uint64_t offset, size_t length)
   {
      auto &img = disk_->disk().image;
      return std::vector<uint8_t>(img.begin() + (long)offset, img.begin() + (long)(offset + length));
   }

   TestAdapter adapter_;
   std::unique_ptr<ScsiRamDiskHolder> disk_;
   ScsiBus *bus_ = nullptr;
   std::vector<TestReq *> owned_;
};

constexpr uint64_t kBuf = 0x100000;

// Each row is one command sent to target 0 with a single 4096-byte segment, larger than any
// answer, so short transfers show up in the residual.
TEST_F(ScsiBusTest, CommandSetTable)
{
   struct Case {
      const char *what;
      std::vector<uint8_t> cdb;
      uint32_t lun;
      const char *end;
      // 2 is CHECK CONDITION; only then are senseKey and asc compared.
      uint32_t targetStatus;
      uint8_t senseKey, asc;
      std::vector<uint8_t> prefix;   // expected first bytes in the buffer
      uint32_t diskOffset;           // reads: the image bytes expected (length in blocks)
      // Zero means the row transfers no disk blocks, and the image and residual checks are
      // skipped.
      uint32_t diskBlocks;
   };
   // How some rows get their numbers: the capacity answers give the last block, 0x7FF for 2048
   // blocks, and a block size of 0x0200. READ(16) at 0x7FE for 2 blocks ends exactly at block 2048
   // and succeeds, while READ(10) at 0x7FF for 2 goes one block too far. The caching page is 2 +
   // 0x12 = 20 bytes behind a 4-byte header, and its length byte leaves itself out, hence 23.
   const std::vector<Case> cases = {
      {"inquiry", {0x12, 0, 0, 0, 36, 0}, 0, "done", 0, 0, 0,
       {0x00, 0x00, 0x05, 0x02, 31, 0, 0, 0x02, 'P', 'e', 'l', 'q', 'a', 'r'}, 0, 0},
      {"inquiry lun 1", {0x12, 0, 0, 0, 36, 0}, 1, "done", 0, 0, 0, {0x7F}, 0, 0},
      {"vpd pages", {0x12, 1, 0, 0, 16, 0}, 0, "done", 0, 0, 0, {0, 0, 0, 3, 0, 0x80, 0x83}, 0, 0},
      {"read capacity 10", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, "done", 0, 0, 0,
       {0, 0, 0x07, 0xFF, 0, 0, 0x02, 0}, 0, 0},
      {"read capacity 16", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 0, "done", 0,
       0, 0, {0, 0, 0, 0, 0, 0, 0x07, 0xFF, 0, 0, 0x02, 0}, 0, 0},
      {"read 6", {0x08, 0, 0, 5, 2, 0}, 0, "done", 0, 0, 0, {}, 5, 2},
      {"read 10", {0x28, 0, 0, 0, 1, 0, 0, 0, 3, 0}, 0, "done", 0, 0, 0, {}, 256, 3},
      {"read 16", {0x88, 0, 0, 0, 0, 0, 0, 0, 0x07, 0xFE, 0, 0, 0, 2, 0, 0}, 0, "done", 0, 0, 0,
       {}, 2046, 2},
      {"read past the end", {0x28, 0, 0, 0, 0x07, 0xFF, 0, 0, 2, 0}, 0, "failed", 2, 5, 0x21, {},
       0, 0},
      {"unknown opcode", {0xC5, 0, 0, 0, 0, 0}, 0, "failed", 2, 5, 0x20, {}, 0, 0},
      {"lun 1 read", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 1, "failed", 2, 5, 0x25, {}, 0, 0},
      {"test unit ready", {0x00, 0, 0, 0, 0, 0}, 0, "done", 0, 0, 0, {}, 0, 0},
      {"mode sense caching", {0x1A, 0, 0x08, 0, 64, 0}, 0, "done", 0, 0, 0,
       {23, 0, 0, 0, 0x08, 0x12, 0x04}, 0, 0},
      {"report luns", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 0, "done", 0, 0, 0,
       {0, 0, 0, 8, 0, 0, 0, 0}, 0, 0},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Refilled for each row so that the previous row's answer cannot satisfy this one's prefix.
      Fill(kBuf, 4096, 0xEE);
      TestReq *t = Request(c.cdb, {{kBuf, 4096}});
      t->base.lun = c.lun;
      // Cleared first, so that the size check below proves exactly one end for this command.
      adapter_.ends.clear();
      Submit(t);
      ASSERT_EQ(adapter_.ends.size(), 1u);
      EXPECT_EQ(adapter_.ends[0], c.end);
      EXPECT_EQ(t->base.targetStatus, c.targetStatus);
      if (c.targetStatus == 2) {
         // Fixed-format sense: the key is in byte 2 and the additional sense code in byte 12.
         EXPECT_EQ(t->base.sense[2], c.senseKey);
         EXPECT_EQ(t->base.sense[12], c.asc);
      }
      auto got = Guest(kBuf, 4096);
      for (size_t i = 0; i < c.prefix.size(); i++) {
         EXPECT_EQ(got[i], c.prefix[i]) << "byte " << i;
      }
      if (c.diskBlocks > 0) {
         EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + c.diskBlocks * 512),
                   Image((uint64_t)c.diskOffset * 512, c.diskBlocks * 512));
         // The residual is the part of the buffer left unused: two blocks read into 4096 bytes
         // leave 3072.
         EXPECT_EQ(t->base.residual, 4096u - c.diskBlocks * 512);
      }
   }
}

// The 6, 10 and 16 byte writes go to neighbouring blocks 9, 10 and 11 with fill bytes 0x31, 0x32
// and 0x33, so a misread block address shows up as the wrong byte.
TEST_F(ScsiBusTest, WritesOfEachLengthReachTheImage)
{
   const std::vector<std::vector<uint8_t>> cdbs = {
      {0x0A, 0, 0, 9, 1, 0},
      {0x2A, 0, 0, 0, 0, 10, 0, 0, 1, 0},
      {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 11, 0, 0, 0, 1, 0, 0},
   };
   uint8_t b = 0x31;
   for (const auto &cdb : cdbs) {
      Fill(kBuf, 512, b);
      TestReq *t = Request(cdb, {{kBuf, 512}});
      adapter_.ends.clear();
      Submit(t);
      ASSERT_EQ(adapter_.ends, std::vector<std::string>{"done"});
      // Picks the lowest byte of the big-endian block address, whose place depends on the command
      // length. That is enough because the addresses used are below 256.
      uint64_t lba = cdb[0] == 0x0A ? cdb[3] : cdb[0] == 0x2A ? cdb[5] : cdb[9];
      EXPECT_EQ(Image(lba * 512, 512), std::vector<uint8_t>(512, b));
      b++;
   }
}

TEST_F(ScsiBusTest, ScatterListOfSeveralSegmentsByteForByte)
{
   /* Four blocks through segments of 100, 700, 1000 and the rest, scattered in memory. */
   std::vector<ScsiDataEntry> segs = {
      {0x200000, 100}, {0x210013, 700}, {0x220F00, 1000}, {0x230001, 2048 - 1800}};
   // The segments add up to 100 + 700 + 1000 + 248 = 2048 bytes and meet at offsets 100, 800 and
   // 1800, none of them a block boundary. Two start at odd addresses, and the third crosses a 4
   // KiB page.
   TestReq *r = Request({0x28, 0, 0, 0, 0, 40, 0, 0, 4, 0}, segs);
   Submit(r);
   ASSERT_EQ(adapter_.ends, std::vector<std::string>{"done"});
   std::vector<uint8_t> joined;
   for (auto &s : segs) {
      auto part = Guest(s.address, (uint32_t)s.length);
      joined.insert(joined.end(), part.begin(), part.end());
   }
   EXPECT_EQ(joined, Image(40 * 512, 2048));

   /* And back: a pattern written through the same segments. */
   uint8_t v = 0;
   // v runs on across the segments and wraps at 256, so byte i of the joined data is i modulo 256:
   // the second segment starts with 100, the third with 32 and the fourth with 8. Bytes taken from
   // the wrong segment would break that sequence.
   for (auto &s : segs) {
      std::vector<uint8_t> pat(s.length);
      for (auto &x : pat) {
         x = v++;
      }
      ASSERT_TRUE(GuestMem_Write((uint32_t)s.length, (uint32_t)s.address, 0, pat.data()));
   }
   // Block 80 lies clear of the blocks read above, so the comparison can only be met by this
   // write.
   TestReq *w = Request({0x2A, 0, 0, 0, 0, 80, 0, 0, 4, 0}, segs);
   Submit(w);
   std::vector<uint8_t> want(2048);
   for (size_t i = 0; i < want.size(); i++) {
      want[i] = (uint8_t)i;
   }
   EXPECT_EQ(Image(80 * 512, 2048), want);
}

TEST_F(ScsiBusTest, LargeTransferMovesInSteps)
{
   disk_.reset();
   UserRecMutex_Lock(&adapter_.lock);
   ScsiBus_Destroy(bus_);
   UserRecMutex_Unlock(&adapter_.lock);
   // The transfer covers 3072 blocks, more than the 2048 of the default disk, so a larger disk and
   // a new bus replace those from SetUp.
   disk_ = std::make_unique<ScsiRamDiskHolder>(8192);
   bus_ = ScsiBus_Create(nullptr, &adapter_, &adapter_.ops, &adapter_.lock, 0, 1);
   ASSERT_TRUE(ScsiBus_AttachTarget(bus_, 0, ScsiDisk_Create(disk_->device())));
   // Bytes 7 and 8 hold the block count, 0x0C00 = 3072, or 1.5 MiB in one guest segment.
   TestReq *r = Request({0x28, 0, 0, 0, 0, 0, 0, 0x0C, 0, 0}, {{0x100000, 3072 * 512}});
   Submit(r);
   // Two host requests serve the read, yet the adapter sees a single end.
   ASSERT_EQ(adapter_.ends, std::vector<std::string>{"done"});
   EXPECT_EQ(disk_->disk().queued, 2u);   // 1 MiB and 0.5 MiB
   EXPECT_EQ(Guest(0x100000, 3072 * 512), Image(0, 3072 * 512));
}

TEST_F(ScsiBusTest, OutstandingRequestsEndExactlyOnce)
{
   // Host I/O is queued but not finished until ReleaseAll, which keeps all four reads outstanding.
   disk_->disk().hold = true;
   Fill(kBuf, 8192, 0xAB);
   // Each request has its own context and its own 512 bytes of the buffer, so an end or a stray
   // write can be traced to one of them.
   TestReq *a = Request({0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, {{kBuf, 512}}, 0x1111);
   TestReq *b = Request({0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0}, {{kBuf + 512, 512}}, 0x2222);
   TestReq *c = Request({0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0}, {{kBuf + 1024, 512}}, 0x3333);
   TestReq *d = Request({0x28, 0, 0, 0, 0, 4, 0, 0, 1, 0}, {{kBuf + 1536, 512}}, 0x4444);
   for (TestReq *t : {a, b, c, d}) {
      Submit(t);
   }
   EXPECT_TRUE(adapter_.ends.empty());
   EXPECT_EQ(ScsiBus_Outstanding(bus_), 4u);

   UserRecMutex_Lock(&adapter_.lock);
   // The first call ends the request, so repeating it finds nothing, just like a context that was
   // never submitted.
   EXPECT_TRUE(ScsiBus_Abort(bus_, 0x2222, 0));
   EXPECT_FALSE(ScsiBus_Abort(bus_, 0x2222, 0));
   EXPECT_FALSE(ScsiBus_Abort(bus_, 0x9999, 0));
   // Ends the three requests that are left. The test fixes only that b came first, not the order
   // among these three.
   ScsiBus_Reset(bus_);
   UserRecMutex_Unlock(&adapter_.lock);
   EXPECT_EQ(adapter_.ends, (std::vector<std::string>{"aborted", "aborted", "aborted", "aborted"}));
   EXPECT_EQ(adapter_.ended[0], b);

   /* A new request, cancelled; then the host finishes everything late. */
   TestReq *e = Request({0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0}, {{kBuf + 2048, 512}}, 0x5555);
   Submit(e);
   UserRecMutex_Lock(&adapter_.lock);
   // With 0 the call does not wait for the host. The cancelled request is reported as done, not as
   // aborted.
   ScsiBus_CancelAll(bus_, 0);
   UserRecMutex_Unlock(&adapter_.lock);
   ASSERT_EQ(adapter_.ends.size(), 5u);
   EXPECT_EQ(adapter_.ends[4], "done");
   // Four aborted and one cancelled: the guest requests are over, but their host I/O is still
   // counted until it finishes.
   EXPECT_EQ(ScsiBus_HostIOInFlight(bus_), 5u);
   disk_->disk().ReleaseAll();
   EXPECT_EQ(adapter_.ends.size(), 5u);
   EXPECT_EQ(ScsiBus_HostIOInFlight(bus_), 0u);
   // 2560 bytes are the five 512-byte buffers, so this covers the data of every late completion.
   EXPECT_EQ(Guest(kBuf, 2560), std::vector<uint8_t>(2560, 0xAB));   // nothing reached the guest
}

TEST_F(ScsiBusTest, CancelWithWaitReturnsOnceTheHostSettles)
{
   disk_->disk().hold = true;
   TestReq *a = Request({0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, {{kBuf, 512}});
   Submit(a);
   // Releases the I/O only once the bus counts a settling request. Releasing earlier could
   // complete the read normally, and the wait inside the cancel would go untested. The device
   // thread holds the adapter lock around the cancel, so this thread does not take it.
   std::thread host([this] {
      /* The device thread ended the request and waits: the host now finishes. */
      while (ScsiBus_SettlingIO(bus_) == 0) {
         std::this_thread::yield();
      }
      disk_->disk().ReleaseAll();
   });
   UserRecMutex_Lock(&adapter_.lock);
   ScsiBus_CancelAll(bus_, 1);
   UserRecMutex_Unlock(&adapter_.lock);
   // Joined before the checks, so that ReleaseAll has returned by then.
   host.join();
   EXPECT_EQ(adapter_.ends, std::vector<std::string>{"done"});
   EXPECT_EQ(ScsiBus_HostIOInFlight(bus_), 0u);
}

TEST_F(ScsiBusTest, WorkerCompletionRunsOnTheDeviceThread)
{
   disk_->disk().hold = true;
   TestReq *a = Request({0x28, 0, 0, 0, 0, 7, 0, 0, 1, 0}, {{kBuf, 512}});
   Submit(a);
   // The join makes sure the host has finished before the check that nothing has been reported
   // yet.
   std::thread worker([this] { disk_->disk().ReleaseAll(); });
   worker.join();
   EXPECT_TRUE(adapter_.ends.empty());   // handed over, not run on the worker
   // Runs the handed-over completion on this thread; Note then also confirms that the adapter lock
   // is held for it.
   ReplayEvent_Pump();
   EXPECT_EQ(adapter_.ends, std::vector<std::string>{"done"});
   EXPECT_EQ(Guest(kBuf, 512), Image(7 * 512, 512));
}

TEST_F(ScsiBusTest, HostFailureAndAbsentTarget)
{
   // The host request itself fails here, unlike the table's failures, which come from the
   // command's contents.
   disk_->disk().failNext = true;
   TestReq *a = Request({0x28, 0, 0, 0, 0, 7, 0, 0, 1, 0}, {{kBuf, 512}});
   Submit(a);
   ASSERT_EQ(adapter_.ends, std::vector<std::string>{"failed"});
   EXPECT_EQ(a->base.targetStatus, 2u);
   EXPECT_EQ(a->base.sense[2], 3);   // medium error
   // Nothing is attached as target 5, so the failure is reported in the host status and not as
   // sense data from a target.
   TestReq *b = Request({0x00, 0, 0, 0, 0, 0}, {});
   Submit(b, 5);
   EXPECT_EQ(adapter_.ends.back(), "failed");
   EXPECT_EQ(b->base.hostStatus, 0x11u);
   UserRecMutex_Lock(&adapter_.lock);
   EXPECT_STREQ(Scsi_CommandName(bus_, 0, 0x28), "READ(10)");
   UserRecMutex_Unlock(&adapter_.lock);
}

TEST_F(ScsiBusTest, CheckpointRebuildsAnOutstandingRequest)
{
   // The read has to be still outstanding when the state is saved.
   disk_->disk().hold = true;
   Fill(kBuf, 1024, 0);
   // The segments split the 1024 bytes at 600, inside the second block, so both addresses and
   // lengths must survive the file for the data to land correctly.
   TestReq *a = Request({0x28, 0, 0, 0, 0, 9, 0, 0, 2, 0}, {{kBuf, 600}, {kBuf + 600, 424}}, 77);
   Submit(a);
   std::string path = root_.path("scsi.chk");
   ASSERT_TRUE(SaveCheckpoint(path, "scsi", [&](CheckpointCtx *ctx) {
      UserRecMutex_Lock(&adapter_.lock);
      bool ok = ScsiBus_Checkpoint(bus_, ctx);
      UserRecMutex_Unlock(&adapter_.lock);
      return ok;
   }));
   /* This run's request completes once; the restored bus runs it again from the start. */
   disk_->disk().ReleaseAll();
   ReplayEvent_Pump();
   EXPECT_EQ(adapter_.ends, std::vector<std::string>{"done"});
   UserRecMutex_Lock(&adapter_.lock);
   ScsiBus_Destroy(bus_);
   // A fresh bus with the same target starts without requests, so whatever it runs after the
   // restore came from the file.
   bus_ = ScsiBus_Create(nullptr, &adapter_, &adapter_.ops, &adapter_.lock, 0, 1);
   ASSERT_TRUE(ScsiBus_AttachTarget(bus_, 0, ScsiDisk_Create(disk_->device())));
   UserRecMutex_Unlock(&adapter_.lock);
   // Wipes what the first run read; otherwise the last comparison would pass without the restored
   // request moving any data.
   Fill(kBuf, 1024, 0);
   disk_->disk().hold = false;
   // Both lists are cleared together, so that ended[0] below is the restored request.
   adapter_.ends.clear();
   adapter_.ended.clear();
   ASSERT_TRUE(RestoreCheckpoint(path, "scsi", [&](CheckpointCtx *ctx) {
      UserRecMutex_Lock(&adapter_.lock);
      bool ok = ScsiBus_Checkpoint(bus_, ctx);
      UserRecMutex_Unlock(&adapter_.lock);
      return ok;
   }));
   ASSERT_EQ(adapter_.restored.size(), 1u);
   // Restoring only rebuilds the request. The bus stays quiesced, and nothing is sent to the disk
   // until ScsiBus_Resume.
   EXPECT_TRUE(adapter_.ends.empty());
   EXPECT_TRUE(ScsiBus_IsQuiesced(bus_));
   TestReq *r = adapter_.restored[0];
   EXPECT_EQ(r->base.context, 77u);
   EXPECT_EQ(r->base.cdbLength, 10u);
   UserRecMutex_Lock(&adapter_.lock);
   ScsiBus_Resume(bus_);
   UserRecMutex_Unlock(&adapter_.lock);
   ASSERT_EQ(adapter_.ends, std::vector<std::string>{"done"});
   // The end is reported for the object OpCheckpoint allocated, not for the request of the first
   // run.
   EXPECT_EQ(adapter_.ended[0], r);
   EXPECT_EQ(Guest(kBuf, 1024), Image(9 * 512, 1024));
}

}  // namespace

/* A CD/DVD target that a host optical drive backs: its commands go through the media tracking. */
TEST_F(ScsiBusTest, AHostBackedCdTargetRunsItsCommandsThroughTheMediaTracking)
{
   // The fake drive is a global, so it is reset before use. The opener is global too; the previous
   // one is kept and put back at the end so later tests do not open the fake.
   fakeOptical = FakeOpticalDrive{};
   ScsiPassOpenFn oldOpener = ScsiPass_SetOpener(FakeOptical_Open);
   Config_SetString("/dev/fake-optical", "scsi0:1.fileName");
   // A local that the attached target points to: the bus must be destroyed before this function
   // returns.
   DiskDevice cd{};
   snprintf(cd.name, sizeof cd.name, "scsi0:1");
   cd.isCdrom = true;
   ASSERT_EQ(DEVICE_CONNECT_OK, CdromBacking_Connect(&cd, "scsi-cdrom", "/dev/fake-optical"));
   UserRecMutex_Lock(&adapter_.lock);
   ASSERT_TRUE(ScsiBus_AttachTarget(bus_, 1, ScsiDisk_Create(&cd)));
   UserRecMutex_Unlock(&adapter_.lock);

   struct Case {
      const char *what;
      std::vector<uint8_t> cdb;
      bool medium;                       /* the host drive's, before the command */
      uint32_t targetStatus;
      uint8_t key, asc;
      std::vector<uint8_t> reached;      /* opcodes that reached the host drive */
      std::vector<uint8_t> prefix;       /* the data's first bytes */
   };
   // For the media event the drive sees only a TEST UNIT READY probe, opcode 0x00, and never 0x4A.
   // The answer has 6 bytes after its length field, class 4 for media, and status 0x02 for a
   // medium present. Without a medium, commands end with key 2 and code 0x3A, and nothing reaches
   // the drive.
   const std::vector<Case> cases = {
      {"test unit ready reaches the drive", {0x00, 0, 0, 0, 0, 0}, true, 0, 0, 0, {0x00}, {}},
      {"inquiry reaches the drive", {0x12, 0, 0, 0, 36, 0}, true, 0, 0, 0, {0x12},
       {0x05, 0x80, 0x05, 0x02}},
      {"a media event is answered here, a probe asks the drive", {0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0},
       true, 0, 0, 0, {0x00}, {0x00, 0x06, 0x04, 0x10, 0x00, 0x02, 0x00, 0x00}},
      {"a command block of five bytes is refused", {0x00, 0, 0, 0, 0}, true, 2, 5, 0x20, {}, {}},
      {"no medium: test unit ready is answered here", {0x00, 0, 0, 0, 0, 0}, false, 2, 2, 0x3A, {},
       {}},
      {"no medium: a read is answered here", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, false, 2, 2, 0x3A,
       {}, {}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      fakeOptical.medium = c.medium;
      // Sets the tracked state along with the drive's, so that a row does not begin with a medium
      // change left over from the row before.
      cd.cdrom.pass->handle->mediaPresent = c.medium;
      fakeOptical.forwarded.clear();
      Fill(kBuf, 64, 0xEE);
      TestReq *t = Request(c.cdb, {{kBuf, 64}});
      adapter_.ends.clear();
      Submit(t, 1);
      ASSERT_EQ(adapter_.ends.size(), 1u);
      EXPECT_EQ(t->base.targetStatus, c.targetStatus);
      if (c.targetStatus == 2) {
         // Only the low four bits are the sense key; the upper bits carry flags.
         EXPECT_EQ(t->base.sense[2] & 0xF, c.key);
         EXPECT_EQ(t->base.sense[12], c.asc);
      }
      EXPECT_EQ(fakeOptical.forwarded, c.reached);
      auto got = Guest(kBuf, 64);
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + (long)c.prefix.size()), c.prefix);
   }

   UserRecMutex_Lock(&adapter_.lock);
   // Destroyed here and set to null so that TearDown skips it. The target still refers to cd, so
   // this must come before the disconnect and the release of the backing.
   ScsiBus_Destroy(bus_);
   bus_ = nullptr;
   UserRecMutex_Unlock(&adapter_.lock);
   (void)CdromBacking_Disconnect(&cd);
   CdromPass_FreeBacking(cd.cdrom.pass);
   free(cd.cdrom.fileName);
   (void)ScsiPass_SetOpener(oldOpener);
}
