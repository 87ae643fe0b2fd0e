/*
 * retryIo_test.cpp --
 *
 *    The disk I/O retry layer over a fake underlying manager whose
 *    requests the test completes one by one (a close drops the file's
 *    outstanding ones, as the layer's reissue needs), and over the real
 *    "Simple" manager through the disk library: quiet retries and the
 *    questions, the disk-full question, volume events, a user retry
 *    superseding the other requests, the question spacing, the counters,
 *    and the set-up and teardown of the default names.
 */
#include "qor/disk/retryIo.h"

#include <deque>
#include <string>
#include <vector>

#include "disklib/diskLib.h"
#include "file/fileVolume.h"
#include "qor/disk/diskTestFixture.h"
#include "qor/counters/hostIoStats.h"
#include "qor/counters/perfCounters.h"
#include "qor/ui/uiGlue.h"
#include "testsupport/logCapture.h"

namespace {

/* ---- The fake underlying manager ---- */

struct FakeFile {
   std::string path;
};

// One asynchronous request held back until the test completes it. The file pointer lets FakeClose
// find the requests that belong to the file being closed.
struct FakePending {
   FakeFile *file;
   AioMgrCompletionFn completion;
   void *clientData;
   uint64_t length;
};

// State shared by the fake's functions and the tests. SetUp assigns a fresh FakeState, so scripted
// results, outstanding requests and counts do not carry over from one test to the next.
struct FakeState {
   std::deque<AioMgrError> syncResults;   /* synchronous requests; empty: success */
   std::deque<FakePending> pending;
   std::vector<std::string> opens;
   int closes = 0;
} fake;

// A file's private area holds a single pointer: FakeOpen stores a heap FakeFile there and
// FakeClose deletes it.
void
FakeSizes(size_t *m, size_t *f)
{
   *m = 0;
   *f = sizeof(FakeFile *);
}

// Reopenings by the layer pass through here as well, so fake.opens grows by one for the first open
// of a file and by one for each reopening.
AioMgrError
FakeOpen(AioMgr *, AioMgrFile *file, const char *path, uint32_t, uint32_t)
{
   *static_cast<FakeFile **>(file->priv) = new FakeFile{path};
   fake.opens.push_back(path);
   return AIOMGR_SUCCESS;
}

FakeFile *
Fake(AioMgrFile *file)
{
   return *static_cast<FakeFile **>(file->priv);
}

void
FakeClose(AioMgrFile *file)
{
   FakeFile *f = Fake(file);
   // Erasing from a deque invalidates its iterators, so the loop goes on from the one erase
   // returns and advances by itself only past requests it keeps. The dropped requests get no
   // completion call.
   for (auto it = fake.pending.begin(); it != fake.pending.end();) {
      it = it->file == f ? fake.pending.erase(it) : it + 1;
   }
   fake.closes++;
   delete f;
}

// The completion pointer decides the mode. With one, the request is accepted and waits in
// fake.pending; without one, the next scripted result is returned at once. The buffers are not
// touched in either case.
AioMgrError
FakeQueue(AioMgrFile *file, const AioMgrIovec *, int, bool, uint64_t, uint64_t length, void *,
          AioMgrCompletionFn completion, void *clientData)
{
   if (completion != nullptr) {
      fake.pending.push_back({Fake(file), completion, clientData, length});
      return AIOMGR_ACCEPTED;
   }
   if (fake.syncResults.empty()) {
      return AIOMGR_SUCCESS;
   }
   AioMgrError r = fake.syncResults.front();
   fake.syncResults.pop_front();
   return r;
}

AioMgrError
FakeSync(AioMgrFile *)
{
   return AIOMGR_SUCCESS;
}

AioMgrError
FakeWait(AioMgrFile *, bool, uint32_t *)
{
   return AIOMGR_SUCCESS;
}

const AioMgrOps fakeOps = {"TestFake", FakeSizes, nullptr, nullptr, FakeOpen, FakeClose,
                           FakeQueue, nullptr, nullptr, FakeWait, nullptr, nullptr, FakeSync,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

/* Completes the oldest outstanding request with result (it may queue more). */
void
CompleteFirst(AioMgrError result)
{
   ASSERT_FALSE(fake.pending.empty());
   // The entry is copied and removed before its completion runs, because the completion can queue
   // a retry or close files, and both change fake.pending.
   FakePending p = fake.pending.front();
   fake.pending.pop_front();
   p.completion(p.clientData, nullptr, AioMgr_IsSuccess(result) ? p.length : 0, result);
}

/* ---- The caller's side ---- */

struct Caller {
   int calls = 0;
   // Starts at a nonzero value, so a caller whose completion did not run cannot pass for a
   // success.
   AioMgrError result = 12345;
};

// Counts the calls besides keeping the result, so that a superseded request reported twice, by its
// old completion and by its reissue, would show as calls == 2.
void
CallerDone(void *clientData, void *, uint64_t, AioMgrError result)
{
   Caller *c = static_cast<Caller *>(clientData);
   c->calls++;
   c->result = result;
}

// Read by the free-space hook at the time of the call, so a test can change it after SetUp. The
// initial maximum is far above RETRYIO_DISK_FULL_BYTES, which keeps the disk-full question out of
// tests that do not set it.
uint64_t freeBytes = UINT64_MAX;
std::vector<int> gateEvents;

// Not to be confused with AioMgr_MakeError(AIOMGR_OTHER, 5), the volume event: on a reconnecting
// file that one causes a reopening, while this one goes straight to the caller.
const AioMgrError kIoError = AioMgr_MakeErrorFromSystem(5);   /* access denied */

class RetryIoTest : public DiskTest {
protected:
   void SetUp() override
   {
      DiskTest::SetUp();
      fake = FakeState();
      freeBytes = UINT64_MAX;
      gateEvents.clear();
      File_SetFreeSpaceHook([](const char *) { return freeBytes; });
      // Static, so that the table outlives SetUp and stays valid while it is the installed
      // backend. The hooks other than inputGate are null.
      static UiBackendOps gate = [] {
         UiBackendOps ops = {};
         ops.inputGate = [](int event) { gateEvents.push_back(event); };
         return ops;
      }();
      savedUi_ = UiGlue_SetBackend(&gate);
      // The fake has to be registered and named as the underlying manager before RetryIo_Init,
      // which takes the underlying names from these settings.
      ASSERT_TRUE(AioMgr_Register(&fakeOps));
      // The value comes first; the key follows as a format with its arguments.
      Config_SetString(fakeOps.name, "%s", RETRYIO_SETTING_PLAIN);
      Config_SetString(fakeOps.name, "%s", RETRYIO_SETTING_UNBUF);
      // The reconnecting manager's underlying name is given through the library's options, not
      // through a setting.
      DiskLib_Options()->reconnectAioMgrName = fakeOps.name;
      RetryIo_Init();
      HostIo_ResetCounters();
   }
   void TearDown() override
   {
      // Files are closed first, while the layer and the fake beneath it are both in place:
      // RetryIo_Exit warns about files still open, and the layer's closes end in FakeClose. The
      // rest undoes SetUp in reverse.
      for (AioMgrFile *f : files_) {
         AioMgr_Close(f);
      }
      RetryIo_Exit();
      AioMgr_Unregister(&fakeOps);
      UiGlue_SetBackend(savedUi_);
      File_SetFreeSpaceHook(nullptr);
      DiskTest::TearDown();
   }
   /* A file of the test directory opened through manager (kept until the teardown). */
   AioMgrFile *Open(const std::string &name, const char *manager)
   {
      std::string path = root_.path(name);
      FILE *f = fopen(path.c_str(), "w");
      EXPECT_NE(f, nullptr);
      if (f != nullptr) {
         fclose(f);
      }
      AioMgrFile *file = nullptr;
      EXPECT_EQ(AioMgr_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                            0, manager),
                AIOMGR_SUCCESS);
      files_.push_back(file);
      return file;
   }
   // Queues an asynchronous 512-byte request at offset 0. The requests can share buffer_ because
   // the fake transfers no data.
   void Queue(AioMgrFile *file, bool isWrite, Caller *caller)
   {
      AioMgrIovec e = {buffer_, sizeof buffer_};
      EXPECT_EQ(AioMgr_Queue(file, &e, 1, isWrite, 0, sizeof buffer_, nullptr, CallerDone,
                             caller),
                AIOMGR_ACCEPTED);
   }
   std::vector<std::string> AskedIds()
   {
      std::vector<std::string> ids;
      for (const DiskAsked &a : Asked()) {
         ids.push_back(a.id);
      }
      return ids;
   }

   std::vector<AioMgrFile *> files_;
   char buffer_[512] = {};
   const UiBackendOps *savedUi_ = nullptr;
};

// The first issue plus five quiet retries make six issues. After 4 or 5 failures another issue is
// still outstanding and can succeed; the 6th failure uses up the last quiet retry and brings the
// question.
TEST_F(RetryIoTest, FailuresAreRetriedQuietlyFiveTimesThenAsked)
{
   struct Case {
      int failures;
      bool asked;
   } cases[] = {{4, false}, {5, false}, {6, true}};
   AioMgrFile *file = Open("disk.pqdk", RETRYIO_PLAIN_NAME);
   Config_SetString("Continue", "answer.disk.retry.ioError");
   for (const Case &c : cases) {
      SCOPED_TRACE(c.failures);
      ClearAsked();
      gateEvents.clear();
      Caller caller;
      Queue(file, false, &caller);
      for (int i = 0; i < c.failures; i++) {
         // A quiet retry is queued from inside the completion, so the next round finds the same
         // request in fake.pending again.
         CompleteFirst(kIoError);
      }
      if (c.asked) {
         /* Answered "Continue" by the configuration: the error reaches the caller. */
         EXPECT_EQ(caller.calls, 1);
         EXPECT_EQ(caller.result, kIoError);
         EXPECT_EQ(gateEvents, std::vector<int>{101});
         // The question has just set the stamp, so another is not yet due. Moving the stamp back
         // by 5,000,001 us passes the 5,000,000 us spacing.
         EXPECT_FALSE(RetryIo_QuestionDue());
         RetryIo_AgeStampForTest(RETRYIO_QUESTION_SPACING_US + 1);
         EXPECT_TRUE(RetryIo_QuestionDue());
      } else {
         EXPECT_EQ(caller.calls, 0);
         CompleteFirst(AIOMGR_SUCCESS);
         EXPECT_EQ(caller.calls, 1);
         EXPECT_EQ(caller.result, AIOMGR_SUCCESS);
         EXPECT_TRUE(gateEvents.empty());
      }
      EXPECT_TRUE(fake.pending.empty());
      EXPECT_EQ(RetryIo_InFlightCount(), 0);
   }
}

// The limit is 0x20000 = 131072 bytes. A write with 102400 free is below it and gets the disk-full
// question; a write with 1048576 free is not, and a read with 102400 free gets the ordinary
// question because only writes are checked.
TEST_F(RetryIoTest, AWriteOnANearlyFullVolumeGetsTheDiskFullQuestion)
{
   struct Case {
      uint64_t free;
      bool isWrite;
      const char *question;
   } cases[] = {
      {100 * 1024, true, "disk.retry.diskFull"},
      {1024 * 1024, true, "disk.retry.ioError"},
      {100 * 1024, false, "disk.retry.ioError"},
   };
   AioMgrFile *file = Open("disk.pqdk", RETRYIO_PLAIN_NAME);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.question);
      freeBytes = c.free;
      ClearAsked();
      /* A synchronous request asks at its first failure; "Retry" issues it again. */
      fake.syncResults = {kIoError, AIOMGR_SUCCESS};
      Answer({RETRYIO_RETRY});
      AioMgrIovec e = {buffer_, sizeof buffer_};
      // The null completion makes the request synchronous: the fake returns kIoError, the question
      // is answered "Retry", and the second issue takes AIOMGR_SUCCESS from the script.
      EXPECT_EQ(AioMgr_Queue(file, &e, 1, c.isWrite, 0, sizeof buffer_, nullptr, nullptr, nullptr),
                AIOMGR_SUCCESS);
      EXPECT_EQ(AskedIds(), std::vector<std::string>{c.question});
   }
}

