/*
 * diskLibMigrate.h --
 *
 *    Disk migration in two phases: the start writes a complete copy of a
 *    disk beside it in another kind; the commit swaps the copy into the
 *    source's place, the abort deletes the copy. Between the phases the
 *    source is untouched and the copy is complete and closed.
 */
#pragma once

#include <cstdint>

#include "disklib/diskLibCreate.h"

struct KeySafeUserRing;

/* What the start leaves for the commit or the abort (owned by the caller). */
struct DiskLibMigration {
   char *sourcePath;
   char *newPath;
};

/*
 * Copies the disk at sourcePath into a new disk described by params (its
 * path is replaced by one derived from sourcePath). Disks with a parent
 * are not migrated here (kind 24). A failed start leaves no copy.
 */
DiskLibError DiskLib_Migrate(const char *sourcePath, const KeySafeUserRing *sourceKeys,
                             const DiskLibCreateParams *params, DiskLibProgressFunc progress,
                             void *progressData, DiskLibMigration **migration);
/*
 * Puts the copy in the source's place: the source moves aside, the copy
 * moves to its path, and only then is the source deleted. A source that
 * may not be deleted keeps its place and the copy is deleted. Frees the
 * record.
 */
DiskLibError DiskLib_MigrateCommit(DiskLibMigration *migration);
/* Deletes the copy and frees the record. */
void DiskLib_MigrateAbort(DiskLibMigration *migration);
