/*
 * dictll.cpp --
 *
 *    The line layer of dictionary files: the parse of one line into a
 *    name and an unescaped value, and the writer of one line.
 */
#include "dict/dictll.h"

#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

/* Classes of bytes for the parse: which runs each byte ends. */
enum {
   DICTLL_BLANK = 0x1,        /* space, tab */
   DICTLL_ENDS_NAME = 0x2,    /* NUL, blanks, '#', '=' */
   DICTLL_ENDS_BARE = 0x4,    /* NUL, blanks, '#': the end of an unquoted value */
   DICTLL_ENDS_QUOTED = 0x8,  /* NUL, '"' */
   DICTLL_ESCAPE = 0x10,      /* '|' */
};

struct DictLLClassTable {
   unsigned char table[256];
   DictLLClassTable() : table()
   {
      table[(unsigned char)' '] |= DICTLL_BLANK | DICTLL_ENDS_NAME | DICTLL_ENDS_BARE;
      table[(unsigned char)'\t'] |= DICTLL_BLANK | DICTLL_ENDS_NAME | DICTLL_ENDS_BARE;
      table[0] |= DICTLL_ENDS_NAME | DICTLL_ENDS_BARE | DICTLL_ENDS_QUOTED;
      table[(unsigned char)'#'] |= DICTLL_ENDS_NAME | DICTLL_ENDS_BARE;
      table[(unsigned char)'='] |= DICTLL_ENDS_NAME;
      table[(unsigned char)'"'] |= DICTLL_ENDS_QUOTED;
      table[(unsigned char)'|'] |= DICTLL_ESCAPE;
   }
};
static const DictLLClassTable dictLLClasses;

static inline unsigned
DictLLClass(char c)
{
   return dictLLClasses.table[(unsigned char)c];
}

/* The first byte from p on (before end) of none of the classes in mask, or end. */
static inline const char *
DictLLSkip(const char *p, const char *end, unsigned mask)
{
   while (p < end && (DictLLClass(*p) & mask) != 0) {
      p++;
   }
   return p;
}

/*
 * The first byte from p on (before end) of one of the classes in stop
 * (DICTLL_ENDS_NAME, DICTLL_ENDS_BARE or DICTLL_ENDS_QUOTED), or end;
 * *escaped tells whether the run holds the escape byte. Sixteen bytes at
 * a time where the processor has the vector compares, then by the table.
 */
static inline const char *
DictLLRun(const char *p, const char *end, unsigned stop, bool *escaped)
{
   bool escape = false;
#if defined(__SSE2__)
   const __m128i bar = _mm_set1_epi8('|');
   while (end - p >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      __m128i m = _mm_cmpeq_epi8(v, _mm_setzero_si128());
      if (stop == DICTLL_ENDS_QUOTED) {
         m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
      } else {
         m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(' ')));
         m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
         m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('#')));
         if (stop == DICTLL_ENDS_NAME) {
            m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('=')));
         }
      }
      unsigned stops = (unsigned)_mm_movemask_epi8(m);
      unsigned bars = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, bar));
      if (stops != 0) {
         unsigned n = (unsigned)__builtin_ctz(stops);
         *escaped = escape || (bars & ((1u << n) - 1)) != 0;
         return p + n;
      }
      escape |= bars != 0;
      p += 16;
   }
#endif
   unsigned seen = 0;
   for (; p < end; p++) {
      unsigned c = DictLLClass(*p);
      if ((c & stop) != 0) {
         break;
      }
      seen |= c;
   }
   *escaped = escape || (seen & DICTLL_ESCAPE) != 0;
   return p;
}

bool
DictLL_ParseLine(const char *line, size_t length, DictLLSpans *spans)
{
   const char *p = line;
   const char *end = line + length;
   bool escaped;

   p = DictLLSkip(p, end, DICTLL_BLANK);
   const char *nameStart = p;
   p = DictLLRun(p, end, DICTLL_ENDS_NAME, &escaped);
   const char *nameEnd = p;
   if (nameEnd == nameStart) {
      return false;
   }
   p = DictLLSkip(p, end, DICTLL_BLANK);
   if (p == end || *p != '=') {
      return false;
   }
   p = DictLLSkip(p + 1, end, DICTLL_BLANK);

   const char *valueStart;
   const char *valueEnd;
   if (p < end && *p == '"') {
      valueStart = ++p;
      p = DictLLRun(p, end, DICTLL_ENDS_QUOTED, &escaped);
      if (p == end || *p != '"') {
         return false;
      }
      valueEnd = p++;
   } else {
      valueStart = p;
      p = DictLLRun(p, end, DICTLL_ENDS_BARE, &escaped);
      valueEnd = p;
   }
   p = DictLLSkip(p, end, DICTLL_BLANK);
   if (p < end && *p != '#') {
      return false;
   }

   spans->name = nameStart;
   spans->nameLength = (size_t)(nameEnd - nameStart);
   spans->value = valueStart;
   spans->valueLength = (size_t)(valueEnd - valueStart);
   spans->escaped = escaped;
   return true;
}

bool
DictLL_ReadLine(const char *line, size_t length, char **name, char **value)
{
   *name = nullptr;
   *value = nullptr;
   DictLLSpans spans;
   if (!DictLL_ParseLine(line, length, &spans)) {
      return false;
   }
   char *unescaped;
   if (!spans.escaped) {
      unescaped = MEM_STRNDUP_OR_DIE(spans.value, spans.valueLength);
   } else {
      size_t outLength;
      unescaped = Escape_Decode('|', spans.value, spans.valueLength, &outLength);
      if (unescaped == nullptr) {
         MEM_ALLOC_PANIC();
      }
   }
   *name = MEM_STRNDUP_OR_DIE(spans.name, spans.nameLength);
   *value = unescaped;
   return true;
}

int
DictLL_ReadLineFromFile(FILE *stream, char **name, char **value)
{
   *name = nullptr;
   *value = nullptr;
   char *line = nullptr;
   size_t length = 0;
   int got = Stream_ReadLine(stream, &line, 0, &length);
   if (got == STREAM_READLINE_LINE) {
      (void)DictLL_ReadLine(line, length, name, value);
      free(line);
   }
   return got;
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
