/*
 * platSocketEvent.cpp --
 *
 *    Network events over poll(). A selected socket is tied to its event
 *    (PlatEvent_TieFd) with the poll() events that stand for the selected
 *    network events, so every wait on the event also watches the socket.
 *    The table below remembers, per socket, the event, the selected mask,
 *    whether FD_CONNECT and FD_CLOSE were already reported (Windows
 *    reports each once; a peer's close only once its data has been read,
 *    where FD_READ is selected) and whether the socket is a connected Unix-domain
 *    one (which can never listen, so reading its events does not ask
 *    whether it does). A record is keyed by descriptor and checked
 *    against the socket's inode, so a descriptor number that a new socket
 *    reuses after a close does not inherit the old record. Reading the
 *    events right after this thread's wait ended for the socket uses the
 *    readiness that wait found (PlatEvent_TakeTiedReadiness), when it
 *    asked for everything the record needs, instead of polling again; that
 *    wait's poll() found the descriptor open, so such a read checks no
 *    inode either, unless PlatSocket_Close closed the socket since the
 *    record was last checked (a closed record is checked again).
 */
#include "platform/platSocketEvent.h"
#include "platform/platSocket.h"
#include "platform/platError.h"
#include "platform/platSocketInt.h"

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unordered_map>

namespace {

struct SocketRec {
   ino_t inode = 0;
   PlatHandle event = 0;
   int32_t mask = 0;
   bool connectReported = false;
   bool closeReported = false;
   bool closing = false;        /* PlatSocket_Close closed it: check the inode again */
   bool peerProbed = false;     /* IsConnectedUnix was asked once */
   bool neverListens = false;   /* a connected Unix-domain socket: listen() refuses it */
};

std::mutex recLock;
std::unordered_map<int, SocketRec> &
Recs(void)
{
   static auto *recs = new std::unordered_map<int, SocketRec>;
   return *recs;
}

/* The socket's inode; false (WSAENOTSOCK) when fd is no open socket. */
bool
SocketInode(int socket, ino_t *inode)
{
   struct stat st;
   if (socket < 0 || fstat(socket, &st) != 0 || !S_ISSOCK(st.st_mode)) {
      PlatError_SetLast(WSAENOTSOCK);
      return false;
   }
   *inode = st.st_ino;
   return true;
}

/* The pending socket error (SO_ERROR, which this clears) as a Winsock error. */
uint32_t
TakeSocketError(int socket)
{
   int err = 0;
   socklen_t len = sizeof err;
   if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return PlatSocket_ErrorFromErrno(errno);
   }
   return PlatSocket_ErrorFromErrno(err);
}

/* Bytes waiting to be read. */
int
Available(int socket)
{
   int n = 0;
   return ioctl(socket, FIONREAD, &n) == 0 ? n : 0;
}

/* The poll() events that stand for what the record may still report. */
short
TieEvents(const SocketRec &rec)
{
   short events = 0;
   if ((rec.mask & (FD_READ | FD_ACCEPT)) != 0) {
      events |= POLLIN;
   }
   if ((rec.mask & FD_OOB) != 0) {
      events |= POLLPRI;
   }
   if ((rec.mask & FD_WRITE) != 0 || ((rec.mask & FD_CONNECT) != 0 && !rec.connectReported)) {
      events |= POLLOUT;
   }
   if ((rec.mask & FD_CLOSE) != 0 && !rec.closeReported) {
      events |= POLLRDHUP;
   }
   return events;
}

/*
 * Ties the record's event to the socket with the poll() events that stand
 * for what may still be reported (record lock held).
 */
void
Retie(int socket, SocketRec &rec)
{
   if (rec.closeReported && Available(socket) == 0) {
      /* Nothing more will come; end-of-file and hang-up would wake every wait. */
      PlatEvent_TieFd(rec.event, -1, 0);
      return;
   }
   PlatEvent_TieFd(rec.event, socket, TieEvents(rec));
}

/*
 * What the wait that just ended for the socket found, when this thread
 * had one and it asked for all the record needs (hang-up included, which
 * tells a readable end-of-file from data); false otherwise.
 */
