/*
 * portBridge.cpp --
 *
 *    The guest port bridge of portBridge.h on the main poll loop. Each
 *    connection gathers one record at a time without blocking; a whole
 *    record is run under the global device lock as a virtual CPU runs a
 *    port access, and its answer is queued in order and written as the
 *    peer takes it, never waiting on the main thread (a timer tries the
 *    socket again while some are left). A bad record (unknown kind, a
 *    count over the bound), a failed write, answers piling up beyond the
 *    largest one, or answers that the peer leaves unread for 10 s end the
 *    connection.
 */
#include "qor/guestrpc/portBridge.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "guestImgCustLib/hvPortBridge.h"
#include "log/log.h"
#include "misc/byteOrder.h"
#include "pollDefault/poll.h"
#include "qor/deviceRegistry/device.h"
#include "qor/deviceCore/devGuestMem.h"
#include "qor/guestrpc/guestChan.h"
#include "qor/mainEntry.h"
#include "sync/userlock.h"
#include "user/msg.h"

namespace {

/* Unsent answers beyond the largest single answer: the peer does not read them. */
const size_t kMaxUnsent = HVBRIDGE_ANSWER_WORDS * 4 + HVBRIDGE_MAX_COUNT;
/* While answers are unsent the socket is tried again this often, and the peer is
 * dropped when none of them moved for kStallLimit. */
const intptr_t kRetryUs = 10000;
const std::chrono::seconds kStallLimit(10);

struct Connection {
   int fd = -1;
   std::vector<uint8_t> in;    // bytes of the record being gathered
   std::vector<uint8_t> out;   // answers not yet taken by the peer
   size_t outAt = 0;           // of out, the bytes already sent
   bool retrying = false;      // ConnectionRetry is registered
   std::chrono::steady_clock::time_point moved;   // when bytes of out were last sent
};

struct Bridge {
   std::string path;
   int listenFd = -1;
   std::vector<std::unique_ptr<Connection>> connections;
};

Bridge bridge;

PollClassSet
Classes()
{
   return PollClassSet_Singleton(POLL_CS_MAIN);
}

const int kPollFlags = POLL_FLAG_PERIODIC | POLL_FLAG_SOCKET | POLL_FLAG_READ;

void ConnectionReadable(void *data);
void ConnectionRetry(void *data);

/*
 * The guest is active on the channel while a peer is connected: bit 0 of
 * the channel's flag word tells its tick to report it.
 */
void
NoteGuestActivity(bool active)
{
   GuestChanState *state = GuestChan_GetState();
   if (state == nullptr) {
      return;
   }
   if (active) {
      __atomic_fetch_or(&state->flags, (uint32_t)GUESTCHAN_FLAG_ACTIVITY, __ATOMIC_RELEASE);
   } else {
      __atomic_fetch_and(&state->flags, ~(uint32_t)GUESTCHAN_FLAG_ACTIVITY, __ATOMIC_RELEASE);
   }
}

void
CloseConnection(Connection *c)
{
   Poll_RemoveCallback(Classes(), kPollFlags, ConnectionReadable, c, POLL_DEVICE);
   if (c->retrying) {
      Poll_RemoveCallback(Classes(), POLL_FLAG_PERIODIC, ConnectionRetry, c, POLL_REALTIME);
   }
   close(c->fd);
   for (auto it = bridge.connections.begin(); it != bridge.connections.end(); ++it) {
      if (it->get() == c) {
         bridge.connections.erase(it);
         NoteGuestActivity(!bridge.connections.empty());
         return;
      }
   }
}

/*
 * Sends what the socket takes now of the unsent answers, without waiting,
 * and tries again on a timer while some are left; false when the
 * connection must end.
 */
bool
Flush(Connection *c)
{
   while (c->outAt < c->out.size()) {
      ssize_t w = send(c->fd, c->out.data() + c->outAt, c->out.size() - c->outAt,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
         c->outAt += (size_t)w;
         c->moved = std::chrono::steady_clock::now();
         continue;
      }
      if (w < 0 && errno == EINTR) {
         continue;
      }
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
         break;
      }
      return false;
   }
   if (c->outAt == c->out.size()) {
      c->out.clear();
      c->outAt = 0;
   } else if (c->outAt > 0) {
      c->out.erase(c->out.begin(), c->out.begin() + (ptrdiff_t)c->outAt);
      c->outAt = 0;
   }
   bool pending = !c->out.empty();
   if (pending && !c->retrying) {
      if (Poll_AddCallback(Classes(), POLL_FLAG_PERIODIC, ConnectionRetry, c, POLL_REALTIME,
                           kRetryUs, nullptr) != POLL_STATUS_OK) {
         return false;
      }
      c->retrying = true;
   } else if (!pending && c->retrying) {
      Poll_RemoveCallback(Classes(), POLL_FLAG_PERIODIC, ConnectionRetry, c, POLL_REALTIME);
      c->retrying = false;
   }
   return true;
}

