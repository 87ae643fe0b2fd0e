/*
 * platDesktopShare.cpp --
 *
 *    DuplicateHandle of a desktop into another process of this user. The
 *    desktop model is per process, and a desktop is known across
 *    processes by its name: the duplicating process writes a grant, a
 *    file "$PELQAR_ROOT/desktops/grants/<pid>-<start>-<value>" (the target's
 *    process id and start time, platform/platProcInfo.h, and the handle
 *    value, in hex) holding the desktop's name, and gives the value to
 *    the target by whatever means it has (the kiosk player writes it into
 *    VMDB). The target's desktop calls adopt the value at its first use
 *    (platDesktop.cpp): the name is looked up in the grant, the value
 *    becomes the target's handle of that desktop.
 *
 *    Values are unique per target: a grant file is created exclusively
 *    and is kept until the target has ended, so a value is never given
 *    twice to one process. Grants of processes that have ended are
 *    removed by the next duplication. The directory is 0700 and a grant
 *    0600; the target only believes a regular file of its own user.
 */
#include "platform/platDesktop.h"
#include "platform/platDesktopInt.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platError.h"
#include "platform/platProcInfo.h"
#include "platform/platRoot.h"

namespace {

/* The grants directory, made when missing; "" when there is no root. */
std::string
GrantDir()
{
   char *dir = PlatRoot_EnsureDir("desktops");
   if (dir == nullptr) {
      return "";
   }
   std::string path = std::string(dir) + "/grants";
   free(dir);
   if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return "";
   }
   return path;
}

std::string
GrantName(uint32_t processId, uint64_t creationTime, PlatDesktop value)
{
   char name[80];
   snprintf(name, sizeof name, "%" PRIu32 "-%" PRIx64 "-%" PRIxPTR, processId, creationTime, value);
   return name;
}

/* Removes the grants of processes that have ended (or whose id went to a newer process). */
void
SweepGrants(const std::string &dir)
{
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      return;
   }
   while (struct dirent *e = readdir(d)) {
      unsigned long pid = 0;
      unsigned long long start = 0;
      if (sscanf(e->d_name, "%lu-%llx-", &pid, &start) != 2) {
         continue;
      }
      PlatProcInfo info;
      if (!PlatProcInfo_Query((uint32_t)pid, &info) || info.creationTime != start) {
         unlink((dir + "/" + e->d_name).c_str());
      }
   }
   closedir(d);
}

}  // namespace

bool
PlatDesktop_DuplicateTo(PlatDesktop desktop, const PlatProcessRef *target, uint32_t access,
                        PlatDesktop *targetDesktop)
{
   (void)access;   /* the target gets the access the desktop was opened with: all of it here */
   std::string name;
   if (target == nullptr || targetDesktop == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   if (!PlatDesktop_GetName(desktop, &name)) {
      return false;   /* 6 */
   }
   PlatProcInfo info;
   if (!PlatProcInfo_Query(target->processId, &info) || info.creationTime != target->creationTime) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);   /* the process the handle named has ended */
      return false;
   }
   std::string dir = GrantDir();
   if (dir.empty()) {
      PlatError_SetLast(ERROR_PATH_NOT_FOUND);
      return false;
   }
   SweepGrants(dir);
   for (PlatDesktop value = PLAT_DESKTOP_SHARED_FIRST; value < 2 * PLAT_DESKTOP_SHARED_FIRST;
        value += 4) {
      std::string path = dir + "/" + GrantName(target->processId, target->creationTime, value);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
         if (errno == EEXIST) {
            continue;
         }
         PlatError_SetLast(ERROR_ACCESS_DENIED);
         return false;
      }
      bool written = write(fd, name.data(), name.size()) == (ssize_t)name.size();
      if (close(fd) != 0 || !written) {
         unlink(path.c_str());
         PlatError_SetLast(ERROR_WRITE_FAULT);
         return false;
      }
      *targetDesktop = value;
      return true;
   }
   PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
   return false;
}

bool
PlatDesktopTakeGrant(PlatDesktop value, std::string *name)
{
   if (value < PLAT_DESKTOP_SHARED_FIRST) {
      return false;
   }
   uint64_t start = 0;
   char *root = PlatRoot_Path("desktops/grants");
   if (root == nullptr || !PlatProcInfo_GetOwnCreationTime(&start)) {
      free(root);
      return false;
   }
   std::string path = std::string(root) + "/" + GrantName((uint32_t)getpid(), start, value);
   free(root);
   int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
   if (fd < 0) {
      return false;
   }
   struct stat st;
   char buffer[512];
   ssize_t n = -1;
   if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
      n = read(fd, buffer, sizeof buffer);
   }
   close(fd);
   if (n <= 0) {
      return false;
   }
   name->assign(buffer, (size_t)n);
   return true;
}