TEST_F(RetryIoTest, TheSettingsForbidTheQuestionOrLimitItToTwoAnswers)
{
   struct Case {
      const char *what;
      bool noQuestion;
      bool twoAnswers;
      int asked;           // questions asked
      int defaultAnswer;   // the default of the one asked: "Abort" of two, "Continue" of three
   } cases[] = {
      {"three answers", false, false, 1, RETRYIO_CONTINUE},
      {"two answers", false, true, 1, RETRYIO_STOP},
      {"no question: continue", true, false, 0, 0},
   };
   AioMgrFile *file = Open("disk.pqdk", RETRYIO_PLAIN_NAME);
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Config_SetBool(c.noQuestion, "%s", RETRYIO_SETTING_NO_QUESTION);
      Config_SetBool(c.twoAnswers, "%s", RETRYIO_SETTING_TWO_ANSWERS);
      ClearAsked();
      gateEvents.clear();
      Answer({RETRYIO_CONTINUE});
      fake.syncResults = {kIoError};
      AioMgrIovec e = {buffer_, sizeof buffer_};
      EXPECT_EQ(AioMgr_Queue(file, &e, 1, false, 0, sizeof buffer_, nullptr, nullptr, nullptr),
                kIoError);
      std::vector<DiskAsked> asked = Asked();
      ASSERT_EQ((int)asked.size(), c.asked);
      // With the question forbidden the list is empty, so asked[0] may be read only in the other
      // cases.
      if (c.asked > 0) {
         EXPECT_EQ(asked[0].defaultAnswer, c.defaultAnswer);
      }
      // The gate event is expected even when no question is put.
      EXPECT_EQ(gateEvents, std::vector<int>{101});
      // The case without a question leaves its scripted answer unused; clearing the list keeps it
      // from answering a later question.
      std::lock_guard<std::mutex> guard(diskQuestions.lock);
      diskQuestions.answers.clear();
   }
}

