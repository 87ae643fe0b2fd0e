/*
 * dictll.h --
 *
 *    The line layer of dictionary files: reading and parsing one
 *    name-and-value line and writing one line back.
 *
 *    Line syntax: blanks (space, tab), a name (bytes other than NUL,
 *    blanks, '#' and '='), blanks, '=', blanks, a value, blanks, and an
 *    optional '#' comment. A value is either quoted (any bytes but NUL and
 *    '"' up to the closing '"') or a run of bytes other than NUL, blanks
 *    and '#' (possibly empty). Values are unescaped with '|' followed by
 *    two hex digits; a '|' not followed by two hex digits stays.
 */
#pragma once

#include <cstddef>
#include <cstdio>

#include "misc/byteBuf.h"
#include "misc/streamReadLine.h"

/*
 * Parses the length bytes of line (its line end already removed). For an
 * entry line *name and *value get new strings (the value unescaped) and
 * the result is true; for any other line both are NULL and the result is
 * false.
 */
bool DictLL_ReadLine(const char *line, size_t length, char **name, char **value);

/*
 * Reads the next line of stream (any length, Stream_ReadLine) and parses
 * it with DictLL_ReadLine. Returns STREAM_READLINE_LINE with *name and
 * *value set as DictLL_ReadLine sets them (both NULL for a line that is
 * not an entry); STREAM_READLINE_EOF or STREAM_READLINE_ERROR (errno set)
 * with both NULL.
 */
int DictLL_ReadLineFromFile(FILE *stream, char **name, char **value);

/* Where the parts of an entry line lie in the line, before any copy. */
typedef struct DictLLSpans {
   const char *name;
   size_t nameLength;
   const char *value;   /* the value as written, escapes not yet decoded */
   size_t valueLength;
   bool escaped;        /* the value holds the escape byte '|' */
} DictLLSpans;

/*
 * The parse of DictLL_ReadLine without its copies: true, with the spans
 * filled in, for an entry line; false for any other line.
 */
bool DictLL_ParseLine(const char *line, size_t length, DictLLSpans *spans);

/*
 * Appends one line and its LF to out: with a name, the entry line
 * name = "value" with the value's '|', '"', CR, LF and Ctrl-Z bytes
 * escaped; without one, text verbatim. Allocation failure stops the
 * process.
 */
void DictLL_WriteLine(ByteBuf *out, const char *name, const char *text, size_t length);
