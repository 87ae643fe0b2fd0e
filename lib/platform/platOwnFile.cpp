/*
 * platOwnFile.cpp --
 *
 *    Files of the user's own in shared directories (platOwnFile.h).
 */
#include "platform/platOwnFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

/* Sequential names tried before random ones, and random ones tried after. */
constexpr int kNumberedNames = 10;
constexpr int kRandomNames = 16;

/* Whether an open file may be written as the user's own (see the header). */
bool
Reusable(int fd)
{
   struct stat st;
   return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
          st.st_nlink == 1 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

/* Copies len bytes to out at *at; false when it does not fit (with the NUL). */
bool
Put(char *out, size_t size, size_t *at, const char *text, size_t len)
{
   if (*at + len >= size) {
      return false;
   }
   memcpy(out + *at, text, len);
   *at += len;
   out[*at] = '\0';
   return true;
}

/* The suffix of the n-th candidate name after the path itself: "_n", then random. */
void
Suffix(int n, char *out)
{
   if (n <= kNumberedNames - 1) {
      out[0] = '_';
      out[1] = (char)('0' + n);
      out[2] = '\0';
      return;
   }
   uint64_t value = 0;
   for (size_t got = 0; got < sizeof value;) {
      ssize_t r = getrandom(reinterpret_cast<char *>(&value) + got, sizeof value - got, 0);
      if (r > 0) {
         got += (size_t)r;
      } else if (r < 0 && errno != EINTR) {
         break;   /* no randomness: the names still differ by n */
      }
   }
   value ^= (uint64_t)n;
   static const char digits[] = "0123456789abcdef";
   out[0] = '_';
   for (int i = 0; i < 16; i++) {
      out[1 + i] = digits[(value >> (60 - 4 * i)) & 0xF];
   }
   out[17] = '\0';
}

}  // namespace

int
PlatOwnFile_OpenPath(const char *path, PlatOwnFileReuse reuse)
{
   int append = reuse == PLATOWNFILE_APPEND ? O_APPEND : 0;
   int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | append, 0600);
   if (fd < 0 && errno == EEXIST && reuse != PLATOWNFILE_SKIP) {
      /* O_NONBLOCK: a FIFO planted at the name must not hold the open. */
      fd = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | append);
      if (fd < 0 && errno != ELOOP) {
         errno = EEXIST;   /* another's file, a directory: taken, whatever kept us out */
      } else if (fd >= 0 && (!Reusable(fd) || (reuse == PLATOWNFILE_TRUNCATE && ftruncate(fd, 0) != 0) ||
                      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
         close(fd);
         fd = -1;
         errno = EEXIST;
      }
   }
   if (fd >= 0) {
      /* The umask may have taken bits away, never added any: 0600 exactly. */
      fchmod(fd, 0600);
   }
   return fd;
}

int
PlatOwnFile_Open(const char *path, PlatOwnFileReuse reuse, char *chosen, size_t size)
{
   const char *slash = strrchr(path, '/');
   const char *name = slash != nullptr ? slash + 1 : path;
   const char *dot = strrchr(name, '.');
   size_t stemLen = (size_t)((dot != nullptr ? dot : name + strlen(name)) - path);
   const char *extension = dot != nullptr ? dot : "";
   char candidate[PATH_MAX];
   for (int n = 0; n < kNumberedNames + kRandomNames; n++) {
      char suffix[24] = "";
      if (n > 0) {
         Suffix(n, suffix);
      }
      size_t at = 0;
      if (!Put(candidate, sizeof candidate, &at, path, stemLen) ||
          !Put(candidate, sizeof candidate, &at, suffix, strlen(suffix)) ||
          !Put(candidate, sizeof candidate, &at, extension, strlen(extension))) {
         errno = ENAMETOOLONG;
         return -1;
      }
      int fd = PlatOwnFile_OpenPath(candidate, reuse);
      if (fd >= 0) {
         const char *used = candidate + (name - path);
         if (chosen != nullptr) {
            if (strlen(used) >= size) {
               close(fd);
               errno = ENAMETOOLONG;
               return -1;
            }
            memcpy(chosen, used, strlen(used) + 1);
         }
         return fd;
      }
      if (errno != EEXIST && errno != ELOOP) {
         return -1;
      }
   }
   errno = EEXIST;
   return -1;
}