TEST_F(RetryIoTest, TheExtraTableOpensOnlyWhileRegistered)
{
   std::string path = root_.path("x.pqdk");
   FILE *f = fopen(path.c_str(), "w");
   ASSERT_NE(f, nullptr);
   fclose(f);
   AioMgrFile *file = nullptr;
   /* The layer's set-up registered it with the other three. */
   ASSERT_EQ(AioMgr_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, 0, RETRYIO_EXTRA_NAME),
             AIOMGR_SUCCESS);
   AioMgr_Close(file);
   fake.opens.clear();
   // A second registration on top of the one made by RetryIo_Init. The single unregistration below
   // still disables the table, so registrations are not counted.
   RetryIo_RegisterExtra();
   ASSERT_EQ(AioMgr_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, 0, RETRYIO_EXTRA_NAME),
             AIOMGR_SUCCESS);
   EXPECT_EQ(fake.opens, std::vector<std::string>{path});
   AioMgr_Close(file);
   RetryIo_UnregisterExtra();
   EXPECT_EQ(AioMgr_Open(&file, path.c_str(), FILEIO_OPEN_ACCESS_READ, 0, RETRYIO_EXTRA_NAME),
             (AioMgrError)AIOMGR_NO_MANAGER);
   // The open refused for lack of a manager must leave no entry in the layer's list.
   EXPECT_EQ(RetryIo_OpenFileCount(), 0);
}

