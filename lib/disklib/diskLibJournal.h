/*
 * diskLibJournal.h --
 *
 *    Intent records of the operations that move several files of a disk
 *    (a rename, and the replacement of a disk by its grown or migrated
 *    copy). Before the first file moves, the operation writes what it is
 *    about to do into a journal file beside the disk and holds an
 *    exclusive lock on it; when the last step is done it deletes the
 *    journal. A process killed on the way leaves the journal unlocked:
 *    the next open of the disk (or the next operation on it) finds it and
 *    puts the disk back whole (DiskLibJournal_Recover), old or new.
 *
 *    Journal text: a first line naming the operation ("rename" or
 *    "replace"), then lines "KEY<TAB>VALUE[<TAB>VALUE]", each ending in
 *    "\n", and a last line "end" (a journal without it was cut off
 *    while it was written, before anything moved). File names in it never hold a tab or a line end (such names
 *    are refused before anything moves).
 *
 *    State per journal:  none --Begin--> held --End--> none
 *                        held --(process dies)--> stale --Recover--> none
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "disklib/diskLib.h"

struct KeySafeUserRing;

/* A journal this process holds. */
struct DiskLibJournal {
   int fd = -1;
   std::string path;
};

/* The journal of the rename of the disk at path, of the replacement of it, and of its creation. */
std::string DiskLibJournal_RenamePath(const std::string &path);
std::string DiskLibJournal_ReplacePath(const std::string &path);
std::string DiskLibJournal_CreatePath(const std::string &path);

/* Flushes the directory holding path, so that a new or removed name survives a crash. */
void DiskLibSyncDirectoryOf(const std::string &path);

/* Whether text can stand in a journal line (no tab, no line end). */
bool DiskLibJournal_Writable(const std::string &text);

/*
 * Writes text to the journal at path (durably: the file and its directory
 * are flushed) and keeps it locked. Kind 39 when a journal is there.
 */
DiskLibError DiskLibJournal_Begin(const std::string &path, const std::string &text,
                                  DiskLibJournal *journal);
/*
 * Takes over the journal at path that no live operation holds: its text
 * to *text and the lock to *journal. False when there is none or it is
 * held.
 */
bool DiskLibJournalClaim(const std::string &path, std::string *text, DiskLibJournal *journal);
/* The operation is complete (or undone): the journal goes. */
void DiskLibJournal_End(DiskLibJournal *journal);

/* The lines of a journal text after its first, split at tabs. */
std::vector<std::vector<std::string>> DiskLibJournal_Lines(const std::string &text,
                                                           std::string *operation);

/*
 * Finishes or undoes what a process that died left of the operations on
 * the disk at path (its rename and replacement journals); journals that
 * a live operation holds are left alone. Success when nothing was left
 * or the disk is whole again.
 */
DiskLibError DiskLibJournal_Recover(const char *path, const KeySafeUserRing *keys);

/*
 * A point of a multi-file operation or of a sparse extent's grain
 * allocation (for the interruption tests): the hook, when installed,
 * runs at each named step. A grain allocation passes "grain-allocated"
 * (its place taken, its data not yet written), "grain-data-written",
 * then, for each table copy it writes, "grain-table-redundant" and
 * "grain-table-primary" (that copy on the file), before it completes.
 * The hook may run on an I/O completion thread.
 */
typedef void (*DiskLibStepHook)(const char *step);
void DiskLib_SetStepHook(DiskLibStepHook hook);
void DiskLibStep(const char *step);
