/*
 * diskPace_test.cpp --
 *
 *    Completion pacing on a fake clock with scripted core facilities and a
 *    recorder double: the at-once or at-deadline decisions as a table, the
 *    stall notices of requests past their completion delay, a recorded run
 *    that replays to the same completion order and recordings that do not
 *    fit, the waiting completion across a checkpoint save and restore, and
 *    the CD/DVD drive's connect with its image backing and its record.
 */
#include "qor/disk/diskPace.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "pollDefault/poll.h"
#include "qor/disk/diskDevice.h"
#include "qor/disk/diskSlots.h"
#include "qor/disk/diskTestFixture.h"
#include "qor/monitor/monitor.h"
#include "qor/state/checkpoint.h"

namespace {

/* ---- The core's facilities ---- */

struct Timer {
   // Both function and argument are kept, because a cancel has to match the pair: devices can
   // share one callback and differ only in the data pointer.
   void (*fn)(void *);
   void *data;
   uint64_t at;
};

// This is one global object because the functions in coreOps are lambdas without captures, which
// is what lets them become plain function pointers. SetUp assigns a fresh Core, so each test
// starts at 1,000,000 us with no timers and zero counts.
struct Core {
   uint64_t now = 1000000;
   int stalled = 0;          /* the core's count of stalled requests */
   int runState = 0;
   std::vector<Timer> timers;
   int replaySignals = 0;
} core;

// The entries are positional and must follow the order of the fields in PaceCoreOps: clock, stall
// notice, run state, arm, cancel, replay signal.
const PaceCoreOps coreOps = {
   [] { return core.now; },
   [](int delta) { core.stalled += delta; },
   [] { return core.runState; },
   [](void (*fn)(void *), void *data, uint64_t delayUs) {
      // The delay becomes an absolute time here. A 500 us timer armed at 1,000,000 is due once the
      // clock reads 1,000,500.
      core.timers.push_back({fn, data, core.now + delayUs});
   },
   [](void (*fn)(void *), void *data) {
      for (size_t i = 0; i < core.timers.size(); i++) {
         if (core.timers[i].fn == fn && core.timers[i].data == data) {
            core.timers.erase(core.timers.begin() + (long)i);
            return;
         }
      }
   },
   [] { core.replaySignals++; },
};

/* Moves the clock and runs the timers that are due, in order. */
void
Advance(uint64_t us)
{
   // The clock jumps to its final value before any callback runs, so a callback sees the end of
   // the step and not its own deadline. Among several due timers the one armed first runs first.
   // Advance(0) moves nothing but still runs timers that a direct change of core.now made overdue.
   core.now += us;
   for (bool ran = true; ran;) {
      ran = false;
      for (size_t i = 0; i < core.timers.size(); i++) {
         if (core.timers[i].at <= core.now) {
            // The timer is copied and erased before its callback runs, because the callback may
            // arm or cancel timers and so change the vector. For the same reason the scan then
            // starts again from the first element.
            Timer t = core.timers[i];
            core.timers.erase(core.timers.begin() + (long)i);
            t.fn(t.data);
            ran = true;
            break;
         }
      }
   }
}

/* ---- The recorder and the mode word ---- */

uint32_t modeWord;
// The recorder's two directions are kept apart: written collects what a recording run stores,
// toRead holds what a replay will be given. A test replays a run by copying the first into the
// second.
struct Recorder {
   std::vector<std::vector<uint8_t>> written;
   std::deque<std::vector<uint8_t>> toRead;
   std::vector<uint8_t> current;
   // Every attempt to read counts, also one that finds the queue empty. That is how a test tells a
   // replay that stopped at a bad entry from one that went on looking for the next.
   int reads = 0;
   std::vector<std::string> failures;
} rec;

const MonitorRecorderOps recorderOps = {
   [](const char *, MonitorRecordFn, void *, void **handle, int32_t *) {
      *handle = &rec;
      return true;
   },
   [](void *) {},
   [](void *, int32_t, int32_t) {},
   [](void *, int32_t, uint8_t *entry, size_t size) {
      // The bytes are copied, so the test can inspect them after the caller's buffer is gone.
      rec.written.emplace_back(entry, entry + size);
      return true;
   },
   [](void *, int32_t, size_t *size) -> const uint8_t * {
      rec.reads++;
      if (rec.toRead.empty()) {
         return nullptr;
      }
      // The entry moves into current before it leaves the queue, since the caller gets a bare
      // pointer. That pointer holds until the next successful read overwrites current.
      rec.current = rec.toRead.front();
      rec.toRead.pop_front();
      *size = rec.current.size();
      return rec.current.data();
   },
   [](const char *, const char *what) { rec.failures.push_back(what); },
};

uint32_t
Word(const std::vector<uint8_t> &e, size_t at)
{
   // The word is copied out bytewise, so the offset needs no alignment.
   uint32_t v = 0;
   memcpy(&v, e.data() + at, 4);
   return v;
}

std::vector<uint8_t>
Entry(uint32_t magic, uint32_t value, const char *name)
{
   // An entry starts out all zero, with the magic at byte 32, the value at 36 and the device name
   // from 40. The zero fill also terminates the name, since only strlen bytes are copied. The
   // first 32 bytes stay zero.
   std::vector<uint8_t> e(DISK_PACE_ENTRY_SIZE, 0);
   memcpy(e.data() + 32, &magic, 4);
   memcpy(e.data() + 36, &value, 4);
   if (name != nullptr) {
      memcpy(e.data() + 40, name, strlen(name));
   }
   return e;
}

/* ---- Completions ---- */

std::vector<std::string> delivered;

void
CompleteA(DiskDevice *d, int32_t value)
{
   // The text carries device, function and value, so one comparison checks all three and the
   // order. Value 7 through index 1 on scsi0:0 reads "scsi0:0:B7".
   delivered.push_back(std::string(d->name) + ":A" + std::to_string(value));
}

void
CompleteB(DiskDevice *d, int32_t value)
{
   delivered.push_back(std::string(d->name) + ":B" + std::to_string(value));
}

// The position is the index given to Pace_Complete: 0 calls CompleteA and 1 calls CompleteB.
const DiskPaceCompleteFn table[] = {CompleteA, CompleteB};

int
CpuGroup(CheckpointCtx *ctx, void *)
{
   uint32_t word = 7;
   return Checkpoint_Item32(ctx, "word", -1, -1, &word) ? 1 : 0;
}

// The fixture puts the fake clock, the recorder double and a settable mode word in place for each
// test, and restores the previous tables afterwards. Devices made through Device belong to it and
// are deleted in TearDown.
class DiskPaceTest : public DiskTest {
protected:
   void SetUp() override
   {
      DiskTest::SetUp();
      core = Core();
      rec.written.clear();
      rec.toRead.clear();
      rec.reads = 0;
      rec.failures.clear();
      delivered.clear();
      modeWord = 0;
      // The current monitor table is copied and just its modeWord entry replaced, so the other
      // monitor calls keep working. The copy is a member because the installed table is used by
      // pointer until TearDown restores the old one.
      monitor_ = *Monitor_Get();
      monitor_.modeWord = [] { return modeWord; };
      savedMonitor_ = Monitor_Install(&monitor_);
      savedRecorder_ = Monitor_InstallRecorderOps(&recorderOps);
      Pace_SetCoreOps(&coreOps);
      Pace_Setup();
   }
   void TearDown() override
   {
      for (DiskDevice *d : devices_) {
         // The pacing timers are dropped while the fake core is still installed and before the
         // device is deleted; a timer left behind would hold a pointer to freed memory.
         Pace_Forget(d);
         Disk_RemoveFromStorageList(d);
         delete d;
      }
      Pace_SetCoreOps(nullptr);
      Pace_SetMinimum(0, false);
      Monitor_InstallRecorderOps(savedRecorder_);
      Monitor_Install(savedMonitor_);
      DiskTest::TearDown();
   }
   DiskDevice *Device(const char *name, int32_t delayMs = 200)
   {
      DiskDevice *d = new DiskDevice();
      snprintf(d->name, sizeof d->name, "%s", name);
      d->completionDelayMs = delayMs;
      Pace_SetTable(d, table, 2);
      Disk_AddToStorageList(d);
      devices_.push_back(d);
      return d;
   }
   std::vector<DiskDevice *> devices_;
   MonitorOps monitor_ = {};
   const MonitorOps *savedMonitor_ = nullptr;
   const MonitorRecorderOps *savedRecorder_ = nullptr;
};

TEST_F(DiskPaceTest, ACompletionComesAtOnceOrAtItsDeadline)
{
   struct Case {
      const char *what;
      int64_t minimumUs;
      uint8_t async;
      uint64_t elapsed;
      bool atOnce;
      uint64_t waitsUs;
   };
   const Case cases[] = {
      {"no minimum, flag clear", 0, 0, 0, true, 0},
      {"no minimum, flag set, later", 0, 1, 5, true, 0},
      {"a minimum, flag clear, same microsecond", 500, 0, 0, true, 0},
      {"a minimum, flag set, same microsecond", 500, 1, 0, false, 500},
      {"a minimum, flag clear, too early", 500, 0, 100, false, 400},
      {"a minimum passed", 500, 1, 600, true, 0},
   };
   // One device serves all the cases, so each must leave it with nothing pending before the next
   // begins.
   DiskDevice *d = Device("scsi0:0");
   for (const Case &c : cases) {
      delivered.clear();
      Pace_SetMinimum(c.minimumUs, true);
      Pace_Begin(d);
      // The call adds no time (0 us); it is there to set the flag. With a 500 us minimum and no
      // time elapsed, the flag decides: clear completes at once, set waits the full 500.
      Pace_ExtendMinimum(d, c.async, 0);
      core.now += c.elapsed;
      Pace_Complete(d, 1, 7);
      if (c.atOnce) {
         EXPECT_EQ(delivered, std::vector<std::string>{"scsi0:0:B7"}) << c.what;
         EXPECT_EQ(d->pace.pendingState, DISK_PACE_NONE) << c.what;
         continue;
      }
      EXPECT_TRUE(delivered.empty()) << c.what;
      EXPECT_EQ(d->pace.pendingState, DISK_PACE_WAITING) << c.what;
      // Stopping one microsecond short and then adding the last pins the deadline exactly. For 100
      // us elapsed of 500 the wait is 400, so 399 must deliver nothing and the next one must
      // deliver.
      Advance(c.waitsUs - 1);
      EXPECT_TRUE(delivered.empty()) << c.what;
      Advance(1);
      EXPECT_EQ(delivered, std::vector<std::string>{"scsi0:0:B7"}) << c.what;
      EXPECT_EQ(d->pace.pendingValue, 0) << c.what;
   }
   /* The process-wide minimum counts only while enabled; the IDE delay always does. */
   delivered.clear();
   Pace_DisableMinimum();
   d->ideDelay = 300;
   Pace_Begin(d);
   core.now += 10;
   Pace_Complete(d, 0, 1);
   EXPECT_TRUE(delivered.empty());
   // Cancelling discards the completion altogether; the long advance afterwards proves that no
   // timer was left to deliver it.
   Pace_Cancel(d);
   EXPECT_EQ(d->pace.pendingState, DISK_PACE_NONE);
   Advance(1000);
   EXPECT_TRUE(delivered.empty());
}

TEST_F(DiskPaceTest, RequestsPastTheCompletionDelayAreReportedStalledUntilTheyEnd)
{
   DiskDevice *d = Device("ide0:0", 200);
   DevStatusEntry status{};
   status.kind = DISK_STATUS_DISK;
   // The status entry lives on this test's stack, so the pointer has to be cleared at the end,
   // before TearDown handles the device.
   d->status = &status;
   Pace_Begin(d);
   // The delay is 200 ms, or 200,000 us, per request. The first begins at 0 and the second at 100
   // ms, so at 200 ms the second is not late yet and nothing is reported. At 300 ms both are late
   // and the count goes from 0 to 2 in one step.
   Advance(100000);
   Pace_Begin(d);
   EXPECT_TRUE(status.busy);
   Advance(100000);   /* the first deadline: the second still has 100 ms */
   EXPECT_EQ(core.stalled, 0);
   Advance(100000);
   EXPECT_EQ(core.stalled, 2);
   EXPECT_TRUE(d->pace.stalled);
   Pace_Begin(d);     /* one more while stalled */
   EXPECT_EQ(core.stalled, 3);
   Pace_End(d);
   Pace_End(d);
   EXPECT_EQ(core.stalled, 1);
   EXPECT_TRUE(d->pace.stalled);
   Pace_End(d);
   EXPECT_EQ(core.stalled, 0);
   EXPECT_FALSE(d->pace.stalled);
   EXPECT_FALSE(status.busy);
   EXPECT_EQ(d->pace.started, 3u);
   /* A drive with the flush flag is not counted, and ending its request is no fault. */
   d->flushFlag = true;
   Pace_Begin(d);
   Pace_End(d);
   EXPECT_EQ(d->pace.inFlight, 0);
   d->status = nullptr;
}

TEST_F(DiskPaceTest, ARecordedRunReplaysToTheSameCompletionOrder)
{
   DiskDevice *a = Device("scsi0:1");
   DiskDevice *b = Device("scsi0:2");
   Pace_SetMinimum(500, true);
   modeWord = MONITOR_MODE_RECORDING;
   // The same steps run twice, once recording and once replaying, so that any difference in the
   // result comes from the mode and not from the input.
   auto run = [&] {
      Pace_Begin(a);
      Pace_ExtendMinimum(a, 1, 0);
      Pace_Complete(a, 0, 1);   /* waits */
      Pace_Begin(b);
      // The clock is moved directly and not through Advance, so the 500 us timer of the first
      // device is overdue but has not run when the second completes. This makes the second
      // overtake the first.
      core.now += 600;
      Pace_Complete(b, 1, 2);   /* at once */
   };
   run();
   Advance(0);                  /* a's timer: recording holds it for the replay event */
   EXPECT_EQ(delivered, std::vector<std::string>{"scsi0:2:B2"});
   EXPECT_EQ(core.replaySignals, 1);
   EXPECT_EQ(a->pace.pendingState, DISK_PACE_REPLAY);
   Pace_ReplayEvent();
   std::vector<std::string> recorded = delivered;
   EXPECT_EQ(recorded, (std::vector<std::string>{"scsi0:2:B2", "scsi0:1:A1"}));
   ASSERT_EQ(rec.written.size(), 4u);
   const uint32_t magics[] = {DISK_PACE_MAGIC_DECISION, DISK_PACE_MAGIC_DECISION,
                              DISK_PACE_MAGIC_DELIVERED, DISK_PACE_MAGIC_END};
   // The values are the two decisions, 1 for the completion that waits and 0 for the one delivered
   // at once, followed by zeros in the delivery and end entries.
   const uint32_t values[] = {1, 0, 0, 0};
   for (size_t i = 0; i < 4; i++) {
      EXPECT_EQ(rec.written[i].size(), (size_t)DISK_PACE_ENTRY_SIZE);
      EXPECT_EQ(Word(rec.written[i], 32), magics[i]) << i;
      EXPECT_EQ(Word(rec.written[i], 36), values[i]) << i;
   }
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.written[2].data() + 40)), "scsi0:1");

   /* The replay takes the recorded decisions, whatever the clock says. */
   delivered.clear();
   rec.toRead.assign(rec.written.begin(), rec.written.end());
   modeWord = MONITOR_MODE_REPLAYING;
   core.timers.clear();
   // With the minimum off, the clock alone would deliver both completions at once, first device
   // first. The recorded order can come out only if the entries decide.
   Pace_SetMinimum(0, false);
   run();
   EXPECT_TRUE(core.timers.empty());
   Pace_ReplayEvent();
   EXPECT_EQ(delivered, recorded);
   EXPECT_TRUE(rec.failures.empty());
}

