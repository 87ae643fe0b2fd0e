/*
 * migrateTransport.cpp --
 *
 *    The migration transport over one stream socket (see migrateTransport.h).
 */
#include "qor/hostio/migrateTransport.h"

#include "file/file.h"
#include "log/log.h"
#include "platform/platSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

#pragma pack(push, 1)
// Carries a migration stream over one socket as frames, each a packed header with position and
// length, then the data. The sending side writes frames straight to the socket; the receiving side
// stores each piece in an unlinked spool file at its position and records the range, so a read can
// name any position and wait for its bytes. One installed transport and its operations table are
// process globals, and the query functions at the end forward to that table, with fixed answers
// where an entry is null.
struct FrameHeader {
   uint64_t position;
   uint32_t length;
};
#pragma pack(pop)

// Borrowed: only the pointer is kept, so the table must stay valid until another is installed or
// Release clears it.
const MigrateTransportOps *theOps;
void *theData;
MigrateTransport *theTransport;

}  // namespace

struct MigrateTransport {
   int fd;
   bool sending;
   int spool;                   /* receiving: the temporary file of what arrived */
   std::string spoolPath;
   /* Receiving: ranges that arrived, start -> end (merged). */
   std::map<uint64_t, uint64_t> have;
   bool ended;                  /* the sender closed the stream */
   int error;                   /* a failed stream: its errno */
   /* A frame being received. */
   FrameHeader header;
   // These two count what has arrived of the current frame, so a frame split over several calls
   // resumes where it stopped.
   size_t headerHave;
   uint32_t dataHave;
   uint8_t chunk[65536];
   uint64_t frames;
};

namespace {

void
NoteRange(MigrateTransport *t, uint64_t start, uint64_t end)
{
   // Ranges are kept disjoint and never touching, so Available needs to look at one entry only.
   // With 0->100 and 200->300 held, noting 100..200 first absorbs 0->100, whose end reaches the
   // new start, then 200->300, leaving 0->300.
   auto it = t->have.upper_bound(start);
   if (it != t->have.begin()) {
      auto prev = std::prev(it);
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
   // The last range starting at or before position is the only one that can hold it: with 0->300,
   // position 120 gives 180 and position 300 gives 0.
   --it;
   return it->second > position ? it->second - position : 0;
}

/* Receives what the stream holds; with wait, blocks once for more. */
bool
Receive(MigrateTransport *t, bool wait)
{
   for (;;) {
      if (t->ended || t->error != 0) {
         return t->error == 0;
      }
      struct pollfd p = {t->fd, POLLIN, 0};
      int r = poll(&p, 1, wait ? -1 : 0);
      if (r < 0 && errno == EINTR) {
         continue;
      }
      if (r <= 0) {
         return r == 0;
      }
      // Only the first poll may block; later rounds drain what is already there and return once
      // the socket is empty.
      wait = false;
      ssize_t n;
      if (t->headerHave < sizeof t->header) {
         n = recv(t->fd, reinterpret_cast<uint8_t *>(&t->header) + t->headerHave,
                  sizeof t->header - t->headerHave, 0);
      } else {
         // Stops at the frame's end, because the next header follows directly: a frame of 100000
         // bytes is taken in pieces of at most 65536, the last cut to what remains.
         size_t want = std::min<size_t>(sizeof t->chunk, t->header.length - t->dataHave);
         n = recv(t->fd, t->chunk, want, 0);
      }
      if (n < 0 && errno == EINTR) {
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
      if (t->headerHave < sizeof t->header) {
         t->headerHave += (size_t)n;
      } else {
         uint64_t at = t->header.position + t->dataHave;
         if (pwrite(t->spool, t->chunk, (size_t)n, (off_t)at) != n) {
            t->error = errno != 0 ? errno : EIO;
            return false;
         }
         t->dataHave += (uint32_t)n;
         NoteRange(t, at, at + (uint64_t)n);
      }
      // Also true right after the header of a frame of length 0. Without that, the next recv would
      // ask for 0 bytes and its result of 0 would pass for the end of the stream.
      if (t->headerHave == sizeof t->header && t->dataHave == t->header.length) {
         t->headerHave = 0;
         t->dataHave = 0;
         t->frames++;
      }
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
   if (!sending) {
      char *dir = File_GetTmpDir(false);
      std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/migrateXXXXXX";
      free(dir);
      // mkstemp writes the chosen name into path, so the unlink below hits the real file. When
      // this fails, fd is left open for the caller; after success, Close closes it.
      t->spool = mkstemp(path.data());
      if (t->spool < 0) {
         Log_Warning("MIGRATE: no spool file in \"%s\": %s\n", path.c_str(), strerror(errno));
         delete t;
         return nullptr;
      }
      unlink(path.c_str());   /* gone with the descriptor */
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
   // Keeps MigrateTransport_Get from handing out a deleted transport; the operations table stays
   // installed.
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
   if (t == nullptr || !t->sending || length > UINT32_MAX) {
      return -EINVAL;
   }
   FrameHeader h = {position, (uint32_t)length};
   if (!PlatSocket_SendAll(t->fd, &h, sizeof h) || !PlatSocket_SendAll(t->fd, data, length)) {
      return -(errno != 0 ? errno : EPIPE);
   }
   t->frames++;
   return (int64_t)length;
}

int64_t
MigrateTransport_Read(MigrateTransport *t, uint64_t position, void *buffer, size_t length)
{
   if (t == nullptr || t->sending) {
      return -EINVAL;
   }
   // Blocks until the whole range is there, the sender closes or the stream fails. After a close
   // the count may be short: 4096 asked with 1000 arrived gives 1000. Reading removes nothing from
   // the spool, so a position can be read again.
   while (Available(t, position) < length && !t->ended && t->error == 0) {
      if (!Receive(t, true)) {
         break;
      }
   }
   if (t->error != 0) {
      return -t->error;
   }
   size_t n = (size_t)std::min<uint64_t>(Available(t, position), length);
   if (n > 0 && pread(t->spool, buffer, n, (off_t)position) != (ssize_t)n) {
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
