/*
 * err.cpp --
 *
 *    Error texts. Two process-wide tables of 2048 buckets, both filled by
 *    compare-and-swap and never emptied: number -> entry and text address
 *    -> entry. An entry (number, heap text) is never freed, which is what
 *    lets callers keep and compare the text pointers. Two threads that
 *    look a new number up at once both build an entry; the one that
 *    inserts first wins, the other frees its own.
 */
#include "err/err.h"
#include "misc/hashTable.h"
#include "misc/mem.h"
#include "misc/win32u.h"
#include "platform/platError.h"
#include "string/str.h"

#include <cstdlib>
#include <cstring>

struct ErrEntry {
   Err_Number number;
   char *text;
};

enum { ERR_TABLE_BUCKETS = 2048, ERR_TEXT_SIZE = 2048 };

static HashTable *errNumTable;
static HashTable *errPtrTable;

static HashTable *
ErrTable(HashTable **slot)
{
   return HashTable_AllocOnce(slot, ERR_TABLE_BUCKETS, HASH_POINTER_KEY | HASH_FLAG_ATOMIC,
                              nullptr);
}

/*
 * Removes final "\n", "\r", "." and ideographic full stops (U+3002), in
 * that order of testing, for as long as the text ends in one.
 */
static void
ErrStripTrailingMarks(char *text)
{
   size_t len = strlen(text);
   for (;;) {
      if (len >= 1 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == '.')) {
         len--;
      } else if (len >= 3 && memcmp(text + len - 3, "\xE3\x80\x82", 3) == 0) {
         len -= 3;
      } else {
         break;
      }
      text[len] = '\0';
   }
}

/*
 * The system's text of a number in a language, stripped, as a new string;
 * NULL when the system has none.
 */
static char *
ErrFormatSystemText(Err_Number number, uint32_t language)
{
   char *text = Win32U_FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, (uint32_t)number, language, nullptr);
   if (text != nullptr) {
      ErrStripTrailingMarks(text);
   }
   return text;
}

/* The system text of a number (English) into buf, cut to fit. */
static void
ErrSystemText(Err_Number number, char *buf, size_t size)
{
   char *text = ErrFormatSystemText(number, LANG_ENGLISH_US);
   if (text != nullptr) {
      Str_FormatTrunc(buf, size, "%s", text);
      free(text);
   } else {
      Str_FormatTrunc(buf, size, "Unknown error %d (0x%x)", number, (unsigned)number);
   }
}

const char *
Err_CodeToText(Err_Number code)
{
   uint32_t savedError = PlatError_GetLast();
   HashTable *numTable = ErrTable(&errNumTable);
   const void *key = (const void *)(uintptr_t)(uint32_t)code;
   void *found = nullptr;
   ErrEntry *entry;

   if (HashTable_Find(numTable, key, &found)) {
      entry = (ErrEntry *)found;
   } else {
      char buf[ERR_TEXT_SIZE];
      ErrSystemText(code, buf, sizeof buf);
      size_t len = Str_TrimToUtf8Boundary(strlen(buf), buf);
      ErrEntry *fresh = (ErrEntry *)MEM_ALLOC_OR_DIE(sizeof *fresh);
      fresh->number = code;
      fresh->text = MEM_STRNDUP_OR_DIE(buf, len);
      entry = (ErrEntry *)HashTable_LookupOrInsert(numTable, key, fresh);
      if (entry != fresh) {
         free(fresh->text);
         free(fresh);
      }
   }
   HashTable_LookupOrInsert(ErrTable(&errPtrTable), entry->text, entry);
   PlatError_SetLast(savedError);
   return entry->text;
}

const char *
Err_LastErrorText(void)
{
   return Err_CodeToText((Err_Number)PlatError_GetLast());
}

Err_Number
Err_TextToCode(const char *text)
{
   void *found = nullptr;
   if (text == nullptr || !HashTable_Find(ErrTable(&errPtrTable), text, &found)) {
      return -1;
   }
   return ((ErrEntry *)found)->number;
}

char *
Err_Win32ErrorText(Err_Number code)
{
   uint32_t savedError = PlatError_GetLast();
   char *text = ErrFormatSystemText(code, LANG_USER_DEFAULT);
   PlatError_SetLast(savedError);
   return text;
}
