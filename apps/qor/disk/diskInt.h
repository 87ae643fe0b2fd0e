/*
 * diskInt.h --
 *
 *    Declarations shared inside the disk module only: the cached settings
 *    the worker threads read, and the queueing step that a re-queue after
 *    the locked-disk question shares with Disk_QueueIO.
 */
#pragma once

#include "qor/disk/disk.h"

void DiskSetRemoveOnError(bool on);
void DiskSetTraceIO(bool on);

/* Hands a built request to the disk library (streamed bookkeeping included). */
DiskLibError DiskSubmit(DiskIORequest *request);
