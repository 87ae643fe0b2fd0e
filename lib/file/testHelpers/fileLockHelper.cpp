/*
 * fileLockHelper.cpp --
 *
 *    A second process for the file tests. It reads one command per line
 *    on its standard input and answers with one line on its standard
 *    output, so that a test drives it step by step:
 *
 *       lock PATH S|X MAXWAIT     -> "locked" or "nolock ERR"
 *       unlock PATH               -> "unlocked RC"
 *       open PATH FLAGS ACTION    -> "open RESULT"     (FileIO_Open, kept)
 *       close                     -> "closed FAILED"
 *       platopen PATH ACCESS SHARE DISPOSITION
 *                                 -> "platopen OK LASTERROR" (kept)
 *       platclose                 -> "platclosed"
 *       stepgate                  -> "stepgate"; from then on every sleep
 *                                    of the file module is reported as
 *                                    "sleep MS" and waits for a line "go"
 *       count PATH N              -> "counted"; N times: lock PATH
 *                                    exclusively (no time limit), add one
 *                                    to the number in PATH, unlock
 *       setuid UID                -> "setuid RC"  (drops root)
 *       pid                       -> "pid N"
 *       crash                     -> ends at once, releasing nothing
 *       quit                      -> ends normally
 *
 *    Numbers may be given in decimal or with a 0x prefix. It starts by
 *    printing "ready PID".
 */
#include "file/fileIO.h"
#include "file/fileInt.h"
#include "file/fileLock.h"
#include "platform/platError.h"
#include "platform/platFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

static void
Reply(const std::string &line)
{
   fprintf(stdout, "%s\n", line.c_str());
   fflush(stdout);
}

static bool
ReadLine(std::string *line)
{
   char buf[4096];
   if (fgets(buf, sizeof buf, stdin) == nullptr) {
      return false;
   }
   *line = buf;
   while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) {
      line->pop_back();
   }
   return true;
}

/* Every sleep of the file module goes to the driving test. */
static void
GatedSleep(uint32_t ms)
{
   Reply("sleep " + std::to_string(ms));
   std::string line;
   if (!ReadLine(&line) || line != "go") {
      _exit(3);
   }
}

/* One locked read-modify-write of the counter file; false on any failure. */
static bool
CountOnce(const std::string &path)
{
   int err = 0;
   void *token = FileLock_Lock(path.c_str(), false, FILELOCK_WAIT_FOREVER, &err);
   if (token == nullptr) {
      return false;
   }
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   bool ok = FileIO_Open(&fd, path.c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                         FILEIO_OPEN) == FILEIO_SUCCESS;
   if (ok) {
      char buf[32] = {0};
      size_t got = 0;
      FileIO_ReadFull(&fd, buf, sizeof buf - 1, &got);
      std::string next = std::to_string(atol(buf) + 1);
      usleep(200);   /* widen the window in which a second writer would do harm */
      ok = FileIO_Truncate(&fd, 0) &&
           FileIO_Pwrite(&fd, next.data(), next.size(), 0) == FILEIO_SUCCESS;
      FileIO_CloseDescriptor(&fd);
   }
   return FileLock_Unlock(path.c_str(), token) == 0 && ok;
}

static uint32_t
Number(const std::string &text)
{
   return (uint32_t)strtoul(text.c_str(), nullptr, 0);
}

int
main()
{
   std::map<std::string, void *> tokens;
   FileIODescriptor fd;
   FileIO_InitDescriptor(&fd);
   PlatFile *handle = nullptr;

   Reply("ready " + std::to_string(getpid()));
   std::string line;
   while (ReadLine(&line)) {
      std::istringstream in(line);
      std::string cmd;
      in >> cmd;
      if (cmd == "lock") {
         std::string path, mode, wait;
         in >> path >> mode >> wait;
         int err = 0;
         void *token = FileLock_Lock(path.c_str(), mode == "S", Number(wait), &err);
         if (token != nullptr) {
            tokens[path] = token;
            Reply("locked");
         } else {
            Reply("nolock " + std::to_string(err));
         }
      } else if (cmd == "unlock") {
         std::string path;
         in >> path;
         int rc = tokens.count(path) != 0 ? FileLock_Unlock(path.c_str(), tokens[path]) : -1;
         tokens.erase(path);
         Reply("unlocked " + std::to_string(rc));
      } else if (cmd == "open") {
         std::string path, flags, action;
         in >> path >> flags >> action;
         FileIOResult r = FileIO_Open(&fd, path.c_str(), Number(flags),
                                      (FileIOOpenAction)Number(action));
         Reply("open " + std::to_string((int)r));
      } else if (cmd == "close") {
         Reply("closed " + std::to_string((int)FileIO_CloseDescriptor(&fd)));
      } else if (cmd == "platopen") {
         std::string path, access, share, disposition;
         in >> path >> access >> share >> disposition;
         handle = PlatFile_Create(path.c_str(), Number(access), Number(share),
                                  Number(disposition), PLAT_FILE_ATTRIBUTE_NORMAL);
         Reply("platopen " + std::to_string(handle != nullptr ? 1 : 0) + " " +
               std::to_string(PlatError_GetLast()));
      } else if (cmd == "platclose") {
         if (handle != nullptr) {
            PlatFile_Close(handle);
            handle = nullptr;
         }
         Reply("platclosed");
      } else if (cmd == "stepgate") {
         FileSetSleepFunction(GatedSleep);
         Reply("stepgate");
      } else if (cmd == "count") {
         std::string path, times;
         in >> path >> times;
         bool ok = true;
         for (uint32_t k = 0; ok && k < Number(times); k++) {
            ok = CountOnce(path);
         }
         Reply(ok ? "counted" : "count failed");
      } else if (cmd == "setuid") {
         std::string uid;
         in >> uid;
         uid_t id = (uid_t)Number(uid);
         int rc = setgroups(0, nullptr) == 0 && setgid((gid_t)id) == 0 && setuid(id) == 0 ? 0 : -1;
         Reply("setuid " + std::to_string(rc));
      } else if (cmd == "pid") {
         Reply("pid " + std::to_string(getpid()));
      } else if (cmd == "crash") {
         _exit(9);
      } else if (cmd == "quit") {
         break;
      } else {
         Reply("unknown " + cmd);
      }
   }
   for (auto &entry : tokens) {
      FileLock_Unlock(entry.first.c_str(), entry.second);
   }
   FileIO_CloseDescriptor(&fd);
   if (handle != nullptr) {
      PlatFile_Close(handle);
   }
   return 0;
}
