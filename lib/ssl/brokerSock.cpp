/*
 * brokerSock.cpp --
 *
 *    Socket helpers of the broker client: resolving and connecting by
 *    name, a loopback socket pair, opening a peer's pipe (checking the
 *    peer's process id, which comes from the operating system), and
 *    handing a socket to a process with its description on that
 *    process's pipe.
 *
 *    The hand-off description (under 372 + 1024 bytes, what the receiving
 *    pipe takes; a longer one is refused here): the 372 bytes of
 *    socket protocol information, two int32 fields -1, then five
 *    NUL-terminated strings: name, host ("local" when none), the SSL word
 *    or "", the second flag word or "", and a text ("" when none).
 */
#include "ssl/broker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "err/err.h"
#include "log/log.h"
#include "misc/codeset.h"
#include "misc/mem.h"
#include "platform/platClock.h"
#include "platform/platError.h"
#include "ssl/brokerInt.h"
#include "ssl/brokerProtocol.h"
#include "string/str.h"

namespace {

const uint32_t PEER_READ_TIMEOUT_MS = 3000;
const uint32_t PEER_NOT_FOUND_SLEEP_MS = 100;
const size_t HANDOFF_MESSAGE_MAX = PLAT_SOCKET_PROTOCOL_INFO_SIZE + BROKER_HANDOFF_INFO_MAX;

/* UTF-8 as a new NUL-terminated UTF-16 string, or NULL. */
char16_t *
ToUtf16(const char *text)
{
   char *out = nullptr;
   size_t size = 0;
   if (!CodeSet_ConvertUtf8ToUtf16(text, strlen(text), &out, &size)) {
      return nullptr;
   }
   return reinterpret_cast<char16_t *>(out);
}

size_t
Utf16Length(const char16_t *s)
{
   size_t n = 0;
   while (s[n] != 0) {
      n++;
   }
   return n;
}

/* Reads exactly 4 bytes (a process id, little-endian) within the time-out. */
bool
ReadPid(PlatPipe *pipe, uint32_t *pid)
{
   uint8_t bytes[4];
   uint32_t total = 0;
   int64_t deadline = PlatClock_MonotonicUs() + (int64_t)PEER_READ_TIMEOUT_MS * 1000;
   while (total < sizeof bytes) {
      int64_t left = (deadline - PlatClock_MonotonicUs()) / 1000;
      uint32_t got = 0;
      if (left <= 0) {
         PlatError_SetLast(ERROR_SEM_TIMEOUT);
         return false;
      }
      if (!PlatPipe_Read(pipe, bytes + total, sizeof bytes - total, &got, (uint32_t)left)) {
         return false;
      }
      total += got;
   }
   *pid = (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) |
          ((uint32_t)bytes[3] << 24);
   return true;
}

int
PeerReadFailure(void)
{
   return PlatError_GetLast() == ERROR_BROKEN_PIPE ? PIPE_PEER_CANNOT_OPEN
                                                   : PIPE_PEER_WRONG_ANSWER;
}

}  // namespace