/* Queues an answer and sends what the peer takes; false when the connection must end. */
bool
Answer(Connection *c, const std::vector<uint8_t> &answer)
{
   if (c->out.empty()) {
      c->moved = std::chrono::steady_clock::now();
   }
   if (c->out.size() + answer.size() > kMaxUnsent) {
      Log_Message("PortBridge: the peer does not read its answers (%zu bytes unsent); "
                  "connection closed.\n",
                  c->out.size());
      return false;
   }
   c->out.insert(c->out.end(), answer.begin(), answer.end());
   return Flush(c);
}

/* Runs one access with the guest's registers; the bytes in and out in data. */
void
RunAccess(uint32_t kind, uint32_t regs[HVBRIDGE_ANSWER_WORDS], std::vector<uint8_t> *data)
{
   GuestRegFile file{};
   file.r[GUESTREG_EAX] = regs[0];
   file.r[GUESTREG_EBX] = regs[1];
   file.r[GUESTREG_ECX] = regs[2];
   file.r[GUESTREG_EDX] = regs[3];
   file.r[GUESTREG_ESI] = regs[4];
   file.r[GUESTREG_EDI] = regs[5];
   file.r[GUESTREG_EBP] = regs[6];
   GuestRegFile *old = GuestReg_SetFile(&file);
   UserRecMutex *global = Main_GetPollLock();
   UserRecMutex_Lock(global);
   if (kind == HVBRIDGE_CALL) {
      uint32_t value = 0xFFFFFFFFu;
      const GuestChanState *state = GuestChan_GetState();
      if ((file.r[GUESTREG_EDX] & 0xFFFF) == GUESTCHAN_PORT && state != nullptr) {
         /* The core hands the channel's accesses to its numbered request entry. */
         MainEntryRequest request{};
         request.size = 4;
         request.direction = GUESTCHAN_DIR_READ;
         if (Main_CallEntry(state->altEntry, 0, 0, &request) == GUESTCHAN_ALT_ANSWER) {
            memcpy(&value, request.value, sizeof value);
         }
      } else {
         value = 0xFFFFFFFFu;   // a port nobody serves reads as all ones
      }
      file.r[GUESTREG_EAX] = value;
   } else if (data->empty()) {
      // a repeated access of no bytes makes no access, as on the processor
   } else if ((file.r[GUESTREG_EDX] & 0xFFFF) == GUESTCHAN_HB_PORT) {
      GuestChan_HbPortHandler(nullptr, GUESTCHAN_HB_PORT, (uint32_t)data->size(), 1,
                              kind == HVBRIDGE_HB_IN ? GUESTCHAN_DIR_READ : 0, data->data());
   } else if (kind == HVBRIDGE_HB_IN) {
      memset(data->data(), 0xFF, data->size());
   }
   UserRecMutex_Unlock(global);
   GuestReg_SetFile(old);
   regs[0] = file.r[GUESTREG_EAX];
   regs[1] = file.r[GUESTREG_EBX];
   regs[2] = file.r[GUESTREG_ECX];
   regs[3] = file.r[GUESTREG_EDX];
   regs[4] = file.r[GUESTREG_ESI];
   regs[5] = file.r[GUESTREG_EDI];
   regs[6] = file.r[GUESTREG_EBP];
}

