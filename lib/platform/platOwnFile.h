/*
 * platOwnFile.h --
 *
 *    Files of the running user's own in a directory that other users may
 *    write to as well (the shared temporary directory): opened for writing
 *    without following, reusing or writing into anything another account
 *    planted there. The installer's log, its self-delete batch and pack
 *    copy, and the batch interpreter's output redirections go through it.
 *
 *    A name is reused only when it holds a regular file of this user's own
 *    (effective uid) with one link that neither its group nor others may
 *    write; anything else at the name (a link, a FIFO, another user's file,
 *    a hard link to a file elsewhere) is never opened for writing. A new
 *    file is created O_CREAT|O_EXCL|O_NOFOLLOW, and every file handed out
 *    is mode 0600.
 *
 *    Both calls make system calls only and allocate nothing, so that a
 *    process forked from a threaded one may use them.
 */
#pragma once

#include <cstddef>

/* What is done with a name that holds a reusable file of the user's own. */
enum PlatOwnFileReuse {
   PLATOWNFILE_SKIP,      /* passed by: another name is taken */
   PLATOWNFILE_APPEND,    /* opened for appending */
   PLATOWNFILE_TRUNCATE,  /* emptied (only after the checks) */
};

/*
 * Opens the host path for writing (O_APPEND with PLATOWNFILE_APPEND):
 * created when free, else reused as reuse says when it is reusable (see
 * the head comment). The descriptor (blocking, close-on-exec), or -1 with
 * errno: EEXIST for a name that holds something not to be reused (or any
 * file with PLATOWNFILE_SKIP), ELOOP for a link, else the open's error.
 */
int PlatOwnFile_OpenPath(const char *path, PlatOwnFileReuse reuse);

/*
 * Opens a file for writing in place of the host path: the path itself
 * when PlatOwnFile_OpenPath takes it, else the same name with "_1" ...
 * "_9" before its extension (from the last '.' of the file name), and
 * then with random suffixes, so that names another user takes ahead of
 * this one cannot run it out of names. The file name used (without its
 * directory) goes into chosen when chosen is not NULL and size holds it.
 * The descriptor, or -1 with errno (EEXIST when every name tried was
 * taken, ENAMETOOLONG for a path that leaves no room for a suffix).
 */
int PlatOwnFile_Open(const char *path, PlatOwnFileReuse reuse, char *chosen, size_t size);
