/*
 * region.h --
 *
 *    Regions: sets of pixels held as disjoint boxes, with union,
 *    subtraction and intersection, and tagged boxes that carry a type, a
 *    surface key and a source origin (the screen framebuffer's 3D present
 *    list). A region is a plain value; operations keep its boxes disjoint.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "lib/mks/rect.h"

struct RegionBox {
   Rect rect;
   uint32_t type;       /* 0 plain, 2 a 3D present */
   uint64_t key;        /* the presenting surface */
   Point origin;        /* the source pixel of rect's corner */
};

struct Region {
   std::vector<RegionBox> boxes;
};

void Region_Empty(Region *region);
bool Region_IsEmpty(const Region *region);
/* Adds rect (the tag of the new box given by tag, or a plain box); what it covered is replaced. */
void Region_UnionRect(Region *region, const Rect *rect, const RegionBox *tag = nullptr);
void Region_Union(Region *region, const Region *other);
void Region_SubtractRect(Region *region, const Rect *rect);
void Region_Subtract(Region *region, const Region *other);
/* region keeps only its part inside rect. */
void Region_IntersectRect(Region *region, const Rect *rect);
void Region_Intersect(Region *region, const Region *other);
bool Region_MeetsRect(const Region *region, const Rect *rect);
/* The total pixel count (tests). */
uint64_t Region_Area(const Region *region);
