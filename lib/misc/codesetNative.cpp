/*
 * codesetNative.cpp --
 *
 *    The built-in converter of the code-set layer, used while ICU is not
 *    set up: its own strict UTF-8 <-> UTF-16 coder, the ASCII and Latin-1
 *    rules, and the platform's code-page calls for the current code page.
 *    It knows UTF-8, UTF-16LE, UTF-16BE, US-ASCII, ISO-8859-1 and the
 *    current code page; every other pair fails.
 */
#include "misc/codeset.h"
#include "misc/codesetInt.h"
#include "platform/platCodePage.h"
#include "platform/platError.h"
#include "platform/platWinVersion.h"
#include "unicode/unicode.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The converter knows encodings only by these kinds. CodeSetConvertNative classifies both names
// and picks the route from the pair, so different names that classify alike count as the same
// encoding. Other stands for every name the converter cannot handle.
enum class NativeKind { Utf8, Utf16le, Utf16be, Ascii, Latin1, Current, Other };

// The named encodings are tested before the default one, so when the process's default encoding is
// itself UTF-8, its name gives Utf8 and takes the layer's own coder, not the code-page calls
// behind Current.
NativeKind
CodeSetClassify(const char *name)
{
   StringEncoding e = Unicode_EncodingNameToEnum(name);
   switch (e) {
   case STRING_ENCODING_UTF8: return NativeKind::Utf8;
   case STRING_ENCODING_UTF16_LE: return NativeKind::Utf16le;
   case STRING_ENCODING_UTF16_BE: return NativeKind::Utf16be;
   case STRING_ENCODING_US_ASCII: return NativeKind::Ascii;
   case STRING_ENCODING_ISO_8859_1: return NativeKind::Latin1;
   default: break;
   }
   // Without the UNKNOWN test, an unrecognised name would pass for the current code page whenever
   // the default encoding was unknown as well.
   if (e != STRING_ENCODING_UNKNOWN && e == Unicode_GetDefaultEncoding()) {
      return NativeKind::Current;
   }
   return NativeKind::Other;
}

/* Makes sure at least extra bytes are free after db->size. */
bool
CodeSetReserve(ByteBuf *db, size_t extra)
{
   // The test comes before the addition because the sum is 32 bits wide: with size 10 and extra
   // 4294967288, the sum would wrap to 2 and the buffer would look large enough.
   if (extra > UINT32_MAX - db->size) {
      return false;
   }
   uint32_t need = db->size + (uint32_t)extra;
   return need <= db->capacity || ByteBuf_Grow(db, need);
}

/* Doubles the buffer (at least by one byte) after a too-small answer. */
bool
CodeSetGrowAfterShortBuffer(ByteBuf *db)
{
   if (db->capacity > UINT32_MAX / 2) {
      return false;
   }
   // Doubling a capacity of 0 gives 0, which would make the caller retry for ever with the same
   // room; the other branch then asks for size + 2.
   return ByteBuf_Grow(db, db->capacity * 2 > db->size ? db->capacity * 2 : db->size + 2);
}

/* The UTF-16 units of a little-endian byte buffer (an odd last byte is dropped). */
std::vector<char16_t>
CodeSetUnitsLe(const char *bufIn, size_t sizeIn, bool swap)
{
   std::vector<char16_t> units(sizeIn / 2);
   const unsigned char *p = reinterpret_cast<const unsigned char *>(bufIn);
   for (size_t i = 0; i < units.size(); i++) {
      unsigned lo = p[2 * i], hi = p[2 * i + 1];
      // The names lo and hi fit little-endian input. Bytes 41 00 without swap give 0x0041;
      // big-endian bytes 00 41 with swap give 0x0041 too, since the first byte then becomes the
      // high one.
      units[i] = swap ? (char16_t)((lo << 8) | hi) : (char16_t)((hi << 8) | lo);
   }
   return units;
}

/* The same bytes with the two bytes of each unit swapped (an odd last byte kept). */
std::vector<char>
CodeSetSwapped(const char *bufIn, size_t sizeIn)
{
   std::vector<char> out(bufIn, bufIn + sizeIn);
   // The bound i + 1 < sizeIn leaves an odd last byte in place, so the length stays odd and
   // CodeSetUtf16leToUtf8 still refuses the buffer.
   for (size_t i = 0; i + 1 < sizeIn; i += 2) {
      std::swap(out[i], out[i + 1]);
   }
   return out;
}

