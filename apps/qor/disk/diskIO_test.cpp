/*
 * diskIO_test.cpp --
 *
 *    The guest I/O path: the inline and heap scatter lists, the completion
 *    codes, the locked-disk question (each answer, the "no" loop, the
 *    hand-off of the question to the main loop) on a real disk whose
 *    extent refuses writes, the hot-plug removal after failed requests,
 *    and unique serials from four queueing threads.
 */
#include "qor/disk/disk.h"

#include <condition_variable>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "disklib/diskLibCreate.h"
#include "pollDefault/poll.h"
#include "qor/disk/diskTestFixture.h"
#include "qor/counters/hostIoStats.h"
#include "qor/counters/perfCounters.h"

namespace {

/* ---- A queue double that records the record and completes at once ---- */

std::vector<DiskIORequest *> queued;
// The result handed to a request that completes inline; SetUp puts both settings back, so each
// test starts with immediate success.
DiskLibError completeWith = DISKLIBERR_SUCCESS;
bool completeInline = true;

// Stands in for the library's queue function. The data pointer is the DiskIORequest that
// DiskSubmit passed, so a parked request can later be completed by calling Disk_IOComplete on it.
// The answer is pending even after an inline completion: any other value would make the requeue
// path in AskLockedOnMain finish the request a second time.
DiskLibError
FakeQueue(DiskLibHandle *, const AioMgrRequest *, DiskLibIOFn fn, void *data)
{
   if (!completeInline) {
      queued.push_back(static_cast<DiskIORequest *>(data));
      return DISKLIBERR_PENDING;
   }
   fn(data, completeWith);
   return DISKLIBERR_PENDING;
}

// Only the queue entry is replaced. The entries are positional, so their order has to match
// DiskLibOps.
const DiskLibOps queueOps = {DiskLib_Open, DiskLib_Close, DiskLib_GetInfo, DiskLib_FreeInfo,
                             Disk_Check,   Disk_Repair,   Disk_FreeReport, FakeQueue,
                             DiskLib_CreateChild, DiskLib_Sync};

/* The device's side of a request. */
struct Done {
   std::mutex lock;
   std::condition_variable cv;
   std::vector<int> codes;
   // Counting the codes instead of waiting for one signal means a completion that arrived before
   // the call is not missed.
   void Wait(size_t n)
   {
      std::unique_lock<std::mutex> g(lock);
      cv.wait(g, [&] { return codes.size() >= n; });
   }
};

void
Record(int code, void *data)
{
   Done *d = static_cast<Done *>(data);
   std::lock_guard<std::mutex> g(d->lock);
   d->codes.push_back(code);
   // Notified with the lock held: the waiter needs that lock to return from Wait, so it cannot
   // destroy the condition variable while it is being signalled.
   d->cv.notify_all();
}

// Devices are built by hand and owned by devices_. disk_ starts without a handle, which is enough
// for the queue doubles because they ignore it; tests on a real disk open one first.
class DiskIOTest : public DiskTest {
protected:
   void SetUp() override
   {
      DiskTest::SetUp();
      queued.clear();
      completeWith = DISKLIBERR_SUCCESS;
      completeInline = true;
      disk_ = Device("scsi0:1", DISK_ADAPTER_LSILOGIC);
   }
   void TearDown() override
   {
      // This option is global to the library, and the "always" answer leaves it on. Left set, it
      // would keep later tests from ever seeing a refusal.
      DiskLib_SetIgnorePermissions(false);
      DiskSetRemoveOnErrorForTest(false);
      for (DiskDevice *d : devices_) {
         if (d->handle != nullptr) {
            DiskLib_Close(d->handle);
         }
         Disk_FreePool(d->pool);
         delete d;
      }
      DiskTest::TearDown();
   }
   static void DiskSetRemoveOnErrorForTest(bool on)
   {
      Config_SetBool(on, DISK_SETTING_REMOVE_ON_IO_ERROR);
      Disk_LoadSettings();
   }
   DiskDevice *Device(const char *name, uint32_t adapter)
   {
      DiskDevice *d = new DiskDevice();
      snprintf(d->name, sizeof d->name, "%s", name);
      d->adapterKind = adapter;
      // An IDE disk is never removable on error, so FinishRequest skips the hot-plug request for
      // it whatever the setting says.
      d->removableOnError.store(adapter != DISK_ADAPTER_IDE);
      d->pool = Disk_NewPool();
      devices_.push_back(d);
      return d;
   }
   /* A flat disk whose one extent may only be read. */
   void OpenReadOnlyExtentDisk(DiskDevice *d)
   {
      std::string path = root_.path("vm/ro.pqdk");
      CreateDisk(path, DISKLIB_KIND_MONOLITHIC_FLAT, 64);
      std::string text = TestSupport_ReadFile(path);
      size_t at = text.find("RW ");
      ASSERT_NE(at, std::string::npos);
      // Both words have the same length, so the edit changes the access mode and shifts nothing
      // else in the descriptor. It comes before the open, which still succeeds; the refusal then
      // comes with each write.
      text.replace(at, 3, "RO ");
      ASSERT_TRUE(TestSupport_WriteFile(path, text));
      ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &d->handle),
                DISKLIBERR_SUCCESS);
   }
   /* Writes one sector of byte b through Disk_QueueIO; the completion code. */
   int WriteSector(DiskDevice *d, uint64_t sector, uint8_t b)
   {
      // The copied request still points at this buffer, so it must live until the completion,
      // which Wait guarantees.
      std::vector<uint8_t> buf(512, b);
      AioMgrRequest *r = AioMgr_AllocRequest(1);
      AioMgr_InitSingleRequest(r, true, sector, 1, 512, buf.data());
      Done done;
      EXPECT_EQ(Disk_QueueIO(d, r, nullptr, Record, &done), DISKLIBERR_PENDING);
      // Blocks without running the main loop. A completion that depends on a posted question under
      // a started hand-off would never arrive here, so the tests with a hand-off turn the loop
      // themselves.
      done.Wait(1);
      AioMgr_FreeRequest(r);
      return done.codes[0];
   }
   std::vector<uint8_t> ReadSector(DiskDevice *d, uint64_t sector)
   {
      std::vector<uint8_t> buf(512);
      DiskLib_SetIgnorePermissions(true);
      EXPECT_EQ(DiskLib_ReadSectors(d->handle, sector, 1, buf.data(), nullptr, nullptr),
                DISKLIBERR_SUCCESS);
      // Switched off whatever it was before, so a check of the option after an "always" answer has
      // to come ahead of a read through this helper.
      DiskLib_SetIgnorePermissions(false);
      return buf;
   }

   DiskDevice *disk_ = nullptr;
   std::vector<DiskDevice *> devices_;
};

