/*
 * displayStats.h --
 *
 *    The display objects' counters of the statistics build. The display
 *    layer accounts every object it makes and frees: its type and its
 *    size, the sum over the object's six groups of sub-records of each
 *    record's width x height x depth (a surface's faces and their mipmap
 *    levels; objects without sub-records have size 0). The event counter
 *    table (statsModules.h) keeps, per type t, the live objects in fixed
 *    counter min(111 + t, 149) and their size in min(150 + t, 188); types
 *    0 to 43 also keep a 64-bit count and size pair of their own.
 *    Counting takes no lock; any thread may account.
 */
#pragma once

#include <cstdint>

enum {
   DISPLAYSTATS_GROUPS = 6,
   DISPLAYSTATS_COUNT_BASE = 111,
   DISPLAYSTATS_COUNT_LAST = 149,
   DISPLAYSTATS_SIZE_BASE = 150,
   DISPLAYSTATS_SIZE_LAST = 188,
   DISPLAYSTATS_PAIR_TYPES = 44,
};

/* One group: count records of three dimensions each (width, height, depth). */
struct DisplayStatsGroup {
   uint32_t count;
   const uint32_t *dims;   /* 3 x count values */
};

struct DisplayStatsObject {
   uint32_t type;
   DisplayStatsGroup groups[DISPLAYSTATS_GROUPS];
};

/* The object's size: the sum of every record's three dimensions' product. */
uint64_t DisplayStats_Size(const DisplayStatsObject *object);
/* Counts object's creation (create) or destruction (!create). */
void DisplayStats_Account(const DisplayStatsObject *object, bool create);
/* The 64-bit pair of a type below DISPLAYSTATS_PAIR_TYPES (false for other types). */
bool DisplayStats_TypePair(uint32_t type, int64_t *count, int64_t *size);
