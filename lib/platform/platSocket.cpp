/*
 * platSocket.cpp --
 *
 *    Winsock stand-ins over the host's BSD sockets: Winsock's numbers for
 *    families, types, flags and errors are translated at this boundary.
 *
 *    The hand-off of sockets between processes keeps two tables:
 *    outgoing duplicates (by a random nonce that the protocol information
 *    carries, with the target process) and incoming sockets that arrived
 *    on a pipe (by the socket's identity, its device and inode, which are
 *    the same in every process that holds it). Protocol information is:
 *
 *       0  "PQSK"                 4  version 1 (u32)
 *       8  family, type, protocol (3 x i32, Winsock numbers)
 *       20 source pid, target pid (2 x u32)
 *       28 device, inode, nonce (3 x u64), the rest zero
 *
 *    all little-endian, 372 bytes.
 */
#include "platform/platSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platByteOrder.h"
#include "platform/platCodePage.h"
#include "platform/platError.h"
#include "platform/platSocketInt.h"

namespace {

// Successful startups not yet matched by a cleanup. PlatSocket_Startup adds one and
// PlatSocket_Cleanup takes one away; the other calls here do not consult it, so it affects nothing
// but the result of a cleanup.
std::atomic<int> startupCount{0};
std::once_flag sigpipeOnce;

const uint8_t HANDOFF_MAGIC[4] = {'P', 'Q', 'S', 'K'};
const uint32_t HANDOFF_VERSION = 1;

// A duplicate waiting to be sent. The table owns fd until an entry is taken: SendCarrying then
// closes it after a successful send or puts the entry back, while PlatSocketHandoffTake passes it
// to its caller.
struct HandoffOut {
   uint64_t nonce;
   uint32_t targetPid;
   int fd;
};

// A descriptor that arrived and has not been claimed. The table owns fd until
// PlatSocket_FromProtocolInfo or PlatSocketHandoffTakeFile hands it out, or
// PlatSocketHandoffDropTag closes it.
struct HandoffIn {
   uint64_t device;
   uint64_t inode;
   // The tag given to the receive call that brought the descriptor. Files are claimed by it,
   // sockets by device and inode, and both are dropped by it.
   uint64_t pipeTag;
   int fd;
   bool isFile;   /* a file handed over with a reply (PlatSocketHandoffTakeFile) */
};

// Guards both hand-off tables and the PairPeers map. It is not recursive, so HandoffTakeLocked and
// UnixPeerPid, which run with it held, must not lock it again.
std::mutex handoffLock;
// Starts at 1, so a tag of 0 is not handed out first and can stand apart from the issued ones.
std::atomic<uint64_t> nextArrivalTag{1};
// The table is allocated once and not destroyed, so a thread still sending while static objects
// are torn down at exit finds it intact. Callers hold handoffLock for as long as they use the
// reference.
std::vector<HandoffOut> &
HandoffOutgoing(void)
{
   static auto *table = new std::vector<HandoffOut>;
   return *table;
}
std::vector<HandoffIn> &
HandoffIncoming(void)
{
   static auto *table = new std::vector<HandoffIn>;
   return *table;
}

/* Fails with a Winsock error made from errno; returns -1. */
int
SocketFail(void)
{
   PlatError_SetLast(PlatSocket_ErrorFromErrno(errno));
   return -1;
}

// Gives -1 for a family it does not know, which differs from AF_UNSPEC (0). Resolve accepts 0 as
// "any family" and refuses negatives; PlatSocket_Create refuses both, since a socket needs a
// definite family.
int
HostFamily(int32_t family)
{
   switch (family) {
   case PLAT_AF_UNSPEC: return AF_UNSPEC;
   case PLAT_AF_INET: return AF_INET;
   case PLAT_AF_INET6: return AF_INET6;
   default: return -1;
   }
}

int32_t
WinFamily(int family)
{
   switch (family) {
   case AF_INET: return PLAT_AF_INET;
   case AF_INET6: return PLAT_AF_INET6;
   default: return PLAT_AF_UNSPEC;
   }
}

// As with HostFamily, 0 means "any type" and is valid in resolver hints, while -1 marks an unknown
// number. PlatSocket_Create accepts neither.
int
HostSockType(int32_t type)
{
   switch (type) {
   case 0: return 0;
   case PLAT_SOCK_STREAM: return SOCK_STREAM;
   case PLAT_SOCK_DGRAM: return SOCK_DGRAM;
   case PLAT_SOCK_RAW: return SOCK_RAW;
   case PLAT_SOCK_SEQPACKET: return SOCK_SEQPACKET;
   default: return -1;
   }
}

int32_t
WinSockType(int type)
{
   switch (type) {
   case SOCK_STREAM: return PLAT_SOCK_STREAM;
   case SOCK_DGRAM: return PLAT_SOCK_DGRAM;
   case SOCK_RAW: return PLAT_SOCK_RAW;
   case SOCK_SEQPACKET: return PLAT_SOCK_SEQPACKET;
   default: return 0;
   }
}

/* Resolver flags: Winsock's AI_* numbers onto the host's. */
int
HostAiFlags(int32_t flags)
{
   int host = 0;
   if (flags & PLAT_AI_PASSIVE) host |= AI_PASSIVE;
   if (flags & PLAT_AI_CANONNAME) host |= AI_CANONNAME;
   if (flags & PLAT_AI_NUMERICHOST) host |= AI_NUMERICHOST;
   if (flags & PLAT_AI_NUMERICSERV) host |= AI_NUMERICSERV;
   if (flags & PLAT_AI_ADDRCONFIG) host |= AI_ADDRCONFIG;
   return host;
}

// Must run before anything else can touch errno, because EAI_SYSTEM means that the real cause is
// there. Codes without a case of their own become WSANO_RECOVERY.
uint32_t
WsaFromEai(int eai)
{
   switch (eai) {
   case EAI_NONAME: return WSAHOST_NOT_FOUND;
   case EAI_AGAIN: return WSATRY_AGAIN;
   case EAI_FAIL: return WSANO_RECOVERY;
#ifdef EAI_NODATA
   case EAI_NODATA: return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
   case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
   case EAI_FAMILY: return WSAEAFNOSUPPORT;
   case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
   case EAI_SERVICE: return WSATYPE_NOT_FOUND;
   case EAI_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
   case EAI_BADFLAGS: return WSAEINVAL;
   case EAI_SYSTEM: return PlatSocket_ErrorFromErrno(errno);
   default: return WSANO_RECOVERY;
   }
}

/*
 * Resolves UTF-8 names; fills the common fields of each result through
 * make(hostResult), which returns the caller's new node (or NULL when
 * memory runs out, which frees nothing: the caller frees its list).
 */
template <typename Node, typename MakeName>
int
Resolve(const char *node, const char *service, const Node *hints, Node **result,
        MakeName makeName)
{
   *result = nullptr;
   // Zeroed so that fields the hints do not supply keep the neutral values getaddrinfo demands.
   // Without hints a null pointer is passed instead, which lets the resolver use its own defaults.
   struct addrinfo h = {};
   if (hints != nullptr) {
      h.ai_flags = HostAiFlags(hints->flags);
      h.ai_family = HostFamily(hints->family);
      h.ai_socktype = HostSockType(hints->sockType);
      h.ai_protocol = hints->protocol;
      if (h.ai_family < 0 || h.ai_socktype < 0) {
         PlatError_SetLast(h.ai_family < 0 ? WSAEAFNOSUPPORT : WSAESOCKTNOSUPPORT);
         return (int)PlatError_GetLast();
      }
   }
   struct addrinfo *list = nullptr;
   int rc = getaddrinfo(node, service, hints != nullptr ? &h : nullptr, &list);
   if (rc != 0) {
      uint32_t err = WsaFromEai(rc);
      PlatError_SetLast(err);
      return (int)err;
   }
   // tail points at the link to be filled next: first the caller's result, then the next field of
   // the last node. This keeps the resolver's order, which is its order of preference, without
   // walking the list.
   Node **tail = result;
   bool ok = true;
   for (struct addrinfo *ai = list; ai != nullptr && ok; ai = ai->ai_next) {
      Node *n = static_cast<Node *>(calloc(1, sizeof(Node)));
      // The address is a separate block because its length depends on the family. If either
      // allocation fails, the node is not yet linked, so it is freed here; nodes linked earlier
      // are left to ResolveNames.
      void *addr = n != nullptr ? malloc(ai->ai_addrlen) : nullptr;
      if (n == nullptr || addr == nullptr) {
         free(n);
         ok = false;
         break;
      }
      n->flags = hints != nullptr ? hints->flags : 0;
      n->family = WinFamily(ai->ai_family);
      n->sockType = WinSockType(ai->ai_socktype);
      n->protocol = ai->ai_protocol;
      memcpy(addr, ai->ai_addr, ai->ai_addrlen);
      n->addr = addr;
      n->addrLength = ai->ai_addrlen;
      *tail = n;
      // The node is linked before its name is made, so that when makeName fails the node is
      // already in the list and FreeList releases it with the others.
      tail = &n->next;
      if (ai->ai_canonname != nullptr && !makeName(n, ai->ai_canonname)) {
         ok = false;
      }
   }
   freeaddrinfo(list);
   if (!ok) {
      PlatError_SetLast(ERROR_NOT_ENOUGH_MEMORY);
      return (int)ERROR_NOT_ENOUGH_MEMORY;
   }
   PlatError_SetLast(0);
   return 0;
}

/* Text in one code page as a new string in another (via UTF-16), or NULL. */
char *
Recode(uint32_t fromPage, uint32_t toPage, const char *text)
{
   int units = PlatCodePage_MultiByteToWideChar(fromPage, 0, text, -1, nullptr, 0);
   if (units <= 0) {
      return nullptr;
   }
   std::u16string wide((size_t)units, u'\0');
   PlatCodePage_MultiByteToWideChar(fromPage, 0, text, -1, wide.data(), units);
   int bytes =
      PlatCodePage_WideCharToMultiByte(toPage, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
   if (bytes <= 0) {
      return nullptr;
   }
   char *out = static_cast<char *>(malloc((size_t)bytes));
   if (out != nullptr) {
      PlatCodePage_WideCharToMultiByte(toPage, 0, wide.c_str(), -1, out, bytes, nullptr, nullptr);
   }
   return out;
}

/* UTF-16 text as a new UTF-8 string, or NULL. */
char *
Utf16ToUtf8(const char16_t *text)
{
   int bytes = PlatCodePage_WideCharToMultiByte(65001, 0, text, -1, nullptr, 0, nullptr, nullptr);
   if (bytes <= 0) {
      return nullptr;
   }
   char *out = static_cast<char *>(malloc((size_t)bytes));
   if (out != nullptr) {
      PlatCodePage_WideCharToMultiByte(65001, 0, text, -1, out, bytes, nullptr, nullptr);
   }
   return out;
}

// Serves both node types, whose names and addresses come from malloc or calloc. next is read
// before the node is freed, and a null list or a null name needs no special case.
template <typename Node>
void
FreeList(Node *list)
{
   while (list != nullptr) {
      Node *next = list->next;
      free(list->canonName);
      free(list->addr);
      free(list);
      list = next;
   }
}

/*
 * A resolver call with names of type Char: converts them to UTF-8
 * (toUtf8 gives a new string or NULL), resolves, and frees a partial list
 * on failure.
 */
template <typename Node, typename Char, typename ToUtf8, typename MakeName>
int
ResolveNames(const Char *node, const Char *service, const Node *hints, Node **result,
             ToUtf8 toUtf8, MakeName makeName)
{
   // The resolver needs at least one of the two names. A null result pointer is refused as well,
   // and is tested again before writing so that the error path does not store through it.
   if (result == nullptr || (node == nullptr && service == nullptr)) {
      PlatError_SetLast(WSAHOST_NOT_FOUND);
      if (result != nullptr) {
         *result = nullptr;
      }
      return (int)WSAHOST_NOT_FOUND;
   }
   char *node8 = node != nullptr ? toUtf8(node) : nullptr;
   char *service8 = service != nullptr ? toUtf8(service) : nullptr;
   int rc;
   // A null name from the caller is legitimate, but a null conversion of a name that was given is
   // a failure. Telling them apart matters: passing the null on would silently resolve something
   // else, such as the service alone.
   if ((node != nullptr && node8 == nullptr) || (service != nullptr && service8 == nullptr)) {
      PlatError_SetLast(WSAHOST_NOT_FOUND);
      rc = (int)WSAHOST_NOT_FOUND;
      *result = nullptr;
   } else {
      rc = Resolve(node8, service8, hints, result, makeName);
      // Resolve may leave a partial list when memory runs out. It is freed and the result set to
      // null, so a failing call gives the caller nothing to free. The last error is then set again
      // to match the returned code.
      if (rc != 0) {
         FreeList(*result);
         *result = nullptr;
         PlatError_SetLast((uint32_t)rc);
      }
   }
   free(node8);
   free(service8);
   return rc;
}

// Zero is never returned: the loop draws again. If getrandom fails or comes up short, the value is
// built from the process id in the upper half and a running count in the lower, so process 5 would
// first get 0x500000001.
uint64_t
NewNonce(void)
{
   uint64_t nonce = 0;
   while (nonce == 0) {
      if (getrandom(&nonce, sizeof nonce, 0) != (ssize_t)sizeof nonce) {
         static std::atomic<uint64_t> counter{1};
         nonce = ((uint64_t)getpid() << 32) ^ counter.fetch_add(1);
      }
   }
   return nonce;
}

/*
 * The kept duplicates whose protocol information lies in the bytes and
 * names peerPid; they leave the table. The caller holds handoffLock.
 */
std::vector<HandoffOut>
HandoffTakeLocked(const void *buffer, size_t length, uint32_t peerPid)
{
   std::vector<HandoffOut> taken;
   const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
   auto &out = HandoffOutgoing();
   // Protocol information must lie wholly within one buffer to be recognised. The empty-table test
   // spares ordinary traffic the byte-by-byte scan.
   if (length < PLAT_SOCKET_PROTOCOL_INFO_SIZE || out.empty()) {
      return taken;
   }
   // The information may sit at any offset inside a larger message, so every byte position is
   // tried, with no alignment assumed. A block at offset 100 is found when length is at least 472.
   // One buffer may name several sockets.
   for (size_t i = 0; i + PLAT_SOCKET_PROTOCOL_INFO_SIZE <= length; i++) {
      if (memcmp(bytes + i, HANDOFF_MAGIC, 4) != 0 || PlatByteOrder_GetLE32(bytes + i + 4) != HANDOFF_VERSION) {
         continue;
      }
      uint32_t target = PlatByteOrder_GetLE32(bytes + i + 24);
      uint64_t nonce = PlatByteOrder_GetLE64(bytes + i + 44);
      for (auto it = out.begin(); it != out.end(); ++it) {
         /* Only the process the information names receives the socket. */
         if (it->nonce == nonce && it->targetPid == target && target == peerPid) {
            taken.push_back(*it);
            out.erase(it);
            // erase invalidates the iterator, so the loop has to stop here. A nonce stands for one
            // duplicate, so a second copy of the same information further on in the buffer finds
            // nothing.
            break;
         }
      }
   }
   return taken;
}

/* Sockets whose far end of a local pair went to another process (PlatSocket_SetPeerProcess). */
std::map<int, uint32_t> &
PairPeers(void)
{
   static std::map<int, uint32_t> peers;
   return peers;
}

/* The peer process of a Unix-domain socket, or 0 (the caller holds handoffLock). */
uint32_t
UnixPeerPid(int s)
{
   auto it = PairPeers().find(s);
   if (it != PairPeers().end()) {
      return it->second;
   }
   struct sockaddr_storage ss = {};
   socklen_t ssLen = sizeof ss;
   // Descriptors can be passed over Unix-domain sockets alone, so for TCP and others the answer is
   // 0 and SendCarrying sends plain bytes.
   if (getsockname(s, (struct sockaddr *)&ss, &ssLen) != 0 || ss.ss_family != AF_UNIX) {
      return 0;
   }
   struct ucred cred = {};
   socklen_t len = sizeof cred;
   if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      return 0;
   }
   return (uint32_t)cred.pid;
}

/*
 * send() that carries the kept duplicates named in the bytes when the
 * socket is a Unix-domain connection to their process. The duplicates
 * go back into the table when nothing could be sent, so a non-blocking
 * sender that retries still carries them.
 */
ssize_t
SendCarrying(int s, const void *buffer, size_t length)
{
   std::vector<HandoffOut> taken;
   {
      std::lock_guard<std::mutex> guard(handoffLock);
      // The cheap tests come first, so that a send with nothing waiting, or too short to hold the
      // information, costs no extra system calls.
      if (!HandoffOutgoing().empty() && length >= PLAT_SOCKET_PROTOCOL_INFO_SIZE) {
         uint32_t peer = UnixPeerPid(s);
         if (peer != 0) {
            taken = HandoffTakeLocked(buffer, length, peer);
         }
      }
   }
   // The lock is already released here. A send may block for long, and holding the lock would
   // stall every other hand-off and PlatSocket_Close.
   if (taken.empty()) {
      return send(s, buffer, length, MSG_NOSIGNAL);
   }
   std::vector<int> fds;
   for (const HandoffOut &h : taken) {
      fds.push_back(h.fd);
   }
   ssize_t n = PlatSocketSendWithFds(s, buffer, length, fds.data(), fds.size(), MSG_NOSIGNAL);
   // Saved because the locking, the table and close() below may change errno, while
   // PlatSocket_Send tests it for EINTR and translates it afterwards.
   int err = errno;
   // Entries go back at the end of the table; their order does not matter, since they are found by
   // nonce. A retry after EINTR or a full socket buffer scans the bytes again and takes them
   // again.
   if (n < 0) {
      std::lock_guard<std::mutex> guard(handoffLock);
      for (const HandoffOut &h : taken) {
         HandoffOutgoing().push_back(h);
      }
   } else {
      for (const HandoffOut &h : taken) {
         close(h.fd);   /* they travel with the bytes just sent */
      }
   }
   errno = err;
   return n;
}

}  // namespace