TEST_F(DiskIOTest, UpTo256EntriesUseTheInlineRoomAndMoreAHeapList)
{
   Disk_SetLibOps(&queueOps);
   completeInline = false;
   std::vector<uint8_t> buf(257 * 512);
   // 256 is the last count that fits the record's own entries and 257 the first that needs a heap
   // list; 1 covers the smallest request.
   for (uint32_t n : {1u, 256u, 257u}) {
      SCOPED_TRACE(n);
      AioMgrRequest *r = AioMgr_AllocRequest(n);
      r->isWrite = 1;
      r->startSector = 8;
      r->sectorCount = n;
      r->byteCount = n * 512ull;
      r->entryCount = n;
      for (uint32_t i = 0; i < n; i++) {
         // Every entry points at its own 512-byte piece, so the comparison below notices a copy
         // that is short or out of order.
         r->entries[i].base = buf.data() + i * 512;
         r->entries[i].length = 512;
      }
      Done done;
      ASSERT_EQ(Disk_QueueIO(disk_, r, nullptr, Record, &done), DISKLIBERR_PENDING);
      ASSERT_EQ(queued.size(), 1u);
      DiskIORequest *q = queued[0];
      EXPECT_EQ(q->heapEntries != nullptr, n > 256);
      // The entries pointer must lead into the copy itself. Pointing back at the caller's
      // descriptor would leave it dangling once that is freed.
      EXPECT_EQ(q->copy.entries == q->copy.inlineEntries, n <= 256);
      EXPECT_EQ(q->copy.entryCount, n);
      EXPECT_EQ(q->copy.startSector, 8u);
      EXPECT_EQ(memcmp(q->copy.entries, r->entries, n * sizeof(AioMgrIovec)), 0);
      // Freed ahead of the completion on purpose: from here on the request may rely only on its
      // own copy.
      AioMgr_FreeRequest(r);
      // Returns the record to the pool and frees a heap list, so q must not be read afterwards;
      // the next round may be given the same record.
      Disk_IOComplete(q, DISKLIBERR_SUCCESS);
      EXPECT_EQ(done.codes, std::vector<int>{DISK_IO_DONE});
      queued.clear();
   }
}

