/*
 * aioMgrInt.h --
 *
 *    Inside the I/O manager: the operations tables of the two built-in
 *    managers, which AioMgr_Init registers.
 */
#pragma once

#include "disklib/aioMgr.h"

extern const AioMgrOps aioMgrSimpleOps;
/* Opens file, a record of the "Simple" manager, on a duplicate of fd's handle (AioMgr_OpenDuplicate). */
AioMgrError AioMgrSimple_OpenDuplicate(AioMgr *manager, AioMgrFile *file,
                                       const FileIODescriptor *fd, uint32_t flags);
extern const AioMgrOps aioMgrUnbufOps;