int
Sock_GetAddrInfo(PlatAddrInfo **list, const char *service, const char *host,
                 const PlatAddrInfo *hints)
{
   /* This host's socket library always has the wide resolver. */
   *list = nullptr;
   char16_t *host16 = host != nullptr ? ToUtf16(host) : nullptr;
   char16_t *service16 = service != nullptr ? ToUtf16(service) : nullptr;
   if ((host != nullptr && host16 == nullptr) || (service != nullptr && service16 == nullptr)) {
      free(host16);
      free(service16);
      PlatError_SetLast(WSAHOST_NOT_FOUND);
      return (int)WSAHOST_NOT_FOUND;
   }
   PlatAddrInfoW wideHints = {};
   if (hints != nullptr) {
      wideHints.flags = hints->flags;
      wideHints.family = hints->family;
      wideHints.sockType = hints->sockType;
      wideHints.protocol = hints->protocol;
   }
   PlatAddrInfoW *wide = nullptr;
   int rc = PlatSocket_GetAddrInfoW(host16, service16, hints != nullptr ? &wideHints : nullptr,
                                    &wide);
   free(host16);
   free(service16);
   if (rc != 0) {
      return rc;
   }
   /* The same list in PlatSocket_FreeAddrInfo's form, canonical names in UTF-8. */
   PlatAddrInfo **tail = list;
   for (PlatAddrInfoW *w = wide; w != nullptr; w = w->next) {
      PlatAddrInfo *n = static_cast<PlatAddrInfo *>(MEM_CALLOC_OR_DIE(1, sizeof *n));
      n->flags = w->flags;
      n->family = w->family;
      n->sockType = w->sockType;
      n->protocol = w->protocol;
      n->addrLength = w->addrLength;
      n->addr = MEM_ALLOC_OR_DIE(w->addrLength);
      memcpy(n->addr, w->addr, w->addrLength);
      if (w->canonName != nullptr) {
         char *name = nullptr;
         size_t size = 0;
         if (CodeSet_ConvertUtf16ToUtf8(reinterpret_cast<const char *>(w->canonName),
                                        Utf16Length(w->canonName) * 2, &name, &size)) {
            n->canonName = name;
         }
      }
      *tail = n;
      tail = &n->next;
   }
   PlatSocket_FreeAddrInfoW(wide);
   return 0;
}

bool
Sock_ConnectByName(BrokerCnx *cnx, const char *host, int32_t port)
{
   PlatAddrInfo hints = {};
   hints.flags = PLAT_AI_ADDRCONFIG | PLAT_AI_NUMERICSERV;   /* 0x408 */
   hints.sockType = PLAT_SOCK_STREAM;
   std::string service = std::to_string(port);
   PlatAddrInfo *list = nullptr;
   int rc = Sock_GetAddrInfo(&list, service.c_str(), host, &hints);
   if (rc != 0) {
      return BrokerCnxSetError(cnx, BROKER_ERR_TRANSPORT, "Cannot resolve %s: %s", host,
                               Err_CodeToText((Err_Number)rc));
   }
   PlatSocket winner = PLAT_INVALID_SOCKET;
   for (PlatAddrInfo *ai = list; ai != nullptr && winner == PLAT_INVALID_SOCKET; ai = ai->next) {
      PlatSocket s = PlatSocket_Create(ai->family, PLAT_SOCK_STREAM, PLAT_IPPROTO_TCP);
      if (s == PLAT_INVALID_SOCKET) {
         Log_Warning("Broker: cannot make a socket of family %d: %u\n", ai->family,
                     PlatError_GetLast());
         continue;
      }
      if (PlatSocket_Connect(s, ai->addr, ai->addrLength) != 0) {
         Log_Message("Broker: %s port %d refused a connection: %u\n", host, port,
                     PlatError_GetLast());
         PlatSocket_Close(s);
         continue;
      }
      winner = s;
   }
   PlatSocket_FreeAddrInfo(list);
   if (winner == PLAT_INVALID_SOCKET) {
      return BrokerCnxSetError(cnx, BROKER_ERR_TRANSPORT, "Cannot connect to %s port %d", host,
                               port);
   }
   return BrokerCnxAttachEvent(cnx, winner);
}

