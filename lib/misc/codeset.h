/*
 * codeset.h --
 *
 *    Code-set conversion between UTF-8, the text of the whole code base,
 *    and the encodings that files, the registry, system calls and peers
 *    use. Code sets are named by their ICU or IANA names ("UTF-8",
 *    "UTF-16LE", "windows-1252", ...).
 *
 *    The layer works in one mode for the whole process:
 *
 *       built-in (at load) --CodeSet_Init finds the ICU data--> ICU
 *
 *    In ICU mode any code set ICU knows converts; in built-in mode only
 *    UTF-8, UTF-16LE, UTF-16BE, US-ASCII, ISO-8859-1 and the current code
 *    page do, through the layer's own UTF-8 coder and the platform's
 *    code-page calls. The mode never changes after CodeSet_Init.
 *
 *    Results are ByteBuf contents or new strings (free with free()) ended
 *    by NUL bytes. Conversions report false and leave the output as it was;
 *    wrong arguments (an unknown invalid-input mode, a negative length)
 *    panic. All conversions are re-entrant.
 */
#pragma once

#include <cstddef>

#include "misc/byteBuf.h"

/* What a conversion does with input it cannot convert. */
enum {
   CODESET_INVALID_STOP = 0,       /* fail the conversion */
   CODESET_INVALID_SUBSTITUTE = 1, /* write the converter's substitution character */
   CODESET_INVALID_SKIP = 2,       /* drop the input */
};

/* The ICU data file the layer looks for. */
#define CODESET_ICU_DATA_FILE "icudt38l.dat"

/*
 * Chooses the mode (once, early): ICU when the data file is found in
 * icuDataDir, or beside the executable when icuDataDir is NULL; the
 * built-in converter otherwise ("CodeSet_Init: no ICU\n" goes to the
 * debugger output). Always returns true.
 */
bool CodeSet_Init(const char *icuDataDir);

/*
 * Converts sizeIn bytes of bufIn from codeIn to codeOut, appending to db,
 * which the caller passes empty (db->size = bytes written). Size 0 or no
 * bytes: true with nothing written.
 */
bool CodeSet_ConvertToBuffer(const char *codeIn, const char *bufIn, size_t sizeIn,
                             const char *codeOut, int invalidMode, ByteBuf *db);

/*
 * The same into a new string followed by four NUL bytes; *sizeOut
 * (optional) excludes them. On failure nothing is returned.
 */
bool CodeSet_Convert(const char *codeIn, const char *bufIn, size_t sizeIn, const char *codeOut,
                     int invalidMode, char **bufOut, size_t *sizeOut);

/*
 * Strict (stop-mode) conversions from UTF-8 to the current code page, from
 * UTF-8 to UTF-16LE and from UTF-16LE to UTF-8. The new string is ended by
 * four NUL bytes in ICU mode and by two in built-in mode.
 */
bool CodeSet_ConvertUtf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut,
                                  size_t *sizeOut);
bool CodeSet_ConvertUtf8ToUtf16(const char *bufIn, size_t sizeIn, char **bufOut,
                                size_t *sizeOut);
bool CodeSet_ConvertUtf16ToUtf8(const char *bufIn, size_t sizeIn, char **bufOut,
                                size_t *sizeOut);

/*
 * From the current code page (CodeSet_GetCurrentName) to UTF-8, strictly:
 * a new NUL-terminated string, *sizeOut (optional) its length; false when
 * a byte has no character in that code page.
 */
bool CodeSet_CurrentToUtf8Alloc(const char *bufIn, size_t sizeIn, char **bufOut,
                                size_t *sizeOut);

/* Whether size bytes of buf are valid text in code. Size 0 is valid. */
bool CodeSet_Validate(const char *buf, size_t size, const char *code);

/* The current code page name, "windows-<ANSI code page>", fixed on first use. */
const char *CodeSet_GetCurrentName(void);