/* Runs every whole record gathered so far; false when the connection must end. */
bool
RunRecords(Connection *c)
{
   const size_t head = HVBRIDGE_REQUEST_WORDS * 4;
   while (c->in.size() >= head) {
      uint32_t kind = ByteOrder_GetLE32(c->in.data());
      uint32_t count = ByteOrder_GetLE32(c->in.data() + 32);
      if ((kind != HVBRIDGE_CALL && kind != HVBRIDGE_HB_OUT && kind != HVBRIDGE_HB_IN) ||
          count > HVBRIDGE_MAX_COUNT || (kind == HVBRIDGE_CALL && count != 0)) {
         Log_Message("PortBridge: a bad access record (kind %u, count %u); connection closed.\n",
                     kind, count);
         return false;
      }
      size_t whole = head + (kind == HVBRIDGE_HB_OUT ? count : 0);
      if (c->in.size() < whole) {
         return true;
      }
      uint32_t regs[HVBRIDGE_ANSWER_WORDS];
      for (uint32_t i = 0; i < HVBRIDGE_ANSWER_WORDS; i++) {
         regs[i] = ByteOrder_GetLE32(c->in.data() + 4 + 4 * i);
      }
      std::vector<uint8_t> data(count, 0);
      if (kind == HVBRIDGE_HB_OUT && count > 0) {
         memcpy(data.data(), c->in.data() + head, count);
      }
      c->in.erase(c->in.begin(), c->in.begin() + (ptrdiff_t)whole);
      RunAccess(kind, regs, &data);
      std::vector<uint8_t> answer(HVBRIDGE_ANSWER_WORDS * 4);
      for (uint32_t i = 0; i < HVBRIDGE_ANSWER_WORDS; i++) {
         ByteOrder_PutLE32(answer.data() + 4 * i, regs[i]);
      }
      if (kind == HVBRIDGE_HB_IN) {
         answer.insert(answer.end(), data.begin(), data.end());
      }
      if (!Answer(c, answer)) {
         return false;
      }
   }
   return true;
}

void
ConnectionReadable(void *data)
{
   Connection *c = static_cast<Connection *>(data);
   uint8_t buffer[65536];
   for (;;) {
      ssize_t n = recv(c->fd, buffer, sizeof buffer, 0);
      if (n > 0) {
         c->in.insert(c->in.end(), buffer, buffer + n);
         if (!RunRecords(c)) {
            CloseConnection(c);
            return;
         }
         continue;
      }
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
         return;
      }
      CloseConnection(c);   // the peer went away
      return;
   }
}

void
ConnectionRetry(void *data)
{
   Connection *c = static_cast<Connection *>(data);
   if (!Flush(c)) {
      CloseConnection(c);
   } else if (!c->out.empty() && std::chrono::steady_clock::now() - c->moved > kStallLimit) {
      Log_Message("PortBridge: the peer has not read its answers for %d s (%zu bytes unsent); "
                  "connection closed.\n",
                  (int)kStallLimit.count(), c->out.size());
      CloseConnection(c);
   }
}

void
Accept(void *)
{
   int fd = accept4(bridge.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
   if (fd < 0) {
      return;
   }
   /* Only this user's processes reach the guest's ports: checked before any byte is read. */
   struct ucred cred;
   socklen_t len = sizeof cred;
   if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
      Log_Message("PortBridge: a peer of another user was refused.\n");
      close(fd);
      return;
   }
   auto c = std::make_unique<Connection>();
   c->fd = fd;
   if (Poll_AddCallback(Classes(), kPollFlags, ConnectionReadable, c.get(), POLL_DEVICE,
                        (intptr_t)fd, nullptr) != POLL_STATUS_OK) {
      close(fd);
      return;
   }
   bridge.connections.push_back(std::move(c));
   NoteGuestActivity(true);
}

