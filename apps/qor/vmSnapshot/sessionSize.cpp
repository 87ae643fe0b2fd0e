/*
 * sessionSize.cpp --
 *
 *    Recording-session snapshots and the session's byte count. The
 *    record/replay engine of this process never records, so there is no
 *    session to count: a recording checkpoint is always allowed and the
 *    counters stay empty.
 */
#include "qor/vmSnapshot/vmSnapshot.h"

SnapshotError
SessionSnapshot_Take(const char *name, const char *description, SnapshotTakeDoneFn done,
                     void *data)
{
   (void)name;
   (void)description;
   /* Nothing records here, so there is no session to snapshot. */
   SnapshotError err = SnapshotMakeError(SNAPSHOT_CHECKPOINT);
   if (done != nullptr) {
      done(data, err, 0);
   }
   return err;
}

bool
SessionSnapshot_Allowed(void)
{
   return true;
}

void
SessionSize_ResetCounters(void)
{
}

bool
SessionSize_ReadBase(const char *configPath)
{
   (void)configPath;
   return true;
}

void
SessionSize_Recompute(void)
{
}

void
SessionSize_Limit(int64_t *current, int64_t *limit)
{
   *current = 0;
   *limit = 0;
}
