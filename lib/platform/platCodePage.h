/*
 * platCodePage.h --
 *
 *    Windows code pages: the ANSI code page of the machine (GetACP) and the
 *    two conversions between a code page and UTF-16, MultiByteToWideChar
 *    and WideCharToMultiByte, carried out by ICU.
 *
 *    The ANSI code page is a setting of the layer, not a fact of the host:
 *    PlatCodePage_SetAnsi wins when it was called with a non-zero page,
 *    else the environment variable PELQAR_ANSI_CODEPAGE (a decimal page
 *    number), else 1252. A value naming a page the layer cannot convert is
 *    ignored (1252).
 *
 *    The conversions keep the Windows behaviours callers rely on: a length
 *    of -1 converts up to and including the terminator; a destination size
 *    of 0 asks for the size needed; a destination that is too small fails
 *    with ERROR_INSUFFICIENT_BUFFER (122); bad arguments and unknown code
 *    pages fail with ERROR_INVALID_PARAMETER (87), unsupported flags with
 *    ERROR_INVALID_FLAGS (1004); with MB_ERR_INVALID_CHARS (or
 *    WC_ERR_INVALID_CHARS for UTF-8) invalid input fails with
 *    ERROR_NO_UNICODE_TRANSLATION (1113). WC_NO_BEST_FIT_CHARS turns off
 *    best-fit ("fallback") mappings, so a character the page lacks becomes
 *    the default character and sets *usedDefaultChar. Every failure returns
 *    0 and leaves the error as the thread's last error.
 */
#pragma once

#include <cstdint>

enum : uint32_t {
   PLAT_CP_ACP = 0,        /* the ANSI code page */
   PLAT_CP_UTF7 = 65000,
   PLAT_CP_UTF8 = 65001,
};

enum : uint32_t {
   PLAT_MB_PRECOMPOSED = 0x1,
   PLAT_MB_ERR_INVALID_CHARS = 0x8,
   PLAT_WC_ERR_INVALID_CHARS = 0x80,
   PLAT_WC_NO_BEST_FIT_CHARS = 0x400,
};

/* The machine's ANSI code page (GetACP). */
uint32_t PlatCodePage_GetAnsi(void);

/* Sets the ANSI code page for the whole process; 0 returns to the environment / default. */
void PlatCodePage_SetAnsi(uint32_t codePage);

/* Whether the layer can convert this code page (CP_ACP counts as the ANSI page). */
bool PlatCodePage_IsValid(uint32_t codePage);

/*
 * MultiByteToWideChar: srcLen bytes (-1: through the terminator) of src in
 * codePage into dst of dstLen units. Returns the units written (needed,
 * when dstLen is 0), or 0 on failure.
 */
int PlatCodePage_MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char *src,
                                     int srcLen, char16_t *dst, int dstLen);

/*
 * WideCharToMultiByte: srcLen units (-1: through the terminator) of src
 * into dst of dstLen bytes in codePage. defaultChar (NULL: "?") replaces
 * characters the page lacks and usedDefaultChar (optional) reports whether
 * that happened; both must be NULL for UTF-8 and UTF-7. Returns the bytes
 * written (needed, when dstLen is 0), or 0 on failure.
 */
int PlatCodePage_WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t *src,
                                     int srcLen, char *dst, int dstLen,
                                     const char *defaultChar, bool *usedDefaultChar);
