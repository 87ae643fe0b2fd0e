/*
 * platWindowPeer.cpp --
 *
 *    Windows across processes. A window created with a class and a title
 *    listens on the socket "$PELQAR_ROOT/windows/<class\title>" (mode
 *    0600, named by the pipes' rule). One thread per published window
 *    accepts; each connection gets a thread of its own, which refuses a
 *    peer of another user before reading anything, sends the hello
 *    (the owner's thread id), and carries at most one WM_COPYDATA to the
 *    owner thread as a sent message (PlatWnd_Send), writing the
 *    procedure's result back. A connection that closes after the hello is
 *    a lookup (FindWindow).
 *
 *    Wire format, little-endian as this host is:
 *      hello    u32 owner thread id
 *      request  u32 message, u32 0, u64 wParam, u64 dwData, u32 cbData, data
 *      reply    i64 result
 */
#include "platform/platWindowInt.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/platError.h"
#include "platform/platRoot.h"
#include "platform/platSocketPathInt.h"

struct PlatWndPublication {
   PlatHwnd hwnd;
   uint32_t threadId;
   std::string path;
   int listenFd = -1;
   int stopFd = -1;
   std::thread acceptor;
};

namespace {

/* The largest copy-data block carried. */
const uint32_t kMaxCopyData = 64u << 20;
/* How long a connection may take to send its request. */
const int kRequestTimeoutSec = 30;

struct Request {
   uint32_t message;
   uint32_t zero;
   uint64_t wParam;
   uint64_t dwData;
   uint32_t cbData;
} __attribute__((packed));

void
SetReceiveTimeout(int fd, int seconds)
{
   struct timeval tv = {seconds, 0};
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

/* The peer's credentials when it runs as this user. */
bool
SameUserPeer(int fd, struct ucred *cred)
{
   socklen_t len = sizeof *cred;
   return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0 && cred->uid == geteuid();
}

std::string
SocketPath(const char *className, const char *title, bool create)
{
   char *dir = create ? PlatRoot_EnsureDir("windows") : PlatRoot_Path("windows");
   if (dir == nullptr) {
      return "";
   }
   std::string path = std::string(dir) + "/" +
                      PlatSocketFileName((std::string(className) + "\\" + title).c_str());
   free(dir);
   return path;
}

int
ConnectTo(const std::string &path)
{
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) {
      return -1;
   }
   if (WithSocketAddress(path, [fd](struct sockaddr *a, socklen_t l) {
          return connect(fd, a, l);
       }) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

/* One connection: refuse a stranger, hello, then at most one request. */
void
ServeConnection(int fd, PlatHwnd hwnd, uint32_t threadId)
{
   struct ucred cred;
   if (!SameUserPeer(fd, &cred) || !PlatSocketWriteAll(fd, &threadId, sizeof threadId)) {
      close(fd);
      return;
   }
   SetReceiveTimeout(fd, kRequestTimeoutSec);
   Request req;
   if (!PlatSocketReadAll(fd, &req, sizeof req) || req.message != WM_COPYDATA || req.cbData > kMaxCopyData) {
      close(fd);
      return;
   }
   std::vector<uint8_t> data(req.cbData);
   if (req.cbData > 0 && !PlatSocketReadAll(fd, data.data(), data.size())) {
      close(fd);
      return;
   }
   PlatCopyData cds = {(uintptr_t)req.dwData, req.cbData, data.empty() ? nullptr : data.data()};
   int64_t result = PlatWnd_Send(hwnd, WM_COPYDATA, (uintptr_t)req.wParam, (intptr_t)&cds);
   PlatSocketWriteAll(fd, &result, sizeof result);
   close(fd);
}

void
AcceptLoop(PlatWndPublication *pub)
{
   while (PlatWaitReadableUnlessStopped(pub->listenFd, pub->stopFd)) {
      int fd = accept4(pub->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
         continue;
      }
      std::thread(ServeConnection, fd, pub->hwnd, pub->threadId).detach();
   }
}

/* Binds a listening socket at path; a stale socket nobody listens on is replaced. */
int
Listen(const std::string &path)
{
   for (int attempt = 0; attempt < 2; attempt++) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
         return -1;
      }
      int r = WithSocketAddress(path, [fd](struct sockaddr *a, socklen_t l) {
         return bind(fd, a, l);
      });
      /* Nobody listens before the mode is narrowed (the umask is the whole process's). */
      if (r == 0 && chmod(path.c_str(), 0600) == 0 && listen(fd, 16) == 0) {
         return fd;
      }
      int err = errno;
      close(fd);
      if (r == 0 || err != EADDRINUSE) {
         if (r == 0) {
            unlink(path.c_str());
         }
         return -1;
      }
      int live = ConnectTo(path);
      if (live >= 0) {
         close(live);
         return -1;   /* somebody else's window has this class and title */
      }
      unlink(path.c_str());
   }
   return -1;
}

}  // namespace

