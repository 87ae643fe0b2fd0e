/*
 * platPipe.cpp --
 *
 *    Named pipes over Unix-domain stream sockets under $PELQAR_ROOT/pipes.
 *
 *    The file name of a pipe is its name after "\\.\pipe\", lower-cased,
 *    with bytes other than letters, digits, '-', '_' and a non-leading '.'
 *    written "%XX"; a name whose file name would pass 100 bytes keeps a
 *    prefix and two 64-bit hashes. A socket path longer than the kernel
 *    takes is reached through the directory's descriptor
 *    ("/proc/self/fd/N/<file>").
 *
 *    Opening: the client connects and at once writes one byte, its
 *    security level. An instance that takes a connection reads that byte
 *    first; a connection that ends before it, or whose byte is the probe
 *    byte (WaitNamedPipe's probe, see below), is dropped and the instance
 *    takes the next one. The peer
 *    credentials of the socket (SO_PEERCRED) give each end the other's
 *    process id and uid. A client taken before its byte has arrived stays
 *    with the instance (never dropped for being slow) until a later wait
 *    reads it.
 *
 *    WaitNamedPipe is a blocking connect with a time-out: the kernel makes
 *    it wait while the pipe's queue is full, which is exactly while the
 *    pipe is busy. The probe then writes the probe byte and waits (a
 *    short while at most) until an instance has taken it off the queue
 *    and dropped it: a probe closed at once would hold a queue slot until
 *    an instance took it, and an open right after the wait would find a
 *    one-instance pipe busy.
 *
 *    Security: the first instance of a name decides who may connect; the
 *    kernel's peer credentials of each client (uid, gid, supplementary
 *    groups) are checked against it before an instance takes the client,
 *    and the socket file's mode (and, for a descriptor's grants, its POSIX
 *    access list) lets the kernel refuse most others at the open.
 *
 *    Creating the first instance of a name takes an exclusive flock on
 *    "pipes/.lock", so two processes do not both take a name; a socket
 *    file that nobody listens on any more is removed and taken over. A
 *    process's exit removes the files of the listeners it still has, and
 *    its first listener sweeps this user's "<name>-<pid>" sockets whose
 *    process is gone.
 *
 *    In a pipes directory others may write to (a sticky one), a client
 *    speaks only to a server of its own user or the system's.
 */
#include "platform/platPipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platAccessControl.h"
#include "platform/platClock.h"
#include "platform/platEnv.h"
#include "platform/platError.h"
#include "platform/platEvent.h"
#include "platform/platRoot.h"
#include "platform/platSecurity.h"
#include "platform/platFileInt.h"
#include "platform/platSocketInt.h"
#include "platform/platSocketPathInt.h"

namespace {

const char PIPE_PREFIX[] = "\\\\.\\pipe\\";

/* WaitNamedPipe's probe writes this in place of a security level. */
const uint8_t PIPE_PROBE_BYTE = 0xFF;

/* How long a probe waits at most for an instance to take and drop it. */
const uint32_t PIPE_PROBE_DROP_MS = 500;

/* Whom one entry of a descriptor's DACL names. */
enum PipeGrantKind {
   PIPE_GRANT_USER,
   PIPE_GRANT_GROUP,
   PIPE_GRANT_ADMINS,
   PIPE_GRANT_EVERYONE,
};

/* One entry of a pipe's grant list, in the DACL's order. */
struct PipeGrant {
   bool allow;
   PipeGrantKind kind;
   uint32_t id;   /* the uid or gid */
};

/* The listening socket the instances of one name in this process share. */
struct PipeListener {
   std::string key;
   std::string path;        /* the socket file */
   int fd = -1;
   uint32_t maxInstances = 0;
   uint32_t instances = 0;
   dev_t device = 0;        /* the socket file's identity, so only ours is removed */
   ino_t inode = 0;
   uint32_t security = 0;   /* PLATPIPE_SD_*: who may connect */
   std::vector<PipeGrant> grants;   /* PLATPIPE_SD_GRANTS */
   pid_t creator = 0;       /* the process that made it: only it removes the file at exit */
};

}  // namespace

struct PlatPipe {
   bool server = false;
   PipeListener *listener = nullptr;
   int fd = -1;
   uint32_t level = 0;          /* the client's security level */
   bool peerKnown = false;
   uint32_t peerUid = 0;
   uint32_t peerPid = 0;
   uint64_t tag = 0;            /* marks the sockets that arrive on this handle */
   int pendingFd = -1;          /* a client taken before its first byte arrived */
   PlatHandle connectEvent = 0; /* PlatPipe_GetConnectEvent's, tied to what a connect waits on */
};