// Several host errors share one Winsock number, so the mapping cannot be reversed. EINPROGRESS
// joins EAGAIN because Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK, and
// EPIPE counts as a reset connection. Unlisted errors become WSAENETDOWN, so a failure never turns
// into 0.
uint32_t
PlatSocket_ErrorFromErrno(int err)
{
   switch (err) {
   case 0: return 0;
   case EINTR: return WSAEINTR;
   case EBADF:
   case ENOTSOCK: return WSAENOTSOCK;
   case EACCES:
   case EPERM: return WSAEACCES;
   case EFAULT: return WSAEFAULT;
   case EINVAL: return WSAEINVAL;
   case EMFILE:
   case ENFILE: return WSAEMFILE;
   case EAGAIN:
   case EINPROGRESS: return WSAEWOULDBLOCK;
   case EALREADY: return WSAEALREADY;
   case EMSGSIZE: return WSAEMSGSIZE;
   case EPROTOTYPE: return WSAEPROTOTYPE;
   case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
   case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
   case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
   case EOPNOTSUPP: return WSAEOPNOTSUPP;
   case EADDRINUSE: return WSAEADDRINUSE;
   case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
   case ENETDOWN: return WSAENETDOWN;
   case ENETUNREACH: return WSAENETUNREACH;
   case ENETRESET: return WSAENETRESET;
   case ECONNABORTED: return WSAECONNABORTED;
   case EPIPE:
   case ECONNRESET: return WSAECONNRESET;
   case ENOBUFS:
   case ENOMEM: return WSAENOBUFS;
   case EISCONN: return WSAEISCONN;
   case ENOTCONN: return WSAENOTCONN;
   case ESHUTDOWN: return WSAESHUTDOWN;
   case ETIMEDOUT: return WSAETIMEDOUT;
   case ECONNREFUSED: return WSAECONNREFUSED;
   case EHOSTUNREACH: return WSAEHOSTUNREACH;
   default: return WSAENETDOWN;
   }
}

