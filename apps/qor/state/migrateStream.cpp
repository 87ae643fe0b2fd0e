/*
 * migrateStream.cpp --
 *
 *    The checkpoint stream of a migration (see migrate.h): the dumper's
 *    I/O functions over the migration transport, with a 32 KiB buffer.
 *    Reads are served from the buffer at the dumper's position (another
 *    position drops it; a refill takes at most 16 KiB there); writes that
 *    follow the pending data and fit are kept, others flush first, and
 *    writes larger than the buffer go out at once.
 */
#include "qor/state/migrate.h"

#include "qor/state/migrateTransport.h"

#include "checkpointdumper/dumper.h"
#include "log/log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct MigrateStream {
   bool writing;
   uint8_t buffer[MIGRATE_STREAM_BUFFER];
   size_t valid;                /* bytes in the buffer */
   size_t consumed;             /* reading: bytes of it already served */
   uint64_t position;           /* the stream position of the buffer's first byte */
   uint64_t seekTo;             /* the position the dumper asked for last */
};

uint64_t refills;

MigrateStream *
Stream(DumperState *d)
{
   return static_cast<MigrateStream *>(Dumper_GetFile(d));
}

/* Sends data at position in frames of at most 16 KiB; false (recorded) on failure. */
bool
SendChunks(DumperState *d, uint64_t position, const uint8_t *data, size_t length)
{
   if (length == 0) {
      return true;
   }
   int64_t n = MigrateTransport_WriteFrames(MigrateTransport_Get(), position, data, length,
                                            MIGRATE_STREAM_CHUNK);
   if (n != (int64_t)length) {
      if (n < 0) {
         Log_Warning("MIGRATE: the stream write failed: %s\n", strerror((int)-n));
      } else {
         Log_Warning("MIGRATE: a short stream write: %lld of %zu bytes: %s\n", (long long)n,
                     length, strerror(errno));
      }
      Dumper_SetError(d, n < 0 ? (int)-n : EIO);
      return false;
   }
   return true;
}

bool
Flush(DumperState *d, MigrateStream *s)
{
   bool ok = s->valid == 0 || SendChunks(d, s->position, s->buffer, s->valid);
   s->position += s->valid;
   s->valid = 0;
   return ok;
}

int64_t
StreamRead(DumperState *d, void *out, size_t count)
{
   MigrateStream *s = Stream(d);
   uint64_t at = Dumper_GetPosition(d);
   uint8_t *dst = static_cast<uint8_t *>(out);
   size_t done = 0;
   while (done < count) {
      uint64_t want = at + done;
      if (want < s->position || want >= s->position + s->valid) {
         /* Not in the buffer: drop it and refill at the position asked for. */
         int64_t n = MigrateTransport_Read(MigrateTransport_Get(), want, s->buffer,
                                           MIGRATE_STREAM_CHUNK);
         if (n <= 0) {
            Log_Warning("MIGRATE: the stream read at %llu failed: %s\n",
                        (unsigned long long)want, n < 0 ? strerror((int)-n) : "end of stream");
            Dumper_SetError(d, n < 0 ? (int)-n : EIO);
            return -1;
         }
         if (n < MIGRATE_STREAM_CHUNK) {
            Log_Message("MIGRATE: a short refill of %lld bytes at %llu.\n", (long long)n,
                        (unsigned long long)want);
         }
         refills++;
         s->position = want;
         s->valid = (size_t)n;
         s->consumed = 0;
      }
      size_t offset = (size_t)(want - s->position);
      size_t n = std::min(count - done, s->valid - offset);
      memcpy(dst + done, s->buffer + offset, n);
      s->consumed = offset + n;
      done += n;
   }
   return (int64_t)count;
}

int64_t
StreamWrite(DumperState *d, const void *data, size_t count)
{
   MigrateStream *s = Stream(d);
   if (!s->writing) {
      return (int64_t)count;   /* a reading stream drops writes */
   }
   uint64_t at = Dumper_GetPosition(d);
   if (s->valid > 0 && (at != s->position + s->valid || s->valid + count > sizeof s->buffer)) {
      if (!Flush(d, s)) {
         return -1;
      }
   }
   if (count > sizeof s->buffer) {
      s->position = at + count;
      return SendChunks(d, at, static_cast<const uint8_t *>(data), count) ? (int64_t)count : -1;
   }
   if (s->valid == 0) {
      s->position = at;
   }
   memcpy(s->buffer + s->valid, data, count);
   s->valid += count;
   return (int64_t)count;
}

void
StreamSeek(DumperState *d, uint64_t offset)
{
   Stream(d)->seekTo = offset;
}

bool
StreamTruncate(DumperState *d, uint64_t size)
{
   (void)d;
   (void)size;
   return true;
}

bool
StreamClose(DumperState *d)
{
   MigrateStream *s = Stream(d);
   bool ok = !s->writing || Flush(d, s);
   if (!ok) {
      Migrate_Fail(MIGRATE_FAIL_TRANSPORT, EIO, "the checkpoint stream could not be closed");
   }
   delete s;
   return ok;
}

const char *
StreamErrorText(int code)
{
   (void)code;
   return MigrateTransport_ErrorText();
}

}  // namespace

uint64_t
Migrate_StreamRefillCount(void)
{
   return refills;
}

void *
Migrate_OpenStream(DumperState *dumper, const char *path, bool create, int access,
                   void *userData)
{
   (void)path;
   (void)access;
   if (Migrate_GetId() == 0) {
      Log_Warning("MIGRATE: no migration stream to open.\n");
      return nullptr;
   }
   auto *s = new (std::nothrow) MigrateStream();
   if (s == nullptr) {
      Log_Warning("MIGRATE: no memory for the stream.\n");
      Migrate_Fail(MIGRATE_FAIL_MEMORY, ENOMEM, "no memory for the checkpoint stream");
      return nullptr;
   }
   s->writing = create || userData != nullptr;
   Log_Message("MIGRATE: the checkpoint stream %s.\n", s->writing ? "to" : "from");
   Dumper_SetIOFuncs(dumper, StreamClose, StreamRead, StreamWrite, StreamSeek, StreamTruncate,
                     StreamErrorText);
   return s;
}
