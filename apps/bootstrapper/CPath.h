/*
 * CPath.h --
 *
 *    Path helpers of the installer over the platform's path layer: a path
 *    is Windows syntax (drive form "C:\x", mapped under the machine root)
 *    or a host path, with '\' and '/' both separating components. The
 *    file-system tests answer false for anything they cannot read.
 */
#pragma once

#include "bootstrapper/CString.h"

class CPath {
public:
   /* Known paths: 0 the user's temporary directory with a trailing
    * separator, 9 the running program's full path. */
   enum { KNOWN_TEMP = 0, KNOWN_PROGRAM = 9 };
   static CString GetKnownPath(int kind);

   /* Everything after the last '\' or '/' (the whole path without one). */
   static CString GetFileName(const CString &path);
   /* Everything before the last '\' or '/' (empty without one). */
   static CString GetDirectory(const CString &path);
   /* path, a separator unless it ends in one, then name. */
   static CString AppendFileName(const CString &path, const CString &name);
   /* GetFullPathNameW; false (out unchanged) when the path cannot be made absolute. */
   static bool MakeFull(const CString &path, CString &out);

   static bool Exists(const CString &path);
   static bool IsDirectory(const CString &path);
   static bool IsFile(const CString &path);
   /* The attributes can be read and the path is not read-only (some
    * write bit set). */
   static bool IsWritable(const CString &path);

   /* The host path the path names (empty when it names none). */
   static std::string ToHost(const CString &path);
};