TEST_F(DiskPaceTest, ARecordingThatDoesNotFitEndsTheReplay)
{
   DiskDevice *a = Device("scsi0:1");
   modeWord = MONITOR_MODE_REPLAYING;
   struct Case {
      const char *what;
      std::vector<std::vector<uint8_t>> entries;
      int reads;
   };
   const Case cases[] = {
      {"a device nobody bears",
       {Entry(DISK_PACE_MAGIC_DELIVERED, 0, "scsi3:3"), Entry(DISK_PACE_MAGIC_END, 0, nullptr)},
       1},
      {"an unknown magic",
       {Entry(0x11111111, 0, "scsi0:1"), Entry(DISK_PACE_MAGIC_END, 0, nullptr)}, 1},
      {"no end marker", {Entry(DISK_PACE_MAGIC_DELIVERED, 0, "scsi0:1")}, 2},
   };
   for (const Case &c : cases) {
      rec.toRead.assign(c.entries.begin(), c.entries.end());
      rec.reads = 0;
      rec.failures.clear();
      // The waiting state is forced by hand, because a delivery entry needs a waiting completion
      // to act on. In the last case the delivery is read first and the empty queue second, hence
      // two reads.
      a->pace.pendingState = DISK_PACE_WAITING;
      Pace_ReplayEvent();
      EXPECT_EQ(rec.failures.size(), 1u) << c.what;
      EXPECT_EQ(rec.reads, c.reads) << c.what;
   }
   /* A pacing decision that is not one. */
   rec.toRead = {Entry(DISK_PACE_MAGIC_END, 0, nullptr)};
   rec.failures.clear();
   delivered.clear();
   Pace_Begin(a);
   Pace_Complete(a, 0, 3);
   EXPECT_EQ(rec.failures.size(), 1u);
   EXPECT_TRUE(delivered.empty());
}