/*
 * UTF-16 units -> current code page through WideCharToMultiByte, without
 * best-fit characters and failing when the default character was needed
 * (except for the UTF-8 and UTF-7 pages, which take neither).
 */
bool
CodeSetWideToCurrent(const char16_t *units, size_t count, ByteBuf *db)
{
   // WideCharToMultiByte answers 0 for a count of 0, which the loop below would take for a
   // failure.
   if (count == 0) {
      return true;
   }
   if (count > INT_MAX) {
      return false;
   }
   uint32_t acp = PlatCodePage_GetAnsi();
   bool unicodePage = acp == PLAT_CP_UTF8 || acp == PLAT_CP_UTF7;
   uint32_t flags = unicodePage ? 0u : (uint32_t)PLAT_WC_NO_BEST_FIT_CHARS;
   uint32_t oldSize = db->size;
   // At least one byte must be free: with an output size of 0, WideCharToMultiByte only reports
   // the size it needs and writes nothing, and that count would be added to db->size.
   if (!CodeSetReserve(db, 1)) {
      return false;
   }
   for (;;) {
      bool usedDefault = false;
      uint32_t room = db->capacity - db->size;
      // The call converts the whole input or fails, so each retry starts again at the same
      // db->size with a larger buffer. The UTF-8 and UTF-7 pages must get no used-default pointer,
      // because the call refuses one for them.
      int n = PlatCodePage_WideCharToMultiByte(PLAT_CP_ACP, flags, units, (int)count,
                                               db->storage + db->size,
                                               room > INT_MAX ? INT_MAX : (int)room, nullptr,
                                               unicodePage ? nullptr : &usedDefault);
      if (n == 0) {
         if (PlatError_GetLast() == ERROR_INSUFFICIENT_BUFFER && CodeSetGrowAfterShortBuffer(db)) {
            continue;
         }
         db->size = oldSize;
         return false;
      }
      // A character that the code page lacks was replaced by the default character. The bytes are
      // already in the buffer, but db->size has not moved past them, so failing here drops them.
      if (usedDefault) {
         db->size = oldSize;
         return false;
      }
      db->size += (uint32_t)n;
      return true;
   }
}

/*
 * Current code page -> UTF-16LE bytes through MultiByteToWideChar. Where
 * the system lacks MB_ERR_INVALID_CHARS the result is converted back and
 * must give the same number of bytes.
 */
bool
CodeSetCurrentToWide(const char *bufIn, size_t sizeIn, ByteBuf *db)
{
   // Callers must not pass empty input: MultiByteToWideChar answers 0 for it, which is read below
   // as a failure. CodeSet_ConvertToBuffer and CodeSet_Validate both return before they get here
   // with size 0.
   if (sizeIn > INT_MAX) {
      return false;
   }
   uint32_t flags = CodeSetMultiByteFlags();
   uint32_t oldSize = db->size;
   if (!CodeSetReserve(db, 2)) {
      return false;
   }
   int n;
   for (;;) {
      // Room is counted in UTF-16 units, not bytes: 5 free bytes hold 2 units. It must not be 0,
      // which would turn the call into a query for the size.
      uint32_t room = (db->capacity - db->size) / 2;
      if (room == 0) {
         if (!CodeSetGrowAfterShortBuffer(db)) {
            return false;
         }
         continue;
      }
      n = PlatCodePage_MultiByteToWideChar(PLAT_CP_ACP, flags, bufIn, (int)sizeIn,
                                           reinterpret_cast<char16_t *>(db->storage + db->size),
                                           room > INT_MAX ? INT_MAX : (int)room);
      if (n == 0) {
         if (PlatError_GetLast() == ERROR_INSUFFICIENT_BUFFER && CodeSetGrowAfterShortBuffer(db)) {
            continue;
         }
         db->size = oldSize;
         return false;
      }
      break;
   }
   // Without the flag the system may quietly replace or drop bad bytes, so the length of the way
   // back serves as the check. It reads the units at db->storage + db->size, so db->size may only
   // advance after it.
   if (flags == 0) {
      int back = PlatCodePage_WideCharToMultiByte(
         PLAT_CP_ACP, 0, reinterpret_cast<const char16_t *>(db->storage + db->size), n, nullptr,
         0, nullptr, nullptr);
      if (back != (int)sizeIn) {
         db->size = oldSize;
         return false;
      }
   }
   db->size += (uint32_t)n * 2;
   return true;
}