int
PlatSocket_Startup(uint16_t version)
{
   // The major version is in the low byte and the minor in the high one: 0x0202 is 2.2 and passes,
   // 0x0302 is 2.3 and is refused. Any minor number is accepted with major 1.
   uint8_t major = (uint8_t)(version & 0xFF);
   uint8_t minor = (uint8_t)(version >> 8);
   if (major < 1 || major > 2 || (major == 2 && minor > 2)) {
      PlatError_SetLast(WSAVERNOTSUPPORTED);
      return (int)WSAVERNOTSUPPORTED;
   }
   std::call_once(sigpipeOnce, [] {
      struct sigaction old = {};
      // SIGPIPE is ignored when the program has left it at its default, which would end the
      // process; a handler of its own is kept. SA_SIGINFO is tested too, since sa_handler is not
      // the valid member when that flag is set. PlatSocket_Cleanup does not undo this.
      if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
          (old.sa_flags & SA_SIGINFO) == 0) {
         signal(SIGPIPE, SIG_IGN);
      }
   });
   startupCount.fetch_add(1);
   return 0;
}

int
PlatSocket_Cleanup(void)
{
   int count = startupCount.load();
   // A compare-and-exchange loop rather than a plain subtraction, so that cleanups racing for the
   // last startup cannot push the count below zero. A failed exchange reloads count; the thread
   // that then sees 0 reports WSANOTINITIALISED.
   while (count > 0 && !startupCount.compare_exchange_weak(count, count - 1)) {
   }
   if (count <= 0) {
      PlatError_SetLast(WSANOTINITIALISED);
      return -1;
   }
   return 0;
}

