/*
 * fileIOText.cpp --
 *
 *    Text mode of standard library streams, as the Windows run time keeps
 *    it: a stream in text mode reads each CR LF as LF and writes each LF
 *    as CR LF; a lone CR passes unchanged. This host's run time has no
 *    text mode, so a text stream is a stream of our own (fopencookie) over
 *    the run-time descriptor. The LF to CR LF conversion is also what the
 *    dictionary layer uses to make its file text.
 *
 *    Positions: seeking a text stream moves the descriptor's file pointer
 *    in bytes of the file, as on Windows; a position told in the middle of
 *    converted text is only good for seeking back to the start of a line
 *    or of the file.
 */
#include "file/fileIO.h"
#include "file/fileInt.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <unistd.h>

void
FileIO_AppendCrlfText(std::string *out, const char *text, size_t length)
{
   out->reserve(out->size() + length + length / 16 + 16);
   const char *p = text;
   const char *end = text + length;
   while (p < end) {
      const char *lf = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
      if (lf == nullptr) {
         out->append(p, (size_t)(end - p));
         break;
      }
      out->append(p, (size_t)(lf - p));
      out->append("\r\n", 2);
      p = lf + 1;
   }
}

namespace {

/*
 * One text stream's state: its descriptor (owned) and the raw bytes read
 * ahead of what the stream has taken. A CR is only given out once the
 * byte after it is known, so raw[pos] == '\r' at the end of the buffer
 * waits for the next read.
 */
struct FileIOTextStream {
   int fd;
   char raw[4096];
   size_t pos = 0;
   size_t len = 0;
   bool eof = false;
};

/* Reads more raw bytes after the unread ones; false (errno set) on a read error. */
bool
FileIOTextFill(FileIOTextStream *ts)
{
   memmove(ts->raw, ts->raw + ts->pos, ts->len - ts->pos);
   ts->len -= ts->pos;
   ts->pos = 0;
   for (;;) {
      ssize_t n = read(ts->fd, ts->raw + ts->len, sizeof ts->raw - ts->len);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         return false;
      }
      ts->eof = n == 0;
      ts->len += (size_t)n;
      return true;
   }
}

ssize_t
FileIOTextRead(void *cookie, char *buffer, size_t size)
{
   auto *ts = static_cast<FileIOTextStream *>(cookie);
   size_t out = 0;
   while (out < size) {
      size_t unread = ts->len - ts->pos;
      bool crWaits = unread == 1 && ts->raw[ts->pos] == '\r' && !ts->eof;
      if (unread == 0 || crWaits) {
         if (out > 0 && !crWaits) {
            break;   /* give what there is before blocking again */
         }
         ts->eof = false;
         if (!FileIOTextFill(ts)) {
            return out > 0 ? (ssize_t)out : -1;
         }
         if (ts->len == 0) {
            break;   /* end of file */
         }
         continue;
      }
      char c = ts->raw[ts->pos++];
      if (c == '\r' && ts->pos < ts->len && ts->raw[ts->pos] == '\n') {
         c = '\n';
         ts->pos++;
      }
      buffer[out++] = c;
   }
   return (ssize_t)out;
}

/* Writes all of data; false (errno set) when the descriptor refuses. */
bool
FileIOTextWriteAll(int fd, const char *data, size_t length)
{
   while (length > 0) {
      ssize_t n = write(fd, data, length);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n <= 0) {
         return false;
      }
      data += n;
      length -= (size_t)n;
   }
   return true;
}

ssize_t
FileIOTextWrite(void *cookie, const char *buffer, size_t size)
{
   auto *ts = static_cast<FileIOTextStream *>(cookie);
   std::string text;
   FileIO_AppendCrlfText(&text, buffer, size);
   /* Written bytes follow what was read: the read-ahead is given back first. */
   if (ts->pos < ts->len) {
      if (lseek(ts->fd, -(off_t)(ts->len - ts->pos), SEEK_CUR) < 0) {
         return -1;
      }
   }
   ts->pos = ts->len = 0;
   return FileIOTextWriteAll(ts->fd, text.data(), text.size()) ? (ssize_t)size : -1;
}

int
FileIOTextSeek(void *cookie, off64_t *offset, int whence)
{
   auto *ts = static_cast<FileIOTextStream *>(cookie);
   off64_t target = *offset;
   if (whence == SEEK_CUR) {
      target -= (off64_t)(ts->len - ts->pos);
   }
   off64_t now = lseek64(ts->fd, target, whence);
   if (now < 0) {
      return -1;
   }
   ts->pos = ts->len = 0;
   ts->eof = false;
   *offset = now;
   return 0;
}

int
FileIOTextClose(void *cookie)
{
   auto *ts = static_cast<FileIOTextStream *>(cookie);
   int rc = close(ts->fd);
   delete ts;
   return rc;
}

}  // namespace

FILE *
FileIOOpenTextStream(int crt, const char *mode)
{
   cookie_io_functions_t io = {FileIOTextRead, FileIOTextWrite, FileIOTextSeek,
                               FileIOTextClose};
   auto *ts = new FileIOTextStream;
   ts->fd = crt;
   FILE *stream = fopencookie(ts, mode, io);
   if (stream == nullptr) {
      delete ts;
   }
   return stream;
}
