/*
 * region.cpp --
 *
 *    Disjoint-box regions (see region.h). Subtracting a rectangle splits
 *    each box it meets into at most four boxes (the bands above and below
 *    and the parts left and right), each keeping its tag with the source
 *    origin moved along.
 */
#include "remote-console/display/region.h"

#include <algorithm>

namespace {

// Adds the part of box from that lies in part, skipping an empty one so that no region holds an
// empty box. The origin moves by the same distance as the corner: a box at left 0 with origin x 5,
// cut to left 4, gets origin x 9.
void
Piece(std::vector<RegionBox> *out, const RegionBox &from, const Rect &part)
{
   if (Rect_IsEmpty(&part)) {
      return;
   }
   RegionBox b = from;
   b.rect = part;
   b.origin.x = from.origin.x + (part.left - from.rect.left);
   b.origin.y = from.origin.y + (part.top - from.rect.top);
   out->push_back(b);
}

}  // namespace

void
Region_Empty(Region *region)
{
   region->boxes.clear();
}

bool
Region_IsEmpty(const Region *region)
{
   return region->boxes.empty();
}

void
Region_SubtractRect(Region *region, const Rect *rect)
{
   if (Rect_IsEmpty(rect)) {
      return;
   }
   // The result is built apart and swapped in at the end, so the boxes being walked stay valid.
   std::vector<RegionBox> out;
   out.reserve(region->boxes.size());
   for (const RegionBox &b : region->boxes) {
      Rect common;
      if (!Rect_Intersect(&common, &b.rect, rect)) {
         out.push_back(b);
         continue;
      }
      const Rect &r = b.rect;
      // The bands above and below take the full width, the side parts only the height of common,
      // so no pixel lands in two pieces. {0, 0, 10, 10} less {2, 3, 6, 7} gives areas 30, 30, 8
      // and 16, which is 100 - 16.
      Piece(&out, b, Rect{r.left, r.top, r.right, common.top});
      Piece(&out, b, Rect{r.left, common.bottom, r.right, r.bottom});
      Piece(&out, b, Rect{r.left, common.top, common.left, common.bottom});
      Piece(&out, b, Rect{common.right, common.top, r.right, common.bottom});
   }
   region->boxes.swap(out);
}

void
Region_UnionRect(Region *region, const Rect *rect, const RegionBox *tag)
{
   if (Rect_IsEmpty(rect)) {
      return;
   }
   // Cutting rect out first keeps the boxes disjoint when it is added whole. rect is read again
   // afterwards, so it must not point into region's own boxes.
   Region_SubtractRect(region, rect);
   RegionBox b = {};
   if (tag != nullptr) {
      b = *tag;
   }
   b.rect = *rect;
   region->boxes.push_back(b);
}

void
Region_Union(Region *region, const Region *other)
{
   // The boxes of other win where the two overlap, and bring their tags along. other must be a
   // different region, as it is walked while region changes.
   for (const RegionBox &b : other->boxes) {
      Region_UnionRect(region, &b.rect, &b);
   }
}

void
Region_Subtract(Region *region, const Region *other)
{
   for (const RegionBox &b : other->boxes) {
      Region_SubtractRect(region, &b.rect);
   }
}

void
Region_IntersectRect(Region *region, const Rect *rect)
{
   std::vector<RegionBox> out;
   for (const RegionBox &b : region->boxes) {
      Rect common;
      if (Rect_Intersect(&common, &b.rect, rect)) {
         Piece(&out, b, common);
      }
   }
   region->boxes.swap(out);
}

void
Region_Intersect(Region *region, const Region *other)
{
   std::vector<RegionBox> out;
   for (const RegionBox &b : region->boxes) {
      // Both lists are disjoint, so the pairwise overlaps are too. The tags and origins kept are
      // those of region, not of other.
      for (const RegionBox &o : other->boxes) {
         Rect common;
         if (Rect_Intersect(&common, &b.rect, &o.rect)) {
            Piece(&out, b, common);
         }
      }
   }
   region->boxes.swap(out);
}

bool
Region_MeetsRect(const Region *region, const Rect *rect)
{
   return std::any_of(region->boxes.begin(), region->boxes.end(),
                      [&](const RegionBox &b) { return Rect_Intersect(nullptr, &b.rect, rect); });
}

uint64_t
Region_Area(const Region *region)
{
   uint64_t area = 0;
   for (const RegionBox &b : region->boxes) {
      // Disjoint boxes can simply be summed. The casts make the product 64-bit.
      area += (uint64_t)Rect_Width(&b.rect) * (uint64_t)Rect_Height(&b.rect);
   }
   return area;
}