namespace {

std::mutex pipeLock;
std::map<std::string, PipeListener *> &
Listeners(void)
{
   static auto *listeners = new std::map<std::string, PipeListener *>;
   return *listeners;
}

/* The file name for a pipe name, or "" (error 123) when it is not one. */
std::string
PipeFileName(const char *pipeName)
{
   size_t prefixLen = sizeof PIPE_PREFIX - 1;
   if (pipeName == nullptr || strlen(pipeName) <= prefixLen ||
       strncasecmp(pipeName, PIPE_PREFIX, prefixLen) != 0) {
      PlatError_SetLast(ERROR_INVALID_NAME);
      return "";
   }
   return PlatSocketFileName(pipeName + prefixLen);
}

/* The directory of the pipes ("" on failure, with the last error set). */
std::string
PipeDirectory(void)
{
   char *dir = PlatRoot_EnsureSharedDir("pipes");
   if (dir == nullptr) {
      if (PlatError_GetLast() == 0) {
         PlatError_SetLast(ERROR_PATH_NOT_FOUND);
      }
      return "";
   }
   std::string result(dir);
   free(dir);
   return result;
}

/* Milliseconds left before a deadline (INFINITE stays INFINITE). */
int
PollTimeout(uint32_t ms, int64_t deadlineUs)
{
   if (ms == INFINITE) {
      return -1;
   }
   int64_t left = deadlineUs - PlatClock_MonotonicUs();
   if (left <= 0) {
      return 0;
   }
   return (int)((left + 999) / 1000);
}

int64_t
Deadline(uint32_t ms)
{
   return ms == INFINITE ? 0 : PlatClock_MonotonicUs() + (int64_t)ms * 1000;
}

/* Waits for events on fd; 1 ready, 0 time-out, -1 error (errno). */
int
WaitFd(int fd, short events, uint32_t ms, int64_t deadlineUs)
{
   for (;;) {
      struct pollfd p = {fd, events, 0};
      int rc = poll(&p, 1, PollTimeout(ms, deadlineUs));
      if (rc < 0 && errno == EINTR) {
         continue;
      }
      return rc < 0 ? -1 : rc;
   }
}

bool
PeerCredentials(int fd, uint32_t *uid, uint32_t *pid)
{
   struct ucred cred = {};
   socklen_t len = sizeof cred;
   if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
      return false;
   }
   *uid = (uint32_t)cred.uid;
   *pid = (uint32_t)cred.pid;
   return true;
}

/* The Windows error of a failed connect to a pipe's socket. */
uint32_t
OpenError(int err)
{
   switch (err) {
   case EAGAIN: return ERROR_PIPE_BUSY;
   case ENOENT:
   case ECONNREFUSED:
   case ENOTDIR:
   case ENOTSOCK: return ERROR_FILE_NOT_FOUND;
   case EACCES:
   case EPERM: return ERROR_ACCESS_DENIED;
   default: return PlatError_FromErrno(err);
   }
}

/* A connect to the socket at path (non-blocking); 0 or errno. */
int
ProbeConnect(const std::string &path)
{
   int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   if (s < 0) {
      return errno;
   }
   int rc = WithSocketAddress(path, [&](struct sockaddr *a, socklen_t l) {
      return connect(s, a, l);
   });
   int err = rc == 0 ? 0 : errno;
   close(s);
   return err;
}

/* Whether an entry's mask carries what a client's open needs: read and write. */
bool
MaskCoversOpen(uint32_t mask)
{
   const uint32_t anyRead = PLAT_ACCESS_GENERIC_READ;
   const uint32_t anyWrite = PLAT_ACCESS_GENERIC_WRITE;
   bool read = (mask & anyRead) != 0 || (mask & PLAT_FILE_GENERIC_READ) == PLAT_FILE_GENERIC_READ;
   bool write = (mask & anyWrite) != 0 ||
                (mask & PLAT_FILE_GENERIC_WRITE) == PLAT_FILE_GENERIC_WRITE;
   return (mask & PLAT_ACCESS_GENERIC_ALL) != 0 || (read && write);
}

/* Whether an entry's mask takes away any of what an open needs. */
bool
MaskTouchesOpen(uint32_t mask)
{
   return (mask & (PLAT_ACCESS_GENERIC_ALL | PLAT_ACCESS_GENERIC_READ |
                   PLAT_ACCESS_GENERIC_WRITE | PLAT_FILE_GENERIC_READ |
                   PLAT_FILE_GENERIC_WRITE)) != 0;
}

/* The account a SID names; false for one this host does not stand for. */
bool
GrantOfSid(const void *sid, PipeGrant *grant)
{
   char *text = PlatAccess_SidToString(sid);
   if (text == nullptr) {
      return false;
   }
   std::string t(text);
   free(text);
   auto number = [&](const char *prefix) {
      size_t n = strlen(prefix);
      if (t.compare(0, n, prefix) != 0 || t.size() == n) {
         return false;
      }
      char *end = nullptr;
      unsigned long v = strtoul(t.c_str() + n, &end, 10);
      if (*end != '\0' || v > 0xFFFFFFFFul) {
         return false;
      }
      grant->id = (uint32_t)v;
      return true;
   };
   if (number("S-1-22-1-")) {
      grant->kind = PIPE_GRANT_USER;
   } else if (number("S-1-22-2-")) {
      grant->kind = PIPE_GRANT_GROUP;
   } else if (t == "S-1-5-32-544") {
      grant->kind = PIPE_GRANT_ADMINS;
   } else if (t == "S-1-1-0" || t == "S-1-5-11" || t == "S-1-5-32-545") {
      grant->kind = PIPE_GRANT_EVERYONE;   /* every token holds these */
   } else {
      return false;
   }
   return true;
}