bool
TakenReadiness(int socket, PlatHandle event, const SocketRec &rec, short *revents)
{
   short asked = 0;
   short got = 0;
   if (!PlatEvent_TakeTiedReadiness(event, socket, &asked, &got)) {
      return false;
   }
   short needed = TieEvents(rec);
   if ((asked & needed) == needed && ((asked & POLLRDHUP) != 0 || (got & POLLHUP) != 0)) {
      *revents = got;
      return true;
   }
   return false;
}

/* The socket's readiness now (poll() without a wait); false when poll() fails. */
bool
PolledReadiness(int socket, short *revents)
{
   struct pollfd p = {socket, POLLIN | POLLPRI | POLLOUT | POLLRDHUP, 0};
   if (poll(&p, 1, 0) < 0) {
      return false;
   }
   *revents = p.revents;
   return true;
}

bool
IsListening(int socket)
{
   int listening = 0;
   socklen_t len = sizeof listening;
   return getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 &&
          listening != 0;
}

/*
 * Whether the socket is a Unix-domain socket with a peer. Such a socket
 * never becomes a listener (listen() refuses a connected one, and it
 * stays connected until it is closed), so its record can skip the
 * question.
 */
bool
IsConnectedUnix(int socket)
{
   struct sockaddr_storage peer;
   socklen_t len = sizeof peer;
   return getpeername(socket, (struct sockaddr *)&peer, &len) == 0 && peer.ss_family == AF_UNIX;
}

/* IsListening, asked once of a connected Unix-domain socket (record lock held). */
bool
RecIsListening(int socket, SocketRec &rec)
{
   if (rec.neverListens) {
      return false;
   }
   if (IsListening(socket)) {
      return true;
   }
   if (!rec.peerProbed) {
      rec.peerProbed = true;
      rec.neverListens = IsConnectedUnix(socket);
   }
   return false;
}

}  // namespace

PlatHandle
PlatSocketEvent_CreateEvent(void)
{
   return PlatEvent_Create(true, false, nullptr);
}

bool
PlatSocketEvent_CloseEvent(PlatHandle event)
{
   return PlatHandle_Close(event);
}

bool
PlatSocketEvent_Select(int socket, PlatHandle event, int32_t networkEvents)
{
   std::lock_guard<std::mutex> guard(recLock);
   auto it = Recs().find(socket);
   ino_t inode;
   if (!SocketInode(socket, &inode)) {
      if (it != Recs().end()) {
         /* The socket was closed: forget it, leaving its event alone. */
         PlatEvent_TieFd(it->second.event, -1, 0);
         Recs().erase(it);
         PlatError_SetLast(WSAENOTSOCK);
      }
      return false;
   }
   if (it != Recs().end() && it->second.inode != inode) {
      PlatEvent_TieFd(it->second.event, -1, 0);
      Recs().erase(it);
      it = Recs().end();
   }
   if (event == 0 || networkEvents == 0) {
      if (it != Recs().end()) {
         PlatEvent_TieFd(it->second.event, -1, 0);
         Recs().erase(it);
      }
      return true;
   }
   if (!PlatHandle_IsValid(event)) {
      PlatError_SetLast(WSAEINVAL);
      return false;
   }
   if (it != Recs().end() && it->second.event != event) {
      PlatEvent_TieFd(it->second.event, -1, 0);
   }
   SocketRec &rec = Recs()[socket];
   rec.inode = inode;
   rec.closing = false;
   rec.event = event;
   rec.mask = networkEvents;
   Retie(socket, rec);
   return true;
}

