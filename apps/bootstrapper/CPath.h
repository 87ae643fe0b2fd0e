/*
 * CPath.h --
 *
 *    Path helpers of the installer over the platform's path layer: a path
 *    is Windows syntax (drive form "C:\x", mapped under the machine root)
 *    or a host path, with '\' and '/' both separating components. The
 *    file-system tests answer false for anything they cannot read.
 */
#pragma once

#include <cstdint>

#include "bootstrapper/CString.h"

class CPath {
public:
   /* Known paths: 0 the user's temporary directory with a trailing
    * separator, 1 the Windows directory and 2, 3 the system directory
    * with one, 4, 6 the program-files and 5, 7 the common-files
    * directory (the machine's "ProgramFilesDir" and "CommonFilesDir";
    * empty when unset, the registry's fatal errors 31 and 35 otherwise),
    * 8 the current directory with one, 9 the running program's full
    * path; empty for any other kind. */
   enum { KNOWN_TEMP = 0, KNOWN_WINDOWS = 1, KNOWN_SYSTEM = 2, KNOWN_SYSTEM_ALSO = 3,
          KNOWN_PROGRAM_FILES = 4, KNOWN_COMMON_FILES = 5, KNOWN_PROGRAM_FILES_ALSO = 6,
          KNOWN_COMMON_FILES_ALSO = 7, KNOWN_CURRENT = 8, KNOWN_PROGRAM = 9 };
   static CString GetKnownPath(int kind);

   /* SHGetFolderPathW of a CSIDL folder id plus a backslash; empty when
    * the shell has no such folder. */
   static CString GetSpecialFolder(int folder);
   /* The folder of one of the shell's names ("DESKTOP", "MYDOCUMENTS",
    * "COMMON_APPDATA", ..., any case); empty for a name not among them. */
   static CString GetSpecialFolderByName(const CString &name);

   /* A script's path: '/'-separated components (outside double quotes),
    * each a folder token ("%WINDIR%", "%PROGRAMFILES%", a shell folder
    * name), a wildcard taking the first match in what was built so far,
    * or plain text; joined with '\' and without a trailing separator. A
    * token or pattern that resolves to nothing stays as it is. */
   static CString Expand(const CString &path);

   /* Everything after the last '\' or '/' (the whole path without one). */
   static CString GetFileName(const CString &path);
   /* Everything before the last '\' or '/' (empty without one). */
   static CString GetDirectory(const CString &path);
   /* path, a separator unless it ends in one, then name. */
   static CString AppendFileName(const CString &path, const CString &name);
   /* A '\' unless the path is empty or ends with one. */
   static CString AddBackslash(const CString &path);
   /* AddBackslash, the component without leading and trailing
    * separators, AddBackslash (the host's root "/" takes no '\'). */
   static CString Append(const CString &path, const CString &component);
   /* The text after the last '.' anywhere (the whole path without one). */
   static CString GetExtension(const CString &path);
   /* The first three characters; empty when shorter. */
   static CString GetRoot(const CString &path);
   /* GetFullPathNameW; false (out unchanged) when the path cannot be made absolute. */
   static bool MakeFull(const CString &path, CString &out);

   static bool Exists(const CString &path);
   static bool IsDirectory(const CString &path);
   static bool IsFile(const CString &path);
   /* The attributes can be read and the path is not read-only (some
    * write bit set). */
   static bool IsWritable(const CString &path);

   /* It exists; no file is offline on this host. */
   static bool IsAvailable(const CString &path) { return Exists(path); }
   /* SetFileAttributesW of an existing path; false when it does not
    * exist or the call fails. */
   static bool SetAttributes(const CString &path, uint32_t attributes);
   /* Bytes free to the caller on the volume of the path's directory
    * (GetDirectory); 0 when that cannot be read. */
   static uint64_t GetFreeSpace(const CString &path);
   /* True when the path does not exist or was deleted; false when it is
    * read-only or the deletion fails. A directory is never deleted. */
   static bool Delete(const CString &path);
   /* A directory tree: flag 1 descends into subdirectories, flag 2
    * deletes files; the directory goes when every entry did. */
   static bool DeleteDirectory(const CString &path, uint32_t flags);
   /* Creates every missing directory of the path ('\' or '/' separated);
    * the rebuilt path, each component ending in '\'. Fatal error 16
    * when one cannot be made. */
   static CString CreateDirectories(const CString &path);

   /* Copies a file (lib/file's copy); an existing target is replaced
    * only with replace. False with the Windows error as the last error. */
   static bool CopyTo(const CString &source, const CString &target, bool replace);
   /* Writes the bytes of the file source to the descriptor; false with
    * the Windows error as the last error. */
   static bool CopyToDescriptor(const CString &source, int fd);

   /* What OpenOwnFile does with a name that holds a regular file of the
    * running user's own with one link that nobody else may write: passes
    * it by (OWN_SKIP), opens it for appending (OWN_APPEND) or empties it
    * (OWN_TRUNCATE). */
   enum OwnFile { OWN_SKIP, OWN_APPEND, OWN_TRUNCATE };
   /* Opens a file for writing in directory, a place other users may
    * write to as well, without following or using anything of theirs
    * (platform/platOwnFile.h): name when it is free or the user's own file
    * that own lets us use, else stem_1.ext ... stem_9.ext (the extension
    * from the last '.') and then names with a random suffix, so that names
    * taken ahead of us never run out; created O_CREAT|O_EXCL|O_NOFOLLOW,
    * mode 0600. The descriptor, which the caller closes, and in chosen
    * its path; -1 with the Windows error as the last error when no name
    * could be had. */
   static int OpenOwnFile(const CString &directory, const CString &name, OwnFile own,
                          CString &chosen);
   /* OpenOwnFile for one named path and no other name: -1 with the
    * Windows error when anything but a file own lets us use is there. */
   static int OpenOwnPath(const CString &path, OwnFile own);
   /* Whether path (not followed) is a regular file of the running user's own. */
   static bool IsOwnFile(const CString &path);
   /* The size of a file; false when it cannot be read. */
   static bool GetSize(const CString &path, uint64_t &size);

   /* The host path the path names (empty when it names none). */
   static std::string ToHost(const CString &path);
};