TEST_F(RetryIoTest, AVolumeThatCameBackReopensItsFilesAndIssuesTheirRequestsAgain)
{
   AioMgrFile *a = Open("a.pqdk", RETRYIO_RECONNECT_NAME);
   AioMgrFile *b = Open("b.pqdk", RETRYIO_RECONNECT_NAME);
   Caller callers[4];
   Queue(a, false, &callers[0]);
   Queue(a, true, &callers[1]);
   Queue(b, false, &callers[2]);
   Queue(b, true, &callers[3]);
   ASSERT_EQ(fake.opens.size(), 2u);
   // One failed request is enough for both files, since they lie on the same volume.
   CompleteFirst(AioMgr_MakeError(AIOMGR_OTHER, 5));
   /* Both files were closed and opened again, and all four requests issued again. */
   EXPECT_EQ(fake.closes, 2);
   EXPECT_EQ(fake.opens.size(), 4u);
   // The completion took one request off the queue and the closes dropped the other three; the
   // reissue brings the number back to four.
   EXPECT_EQ(fake.pending.size(), 4u);
   EXPECT_TRUE(Asked().empty());
   while (!fake.pending.empty()) {
      CompleteFirst(AIOMGR_SUCCESS);
   }
   for (const Caller &c : callers) {
      EXPECT_EQ(c.calls, 1);
      EXPECT_EQ(c.result, AIOMGR_SUCCESS);
   }
   /* Other errors of a reconnecting file go to the caller without a question. */
   Caller other;
   Queue(a, false, &other);
   CompleteFirst(kIoError);
   EXPECT_EQ(other.calls, 1);
   EXPECT_EQ(other.result, kIoError);
   EXPECT_TRUE(Asked().empty());
}

