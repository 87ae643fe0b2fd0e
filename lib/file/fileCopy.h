/*
 * fileCopy.h --
 *
 *    Further file operations: unlinking, attribute and size queries,
 *    copying with user-visible messages and an overwrite question, moving
 *    with a copy fallback, deleting directory trees, temporary files and
 *    permissions. Paths are UTF-8.
 *
 *    Copying and temporary files append their failures to the pending
 *    messages (user/msg.h) for the caller to post; the other calls only
 *    return their results and leave the Windows error (or the CRT errno)
 *    in place.
 */
#pragma once

#include <cstdint>

#include "file/fileIO.h"

/* 0, or -1 for any failure (a missing file included). */
int File_Unlink(const char *path);

/* The same; a symbolic link is removed, not what it points at. */
int File_UnlinkNoFollow(const char *path);

/* True when the (empty) directory was removed. */
bool File_DeleteEmptyDirectory(const char *path);

/* Whether the path's attributes can be read and it is not a directory. */
bool File_IsFile(const char *path);

/* The modification time in seconds since 1970, or -1. */
int64_t File_GetModTime(const char *path);

/* The modification time as the user's local short date and time, or NULL. */
char *File_GetModTimeText(const char *path);

/* The size of a file opened for reading, or -1 (NULL: -1). */
int64_t File_GetSize(const char *path);

/* The size from a handle opened without read or write access, or -1. */
int64_t File_GetSizeEx(const char *path);

/*
 * Moves source to target, replacing a file there. False (last error 87)
 * for a NULL argument; the Windows error is the last error.
 */
bool File_MoveIntoPlace(const char *target, const char *source);

/*
 * Copies the rest of an open source to an open target, 8 KB at a time.
 */
bool File_CopyFromFdToFd(FileIODescriptor *source, FileIODescriptor *target);

/*
 * Copies an open source to a new file target (replaced with overwrite,
 * else it must not exist). A target this call created is deleted again
 * when the copy fails.
 */
bool File_CopyFromFdToName(FileIODescriptor *source, const char *target, bool overwrite);

/* Answers of the overwrite question. */
enum {
   FILE_PROMPT_RETRY = 0,
   FILE_PROMPT_OVERWRITE = 1,
   FILE_PROMPT_CANCEL = 2,
   FILE_PROMPT_ASK = -1,        /* ask the user */
};

/*
 * Creates path for writing (plus access); while it exists, the answer
 * (promptAnswer, or the user's when it is FILE_PROMPT_ASK) decides:
 * Retry tries again, Overwrite truncates it, Cancel gives FILEIO_CANCELLED.
 * A given Retry answer retries once only, then the file's existence is
 * the result.
 */
FileIOResult File_CreatePrompt(FileIODescriptor *fd, const char *path, uint32_t access,
                               int promptAnswer);

/* File_CopyFromFdToName with the target made by File_CreatePrompt. */
bool File_CopyFromFdToNamePrompt(FileIODescriptor *source, const char *target, int promptAnswer);

/* Copies the file source to target. */
bool File_Copy(const char *source, const char *target, bool overwrite);

/* The same with the target made by File_CreatePrompt. */
bool File_CopyFromNameToName(const char *source, const char *target, int promptAnswer);

/*
 * Moves source to target: a rename, else (another volume, an existing
 * target) a copy that replaces the target and the deletion of the source.
 * True when the file is at the target and no longer at the source; a
 * source that cannot be deleted fails the move (the copy is removed, the
 * deletion's error is the last error).
 */
bool File_Move(const char *source, const char *target);

/*
 * Moves source over target in one rename that replaces a file there (a
 * copy only where no rename can: across file systems, say), then commits
 * target's directory to disk, so that a power cut leaves the old file or
 * the new one whole, never one written over in place. False when the
 * move fails; a directory that cannot be synced is logged.
 */
bool File_MoveOver(const char *source, const char *target);

/*
 * Deletes a directory and everything in it; read-only files are made
 * writable first. A symbolic link in the tree (or the directory itself
 * being one) is removed as a link: what it points at stays. True when
 * nothing of the tree is left (a missing directory included).
 */
bool File_DeleteDirectoryTree(const char *directory);

/*
 * Creates "<directory>/<prefix><n>" for the first n from 0 up that does
 * not exist, exclusively, read-write; returns the run-time descriptor and
 * the name in *path (free() it), or -1 with the CRT errno (14 for a NULL
 * directory or prefix).
 */
int File_MakeTemp(const char *directory, const char *prefix, char **path);

/*
 * File_MakeTemp in the directory of a full path with its base name, or in
 * the process's safe temporary directory with the name given ("pelqar"
 * for NULL).
 */
int File_MakeSafeTemp(const char *name, char **path);

/*
 * Sets the read-only attribute unless mode has the owner-write bit (0x80),
 * else clears it. False (logged) on failure.
 */
bool File_SetFilePermissions(const char *path, int mode);