PlatWndPublication *
PlatWndPublish(PlatHwnd hwnd, const char *className, const char *title)
{
   if (className == nullptr || title == nullptr || *className == '\0' || *title == '\0') {
      return nullptr;
   }
   std::string path = SocketPath(className, title, true);
   if (path.empty()) {
      return nullptr;
   }
   int listenFd = Listen(path);
   if (listenFd < 0) {
      return nullptr;
   }
   int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
   if (stopFd < 0) {
      close(listenFd);
      unlink(path.c_str());
      return nullptr;
   }
   auto *pub = new PlatWndPublication;
   pub->hwnd = hwnd;
   pub->threadId = PlatWnd_GetThreadId(hwnd);
   pub->path = path;
   pub->listenFd = listenFd;
   pub->stopFd = stopFd;
   pub->acceptor = std::thread(AcceptLoop, pub);
   return pub;
}

void
PlatWndUnpublish(PlatWndPublication *pub)
{
   if (pub == nullptr) {
      return;
   }
   unlink(pub->path.c_str());
   uint64_t one = 1;
   (void)!write(pub->stopFd, &one, sizeof one);
   pub->acceptor.join();
   close(pub->listenFd);
   close(pub->stopFd);
   delete pub;
}

bool
PlatWndFindPublished(const char *className, const char *title, PlatWndRemote *out)
{
   if (className == nullptr || title == nullptr) {
      return false;
   }
   std::string path = SocketPath(className, title, false);
   if (path.empty()) {
      return false;
   }
   int fd = ConnectTo(path);
   if (fd < 0) {
      return false;
   }
   struct ucred cred;
   uint32_t threadId = 0;
   SetReceiveTimeout(fd, 5);
   bool ok = SameUserPeer(fd, &cred) && (uint32_t)cred.pid != (uint32_t)getpid() &&
             PlatSocketReadAll(fd, &threadId, sizeof threadId);
   close(fd);
   if (ok && out != nullptr) {
      out->path = path;
      out->processId = (uint32_t)cred.pid;
      out->threadId = threadId;
   }
   return ok;
}

intptr_t
PlatWndSendPublished(const PlatWndRemote &remote, uint32_t message, uintptr_t wParam,
                     intptr_t lParam)
{
   const auto *cds = reinterpret_cast<const PlatCopyData *>(lParam);
   if (message != WM_COPYDATA || cds == nullptr || cds->cbData > kMaxCopyData ||
       (cds->cbData > 0 && cds->lpData == nullptr)) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return 0;
   }
   int fd = ConnectTo(remote.path);
   if (fd < 0) {
      PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
   }
   struct ucred cred;
   uint32_t threadId = 0;
   SetReceiveTimeout(fd, 5);
   if (!SameUserPeer(fd, &cred) || (uint32_t)cred.pid != remote.processId ||
       !PlatSocketReadAll(fd, &threadId, sizeof threadId)) {
      close(fd);
      PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
   }
   SetReceiveTimeout(fd, 0);   /* the reply comes when the owner has served it */
   Request req = {message, 0, wParam, cds->dwData, cds->cbData};
   int64_t result = 0;
   if (!PlatSocketWriteAll(fd, &req, sizeof req) ||
       (cds->cbData > 0 && !PlatSocketWriteAll(fd, cds->lpData, cds->cbData)) ||
       !PlatSocketReadAll(fd, &result, sizeof result)) {
      close(fd);
      PlatError_SetLast(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
   }
   close(fd);
   return (intptr_t)result;
}