/* The grant list of a descriptor's DACL (no DACL: everyone). */
std::vector<PipeGrant>
GrantsOfDescriptor(const PlatSecurityDescriptor *sd)
{
   std::vector<PipeGrant> grants;
   if ((sd->control & PLAT_SE_DACL_PRESENT) == 0 || sd->dacl == nullptr) {
      grants.push_back({true, PIPE_GRANT_EVERYONE, 0});
      return grants;
   }
   uint8_t type = 0;
   uint32_t mask = 0;
   const void *sid = nullptr;
   for (uint32_t i = 0; PlatAccess_GetAce(sd->dacl, i, &type, &mask, &sid); i++) {
      PipeGrant grant = {type == PLAT_ACCESS_ALLOWED_ACE_TYPE, PIPE_GRANT_EVERYONE, 0};
      if (!GrantOfSid(sid, &grant) || !(grant.allow ? MaskCoversOpen(mask)
                                                    : MaskTouchesOpen(mask))) {
         continue;
      }
      grants.push_back(grant);
   }
   return grants;
}

/* The groups (primary and supplementary) of a connected peer, from the kernel. */
std::vector<uint32_t>
PeerGroups(int fd)
{
   std::vector<uint32_t> groups;
   struct ucred cred = {};
   socklen_t len = sizeof cred;
   if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      groups.push_back((uint32_t)cred.gid);
   }
   std::vector<gid_t> more(64);
   for (;;) {
      socklen_t size = (socklen_t)(more.size() * sizeof(gid_t));
      if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, more.data(), &size) == 0) {
         more.resize(size / sizeof(gid_t));
         break;
      }
      if (errno != ERANGE || size <= more.size() * sizeof(gid_t)) {
         more.clear();
         break;
      }
      more.resize(size / sizeof(gid_t));
   }
   groups.insert(groups.end(), more.begin(), more.end());
   return groups;
}

/* Whether the grants, read in order, let the peer (uid, groups) open the pipe. */
bool
GrantsAllow(const std::vector<PipeGrant> &grants, uint32_t uid,
            const std::vector<uint32_t> &groups)
{
   uint32_t adminGid = 0;
   bool haveAdminGroup = PlatSecurity_GetAdminGroupId(&adminGid);
   auto inGroup = [&](uint32_t gid) {
      for (uint32_t g : groups) {
         if (g == gid) {
            return true;
         }
      }
      return false;
   };
   for (const PipeGrant &g : grants) {
      bool names = false;
      switch (g.kind) {
      case PIPE_GRANT_USER: names = g.id == uid; break;
      case PIPE_GRANT_GROUP: names = inGroup(g.id); break;
      case PIPE_GRANT_ADMINS: names = uid == 0 || (haveAdminGroup && inGroup(adminGid)); break;
      case PIPE_GRANT_EVERYONE: names = true; break;
      }
      if (names) {
         return g.allow;
      }
   }
   return false;
}

/* Whether a peer's uid is this process's user's or LocalSystem's. */
bool
OwnOrSystemUid(uint32_t uid)
{
   return uid == (uint32_t)getuid() || uid == PlatPipe_SystemUid();
}

/*
 * A connecting client that the pipe's security lets in: the owner and
 * LocalSystem under the current user's, the grants under a descriptor's,
 * everyone without security.
 */
bool
PeerAllowed(const PipeListener *listener, int fd, bool peerKnown, uint32_t peerUid)
{
   switch (listener->security) {
   case PLATPIPE_SD_CURRENT_USER:
      return peerKnown && OwnOrSystemUid(peerUid);
   case PLATPIPE_SD_GRANTS:
      return peerKnown && GrantsAllow(listener->grants, peerUid, PeerGroups(fd));
   default:
      return true;
   }
}

/* One entry of a POSIX access list in the kernel's extended-attribute form. */
void
PutAclEntry(std::string *xattr, uint16_t tag, uint16_t perm, uint32_t id)
{
   uint8_t e[8] = {(uint8_t)tag,        (uint8_t)(tag >> 8),  (uint8_t)perm,
                   (uint8_t)(perm >> 8), (uint8_t)id,          (uint8_t)(id >> 8),
                   (uint8_t)(id >> 16), (uint8_t)(id >> 24)};
   xattr->append((const char *)e, sizeof e);
}

/*
 * The socket file's own grants, set before it listens: mode 0666 when
 * everyone is allowed, else 0600 with an access list that lets the
 * allowed users and groups (the Administrators as the administrators'
 * group) write to it. A file system without access lists keeps 0600.
 */
