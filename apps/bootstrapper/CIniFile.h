/*
 * CIniFile.h --
 *
 *    Serialised access to one INI file through the platform's profile
 *    calls: every read and write holds the named mutex "CINIFILE_" + the
 *    file's name, shared by every process of the same machine root that
 *    opens a file of that name. A missing key is told apart from an empty
 *    value by a sentinel default.
 *
 *      closed --Open (valid path)--> open (writable decided once)
 *      open --Close / Open / destruction--> closed
 */
#pragma once

#include "bootstrapper/CDelimString.h"
#include "bootstrapper/CMutexHandle.h"
#include "bootstrapper/CString.h"

class CIniFile {
public:
   static const char16_t kSentinel[];

   CIniFile() = default;
   ~CIniFile();
   CIniFile(const CIniFile &) = delete;
   CIniFile &operator=(const CIniFile &) = delete;

   /* Fatal 3 for a path that does not exist or is a directory, 25 when
    * the mutex cannot be made. */
   void Open(const CString &path);
   void Close();
   /* The section's key names that start with prefix (no case), in file
    * order; fatal 4 when closed. */
   CDelimString GetKeys(const CString &section, const CString &prefix);
   /* True when the key exists; value empty otherwise. Fatal 4 when closed. */
   bool GetValue(const CString &section, const CString &key, CString &value);
   /* Fatal 4 when closed, 15 when the file is not writable or the write fails. */
   void SetValue(const CString &section, const CString &key, const CString &value);

   bool IsOpen() const { return opened_; }
   const CString &GetPath() const { return path_; }

private:
   CString path_;
   bool opened_ = false;
   bool writable_ = false;
   CMutexHandle mutex_;
};
