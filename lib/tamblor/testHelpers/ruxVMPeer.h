/*
 * ruxVMPeer.h --
 *
 *    Support of the fuzz target and benchmark of the message connection:
 *    the client started on its own poll loop without host services, a
 *    host of the local provider, and VM handles whose message connection
 *    is one end of a Unix socket pair; the caller plays the VM process on
 *    the other end. Everything runs on the calling thread, which pumps
 *    the poll loop. Header only.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ruxConfig/ruxConfig.h"
#include "pollDefault/poll.h"
#include "tamblor/ruxClient.h"
#include "tamblor/ruxHandle.h"
#include "tamblor/ruxJob.h"
#include "tamblor/ruxOp.h"
#include "tamblor/ruxVM.h"
#include "tamblor/ruxVMConn.h"
#include "vmdb/vmdb.h"
#include "vmdbpoll/onPoll.h"

struct RuxVMPeerClient {
   VmdbDb *db = nullptr;
   VmdbPoll *poll = nullptr;
   RuxHandle host = 0;
   RuxHandleRecord *hostRecord = nullptr;
};

/* Starts the client and connects a host; false when either fails. */
inline bool
RuxVMPeer_Start(RuxVMPeerClient *c)
{
   Poll_InitDefault();
   const uint32_t classes[4] = {1, 0, 0, 0};
   if (Vmdb_AllocDb(&c->db) != 0 || (c->poll = VmdbPoll_Alloc(classes)) == nullptr) {
      return false;
   }
   RuxHandle job = RuxHost_ConnectInProcess(
      RUX_API_VERSION, RUX_SERVICEPROVIDER_PELQAR_BENCHRA, nullptr, 0, nullptr, nullptr,
      RUX_HOSTOPTION_DONT_CREATE_POLL_THREAD | RUX_HOSTOPTION_NEVER_MOUNT_VMS, 0, c->poll, c->db,
      "peer", nullptr, nullptr, nullptr);
   if (job == 0 || RuxJob_Wait(job, RUX_PROPERTY_JOB_RESULT_HANDLE, &c->host, 0) != RUX_OK) {
      return false;
   }
   Rux_ReleaseHandle(job);
   c->hostRecord = RuxHandle_Lookup(c->host, RUX_HANDLETYPE_HOST, nullptr);
   return c->hostRecord != nullptr;
}

inline void
RuxVMPeer_Stop(RuxVMPeerClient *c)
{
   RuxHost_Disconnect(c->host);
   RuxClient_Exit();
   RuxHandle_DestroyPending();
   if (c->poll != nullptr) {
      c->poll->ops->release(c->poll);
   }
   Vmdb_ReleaseDb(c->db);
   Poll_Exit();
   *c = RuxVMPeerClient{};
}

/* Runs the poll loop n times, each waiting up to timeoutUs. */
inline void
RuxVMPeer_Pump(int n, int64_t timeoutUs)
{
   for (int i = 0; i < n; i++) {
      Poll_LoopOnce(POLL_CS_MAIN, timeoutUs, nullptr);
   }
}

/* A VM handle and the VM process's end of its message connection. */
struct RuxVMPeer {
   RuxHandle vm = 0;
   RuxVMInfo *info = nullptr;
   int fd = -1;                  /* the VM process's end (non-blocking) */
   std::vector<uint8_t> input;   /* request bytes read and not yet taken */
};

/*
 * A VM handle of a configuration path that is never read, connected
 * over a new socket pair (the connect is handed the client's end, so the
 * chain starts at the next pump). false when anything fails.
 */
inline bool
RuxVMPeer_Connect(RuxVMPeerClient *c, RuxVMPeer *p, const char *configPath)
{
   RuxHandleRecord *r = RuxVMCreateHandle(c->hostRecord, &p->info);
   if (r == nullptr) {
      return false;
   }
   p->vm = r->handle;
   p->info->configPath = strdup(configPath);
   r->configPath = strdup(configPath);
   int pair[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
      return false;
   }
   p->fd = pair[1];
   fcntl(p->fd, F_SETFL, O_NONBLOCK);
   RuxHandle_Lock(r);
   RuxError err = RuxVMConn_StartConnect(p->info, false, pair[0]);
   RuxHandle_Unlock(r);
   return err == RUX_OK;
}

/* Closes the VM process's end, lets the client see it, and releases the handle. */
inline void
RuxVMPeer_Close(RuxVMPeer *p)
{
   if (p->fd >= 0) {
      close(p->fd);
      p->fd = -1;
   }
   for (int i = 0; i < 1000 && p->info != nullptr && p->info->live->socketConnection != nullptr;
        i++) {
      RuxVMPeer_Pump(1, 1000);
   }
   if (p->vm != 0) {
      Rux_ReleaseHandle(p->vm);
   }
   RuxHandle_DestroyPending();
   *p = RuxVMPeer{};
}

/*
 * Reads what the client sent so far (waiting up to waitMs for something).
 * A read that does not fill the buffer took all there was.
 */
inline void
RuxVMPeer_Read(RuxVMPeer *p, int waitMs)
{
   struct pollfd pfd = {p->fd, POLLIN, 0};
   if (waitMs > 0 && poll(&pfd, 1, waitMs) <= 0) {
      return;
   }
   uint8_t buf[4096];
   ssize_t n;
   while ((n = read(p->fd, buf, sizeof buf)) > 0) {
      p->input.insert(p->input.end(), buf, buf + n);
      if ((size_t)n < sizeof buf) {
         break;
      }
   }
}

/*
 * Takes the next whole request out of what was read: true with its
 * cookie (offset 35) and total length.
 */
inline bool
RuxVMPeer_TakeRequest(RuxVMPeer *p, uint64_t *cookie, uint32_t *total)
{
   if (p->input.size() < 51) {
      return false;
   }
   uint32_t length = 0;
   memcpy(&length, p->input.data() + 6, 4);
   if (length < 51 || length > p->input.size()) {
      return false;
   }
   memcpy(cookie, p->input.data() + 35, 8);
   *total = length;
   p->input.erase(p->input.begin(), p->input.begin() + length);
   return true;
}

/* Writes all of bytes to the client (the pair's buffer takes small messages at once). */
inline bool
RuxVMPeer_Write(RuxVMPeer *p, const uint8_t *bytes, size_t length)
{
   size_t done = 0;
   while (done < length) {
      ssize_t n = write(p->fd, bytes + done, length - done);
      if (n < 0) {
         struct pollfd pfd = {p->fd, POLLOUT, 0};
         if (poll(&pfd, 1, 1000) <= 0) {
            return false;
         }
         RuxVMPeer_Pump(1, 0);
         continue;
      }
      done += (size_t)n;
   }
   return true;
}

/* A reply of the given total length (at least 51) to the cookie, error 0, zero data. */
inline std::vector<uint8_t>
RuxVMPeer_Reply(uint64_t cookie, uint32_t total)
{
   std::vector<uint8_t> m(total < 51 ? 51 : total, 0);
   uint32_t magic = 0xD00D0001;
   uint32_t headerLength = 51;
   uint32_t body = (uint32_t)m.size() - 51;
   uint32_t whole = (uint32_t)m.size();
   memcpy(m.data(), &magic, 4);
   m[4] = 5;
   memcpy(m.data() + 6, &whole, 4);
   memcpy(m.data() + 10, &headerLength, 4);
   memcpy(m.data() + 14, &body, 4);
   memcpy(m.data() + 23, &cookie, 8);
   return m;
}