int
ApplyGrantsToFile(const std::string &path, const std::vector<PipeGrant> &grants)
{
   std::vector<uint32_t> users;
   std::vector<uint32_t> groups;
   for (const PipeGrant &g : grants) {
      if (!g.allow) {
         continue;
      }
      uint32_t adminGid = 0;
      switch (g.kind) {
      case PIPE_GRANT_EVERYONE: return chmod(path.c_str(), 0666);
      case PIPE_GRANT_USER:
         if (g.id != (uint32_t)geteuid()) {
            users.push_back(g.id);
         }
         break;
      case PIPE_GRANT_GROUP: groups.push_back(g.id); break;
      case PIPE_GRANT_ADMINS:
         if (PlatSecurity_GetAdminGroupId(&adminGid)) {
            groups.push_back(adminGid);
         }
         break;
      }
   }
   if (chmod(path.c_str(), 0600) != 0) {
      return -1;
   }
   if (users.empty() && groups.empty()) {
      return 0;
   }
   for (std::vector<uint32_t> *ids : {&users, &groups}) {
      std::sort(ids->begin(), ids->end());
      ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
   }
   const uint16_t USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, GROUP = 0x08, MASK = 0x10,
                  OTHER = 0x20, RW = 6, NONE = 0;
   const uint32_t UNDEFINED = 0xFFFFFFFFu;
   std::string xattr("\x02\0\0\0", 4);   /* version 2 */
   PutAclEntry(&xattr, USER_OBJ, RW, UNDEFINED);
   for (uint32_t uid : users) {
      PutAclEntry(&xattr, USER, RW, uid);
   }
   PutAclEntry(&xattr, GROUP_OBJ, NONE, UNDEFINED);
   for (uint32_t gid : groups) {
      PutAclEntry(&xattr, GROUP, RW, gid);
   }
   PutAclEntry(&xattr, MASK, RW, UNDEFINED);
   PutAclEntry(&xattr, OTHER, NONE, UNDEFINED);
   if (setxattr(path.c_str(), "system.posix_acl_access", xattr.data(), xattr.size(), 0) != 0 &&
       errno != ENOTSUP && errno != EOPNOTSUPP) {
      return -1;
   }
   return 0;   /* without access lists the owner's mode stays */
}

/*
 * Removes the socket files of this process's listeners (at its exit):
 * only those this process made (a forked child's exit leaves its
 * parent's), and only while each is still the file the listener made.
 * Skipped when another thread holds the pipes' lock at the exit.
 */
void
RemoveListenerFilesAtExit(void)
{
   std::unique_lock<std::mutex> guard(pipeLock, std::try_to_lock);
   if (!guard.owns_lock()) {
      return;
   }
   for (const auto &[key, listener] : Listeners()) {
      struct stat st;
      if (listener->creator == getpid() && lstat(listener->path.c_str(), &st) == 0 &&
          st.st_dev == listener->device && st.st_ino == listener->inode) {
         unlink(listener->path.c_str());
      }
   }
}

/* The process id a "<name>-<pid>" file name ends in (exactly its digits), else 0. */
pid_t
TrailingPid(const char *name)
{
   const char *dash = strrchr(name, '-');
   if (dash == nullptr || dash == name || dash[1] < '1' || dash[1] > '9') {
      return 0;
   }
   long long value = 0;
   for (const char *p = dash + 1; *p != '\0'; p++) {
      if (*p < '0' || *p > '9' || (value = value * 10 + (*p - '0')) > 0x3FFFFFFF) {
         return 0;
      }
   }
   return (pid_t)value;
}

/*
 * Removes from dir the sockets of this user's named "<name>-<pid>" whose
 * process is gone and on which nobody listens: what processes ended by a
 * signal they do not handle leave behind (the flock on "pipes/.lock" held).
 */
void
SweepLeftoverSockets(const std::string &dir)
{
   DIR *d = opendir(dir.c_str());
   if (d == nullptr) {
      return;
   }
   for (struct dirent *e; (e = readdir(d)) != nullptr;) {
      pid_t pid = TrailingPid(e->d_name);
      struct stat st;
      std::string path = dir + "/" + e->d_name;
      if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH && lstat(path.c_str(), &st) == 0 &&
          S_ISSOCK(st.st_mode) && st.st_uid == geteuid() && ProbeConnect(path) == ECONNREFUSED) {
         unlink(path.c_str());
      }
   }
   closedir(d);
}

/* Makes the listener of a name that this process does not serve yet. */
PipeListener *
NewListener(const std::string &key, const std::string &dir, uint32_t maxInstances,
            uint32_t security, const std::vector<PipeGrant> &grants)
{
   std::string path = dir + "/" + key;
   std::string lockPath = dir + "/.lock";
   int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
   if (lockFd < 0) {
      PlatError_SetFromErrno();
      return nullptr;
   }
   while (flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
   }
   /* pipeLock is held: once per process, at its first listener. */
   static bool swept = false;
   if (!swept) {
      swept = true;
      SweepLeftoverSockets(dir);
      atexit(RemoveListenerFilesAtExit);
   }
   PipeListener *listener = nullptr;
   uint32_t error = 0;
   struct stat st;
   if (lstat(path.c_str(), &st) == 0) {
      int err = S_ISSOCK(st.st_mode) ? ProbeConnect(path) : ENOTSOCK;
      if (err == 0 || err == EAGAIN) {
         error = ERROR_ACCESS_DENIED;   /* another process serves this name */
      } else if (unlink(path.c_str()) != 0 && errno != ENOENT) {
         error = PlatError_FromErrno(errno);
      }
   }
   int fd = -1;
   if (error == 0) {
      fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int backlog = maxInstances >= PLATPIPE_UNLIMITED_INSTANCES ? SOMAXCONN
                                                                  : (int)maxInstances - 1;
      if (fd < 0 ||
          WithSocketAddress(path, [&](struct sockaddr *a, socklen_t l) {
             return bind(fd, a, l);
          }) != 0 ||
          /* Before listen, so nobody connects while the mode is still the umask's. */
          (security == PLATPIPE_SD_CURRENT_USER && chmod(path.c_str(), 0600) != 0) ||
          (security == PLATPIPE_SD_GRANTS && ApplyGrantsToFile(path, grants) != 0) ||
          listen(fd, backlog) != 0 || lstat(path.c_str(), &st) != 0) {
         error = PlatError_FromErrno(errno);
         if (fd >= 0) {
            close(fd);
            fd = -1;
         }
      }
   }
   if (error == 0) {
      listener = new PipeListener;
      listener->key = key;
      listener->path = path;
      listener->fd = fd;
      listener->maxInstances = maxInstances;
      listener->device = st.st_dev;
      listener->inode = st.st_ino;
      listener->security = security;
      listener->grants = grants;
      listener->creator = getpid();
   }
   flock(lockFd, LOCK_UN);
   close(lockFd);
   if (error != 0) {
      PlatError_SetLast(error);
   }
   return listener;
}

