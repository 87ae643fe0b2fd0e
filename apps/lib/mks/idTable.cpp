/*
 * idTable.cpp --
 *
 *    Growable id-indexed record tables with a presence bitmap (see
 *    idTable.h). Sizes are computed in 64 bits so that no product wraps.
 */
#include "lib/mks/idTable.h"

#include <cstdlib>
#include <cstring>

namespace {

/* A table's records must fit a 32-bit byte count. */
const uint64_t MAX_BYTES = 0xFFFFFFFFu;

/* Grows the record block and the bit words to hold count slots. */
bool
IdTableEnsure(IdTable *t, uint64_t count)
{
   if (count > 0xFFFFFFFFu) {
      return false;
   }
   if (count > t->capacity) {
      uint64_t bytes = count * t->recordSize;
      if (bytes > MAX_BYTES) {
         return false;
      }
      void *p = realloc(t->records, bytes == 0 ? 1 : (size_t)bytes);
      if (p == nullptr) {
         return false;
      }
      t->records = (uint8_t *)p;
      t->capacity = (uint32_t)count;
   }
   uint64_t words = (count + 31) / 32;
   if (words > t->wordCount) {
      void *p = realloc(t->bits, (size_t)words * sizeof(uint32_t));
      if (p == nullptr) {
         return false;
      }
      t->bits = (uint32_t *)p;
      memset(t->bits + t->wordCount, 0, (size_t)(words - t->wordCount) * sizeof(uint32_t));
      t->wordCount = (uint32_t)words;
   }
   return true;
}

}  // namespace

IdTable *
IdTable_Create(uint32_t capacity, uint32_t recordSize)
{
   IdTable *t = (IdTable *)calloc(1, sizeof *t);
   if (t == nullptr) {
      return nullptr;
   }
   t->recordSize = recordSize;
   if (!IdTableEnsure(t, capacity)) {
      IdTable_Free(t);
      return nullptr;
   }
   return t;
}

void
IdTable_Free(IdTable *table)
{
   if (table != nullptr) {
      free(table->records);
      free(table->bits);
      free(table);
   }
}

bool
IdTable_SetCount(IdTable *table, uint64_t count)
{
   if (count > table->count) {
      if (!IdTableEnsure(table, count)) {
         return false;
      }
      memset(table->records + (size_t)table->count * table->recordSize, 0,
             (size_t)(count - table->count) * table->recordSize);
   } else {
      for (uint64_t id = count; id < table->count; id++) {
         IdTable_SetPresent(table, (uint32_t)id, false);
      }
   }
   table->count = (uint32_t)count;
   table->bitCount = (uint32_t)count;
   return true;
}

bool
IdTable_Reserve(IdTable *table, uint32_t id)
{
   return id < table->count || IdTable_SetCount(table, (uint64_t)id + 1);
}

void
IdTable_Compact(IdTable *table)
{
   if (table->capacity > table->count) {
      void *p = realloc(table->records,
                        table->count == 0 ? 1 : (size_t)table->count * table->recordSize);
      if (p != nullptr) {
         table->records = (uint8_t *)p;
         table->capacity = table->count;
      }
   }
   uint32_t words = (table->count + 31) / 32;
   if (table->wordCount > words) {
      void *p = realloc(table->bits, words == 0 ? 1 : words * sizeof(uint32_t));
      if (p != nullptr) {
         table->bits = (uint32_t *)p;
         table->wordCount = words;
      }
   }
}

void
IdTable_SetPresent(IdTable *table, uint32_t id, bool present)
{
   if (id >= table->bitCount) {
      return;
   }
   uint32_t mask = 1u << (id % 32);
   if (present) {
      table->bits[id / 32] |= mask;
   } else {
      table->bits[id / 32] &= ~mask;
   }
}