// Reserving sizeIn bytes is enough, since each byte written uses up at least one input byte. On
// failure only db->size is put back; the storage may have grown.
bool
CodeSetUtf8ToAscii(const char *bufIn, size_t sizeIn, int invalidMode, ByteBuf *db)
{
   uint32_t oldSize = db->size;
   if (!CodeSetReserve(db, sizeIn)) {
      return false;
   }
   const unsigned char *p = reinterpret_cast<const unsigned char *>(bufIn);
   for (size_t i = 0; i < sizeIn;) {
      if (p[i] < 0x80) {
         db->storage[db->size++] = (char)p[i++];
         continue;
      }
      if (invalidMode == CODESET_INVALID_STOP) {
         db->size = oldSize;
         return false;
      }
      if (invalidMode == CODESET_INVALID_SUBSTITUTE) {
         db->storage[db->size++] = 0x1A;
      }
      /* The whole sequence goes: its lead byte and the continuation bytes after it. */
      i++;
      // A character gives one substitute, not one for each of its bytes: C3 A9 becomes a single
      // 0x1A. The bytes are grouped by their top bits alone, without checking that the sequence is
      // well formed.
      while (i < sizeIn && (p[i] & 0xC0) == 0x80) {
         i++;
      }
   }
   return true;
}

// Three bytes are reserved for each input byte because a substituted byte becomes EF BF BD, the
// UTF-8 form of U+FFFD. In skip mode a byte of 0x80 or more writes nothing.
bool
CodeSetAsciiToUtf8(const char *bufIn, size_t sizeIn, int invalidMode, ByteBuf *db)
{
   uint32_t oldSize = db->size;
   if (sizeIn > UINT32_MAX / 3 || !CodeSetReserve(db, sizeIn * 3)) {
      return false;
   }
   const unsigned char *p = reinterpret_cast<const unsigned char *>(bufIn);
   for (size_t i = 0; i < sizeIn; i++) {
      if (p[i] < 0x80) {
         db->storage[db->size++] = (char)p[i];
      } else if (invalidMode == CODESET_INVALID_STOP) {
         db->size = oldSize;
         return false;
      } else if (invalidMode == CODESET_INVALID_SUBSTITUTE) {
         memcpy(db->storage + db->size, "\xEF\xBF\xBD", 3);
         db->size += 3;
      }
   }
   return true;
}

/* Each byte of 0x80 or more becomes the two-byte form of U+0080-U+00FF. */
bool
CodeSetLatin1ToUtf8(const char *bufIn, size_t sizeIn, ByteBuf *db)
{
   if (sizeIn > UINT32_MAX / 2 || !CodeSetReserve(db, sizeIn * 2)) {
      return false;
   }
   const unsigned char *p = reinterpret_cast<const unsigned char *>(bufIn);
   for (size_t i = 0; i < sizeIn; i++) {
      if (p[i] < 0x80) {
         db->storage[db->size++] = (char)p[i];
      } else {
         // The top two bits go into the lead byte and the low six into the trail byte: E9 gives C3
         // A9.
         db->storage[db->size++] = (char)(0xC0 | (p[i] >> 6));
         db->storage[db->size++] = (char)(0x80 | (p[i] & 0x3F));
      }
   }
   return true;
}

/* Checks input whose source and target are the same encoding. */
bool
CodeSetValidateSame(NativeKind kind, const char *bufIn, size_t sizeIn)
{
   // Validity is tested by converting to another encoding in a scratch buffer; only the verdict is
   // kept, and the caller then copies the original bytes.
   ByteBuf tmp;
   ByteBuf_Init(&tmp);
   bool ok = false;
   switch (kind) {
   case NativeKind::Utf8: ok = CodeSetUtf8ToUtf16le(bufIn, sizeIn, &tmp); break;
   case NativeKind::Utf16le: ok = CodeSetUtf16leToUtf8(bufIn, sizeIn, &tmp); break;
   case NativeKind::Utf16be: {
      std::vector<char> swapped = CodeSetSwapped(bufIn, sizeIn);
      ok = CodeSetUtf16leToUtf8(swapped.data(), swapped.size(), &tmp);
      break;
   }
   case NativeKind::Ascii:
      ok = CodeSetAsciiToUtf8(bufIn, sizeIn, CODESET_INVALID_STOP, &tmp);
      break;
   case NativeKind::Current: ok = CodeSetCurrentToWide(bufIn, sizeIn, &tmp); break;
   // Every byte value is a Latin-1 character, so there is nothing to check.
   case NativeKind::Latin1: ok = true; break;
   case NativeKind::Other: ok = false; break;
   }
   ByteBuf_Destroy(&tmp);
   return ok;
}

} // namespace

