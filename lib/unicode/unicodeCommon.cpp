/*
 * unicodeCommon.cpp --
 *
 *    Conversions between Unicode strings and foreign buffers (through the
 *    code-set layer), buffer validation and escaping, string lists, and
 *    the one-time set-up of the layer (Unicode_InitEx).
 *
 *    Buffers from outside that cannot be converted at all make
 *    Unicode_AllocWithLength (and so Unicode_AllocWithUTF16 and
 *    Unicode_AllocList) return NULL after logging the escaped bytes; a
 *    Unicode string that is not valid UTF-8 is a caller's bug and stops the
 *    process where it is exported to UTF-16.
 */
#include "unicode/unicode.h"
#include "unicode/unicodeInt.h"

#include "log/log.h"
#include "misc/codeset.h"
#include "misc/mem.h"
#include "misc/panic.h"
#include "string/str.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

/* Resolves -1 to the default encoding. */
StringEncoding
UnicodeResolve(StringEncoding encoding)
{
   return encoding == STRING_ENCODING_DEFAULT ? Unicode_GetDefaultEncoding() : encoding;
}

/* A new copy of length bytes followed by four zero bytes. */
char *
UnicodeCopyWithZeros(const char *bytes, size_t length)
{
   char *out = static_cast<char *>(MEM_ALLOC_OR_DIE(length + 4));
   memcpy(out, bytes, length);
   memset(out + length, 0, 4);
   return out;
}

bool
UnicodeIsAscii(const char *bytes, size_t length)
{
   for (size_t i = 0; i < length; i++) {
      if ((unsigned char)bytes[i] >= 0x80) {
         return false;
      }
   }
   return true;
}

/* The UTF-16LE form of length bytes of str; stops the process when str is not UTF-8. */
char *
UnicodeToUtf16OrDie(ConstUnicode str, size_t length, size_t *outLength)
{
   char *out = nullptr;
   if (!CodeSet_Convert("UTF-8", str, length, "UTF-16LE", CODESET_INVALID_STOP, &out,
                        outLength)) {
      MEM_ALLOC_PANIC();
   }
   if (out == nullptr) {
      /* Empty input: the code-set layer wrote nothing. */
      out = UnicodeCopyWithZeros("", 0);
      if (outLength != nullptr) {
         *outLength = 0;
      }
   }
   return out;
}

} // namespace

UnicodeIndex
Unicode_LengthInBytes(const void *buffer, StringEncoding encoding)
{
   const unsigned char *p = static_cast<const unsigned char *>(buffer);
   size_t unit;
   switch (UnicodeResolve(encoding)) {
   case STRING_ENCODING_UTF16_LE:
   case STRING_ENCODING_UTF16_BE:
   case STRING_ENCODING_UTF16:
      unit = 2;
      break;
   case STRING_ENCODING_UTF32_LE:
   case STRING_ENCODING_UTF32_BE:
   case STRING_ENCODING_UTF32:
      unit = 4;
      break;
   default:
      return (UnicodeIndex)strlen(static_cast<const char *>(buffer));
   }
   size_t n = 0;
   for (;;) {
      bool zero = true;
      for (size_t i = 0; i < unit; i++) {
         zero = zero && p[n + i] == 0;
      }
      if (zero) {
         return (UnicodeIndex)n;
      }
      n += unit;
   }
}

Unicode
Unicode_AllocWithLength(const void *buffer, UnicodeIndex lengthInBytes, StringEncoding encoding)
{
   if (buffer == nullptr) {
      return nullptr;
   }
   encoding = UnicodeResolve(encoding);
   if (lengthInBytes == -1) {
      lengthInBytes = Unicode_LengthInBytes(buffer, encoding);
   }
   ASSERT(lengthInBytes >= 0);
   const char *name = Unicode_EncodingEnumToName(encoding);
   char *out = nullptr;
   if (CodeSet_Convert(name, static_cast<const char *>(buffer), (size_t)lengthInBytes, "UTF-8",
                       CODESET_INVALID_SUBSTITUTE, &out, nullptr)) {
      return out != nullptr ? out : UnicodeCopyWithZeros("", 0);
   }
   char *escaped = Unicode_EscapeBuffer(buffer, lengthInBytes, encoding);
   Log_Message("%s: Error: Couldn't convert invalid buffer [%s] from %s to Unicode.\n",
               "Unicode_AllocWithLength",
               escaped != nullptr ? escaped : "(couldn't escape bytes)", name);
   free(escaped);
   return nullptr;
}

Unicode
Unicode_AllocWithUTF16(const char16_t *utf16)
{
   return Unicode_AllocWithLength(utf16, -1, STRING_ENCODING_UTF16_LE);
}