/* Drops one instance of a listener (pipeLock held); the last removes the socket file. */
void
ReleaseListener(PipeListener *listener)
{
   if (--listener->instances > 0) {
      return;
   }
   struct stat st;
   if (lstat(listener->path.c_str(), &st) == 0 && st.st_dev == listener->device &&
       st.st_ino == listener->inode) {
      unlink(listener->path.c_str());
   }
   close(listener->fd);
   Listeners().erase(listener->key);
   delete listener;
}

/* Hands out the peer's identity. */
bool
GivePeer(const PlatPipe *pipe, uint32_t *uid, uint32_t *pid)
{
   if (uid != nullptr) {
      *uid = pipe->peerUid;
   }
   if (pid != nullptr) {
      *pid = pipe->peerPid;
   }
   return true;
}

/*
 * Waits for events on fd after a transfer found none ready: a time-out of
 * 0 ms gives up without asking again. 1 ready, 0 time-out, -1 error.
 */
int
WaitAfterTransfer(int fd, short events, uint32_t ms, int64_t deadlineUs)
{
   return ms == 0 ? 0 : WaitFd(fd, events, ms, deadlineUs);
}

/* The last error of a wait that did not become ready (0 time-out, -1 error). */
bool
WaitFailed(int ready)
{
   if (ready == 0) {
      PlatError_SetLast(ERROR_SEM_TIMEOUT);
   } else {
      PlatError_SetFromErrno();
   }
   return false;
}

/* Checks the arguments of a read or write on a connected handle. */
bool
CanTransfer(const PlatPipe *pipe, const void *buffer, uint32_t size)
{
   if (pipe == nullptr || (buffer == nullptr && size > 0)) {
      PlatError_SetLast(pipe == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
      return false;
   }
   if (pipe->fd < 0) {
      PlatError_SetLast(ERROR_PIPE_NOT_CONNECTED);
      return false;
   }
   return true;
}

/* The Windows error of a failed send or receive on a pipe. */
uint32_t
TransferError(int err)
{
   return err == EPIPE || err == ECONNRESET ? ERROR_BROKEN_PIPE : PlatError_FromErrno(err);
}

/*
 * Ties a server instance's connect event to what its next connect waits
 * on: the client it took before that client's first byte, else the
 * listening socket; nothing while it is connected.
 */
void
TieConnectEvent(PlatPipe *pipe)
{
   if (pipe->connectEvent == 0) {
      return;
   }
   int fd = pipe->fd >= 0 ? -1 : pipe->pendingFd >= 0 ? pipe->pendingFd : pipe->listener->fd;
   (void)PlatEvent_TieFd(pipe->connectEvent, fd, POLLIN);
}

void
DropConnection(PlatPipe *pipe)
{
   if (pipe->fd >= 0) {
      close(pipe->fd);
      pipe->fd = -1;
   }
   PlatSocketHandoffDropTag(pipe->tag);
   pipe->peerKnown = false;
   if (pipe->server) {
      TieConnectEvent(pipe);
   }
}

}  // namespace

uint32_t
PlatPipe_SystemUid(void)
{
   char *text = PlatEnv_Get("PELQAR_SYSTEM_UID");
   uint32_t result = 0;
   if (text != nullptr && *text != '\0') {
      char *end = nullptr;
      unsigned long uid = strtoul(text, &end, 10);
      if (end != nullptr && *end == '\0' && uid <= 0xFFFFFFFFul) {
         result = (uint32_t)uid;
      }
   }
   free(text);
   return result;
}

PlatPipe *
PlatPipe_Create(const char *pipeName, uint32_t maxInstances)
{
   return PlatPipe_CreateEx(pipeName, maxInstances, PLATPIPE_SD_DEFAULT);
}