/*
 * True when path is a socket file that nobody listens on: what a process
 * that ended without its power-off leaves behind. A listener's socket, a
 * file of another kind or a missing file is never stale.
 */
bool
IsStaleSocket(const struct sockaddr_un &addr)
{
   struct stat st;
   if (lstat(addr.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) {
      return false;
   }
   int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   if (probe < 0) {
      return false;
   }
   int rc;
   do {
      rc = connect(probe, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr);
   } while (rc != 0 && errno == EINTR);
   bool stale = rc != 0 && errno == ECONNREFUSED;
   close(probe);
   return stale;
}

/* Binds fd to the bridge's socket, taking the place of a stale socket there (errno set when false). */
bool
Bind(int fd, const struct sockaddr_un &addr)
{
   const struct sockaddr *a = reinterpret_cast<const struct sockaddr *>(&addr);
   if (bind(fd, a, sizeof addr) == 0) {
      return true;
   }
   if (errno != EADDRINUSE || !IsStaleSocket(addr)) {
      return false;
   }
   Log_Message("PortBridge: removing the socket %s that no process listens on.\n", addr.sun_path);
   if (unlink(addr.sun_path) != 0 && errno != ENOENT) {
      return false;
   }
   return bind(fd, a, sizeof addr) == 0;
}

/* Why the bridge's path cannot be bound when it is taken. */
const char *
InUseReason(const std::string &path)
{
   struct stat st;
   if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      return "a file that is not a socket is in the way";
   }
   return "another process is listening there";
}

}  // namespace

bool
PortBridge_PowerOn(void)
{
   char *path = Config_GetString(nullptr, PORTBRIDGE_SETTING);
   if (path == nullptr || path[0] == '\0') {
      free(path);
      return true;
   }
   bridge.path = path;
   free(path);
   struct sockaddr_un addr;
   memset(&addr, 0, sizeof addr);
   addr.sun_family = AF_UNIX;
   if (bridge.path.size() >= sizeof addr.sun_path) {
      Log_Warning("PortBridge: the socket path %s is too long.\n", bridge.path.c_str());
      (void)Msg_Append(PORTBRIDGE_MSG_CANNOT_LISTEN, bridge.path.c_str(), "the path is too long");
      bridge.path.clear();
      return false;
   }
   memcpy(addr.sun_path, bridge.path.c_str(), bridge.path.size() + 1);
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   bool bound = fd >= 0 && Bind(fd, addr);
   /* Mode 0600 before listen: nobody else can connect in between. */
   if (!bound || chmod(bridge.path.c_str(), 0600) != 0 || listen(fd, 4) != 0) {
      int err = errno;
      const char *why = bound || err != EADDRINUSE ? strerror(err) : InUseReason(bridge.path);
      Log_Warning("PortBridge: cannot listen on %s: %s.\n", bridge.path.c_str(), why);
      (void)Msg_Append(PORTBRIDGE_MSG_CANNOT_LISTEN, bridge.path.c_str(), why);
      if (fd >= 0) {
         close(fd);
      }
      if (bound) {
         unlink(bridge.path.c_str());
      }
      bridge.path.clear();
      return false;
   }
   bridge.listenFd = fd;
   if (Poll_AddCallback(Classes(), kPollFlags, Accept, nullptr, POLL_DEVICE, (intptr_t)fd,
                        nullptr) != POLL_STATUS_OK) {
      PortBridge_PowerOff();
      return false;
   }
   Log_Message("PortBridge: the guest's ports are served on %s.\n", bridge.path.c_str());
   return true;
}

void
PortBridge_PowerOff(void)
{
   while (!bridge.connections.empty()) {
      CloseConnection(bridge.connections.back().get());
   }
   if (bridge.listenFd >= 0) {
      Poll_RemoveCallback(Classes(), kPollFlags, Accept, nullptr, POLL_DEVICE);
      close(bridge.listenFd);
      bridge.listenFd = -1;
      unlink(bridge.path.c_str());
   }
   bridge.path.clear();
}
