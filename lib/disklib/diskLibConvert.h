/*
 * diskLibConvert.h --
 *
 *    Converting disks of older kinds into current ones before a machine
 *    uses them: the older split sparse kind (4) is migrated into a new
 *    sparse disk by copying its data; the older flat kind (5) only gets a
 *    new descriptor that names the same extent files. The older device
 *    kind (6) cannot be converted; every other kind needs nothing.
 */
#pragma once

#include <cstdint>

#include "disklib/diskLib.h"
#include "disklib/diskLibInfo.h"
#include "disklib/diskObject.h"

struct KeySafeUserRing;

/*
 * Converts the disk at path when its kind asks for it. Kind 2 when the
 * library is not started, kind 1 without a path; kind 1 for kind 6 and for
 * kinds the conversion never takes (20, 21, outside 1..22), kind 24 for
 * 13..15; success without change for the others.
 */
DiskLibError DiskLib_ConvertIfNeeded(const char *path, bool firstVariant,
                                     const KeySafeUserRing *keys, DiskLibProgressFunc progress,
                                     void *progressData);
/* Kind 4 into kind 2 (firstVariant) or 7, by migration and commit. */
DiskLibError DiskLib_MigrateType4(const char *path, bool firstVariant,
                                  DiskLibProgressFunc progress, void *progressData,
                                  const DiskLibInfo *info);
/*
 * Kind 5 into kind 3 (one extent) or 8 over the same extent files: the
 * new descriptor is written beside the old one and takes its place; the
 * path names a whole disk at every moment. Kind 1 when an extent lies on
 * a physical drive.
 */
DiskLibError DiskLib_RewriteType5(const char *path, DiskLibProgressFunc progress,
                                  void *progressData, const DiskLibInfo *info);

/* The rename the rewrite puts its descriptor in place with (rename(2) by default; tests). */
typedef int (*DiskLibConvertRenameFn)(const char *from, const char *to);
void DiskLibConvert_SetRenameFn(DiskLibConvertRenameFn fn);