namespace {

PlatPipe *
CreateInstance(const char *pipeName, uint32_t maxInstances, uint32_t security,
               const std::vector<PipeGrant> &grants)
{
   std::string key = PipeFileName(pipeName);
   if (key.empty()) {
      return nullptr;
   }
   if (maxInstances < 1 || maxInstances > PLATPIPE_UNLIMITED_INSTANCES) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   std::string dir = PipeDirectory();
   if (dir.empty()) {
      return nullptr;
   }
   std::lock_guard<std::mutex> guard(pipeLock);
   auto it = Listeners().find(key);
   PipeListener *listener = nullptr;
   if (it != Listeners().end()) {
      listener = it->second;
      if (listener->instances >= listener->maxInstances) {
         PlatError_SetLast(ERROR_PIPE_BUSY);
         return nullptr;
      }
   } else {
      listener = NewListener(key, dir, maxInstances, security, grants);
      if (listener == nullptr) {
         return nullptr;
      }
      Listeners()[key] = listener;
   }
   listener->instances++;
   PlatPipe *pipe = new PlatPipe;
   pipe->server = true;
   pipe->listener = listener;
   pipe->tag = PlatSocketHandoffNewTag();
   PlatError_SetLast(0);
   return pipe;
}

}  // namespace

PlatPipe *
PlatPipe_CreateEx(const char *pipeName, uint32_t maxInstances, uint32_t security)
{
   if (security > PLATPIPE_SD_CURRENT_USER) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   return CreateInstance(pipeName, maxInstances, security, {});
}

PlatPipe *
PlatPipe_CreateWithDescriptor(const char *pipeName, uint32_t maxInstances,
                              const PlatSecurityDescriptor *descriptor)
{
   if (descriptor == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   return CreateInstance(pipeName, maxInstances, PLATPIPE_SD_GRANTS,
                         GrantsOfDescriptor(descriptor));
}

bool
PlatPipe_WaitForClient(PlatPipe *pipe, uint32_t ms)
{
   if (pipe == nullptr || !pipe->server) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   if (pipe->fd >= 0) {
      PlatError_SetLast(ERROR_PIPE_CONNECTED);
      return false;
   }
   int64_t deadline = Deadline(ms);
   for (;;) {
      int c = pipe->pendingFd;
      pipe->pendingFd = -1;
      if (c < 0) {
         int ready = WaitFd(pipe->listener->fd, POLLIN, ms, deadline);
         if (ready <= 0) {
            TieConnectEvent(pipe);
            return WaitFailed(ready);
         }
         c = accept4(pipe->listener->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
         if (c < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) {
               continue;   /* another instance took it */
            }
            PlatError_SetFromErrno();
            TieConnectEvent(pipe);
            return false;
         }
      }
      /* The client's first byte is its security level. */
      uint8_t level = 0xFF;
      int got = WaitFd(c, POLLIN, ms, deadline);
      if (got == 0) {
         /* Its byte is still on the way: the client stays with this instance for the next wait. */
         pipe->pendingFd = c;
         TieConnectEvent(pipe);
         PlatError_SetLast(ERROR_SEM_TIMEOUT);
         return false;
      }
      ssize_t n = got > 0 ? read(c, &level, 1) : -1;
      if (n != 1 || level == PIPE_PROBE_BYTE || level > PLATPIPE_SECURITY_DELEGATION) {
         close(c);   /* its end tells a waiting probe that the slot is free */
         continue;   /* a probe, or not one of our clients */
      }
      uint32_t peerUid = 0;
      uint32_t peerPid = 0;
      bool peerKnown = PeerCredentials(c, &peerUid, &peerPid);
      if (!PeerAllowed(pipe->listener, c, peerKnown, peerUid)) {
         close(c);   /* not one the pipe's security lets in */
         continue;
      }
      pipe->fd = c;
      pipe->level = level;
      pipe->peerKnown = peerKnown;
      pipe->peerUid = peerUid;
      pipe->peerPid = peerPid;
      TieConnectEvent(pipe);
      PlatError_SetLast(0);
      return true;
   }
}

bool
PlatPipe_Disconnect(PlatPipe *pipe)
{
   if (pipe == nullptr || !pipe->server) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   if (pipe->fd < 0) {
      PlatError_SetLast(ERROR_PIPE_NOT_CONNECTED);
      return false;
   }
   DropConnection(pipe);
   return true;
}

PlatPipe *
PlatPipe_Open(const char *pipeName, uint32_t securityLevel)
{
   std::string key = PipeFileName(pipeName);
   if (key.empty()) {
      return nullptr;
   }
   if (securityLevel > PLATPIPE_SECURITY_DELEGATION) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   std::string dir = PipeDirectory();
   if (dir.empty()) {
      return nullptr;
   }
   int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   if (s < 0) {
      PlatError_SetFromErrno();
      return nullptr;
   }
   int rc = WithSocketAddress(dir + "/" + key, [&](struct sockaddr *a, socklen_t l) {
      return connect(s, a, l);
   });
   if (rc != 0) {
      uint32_t err = OpenError(errno);
      close(s);
      PlatError_SetLast(err);
      return nullptr;
   }
   /* Where others may make pipes too, a name may have been taken by
    * another user before its server came: only a server of our own or
    * the system's is spoken to. */
   uint32_t peerUid = 0;
   uint32_t peerPid = 0;
   bool peerKnown = PeerCredentials(s, &peerUid, &peerPid);
   struct stat dirSt;
   if ((stat(dir.c_str(), &dirSt) != 0 || (dirSt.st_mode & (S_IWGRP | S_IWOTH)) != 0) &&
       !(peerKnown && OwnOrSystemUid(peerUid))) {
      close(s);
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return nullptr;
   }
   uint8_t level = (uint8_t)securityLevel;
   if (send(s, &level, 1, MSG_NOSIGNAL) != 1) {
      close(s);
      PlatError_SetLast(ERROR_PIPE_BUSY);
      return nullptr;
   }
   PlatPipe *pipe = new PlatPipe;
   pipe->fd = s;
   pipe->level = securityLevel;
   pipe->peerKnown = peerKnown;
   pipe->peerUid = peerUid;
   pipe->peerPid = peerPid;
   pipe->tag = PlatSocketHandoffNewTag();
   PlatError_SetLast(0);
   return pipe;
}

bool
PlatPipe_WaitNamed(const char *pipeName, uint32_t ms)
{
   std::string key = PipeFileName(pipeName);
   if (key.empty()) {
      return false;
   }
   std::string dir = PipeDirectory();
   if (dir.empty()) {
      return false;
   }
   std::string path = dir + "/" + key;
   struct stat st;
   if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      PlatError_SetLast(ERROR_FILE_NOT_FOUND);
      return false;
   }
   int64_t deadline = Deadline(ms);
   int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (ms == 0 ? SOCK_NONBLOCK : 0), 0);
   if (s < 0) {
      PlatError_SetFromErrno();
      return false;
   }
   if (ms != 0 && ms != INFINITE) {
      struct timeval tv = {(time_t)(ms / 1000), (suseconds_t)((ms % 1000) * 1000)};
      setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
   }
   int rc = WithSocketAddress(path, [&](struct sockaddr *a, socklen_t l) {
      int r;
      do {
         r = connect(s, a, l);
      } while (r != 0 && errno == EINTR && ms == INFINITE);
      return r;
   });
   int err = rc == 0 ? 0 : errno;
   if (err == 0) {
      /*
       * There was room. Stay until an instance has taken the probe off the
       * queue and dropped it, so that the slot is free again for the open
       * that follows; an instance that does not wait for clients now
       * drops the probe whenever it next does, and the wait still answers
       * true (the pipe was free).
       */
      int64_t dropBy = PlatClock_MonotonicUs() + (int64_t)PIPE_PROBE_DROP_MS * 1000;
      if (ms != INFINITE) {
         dropBy = std::min(dropBy, deadline);
      }
      if (send(s, &PIPE_PROBE_BYTE, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1 && ms != 0) {
         (void)WaitFd(s, POLLIN | POLLRDHUP, PIPE_PROBE_DROP_MS, dropBy);
      }
      close(s);
      PlatError_SetLast(0);
      return true;
   }
   close(s);
   PlatError_SetLast(err == EAGAIN || err == EINTR ? ERROR_SEM_TIMEOUT : OpenError(err));
   return false;
}

