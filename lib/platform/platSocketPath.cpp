/*
 * platSocketPath.cpp --
 *
 *    Socket file names and addresses shared by the named pipes and the
 *    devices (platform/platSocketPathInt.h).
 */
#include "platform/platSocketPathInt.h"
#include "platform/platSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

/*
 * The longest socket file name: one that still fits the kernel's 108
 * bytes of socket path when it is reached through its directory's
 * descriptor ("/proc/self/fd/<up to 10 digits>/<name>" and the NUL), so
 * that a long root never makes a pipe unreachable.
 */
const size_t SOCKET_FILE_NAME_MAX = 80;

// FNV-1a over the bytes of s; unsigned overflow simply wraps modulo 2^64. The basis is a parameter
// so that one name can be hashed twice from different starts, which gives PlatSocketFileName two
// values for its tail.
uint64_t
Fnv1a(const std::string &s, uint64_t basis)
{
   uint64_t h = basis;
   for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
   }
   return h;
}

}  // namespace

std::string
PlatSocketFileName(const char *objectName)
{
   std::string name;
   for (const char *p = objectName; *p != '\0'; p++) {
      // Unsigned, so a byte such as 0xC3 prints as exactly "%C3"; a negative char would widen and
      // overrun the two digits that hex has room for.
      unsigned char c = (unsigned char)*p;
      if (c >= 'A' && c <= 'Z') {
         c = (unsigned char)(c - 'A' + 'a');
      }
      // '/' becomes "%2F", which keeps the name inside one directory, and ".." becomes "%2E.". '%'
      // is itself escaped as "%25", so an escape cannot be confused with literal text.
      bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                   (c == '.' && !name.empty());
      if (plain) {
         name += (char)c;
      } else {
         char hex[4];
         snprintf(hex, sizeof hex, "%%%02X", c);
         name += hex;
      }
   }
   // The tail is '~' and 32 hex digits, 33 bytes, so 47 bytes of the encoded name stay in front. A
   // '~' in the object name would have been written "%7E", so a shortened name never equals an
   // unshortened one.
   if (name.size() > SOCKET_FILE_NAME_MAX) {
      char tail[40];
      snprintf(tail, sizeof tail, "~%016llx%016llx",
               (unsigned long long)Fnv1a(name, 14695981039346656037ull),
               (unsigned long long)Fnv1a(name, 0x9e3779b97f4a7c15ull));
      name = name.substr(0, SOCKET_FILE_NAME_MAX - strlen(tail)) + tail;
   }
   return name;
}

int
PlatSocketWithAddress(const std::string &path, int (*op)(void *ctx, struct sockaddr *, socklen_t),
                      void *ctx)
{
   struct sockaddr_un sun = {};
   sun.sun_family = AF_UNIX;
   // Strictly less, because the NUL is copied too.
   if (path.size() < sizeof sun.sun_path) {
      memcpy(sun.sun_path, path.c_str(), path.size() + 1);
      return op(ctx, (struct sockaddr *)&sun, (socklen_t)sizeof sun);
   }
   size_t slash = path.rfind('/');
   std::string dir = path.substr(0, slash);
   std::string file = path.substr(slash + 1);
   // O_PATH needs no read permission on the directory. The descriptor must stay open until op
   // returns, since the address leads through it.
   int dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
   if (dirFd < 0) {
      return -1;
   }
   std::string viaFd = "/proc/self/fd/" + std::to_string(dirFd) + "/" + file;
   int rc = -1;
   if (viaFd.size() < sizeof sun.sun_path) {
      memcpy(sun.sun_path, viaFd.c_str(), viaFd.size() + 1);
      rc = op(ctx, (struct sockaddr *)&sun, (socklen_t)sizeof sun);
   } else {
      errno = ENAMETOOLONG;
   }
   // close may overwrite errno, and callers read op's error from it.
   int saved = errno;
   close(dirFd);
   errno = saved;
   return rc;
}

bool
PlatSocketWriteAll(int fd, const void *buffer, size_t length)
{
   const char *p = static_cast<const char *>(buffer);
   while (length > 0) {
      ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      p += n;
      length -= (size_t)n;
   }
   return true;
}

bool
PlatWaitReadableUnlessStopped(int fd, int stopFd)
{
   for (;;) {
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
         if (errno == EINTR) {
            continue;
         }
         return false;
      }
      // A signalled stopFd wins even when fd is ready as well. A hang-up or error on fd also ends
      // the wait with true, and the following read then reports it.
      return fds[1].revents == 0;
   }
}

bool
PlatSocket_SendAll(PlatSocket s, const void *buffer, size_t length)
{
   return PlatSocketWriteAll(s, buffer, length);
}

bool
PlatSocketReadAll(int fd, void *buffer, size_t length)
{
   char *p = static_cast<char *>(buffer);
   while (length > 0) {
      ssize_t n = recv(fd, p, length, 0);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      // 0 means that the peer closed early; buffer may then be partly filled.
      if (n <= 0) {
         return false;
      }
      p += n;
      length -= (size_t)n;
   }
   return true;
}
