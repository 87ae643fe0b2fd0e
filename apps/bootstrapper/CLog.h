/*
 * CLog.h --
 *
 *    The installer's one log, reached through GetLog and handed to the
 *    operation modules, which call it through its virtual slots: the slot
 *    order below is a binary contract with separately built modules (with
 *    this toolchain the destructor takes two entries, which both sides
 *    share), so operations are only ever added after the last slot.
 *
 *    The file is UTF-16LE: a byte-order mark per opening, then one line
 *    per message, "YYYYMMDDhhmmss:" in local time, the seven-character
 *    level name, a blank, the text without CR and LF, then CR LF. Lines are
 *    written whole and flushed under the named mutex "CLog_" + the file's
 *    name, which every process logging to a file of that name shares.
 *
 *    States: closed (construction, CloseFile) -> open (OpenFile,
 *    OpenDefault) -> closed (CloseFile). Messages while closed are dropped.
 */
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "bootstrapper/CMutexHandle.h"
#include "bootstrapper/CString.h"

class CCommandLine;

class CLog {
public:
   CLog();
   /* Slot 0. */
   virtual ~CLog();
   /* Slot 1: opens path for appending; fatal error 16 when it cannot. */
   virtual void OpenFile(const CString &path);
   /* Slot 2: "pqsetup.<stamp>.log" in the temporary directory (a file
    * of the user's own, 0600: "pqsetup.<stamp>_1.log" and so on when
    * another user holds the name), with the Begin banner; fatal error 38
    * when that is no directory. */
   virtual void OpenDefault();
   /* Slot 3: the End banner, then the file is closed. */
   virtual void CloseFile();
   /* Slots 4 to 9. A null format writes nothing; a format below 65536 is
    * a string-table id. */
   virtual void Log(int level, const char16_t *format, ...);
   virtual void LogError(const char16_t *format, ...);
   virtual void LogWarning(const char16_t *format, ...);
   virtual void LogInfo(const char16_t *format, ...);
   virtual void LogDebug(const char16_t *format, ...);
   virtual void LogSevere(const char16_t *format, ...);
   /* Slots 10 to 12. */
   virtual void SetLevel(int level);
   virtual int GetLevel();
   virtual CString GetPath();
   /* Slot 13: the one writer. */
   virtual void LogV(int level, const char16_t *format, va_list args);
   /* Slot 14: "NOTICE ", "ERROR**", "WARNING", "INFO   ", "**ERROR**",
    * "DEBUG  ", else "". */
   virtual const char16_t *GetLevelName(int level);

   /* Writes text as it is (never as a format) at level. */
   void LogText(int level, const CString &text);

private:
   void OpenStream(const CString &path, int fd);
   void WriteBanner(const char16_t *word, int blanks);
   void VLogAt(int level, const char16_t *format, va_list args);
   void WriteLine(int level, const CString &message);
   /* Whether a line of level would be written now: checked before the
    * named mutex is taken, and again under it. */
   bool Wants(int level) const;

   FILE *file_ = nullptr;
   /* file_ != nullptr, readable without the mutex. */
   std::atomic<bool> open_{false};
   CMutexHandle mutex_;
   std::atomic<int> level_{3};
   CString path_;
};

/* The process's one log, made on first use. */
CLog *GetLog();

/* Chooses the file and the level from the command line: f2 / log, else
 * V / verbose names the file when usable, else the default file; d /
 * debug sets level 5. */
void InitializeLog(const CCommandLine &commandLine);