bool
PlatPipe_Read(PlatPipe *pipe, void *buffer, uint32_t size, uint32_t *got, uint32_t ms)
{
   if (got != nullptr) {
      *got = 0;
   }
   if (!CanTransfer(pipe, buffer, size)) {
      return false;
   }
   /*
    * The transfer is tried first and the wait follows only when nothing
    * was there: a message mostly arrives before its reader asks. A read of
    * 0 bytes waits first, as it has no other way to see data arrive.
    */
   int64_t deadline = Deadline(ms);
   if (size == 0) {
      int ready = WaitFd(pipe->fd, POLLIN, ms, deadline);
      if (ready <= 0) {
         return WaitFailed(ready);
      }
   }
   for (;;) {
      ssize_t n = PlatSocketRecvDepositing(pipe->fd, buffer, size, MSG_DONTWAIT, pipe->tag);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         if (errno == EAGAIN) {
            int ready = WaitAfterTransfer(pipe->fd, POLLIN, ms, deadline);
            if (ready <= 0) {
               return WaitFailed(ready);
            }
            continue;
         }
         PlatError_SetLast(TransferError(errno));
         return false;
      }
      if (n == 0 && size > 0) {
         PlatError_SetLast(ERROR_BROKEN_PIPE);
         return false;
      }
      if (got != nullptr) {
         *got = (uint32_t)n;
      }
      PlatError_SetLast(0);
      return true;
   }
}

namespace {

/*
 * Writes all size bytes within ms milliseconds; the descriptors (owned:
 * closed in every case) travel with the first bytes that go out.
 */
bool
PipeWrite(PlatPipe *pipe, const void *buffer, uint32_t size, uint32_t *written, uint32_t ms,
          std::vector<int> fds)
{
   auto closeFds = [&fds] {
      for (int fd : fds) {
         close(fd);
      }
      fds.clear();
   };
   int64_t deadline = Deadline(ms);
   const char *bytes = static_cast<const char *>(buffer);
   uint32_t done = 0;
   /* As in reads, the transfer first and the wait only when the socket is full. */
   while (done < size) {
      ssize_t n = PlatSocketSendWithFds(pipe->fd, bytes + done, size - done, fds.data(),
                                        fds.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
         if (errno == EINTR) {
            continue;
         }
         if (errno == EAGAIN) {
            int ready = WaitAfterTransfer(pipe->fd, POLLOUT, ms, deadline);
            if (ready <= 0) {
               closeFds();
               return WaitFailed(ready);
            }
            continue;
         }
         PlatError_SetLast(TransferError(errno));
         closeFds();
         return false;
      }
      closeFds();   /* they travel with the bytes just sent */
      done += (uint32_t)n;
      if (written != nullptr) {
         *written = done;
      }
   }
   PlatError_SetLast(0);
   return true;
}

}  // namespace

