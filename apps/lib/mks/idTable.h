/*
 * idTable.h --
 *
 *    A growable array of fixed-size records indexed by a small
 *    non-negative id, with a presence bitmap. The display model keeps its
 *    screens, display objects and groups in such tables.
 *
 *    Records live in one block: growing the table may move them, so a
 *    record pointer is good until the next IdTable_SetCount. Slots beyond
 *    the old count come zeroed and absent. The table does no locking.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct IdTable {
   uint32_t recordSize;
   uint32_t count;       /* ids 0 .. count - 1 have a slot */
   uint32_t capacity;    /* slots allocated */
   uint8_t *records;
   uint32_t bitCount;    /* presence bits in use (== count) */
   uint32_t wordCount;   /* 32-bit words allocated for the bits */
   uint32_t *bits;
};

/* A table of count 0 with room for capacity records; NULL when it cannot be allocated. */
IdTable *IdTable_Create(uint32_t capacity, uint32_t recordSize);
void IdTable_Free(IdTable *table);

/*
 * Makes the table count slots long (computed and checked in 64 bits):
 * grown slots are zeroed and absent, dropped slots are forgotten. False
 * (nothing changed) when count exceeds 0xFFFFFFFF or the memory it needs
 * does not fit or cannot be allocated.
 */
bool IdTable_SetCount(IdTable *table, uint64_t count);
/* IdTable_SetCount(id + 1) when id is beyond the count; true when id now has a slot. */
bool IdTable_Reserve(IdTable *table, uint32_t id);
/* Gives the allocation back down to the count. */
void IdTable_Compact(IdTable *table);

void IdTable_SetPresent(IdTable *table, uint32_t id, bool present);
inline bool
IdTable_IsPresent(const IdTable *table, uint32_t id)
{
   return id < table->bitCount && (table->bits[id / 32] >> (id % 32) & 1) != 0;
}

/* The slot of an id below the count, present or not; NULL beyond it. */
inline void *
IdTable_Slot(const IdTable *table, uint32_t id)
{
   if (id >= table->count) {
      return nullptr;
   }
   return table->records + (size_t)id * table->recordSize;
}
/* The record of a present id; NULL for an absent id or one at or beyond the count. */
inline void *
IdTable_Get(const IdTable *table, uint32_t id)
{
   return IdTable_IsPresent(table, id) ? IdTable_Slot(table, id) : nullptr;
}
