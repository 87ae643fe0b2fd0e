/*
 * onPoll.h --
 *
 *    The poll object of VMDB over the process's poll loop
 *    (pollDefault/poll.h), and the process-wide pair of database and poll
 *    object that a program sets up at start for later users.
 *
 *    A poll object registers callbacks with the poll loop as periodic
 *    device callbacks (flags PERIODIC | READ) on a Win32 event handle in
 *    its poll class set, so a callback stays registered and fires
 *    whenever its handle is signalled. Like the poll loop itself it is
 *    used on the thread that runs the loop. Its reference count is a plain
 *    counter, taken and dropped on the threads that own the objects.
 */
#pragma once

#include <cstdint>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbPoll.h"

/* A poll object for the class set (four words), count 1; NULL without memory. */
VmdbPoll *VmdbPoll_Alloc(const uint32_t classSet[4]);

/*
 * Remembers db (a reference taken) and, when not NULL, poll (a reference
 * taken) as the process's pair, releasing a pair set before. True.
 */
bool Vmdb_SetProcessDb(VmdbDb *db, VmdbPoll *poll);
/* Releases and forgets the poll object, then the database. True. */
bool Vmdb_ClearProcessDb(void);