bool
Sock_CreateLoopbackPair(PlatSocket *accepted, PlatSocket *connecting)
{
   *accepted = PLAT_INVALID_SOCKET;
   *connecting = PLAT_INVALID_SOCKET;
   PlatSocket first = PlatSocket_Create(PLAT_AF_INET, PLAT_SOCK_STREAM, PLAT_IPPROTO_TCP);
   PlatSocket listener = PlatSocket_Create(PLAT_AF_INET, PLAT_SOCK_STREAM, PLAT_IPPROTO_TCP);
   PlatSocket other = PLAT_INVALID_SOCKET;
   bool ok = first != PLAT_INVALID_SOCKET && listener != PLAT_INVALID_SOCKET &&
             PlatSocket_BindIPv4(listener, PLAT_INADDR_LOOPBACK, 0) == 0;
   int port = ok ? PlatSocket_GetLocalPort(listener) : -1;
   ok = ok && port > 0 && PlatSocket_Listen(listener, 5) == 0 &&
        PlatSocket_SetNonBlocking(first, true) == 0;
   if (ok && PlatSocket_ConnectIPv4(first, PLAT_INADDR_LOOPBACK, (uint16_t)port) != 0 &&
       PlatError_GetLast() != WSAEWOULDBLOCK) {
      ok = false;
   }
   if (ok) {
      other = PlatSocket_Accept(listener);
      ok = other != PLAT_INVALID_SOCKET && PlatSocket_SetNonBlocking(other, true) == 0;
   }
   if (!ok) {
      Log_Warning("Sock_CreateLoopbackPair: failed: %u\n", PlatError_GetLast());
   }
   if (listener != PLAT_INVALID_SOCKET) {
      PlatSocket_Close(listener);
   }
   if (!ok) {
      if (first != PLAT_INVALID_SOCKET) {
         PlatSocket_Close(first);
      }
      if (other != PLAT_INVALID_SOCKET) {
         PlatSocket_Close(other);
      }
      return false;
   }
   *accepted = other;
   *connecting = first;
   return true;
}

int
Pipe_OpenPeer(const char *pipeName, const char *namePrefix, PlatPipe **handle, uint32_t *pid,
              uint32_t timeoutMs)
{
   if (handle != nullptr) {
      *handle = nullptr;
   }
   const char *name = pipeName != nullptr ? pipeName : "";
   while (*name == '\\') {
      name++;
   }
   /* A full pipe name ("\\.\pipe\NAME") names the same pipe as NAME. */
   if (strncasecmp(name, ".\\pipe\\", 7) == 0) {
      name += 7;
   }
   if (*name == '\0') {
      return PIPE_PEER_CANNOT_OPEN;
   }
   std::string path = std::string("\\\\.\\pipe\\") + name;
   if (handle == nullptr && pid == nullptr) {
      bool exists = PlatPipe_WaitNamed(path.c_str(), 1) || PlatError_GetLast() == ERROR_SEM_TIMEOUT;
      return exists ? PIPE_PEER_OK : PIPE_PEER_CANNOT_OPEN;
   }

   int64_t deadline = PlatClock_MonotonicUs() + (int64_t)timeoutMs * 1000;
   PlatPipe *pipe = nullptr;
   for (bool first = true;; first = false) {
      int64_t left = (deadline - PlatClock_MonotonicUs()) / 1000;
      if (!first && left <= 0) {
         break;
      }
      pipe = PlatPipe_Open(path.c_str(), PLATPIPE_SECURITY_IDENTIFICATION);
      if (pipe != nullptr) {
         break;
      }
      uint32_t err = PlatError_GetLast();
      if (err == ERROR_FILE_NOT_FOUND) {
         if (timeoutMs == 0 || left <= 0) {
            break;
         }
         PlatClock_SleepMs((uint32_t)std::min<int64_t>(PEER_NOT_FOUND_SLEEP_MS, left));
      } else if (err == ERROR_PIPE_BUSY) {
         if (left > 0) {
            (void)PlatPipe_WaitNamed(path.c_str(), (uint32_t)left);
         }
      } else {
         break;
      }
   }
   if (pipe == nullptr) {
      return PIPE_PEER_CANNOT_OPEN;
   }

   /* The peer's id is the operating system's; what the peer writes must agree. */
   uint32_t serverUid = 0;
   uint32_t serverPid = 0;
   uint32_t written = 0;
   if (!PlatPipe_GetServerIdentity(pipe, &serverUid, &serverPid)) {
      PlatPipe_Close(pipe);
      return PIPE_PEER_CANNOT_OPEN;
   }
   if (!ReadPid(pipe, &written)) {
      int rc = PeerReadFailure();
      PlatPipe_Close(pipe);
      return rc;
   }
   PlatPipe_Close(pipe);
   if (written != serverPid) {
      Log_Warning("Pipe_OpenPeer: %s claims process %u, but process %u serves it\n", path.c_str(),
                  written, serverPid);
      return PIPE_PEER_WRONG_ANSWER;
   }

   char *peerPath = Str_FormatAllocOrDie(nullptr, BROKER_PEER_PIPE_FORMAT,
                                         namePrefix != nullptr ? namePrefix : "", serverPid);
   PlatPipe *peer = PlatPipe_Open(peerPath, PLATPIPE_SECURITY_IDENTIFICATION);
   if (peer == nullptr) {
      Log_Warning("Pipe_OpenPeer: cannot open %s: %u\n", peerPath, PlatError_GetLast());
      free(peerPath);
      return PIPE_PEER_CANNOT_OPEN;
   }
   uint32_t peerUid = 0;
   uint32_t peerPid = 0;
   uint32_t again = 0;
   int rc = PIPE_PEER_OK;
   if (!PlatPipe_GetServerIdentity(peer, &peerUid, &peerPid)) {
      rc = PIPE_PEER_CANNOT_OPEN;
   } else if (!ReadPid(peer, &again)) {
      rc = PeerReadFailure();
   } else if (again != serverPid || peerPid != serverPid || peerUid != serverUid) {
      Log_Warning("Pipe_OpenPeer: %s is not served by process %u\n", peerPath, serverPid);
      rc = PIPE_PEER_WRONG_ANSWER;
   }
   free(peerPath);
   if (rc != PIPE_PEER_OK) {
      PlatPipe_Close(peer);
      return rc;
   }
   if (handle != nullptr) {
      *handle = peer;
   } else {
      PlatPipe_Close(peer);
   }
   if (pid != nullptr) {
      *pid = serverPid;
   }
   return PIPE_PEER_OK;
}

