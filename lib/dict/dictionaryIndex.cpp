/*
 * dictionaryIndex.cpp --
 *
 *    The name index of a dictionary: an open-addressing table of entry
 *    pointers, each slot holding the hash and length of its name, probed
 *    linearly and kept at most half full. Names are compared without case
 *    (ASCII letters only, as the C locale does), eight bytes at a time.
 *
 *    A load enters one name per line, so the index does no allocation of
 *    its own per name, and a lookup that misses usually reads one slot.
 *    Growing moves the slots by the hashes they keep, without reading a
 *    name. Removal shifts the rest of a probe run back (no tombstones), so
 *    a table that loses names stays as fast as one that never had them.
 */
#include "dict/dictionaryInt.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "misc/mem.h"
#include "misc/panic.h"

static const size_t DICT_INDEX_FIRST_SLOTS = 64;
static const size_t DICT_INDEX_HUGE_PAGE = 2 << 20;
static const size_t DICT_INDEX_HUGE_BYTES = 2 * DICT_INDEX_HUGE_PAGE;

/* The word with every ASCII capital letter in it made small. */
static inline uint64_t
DictionaryFoldWord(uint64_t w)
{
   uint64_t low7 = w & (0x7F * 0x0101010101010101ull);
   uint64_t atLeastA = low7 + (0x80 - 'A') * 0x0101010101010101ull;
   uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * 0x0101010101010101ull;
   uint64_t capital = atLeastA & ~aboveZ & ~w & (0x80 * 0x0101010101010101ull);
   return w | (capital >> 2);
}

static inline uint64_t
DictionaryLoad8(const char *s)
{
   uint64_t w;
   memcpy(&w, s, 8);
   return w;
}

/*
 * The last bytes of a name whose length is not a multiple of 8, as one
 * word that holds every one of them: the last eight bytes (overlapping
 * the word before) of a long name, or its bytes put together without
 * reading past it (a name under 4 bytes has at most 3).
 */
static inline uint64_t
DictionaryTailWord(const char *s, size_t length)
{
   if (length >= 8) {
      return DictionaryLoad8(s + length - 8);
   }
   if (length >= 4) {
      uint32_t head;
      uint32_t tail;
      memcpy(&head, s, 4);
      memcpy(&tail, s + length - 4, 4);
      return (uint64_t)head | (uint64_t)tail << 32;
   }
   return (uint64_t)(unsigned char)s[0] | (uint64_t)(unsigned char)s[length / 2] << 8 |
          (uint64_t)(unsigned char)s[length - 1] << 16;
}

bool
DictionaryNamesEqual(const char *a, const char *b, size_t length)
{
   size_t i = 0;
   for (; i + 8 <= length; i += 8) {
      uint64_t x = DictionaryLoad8(a + i);
      uint64_t y = DictionaryLoad8(b + i);
      if (x != y && DictionaryFoldWord(x) != DictionaryFoldWord(y)) {
         return false;
      }
   }
   if (i == length) {
      return true;
   }
   uint64_t x = DictionaryTailWord(a, length);
   uint64_t y = DictionaryTailWord(b, length);
   return x == y || DictionaryFoldWord(x) == DictionaryFoldWord(y);
}

static inline uint64_t
DictionaryMix(uint64_t h, uint64_t w)
{
   h ^= DictionaryFoldWord(w);
   h *= 0xFF51AFD7ED558CCDull;
   return h ^ (h >> 29);
}

uint32_t
DictionaryNameHash(const char *name, size_t length)
{
   uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
   size_t i = 0;
   for (; i + 8 <= length; i += 8) {
      h = DictionaryMix(h, DictionaryLoad8(name + i));
   }
   if (i < length) {
      h = DictionaryMix(h, DictionaryTailWord(name, length));
   }
   h *= 0xC4CEB9FE1A85EC53ull;
   h ^= h >> 32;
   return (uint32_t)h;
}

void
DictionaryIndexClear(DictionaryIndex *index)
{
   if (index->count > 0) {
      memset(index->slots, 0, ((size_t)index->mask + 1) * sizeof *index->slots);
      index->count = 0;
   }
}