TEST_F(DiskIOTest, ResultsBecomeTheDevicesCompletionCodes)
{
   Disk_SetLibOps(&queueOps);
   // Out of range has one code for both directions; other failures are told apart by direction
   // alone. None of these results is the access refusal, so no question is asked.
   struct {
      DiskLibError result;
      bool isWrite;
      int code;
   } cases[] = {
      {DISKLIBERR_SUCCESS, false, DISK_IO_DONE},
      {DISKLIBERR_SUCCESS, true, DISK_IO_DONE},
      {DISKLIBERR_OUT_OF_RANGE, true, DISK_IO_OUT_OF_RANGE},
      {DISKLIBERR_OUT_OF_RANGE, false, DISK_IO_OUT_OF_RANGE},
      {DISKLIBERR_FILEIO | 0x5000, true, DISK_IO_WRITE_FAILED},
      {DISKLIBERR_FILEIO | 0x5000, false, DISK_IO_READ_FAILED},
      {DISKLIBERR_READ_ONLY, true, DISK_IO_WRITE_FAILED},
   };
   std::vector<uint8_t> buf(512);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.result);
      completeWith = c.result;
      AioMgrRequest *r = AioMgr_AllocRequest(1);
      AioMgr_InitSingleRequest(r, c.isWrite, 0, 1, 512, buf.data());
      Done done;
      uint64_t before[HOSTIO_DISK_COUNTERS], after[HOSTIO_DISK_COUNTERS];
      // The counters accumulate over the process, so only the difference across one request means
      // anything.
      PerfCounters_SnapshotStats(before);
      EXPECT_EQ(Disk_QueueIO(disk_, r, nullptr, Record, &done), DISKLIBERR_PENDING);
      EXPECT_EQ(done.codes, std::vector<int>{c.code});
      AioMgr_FreeRequest(r);
      /* A completed transfer moves the machine's disk counters; a failed one does not. */
      PerfCounters_SnapshotStats(after);
      bool counted = c.result == DISKLIBERR_SUCCESS;
      // In order: transfers, reads, writes, then bytes in total, read and written. A successful
      // write gives 1, 0, 1, 512, 0, 512; a failed request gives six zeros.
      const uint64_t moved[HOSTIO_DISK_COUNTERS] = {
         counted, counted && !c.isWrite, counted && c.isWrite,
         counted ? 512u : 0u, counted && !c.isWrite ? 512u : 0u, counted && c.isWrite ? 512u : 0u};
      for (int i = 0; i < HOSTIO_DISK_COUNTERS; i++) {
         EXPECT_EQ(after[i] - before[i], moved[i]) << "counter " << i;
      }
   }
}

