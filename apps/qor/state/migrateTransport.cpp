/*
 * migrateTransport.cpp --
 *
 *    The migration transport over one stream socket (see migrateTransport.h).
 */
#include "qor/state/migrateTransport.h"

#include "file/file.h"
#include "log/log.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

#pragma pack(push, 1)
struct FrameHeader {
   uint64_t position;
   uint32_t length;
};
#pragma pack(pop)

/* Receiving: what one recv takes in (the frames' headers with their data). */
const size_t kInbox = 256 * 1024;
/* Sending: the frames one sendmsg carries. */
const int kSendFrames = 16;
/* Sending over a local socket: the send buffer it is given (at least). */
const int kLocalSendBuffer = 1 << 20;
/* Receiving: the pieces of one run of contiguous data written to the spool by one pwritev. */
const int kRunPieces = 64;
/*
 * Receiving: the spool keeps what arrives in memory blocks of kBlock
 * bytes (by position), at most kMemoryBlocks of them; a block that does
 * not fit any more lives in the spool file.
 */
const uint64_t kBlock = (uint64_t)2 << 20;
const size_t kMemoryBlocks = 32;

const MigrateTransportOps *theOps;
void *theData;
MigrateTransport *theTransport;

}  // namespace

struct MigrateTransport {
   int fd;
   bool sending;
   int spool;                   /* receiving: the temporary file of what did not fit in memory */
   /* Receiving: the memory of kMemoryBlocks blocks (reserved, used as they fill), its next free block. */
   uint8_t *memory;
   size_t memoryUsed;
   /* Receiving: the block index -> its memory, or NULL for a block in the spool file. */
   std::unordered_map<uint64_t, uint8_t *> blocks;
   /* Receiving: ranges that arrived, start -> end (merged). */
   std::map<uint64_t, uint64_t> have;
   bool ended;                  /* the sender closed the stream */
   int error;                   /* a failed stream: its errno */
   /* A frame being received. */
   FrameHeader header;
   size_t headerHave;
   uint32_t dataHave;
   std::unique_ptr<uint8_t[]> inbox;   /* receiving: kInbox bytes */
   uint64_t frames;
};

namespace {

void
NoteRange(MigrateTransport *t, uint64_t start, uint64_t end)
{
   auto it = t->have.upper_bound(start);
   if (it != t->have.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= start && (it == t->have.end() || it->first > end)) {
         prev->second = std::max(prev->second, end);   /* extends the range before */
         return;
      }
      if (prev->second >= start) {
         start = prev->first;
         end = std::max(end, prev->second);
         it = t->have.erase(prev);
      }
   }
   while (it != t->have.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = t->have.erase(it);
   }
   t->have[start] = end;
}

/* The bytes from position on that have arrived contiguously. */
uint64_t
Available(const MigrateTransport *t, uint64_t position)
{
   auto it = t->have.upper_bound(position);
   if (it == t->have.begin()) {
      return 0;
   }
   --it;
   return it->second > position ? it->second - position : 0;
}

/* Data that lies contiguously in the spool, gathered from the inbox for one pwritev. */
struct SpoolRun {
   uint64_t start = 0;
   uint64_t end = 0;
   int pieces = 0;
   struct iovec iov[kRunPieces];
};

/* Writes the run to the spool and notes its range; false (t->error) on failure. */
bool
WriteRun(MigrateTransport *t, SpoolRun *run)
{
   if (run->pieces == 0) {
      return true;
   }
   ssize_t n = pwritev(t->spool, run->iov, run->pieces, (off_t)run->start);
   run->pieces = 0;
   if (n != (ssize_t)(run->end - run->start)) {
      t->error = errno != 0 ? errno : EIO;
      return false;
   }
   NoteRange(t, run->start, run->end);
   return true;
}