PlatSocket
PlatSocket_Create(int32_t family, int32_t sockType, int32_t protocol)
{
   int hostFamily = HostFamily(family);
   int hostType = HostSockType(sockType);
   if (hostFamily <= 0) {
      PlatError_SetLast(WSAEAFNOSUPPORT);
      return PLAT_INVALID_SOCKET;
   }
   if (hostType <= 0) {
      PlatError_SetLast(WSAESOCKTNOSUPPORT);
      return PLAT_INVALID_SOCKET;
   }
   // The protocol number is passed through untranslated. SOCK_CLOEXEC keeps the socket from
   // leaking into programs started later; setting the flag afterwards would leave a gap in which
   // another thread could fork and exec.
   int s = socket(hostFamily, hostType | SOCK_CLOEXEC, protocol);
   if (s < 0) {
      return SocketFail();
   }
   return s;
}

int
PlatSocket_Close(PlatSocket s)
{
   if (s < 0) {
      PlatError_SetLast(WSAENOTSOCK);
      return -1;
   }
   {
      std::lock_guard<std::mutex> guard(handoffLock);
      // The entry must go before close(), because the kernel may reuse the number at once, and a
      // new socket would then inherit the old one's peer process.
      PairPeers().erase(s);
   }
   PlatSocketEventClosing(s);
   return close(s) == 0 ? 0 : SocketFail();
}