TEST_F(DiskIOTest, TheLockedDiskQuestionRequeuesOrFailsByItsAnswer)
{
   OpenReadOnlyExtentDisk(disk_);
   std::vector<uint8_t> ones(512, 1), twos(512, 2), zeros(512, 0);

   /* Answer 0: this request goes on; the option is off again afterwards. */
   Answer({0});
   // The first submission is refused, the answer sets ignorePermissionsOnce and the option, and
   // the second submission succeeds. FinishRequest then clears the option.
   EXPECT_EQ(WriteSector(disk_, 3, 1), DISK_IO_DONE);
   EXPECT_FALSE(DiskLib_GetIgnorePermissions());
   EXPECT_EQ(ReadSector(disk_, 3), ones);
   ASSERT_EQ(Asked().size(), 1u);
   EXPECT_EQ(Asked()[0].id, "disk.locked.write");
   EXPECT_EQ(Asked()[0].defaultAnswer, 2);

   /* Answer 2, confirmed: the guest sees the failure. */
   ClearAsked();
   // The second number answers the confirmation, where 0 is "yes" and keeps the choice and 1 is
   // "no" and asks again.
   Answer({2, 0});
   EXPECT_EQ(WriteSector(disk_, 4, 2), DISK_IO_WRITE_FAILED);
   // The refused write must not have reached the new disk, whose sector still reads as zeros.
   EXPECT_EQ(ReadSector(disk_, 4), zeros);
   ASSERT_EQ(Asked().size(), 2u);
   EXPECT_EQ(Asked()[1].id, "disk.locked.confirm");
   EXPECT_EQ(Asked()[1].defaultAnswer, 0);

   /* Answer 3 and "no": asked again, and the disk's flag stays clear. */
   ClearAsked();
   // Answer 3 sets the flag at once, "no" clears it again, and 2 with "yes" then fails just this
   // request: four questions in all.
   Answer({3, 1, 2, 0});
   EXPECT_EQ(WriteSector(disk_, 4, 2), DISK_IO_WRITE_FAILED);
   EXPECT_EQ(Asked().size(), 4u);
   EXPECT_FALSE(disk_->failWithoutAsking.load());

   /* Answer 3 confirmed: this and later requests fail without a question. */
   ClearAsked();
   Answer({3, 0});
   EXPECT_EQ(WriteSector(disk_, 4, 2), DISK_IO_WRITE_FAILED);
   EXPECT_TRUE(disk_->failWithoutAsking.load());
   EXPECT_EQ(WriteSector(disk_, 5, 2), DISK_IO_WRITE_FAILED);
   // Both questions belong to the first write. The second finds the flag set in Disk_IOComplete
   // and goes straight to its failure.
   EXPECT_EQ(Asked().size(), 2u);
   // With the flag still set, the next step would fail without asking.
   disk_->failWithoutAsking.store(false);

   /* Answer 1: the option stays on for the run; no further question. */
   ClearAsked();
   Answer({1});
   EXPECT_EQ(WriteSector(disk_, 6, 2), DISK_IO_DONE);
   // Unlike answer 0, this one does not mark the request, so FinishRequest leaves the option on
   // and the write to sector 7 is never refused.
   EXPECT_TRUE(DiskLib_GetIgnorePermissions());
   EXPECT_EQ(WriteSector(disk_, 7, 2), DISK_IO_DONE);
   EXPECT_EQ(Asked().size(), 1u);
   EXPECT_EQ(ReadSector(disk_, 7), twos);
}

