// deps: pq_qor
/*
 * transfer_bench.cpp --
 *
 *    256 MiB of guest memory through the VM state transfer channel over
 *    loopback (the page count, then 4096 memory blocks of 64 KB, each a
 *    72-byte header and its payload, then the end message), the receiving
 *    side a second process that takes them into its page buffer, against
 *    a raw socket loop of the same 64 KB writes into a buffer of the same
 *    size in a second process (target: at most 1.25x). Each iteration is
 *    one whole session: it ends when the receiver has taken everything
 *    and exited; the receiver's start and the connection are not timed.
 *
 *    The channel's port is fixed: the program runs in a network namespace
 *    of its own (and a user namespace when it is not root), so the port
 *    is its own.
 *
 *    pair: memory/pq memory/ref
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platClock.h"
#include "pollDefault/poll.h"
#include "qor/vmSnapshot/transfer.h"
#include "qor/guestRam/vmMem.h"
#include "qor/roaming/roamingMode.h"
#include "ssl/sockConn.h"

namespace {

const uint64_t kBytes = 256ull << 20;
const size_t kBlock = TRANSFER_BLOCK_PAGES * TRANSFER_PAGE_SIZE;

bool
WriteFile(const char *path, const std::string &text)
{
   int fd = open(path, O_WRONLY);
   bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
   if (fd >= 0) {
      close(fd);
   }
   return ok;
}

/* A network namespace of the process's own, its loopback up; false when it cannot be had. */
bool
OwnNetwork(void)
{
   static int done = 0;   /* 1 ok, -1 failed */
   if (done != 0) {
      return done > 0;
   }
   done = -1;
   uid_t uid = geteuid();
   gid_t gid = getegid();
   if (uid != 0) {
      if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
         return false;
      }
      (void)WriteFile("/proc/self/setgroups", "deny");
      if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
         return false;
      }
   } else if (unshare(CLONE_NEWNET) != 0) {
      return false;
   }
   int s = socket(AF_INET, SOCK_DGRAM, 0);
   ifreq r = {};
   snprintf(r.ifr_name, sizeof r.ifr_name, "lo");
   bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &r) == 0;
   if (up && !(r.ifr_flags & IFF_UP)) {
      r.ifr_flags |= IFF_UP;
      up = ioctl(s, SIOCSIFFLAGS, &r) == 0;
   }
   if (s >= 0) {
      close(s);
   }
   done = up ? 1 : -1;
   return up;
}

void
Session(int mode)
{
   RoamingVM_SetMode(mode);
   RoamingSessionRecord *s = RoamingVM_GetSession();
   s->words[0] = 1;
   s->words[1] = 2;
   s->words[2] = 3;
   s->word4 = 4;
   snprintf(s->peerHost, sizeof s->peerHost, "127.0.0.1");
}

/* The sending process's guest memory: 256 MiB of a fixed fill, once. */
bool
SenderMemory(void)
{
   static bool reserved = false;
   if (!reserved) {
      if (!VmMem_Reserve(kBytes)) {
         return false;
      }
      uint32_t x = 2463534242u;
      uint8_t *p = VmMem_GetImage();
      for (uint64_t i = 0; i < kBytes; i += 4) {
         x ^= x << 13;
         x ^= x >> 17;
         x ^= x << 5;
         memcpy(p + i, &x, 4);
      }
      reserved = true;
   }
   return true;
}

void
StartChannel(void)
{
   static bool started = false;
   if (!started) {
      Poll_InitDefault();
      Sock_Init();
      started = true;
   }
}

/* The receiving process of the channel: one session, then it exits. */
[[noreturn]] void
ChannelReceiver(void)
{
   Session(ROAMINGVM_MODE_DEST_FIRST);
   bool done = false;
   int rc = Transfer_Open() == 0 ? Transfer_WaitForEnd(&done) : -1;
   bool whole = rc == 0 && done && Transfer_PageCount() == kBytes / TRANSFER_PAGE_SIZE;
   _exit(whole ? 0 : 1);
}

/* Connects the sending side; the receiver may not listen yet. */
bool
OpenSending(void)
{
   int64_t end = PlatClock_MonotonicUs() + 20000000;
   while (Transfer_Open() != 0) {
      if (PlatClock_MonotonicUs() > end) {
         return false;
      }
      PlatClock_SleepMs(1);
   }
   return true;
}

bool
ChildSucceeded(pid_t child)
{
   int status = 0;
   return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void
BM_TransferMemory(benchmark::State &state)
{
   if (!OwnNetwork()) {
      state.SkipWithError("no network namespace of its own");
      return;
   }
   StartChannel();
   if (!SenderMemory()) {
      state.SkipWithError("no guest memory");
      return;
   }
   for (auto _ : state) {
      state.PauseTiming();
      pid_t child = fork();
      if (child == 0) {
         ChannelReceiver();
      }
      Session(ROAMINGVM_MODE_SOURCE_FIRST);
      bool ok = child > 0 && OpenSending();
      state.ResumeTiming();
      ok = ok && Transfer_SendMemory() == 0 &&
           Transfer_Call(TRANSFER_MSG_END, nullptr, 0, 0, nullptr, 0, -1);
      Transfer_Close();
      ok = child > 0 && ChildSucceeded(child) && ok;
      if (!ok) {
         state.SkipWithError("the transfer failed");
         break;
      }
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}

/* The reference's receiving process: 256 MiB read into a buffer of that size, 64 KB a read. */
[[noreturn]] void
RawReceiver(int listener)
{
   int fd = accept(listener, nullptr, nullptr);
   uint8_t *buffer = static_cast<uint8_t *>(malloc(kBytes));
   uint64_t at = 0;
   while (fd >= 0 && buffer != nullptr && at < kBytes) {
      ssize_t n = recv(fd, buffer + at, kBlock - at % kBlock, 0);
      if (n <= 0) {
         break;
      }
      at += (uint64_t)n;
   }
   _exit(at == kBytes ? 0 : 1);
}

void
BM_RawSocketLoop(benchmark::State &state)
{
   if (!OwnNetwork()) {
      state.SkipWithError("no network namespace of its own");
      return;
   }
   if (!SenderMemory()) {
      state.SkipWithError("no guest memory");
      return;
   }
   const uint8_t *memory = VmMem_GetImage();
   for (auto _ : state) {
      state.PauseTiming();
      int listener = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof a;
      bool ok = listener >= 0 && bind(listener, (sockaddr *)&a, sizeof a) == 0 &&
                listen(listener, 1) == 0 && getsockname(listener, (sockaddr *)&a, &length) == 0;
      pid_t child = ok ? fork() : -1;
      if (child == 0) {
         RawReceiver(listener);
      }
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      ok = ok && child > 0 && connect(fd, (sockaddr *)&a, sizeof a) == 0;
      state.ResumeTiming();
      for (uint64_t at = 0; ok && at < kBytes; at += kBlock) {
         size_t sent = 0;
         while (ok && sent < kBlock) {
            ssize_t n = send(fd, memory + at + sent, kBlock - sent, 0);
            ok = n > 0;
            sent += ok ? (size_t)n : 0;
         }
      }
      close(fd);
      ok = child > 0 && ChildSucceeded(child) && ok;
      if (listener >= 0) {
         close(listener);
      }
      if (!ok) {
         state.SkipWithError("the raw loop failed");
         break;
      }
   }
   state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBytes);
}

}  // namespace

BENCHMARK(BM_TransferMemory)->Name("memory/pq")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawSocketLoop)->Name("memory/ref")->Unit(benchmark::kMillisecond)->UseRealTime();