int
Sock_SendToProcess(PlatPipe *pipe, PlatSocket socket, const char *name, const char *host,
                   bool flagA, bool flagB, const char *text, uint32_t pid)
{
   uint8_t message[HANDOFF_MESSAGE_MAX];
   size_t length = PLAT_SOCKET_PROTOCOL_INFO_SIZE;
   const int32_t minusOne = -1;
   memcpy(message + length, &minusOne, 4);
   memcpy(message + length + 4, &minusOne, 4);
   length += 8;
   const char *strings[5] = {
      name != nullptr ? name : "",
      host != nullptr ? host : "local",
      flagA ? BROKER_GREETING_SSL : "",
      flagB ? BROKER_HANDOFF_FLAG_B : "",
      text != nullptr ? text : "",
   };
   for (const char *s : strings) {
      size_t n = strlen(s) + 1;
      if (length + n >= HANDOFF_MESSAGE_MAX) {
         Log_Warning("Sock_SendToProcess: the description does not fit %zu bytes\n",
                     HANDOFF_MESSAGE_MAX);
         return -1;
      }
      memcpy(message + length, s, n);
      length += n;
   }
   /* Duplicated last, once the description is known to fit. */
   if (PlatSocket_Duplicate(socket, pid, message) != 0) {
      Log_Warning("Sock_SendToProcess: cannot duplicate socket %d for process %u: %u\n", socket,
                  pid, PlatError_GetLast());
      return -1;
   }
   uint32_t written = 0;
   if (!PlatPipe_Write(pipe, message, (uint32_t)length, &written, PEER_READ_TIMEOUT_MS) ||
       written != length) {
      Log_Warning("Sock_SendToProcess: cannot write to process %u: %u\n", pid,
                  PlatError_GetLast());
      return -1;
   }
   return 0;
}