// Surrogates (ED A0 80 gives 0xD800) and values above 0x10FFFF (F4 90 80 80 gives 0x110000) are
// decoded and returned like others; callers that need scalar values must test for them. *cp is
// written only on success.
size_t
CodeSetDecodeUtf8(const unsigned char *p, size_t len, unsigned *cp)
{
   if (len == 0) {
      return 0;
   }
   unsigned b = p[0];
   if (b < 0x80) {
      *cp = b;
      return 1;
   }
   size_t n;
   // C0 and C1 could only start overlong forms of ASCII, and F5 and above only values past
   // 0x10FFFF, so neither is accepted as a lead byte.
   if (b >= 0xC2 && b <= 0xDF) {
      n = 2;
   } else if (b >= 0xE0 && b <= 0xEF) {
      n = 3;
   } else if (b >= 0xF0 && b <= 0xF4) {
      n = 4;
   } else {
      return 0;
   }
   if (n > len) {
      return 0;
   }
   // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
   // for four.
   unsigned value = b & (0x7Fu >> n);
   for (size_t i = 1; i < n; i++) {
      if ((p[i] & 0xC0) != 0x80) {
         return 0;
      }
      value = (value << 6) | (p[i] & 0x3Fu);
   }
   // The limit is 0x800 for three bytes and 0x10000 for four, the smallest values that need that
   // length. For two bytes the lead range from C2 already rules out overlong forms, so the lower
   // limit of 0x40 never decides.
   if (value < (1u << (5 * n - 4))) {
      return 0;
   }
   *cp = value;
   return n;
}

namespace {

/* Stores a UTF-16 unit little-endian at o; returns the position after it. */
inline unsigned char *
CodeSetPutUnit(unsigned char *o, unsigned unit)
{
   o[0] = (unsigned char)unit;
   o[1] = (unsigned char)(unit >> 8);
   return o + 2;
}

/* Spreads four bytes to the low bytes of four 16-bit lanes. */
inline uint64_t
CodeSetWiden4(uint64_t four)
{
   // Traced with "ABCD", loaded as 0x44434241: the first step gives 0x0000444300004241, the second
   // 0x0044004300420041, which is stored as 41 00 42 00 43 00 44 00.
   four = (four | (four << 16)) & 0x0000FFFF0000FFFFull;
   return (four | (four << 8)) & 0x00FF00FF00FF00FFull;
}

}  // namespace

