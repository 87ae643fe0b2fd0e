/*
 * debuggerLog.cpp --
 *
 *    The numbered add-in log file (see debuggerLog.h).
 */
#include "halden/debuggerLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "file/file.h"
#include "file/fileCopy.h"
#include "file/fileLock.h"
#include "halden/haldenResource.h"
#include "halden/utf8Text.h"
#include "halden/utils.h"
#include "platform/platClock.h"
#include "platform/platError.h"
#include "platform/platFile.h"
#include "platform/platMessageBox.h"
#include "platform/platPath.h"

namespace {

// Gives each running instance its own numbered log file and appends time-stamped lines to it. Open
// walks the slots in order, takes the first one it can lock, saves and empties an oversized log,
// and writes the header into a new one. From then on m_fileName doubles as the open flag: Write
// and Close do nothing while it is empty. Write builds a line from the shared stamp and the UTF-8
// text, then appends it by path.
std::string
LogSlotName(const char *dir, uint32_t slot)
{
   char name[64];
   snprintf(name, sizeof name, "pelqar-halden-%u.log", slot);
   char *path = File_PathJoinSep(dir, name);
   std::string out = path != nullptr ? path : "";
   free(path);
   return out;
}

// Slot 1 with suffix 4711 gives "pelqar-halden-1-4711.log". An empty string comes back if the path
// cannot be built.
std::string
LogCopyName(const char *dir, uint32_t slot, int suffix)
{
   char name[64];
   snprintf(name, sizeof name, "pelqar-halden-%u-%d.log", slot, suffix);
   char *path = File_PathJoinSep(dir, name);
   std::string out = path != nullptr ? path : "";
   free(path);
   return out;
}

/* The size of path, opened for reading with read sharing (created when missing). */
bool
LogProbe(const std::string &path, uint64_t *size)
{
   PlatFile *file = PlatFile_Create(path.c_str(), PLAT_GENERIC_READ, PLAT_FILE_SHARE_READ,
                                    PLAT_OPEN_ALWAYS, 0);
   if (file == nullptr) {
      return false;
   }
   // Size and close are evaluated separately, so the file is closed even when its size cannot be
   // read.
   bool sized = PlatFile_GetSize(file, size);
   bool closed = PlatFile_Close(file);
   return sized && closed;
}

/* Empties path by making it anew. */
bool
LogRecreate(const std::string &path)
{
   PlatFile *file = PlatFile_Create(path.c_str(), PLAT_GENERIC_READ | PLAT_GENERIC_WRITE,
                                    PLAT_FILE_SHARE_READ, PLAT_CREATE_ALWAYS, 0);
   return file != nullptr && PlatFile_Close(file);
}

}  // namespace

void
CDebuggerLog::ShowOpenError()
{
   ActivateMainWindow();
   std::string text = PlatCom_BstrToUtf8(LoadResourceString(IDS_LOG_OPEN_ERROR).c_str());
   std::string caption = PlatCom_BstrToUtf8(LoadResourceString(IDS_CAPTION).c_str());
   PlatMessageBox_Show(nullptr, text.c_str(), caption.c_str(), PLAT_MB_OK | PLAT_MB_ICONERROR);
}

// A slot whose lock is not obtained is skipped, but a file that cannot be probed ends the search.
// With all 20 slots held, the default wait adds up to 20 * 2500 ms, or 50 seconds.
void
CDebuggerLog::Open()
{
   char *dir = File_GetTmpDir(false);
   if (dir == nullptr) {
      ShowOpenError();
      return;
   }
   for (uint32_t slot = 1; slot <= SLOT_COUNT; slot++) {
      std::string path = LogSlotName(dir, slot);
      // Must come before LogProbe, which creates a missing file and would make every log look old.
      bool isNew = PlatFile_GetAttributes(path.c_str()) == PLAT_INVALID_FILE_ATTRIBUTES &&
                   PlatError_GetLast() == ERROR_FILE_NOT_FOUND;
      uint64_t size = 0;
      if (!LogProbe(path, &size)) {
         free(dir);
         ShowOpenError();
         return;
      }
      int err = 0;
      void *token = FileLock_Lock(path.c_str(), false, lockWaitMs_, &err);
      if (token == nullptr) {
         continue;   /* another instance holds this slot */
      }
      m_lockToken = token;
      lockPath_ = path;
      m_fileName = TextFromUtf8(path.c_str());
      // A log of exactly 2000000 bytes is continued; one byte more has it copied and emptied.
      if (size > MAX_SIZE) {
         srand(static_cast<unsigned>(PlatClock_MonotonicUs() / 1000));
         std::string copy = LogCopyName(dir, slot, rand());
         if (!File_Copy(path.c_str(), copy.c_str(), true) || !LogRecreate(path)) {
            // The lock and name are already set here, so Close is needed to leave the log closed.
            Close();
            free(dir);
            ShowOpenError();
            return;
         }
         isNew = true;
      }
      free(dir);
      // Write needs m_fileName and lockPath_, so the header has to wait until both are set.
      if (isNew) {
         Write(LoadResourceString(IDS_LOG_HEADER) + u"\n");
      }
      return;
   }
   free(dir);
   ShowOpenError();
}

void
CDebuggerLog::Write(const std::u16string &text)
{
   if (m_fileName.empty()) {
      return;
   }
   /* The stamp is formatted once a second: lines of the same second share it. */
   time_t second = time(nullptr);
   std::unique_lock<std::mutex> stampHold(stampLock_);
   // Comparing for inequality also renews the stamp when the clock is set back.
   if (stamp_.empty() || second != stampSecond_) {
      struct tm now = {};
      bool haveTime = PlatClock_LocalTime(second, &now);
      char date[101];
      char clock[101];
      if (!haveTime || strftime(date, sizeof date, "%x", &now) == 0) {
         snprintf(date, sizeof date, "#Invalid Date#");
      }
      if (!haveTime || strftime(clock, sizeof clock, "%H:%M:%S", &now) == 0) {
         snprintf(clock, sizeof clock, "#Invalid Time#");
      }
      stamp_ = std::string(date) + " " + clock + ": ";
      stampSecond_ = second;
   }
   /*
    * The process locale's date and time are ASCII: only the text needs
    * converting, and ASCII text (up to its first NUL, as the conversion
    * reads it) is its own UTF-8.
    */
   std::string line = stamp_;
   // The stamp has been copied, so conversion and file access run without holding up other
   // threads.
   stampHold.unlock();
   // Text "ab", NUL, "cd" is logged as "ab" on either path below.
   size_t end = text.find(u'\0');
   end = end == std::u16string::npos ? text.size() : end;
   bool ascii = true;
   for (size_t i = 0; i < end && ascii; i++) {
      ascii = text[i] < 0x80;
   }
   if (ascii) {
      for (size_t i = 0; i < end; i++) {
         line.push_back(static_cast<char>(text[i]));
      }
   } else {
      CUtf8Text utf8(text);
      const char *converted = utf8.Utf8();
      line += converted != nullptr ? converted : "";
   }
   /* One append of the whole line, opened and closed again: a lost line is not reported. */
   PlatFile_AppendOnce(lockPath_.c_str(), line.data(), static_cast<uint32_t>(line.size()));
}

void
CDebuggerLog::Close()
{
   // Makes a second call harmless, such as the destructor's after an explicit Close.
   if (m_fileName.empty()) {
      return;
   }
   FileLock_Unlock(lockPath_.c_str(), m_lockToken);
   m_lockToken = nullptr;
   lockPath_.clear();
   m_fileName.clear();
}