void *
Unicode_ExportToEncoding(ConstUnicode str, StringEncoding encoding, UnicodeIndex length,
                         size_t *outLength)
{
   if (str == nullptr) {
      return nullptr;
   }
   encoding = UnicodeResolve(encoding);
   size_t len = length < 0 ? strlen(str) : (size_t)length;
   char *out = nullptr;
   size_t outLen = len;
   switch (encoding) {
   case STRING_ENCODING_UTF8:
      out = UnicodeCopyWithZeros(str, len);
      break;
   case STRING_ENCODING_UTF16_LE:
      out = UnicodeToUtf16OrDie(str, len, &outLen);
      break;
   case STRING_ENCODING_US_ASCII:
      if (!UnicodeIsAscii(str, len)) {
         return nullptr;
      }
      out = UnicodeCopyWithZeros(str, len);
      break;
   default:
      if (!CodeSet_Convert("UTF-8", str, len, Unicode_EncodingEnumToName(encoding),
                           CODESET_INVALID_STOP, &out, &outLen)) {
         return nullptr;
      }
      if (out == nullptr) {
         out = UnicodeCopyWithZeros("", 0);
         outLen = 0;
      }
      break;
   }
   if (outLength != nullptr) {
      *outLength = outLen;
   }
   return out;
}

char16_t *
Unicode_ToUtf16(ConstUnicode str)
{
   return static_cast<char16_t *>(
      Unicode_ExportToEncoding(str, STRING_ENCODING_UTF16_LE, -1, nullptr));
}

bool
Unicode_CanExportToEncoding(ConstUnicode str, StringEncoding encoding)
{
   if (str == nullptr) {
      return true;
   }
   void *out = Unicode_ExportToEncoding(str, encoding, -1, nullptr);
   free(out);
   return out != nullptr;
}

bool
Unicode_ConvertToBuffer(void *dest, ConstUnicode str, size_t size, size_t *outCount,
                        StringEncoding encoding)
{
   ASSERT(str != nullptr);
   char *d = static_cast<char *>(dest);
   size_t copied = 0;
   bool whole = false;
   encoding = UnicodeResolve(encoding);
   size_t len = strlen(str);

   switch (encoding) {
   case STRING_ENCODING_US_ASCII:
   case STRING_ENCODING_UTF8:
      if (encoding == STRING_ENCODING_US_ASCII && !UnicodeIsAscii(str, len)) {
         break;
      }
      if (size < 1) {
         break;
      }
      copied = len < size - 1 ? len : size - 1;
      if (copied < len && encoding == STRING_ENCODING_UTF8) {
         copied = Str_TrimToUtf8Boundary(copied, str);
      }
      memcpy(d, str, copied);
      d[copied] = '\0';
      whole = copied == len;
      break;
   case STRING_ENCODING_UTF16_LE: {
      size_t convLen = 0;
      char *conv = UnicodeToUtf16OrDie(str, len, &convLen);
      if (size >= 2) {
         copied = convLen < size - 2 ? convLen : size - 2;
         copied &= ~(size_t)1;
         if (copied >= 2) {
            unsigned last = (unsigned char)conv[copied - 2] | ((unsigned char)conv[copied - 1] << 8);
            if ((last & 0xFC00) == 0xD800) {
               copied -= 2;
            }
         }
         memcpy(d, conv, copied);
         d[copied] = '\0';
         d[copied + 1] = '\0';
         whole = copied == convLen;
      }
      free(conv);
      break;
   }
   default: {
      char *conv = nullptr;
      size_t convLen = 0;
      if (!CodeSet_Convert("UTF-8", str, len, Unicode_EncodingEnumToName(encoding),
                           CODESET_INVALID_STOP, &conv, &convLen)) {
         break;
      }
      if (size >= 1) {
         copied = convLen < size - 1 ? convLen : size - 1;
         if (copied > 0) {
            memcpy(d, conv, copied);
         }
         d[copied] = '\0';
         whole = copied == convLen;
      }
      free(conv);
      break;
   }
   }
   if (outCount != nullptr) {
      *outCount = copied;
   }
   return whole;
}

bool
Unicode_IsBufferValid(const void *buffer, UnicodeIndex length, StringEncoding encoding)
{
   if (buffer == nullptr) {
      return true;
   }
   encoding = UnicodeResolve(encoding);
   const char *bytes = static_cast<const char *>(buffer);
   if (encoding == STRING_ENCODING_US_ASCII) {
      size_t len = length == -1 ? strlen(bytes) : (size_t)length;
      return UnicodeIsAscii(bytes, len);
   }
   if (length == -1) {
      length = Unicode_LengthInBytes(buffer, encoding);
   }
   return CodeSet_Validate(bytes, (size_t)length, Unicode_EncodingEnumToName(encoding));
}

