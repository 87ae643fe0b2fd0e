/*
 * dictll.cpp --
 *
 *    The line layer of dictionary files: the parse of one line into a
 *    name and an unescaped value, and the writer of one line.
 */
#include "dict/dictll.h"

#include <cstdlib>
#include <cstring>

#include "misc/escape.h"
#include "misc/mem.h"
#include "misc/panic.h"

/* The separator between a written name and its value; the reader reads it back. */
static const char DICTLL_SEPARATOR[] = " = \"";

/*
 * The bytes the writer escapes: the escape byte itself, the quote that
 * ends the value, the line-end bytes, and Ctrl-Z, which ends a file that
 * is read in text mode.
 */
struct DictLLEscapeTable {
   int table[256];
   DictLLEscapeTable() : table()
   {
      table[(unsigned char)'|'] = 1;
      table[(unsigned char)'"'] = 1;
      table[(unsigned char)'\r'] = 1;
      table[(unsigned char)'\n'] = 1;
      table[0x1A] = 1;
   }
};
static const DictLLEscapeTable dictLLEscapes;

static inline bool
DictLLIsBlank(char c)
{
   return c == ' ' || c == '\t';
}

bool
DictLL_ReadLine(const char *line, size_t length, char **name, char **value)
{
   const char *p = line;
   const char *end = line + length;

   *name = nullptr;
   *value = nullptr;

   while (p < end && DictLLIsBlank(*p)) {
      p++;
   }
   const char *nameStart = p;
   while (p < end && *p != '\0' && !DictLLIsBlank(*p) && *p != '#' && *p != '=') {
      p++;
   }
   const char *nameEnd = p;
   if (nameEnd == nameStart) {
      return false;
   }
   while (p < end && DictLLIsBlank(*p)) {
      p++;
   }
   if (p == end || *p != '=') {
      return false;
   }
   p++;
   while (p < end && DictLLIsBlank(*p)) {
      p++;
   }

   const char *valueStart;
   const char *valueEnd;
   if (p < end && *p == '"') {
      valueStart = ++p;
      while (p < end && *p != '"' && *p != '\0') {
         p++;
      }
      if (p == end || *p != '"') {
         return false;
      }
      valueEnd = p++;
   } else {
      valueStart = p;
      while (p < end && *p != '\0' && !DictLLIsBlank(*p) && *p != '#') {
         p++;
      }
      valueEnd = p;
   }
   while (p < end && DictLLIsBlank(*p)) {
      p++;
   }
   if (p < end && *p != '#') {
      return false;
   }

   size_t valueLength = (size_t)(valueEnd - valueStart);
   char *unescaped;
   if (memchr(valueStart, '|', valueLength) == nullptr) {
      unescaped = MEM_STRNDUP_OR_DIE(valueStart, valueLength);
   } else {
      size_t outLength;
      unescaped = Escape_Decode('|', valueStart, valueLength, &outLength);
      if (unescaped == nullptr) {
         MEM_ALLOC_PANIC();
      }
   }
   *name = MEM_STRNDUP_OR_DIE(nameStart, (size_t)(nameEnd - nameStart));
   *value = unescaped;
   return true;
}

static void
DictLLAppend(ByteBuf *out, const void *bytes, size_t length)
{
   if (length > UINT32_MAX - out->size || !ByteBuf_Append(out, bytes, (uint32_t)length)) {
      MEM_ALLOC_PANIC();
   }
}

void
DictLL_WriteLine(ByteBuf *out, const char *name, const char *text, size_t length)
{
   if (name != nullptr) {
      DictLLAppend(out, name, strlen(name));
      DictLLAppend(out, DICTLL_SEPARATOR, sizeof DICTLL_SEPARATOR - 1);
      bool plain = true;
      for (size_t i = 0; i < length && plain; i++) {
         plain = dictLLEscapes.table[(unsigned char)text[i]] == 0;
      }
      if (plain) {
         DictLLAppend(out, text, length);
      } else {
         size_t escapedLength;
         char *escaped = Escape_Encode("|", dictLLEscapes.table, text, length, &escapedLength);
         if (escaped == nullptr) {
            MEM_ALLOC_PANIC();
         }
         DictLLAppend(out, escaped, escapedLength);
         free(escaped);
      }
      DictLLAppend(out, "\"", 1);
   } else {
      DictLLAppend(out, text, length);
   }
   DictLLAppend(out, "\n", 1);
}