/* The memory of the block at index (NULL: the block lives in the spool file), given one when new. */
uint8_t *
BlockMemory(MigrateTransport *t, uint64_t index)
{
   auto [it, added] = t->blocks.try_emplace(index, nullptr);
   if (added && t->memory != nullptr && t->memoryUsed < kMemoryBlocks) {
      it->second = t->memory + t->memoryUsed++ * kBlock;
   }
   return it->second;
}

/*
 * Keeps length bytes for position: copied into the memory blocks they
 * fall in, the rest gathered into the run for the spool file; false
 * (t->error) on failure.
 */
bool
Keep(MigrateTransport *t, SpoolRun *run, uint64_t at, const uint8_t *p, size_t length)
{
   if (at > (uint64_t)INT64_MAX - length) {
      t->error = EINVAL;   /* beyond any file position, as the spool file would answer */
      return false;
   }
   while (length > 0) {
      size_t take = (size_t)std::min<uint64_t>(length, kBlock - at % kBlock);
      uint8_t *block = BlockMemory(t, at / kBlock);
      if (block != nullptr) {
         memcpy(block + at % kBlock, p, take);
         NoteRange(t, at, at + take);
      } else {
         if (run->pieces > 0 && (at != run->end || run->pieces == kRunPieces) &&
             !WriteRun(t, run)) {
            return false;
         }
         if (run->pieces == 0) {
            run->start = at;
         }
         run->iov[run->pieces++] = {const_cast<uint8_t *>(p), take};
         run->end = at + take;
      }
      at += take;
      p += take;
      length -= take;
   }
   return true;
}

/* Copies length kept bytes at position into out; false (errno) on failure. */
bool
Fetch(MigrateTransport *t, uint64_t at, uint8_t *out, size_t length)
{
   while (length > 0) {
      size_t take = (size_t)std::min<uint64_t>(length, kBlock - at % kBlock);
      auto it = t->blocks.find(at / kBlock);
      if (it != t->blocks.end() && it->second != nullptr) {
         memcpy(out, it->second + at % kBlock, take);
      } else if (pread(t->spool, out, take, (off_t)at) != (ssize_t)take) {
         return false;
      }
      at += take;
      out += take;
      length -= take;
   }
   return true;
}

/* Takes in the n bytes of frames received into the inbox; false (t->error) on failure. */
bool
TakeIn(MigrateTransport *t, size_t n)
{
   const uint8_t *p = t->inbox.get();
   SpoolRun run;
   while (n > 0) {
      size_t take;
      if (t->headerHave < sizeof t->header) {
         take = std::min(n, sizeof t->header - t->headerHave);
         memcpy(reinterpret_cast<uint8_t *>(&t->header) + t->headerHave, p, take);
         t->headerHave += take;
      } else {
         take = std::min<size_t>(n, t->header.length - t->dataHave);
         if (!Keep(t, &run, t->header.position + t->dataHave, p, take)) {
            return false;
         }
         t->dataHave += (uint32_t)take;
      }
      p += take;
      n -= take;
      if (t->headerHave == sizeof t->header && t->dataHave == t->header.length) {
         t->headerHave = 0;
         t->dataHave = 0;
         t->frames++;
      }
   }
   return WriteRun(t, &run);
}

/* Receives what the stream holds; with wait, blocks once for more. */
bool
Receive(MigrateTransport *t, bool wait)
{
   for (;;) {
      if (t->ended || t->error != 0) {
         return t->error == 0;
      }
      /* With wait the first receive blocks (on a blocking socket; otherwise the poll below). */
      ssize_t n = recv(t->fd, t->inbox.get(), kInbox, wait ? 0 : MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n > 0) {
         wait = false;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
         if (!wait) {
            return true;
         }
         struct pollfd p = {t->fd, POLLIN, 0};
         int r = poll(&p, 1, -1);
         if (r < 0 && errno == EINTR) {
            continue;
         }
         if (r <= 0) {
            return false;
         }
         wait = false;
         continue;
      }
      if (n < 0) {
         t->error = errno;
         Log_Warning("MIGRATE: the stream failed: %s\n", strerror(errno));
         return false;
      }
      if (n == 0) {
         t->ended = true;
         return true;
      }
      if (!TakeIn(t, (size_t)n)) {
         return false;
      }
   }
}

