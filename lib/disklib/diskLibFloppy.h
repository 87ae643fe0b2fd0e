/*
 * diskLibFloppy.h --
 *
 *    The host floppy device a virtual floppy drive connects to when its
 *    configuration names none.
 */
#pragma once

/* Drive 0 to 3's default host device (static text); other indexes give drive 0's. */
const char *DiskLib_FloppyDefaultName(int drive);