TEST_F(DiskIOTest, TheQuestionOfAWorkerIsAskedOnTheMainLoop)
{
   OpenReadOnlyExtentDisk(disk_);
   Poll_InitDefault();
   ASSERT_TRUE(Disk_StartHandoff());
   // A default id equals no running thread, so the check at the end also fails if the question was
   // never asked.
   std::thread::id asker;
   MsgCallback cb;
   Msg_GetHandlers(&cb);
   // The handler is a plain function pointer and its lambda can capture nothing, so it reaches the
   // local through this static.
   static std::thread::id *where;
   where = &asker;
   cb.question = [](const char *const *n, int d, const char *id, const char *t) {
      *where = std::this_thread::get_id();
      return DiskTestAnswer(n, d, id, t);
   };
   Msg_SetHandlers(&cb);
   Answer({0});
   std::vector<uint8_t> buf(512, 9);
   AioMgrRequest *r = AioMgr_AllocRequest(1);
   AioMgr_InitSingleRequest(r, true, 1, 1, 512, buf.data());
   Done done;
   /* The device's thread queues; the main thread runs its loop meanwhile. */
   std::thread device([&] { Disk_QueueIO(disk_, r, nullptr, Record, &done); });
   // The lock is dropped before each loop turn, because the completion runs inside that turn on
   // this same thread and Record takes the lock again.
   for (;;) {
      {
         std::lock_guard<std::mutex> g(done.lock);
         if (!done.codes.empty()) {
            break;
         }
      }
      Poll_LoopOnce(POLL_CS_MAIN, 10000, nullptr);
   }
   // Disk_QueueIO may still be returning on the device's thread, and both the descriptor and done
   // are used there by reference.
   device.join();
   EXPECT_EQ(done.codes, std::vector<int>{DISK_IO_DONE});
   EXPECT_EQ(asker, std::this_thread::get_id());
   Disk_StopHandoff();
   Poll_Exit();
   AioMgr_FreeRequest(r);
}

/*
 * A disk library whose completions come from a worker thread and whose
 * sync waits until no request is queued or completing, as an I/O manager
 * with threads of its own does. The worker completes the first request
 * only once the main thread sits in that sync: the order in which a
 * worker that waited for the main thread would never be let go.
 */
struct WorkerLibrary {
   std::mutex lock;
   std::condition_variable cv;
   std::vector<std::pair<DiskLibIOFn, void *>> queue;
   int outstanding = 0;   /* queued or inside their completion */
   int queuedCount = 0;
   bool inSync = false;
   bool stop = false;
   std::thread worker;

   void Run()
   {
      std::unique_lock<std::mutex> g(lock);
      for (;;) {
         // The first request is held until the main thread is in the sync. A requeued one raises
         // queuedCount to 2 and passes without that, since the main thread is then running its
         // loop and not syncing.
         cv.wait(g, [&] { return stop || (!queue.empty() && (queuedCount > 1 || inSync)); });
         if (stop) {
            return;
         }
         auto [fn, data] = queue.front();
         queue.erase(queue.begin());
         // Worked out under the lock and before the completion, which may lead to another request
         // being queued and change both counts.
         bool first = queuedCount == 1 && outstanding == 1;
         // The completion runs unlocked, so WorkerQueue and WorkerSync can take the lock
         // meanwhile.
         g.unlock();
         fn(data, first ? DISKLIBERR_ACCESS_FORBIDDEN : DISKLIBERR_SUCCESS);
         g.lock();
         // Counted down only after the completion returned. A completion that waited for the main
         // thread would keep this above zero, and the sync, and with it the test, would hang.
         outstanding--;
         cv.notify_all();
      }
   }
};
// The library functions receive no context of their own, so they find the current case's library
// here; it is set before anything is queued.
WorkerLibrary *workerLibrary;

DiskLibError
WorkerQueue(DiskLibHandle *, const AioMgrRequest *, DiskLibIOFn fn, void *data)
{
   std::lock_guard<std::mutex> g(workerLibrary->lock);
   workerLibrary->queue.push_back({fn, data});
   workerLibrary->outstanding++;
   workerLibrary->queuedCount++;
   // The worker and the sync wait on the same variable for different conditions, so every waiter
   // is woken to check its own.
   workerLibrary->cv.notify_all();
   return DISKLIBERR_PENDING;
}

DiskLibError
WorkerSync(DiskLibHandle *)
{
   std::unique_lock<std::mutex> g(workerLibrary->lock);
   // This is what releases the first request to the worker, so the refusal always happens during
   // the flush.
   workerLibrary->inSync = true;
   workerLibrary->cv.notify_all();
   workerLibrary->cv.wait(g, [] { return workerLibrary->outstanding == 0; });
   workerLibrary->inSync = false;
   return DISKLIBERR_SUCCESS;
}

