/*
 * platCodePageComposite.h --
 *
 *    WideCharToMultiByte with WC_COMPOSITECHECK: a base character followed
 *    by combining characters is first turned into its precomposed form
 *    (Unicode composition, as NFC does it) so that a code page that has
 *    the precomposed character receives it instead of the default
 *    character.
 */
#pragma once

#include <cstdint>

enum : uint32_t {
   PLAT_WC_COMPOSITECHECK = 0x200,
};

/*
 * WideCharToMultiByte(codePage, WC_COMPOSITECHECK, ...): srcLen units
 * (-1: through the terminator) of src into dst of dstLen bytes. Returns
 * the bytes written (needed, when dstLen is 0), or 0 with the last error
 * on failure (87 for UTF-8 and UTF-7, which take no such flag, and for bad
 * arguments).
 */
int PlatCodePage_WideCharToMultiByteComposite(uint32_t codePage, const char16_t *src, int srcLen,
                                              char *dst, int dstLen);