bool
PlatPipe_Write(PlatPipe *pipe, const void *buffer, uint32_t size, uint32_t *written,
               uint32_t ms)
{
   if (written != nullptr) {
      *written = 0;
   }
   if (!CanTransfer(pipe, buffer, size)) {
      return false;
   }
   std::vector<int> fds;
   if (pipe->peerKnown) {
      fds = PlatSocketHandoffTake(buffer, size, pipe->peerPid);
   }
   return PipeWrite(pipe, buffer, size, written, ms, std::move(fds));
}

bool
PlatPipe_WriteWithFile(PlatPipe *pipe, const void *buffer, uint32_t size, PlatFile *file,
                       uint32_t ms)
{
   if (!CanTransfer(pipe, buffer, size)) {
      return false;
   }
   if (size == 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   int fd = PlatFileDuplicateDescriptor(file);
   if (fd < 0) {
      return false;
   }
   return PipeWrite(pipe, buffer, size, nullptr, ms, std::vector<int>{fd});
}

PlatFile *
PlatPipe_TakeFile(PlatPipe *pipe)
{
   if (pipe == nullptr || pipe->fd < 0) {
      PlatError_SetLast(pipe == nullptr ? ERROR_INVALID_HANDLE : ERROR_PIPE_NOT_CONNECTED);
      return nullptr;
   }
   int fd = PlatSocketHandoffTakeFile(pipe->tag);
   if (fd < 0) {
      PlatError_SetLast(ERROR_FILE_NOT_FOUND);
      return nullptr;
   }
   PlatFile *file = PlatFileFromReceivedDescriptor(fd);
   if (file == nullptr) {
      close(fd);
   }
   return file;
}

bool
PlatPipe_Peek(PlatPipe *pipe, uint32_t *available)
{
   if (pipe == nullptr || pipe->fd < 0) {
      PlatError_SetLast(pipe == nullptr ? ERROR_INVALID_HANDLE : ERROR_PIPE_NOT_CONNECTED);
      return false;
   }
   int count = 0;
   if (ioctl(pipe->fd, FIONREAD, &count) != 0) {
      PlatError_SetFromErrno();
      return false;
   }
   if (count == 0) {
      struct pollfd p = {pipe->fd, POLLIN, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLIN)) != 0) {
         char c;
         if (recv(pipe->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            PlatError_SetLast(ERROR_BROKEN_PIPE);
            return false;
         }
      }
   }
   if (available != nullptr) {
      *available = (uint32_t)count;
   }
   return true;
}

bool
PlatPipe_GetServerIdentity(PlatPipe *pipe, uint32_t *uid, uint32_t *pid)
{
   if (pipe == nullptr || pipe->server) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   if (!pipe->peerKnown) {
      PlatError_SetLast(ERROR_PIPE_NOT_CONNECTED);
      return false;
   }
   return GivePeer(pipe, uid, pid);
}

bool
PlatPipe_GetClientIdentity(PlatPipe *pipe, uint32_t *uid, uint32_t *pid, uint32_t *securityLevel)
{
   if (pipe == nullptr || !pipe->server) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   if (pipe->fd < 0 || !pipe->peerKnown) {
      PlatError_SetLast(ERROR_PIPE_NOT_CONNECTED);
      return false;
   }
   if (securityLevel != nullptr) {
      *securityLevel = pipe->level;
   }
   if (pipe->level < PLATPIPE_SECURITY_IDENTIFICATION) {
      PlatError_SetLast(ERROR_CANNOT_IMPERSONATE);
      return false;
   }
   return GivePeer(pipe, uid, pid);
}

int
PlatPipe_GetFd(PlatPipe *pipe)
{
   return pipe != nullptr ? pipe->fd : -1;
}

PlatHandle
PlatPipe_GetConnectEvent(PlatPipe *pipe)
{
   if (pipe == nullptr || !pipe->server) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return 0;
   }
   if (pipe->connectEvent == 0) {
      pipe->connectEvent = PlatEvent_Create(true, false, nullptr);
      if (pipe->connectEvent == 0) {
         return 0;
      }
      TieConnectEvent(pipe);
   }
   return pipe->connectEvent;
}

bool
PlatPipe_Close(PlatPipe *pipe)
{
   if (pipe == nullptr) {
      return true;
   }
   DropConnection(pipe);
   if (pipe->connectEvent != 0) {
      (void)PlatEvent_TieFd(pipe->connectEvent, -1, 0);
      (void)PlatHandle_Close(pipe->connectEvent);
   }
   if (pipe->pendingFd >= 0) {
      close(pipe->pendingFd);
   }
   if (pipe->server) {
      std::lock_guard<std::mutex> guard(pipeLock);
      ReleaseListener(pipe->listener);
   }
   delete pipe;
   return true;
}
