/*
 * streamReadLine.h --
 *
 *    Reading one line of any length from a stdio stream.
 */
#pragma once

#include <cstddef>
#include <cstdio>

/* Results of Stream_ReadLine. */
enum {
   STREAM_READLINE_ERROR = 0,
   STREAM_READLINE_EOF = 1,
   STREAM_READLINE_LINE = 2,
};

/*
 * Reads bytes up to LF, CR or the end of the stream. Neither LF nor CR is
 * stored and either ends the line, so "a\r\nb" reads as "a", "" and "b".
 *
 * Returns STREAM_READLINE_LINE with *line a new NUL-terminated line
 * (free() it) and *length (when not NULL) its length without the NUL;
 * STREAM_READLINE_EOF at the end of the stream with nothing read; or
 * STREAM_READLINE_ERROR with the runtime's errno (platform/crt.h) set:
 * CRT_E2BIG when maxLength is not 0 and the line is longer than
 * maxLength bytes, CRT_ENOMEM when the buffer cannot grow, or the errno of
 * a read error of the stream. *line is NULL unless a line is returned.
 */
int Stream_ReadLine(FILE *stream, char **line, size_t maxLength, size_t *length);