TEST_F(DiskPaceTest, AWaitingCompletionSurvivesACheckpointSaveAndRestore)
{
   Poll_InitDefault();
   ASSERT_TRUE(Checkpoint_Init());
   static const CheckpointFuncs cpuFuncs = {CpuGroup, nullptr, nullptr, nullptr, 0};
   DeviceName_Add("cpu", &cpuFuncs, nullptr, nullptr);
   DiskDevice *d = Device("scsi0:4");
   ASSERT_TRUE(Disk_RegisterDevice(d));
   Pace_SetMinimum(1000, true);
   Pace_Begin(d);
   Pace_ExtendMinimum(d, 1, 0);
   Pace_Complete(d, 1, 42);
   ASSERT_EQ(d->pace.pendingState, DISK_PACE_WAITING);
   CheckpointCtx *ctx = Checkpoint_GetCtx();
   ctx->phase = CHECKPOINT_PHASE_PREPARE;
   // The device was never opened, so the disk's phase function returns 0 and leaves the timer
   // armed. The pacing phase is therefore called directly to disarm it.
   EXPECT_EQ(Disk_CheckpointPhase(ctx, d), 0);   /* not open: the disk's own phase refuses */
   EXPECT_TRUE(d->pace.completionArmed);
   Pace_CheckpointPhase(d, CHECKPOINT_PHASE_PREPARE);
   EXPECT_FALSE(d->pace.completionArmed);
   (void)TakePending();
   std::string file = root_.path("pace.pqss");
   ctx->savePath = strdup(file.c_str());
   ctx->kind = 8;
   ctx->phase = CHECKPOINT_PHASE_SAVING;
   ASSERT_EQ(Checkpoint_SaveAll(ctx, nullptr, true), 1);

   // All pacing state is wiped, the function table included, so the table must be set again. Index
   // 1, value 42 and the flag can then come back only from the file.
   d->pace = DiskPace();
   Pace_SetTable(d, table, 2);
   ctx->restorePath = strdup(file.c_str());
   ctx->phase = CHECKPOINT_PHASE_RESTORING;
   ASSERT_EQ(Checkpoint_RestoreAll(ctx), 1);
   EXPECT_EQ(d->pace.pendingState, DISK_PACE_WAITING);
   EXPECT_EQ(d->pace.pendingIndex, 1);
   EXPECT_EQ(d->pace.pendingValue, 42);
   EXPECT_EQ(d->pace.asyncFlag, 1);
   // Finishing arms the timer again. The clock has stood still since Pace_Begin, so the whole 1000
   // us are still ahead: 999 deliver nothing and one more delivers.
   Pace_CheckpointPhase(d, CHECKPOINT_PHASE_FINISHING);
   EXPECT_TRUE(d->pace.completionArmed);
   Advance(999);
   EXPECT_TRUE(delivered.empty());
   Advance(1);
   EXPECT_EQ(delivered, std::vector<std::string>{"scsi0:4:B42"});
   ctx->phase = CHECKPOINT_PHASE_IDLE;
   // Both names and the modules were registered process-wide, so they are removed here to keep
   // later tests from saving or restoring them.
   DeviceName_Remove("scsi0:4");
   DeviceName_Remove("cpu");
   Checkpoint_ClearModules();
   Poll_Exit();
}