// Needed when one end of a local pair has been given to another process, so that SendCarrying
// recognises that process as the target. A later call replaces the earlier pid, and 0 makes the
// socket carry no duplicates. PlatSocket_Close removes the record.
void
PlatSocket_SetPeerProcess(PlatSocket s, uint32_t pid)
{
   std::lock_guard<std::mutex> guard(handoffLock);
   PairPeers()[s] = pid;
}

int
PlatSocket_SetNonBlocking(PlatSocket s, bool on)
{
   int flags = fcntl(s, F_GETFL);
   if (flags < 0) {
      return SocketFail();
   }
   // Just the one bit changes; the other status flags, read first, are written back as they were.
   flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
   return fcntl(s, F_SETFL, flags) == 0 ? 0 : SocketFail();
}

int
PlatSocket_SetNoDelay(PlatSocket s, bool on)
{
   int value = on ? 1 : 0;
   return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0 ? 0 : SocketFail();
}

int
PlatSocket_Connect(PlatSocket s, const void *addr, size_t addrLength)
{
   if (addr == nullptr) {
      PlatError_SetLast(WSAEFAULT);
      return -1;
   }
   if (connect(s, static_cast<const struct sockaddr *>(addr), (socklen_t)addrLength) == 0) {
      return 0;
   }
   // On a non-blocking socket a connection still being set up arrives here as EINPROGRESS and is
   // reported as WSAEWOULDBLOCK, which callers must treat as pending, not failed. An interrupted
   // connect is not repeated but reported as WSAEINTR.
   return SocketFail();
}

int
PlatSocket_ConnectIPv4(PlatSocket s, uint32_t address, uint16_t port)
{
   struct sockaddr_in sin = {};
   sin.sin_family = AF_INET;
   sin.sin_port = htons(port);
   sin.sin_addr.s_addr = htonl(address);
   return PlatSocket_Connect(s, &sin, sizeof sin);
}

int
PlatSocket_BindIPv4(PlatSocket s, uint32_t address, uint16_t port)
{
   struct sockaddr_in sin = {};
   sin.sin_family = AF_INET;
   sin.sin_port = htons(port);
   sin.sin_addr.s_addr = htonl(address);
   return bind(s, (struct sockaddr *)&sin, sizeof sin) == 0 ? 0 : SocketFail();
}

// Returns the port in host byte order, or -1. After binding to port 0 this is how to learn the
// port the system picked; a socket that is not bound yet gives 0.
int
PlatSocket_GetLocalPort(PlatSocket s)
{
   struct sockaddr_storage ss = {};
   socklen_t len = sizeof ss;
   if (getsockname(s, (struct sockaddr *)&ss, &len) != 0) {
      return SocketFail();
   }
   if (ss.ss_family == AF_INET) {
      return ntohs(((struct sockaddr_in *)&ss)->sin_port);
   }
   if (ss.ss_family == AF_INET6) {
      return ntohs(((struct sockaddr_in6 *)&ss)->sin6_port);
   }
   PlatError_SetLast(WSAEINVAL);
   return -1;
}

int
PlatSocket_Listen(PlatSocket s, int backlog)
{
   return listen(s, backlog) == 0 ? 0 : SocketFail();
}

PlatSocket
PlatSocket_Accept(PlatSocket s)
{
   int a;
   do {
      // The accepted socket does not inherit close-on-exec from the listener, so it is requested
      // here. A signal during the wait restarts the call instead of reaching the caller as an
      // error.
      a = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
   } while (a < 0 && errno == EINTR);
   return a >= 0 ? a : SocketFail();
}

// Flags other than 0 are refused, not ignored. A result of 0 for a non-empty buffer on a stream
// means that the peer has finished sending. Descriptors sent along with the bytes are not kept by
// this call; PlatSocket_RecvKeepingSockets does that.
int
PlatSocket_Recv(PlatSocket s, void *buffer, int length, int flags)
{
   if (length < 0 || (buffer == nullptr && length > 0) || flags != 0) {
      PlatError_SetLast(WSAEINVAL);
      return -1;
   }
   ssize_t n;
   do {
      n = recv(s, buffer, (size_t)length, 0);
   } while (n < 0 && errno == EINTR);
   return n >= 0 ? (int)n : SocketFail();
}

int
PlatSocket_Send(PlatSocket s, const void *buffer, int length, int flags)
{
   if (length < 0 || (buffer == nullptr && length > 0) || flags != 0) {
      PlatError_SetLast(WSAEINVAL);
      return -1;
   }
   ssize_t n;
   do {
      // Each retry goes through SendCarrying again, which has put the duplicates back in the table
      // after the interrupted attempt. As with send(), fewer bytes than asked may be accepted.
      n = SendCarrying(s, buffer, (size_t)length);
   } while (n < 0 && errno == EINTR);
   return n >= 0 ? (int)n : SocketFail();
}

// Like PlatSocket_Recv, but sockets and files that come with the bytes are stored under tag. Pass
// their protocol information to PlatSocket_FromProtocolInfo afterwards, and call
// PlatSocket_DropArrived to release what was not claimed.
int
PlatSocket_RecvKeepingSockets(PlatSocket s, void *buffer, int length, uint64_t tag)
{
   if (length < 0 || (buffer == nullptr && length > 0)) {
      PlatError_SetLast(WSAEINVAL);
      return -1;
   }
   ssize_t n;
   do {
      n = PlatSocketRecvDepositing(s, buffer, (size_t)length, 0, tag);
   } while (n < 0 && errno == EINTR);
   return n >= 0 ? (int)n : SocketFail();
}

