/*
 * diskDB.cpp --
 *
 *    The descriptor metadata database (disklib/diskDB.h): a singly linked
 *    list of owned key and value texts.
 */
#include "disklib/diskDB.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/mem.h"
#include "string/str.h"

// Keeps key and value texts in heap nodes and hands them out through its functions as copies,
// which the caller frees. Reading, integer reading and setting share one linear search,
// DiskDBFind; a set searches first and adds an entry just when the key is missing, so a key
// appears once. Nothing here locks, so threads that share a database must take turns.
DiskDB *
DiskDB_New(void)
{
   return static_cast<DiskDB *>(MEM_CALLOC_OR_DIE(1, sizeof(DiskDB)));
}

void
DiskDB_Free(DiskDB *db)
{
   if (db == nullptr) {
      return;
   }
   DiskDBEntry *e = db->first;
   while (e != nullptr) {
      // The link is read before the entry is freed, as e must not be touched afterwards.
      DiskDBEntry *next = e->next;
      free(e->key);
      free(e->value);
      free(e);
      e = next;
   }
   free(db);
}

static DiskDBEntry *
DiskDBFind(const DiskDB *db, const char *key)
{
   for (DiskDBEntry *e = db->first; e != nullptr; e = e->next) {
      if (strcmp(e->key, key) == 0) {
         return e;
      }
   }
   return nullptr;
}

char *
DiskDB_Get(const DiskDB *db, const char *key)
{
   DiskDBEntry *e = DiskDBFind(db, key);
   return e != nullptr ? MEM_STRDUP_OR_DIE(e->value) : nullptr;
}

bool
DiskDB_GetInt(const DiskDB *db, const char *key, int32_t *value)
{
   char *text = DiskDB_Get(db, key);
   if (text == nullptr) {
      return false;
   }
   int v;
   bool ok = sscanf(text, "%d", &v) == 1;
   free(text);
   // The result is written on success alone, so a caller's default survives a missing key.
   if (ok) {
      *value = v;
   }
   return ok;
}

void
DiskDB_Set(DiskDB *db, const char *key, const char *value)
{
   DiskDBEntry *e = DiskDBFind(db, key);
   if (e != nullptr) {
      if (strcmp(e->value, value) != 0) {
         Log_Message("DISKLIB-DSCPTR: \"%s\" : changed from \"%s\" to \"%s\"\n", key, e->value,
                     value);
         // The copy is made before the old text goes, so value may point into that text.
         char *copy = MEM_STRDUP_OR_DIE(value);
         free(e->value);
         e->value = copy;
      }
      return;
   }
   e = static_cast<DiskDBEntry *>(MEM_ALLOC_OR_DIE(sizeof *e));
   e->key = MEM_STRDUP_OR_DIE(key);
   e->value = MEM_STRDUP_OR_DIE(value);
   e->next = db->first;
   db->first = e;
}

void
DiskDB_SetFormatted(DiskDB *db, const char *key, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *value = Str_FormatAllocOrDieV(nullptr, format, args);
   va_end(args);
   DiskDB_Set(db, key, value);
   free(value);
}

char **
DiskDB_ListKeys(const DiskDB *db)
{
   size_t n = 0;
   for (DiskDBEntry *e = db->first; e != nullptr; e = e->next) {
      n++;
   }
   // One slot more than the count holds the closing null; an empty database yields an array with
   // just that.
   char **keys =
      static_cast<char **>(MEM_ALLOC_OR_DIE((n + 1) * sizeof(char *)));
   size_t i = 0;
   for (DiskDBEntry *e = db->first; e != nullptr; e = e->next) {
      keys[i++] = MEM_STRDUP_OR_DIE(e->key);
   }
   keys[i] = nullptr;
   return keys;
}
