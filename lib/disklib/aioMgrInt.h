/*
 * aioMgrInt.h --
 *
 *    Inside the I/O manager: the operations tables of the two built-in
 *    managers, which AioMgr_Init registers.
 */
#pragma once

#include "disklib/aioMgr.h"

extern const AioMgrOps aioMgrSimpleOps;
extern const AioMgrOps aioMgrUnbufOps;
