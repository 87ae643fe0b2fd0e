/*
 * streamReadLine.cpp --
 *
 *    Stream_ReadLine: bytes go into a ByteBuf that grows as the line does,
 *    so no line is too long for it; the only limit is the caller's
 *    maximum, checked before every byte is taken from the stream.
 */
#include "misc/streamReadLine.h"

#include <cerrno>

#include "misc/byteBuf.h"
#include "platform/crt.h"

int
Stream_ReadLine(FILE *stream, char **line, size_t maxLength, size_t *length)
{
   ByteBuf buf;
   bool gotAny = false;
   int result = STREAM_READLINE_ERROR;

   ByteBuf_Init(&buf);
   *line = nullptr;
   if (length != nullptr) {
      *length = 0;
   }

   flockfile(stream);
   for (;;) {
      if (maxLength != 0 && buf.size > maxLength) {
         PlatCrt_SetErrno(CRT_E2BIG);
         goto done;
      }
      errno = 0;
      int c = getc_unlocked(stream);
      if (c == EOF) {
         if (ferror_unlocked(stream)) {
            PlatCrt_SetErrno(PlatCrt_ErrnoFromPosix(errno != 0 ? errno : EIO));
            goto done;
         }
         if (!gotAny) {
            result = STREAM_READLINE_EOF;
            goto done;
         }
         break;
      }
      gotAny = true;
      if (c == '\n' || c == '\r') {
         break;
      }
      /* Keep a byte free for the NUL. */
      if (buf.size + 1 >= buf.capacity) {
         if (buf.capacity == UINT32_MAX || !ByteBuf_Grow(&buf, buf.size + 2)) {
            PlatCrt_SetErrno(CRT_ENOMEM);
            goto done;
         }
      }
      buf.storage[buf.size++] = static_cast<char>(c);
   }

   if (buf.storage == nullptr && !ByteBuf_Grow(&buf, 1)) {
      PlatCrt_SetErrno(CRT_ENOMEM);
      goto done;
   }
   buf.storage[buf.size] = '\0';
   if (length != nullptr) {
      *length = buf.size;
   }
   *line = static_cast<char *>(ByteBuf_Detach(&buf));
   result = STREAM_READLINE_LINE;

done:
   funlockfile(stream);
   ByteBuf_Destroy(&buf);
   return result;
}
