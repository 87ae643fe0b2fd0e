/*
 * platIocp.cpp --
 *
 *    Overlapped file I/O and completion ports (see platIocp.h).
 *
 *    One engine per process, made at the first overlapped transfer and
 *    kept for the life of the process: an io_uring with one reaper thread
 *    that waits for its completions, or, where the host refuses io_uring,
 *    a few threads that run preadv / pwritev from a queue. Each accepted
 *    transfer is an Op (the host descriptor, the iovecs, the record and
 *    the port) that the engine finishes exactly once (Finish): status and
 *    bytes into the record, the record's event set, and a packet queued to
 *    the port unless the event word asks for none.
 *
 *    A port is a mutex, a condition variable and a packet queue, counted
 *    by its handle and by every transfer that will post to it, so that a
 *    port closed while transfers are in flight goes only when they end.
 */
#include "platform/platIocp.h"

#include <fcntl.h>
#include <liburing.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platError.h"
#include "platform/platFileInt.h"

struct PlatIocp {
   std::mutex lock;
   std::condition_variable ready;
   struct Packet {
      uint32_t bytes;
      uintptr_t key;
      PlatOverlapped *overlapped;
      uint32_t error;
   };
   std::deque<Packet> packets;
   std::atomic<int> refs{1};
   bool closed = false;
};

