/*
 * diskLibDefaults.h --
 *
 *    The disk library's default options: the values the first DiskLib_Init
 *    puts in place, for callers that size things by them (a medium's
 *    extents, say) whatever the current options are.
 */
#pragma once

#include "disklib/diskLib.h"

const DiskLibOptions *DiskLib_DefaultOptions(void);
