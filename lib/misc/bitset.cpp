/*
 * bitset.cpp --
 *
 *    Bit sets: allocation, union and the searches for the next bit and the
 *    next run of a value. The searches look at whole words, so a run over
 *    an allocation map of millions of blocks costs a pass over its words.
 */
#include "misc/bitset.h"

#include <bit>
#include <cstdlib>
#include <cstring>

// Keeps a bit set's header and words in one heap block, so one free() releases a set and one
// memcpy clones it. Allocation and resizing compute the rounded size in 64 bits and refuse a total
// that numBits cannot hold. A run is found by two searches, the second for the opposite value from
// where the first stopped.
BitSet *
BitSet_Alloc(uint32_t n)
{
   uint64_t numWords = (uint64_t{n} + 31) / 32;
   // UINT32_MAX bits would round up to 2^32, one more than numBits can hold; 4294967264 is the
   // largest count accepted.
   if (numWords * 32 > UINT32_MAX) {
      return nullptr;
   }
   BitSet *set = static_cast<BitSet *>(calloc(1, sizeof(BitSet) + numWords * sizeof(uint32_t)));
   if (set == nullptr) {
      return nullptr;
   }
   set->numBits = static_cast<uint32_t>(numWords * 32);
   set->numWords = static_cast<uint32_t>(numWords);
   return set;
}

uint32_t
BitSet_Union(const BitSet *source, BitSet *target)
{
   uint32_t words = source->numWords < target->numWords ? source->numWords : target->numWords;
   uint32_t added = 0;
   for (uint32_t i = 0; i < words; i++) {
      // Must be taken before the OR below, after which no source bit would look new. Source 0x22
      // over target 0x20 gives 0x02, one added bit.
      uint32_t fresh = source->words[i] & ~target->words[i];
      added += static_cast<uint32_t>(std::popcount(fresh));
      target->words[i] |= source->words[i];
   }
   return added;
}

bool
BitSet_FindNext(const BitSet *set, uint32_t start, bool value, uint32_t *index)
{
   uint32_t word = start / 32;
   if (word >= set->numWords) {
      return false;
   }
   /* Bits equal to value become ones; those below start are masked off. */
   uint32_t bits = value ? set->words[word] : ~set->words[word];
   // For start 35 this clears bits 0 to 2 of word 1. Later words are searched whole.
   bits &= ~0u << (start % 32);
   for (;;) {
      if (bits != 0) {
         *index = word * 32 + static_cast<uint32_t>(std::countr_zero(bits));
         return true;
      }
      if (++word >= set->numWords) {
         return false;
      }
      bits = value ? set->words[word] : ~set->words[word];
   }
}

bool
BitSet_FindRun(const BitSet *set, uint32_t start, bool value, uint32_t *first,
               uint32_t *length)
{
   uint32_t f;
   if (!BitSet_FindNext(set, start, value, &f)) {
      return false;
   }
   uint32_t e;
   // Bit f itself holds value, so the end found lies past f and the length is at least 1.
   if (!BitSet_FindNext(set, f, !value, &e)) {
      e = set->numBits;
   }
   *first = f;
   *length = e - f;
   return true;
}

BitSet *
BitSet_Clone(const BitSet *set)
{
   size_t bytes = sizeof(BitSet) + size_t{set->numWords} * sizeof(uint32_t);
   BitSet *copy = static_cast<BitSet *>(malloc(bytes));
   if (copy != nullptr) {
      memcpy(copy, set, bytes);
   }
   return copy;
}

bool
BitSet_Resize(BitSet **set, uint32_t bits)
{
   uint64_t numWords = (uint64_t{bits} + 31) / 32;
   if (numWords * 32 > UINT32_MAX) {
      return false;
   }
   BitSet *old = *set;
   if (numWords * 32 == old->numBits) {
      return true;
   }
   BitSet *grown = static_cast<BitSet *>(realloc(old, sizeof(BitSet) + numWords * sizeof(uint32_t)));
   if (grown == nullptr) {
      return false;
   }
   // realloc kept the header, so numWords is still the old count here and must not be updated
   // before the new words are cleared.
   if (numWords > grown->numWords) {
      memset(&grown->words[grown->numWords], 0, (numWords - grown->numWords) * sizeof(uint32_t));
   }
   grown->numBits = static_cast<uint32_t>(numWords * 32);
   grown->numWords = static_cast<uint32_t>(numWords);
   *set = grown;
   return true;
}