void
DictionaryIndexFree(DictionaryIndex *index)
{
   free(index->slots);
   *index = DictionaryIndex{};
}

/*
 * Zeroed slots. The slots of a large index are probed at random, one
 * page apart as often as not: they get huge pages where the system gives
 * them on request, so that the probes of a load do not each miss the
 * address translation cache as well.
 */
static DictionaryIndexSlot *
DictionaryIndexAllocSlots(size_t slots)
{
   size_t bytes = slots * sizeof(DictionaryIndexSlot);
   if (bytes < DICT_INDEX_HUGE_BYTES) {
      return static_cast<DictionaryIndexSlot *>(MEM_CALLOC_OR_DIE(slots,
                                                                  sizeof(DictionaryIndexSlot)));
   }
   void *table = aligned_alloc(DICT_INDEX_HUGE_PAGE, bytes);
   if (table == nullptr) {
      MEM_ALLOC_PANIC();
   }
#if defined(MADV_HUGEPAGE)
   (void)madvise(table, bytes, MADV_HUGEPAGE);
#endif
   memset(table, 0, bytes);
   return static_cast<DictionaryIndexSlot *>(table);
}

/* Doubles the slots (or makes the first ones), moving each by its kept hash. */
static void
DictionaryIndexGrow(DictionaryIndex *index)
{
   size_t oldSlots = index->slots != nullptr ? (size_t)index->mask + 1 : 0;
   size_t slots = oldSlots != 0 ? oldSlots * 2 : DICT_INDEX_FIRST_SLOTS;
   DictionaryIndexSlot *table = DictionaryIndexAllocSlots(slots);
   uint32_t mask = (uint32_t)(slots - 1);
   for (size_t i = 0; i < oldSlots; i++) {
      const DictionaryIndexSlot &s = index->slots[i];
      if (s.entry != nullptr) {
         uint32_t j = s.hash & mask;
         while (table[j].entry != nullptr) {
            j = (j + 1) & mask;
         }
         table[j] = s;
      }
   }
   free(index->slots);
   index->slots = table;
   index->mask = mask;
}

/* The slot that holds the name, or the empty slot that ends its probe run. */
static inline uint32_t
DictionaryIndexProbe(const DictionaryIndex *index, const char *name, size_t length,
                     uint32_t hash)
{
   uint32_t i = hash & index->mask;
   for (;;) {
      const DictionaryIndexSlot &s = index->slots[i];
      if (s.entry == nullptr ||
          (s.hash == hash && s.length == length &&
           DictionaryNamesEqual(s.entry->name, name, length))) {
         return i;
      }
      i = (i + 1) & index->mask;
   }
}

DictionaryEntry *
DictionaryIndexLookupOrInsert(DictionaryIndex *index, DictionaryEntry *entry, size_t length,
                              uint32_t hash)
{
   if (((size_t)index->count + 1) * 2 > (index->slots != nullptr ? (size_t)index->mask + 1 : 0)) {
      DictionaryIndexGrow(index);
   }
   DictionaryIndexSlot &s = index->slots[DictionaryIndexProbe(index, entry->name, length, hash)];
   if (s.entry != nullptr) {
      return s.entry;
   }
   s.hash = hash;
   s.length = (uint32_t)length;
   s.entry = entry;
   index->count++;
   return entry;
}

void
DictionaryIndexRemove(DictionaryIndex *index, const char *name)
{
   if (index->count == 0) {
      return;
   }
   size_t length = strlen(name);
   uint32_t i = DictionaryIndexProbe(index, name, length, DictionaryNameHash(name, length));
   if (index->slots[i].entry == nullptr) {
      return;
   }
   /*
    * Every later slot of the run whose home is not between the hole and
    * itself would be cut off from its home by the hole: it moves into it.
    */
   uint32_t mask = index->mask;
   for (uint32_t j = (i + 1) & mask; index->slots[j].entry != nullptr; j = (j + 1) & mask) {
      uint32_t home = index->slots[j].hash & mask;
      bool reachable = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (!reachable) {
         index->slots[i] = index->slots[j];
         i = j;
      }
   }
   index->slots[i] = DictionaryIndexSlot{};
   index->count--;
}