bool
PlatSocketEvent_Enum(int socket, PlatHandle event, PlatNetworkEvents *out)
{
   if (out == nullptr) {
      PlatError_SetLast(WSAEFAULT);
      return false;
   }
   *out = {};
   std::lock_guard<std::mutex> guard(recLock);
   auto it = Recs().find(socket);
   short r = 0;
   /* Right after a wait that found the socket: the descriptor was open in that poll(). */
   bool taken = socket >= 0 && it != Recs().end() && !it->second.closing &&
                TakenReadiness(socket, event, it->second, &r);
   bool recorded = taken;
   if (!taken) {
      ino_t inode;
      if (!SocketInode(socket, &inode)) {
         return false;
      }
      recorded = it != Recs().end() && it->second.inode == inode;
      if (recorded) {
         it->second.closing = false;   /* the same socket after all */
      }
   }
   if (event != 0 && !PlatEvent_Reset(event)) {
      PlatError_SetLast(WSAEINVAL);
      return false;
   }
   if (!recorded) {
      return true;
   }
   SocketRec &rec = it->second;
   if (!taken && !PolledReadiness(socket, &r)) {
      PlatError_SetLast(PlatSocket_ErrorFromErrno(errno));
      return false;
   }
   int32_t found = 0;
   bool hangUp = (r & (POLLRDHUP | POLLHUP)) != 0;
   bool error = (r & POLLERR) != 0;
   uint32_t socketError = error ? TakeSocketError(socket) : 0;

   if (RecIsListening(socket, rec)) {
      if ((r & POLLIN) != 0) {
         found |= FD_ACCEPT;
      }
   } else {
      if ((r & POLLIN) != 0 && (!hangUp || Available(socket) > 0)) {
         found |= FD_READ;
      }
      if ((r & POLLPRI) != 0) {
         found |= FD_OOB;
      }
      if ((rec.mask & FD_CONNECT) != 0 && !rec.connectReported && ((r & POLLOUT) != 0 || error)) {
         found |= FD_CONNECT;
         rec.connectReported = true;
         out->errorCode[FD_CONNECT_BIT] = (int32_t)socketError;
         /* A failed connect is reported as such, not as a close. */
         if (error) {
            rec.closeReported = true;
         }
      }
      if ((r & POLLOUT) != 0 && !error && !hangUp) {
         found |= FD_WRITE;
      }
      /*
       * A close that comes with data waits, while FD_READ is selected, until
       * the data is read: the reader that stops after a short read still
       * wakes for the close (end-of-file keeps the socket readable).
       */
      bool dataLeft = hangUp && !error && (rec.mask & FD_READ) != 0 && Available(socket) > 0;
      if ((rec.mask & FD_CLOSE) != 0 && !rec.closeReported && (hangUp || error) && !dataLeft) {
         found |= FD_CLOSE;
         rec.closeReported = true;
         out->errorCode[FD_CLOSE_BIT] = (int32_t)socketError;
      }
   }
   out->networkEvents = found & rec.mask;
   Retie(socket, rec);
   return true;
}

void
PlatSocketEventClosing(int socket)
{
   std::lock_guard<std::mutex> guard(recLock);
   auto it = Recs().find(socket);
   if (it != Recs().end()) {
      it->second.closing = true;
   }
}

int
PlatSocketEvent_GetType(int socket)
{
   int type = 0;
   socklen_t len = sizeof type;
   if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
      PlatError_SetLast(PlatSocket_ErrorFromErrno(errno));
      return -1;
   }
   switch (type) {
   case SOCK_STREAM: return PLAT_SOCK_STREAM;
   case SOCK_DGRAM: return PLAT_SOCK_DGRAM;
   case SOCK_RAW: return PLAT_SOCK_RAW;
   case SOCK_SEQPACKET: return PLAT_SOCK_SEQPACKET;
   default: return type;
   }
}

int
PlatSocketEvent_SendZero(int socket)
{
   ino_t inode;
   if (!SocketInode(socket, &inode)) {
      return -1;
   }
   struct pollfd p = {socket, POLLOUT, 0};
   if (poll(&p, 1, 0) < 0) {
      PlatError_SetLast(PlatSocket_ErrorFromErrno(errno));
      return -1;
   }
   if ((p.revents & POLLERR) != 0) {
      PlatError_SetLast(TakeSocketError(socket));
      return -1;
   }
   if ((p.revents & POLLOUT) == 0) {
      PlatError_SetLast(WSAEWOULDBLOCK);
      return -1;
   }
   char none = 0;
   if (send(socket, &none, 0, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      int err = errno;
      struct sockaddr_storage peer;
      socklen_t len = sizeof peer;
      if (err == EPIPE && getpeername(socket, (struct sockaddr *)&peer, &len) != 0 &&
          errno == ENOTCONN) {
         err = ENOTCONN;   /* never connected, not shut down */
      }
      PlatError_SetLast(PlatSocket_ErrorFromErrno(err));
      return -1;
   }
   return 0;
}