TEST_F(DiskPaceTest, ACdromConnectsItsImageAndRecordsTheConnect)
{
   DiskDevice *cd = Device("ide1:0");
   cd->isCdrom = true;
   ASSERT_TRUE(TestSupport_WriteFile(root_.path("vm/disc.iso"), std::string(2048, 'x')));
   Config_SetString("tapeDrive", "ide1:0.deviceType");
   EXPECT_EQ(Cdrom_Connect(&cd->desc, true), DEVICE_CONNECT_REFUSED);
   EXPECT_EQ(TakePending(), std::vector<std::string>{"disk.cdromType"});
   Config_SetString("cdrom-raw", "ide1:0.deviceType");
   EXPECT_EQ(Cdrom_Connect(&cd->desc, true), DEVICE_CONNECT_REFUSED);
   Config_SetString("cdrom-image", "ide1:0.deviceType");
   Config_SetString("missing.iso", "ide1:0.fileName");
   EXPECT_EQ(Cdrom_Connect(&cd->desc, true), DEVICE_CONNECT_REFUSED);

   Config_SetString("disc.iso", "ide1:0.fileName");
   modeWord = MONITOR_MODE_RECORDING;
   EXPECT_EQ(Cdrom_Connect(&cd->desc, true), DEVICE_CONNECT_OK);
   EXPECT_TRUE(cd->cdrom.connected);
   EXPECT_TRUE(cd->cdrom.fileOpen);
   EXPECT_EQ(Cdrom_Connect(&cd->desc, false), DEVICE_CONNECT_OK);
   EXPECT_FALSE(cd->cdrom.connected);
   // One record for the connect and one for the disconnect; the refused attempts before ran
   // without recording.
   ASSERT_EQ(rec.written.size(), 2u);
   const std::vector<uint8_t> &r = rec.written[0];
   // The file name follows the fixed part with its terminator: "disc.iso" is 8 characters plus 1,
   // hence 9.
   ASSERT_EQ(r.size(), (size_t)DISK_CDROM_RECORD_SIZE + 9);
   EXPECT_EQ(Word(r, 32), (uint32_t)DEVICE_CONNECT_OK);
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data() + 36)), "cdrom-image");
   EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data() + 68)), "disc.iso");

   /* Replaying takes the recorded result, type and file; a record without terminators ends it. */
   modeWord = MONITOR_MODE_REPLAYING;
   // The configuration now names another file on purpose. The connect must take "disc.iso" from
   // the record and write it back into the configuration.
   Config_SetString("other.iso", "ide1:0.fileName");
   rec.toRead = {r};
   EXPECT_EQ(Cdrom_Connect(&cd->desc, true), DEVICE_CONNECT_OK);
   char *file = Config_GetString(nullptr, "ide1:0.fileName");
   EXPECT_STREQ(file, "disc.iso");
   free(file);
   std::vector<uint8_t> broken = r;
   // The last byte is the file name's terminator. Overwriting it leaves a name without an end,
   // which has to be refused and not read past the entry.
   broken.back() = 'x';
   rec.toRead = {broken};
   EXPECT_EQ(Cdrom_Connect(&cd->desc, true), DEVICE_CONNECT_REFUSED);
   EXPECT_EQ(rec.failures.size(), 1u);
   modeWord = 0;
   (void)CdromBacking_Disconnect(cd);
   free(cd->cdrom.fileName);
   cd->cdrom.fileName = nullptr;
}

}  // namespace