namespace {

constexpr unsigned kRingEntries = 256;
constexpr int kFallbackThreads = 4;

struct Op {
   int fd;
   bool isWrite;
   std::vector<iovec> iov;
   uint64_t offset;
   uint32_t count;
   PlatOverlapped *overlapped;
   PlatIocp *port;
   uintptr_t key;
   /* Set before the ring takes the record, read by the reaper when the
    * kernel hands it back: the hand-over through the kernel, made visible
    * to the thread checker. */
   std::atomic<bool> queued{false};
};

void
PortRelease(PlatIocp *port)
{
   if (port->refs.fetch_sub(1) == 1) {
      delete port;
   }
}

/* Ends a transfer: the record, its event, then the port's packet. */
void
Finish(Op *op, uint32_t error, uint32_t bytes)
{
   PlatOverlapped *ov = op->overlapped;
   uintptr_t word = ov->event;
   __atomic_store_n(&ov->internalHigh, (uintptr_t)bytes, __ATOMIC_RELAXED);
   __atomic_store_n(&ov->internal, (uintptr_t)error, __ATOMIC_RELEASE);
   PlatHandle event = (PlatHandle)(word >> 1);
   if (event != 0) {
      PlatEvent_Set(event);
   }
   if (op->port != nullptr) {
      if ((word & 1) == 0) {
         std::lock_guard<std::mutex> hold(op->port->lock);
         if (!op->port->closed) {
            op->port->packets.push_back({bytes, op->key, ov, error});
            op->port->ready.notify_one();
         }
      }
      PortRelease(op->port);
   }
   delete op;
}

uint32_t
ErrorOfErrno(int err, bool isWrite)
{
   return err == ENOSPC ? ERROR_DISK_FULL
        : err == EIO ? (isWrite ? ERROR_WRITE_FAULT : ERROR_READ_FAULT)
        : err == EISDIR ? ERROR_INVALID_FUNCTION
        : PlatError_FromErrno(err);
}

/* The outcome of a host result: a read that starts at the end is 38. */
void
FinishWithResult(Op *op, long res)
{
   if (res < 0) {
      Finish(op, ErrorOfErrno((int)-res, op->isWrite), 0);
   } else if (res == 0 && !op->isWrite && op->count != 0) {
      Finish(op, ERROR_HANDLE_EOF, 0);
   } else {
      Finish(op, 0, (uint32_t)res);
   }
}

/*
 * The transfer as one blocking call (the thread fallback, and the retry
 * of a direct transfer the host refused for its alignment: direct I/O is
 * then turned off for the open file, as the synchronous calls do).
 */
long
RunBlocking(Op *op)
{
   for (;;) {
      ssize_t n = op->isWrite ? pwritev(op->fd, op->iov.data(), (int)op->iov.size(),
                                        (off_t)op->offset)
                              : preadv(op->fd, op->iov.data(), (int)op->iov.size(),
                                       (off_t)op->offset);
      if (n >= 0) {
         return n;
      }
      if (errno == EINTR) {
         continue;
      }
      int fl = fcntl(op->fd, F_GETFL);
      if (errno == EINVAL && fl > 0 && (fl & O_DIRECT) != 0 &&
          fcntl(op->fd, F_SETFL, fl & ~O_DIRECT) == 0) {
         continue;
      }
      return -errno;
   }
}

struct Engine {
   std::mutex lock;
   bool useRing = false;
   io_uring ring;
   /* The fallback's queue. */
   std::condition_variable work;
   std::deque<Op *> queue;
   bool threadsStarted = false;
};

Engine *engine;
std::once_flag engineOnce;
std::atomic<bool> forceThreads{false};

void
Reaper(Engine *e)
{
   for (;;) {
      io_uring_cqe *cqe = nullptr;
      int rc = io_uring_wait_cqe(&e->ring, &cqe);
      if (rc == -EINTR) {
         continue;
      }
      if (rc < 0) {
         std::this_thread::yield();
         continue;
      }
      Op *op = static_cast<Op *>(io_uring_cqe_get_data(cqe));
      long res = cqe->res;
      io_uring_cqe_seen(&e->ring, cqe);
      if (op == nullptr) {
         continue;
      }
      (void)op->queued.load(std::memory_order_acquire);
      if (res == -EINVAL || res == -EAGAIN || res == -EINTR) {
         res = RunBlocking(op);
      }
      FinishWithResult(op, res);
   }
}

void
FallbackWorker(Engine *e)
{
   for (;;) {
      Op *op;
      {
         std::unique_lock<std::mutex> hold(e->lock);
         e->work.wait(hold, [e] { return !e->queue.empty(); });
         op = e->queue.front();
         e->queue.pop_front();
      }
      FinishWithResult(op, RunBlocking(op));
   }
}

void
MakeEngine(void)
{
   engine = new Engine();
   int rc = io_uring_queue_init(kRingEntries, &engine->ring, 0);
   if (rc == 0) {
      engine->useRing = true;
      std::thread(Reaper, engine).detach();
   }
   /* Else (ENOSYS, EPERM, a sandbox's refusal): the thread fallback. */
}

Engine *
GetEngine(void)
{
   std::call_once(engineOnce, MakeEngine);
   return engine;
}

void
StartFallbackThreads(Engine *e)
{
   if (!e->threadsStarted) {
      e->threadsStarted = true;
      for (int i = 0; i < kFallbackThreads; i++) {
         std::thread(FallbackWorker, e).detach();
      }
   }
}

void
Submit(Op *op)
{
   Engine *e = GetEngine();
   std::unique_lock<std::mutex> hold(e->lock);
   if (e->useRing && !forceThreads.load()) {
      io_uring_sqe *sqe = io_uring_get_sqe(&e->ring);
      while (sqe == nullptr) {
         io_uring_submit(&e->ring);
         sqe = io_uring_get_sqe(&e->ring);
         if (sqe == nullptr) {
            hold.unlock();
            std::this_thread::yield();
            hold.lock();
            sqe = io_uring_get_sqe(&e->ring);
         }
      }
      if (op->isWrite) {
         io_uring_prep_writev(sqe, op->fd, op->iov.data(), (unsigned)op->iov.size(), op->offset);
      } else {
         io_uring_prep_readv(sqe, op->fd, op->iov.data(), (unsigned)op->iov.size(), op->offset);
      }
      io_uring_sqe_set_data(sqe, op);
      op->queued.store(true, std::memory_order_release);
      io_uring_submit(&e->ring);
      return;
   }
   StartFallbackThreads(e);
   e->queue.push_back(op);
   e->work.notify_one();
}

/* Checks a transfer and makes its Op; NULL with the last error set. */
Op *
MakeOp(PlatFile *file, bool isWrite, uint32_t count, PlatOverlapped *ov, bool checkAlignment,
       uintptr_t firstAddress)
{
   if (ov == nullptr) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   int fd;
   uint32_t access, flags;
   if (!PlatFileHostView(file, &fd, &access, &flags)) {
      return nullptr;
   }
   if (fd < 0 || (flags & PLAT_FILE_FLAG_OVERLAPPED) == 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   if ((access & (isWrite ? PLAT_GENERIC_WRITE : PLAT_GENERIC_READ)) == 0) {
      PlatError_SetLast(ERROR_ACCESS_DENIED);
      return nullptr;
   }
   uint64_t offset = (uint64_t)ov->offsetHigh << 32 | ov->offset;
   if (checkAlignment && (flags & PLAT_FILE_FLAG_NO_BUFFERING) != 0 &&
       (offset % PLATFILE_SECTOR_SIZE != 0 || count % PLATFILE_SECTOR_SIZE != 0 ||
        firstAddress % PLATFILE_SECTOR_SIZE != 0)) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return nullptr;
   }
   Op *op = new Op();
   op->fd = fd;
   op->isWrite = isWrite;
   op->offset = offset;
   op->count = count;
   op->overlapped = ov;
   uintptr_t key = 0;
   op->port = static_cast<PlatIocp *>(PlatFileGetPort(file, &key));
   op->key = key;
   if (op->port != nullptr) {
      op->port->refs.fetch_add(1);
   }
   __atomic_store_n(&ov->internalHigh, (uintptr_t)0, __ATOMIC_RELAXED);
   __atomic_store_n(&ov->internal, PLAT_OVERLAPPED_PENDING, __ATOMIC_RELEASE);
   PlatHandle event = PlatOverlapped_Event(ov);
   if (event != 0) {
      PlatEvent_Reset(event);
   }
   return op;
}

bool
Accepted(Op *op)
{
   Submit(op);
   PlatError_SetLast(ERROR_IO_PENDING);
   return false;
}

bool
Transfer(PlatFile *file, bool isWrite, void *buffer, uint32_t count, uint32_t *done,
         PlatOverlapped *ov)
{
   if (done != nullptr) {
      *done = 0;
   }
   Op *op = MakeOp(file, isWrite, count, ov, true, (uintptr_t)buffer);
   if (op == nullptr) {
      return false;
   }
   op->iov.push_back({buffer, count});
   return Accepted(op);
}

bool
SegmentTransfer(PlatFile *file, bool isWrite, const uint64_t *segments, uint32_t count,
                PlatOverlapped *ov)
{
   constexpr uint32_t kPage = 4096;
   if (segments == nullptr || count % kPage != 0) {
      PlatError_SetLast(ERROR_INVALID_PARAMETER);
      return false;
   }
   Op *op = MakeOp(file, isWrite, count, ov, true, segments[0]);
   if (op == nullptr) {
      return false;
   }
   for (uint32_t left = count, i = 0; left > 0; left -= kPage, i++) {
      if (segments[i] == 0 || segments[i] % kPage != 0) {
         /* The array ended early, or names a page that is not one. */
         if (op->port != nullptr) {
            PortRelease(op->port);
         }
         __atomic_store_n(&ov->internal, (uintptr_t)ERROR_INVALID_PARAMETER, __ATOMIC_RELEASE);
         delete op;
         PlatError_SetLast(ERROR_INVALID_PARAMETER);
         return false;
      }
      void *page = (void *)(uintptr_t)segments[i];
      if (!op->iov.empty() && (char *)op->iov.back().iov_base + op->iov.back().iov_len == page &&
          op->iov.back().iov_len < (1u << 30)) {
         op->iov.back().iov_len += kPage;
      } else {
         op->iov.push_back({page, kPage});
      }
   }
   return Accepted(op);
}

}  // namespace