char *
Unicode_EscapeBuffer(const void *buffer, UnicodeIndex length, StringEncoding encoding)
{
   const unsigned char *p = static_cast<const unsigned char *>(buffer);
   if (length == -1) {
      length = Unicode_LengthInBytes(buffer, encoding);
   }
   size_t len = (size_t)length;
   if (len > (SIZE_MAX - 1) / 4) {
      return nullptr;
   }
   char *out = static_cast<char *>(malloc(len * 4 + 1));
   if (out == nullptr) {
      return nullptr;
   }
   static const char hex[] = "0123456789ABCDEF";
   size_t n = 0;
   for (size_t i = 0; i < len; i++) {
      unsigned char b = p[i];
      if (b <= 0x1F || b == '\\' || b >= 0x7F) {
         out[n++] = '\\';
         out[n++] = 'x';
         out[n++] = hex[b >> 4];
         out[n++] = hex[b & 0xF];
      } else {
         out[n++] = (char)b;
      }
   }
   out[n] = '\0';
   return out;
}

Unicode *
Unicode_AllocList(const void *const *list, UnicodeIndex count, StringEncoding encoding)
{
   ASSERT(list != nullptr);
   if (count < 0) {
      count = 0;
      while (list[count] != nullptr) {
         count++;
      }
      count++;
   }
   Unicode *out = static_cast<Unicode *>(MEM_ALLOC_OR_DIE((size_t)count * sizeof(Unicode)));
   for (UnicodeIndex i = 0; i < count; i++) {
      out[i] = Unicode_AllocWithLength(list[i], -1, encoding);
      if (out[i] == nullptr && list[i] != nullptr) {
         Unicode_FreeList(out, i);
         return nullptr;
      }
   }
   return out;
}

void
Unicode_FreeList(Unicode *list, UnicodeIndex count)
{
   if (list == nullptr) {
      return;
   }
   if (count < 0) {
      for (Unicode *p = list; *p != nullptr; p++) {
         free(*p);
      }
   } else {
      for (UnicodeIndex i = 0; i < count; i++) {
         free(list[i]);
      }
   }
   free(list);
}

/* ---- Start-up ---- */

/*
 * One list of the set-up: from the UTF-16 list when there is one, else the
 * caller's list in the default encoding (left to the caller). On failure
 * the message for the form used goes to msg.
 */
static bool
UnicodeInitList(char16_t **wide, char ***out, UnicodeIndex count, const char *wideFailure,
                const char *localFailure, char *msg, size_t msgSize)
{
   if (wide != nullptr) {
      ASSERT(out != nullptr);
      *out = Unicode_AllocList(wide, count, STRING_ENCODING_UTF16_LE);
      if (*out == nullptr) {
         Str_FormatTrunc(msg, msgSize, "%s", wideFailure);
         return false;
      }
   } else if (out != nullptr) {
      *out = Unicode_AllocList(*out, count, STRING_ENCODING_DEFAULT);
      if (*out == nullptr) {
         Str_FormatTrunc(msg, msgSize, "%s", localFailure);
         return false;
      }
   }
   return true;
}

static std::atomic<int> unicodeInitLock{0};
static bool unicodeInitialized = false; /* guarded by unicodeInitLock */

void
Unicode_InitEx(int argc, char16_t **wideArgv, const char *icuDataDirectory,
               char16_t **wideEnvp, char ***argv, char ***envp)
{
   for (;;) {
      int expected = 0;
      if (unicodeInitLock.compare_exchange_strong(expected, 1)) {
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
   }
   if (unicodeInitialized) {
      unicodeInitLock.store(0);
      return;
   }

   char msg[1024];
   msg[0] = '\0';
   int row;
   if (!CodeSet_Init(icuDataDirectory)) {
      Str_FormatTrunc(msg, sizeof msg, "Failed to initialize codeset.\n");
      goto failed;
   }
   row = UnicodeIANALookup(CodeSet_GetCurrentName());
   if (row < 0 || !unicodeEncodingTable[row].supported ||
       unicodeEncodingTable[row].encoding >= STRING_ENCODING_MAX_SPECIFIED) {
      Str_FormatTrunc(msg, sizeof msg, "Unsupported local character encoding \"%s\".\n",
                      CodeSet_GetCurrentName());
      goto failed;
   }
   if (!UnicodeInitList(wideArgv, argv, argc + 1, "Unicode_AllocList1 failed.\n",
                        "Unicode_AllocList2 failed.\n", msg, sizeof msg) ||
       !UnicodeInitList(wideEnvp, envp, -1, "Unicode_AllocList3 failed.\n",
                        "Unicode_AllocList4 failed.\n", msg, sizeof msg)) {
      goto failed;
   }
   unicodeInitialized = true;
   unicodeInitLock.store(0);
   return;

failed:
   unicodeInitLock.store(0);
   Panic("%s", msg);
}

void
Unicode_Init(int argc, char16_t **wideArgv, char16_t **wideEnvp, char ***argv, char ***envp)
{
   Unicode_InitEx(argc, wideArgv, nullptr, wideEnvp, argv, envp);
}
