/*
 * fileLock.h --
 *
 *    Advisory locks on files between processes, on one host or on several
 *    hosts that share a file system. The lock of a file F is the directory
 *    "F.lck" beside it, in which every process that holds or waits for
 *    the lock keeps a 512-byte member file; the layout and the record are
 *    a format that every program of the system produces and accepts (see
 *    fileLockPrimitive.cpp). Shared locks coexist; an exclusive lock
 *    conflicts with every other lock. Members left by processes of this
 *    host that have ended, and damaged members, are cleared by whoever
 *    meets them; members of other hosts are never judged dead.
 *
 *    Results are errno-style numbers: 0 success, 2 no such file, 5
 *    input/output error, 11 busy or timed out, 13 access denied, 17
 *    already exists, 20 not a directory, 30 read-only location, 33 lock
 *    directory unreadable, 38 name too long, and the other numbers of
 *    File_MapWin32Error.
 */
#pragma once

#include <cstdint>

/*
 * Locks path: shared when readOnly, else exclusive, waiting up to
 * maxWaitMs (0: no wait, 0xFFFFFFFF: no limit). Returns the lock token,
 * which the caller gives back to FileLock_Unlock, or NULL: *err 0 means
 * the lock was not obtained within the wait, another value a failure. On
 * a location where nothing can be created a shared lock is granted
 * without a member (the implicit read lock).
 */
void *FileLock_Lock(const char *path, bool readOnly, uint32_t maxWaitMs, int *err);

/* Releases a lock; the token is freed. */
int FileLock_Unlock(const char *path, void *token);

/*
 * The member that the calling thread's last lock attempt waited for in
 * vain: the process (its execution id, the process id) holding or first
 * in line for the lock, and its host. known is false when the last
 * attempt was not held up by another member (it succeeded, or failed for
 * another reason). Each FileLock_Lock of the thread replaces it.
 */
struct FileLockHolder {
   bool known;
   bool thisHost;               /* the holder runs on this host */
   char executionId[32];
   char hostId[128];            /* the holder's host id, as its record gives it */
};
void FileLock_GetLastHolder(FileLockHolder *holder);

/*
 * The path a lock is kept for: the full path of path; a physical drive
 * ("\\.\PhysicalDriveN") is locked through "pdN" in the machine-wide lock
 * directory ($PELQAR_ROOT/locks, writable by every user, so that the
 * users of one machine see each other's drive locks).
 */
char *FileLock_ResolvePath(const char *path);

/* Removes the lock of path whole: its lock directory, or an old-style lock file. */
int FileLock_DeleteLock(const char *path);

/*
 * With removeAll, FileLock_DeleteLock. Otherwise removes only the stale
 * members of path's own lock: members of ended processes of this host.
 * A live member of this host stops the clean-up with 16 (busy); members
 * of other hosts are kept. A missing lock gives 0.
 */
int FileLock_CleanupLock(const char *path, bool removeAll);
