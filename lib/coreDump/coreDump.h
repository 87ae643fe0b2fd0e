/*
 * coreDump.h --
 *
 *    Core dumps of the running process.
 */
#pragma once

/* Writes a dump of the process; true when one was written. */
bool CoreDump_CoreDump(void);
