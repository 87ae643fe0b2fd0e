/*
 * platHostChar.cpp --
 *
 *    Host character streams over ttys (see platHostChar.h): termios raw
 *    mode, non-blocking reads, TIOCMSET / TIOCMGET for the modem lines.
 */
#include "platform/platHostChar.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/platError.h"

struct HostChar {
   int fd;
   bool isTty;     /* saved holds the tty's settings from before the open */
   termios saved;
};

HostChar *
HostChar_Open(const char *path)
{
   int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      PlatError_SetLast(PlatError_FromErrno(errno));
      return nullptr;
   }
   termios saved{};
   bool isTty = tcgetattr(fd, &saved) == 0;
   if (isTty) {
      termios t = saved;
      cfmakeraw(&t);
      t.c_cc[VMIN] = 0;
      t.c_cc[VTIME] = 0;
      (void)tcsetattr(fd, TCSANOW, &t);
   }
   HostChar *c = static_cast<HostChar *>(malloc(sizeof *c));
   if (c == nullptr) {
      close(fd);
      PlatError_SetLast(8);   /* not enough memory */
      return nullptr;
   }
   c->fd = fd;
   c->isTty = isTty;
   c->saved = saved;
   return c;
}

int
HostChar_Handle(const HostChar *c)
{
   return c != nullptr ? c->fd : -1;
}

/* A read's or write's count; nothing moved when the tty would block; -1 with the last error. */
static int
HostCharCount(ssize_t n)
{
   if (n >= 0) {
      return (int)n;
   }
   if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return 0;
   }
   PlatError_SetLast(PlatError_FromErrno(errno));
   return -1;
}

int
HostChar_Read(HostChar *c, void *buffer, size_t length)
{
   return HostCharCount(read(c->fd, buffer, length));
}

int
HostChar_Write(HostChar *c, const void *buffer, size_t length)
{
   return HostCharCount(write(c->fd, buffer, length));
}

static const struct {
   uint32_t ours;
   int tty;
} kLines[] = {
   {HOSTCHAR_DTR, TIOCM_DTR}, {HOSTCHAR_RTS, TIOCM_RTS},
   {HOSTCHAR_CTS, TIOCM_CTS}, {HOSTCHAR_DSR, TIOCM_DSR},
   {HOSTCHAR_RI, TIOCM_RI},   {HOSTCHAR_DCD, TIOCM_CD},
};

int
HostChar_SetLines(HostChar *c, uint32_t lines)
{
   int bits = 0;
   for (const auto &l : kLines) {
      if ((lines & l.ours) != 0 && (l.ours == HOSTCHAR_DTR || l.ours == HOSTCHAR_RTS)) {
         bits |= l.tty;
      }
   }
   if (ioctl(c->fd, TIOCMSET, &bits) != 0) {
      PlatError_SetLast(1);   /* incorrect function: no modem lines */
      return -1;
   }
   return 0;
}

int
HostChar_GetLines(HostChar *c, uint32_t *lines)
{
   int bits = 0;
   if (ioctl(c->fd, TIOCMGET, &bits) != 0) {
      PlatError_SetLast(1);
      return -1;
   }
   *lines = 0;
   for (const auto &l : kLines) {
      if ((bits & l.tty) != 0) {
         *lines |= l.ours;
      }
   }
   return 0;
}

void
HostChar_Flush(HostChar *c)
{
   (void)tcflush(c->fd, TCIFLUSH);
}

void
HostChar_Close(HostChar *c, int mode)
{
   if (c == nullptr) {
      return;
   }
   if (mode == 1) {
      (void)tcdrain(c->fd);
   }
   /* The tty is given back as it was found (a terminal's line editing and echo). */
   if (c->isTty) {
      (void)tcsetattr(c->fd, TCSANOW, &c->saved);
   }
   close(c->fd);
   free(c);
}
