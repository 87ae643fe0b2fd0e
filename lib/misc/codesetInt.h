/*
 * codesetInt.h --
 *
 *    Declarations shared by the code-set layer's files (codeset.cpp: mode,
 *    ICU conversions, public entry points; codesetNative.cpp: the built-in
 *    converter and its own UTF-8 coder).
 */
#pragma once

#include <cstddef>

#include "misc/byteBuf.h"

/* Whether the process uses the built-in converter (true until CodeSet_Init finds ICU). */
bool CodeSetUsesNative(void);

/* Tests only: switches the process between the two modes. */
void CodeSetSetUseNativeForTest(bool useNative);

/*
 * Tests only: whether ICU mode takes the direct path for strict UTF-8 ->
 * UTF-16LE (true) or the two ICU converters (false).
 */
void CodeSetSetDirectForTest(bool direct);

/* The built-in converter: CodeSet_ConvertToBuffer in built-in mode. */
bool CodeSetConvertNative(const char *codeIn, const char *bufIn, size_t sizeIn,
                          const char *codeOut, int invalidMode, ByteBuf *db);

/*
 * The own coder: strict UTF-8 -> UTF-16LE and UTF-16LE -> UTF-8 appended
 * to db; false (db as it was) on malformed input or when memory runs out.
 */
bool CodeSetUtf8ToUtf16le(const char *bufIn, size_t sizeIn, ByteBuf *db);
bool CodeSetUtf16leToUtf8(const char *bufIn, size_t sizeIn, ByteBuf *db);

/*
 * Decodes one UTF-8 character of at most the len bytes at p. Returns its
 * byte count and the code point in *cp, or 0 when the bytes are malformed
 * (bad lead or trail byte, truncated, overlong).
 */
size_t CodeSetDecodeUtf8(const unsigned char *p, size_t len, unsigned *cp);

/* The mode in which MultiByteToWideChar is called (MB_ERR_INVALID_CHARS or 0); decided once. */
unsigned CodeSetMultiByteFlags(void);

/* Tests only: forgets the decision so that the next call decides again. */
void CodeSetResetMultiByteFlagsForTest(void);
