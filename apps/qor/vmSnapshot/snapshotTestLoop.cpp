/*
 * snapshotTestLoop.cpp --
 *
 *    The built-in snapshot test loop: over and over it takes a snapshot
 *    of the running machine, deletes it and consolidates the disks, each
 *    step a one-shot poll callback after the step interval. Any failure
 *    stops the process with its text, so a run ends at the first broken
 *    step.
 *
 *       SnapshotTest_Next(take) --interval--> take --done--> Next(delete)
 *       --interval--> delete, then consolidate --done--> Next(take) ...
 *
 *    The step counter ends a run after the configured number of steps.
 *    All of it runs on the main thread.
 */
#include "qor/vmSnapshot/vmSnapshot.h"

#include "qor/ruxNotices/ruxNotices.h"
#include "qor/vmSnapshot/vmSnapshotConsts.h"

#include "config/config.h"
#include "log/log.h"
#include "misc/hostinfo.h"
#include "misc/panic.h"
#include "pollDefault/poll.h"

#include <cstdint>
#include <cstdlib>

namespace {

enum { SNAPSHOT_TREE_CHANGED = 5 };

const int64_t kMicrosPerSecond = 1000000;

struct TestLoopState {
   int64_t step;            /* steps scheduled in this run */
   uint32_t uid;            /* the snapshot the take made, deleted next */
   int lastPercent;         /* the consolidation's percent last logged, modulo 100 */
   uint64_t consolidateStart;
};
TestLoopState loop;

void TestStep(void *data);

void
TestConsolidateDone(void *, SnapshotError err)
{
   if (err != 0) {
      Panic("SNAPSHOT: test loop: the consolidation failed: %s\n", Snapshot_ErrorText(err));
   }
   Log_Message("SNAPSHOT: test loop: the consolidation took %llu us.\n",
               (unsigned long long)(Hostinfo_SystemTimerUs() - loop.consolidateStart));
   SnapshotTest_Next(VMSNAP_TEST_TAKE);
}

bool
TestConsolidateProgress(void *, int percent)
{
   if (percent - loop.lastPercent > 9 || percent == 100) {
      Log_Message("SNAPSHOT: test loop: consolidated %d%%.\n", percent);
      loop.lastPercent = percent % 100;
   }
   return true;
}

void
TestTakeDone(void *, SnapshotError err, uint32_t uid)
{
   if (err != 0) {
      Panic("SNAPSHOT: test loop: the snapshot could not be taken: %s\n",
            Snapshot_ErrorText(err));
   }
   loop.uid = uid;
   SnapshotTest_Next(VMSNAP_TEST_DELETE);
}

void
TestConsolidate(void)
{
   Log_Warning("SNAPSHOT: test loop: consolidating.\n");
   loop.consolidateStart = Hostinfo_SystemTimerUs();
   loop.lastPercent = 0;
   Snapshot_BeginConsolidate(TestConsolidateProgress, nullptr, TestConsolidateDone, nullptr);
}

void
TestDelete(void)
{
   Log_Warning("SNAPSHOT: test loop: deleting snapshot %u.\n", loop.uid);
   char *cfg = Config_GetFileNameCopy();
   SnapshotError err = Snapshot_Delete(cfg, nullptr, nullptr, &loop.uid, 1, false, true);
   free(cfg);
   if (err != 0) {
      Panic("SNAPSHOT: test loop: snapshot %u could not be deleted: %s\n", loop.uid,
            Snapshot_ErrorText(err));
   }
   RuxServer_NotifySnapshot(SNAPSHOT_TREE_CHANGED);
   TestConsolidate();
}

void
TestStep(void *data)
{
   switch ((int)(intptr_t)data) {
   case VMSNAP_TEST_TAKE:
      Log_Warning("SNAPSHOT: test loop: taking a snapshot.\n");
      Snapshot_BeginTake(VMSNAP_TEST_NAME, VMSNAP_TEST_DESCRIPTION, 0, 0, TestTakeDone, nullptr);
      return;
   case VMSNAP_TEST_DELETE:
      TestDelete();
      return;
   case VMSNAP_TEST_CONSOLIDATE:
      TestConsolidate();
      return;
   default:
      Panic("NOT_IMPLEMENTED %s:%d (test loop step %d)\n", __FILE__, __LINE__,
            (int)(intptr_t)data);
   }
}

}  // namespace

int64_t
SnapshotClampDelaySeconds(int64_t seconds)
{
   const int64_t low = VMSNAP_DELAY_MIN_S, high = VMSNAP_DELAY_MAX_S;
   return seconds < low ? low : seconds > high ? high : seconds;
}

void
SnapshotTest_Next(int kind)
{
   int64_t interval = Config_GetLong(VMSNAP_TEST_INTERVAL_S, "%s", VMSNAP_SETTING_TEST_INTERVAL);
   int64_t steps = Config_GetLong(VMSNAP_TEST_STEPS, "%s", VMSNAP_SETTING_TEST_STEPS);
   if (loop.step >= steps) {
      Log_Message("SNAPSHOT: test loop: all %lld steps done.\n", (long long)loop.step);
      loop.step = 0;
      return;
   }
   Log_Message("SNAPSHOT: test loop: step %lld.\n", (long long)loop.step);
   loop.step++;
   int64_t delay = SnapshotClampDelaySeconds(interval) * kMicrosPerSecond;
   if (Poll_AddCallback(PollClassSet_Singleton(POLL_CS_MAIN), 0, TestStep,
                        (void *)(intptr_t)kind, POLL_REALTIME, (intptr_t)delay,
                        nullptr) != POLL_STATUS_OK) {
      Panic("SNAPSHOT: test loop: step %d could not be scheduled.\n", kind);
   }
}