const DiskLibOps workerOps = {DiskLib_Open, DiskLib_Close, DiskLib_GetInfo, DiskLib_FreeInfo,
                              Disk_Check,   Disk_Repair,   Disk_FreeReport, WorkerQueue,
                              DiskLib_CreateChild, WorkerSync};

TEST_F(DiskIOTest, AFlushWaitingForAWorkerThatAsksTheLockedQuestionCompletes)
{
   struct Case {
      const char *what;
      std::initializer_list<int> answers;
      int code;
      int queued;   /* times the request reached the library */
   };
   const Case cases[] = {
      {"queued again once", {0}, DISK_IO_DONE, 2},
      {"failed, confirmed", {2, 0}, DISK_IO_WRITE_FAILED, 1},
   };
   Poll_InitDefault();
   ASSERT_TRUE(Disk_StartHandoff());
   Disk_SetLibOps(&workerOps);
   /* The device is open on the library above: any handle does. */
   int handleStandIn = 0;
   // Never dereferenced by the two replaced functions, but it must not be null: AskLockedOnMain
   // takes a null handle for a closed disk and would fail the request instead of queueing it
   // again.
   DiskLibHandle *fakeHandle = reinterpret_cast<DiskLibHandle *>(&handleStandIn);
   disk_->handle = fakeHandle;
   disk_->isOpen = true;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      WorkerLibrary library;
      workerLibrary = &library;
      library.worker = std::thread([&library] { library.Run(); });
      ClearAsked();
      Answer(c.answers);
      std::vector<uint8_t> buf(512, 7);
      AioMgrRequest *r = AioMgr_AllocRequest(1);
      AioMgr_InitSingleRequest(r, true, 2, 1, 512, buf.data());
      Done done;
      ASSERT_EQ(Disk_QueueIO(disk_, r, nullptr, Record, &done), DISKLIBERR_PENDING);
      /* The worker completes the request, refused, while the flush waits for it. */
      EXPECT_TRUE(Disk_Flush(disk_));
      EXPECT_TRUE(Asked().empty()) << "the question waits for the main loop";
      for (;;) {
         {
            std::lock_guard<std::mutex> g(done.lock);
            if (!done.codes.empty()) {
               break;
            }
         }
         Poll_LoopOnce(POLL_CS_MAIN, 10000, nullptr);
      }
      EXPECT_EQ(done.codes, std::vector<int>{c.code});
      // One question per answer: a single one for "once", and the question plus its confirmation
      // for the failure.
      EXPECT_EQ(Asked().size(), c.answers.size());
      EXPECT_FALSE(DiskLib_GetIgnorePermissions());
      {
         std::lock_guard<std::mutex> g(library.lock);
         EXPECT_EQ(library.queuedCount, c.queued);
         // Set under the lock so the worker cannot miss it between its check and its wait. The
         // join must follow before library leaves scope, as destroying a joinable thread ends the
         // process.
         library.stop = true;
         library.cv.notify_all();
      }
      library.worker.join();
      workerLibrary = nullptr;
      AioMgr_FreeRequest(r);
   }
   disk_->isOpen = false;
   // TearDown closes any handle that is not null, and this one was never opened by the library.
   disk_->handle = nullptr;
   Disk_StopHandoff();
   Poll_Exit();
}

std::vector<std::string> removals;
void
FailingRemoval(const char *name, HotPlugDoneFn done, void *data)
{
   removals.push_back(name);
   // The failure reaches RemovalDone, which clears the disk's removableOnError, so a disk whose
   // removal failed is not asked about again.
   done(-1, data);
}
const HotPlugOps failingRemovalOps = {nullptr, FailingRemoval, nullptr, nullptr};

