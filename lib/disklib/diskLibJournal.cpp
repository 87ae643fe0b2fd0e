/*
 * diskLibJournal.cpp --
 *
 *    The journal files of multi-file disk operations: written and flushed
 *    before the operation moves anything, locked while it runs, deleted
 *    when it is done; claimed by a later recovery only when no live
 *    process holds them (an flock lock goes with its process).
 */
#include "disklib/diskLibJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "disklib/diskLibInfo.h"
#include "file/file.h"
#include "log/log.h"

namespace {

std::atomic<DiskLibStepHook> stepHook{nullptr};

bool
WriteAll(int fd, const std::string &text)
{
   size_t done = 0;
   while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      done += (size_t)n;
   }
   return true;
}

}  // namespace

void
DiskLibSyncDirectoryOf(const std::string &path)
{
   (void)File_SyncDirectoryOf(path.c_str());
}

std::string
DiskLibJournal_RenamePath(const std::string &path)
{
   return path + ".rename-journal";
}

std::string
DiskLibJournal_ReplacePath(const std::string &path)
{
   return path + ".replace-journal";
}

std::string
DiskLibJournal_CreatePath(const std::string &path)
{
   return path + ".create-journal";
}

bool
DiskLibJournal_Writable(const std::string &text)
{
   return text.find_first_of("\t\n") == std::string::npos;
}

DiskLibError
DiskLibJournal_Begin(const std::string &path, const std::string &text, DiskLibJournal *journal)
{
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   if (fd < 0) {
      DiskLibError err = errno == EEXIST ? (DiskLibError)DISKLIBERR_EXISTS
                                         : DiskLib_MakeErrorFromSystem((uint32_t)errno);
      Log_Message("DISKLIB-JOURNAL: \"%s\" cannot be made: %s\n", path.c_str(),
                  DiskLib_ErrorText(err));
      return err;
   }
   bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
   if (!ok) {
      DiskLibError err = DiskLib_MakeErrorFromSystem((uint32_t)(errno != 0 ? errno : EIO));
      Log_Message("DISKLIB-JOURNAL: \"%s\" was not written: %s\n", path.c_str(),
                  DiskLib_ErrorText(err));
      unlink(path.c_str());
      close(fd);
      return err;
   }
   DiskLibSyncDirectoryOf(path);
   journal->fd = fd;
   journal->path = path;
   return DISKLIBERR_SUCCESS;
}

void
DiskLibJournal_End(DiskLibJournal *journal)
{
   if (journal->fd < 0) {
      return;
   }
   if (unlink(journal->path.c_str()) != 0 && errno != ENOENT) {
      Log_Message("DISKLIB-JOURNAL: \"%s\" was not deleted: %s\n", journal->path.c_str(),
                  strerror(errno));
   }
   DiskLibSyncDirectoryOf(journal->path);
   close(journal->fd);
   journal->fd = -1;
}

bool
DiskLibJournalClaim(const std::string &path, std::string *text, DiskLibJournal *journal)
{
   int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
   if (fd < 0) {
      return false;
   }
   if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);   /* a live operation holds it */
      return false;
   }
   struct stat st;
   if (fstat(fd, &st) != 0 || st.st_nlink == 0) {
      close(fd);   /* its operation ended meanwhile */
      return false;
   }
   text->clear();
   char buffer[4096];
   ssize_t n;
   while ((n = read(fd, buffer, sizeof buffer)) > 0) {
      text->append(buffer, (size_t)n);
   }
   journal->fd = fd;
   journal->path = path;
   return true;
}

std::vector<std::vector<std::string>>
DiskLibJournal_Lines(const std::string &text, std::string *operation)
{
   std::vector<std::vector<std::string>> lines;
   operation->clear();
   size_t pos = 0;
   bool first = true;
   while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) {
         break;   /* a torn last line: the journal was not finished */
      }
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      if (first) {
         *operation = line;
         first = false;
         continue;
      }
      std::vector<std::string> fields;
      size_t start = 0;
      for (;;) {
         size_t tab = line.find('\t', start);
         fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
         if (tab == std::string::npos) {
            break;
         }
         start = tab + 1;
      }
      lines.push_back(fields);
   }
   return lines;
}

void
DiskLib_SetStepHook(DiskLibStepHook hook)
{
   stepHook.store(hook);
}

void
DiskLibStep(const char *step)
{
   DiskLibStepHook hook = stepHook.load();
   if (hook != nullptr) {
      hook(step);
   }
}