TEST_F(RetryIoTest, AUserRetrySupersedesTheOtherRequestsOfTheReopenedFiles)
{
   AioMgrFile *a = Open("a.pqdk", RETRYIO_PLAIN_NAME);
   AioMgrFile *b = Open("b.pqdk", RETRYIO_PLAIN_NAME);
   Caller failing, sameFile, otherFile;
   Queue(a, true, &failing);
   Queue(a, false, &sameFile);
   Queue(b, false, &otherFile);
   /* The failing request goes to the back of the queue with each quiet retry. */
   for (int i = 0; i <= RETRYIO_QUIET_RETRIES; i++) {
      CompleteFirst(kIoError);
      if (i < RETRYIO_QUIET_RETRIES) {
         /* Rotate the two others to keep the failing one first. */
         ASSERT_EQ(fake.pending.size(), 3u);
         // The retry turned [failing, same, other] into [same, other, failing]; moving the last
         // entry to the front restores the first order. Passing back() to push_front is valid
         // because a deque keeps references to its elements when it grows at an end.
         fake.pending.push_front(fake.pending.back());
         fake.pending.pop_back();
      }
      // The answer must be in place before the sixth failure, as the question is asked inside that
      // completion.
      if (i == RETRYIO_QUIET_RETRIES - 1) {
         Answer({RETRYIO_RETRY});
      }
   }
   EXPECT_EQ(AskedIds(), std::vector<std::string>{"disk.retry.ioError"});
   /* Both files reopened, their other requests issued again, the failing one too. */
   EXPECT_EQ(fake.closes, 2);
   EXPECT_EQ(fake.opens.size(), 4u);
   // The failing request was taken off by its completion and the closes dropped the other two, so
   // three entries mean that each was issued again exactly once.
   EXPECT_EQ(fake.pending.size(), 3u);
   while (!fake.pending.empty()) {
      CompleteFirst(AIOMGR_SUCCESS);
   }
   for (const Caller *c : {&failing, &sameFile, &otherFile}) {
      EXPECT_EQ(c->calls, 1);
      EXPECT_EQ(c->result, AIOMGR_SUCCESS);
   }
}

// Three synchronous requests of 100 bytes, two reads and a write, and one asynchronous write of
// 512: 200 bytes read, 100 + 512 = 612 written, 812 together.
TEST_F(RetryIoTest, TheCountersCountEveryRequest)
{
   AioMgrFile *file = Open("disk.pqdk", RETRYIO_PLAIN_NAME);
   AioMgrIovec e = {buffer_, 100};
   for (bool isWrite : {false, false, true}) {
      EXPECT_EQ(AioMgr_Queue(file, &e, 1, isWrite, 0, 100, nullptr, nullptr, nullptr), 0u);
   }
   Caller c;
   Queue(file, true, &c);   /* 512 bytes */
   CompleteFirst(AIOMGR_SUCCESS);
   uint64_t counters[HOSTIO_DISK_COUNTERS];
   PerfCounters_SnapshotStats(counters);
   EXPECT_EQ(counters[HOSTIO_DISK_OPS], 4u);
   EXPECT_EQ(counters[HOSTIO_DISK_READS], 2u);
   EXPECT_EQ(counters[HOSTIO_DISK_WRITES], 2u);
   EXPECT_EQ(counters[HOSTIO_DISK_BYTES], 812u);
   EXPECT_EQ(counters[HOSTIO_DISK_READ_BYTES], 200u);
   EXPECT_EQ(counters[HOSTIO_DISK_WRITTEN_BYTES], 612u);
}

using RetryIoDeathTest = RetryIoTest;