PlatIocp *
PlatIocp_Create(uint32_t concurrentThreads)
{
   (void)concurrentThreads;
   return new PlatIocp();
}

bool
PlatIocp_Associate(PlatIocp *port, PlatFile *file, uintptr_t key)
{
   if (port == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   return PlatFileSetPort(file, port, key);
}

bool
PlatIocp_Close(PlatIocp *port)
{
   if (port == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   {
      std::lock_guard<std::mutex> hold(port->lock);
      port->closed = true;
      port->packets.clear();
   }
   PortRelease(port);
   return true;
}

bool
PlatIocp_GetQueuedCompletionStatus(PlatIocp *port, uint32_t *bytes, uintptr_t *key,
                                   PlatOverlapped **overlapped, uint32_t ms)
{
   *overlapped = nullptr;
   *bytes = 0;
   *key = 0;
   std::unique_lock<std::mutex> hold(port->lock);
   auto has = [port] { return !port->packets.empty(); };
   if (ms == INFINITE) {
      port->ready.wait(hold, has);
   } else if (!port->ready.wait_for(hold, std::chrono::milliseconds(ms), has)) {
      PlatError_SetLast(WAIT_TIMEOUT);
      return false;
   }
   PlatIocp::Packet p = port->packets.front();
   port->packets.pop_front();
   *bytes = p.bytes;
   *key = p.key;
   *overlapped = p.overlapped;
   if (p.error != 0) {
      PlatError_SetLast(p.error);
      return false;
   }
   return true;
}

bool
PlatIocp_PostQueuedCompletionStatus(PlatIocp *port, uint32_t bytes, uintptr_t key,
                                    PlatOverlapped *overlapped)
{
   if (port == nullptr) {
      PlatError_SetLast(ERROR_INVALID_HANDLE);
      return false;
   }
   std::lock_guard<std::mutex> hold(port->lock);
   port->packets.push_back({bytes, key, overlapped, 0});
   port->ready.notify_one();
   return true;
}

bool
PlatIocp_ReadFile(PlatFile *file, void *buffer, uint32_t count, uint32_t *done,
                  PlatOverlapped *overlapped)
{
   return Transfer(file, false, buffer, count, done, overlapped);
}

bool
PlatIocp_WriteFile(PlatFile *file, const void *buffer, uint32_t count, uint32_t *done,
                   PlatOverlapped *overlapped)
{
   return Transfer(file, true, const_cast<void *>(buffer), count, done, overlapped);
}

bool
PlatIocp_ReadFileScatter(PlatFile *file, const uint64_t *segments, uint32_t count,
                         PlatOverlapped *overlapped)
{
   return SegmentTransfer(file, false, segments, count, overlapped);
}

bool
PlatIocp_WriteFileGather(PlatFile *file, const uint64_t *segments, uint32_t count,
                         PlatOverlapped *overlapped)
{
   return SegmentTransfer(file, true, segments, count, overlapped);
}

bool
PlatIocp_DeviceIoControl(PlatFile *file, uint32_t code, const void *input, uint32_t inputLength,
                         void *output, uint32_t outputLength, uint32_t *returned,
                         PlatOverlapped *overlapped)
{
   if (overlapped == nullptr) {
      return PlatFile_DeviceIoControl(file, code, input, inputLength, output, outputLength,
                                      returned);
   }
   int fd;
   uint32_t access, flags;
   if (!PlatFileHostView(file, &fd, &access, &flags)) {
      return false;
   }
   uint32_t got = 0;
   bool ok = PlatFile_DeviceIoControl(file, code, input, inputLength, output, outputLength, &got);
   uint32_t error = ok ? 0 : PlatError_GetLast();
   if (returned != nullptr) {
      *returned = got;
   }
   Op *op = new Op();
   op->overlapped = overlapped;
   uintptr_t key = 0;
   op->port = static_cast<PlatIocp *>(PlatFileGetPort(file, &key));
   op->key = key;
   if (op->port != nullptr) {
      op->port->refs.fetch_add(1);
   }
   Finish(op, error, got);
   PlatError_SetLast(ERROR_IO_PENDING);
   return false;
}

bool
PlatIocp_GetOverlappedResult(PlatFile *file, PlatOverlapped *overlapped, uint32_t *bytes,
                             bool wait)
{
   (void)file;
   *bytes = 0;
   uintptr_t status = __atomic_load_n(&overlapped->internal, __ATOMIC_ACQUIRE);
   while (status == PLAT_OVERLAPPED_PENDING) {
      if (!wait) {
         PlatError_SetLast(ERROR_IO_INCOMPLETE);
         return false;
      }
      PlatHandle event = PlatOverlapped_Event(overlapped);
      if (event != 0) {
         PlatWait_One(event, INFINITE);
      } else {
         std::this_thread::yield();
      }
      status = __atomic_load_n(&overlapped->internal, __ATOMIC_ACQUIRE);
   }
   *bytes = (uint32_t)__atomic_load_n(&overlapped->internalHigh, __ATOMIC_RELAXED);
   if (status != 0) {
      PlatError_SetLast((uint32_t)status);
      return false;
   }
   return true;
}

bool
PlatIocp_UsesRing(void)
{
   return GetEngine()->useRing && !forceThreads.load();
}

void
PlatIocp_ForceThreads(bool force)
{
   forceThreads = force;
}