// Returns a malloc'd string that the caller frees, without the port. The loopback flag is cleared
// first, so it is false on the failure paths too.
char *
PlatSocket_GetPeerAddressText(PlatSocket s, bool *isLoopback)
{
   struct sockaddr_storage ss = {};
   socklen_t len = sizeof ss;
   if (isLoopback != nullptr) {
      *isLoopback = false;
   }
   if (getpeername(s, (struct sockaddr *)&ss, &len) != 0) {
      SocketFail();
      return nullptr;
   }
   char text[INET6_ADDRSTRLEN] = "";
   bool loopback = false;
   if (ss.ss_family == AF_INET) {
      const struct sockaddr_in *sin = (const struct sockaddr_in *)&ss;
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      loopback = (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
   } else if (ss.ss_family == AF_INET6) {
      const struct sockaddr_in6 *sin6 = (const struct sockaddr_in6 *)&ss;
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
      loopback = IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr) ||
                 (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr) && sin6->sin6_addr.s6_addr[12] == 127);
   } else {
      PlatError_SetLast(WSAEAFNOSUPPORT);
      return nullptr;
   }
   if (isLoopback != nullptr) {
      *isLoopback = loopback;
   }
   return strdup(text);
}

namespace {

/* The kernel's text of an address and port in its socket tables ("0100007F:1F90"). */
std::string
SocketTableEndpoint(const struct sockaddr_storage &ss)
{
   char text[64] = "";
   if (ss.ss_family == AF_INET) {
      const struct sockaddr_in *sin = (const struct sockaddr_in *)&ss;
      snprintf(text, sizeof text, "%08X:%04X", (unsigned)sin->sin_addr.s_addr,
               (unsigned)ntohs(sin->sin_port));
   } else if (ss.ss_family == AF_INET6) {
      const struct sockaddr_in6 *sin6 = (const struct sockaddr_in6 *)&ss;
      uint32_t w[4];
      // The kernel prints an IPv6 address as four such raw words, so ::1 on a little-endian host
      // ends in 01000000. Copying them out avoids reading the address bytes through a differently
      // typed pointer.
      memcpy(w, &sin6->sin6_addr, sizeof w);
      snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", (unsigned)w[0], (unsigned)w[1],
               (unsigned)w[2], (unsigned)w[3], (unsigned)ntohs(sin6->sin6_port));
   }
   return text;
}

/* An IPv4 endpoint as an IPv6 socket of this host names it (::ffff:a.b.c.d). */
struct sockaddr_storage
SocketMappedEndpoint(const struct sockaddr_storage &ss)
{
   struct sockaddr_storage mapped = {};
   const struct sockaddr_in *sin = (const struct sockaddr_in *)&ss;
   struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)&mapped;
   sin6->sin6_family = AF_INET6;
   sin6->sin6_port = sin->sin_port;
   // Bytes 10 and 11 set to ff after ten zero bytes form the mapped prefix; the IPv4 address fills
   // the last four. Both it and the port are already in network order and are copied unchanged.
   sin6->sin6_addr.s6_addr[10] = 0xff;
   sin6->sin6_addr.s6_addr[11] = 0xff;
   memcpy(&sin6->sin6_addr.s6_addr[12], &sin->sin_addr, 4);
   return mapped;
}

/* The uid of the table's line whose local and remote endpoints are these. */
bool
SocketTableOwner(const char *table, const std::string &local, const std::string &remote,
                 uint32_t *uid)
{
   FILE *f = fopen(table, "re");
   if (f == nullptr) {
      return false;
   }
   char line[512];
   bool found = false;
   while (!found && fgets(line, sizeof line, f) != nullptr) {
      char l[80];
      char r[80];
      unsigned owner = 0;
      // The starred fields (state, queues, timer, retransmits) are skipped and not counted, so 3
      // means both endpoints and the uid were read. The heading line has no leading number and
      // fails the match. The width 79 fits the 80-byte buffers, and *uid is written on a match
      // alone.
      if (sscanf(line, " %*d: %79s %79s %*x %*x:%*x %*x:%*x %*x %u", l, r, &owner) == 3 &&
          local == l && remote == r) {
         *uid = owner;
         found = true;
      }
   }
   fclose(f);
   return found;
}

}  // namespace

// Looks for the other end of a TCP connection in this host's own socket tables. It returns false,
// without setting a last error, when the families differ, a table cannot be read or no line
// matches, as for a peer on another machine; uid is then untouched.
bool
PlatSocket_GetLocalPeerOwner(PlatSocket s, uint32_t *uid)
{
   struct sockaddr_storage peer = {};
   struct sockaddr_storage self = {};
   socklen_t peerLen = sizeof peer;
   socklen_t selfLen = sizeof self;
   if (getpeername(s, (struct sockaddr *)&peer, &peerLen) != 0 ||
       getsockname(s, (struct sockaddr *)&self, &selfLen) != 0 ||
       peer.ss_family != self.ss_family ||
       (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)) {
      return false;
   }
   /* The peer's socket: its local endpoint is our peer, its remote one is us. */
   if (peer.ss_family == AF_INET) {
      if (SocketTableOwner("/proc/net/tcp", SocketTableEndpoint(peer), SocketTableEndpoint(self),
                           uid)) {
         return true;
      }
      /* A peer on an IPv6 socket that reached us over IPv4. */
      return SocketTableOwner("/proc/net/tcp6", SocketTableEndpoint(SocketMappedEndpoint(peer)),
                              SocketTableEndpoint(SocketMappedEndpoint(self)), uid);
   }
   return SocketTableOwner("/proc/net/tcp6", SocketTableEndpoint(peer), SocketTableEndpoint(self),
                           uid);
}