TEST_F(RetryIoDeathTest, AVolumeThatIsGoneStopsTheMachine)
{
   // In this style the child process runs the test from its start, so it has its own fixture, open
   // file and queued request before the fatal completion.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   AioMgrFile *a = Open("a.pqdk", RETRYIO_RECONNECT_NAME);
   Caller c;
   Queue(a, false, &c);
   // Only the child completes the request. In the parent it stays outstanding until the teardown
   // closes the file, where FakeClose drops it without calling back.
   EXPECT_DEATH(CompleteFirst(AioMgr_MakeError(AIOMGR_OTHER, 8)), "stopped on an I/O error");
}

/* Over the real manager: a disk the library opens goes through the layer. */
class RetryIoDiskTest : public DiskTest {};

TEST_F(RetryIoDiskTest, ADiskOpenedByTheLibraryGoesThroughTheLayer)
{
   std::string path = root_.path("vm/disk.pqdk");
   CreateDisk(path, DISKLIB_KIND_MONOLITHIC_SPARSE, 2048);
   const char *bufferedBefore = DiskLib_Options()->bufferedAioMgrName;
   const char *unbufferedBefore = DiskLib_Options()->unbufferedAioMgrName;
   // Reset after the disk is created and before it is opened, so the counts checked below come
   // from the open and the read.
   HostIo_ResetCounters();
   RetryIo_Init();
   EXPECT_STREQ(DiskLib_Options()->bufferedAioMgrName, RETRYIO_PLAIN_NAME);
   DiskLibHandle *h = nullptr;
   ASSERT_EQ(DiskLib_Open(path.c_str(), DISKLIB_FLAG_FOLLOW_PARENTS, nullptr, &h), 0u);
   // A lower bound, as the number of files the library opens for a disk is its own affair.
   EXPECT_GE(RetryIo_OpenFileCount(), 1);
   char sector[512];
   EXPECT_TRUE(DiskLib_IsSuccess(DiskLib_ReadSectors(h, 0, 1, sector, nullptr, nullptr)));
   uint64_t counters[HOSTIO_DISK_COUNTERS];
   PerfCounters_SnapshotStats(counters);
   EXPECT_GT(counters[HOSTIO_DISK_OPS], 0u);
   EXPECT_GT(counters[HOSTIO_DISK_READ_BYTES], 0u);
   {
      LogCapture log(root_.path("config-test.log"));
      // Exit is called with the disk still open on purpose: it must warn and restore the names,
      // and the later DiskLib_Close must still take the file off the layer's list.
      RetryIo_Exit();
      EXPECT_TRUE(log.Has("is still open"));
   }
   // Compares the pointers, not the text: RetryIo_Exit has to put back the very pointers that were
   // there before.
   EXPECT_EQ(DiskLib_Options()->bufferedAioMgrName, bufferedBefore);
   EXPECT_EQ(DiskLib_Options()->unbufferedAioMgrName, unbufferedBefore);
   DiskLib_Close(h);
   EXPECT_EQ(RetryIo_OpenFileCount(), 0);
}

}  // namespace

namespace {

/* The disk layer's power-on puts the layer in place and its power-off takes it away. */
class RetryIoPowerOnTest : public DiskDevicesTest {};

TEST_F(RetryIoPowerOnTest, TheDisksOfTheMachineOpenThroughTheLayer)
{
   CreateDisk(root_.path("vm/a.pqdk"), DISKLIB_KIND_MONOLITHIC_SPARSE, 2048);
   Config_SetBool(true, "ide0:0.present");
   Config_SetString("a.pqdk", "ide0:0.fileName");
   const char *unbufferedBefore = DiskLib_Options()->unbufferedAioMgrName;
   ASSERT_TRUE(Disk_DefineAll());
   EXPECT_TRUE(RetryIo_IsActive());
   EXPECT_STREQ(DiskLib_Options()->unbufferedAioMgrName, RETRYIO_UNBUF_NAME);
   EXPECT_GE(RetryIo_OpenFileCount(), 1);
   // Powering off has to close the disks as well as remove the layer, hence the check for no open
   // files below.
   Disk_FreeAll();
   EXPECT_FALSE(RetryIo_IsActive());
   EXPECT_EQ(RetryIo_OpenFileCount(), 0);
   EXPECT_EQ(DiskLib_Options()->unbufferedAioMgrName, unbufferedBefore);
}

}  // namespace
