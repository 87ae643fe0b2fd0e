/*
 * valueRegion.h --
 *
 *    Value regions: sets of integer rectangles in which every rectangle
 *    carries a 16-byte RegionValue. The set operations are the banded
 *    rectangle algebra (boxes sorted by y then x in horizontal bands, bands
 *    coalesced, extents kept) extended by the values: each part of the
 *    plane keeps the value of the operand it came from.
 *
 *    Values. Kinds 0 and 3 carry nothing (any two of the kind are equal);
 *    kind 1 compares A and B; kind 2 compares A, B and C; kind 4 compares A;
 *    comparing another kind stops the process. Kind 2 is bound to the box's
 *    position: B belongs to its x1 and C to its y1, so the part of a kind-2
 *    box cut out at (x, y) gets B + (x - x1) and C + (y - y1), and two
 *    kind-2 boxes that touch are one area when A, B - x1 and C - y1 agree.
 *
 *    Representation: a one-box region keeps its box (value included) in
 *    extents and has no block (data NULL); an empty region points at the
 *    shared empty block; after an allocation failure a region is the
 *    shared broken region (or points at the broken block); otherwise data
 *    is an owned block of capacity boxes of which count are used. Boxes
 *    are half-open: x2 and y2 are exclusive.
 *
 *    Operations return false when an allocation failed; the result is then
 *    broken, as is the result of any operation on a broken operand. A
 *    result may be one of the operands.
 */
#pragma once

#include <cstdint>

struct RegionValue {
   int32_t kind;
   int32_t a;
   int32_t b;
   int32_t c;
};

struct ValueBox {
   int32_t x1, y1, x2, y2;
   RegionValue value;
};

struct ValueRegionData {
   int32_t capacity;
   int32_t count;
   /* capacity ValueBox records follow */
};

struct ValueRegion {
   ValueBox extents;
   ValueRegionData *data;
};

/* The default limits of ValueRegion_Translate (signed 32-bit). */
enum : int32_t {
   VALUEREGION_COORD_MIN = static_cast<int32_t>(0x8FFFFFFFu),
   VALUEREGION_COORD_MAX = 0x0FFFFFFF,
};

/* Whether two values are equal by the rules of their kind. */
bool RegionValue_Equal(const RegionValue *a, const RegionValue *b);

/*
 * A new region: one box (an empty region when the box is empty), or with
 * box NULL an empty region with room for capacityHint boxes when the hint
 * is above 1. The shared broken region when an allocation fails.
 */
ValueRegion *ValueRegion_Create(const ValueBox *box, int capacityHint);

/* As ValueRegion_Create, into the caller's record. */
void ValueRegion_Init(ValueRegion *region, const ValueBox *box, int capacityHint);

/* Frees the block (not a shared one) and the record (not the broken one). */
void ValueRegion_Destroy(ValueRegion *region);

/* Frees only the block. */
void ValueRegion_Fini(ValueRegion *region);

bool ValueRegion_Copy(ValueRegion *dst, const ValueRegion *src);

/* Parts covered by b take b's values, parts only in a keep a's. */
bool ValueRegion_Union(ValueRegion *result, const ValueRegion *a, const ValueRegion *b);

/* Every part covered by both takes b's value. */
bool ValueRegion_Intersect(ValueRegion *result, const ValueRegion *a, const ValueRegion *b);

/* The parts of a that b does not cover, with a's values. */
bool ValueRegion_Subtract(ValueRegion *result, const ValueRegion *a, const ValueRegion *b);

/* The parts of bounds (with its value) that a does not cover. */
bool ValueRegion_Inverse(ValueRegion *result, const ValueRegion *a, const ValueBox *bounds);

/* Unions a with the one-box region of box (nothing when the box is empty). */
bool ValueRegion_UnionBox(ValueRegion *result, const ValueRegion *a, const ValueBox *box);

/*
 * Moves every box by (dx, dy), clipped to [VALUEREGION_COORD_MIN,
 * VALUEREGION_COORD_MAX]: boxes outside are dropped, boxes across a limit
 * are cut.
 */
void ValueRegion_Translate(ValueRegion *region, int32_t dx, int32_t dy);
void ValueRegion_TranslateClipped(ValueRegion *region, int32_t dx, int32_t dy, int32_t min,
                                  int32_t max);

bool ValueRegion_NotEmpty(const ValueRegion *region);

/* Frees the block and leaves an empty region at the old x1, y1. */
void ValueRegion_Clear(ValueRegion *region);

/* The sum of the boxes' areas (in 64 bits: no box overflows it); *boxCount (when given) the number of boxes. */
uint64_t ValueRegion_Area(const ValueRegion *region, int *boxCount);

/* Same extents, same number of boxes, every box equal in position and value. */
bool ValueRegion_Equal(const ValueRegion *a, const ValueRegion *b);

/* The boxes (for a one-box region its extents) and their number. */
const ValueBox *ValueRegion_Boxes(const ValueRegion *region, int *count);

/* Whether region is broken (an allocation failed). */
bool ValueRegion_IsBroken(const ValueRegion *region);