int
PlatSocket_GetAddrInfo(const char *node, const char *service, const PlatAddrInfo *hints,
                       PlatAddrInfo **result)
{
   /* The narrow resolver takes and gives its names in the ANSI code page. */
   return ResolveNames(node, service, hints, result,
                       [](const char *text) { return Recode(0, 65001, text); },
                       [](PlatAddrInfo *n, const char *name) {
                          n->canonName = Recode(65001, 0, name);
                          return true;   /* a name the page cannot hold is left out */
                       });
}

void
PlatSocket_FreeAddrInfo(PlatAddrInfo *list)
{
   FreeList(list);
}

int
PlatSocket_GetAddrInfoW(const char16_t *node, const char16_t *service,
                        const PlatAddrInfoW *hints, PlatAddrInfoW **result)
{
   return ResolveNames(node, service, hints, result, Utf16ToUtf8,
                       [](PlatAddrInfoW *n, const char *name) {
                          int units = PlatCodePage_MultiByteToWideChar(65001, 0, name, -1,
                                                                       nullptr, 0);
                          // A canonical name that cannot be converted is left out and the result
                          // kept, as in the narrow version. Running out of memory below is
                          // different: it fails the whole call.
                          if (units <= 0) {
                             return true;
                          }
                          n->canonName =
                             static_cast<char16_t *>(calloc((size_t)units, sizeof(char16_t)));
                          if (n->canonName == nullptr) {
                             return false;
                          }
                          PlatCodePage_MultiByteToWideChar(65001, 0, name, -1, n->canonName,
                                                           units);
                          return true;
                       });
}

void
PlatSocket_FreeAddrInfoW(PlatAddrInfoW *list)
{
   FreeList(list);
}

// Writes the protocol information for process pid and keeps a duplicate to travel with it. The
// caller must then send those bytes, whole and in one call, to that process; until then the
// duplicate keeps the socket open, even if s is closed.
int
PlatSocket_Duplicate(PlatSocket s, uint32_t pid, uint8_t info[PLAT_SOCKET_PROTOCOL_INFO_SIZE])
{
   if (info == nullptr || pid == 0) {
      PlatError_SetLast(WSAEINVAL);
      return -1;
   }
   struct stat st;
   int type = 0;
   socklen_t len = sizeof type;
   if (fstat(s, &st) != 0 || !S_ISSOCK(st.st_mode) ||
       getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
      PlatError_SetLast(WSAENOTSOCK);
      return -1;
   }
   struct sockaddr_storage ss = {};
   socklen_t ssLen = sizeof ss;
   // A failed query leaves the family unspecified instead of failing the call, and a Unix-domain
   // socket is described as unspecified too, since WinFamily has no number for it. The protocol
   // likewise stays 0 if it cannot be read.
   int family = getsockname(s, (struct sockaddr *)&ss, &ssLen) == 0 ? ss.ss_family : AF_UNSPEC;
   int protocol = 0;
   len = sizeof protocol;
   (void)getsockopt(s, SOL_SOCKET, SO_PROTOCOL, &protocol, &len);

   // The table needs a descriptor of its own, because the caller may close s before the bytes are
   // sent. Being made after the checks above, it does not have to be closed on their error paths.
   int dup = fcntl(s, F_DUPFD_CLOEXEC, 0);
   if (dup < 0) {
      return SocketFail();
   }
   uint64_t nonce = NewNonce();
   memset(info, 0, PLAT_SOCKET_PROTOCOL_INFO_SIZE);
   memcpy(info, HANDOFF_MAGIC, 4);
   PlatByteOrder_PutLE32(info + 4, HANDOFF_VERSION);
   PlatByteOrder_PutLE32(info + 8, (uint32_t)WinFamily(family));
   PlatByteOrder_PutLE32(info + 12, (uint32_t)WinSockType(type));
   PlatByteOrder_PutLE32(info + 16, (uint32_t)protocol);
   PlatByteOrder_PutLE32(info + 20, (uint32_t)getpid());
   PlatByteOrder_PutLE32(info + 24, pid);
   // Device and inode belong to the socket, not to the descriptor, so the receiver gets the same
   // pair from fstat on whatever descriptor number arrives.
   PlatByteOrder_PutLE64(info + 28, (uint64_t)st.st_dev);
   PlatByteOrder_PutLE64(info + 36, (uint64_t)st.st_ino);
   PlatByteOrder_PutLE64(info + 44, nonce);
   std::lock_guard<std::mutex> guard(handoffLock);
   HandoffOutgoing().push_back({nonce, pid, dup});
   return 0;
}

// Claims a socket that has already arrived: the bytes must have been read through a depositing
// receive first, or the lookup fails with WSAEINVAL. The descriptor passes to the caller, and the
// entry is removed, so using the same information again needs another arrived copy.
PlatSocket
PlatSocket_FromProtocolInfo(const uint8_t info[PLAT_SOCKET_PROTOCOL_INFO_SIZE])
{
   if (info == nullptr || memcmp(info, HANDOFF_MAGIC, 4) != 0 ||
       PlatByteOrder_GetLE32(info + 4) != HANDOFF_VERSION || PlatByteOrder_GetLE32(info + 24) != (uint32_t)getpid()) {
      PlatError_SetLast(WSAEINVAL);
      return PLAT_INVALID_SOCKET;
   }
   uint64_t device = PlatByteOrder_GetLE64(info + 28);
   uint64_t inode = PlatByteOrder_GetLE64(info + 36);
   std::lock_guard<std::mutex> guard(handoffLock);
   auto &in = HandoffIncoming();
   for (auto it = in.begin(); it != in.end(); ++it) {
      if (it->device == device && it->inode == inode && !it->isFile) {
         int fd = it->fd;
         in.erase(it);
         return fd;
      }
   }
   PlatError_SetLast(WSAEINVAL);
   return PLAT_INVALID_SOCKET;
}

