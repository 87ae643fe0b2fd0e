/*
 * bitset.h --
 *
 *    Fixed-size bit sets, used to track allocated blocks. A set is one
 *    allocation: the bit count rounded up to a multiple of 32, the word
 *    count, then the words; bit n is bit (n mod 32) of word n / 32. The
 *    record is public so that callers set and test bits directly.
 */
#pragma once

#include <cstdint>

struct BitSet {
   uint32_t numBits;   /* rounded up to a multiple of 32 */
   uint32_t numWords;
   uint32_t words[];
};

/*
 * A zeroed set of (n + 31) / 32 words, freed with free(); NULL when
 * memory runs out (or n is too large for the rounded count to be held).
 */
BitSet *BitSet_Alloc(uint32_t n);

/*
 * ORs source into target over the words both have; returns the number
 * of bits that were newly set in target.
 */
uint32_t BitSet_Union(const BitSet *source, BitSet *target);

/*
 * The first bit at or after start whose value is value, in *index; false
 * when there is none (start at or past the rounded count included).
 */
bool BitSet_FindNext(const BitSet *set, uint32_t start, bool value, uint32_t *index);

/*
 * The next run of bits of the given value at or after start: its first
 * bit and its length (up to the next bit of the other value, or to the
 * rounded bit count). False when no bit of that value follows.
 */
bool BitSet_FindRun(const BitSet *set, uint32_t start, bool value, uint32_t *first,
                    uint32_t *length);

/* A copy of set (free() it); NULL when memory runs out. */
BitSet *BitSet_Clone(const BitSet *set);

/*
 * Resizes *set to bits rounded up to a multiple of 32: added words are
 * zero, words past the new count are dropped, and *set may move. Equal
 * rounded counts change nothing. False, with the set as it was, when
 * memory runs out or the rounded count does not fit 32 bits.
 */
bool BitSet_Resize(BitSet **set, uint32_t bits);