TEST_F(DiskIOTest, FailedRequestsAskHotPlugOnceForSCSIAndNeverForIDE)
{
   Disk_SetLibOps(&queueOps);
   HotPlug_SetOps(&failingRemovalOps);
   removals.clear();
   completeWith = DISKLIBERR_FILEIO | 0x5000;
   DiskDevice *ide = Device("ide0:0", DISK_ADAPTER_IDE);

   /* Without the setting nothing is removed. */
   EXPECT_EQ(WriteSector(disk_, 0, 1), DISK_IO_WRITE_FAILED);
   EXPECT_TRUE(removals.empty());

   DiskSetRemoveOnErrorForTest(true);
   EXPECT_EQ(WriteSector(disk_, 0, 1), DISK_IO_WRITE_FAILED);
   EXPECT_EQ(WriteSector(disk_, 0, 1), DISK_IO_WRITE_FAILED);
   EXPECT_EQ(WriteSector(ide, 0, 1), DISK_IO_WRITE_FAILED);
   // Of the three writes made with the setting on, the first asks for the removal, the second
   // finds the flag cleared by its failure, and the IDE disk never had the flag.
   EXPECT_EQ(removals, std::vector<std::string>{"scsi0:1"});
   EXPECT_FALSE(disk_->removableOnError.load());
}

std::mutex serialLock;
std::vector<uint64_t> serials;
// Called from all four threads at once, hence the lock around the list; the completion runs
// outside it.
DiskLibError
SerialQueue(DiskLibHandle *, const AioMgrRequest *, DiskLibIOFn fn, void *data)
{
   {
      std::lock_guard<std::mutex> g(serialLock);
      serials.push_back(static_cast<DiskIORequest *>(data)->serial);
   }
   fn(data, DISKLIBERR_SUCCESS);
   return DISKLIBERR_PENDING;
}
const DiskLibOps serialOps = {DiskLib_Open, DiskLib_Close, DiskLib_GetInfo, DiskLib_FreeInfo,
                              Disk_Check,   Disk_Repair,   Disk_FreeReport, SerialQueue,
                              DiskLib_CreateChild, DiskLib_Sync};

void
Count(int, void *data)
{
   static_cast<std::atomic<int> *>(data)->fetch_add(1);
}

TEST_F(DiskIOTest, RequestsFromFourThreadsGetUniqueSerials)
{
   Disk_SetLibOps(&serialOps);
   serials.clear();
   // The start is 0xFFFFFE0B, so 501 serials are used up to 0xFFFFFFFF and the other 7499 of the
   // 8000 lie beyond 32 bits. A counter cut to 32 bits would break the range check at the end.
   Disk_SetSerialForTest(0xFFFFFFFFull - 500);   /* across the low word's wrap */
   constexpr int PER_THREAD = 2000;
   std::atomic<int> completed{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < 4; t++) {
      threads.emplace_back([&] {
         std::vector<uint8_t> buf(512);
         // Each thread has its own descriptor and buffer; what they share is the device with its
         // pool and the serial counter.
         AioMgrRequest *r = AioMgr_AllocRequest(1);
         AioMgr_InitSingleRequest(r, false, 0, 1, 512, buf.data());
         for (int i = 0; i < PER_THREAD; i++) {
            Disk_QueueIO(disk_, r, nullptr, Count, &completed);
         }
         AioMgr_FreeRequest(r);
      });
   }
   for (std::thread &t : threads) {
      t.join();
   }
   // SerialQueue completes each request before returning, so after the joins the count is final.
   EXPECT_EQ(completed.load(), 4 * PER_THREAD);
   std::set<uint64_t> unique(serials.begin(), serials.end());
   EXPECT_EQ(unique.size(), serials.size());
   // 8000 distinct serials whose ends lie 7999 apart leave no gap, so none was skipped or given
   // out twice.
   EXPECT_EQ(*unique.rbegin() - *unique.begin(), 4u * PER_THREAD - 1);
}

}  // namespace