// Sends bytes with up to 16 descriptors attached as SCM_RIGHTS. The kernel makes its own
// references, so fds stay open and remain the caller's to close. Errors are left in errno,
// untranslated, for the caller's retry loop.
ssize_t
PlatSocketSendWithFds(int fd, const void *buffer, size_t length, const int *fds, size_t count,
                      int flags)
{
   const size_t maxFds = 16;
   if (count > maxFds) {
      count = maxFds;
   }
   struct iovec iov = {const_cast<void *>(buffer), length};
   // The union gives the byte buffer the alignment of a cmsghdr, through which the CMSG macros
   // access it.
   union {
      char buf[CMSG_SPACE(sizeof(int) * maxFds)];
      struct cmsghdr align;
   } control;
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   if (count > 0) {
      msg.msg_control = control.buf;
      // CMSG_SPACE includes the trailing padding and sizes the buffer; CMSG_LEN below leaves it
      // out and tells the receiver how much is data. For one descriptor on a 64-bit host they are
      // 24 and 20.
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
      struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int) * count);
      memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
   }
   return sendmsg(fd, &msg, flags);
}

// Stores arriving descriptors before it returns, so by the time the caller looks at the bytes the
// matching sockets can be claimed. The control buffer has room for 16 descriptors, the most that
// PlatSocketSendWithFds puts in one message.
ssize_t
PlatSocketRecvDepositing(int fd, void *buffer, size_t length, int flags, uint64_t tag)
{
   const size_t maxFds = 16;
   struct iovec iov = {buffer, length};
   union {
      char buf[CMSG_SPACE(sizeof(int) * maxFds)];
      struct cmsghdr align;
   } control;
   struct msghdr msg = {};
   msg.msg_iov = &iov;
   msg.msg_iovlen = 1;
   msg.msg_control = control.buf;
   msg.msg_controllen = sizeof control.buf;
   // MSG_CMSG_CLOEXEC marks arriving descriptors close-on-exec as they are installed, leaving no
   // moment in which a child program could inherit them.
   ssize_t n = recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
   if (n < 0) {
      return n;
   }
   for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
         // The count comes from the length after the header: with a 16-byte header, a cmsg_len of
         // 24 holds two 4-byte descriptors. They are copied out one by one with memcpy, so no
         // alignment of the data is assumed.
         size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
         for (size_t k = 0; k < count; k++) {
            int arrived;
            memcpy(&arrived, CMSG_DATA(c) + k * sizeof(int), sizeof arrived);
            PlatSocketHandoffDeposit(arrived, tag);
         }
      }
   }
   return n;
}

// For senders that attach the descriptors themselves. The entries leave the table and the caller
// owns the descriptors: it must close them after sending, and nothing puts them back if the send
// fails.
std::vector<int>
PlatSocketHandoffTake(const void *buffer, size_t length, uint32_t peerPid)
{
   std::vector<int> fds;
   std::lock_guard<std::mutex> guard(handoffLock);
   for (const HandoffOut &h : HandoffTakeLocked(buffer, length, peerPid)) {
      fds.push_back(h.fd);
   }
   return fds;
}

uint64_t
PlatSocketHandoffNewTag(void)
{
   return nextArrivalTag.fetch_add(1);
}

uint64_t
PlatSocket_NewArrivalTag(void)
{
   return PlatSocketHandoffNewTag();
}

void
PlatSocket_DropArrived(uint64_t tag)
{
   PlatSocketHandoffDropTag(tag);
}

// Takes ownership of fd in every case. Sockets and regular files are kept; anything else, or a
// descriptor that cannot be examined, is closed at once, since no lookup here could ever claim it.
void
PlatSocketHandoffDeposit(int fd, uint64_t pipeTag)
{
   struct stat st;
   if (fstat(fd, &st) != 0 || !(S_ISSOCK(st.st_mode) || S_ISREG(st.st_mode))) {
      close(fd);
      return;
   }
   std::lock_guard<std::mutex> guard(handoffLock);
   HandoffIncoming().push_back(
      {(uint64_t)st.st_dev, (uint64_t)st.st_ino, pipeTag, fd, S_ISREG(st.st_mode)});
}

// Hands over the earliest file still stored under the tag, or -1 if there is none; no last error
// is set. A file has no protocol information, so the tag is its sole key. The caller closes the
// descriptor.
int
PlatSocketHandoffTakeFile(uint64_t pipeTag)
{
   std::lock_guard<std::mutex> guard(handoffLock);
   auto &in = HandoffIncoming();
   for (auto it = in.begin(); it != in.end(); ++it) {
      if (it->pipeTag == pipeTag && it->isFile) {
         int fd = it->fd;
         in.erase(it);
         return fd;
      }
   }
   return -1;
}

// Closes what arrived under the tag and was not claimed; without this call such descriptors would
// stay open in the table. Descriptors already handed out are unaffected.
void
PlatSocketHandoffDropTag(uint64_t pipeTag)
{
   std::lock_guard<std::mutex> guard(handoffLock);
   auto &in = HandoffIncoming();
   for (auto it = in.begin(); it != in.end();) {
      if (it->pipeTag == pipeTag) {
         close(it->fd);
         // erase returns the entry that follows, so the iterator advances in the other branch
         // alone; advancing here as well would skip an entry or run past the end.
         it = in.erase(it);
      } else {
         ++it;
      }
   }
}