// No input byte yields more than two output bytes (four-byte characters give four), so the single
// reservation covers the loop and o needs no bounds checks. db->size is set only at the end, which
// keeps a refused input out of the result.
bool
CodeSetUtf8ToUtf16le(const char *bufIn, size_t sizeIn, ByteBuf *db)
{
   uint32_t oldSize = db->size;
   /* Room for the terminators callers add, too. */
   if (sizeIn > UINT32_MAX / 2 - 2 || !CodeSetReserve(db, sizeIn * 2 + 4)) {
      return false;
   }
   const unsigned char *p = reinterpret_cast<const unsigned char *>(bufIn);
   const unsigned char *end = p + sizeIn;
   unsigned char *o = reinterpret_cast<unsigned char *>(db->storage) + db->size;
   while (p < end) {
      unsigned cp;
      /* Runs of ASCII, eight bytes at a time (this host is little-endian). */
      while (end - p >= 8) {
         uint64_t eight;
         memcpy(&eight, p, 8);
         // One byte with its top bit set sends the whole block to the code below, which handles
         // one character and then lets the outer loop try eight bytes again.
         if ((eight & 0x8080808080808080ull) != 0) {
            break;
         }
         uint64_t lo = CodeSetWiden4(eight & 0xFFFFFFFFu), hi = CodeSetWiden4(eight >> 32);
         memcpy(o, &lo, 8);
         memcpy(o + 8, &hi, 8);
         o += 16;
         p += 8;
      }
      // The run above may have used up the input exactly; reading p[0] would then go past its end.
      if (p == end) {
         break;
      }
      unsigned b = p[0];
      if (b < 0x80) {
         o = CodeSetPutUnit(o, b);
         p++;
         continue;
      }
      /* Two- and three-byte forms inline; everything else through the decoder. */
      if (b >= 0xC2 && b <= 0xDF && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
         o = CodeSetPutUnit(o, ((b & 0x1Fu) << 6) | (p[1] & 0x3Fu));
         p += 2;
         continue;
      }
      if (b >= 0xE0 && b <= 0xEF && end - p >= 3 && (p[1] & 0xC0) == 0x80 &&
          (p[2] & 0xC0) == 0x80) {
         cp = ((b & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
         // Refuses overlong forms such as E0 80 80 and encoded surrogates such as ED A0 80, which
         // the bit tests above let through.
         if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) {
            db->size = oldSize;
            return false;
         }
         o = CodeSetPutUnit(o, cp);
         p += 3;
         continue;
      }
      size_t n = CodeSetDecodeUtf8(p, (size_t)(end - p), &cp);
      // n is tested first because cp is not set when the decoder returns 0. Truncated or badly
      // continued two- and three-byte forms also arrive here and are refused.
      if (n == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
         db->size = oldSize;
         return false;
      }
      p += n;
      if (cp >= 0x10000) {
         // U+1F600 gives v = 0xF600, so the units are 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 =
         // 0xDE00.
         unsigned v = cp - 0x10000;
         o = CodeSetPutUnit(o, 0xD800 + (v >> 10));
         o = CodeSetPutUnit(o, 0xDC00 + (v & 0x3FF));
      } else {
         o = CodeSetPutUnit(o, cp);
      }
   }
   db->size = (uint32_t)(o - reinterpret_cast<unsigned char *>(db->storage));
   return true;
}

bool
CodeSetUtf16leToUtf8(const char *bufIn, size_t sizeIn, ByteBuf *db)
{
   if (sizeIn % 2 != 0) {
      return false;
   }
   uint32_t oldSize = db->size;
   /* At most 3 bytes per unit (a pair of units gives 4). */
   if (sizeIn > UINT32_MAX / 2 || !CodeSetReserve(db, sizeIn / 2 * 3)) {
      return false;
   }
   const unsigned char *p = reinterpret_cast<const unsigned char *>(bufIn);
   unsigned char *out = reinterpret_cast<unsigned char *>(db->storage);
   uint32_t size = db->size;
   size_t count = sizeIn / 2;
   for (size_t i = 0; i < count; i++) {
      unsigned cp = p[2 * i] | (p[2 * i + 1] << 8);
      if (cp >= 0xD800 && cp <= 0xDFFF) {
         // A low surrogate with no high one before it, or a high surrogate as the last unit, is
         // malformed. The second test also keeps the read of the next unit inside the input.
         if (cp >= 0xDC00 || i + 1 >= count) {
            db->size = oldSize;
            return false;
         }
         unsigned lo = p[2 * i + 2] | (p[2 * i + 3] << 8);
         if (lo < 0xDC00 || lo > 0xDFFF) {
            db->size = oldSize;
            return false;
         }
         // Units D83D DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra i++ then steps over
         // the low surrogate.
         cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
         i++;
      }
      if (cp < 0x80) {
         out[size++] = (unsigned char)cp;
      } else if (cp < 0x800) {
         out[size++] = (unsigned char)(0xC0 | (cp >> 6));
         out[size++] = (unsigned char)(0x80 | (cp & 0x3F));
      } else if (cp < 0x10000) {
         // U+20AC, for example, is written as E2 82 AC.
         out[size++] = (unsigned char)(0xE0 | (cp >> 12));
         out[size++] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
         out[size++] = (unsigned char)(0x80 | (cp & 0x3F));
      } else {
         out[size++] = (unsigned char)(0xF0 | (cp >> 18));
         out[size++] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
         out[size++] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
         out[size++] = (unsigned char)(0x80 | (cp & 0x3F));
      }
   }
   db->size = size;
   return true;
}

// -1 means not decided yet; 0 is a real answer, the one that makes CodeSetCurrentToWide check its
// result by converting back.
static std::atomic<int> codeSetMultiByteFlags{-1};

unsigned
CodeSetMultiByteFlags(void)
{
   // Threads that get here together each work out the flag and store the same value, so no lock is
   // needed.
   int flags = codeSetMultiByteFlags.load();
   if (flags < 0) {
      PlatWinVersion v;
      PlatWinVersion_Get(&v);
      // The flag needs version 5.0 with service pack 4, or anything later: 5.1 without a service
      // pack has it, 5.0 with service pack 3 does not. When the version is not available the
      // answer is 0, which selects the check by converting back.
      bool hasFlag = v.available &&
                     (v.major > 5 || (v.major == 5 && v.minor > 0) ||
                      (v.major == 5 && v.minor == 0 && v.servicePackMajor >= 4));
      flags = hasFlag ? (int)PLAT_MB_ERR_INVALID_CHARS : 0;
      codeSetMultiByteFlags.store(flags);
   }
   return (unsigned)flags;
}

void
CodeSetResetMultiByteFlagsForTest(void)
{
   codeSetMultiByteFlags.store(-1);
}

// invalidMode only reaches the two ASCII routes; on the others, input that cannot be converted
// fails the call in any mode. Pairs without a route return false with db untouched.
bool
CodeSetConvertNative(const char *codeIn, const char *bufIn, size_t sizeIn,
                     const char *codeOut, int invalidMode, ByteBuf *db)
{
   NativeKind from = CodeSetClassify(codeIn);
   NativeKind to = CodeSetClassify(codeOut);

   // Equal kinds still validate, so UTF-8 to UTF-8 refuses malformed text instead of copying it.
   // Two unknown names are both Other and must fail, even when they are the same name.
   if (from == to) {
      if (from == NativeKind::Other || !CodeSetValidateSame(from, bufIn, sizeIn) ||
          sizeIn > UINT32_MAX) {
         return false;
      }
      return ByteBuf_Append(db, bufIn, (uint32_t)sizeIn);
   }

   switch (from) {
   case NativeKind::Utf8:
      if (to == NativeKind::Utf16le) {
         return CodeSetUtf8ToUtf16le(bufIn, sizeIn, db);
      }
      if (to == NativeKind::Ascii) {
         return CodeSetUtf8ToAscii(bufIn, sizeIn, invalidMode, db);
      }
      if (to == NativeKind::Current) {
         // UTF-16 is the go-between here, since the code-page calls convert only to and from it.
         // It sits in its own buffer, so db receives nothing but the final bytes.
         ByteBuf wide;
         ByteBuf_Init(&wide);
         bool ok = CodeSetUtf8ToUtf16le(bufIn, sizeIn, &wide);
         if (ok) {
            std::vector<char16_t> units = CodeSetUnitsLe(wide.storage, wide.size, false);
            ok = CodeSetWideToCurrent(units.data(), units.size(), db);
         }
         ByteBuf_Destroy(&wide);
         return ok;
      }
      return false;
   case NativeKind::Utf16le:
   case NativeKind::Utf16be: {
      bool swap = from == NativeKind::Utf16be;
      if (to == NativeKind::Current) {
         std::vector<char16_t> units = CodeSetUnitsLe(bufIn, sizeIn, swap);
         return CodeSetWideToCurrent(units.data(), units.size(), db);
      }
      if (to == NativeKind::Utf8) {
         if (!swap) {
            return CodeSetUtf16leToUtf8(bufIn, sizeIn, db);
         }
         std::vector<char> le = CodeSetSwapped(bufIn, sizeIn);
         return CodeSetUtf16leToUtf8(le.data(), le.size(), db);
      }
      return false;
   }
   case NativeKind::Ascii:
      return to == NativeKind::Utf8 && CodeSetAsciiToUtf8(bufIn, sizeIn, invalidMode, db);
   case NativeKind::Latin1:
      return to == NativeKind::Utf8 && CodeSetLatin1ToUtf8(bufIn, sizeIn, db);
   case NativeKind::Current:
      if (to == NativeKind::Utf16le) {
         return CodeSetCurrentToWide(bufIn, sizeIn, db);
      }
      if (to == NativeKind::Utf8) {
         ByteBuf wide;
         ByteBuf_Init(&wide);
         // db is touched only by the second step, which runs once the whole input has decoded;
         // wide is destroyed on both outcomes.
         bool ok = CodeSetCurrentToWide(bufIn, sizeIn, &wide) &&
                   CodeSetUtf16leToUtf8(wide.storage, wide.size, db);
         ByteBuf_Destroy(&wide);
         return ok;
      }
      return false;
   case NativeKind::Other:
      return false;
   }
   return false;
}