/* Sends every byte the iovecs hold (they are consumed); false (errno) on failure. */
bool
SendAll(int fd, struct iovec *iov, int count)
{
   while (count > 0) {
      struct msghdr m = {};
      m.msg_iov = iov;
      m.msg_iovlen = (size_t)count;
      ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      size_t sent = (size_t)n;
      while (count > 0 && sent >= iov->iov_len) {
         sent -= iov->iov_len;
         iov++;
         count--;
      }
      if (count > 0) {
         iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + sent;
         iov->iov_len -= sent;
      }
   }
   return true;
}

/*
 * A local stream socket's send buffer (what may be in flight towards the
 * receiving end) raised to kLocalSendBuffer, so that the sender does not
 * wait on each few frames the receiver has not taken yet. Other sockets
 * keep the system's own tuning.
 */
void
RaiseLocalSendBuffer(int fd)
{
   struct sockaddr_storage address;
   socklen_t length = sizeof address;
   int size = 0;
   socklen_t sizeLength = sizeof size;
   if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address), &length) == 0 &&
       address.ss_family == AF_UNIX &&
       getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &sizeLength) == 0 && size < kLocalSendBuffer) {
      size = kLocalSendBuffer;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
   }
}

}  // namespace

MigrateTransport *
MigrateTransport_Open(int fd, bool sending)
{
   auto *t = new MigrateTransport();
   t->fd = fd;
   t->sending = sending;
   t->spool = -1;
   t->memory = nullptr;
   t->memoryUsed = 0;
   if (sending) {
      RaiseLocalSendBuffer(fd);
   } else {
      t->inbox.reset(new uint8_t[kInbox]);
      char *dir = File_GetTmpDir(false);
      std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/migrateXXXXXX";
      free(dir);
      t->spool = mkstemp(path.data());
      if (t->spool < 0) {
         Log_Warning("MIGRATE: no spool file in \"%s\": %s\n", path.c_str(), strerror(errno));
         delete t;
         return nullptr;
      }
      unlink(path.c_str());   /* gone with the descriptor */
      /*
       * The memory blocks: reserved (only what is written gets pages),
       * aligned to the block so that the system may back them with large
       * pages. Without it every block lives in the file.
       */
      size_t reserve = kMemoryBlocks * kBlock + kBlock;
      void *m = mmap(nullptr, reserve, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (m != MAP_FAILED) {
         uintptr_t base = (uintptr_t)m;
         uintptr_t aligned = (base + kBlock - 1) / kBlock * kBlock;
         if (aligned > base) {
            munmap(m, aligned - base);
         }
         munmap(reinterpret_cast<void *>(aligned + kMemoryBlocks * kBlock),
                base + reserve - aligned - kMemoryBlocks * kBlock);
         t->memory = reinterpret_cast<uint8_t *>(aligned);
         madvise(t->memory, kMemoryBlocks * kBlock, MADV_HUGEPAGE);
      }
   }
   return t;
}

void
MigrateTransport_Close(MigrateTransport *t)
{
   if (t == nullptr) {
      return;
   }
   close(t->fd);
   if (t->spool >= 0) {
      close(t->spool);
   }
   if (t->memory != nullptr) {
      munmap(t->memory, kMemoryBlocks * kBlock);
   }
   if (theTransport == t) {
      theTransport = nullptr;
   }
   delete t;
}

void
MigrateTransport_Install(MigrateTransport *t, const MigrateTransportOps *ops, void *data)
{
   theTransport = t;
   theOps = ops;
   theData = data;
}

MigrateTransport *
MigrateTransport_Get(void)
{
   return theTransport;
}

void
MigrateTransport_Release(void)
{
   MigrateTransport_Close(theTransport);
   theTransport = nullptr;
   theOps = nullptr;
   theData = nullptr;
}

int64_t
MigrateTransport_Write(MigrateTransport *t, uint64_t position, const void *data, size_t length)
{
   if (length > UINT32_MAX) {
      return -EINVAL;
   }
   return MigrateTransport_WriteFrames(t, position, data, length, length > 0 ? length : 1);
}

int64_t
MigrateTransport_WriteFrames(MigrateTransport *t, uint64_t position, const void *data,
                             size_t length, size_t frameMax)
{
   if (t == nullptr || !t->sending || frameMax == 0 || frameMax > UINT32_MAX) {
      return -EINVAL;
   }
   const uint8_t *p = static_cast<const uint8_t *>(data);
   size_t left = length;
   bool first = true;
   while (left > 0 || first) {
      FrameHeader headers[kSendFrames];
      struct iovec iov[2 * kSendFrames];
      int frames = 0;
      while (frames < kSendFrames && (left > 0 || first)) {
         first = false;
         size_t n = std::min(left, frameMax);
         headers[frames] = {position, (uint32_t)n};
         iov[2 * frames] = {&headers[frames], sizeof headers[frames]};
         iov[2 * frames + 1] = {const_cast<uint8_t *>(p), n};
         frames++;
         position += n;
         p += n;
         left -= n;
      }
      if (!SendAll(t->fd, iov, 2 * frames)) {
         return -(errno != 0 ? errno : EPIPE);
      }
      t->frames += (uint64_t)frames;
   }
   return (int64_t)length;
}

int64_t
MigrateTransport_Read(MigrateTransport *t, uint64_t position, void *buffer, size_t length)
{
   if (t == nullptr || t->sending) {
      return -EINVAL;
   }
   while (Available(t, position) < length && !t->ended && t->error == 0) {
      if (!Receive(t, true)) {
         break;
      }
   }
   if (t->error != 0) {
      return -t->error;
   }
   size_t n = (size_t)std::min<uint64_t>(Available(t, position), length);
   if (n > 0 && !Fetch(t, position, static_cast<uint8_t *>(buffer), n)) {
      return -(errno != 0 ? errno : EIO);
   }
   return (int64_t)n;
}

bool
MigrateTransport_Pump(MigrateTransport *t)
{
   return t != nullptr && (t->sending || Receive(t, false));
}

uint64_t
MigrateTransport_FrameCount(const MigrateTransport *t)
{
   return t != nullptr ? t->frames : 0;
}

int
MigrateTransport_ReadProgress(bool *finished, MigrateProgress *record)
{
   *finished = false;
   *record = MigrateProgress{};
   return theOps != nullptr && theOps->readProgress != nullptr
             ? theOps->readProgress(theData, finished, record)
             : 0;
}

int
MigrateTransport_PendingError(void)
{
   return theOps != nullptr && theOps->pendingError != nullptr ? theOps->pendingError(theData) : 0;
}

const char *
MigrateTransport_ErrorText(void)
{
   const char *text = theOps != nullptr && theOps->errorText != nullptr ? theOps->errorText(theData)
                                                                        : nullptr;
   return text != nullptr ? text : "no error";
}

bool
MigrateTransport_Incoming(void)
{
   return theOps != nullptr && theOps->incoming != nullptr && theOps->incoming(theData);
}

bool
MigrateTransport_SaveBusy(void)
{
   return theOps != nullptr && theOps->saveBusy != nullptr && theOps->saveBusy(theData);
}

bool
MigrateTransport_RestoreBusy(void)
{
   return theOps != nullptr && theOps->restoreBusy != nullptr && theOps->restoreBusy(theData);
}

void
MigrateTransport_RestoreSaved(void)
{
   if (theOps != nullptr && theOps->restoreSaved != nullptr) {
      theOps->restoreSaved(theData);
   }
}
