/*
 * valueRegion.cpp --
 *
 *    The value region operations. RegionOp runs the band sweep: it walks
 *    the bands of both operands top to bottom, hands the y ranges where
 *    only one operand has boxes to that operand's non-overlap step (when the
 *    operation keeps such parts) and the ranges where both have boxes to the
 *    operation's overlap step, and coalesces each new band with the one
 *    above it. The steps carry values: a part cut out of a box gets that
 *    box's value moved to the part's corner (RegionValueAt).
 *
 *    Results are built in a block of their own, so a result may be an
 *    operand; the operands' boxes are read from snapshots taken first.
 */
#include "qor/valueRegion/valueRegion.h"
#include "qor/valueRegion/valueRegionInt.h"

#include "misc/panic.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

ValueRegionData gValueRegionEmptyData = {0, 0};
ValueRegionData gValueRegionBrokenData = {0, 0};

namespace {

ValueRegion gBrokenRegion = {{0, 0, 0, 0, {0, 0, 0, 0}}, &gValueRegionBrokenData};

ValueBox *
BoxesOf(ValueRegionData *data)
{
   return reinterpret_cast<ValueBox *>(data + 1);
}

bool
IsShared(const ValueRegionData *data)
{
   return data == &gValueRegionEmptyData || data == &gValueRegionBrokenData;
}

bool
IsBroken(const ValueRegion *r)
{
   return r->data == &gValueRegionBrokenData;
}

bool
IsEmpty(const ValueRegion *r)
{
   return r->data != nullptr && r->data->count == 0;
}

int
CountOf(const ValueRegion *r)
{
   return r->data == nullptr ? 1 : r->data->count;
}

ValueRegionData *
AllocData(int capacity)
{
   size_t bytes = sizeof(ValueRegionData) + static_cast<size_t>(capacity) * sizeof(ValueBox);
   auto *data = static_cast<ValueRegionData *>(malloc(bytes));
   if (data != nullptr) {
      data->capacity = capacity;
      data->count = 0;
   }
   return data;
}

void
FreeData(ValueRegion *r)
{
   if (r->data != nullptr && !IsShared(r->data)) {
      free(r->data);
   }
}

bool
MakeBroken(ValueRegion *r)
{
   FreeData(r);
   r->extents = ValueBox{};
   r->data = &gValueRegionBrokenData;
   return false;
}

void
MakeEmpty(ValueRegion *r)
{
   FreeData(r);
   r->extents = ValueBox{};
   r->data = &gValueRegionEmptyData;
}

bool
BoxIsEmpty(const ValueBox *b)
{
   return b->x1 >= b->x2 || b->y1 >= b->y2;
}

bool
ExtentsOverlap(const ValueBox &a, const ValueBox &b)
{
   return a.x2 > b.x1 && a.x1 < b.x2 && a.y2 > b.y1 && a.y1 < b.y2;
}

bool
Subsumes(const ValueBox &outer, const ValueBox &inner)
{
   return outer.x1 <= inner.x1 && outer.x2 >= inner.x2 && outer.y1 <= inner.y1 &&
          outer.y2 >= inner.y2;
}

/* The value of the part of box at (x, y). */
RegionValue
RegionValueAt(const ValueBox &box, int32_t x, int32_t y)
{
   RegionValue v = box.value;
   if (v.kind == 2) {
      v.b += x - box.x1;
      v.c += y - box.y1;
   }
   return v;
}

/* Whether two touching boxes are one area: equal values, kind-2 offsets included. */
bool
ValuesContinue(const ValueBox &first, const ValueBox &second)
{
   if (first.value.kind == 2 && second.value.kind == 2) {
      return first.value.a == second.value.a &&
             first.value.b - first.x1 == second.value.b - second.x1 &&
             first.value.c - first.y1 == second.value.c - second.y1;
   }
   return RegionValue_Equal(&first.value, &second.value);
}

/* A snapshot of an operand's boxes (the result may be the operand). */
struct Boxes {
   std::vector<ValueBox> boxes;

   explicit Boxes(const ValueRegion *r)
   {
      int n = 0;
      const ValueBox *b = ValueRegion_Boxes(r, &n);
      boxes.assign(b, b + n);
   }
};

/* The result under construction: a region record with an owned block. */
struct Builder {
   ValueRegion reg;
   int32_t bandStart = 0;  // first box of the band being written
   bool failed = false;

   explicit Builder(int capacity)
   {
      reg.extents = ValueBox{};
      reg.data = &gValueRegionEmptyData;
      if (capacity > 0 && !ValueRegionGrow(&reg, capacity)) {
         failed = true;
      }
   }

   int32_t Count() const { return reg.data->count; }
   ValueBox *At(int32_t i) { return BoxesOf(reg.data) + i; }

   void Add(int32_t x1, int32_t y1, int32_t x2, int32_t y2, const RegionValue &v)
   {
      if (failed) {
         return;
      }
      ValueBox box = {x1, y1, x2, y2, v};
      if (!ValueRegionAppend(&reg, &box)) {
         failed = true;
      }
   }

   /* Adds a box, merged into the band's last box when they touch and continue. */
   void AddMerging(const ValueBox &box)
   {
      if (!failed && Count() > bandStart) {
         ValueBox *last = At(Count() - 1);
         if (last->x2 == box.x1 && ValuesContinue(*last, box)) {
            last->x2 = box.x2;
            return;
         }
      }
      Add(box.x1, box.y1, box.x2, box.y2, box.value);
   }

   /*
    * Coalesces the band starting at curStart with the band at prevStart
    * when they touch and have the same boxes in x with continuing values;
    * returns where the last band now starts.
    */
   int32_t Coalesce(int32_t prevStart, int32_t curStart)
   {
      if (failed) {
         return curStart;
      }
      int32_t n = curStart - prevStart;
      if (n == 0 || Count() - curStart != n) {
         return curStart;
      }
      ValueBox *prev = At(prevStart);
      ValueBox *cur = At(curStart);
      if (prev->y2 != cur->y1) {
         return curStart;
      }
      for (int32_t i = 0; i < n; i++) {
         if (prev[i].x1 != cur[i].x1 || prev[i].x2 != cur[i].x2 ||
             !ValuesContinue(prev[i], cur[i])) {
            return curStart;
         }
      }
      int32_t y2 = cur->y2;
      for (int32_t i = 0; i < n; i++) {
         prev[i].y2 = y2;
      }
      reg.data->count -= n;
      return prevStart;
   }

   void BeginBand() { bandStart = Count(); }

   /* Moves the result into dst (whose old block is freed); false when it broke. */
   bool Finish(ValueRegion *dst)
   {
      if (failed) {
         FreeData(&reg);
         return MakeBroken(dst);
      }
      FreeData(dst);
      int32_t n = Count();
      if (n == 0) {
         FreeData(&reg);
         dst->extents = ValueBox{};
         dst->data = &gValueRegionEmptyData;
         return true;
      }
      if (n == 1) {
         dst->extents = *At(0);
         FreeData(&reg);
         dst->data = nullptr;
         return true;
      }
      if (n < reg.data->capacity / 2 && reg.data->capacity > 50) {
         size_t bytes = sizeof(ValueRegionData) + static_cast<size_t>(n) * sizeof(ValueBox);
         if (auto *smaller = static_cast<ValueRegionData *>(realloc(reg.data, bytes))) {
            reg.data = smaller;
            reg.data->capacity = n;
         }
      }
      const ValueBox *b = BoxesOf(reg.data);
      dst->extents = ValueBox{b[0].x1, b[0].y1, b[0].x2, b[n - 1].y2, {0, 0, 0, 0}};
      for (int32_t i = 1; i < n; i++) {
         dst->extents.x1 = std::min(dst->extents.x1, b[i].x1);
         dst->extents.x2 = std::max(dst->extents.x2, b[i].x2);
      }
      dst->data = reg.data;
      return true;
   }
};

typedef const ValueBox *BoxIt;

/* The parts of the boxes of one operand in [y1, y2), values moved down. */
void
NonOverlap(Builder &out, BoxIt r, BoxIt rEnd, int32_t y1, int32_t y2)
{
   for (; r != rEnd; r++) {
      out.Add(r->x1, y1, r->x2, y2, RegionValueAt(*r, r->x1, y1));
   }
}

/* The parts of a's band not covered by b's band in [y1, y2), each passed to emit. */
template <typename Emit>
void
SubtractBand(BoxIt r1, BoxIt r1End, BoxIt r2, BoxIt r2End, int32_t y1, int32_t y2, Emit emit)
{
   int32_t x1 = r1->x1;
   auto piece = [&](int32_t from, int32_t to) {
      emit(ValueBox{from, y1, to, y2, RegionValueAt(*r1, from, y1)});
   };
   auto nextMinuend = [&]() {
      r1++;
      if (r1 != r1End) {
         x1 = r1->x1;
      }
   };
   while (r1 != r1End && r2 != r2End) {
      if (r2->x2 <= x1) {
         r2++;  // the subtrahend lies left of what is left of the minuend
      } else if (r2->x1 <= x1) {
         x1 = r2->x2;  // it covers the minuend's left edge
         if (x1 >= r1->x2) {
            nextMinuend();
         } else {
            r2++;
         }
      } else if (r2->x1 < r1->x2) {
         piece(x1, r2->x1);  // the part left of the subtrahend survives
         x1 = r2->x2;
         if (x1 >= r1->x2) {
            nextMinuend();
         } else {
            r2++;
         }
      } else {
         if (r1->x2 > x1) {
            piece(x1, r1->x2);  // the subtrahend starts right of the minuend
         }
         nextMinuend();
      }
   }
   while (r1 != r1End) {
      piece(x1, r1->x2);
      nextMinuend();
   }
}

enum class OpKind { Union, Intersect, Subtract };

void
Overlap(OpKind kind, Builder &out, BoxIt r1, BoxIt r1End, BoxIt r2, BoxIt r2End, int32_t y1,
        int32_t y2)
{
   switch (kind) {
   case OpKind::Intersect:
      while (r1 != r1End && r2 != r2End) {
         int32_t x1 = std::max(r1->x1, r2->x1);
         int32_t x2 = std::min(r1->x2, r2->x2);
         if (x1 < x2) {
            out.Add(x1, y1, x2, y2, RegionValueAt(*r2, x1, y1));
         }
         if (r1->x2 == x2) {
            r1++;
         }
         if (r2->x2 == x2) {
            r2++;
         }
      }
      break;
   case OpKind::Subtract:
      SubtractBand(r1, r1End, r2, r2End, y1, y2,
                   [&](const ValueBox &b) { out.Add(b.x1, b.y1, b.x2, b.y2, b.value); });
      break;
   case OpKind::Union: {
      // b's boxes win; a contributes what b leaves; both lists are sorted
      // and disjoint, so merging them by x1 gives the band in order.
      std::vector<ValueBox> onlyA;
      SubtractBand(r1, r1End, r2, r2End, y1, y2,
                   [&](const ValueBox &b) { onlyA.push_back(b); });
      auto a = onlyA.begin();
      for (BoxIt b = r2; b != r2End || a != onlyA.end();) {
         if (b != r2End && (a == onlyA.end() || b->x1 < a->x1)) {
            out.AddMerging(ValueBox{b->x1, y1, b->x2, y2, RegionValueAt(*b, b->x1, y1)});
            b++;
         } else {
            out.AddMerging(*a);
            a++;
         }
      }
      break;
   }
   }
}

BoxIt
BandEnd(BoxIt r, BoxIt end)
{
   BoxIt e = r + 1;
   while (e != end && e->y1 == r->y1) {
      e++;
   }
   return e;
}

bool
RegionOp(ValueRegion *result, const ValueRegion *reg1, const ValueRegion *reg2, OpKind kind,
         bool appendNon1, bool appendNon2)
{
   if (IsBroken(reg1) || IsBroken(reg2)) {
      return MakeBroken(result);
   }
   Boxes s1(reg1), s2(reg2);
   BoxIt r1 = s1.boxes.data(), r1End = r1 + s1.boxes.size();
   BoxIt r2 = s2.boxes.data(), r2End = r2 + s2.boxes.size();
   Builder out(static_cast<int>(std::max(s1.boxes.size(), s2.boxes.size()) * 2));

   int32_t ybot = std::min(r1->y1, r2->y1);
   int32_t prevBand = 0;
   auto band = [&](auto &&fill) {
      int32_t curBand = out.Count();
      out.BeginBand();
      fill();
      if (out.Count() != curBand) {
         prevBand = out.Coalesce(prevBand, curBand);
      }
   };
   do {
      BoxIt r1BandEnd = BandEnd(r1, r1End);
      BoxIt r2BandEnd = BandEnd(r2, r2End);
      int32_t r1y1 = r1->y1, r2y1 = r2->y1;
      int32_t ytop;
      if (r1y1 < r2y1) {
         if (appendNon1) {
            int32_t top = std::max(r1y1, ybot), bot = std::min(r1->y2, r2y1);
            if (top != bot) {
               band([&] { NonOverlap(out, r1, r1BandEnd, top, bot); });
            }
         }
         ytop = r2y1;
      } else if (r2y1 < r1y1) {
         if (appendNon2) {
            int32_t top = std::max(r2y1, ybot), bot = std::min(r2->y2, r1y1);
            if (top != bot) {
               band([&] { NonOverlap(out, r2, r2BandEnd, top, bot); });
            }
         }
         ytop = r1y1;
      } else {
         ytop = r1y1;
      }
      ybot = std::min(r1->y2, r2->y2);
      if (ybot > ytop) {
         band([&] { Overlap(kind, out, r1, r1BandEnd, r2, r2BandEnd, ytop, ybot); });
      }
      if (r1->y2 == ybot) {
         r1 = r1BandEnd;
      }
      if (r2->y2 == ybot) {
         r2 = r2BandEnd;
      }
   } while (r1 != r1End && r2 != r2End);

   // What is left of one operand below the other.
   auto rest = [&](BoxIt r, BoxIt rEnd) {
      while (r != rEnd) {
         BoxIt bandEnd = BandEnd(r, rEnd);
         int32_t top = std::max(r->y1, ybot);
         band([&] { NonOverlap(out, r, bandEnd, top, r->y2); });
         r = bandEnd;
      }
   };
   if (appendNon1) {
      rest(r1, r1End);
   }
   if (appendNon2) {
      rest(r2, r2End);
   }
   return out.Finish(result);
}

/* A one-box region over box, for the sweep. */
ValueRegion
BoxRegion(const ValueBox *box)
{
   ValueRegion r;
   r.extents = *box;
   r.data = nullptr;
   return r;
}

}  // namespace

bool
RegionValue_Equal(const RegionValue *a, const RegionValue *b)
{
   if (a->kind != b->kind) {
      return false;
   }
   switch (a->kind) {
   case 0:
   case 3:
      return true;
   case 1:
      return a->a == b->a && a->b == b->b;
   case 2:
      return a->a == b->a && a->b == b->b && a->c == b->c;
   case 4:
      return a->a == b->a;
   default:
      NOT_IMPLEMENTED();
   }
   return false;
}

bool
ValueRegionGrow(ValueRegion *region, int n)
{
   if (IsBroken(region)) {
      return false;
   }
   if (region->data == nullptr) {
      ValueRegionData *data = AllocData(n + 1);
      if (data == nullptr) {
         return MakeBroken(region);
      }
      BoxesOf(data)[0] = region->extents;
      data->count = 1;
      region->data = data;
      return true;
   }
   if (region->data == &gValueRegionEmptyData) {
      ValueRegionData *data = AllocData(n);
      if (data == nullptr) {
         return MakeBroken(region);
      }
      region->data = data;
      return true;
   }
   int32_t count = region->data->count;
   if (n == 1) {
      n = count > 500 ? 250 : count;
   }
   int64_t capacity = static_cast<int64_t>(count) + n;
   if (capacity > INT32_MAX / static_cast<int64_t>(sizeof(ValueBox))) {
      return MakeBroken(region);
   }
   size_t bytes = sizeof(ValueRegionData) + static_cast<size_t>(capacity) * sizeof(ValueBox);
   auto *data = static_cast<ValueRegionData *>(realloc(region->data, bytes));
   if (data == nullptr) {
      return MakeBroken(region);
   }
   data->capacity = static_cast<int32_t>(capacity);
   region->data = data;
   return true;
}

bool
ValueRegionAppend(ValueRegion *region, const ValueBox *box)
{
   if (region->data == nullptr || IsShared(region->data) ||
       region->data->count == region->data->capacity) {
      if (!ValueRegionGrow(region, 1)) {
         return false;
      }
   }
   BoxesOf(region->data)[region->data->count++] = *box;
   return true;
}

void
ValueRegion_Init(ValueRegion *region, const ValueBox *box, int capacityHint)
{
   region->extents = ValueBox{};
   region->data = &gValueRegionEmptyData;
   if (box != nullptr) {
      if (!BoxIsEmpty(box)) {
         region->extents = *box;
         region->data = nullptr;
      }
   } else if (capacityHint > 1) {
      ValueRegionData *data = AllocData(capacityHint);
      region->data = data != nullptr ? data : &gValueRegionBrokenData;
   }
}

ValueRegion *
ValueRegion_Create(const ValueBox *box, int capacityHint)
{
   auto *region = static_cast<ValueRegion *>(malloc(sizeof(ValueRegion)));
   if (region == nullptr) {
      return &gBrokenRegion;
   }
   ValueRegion_Init(region, box, capacityHint);
   if (IsBroken(region)) {
      free(region);
      return &gBrokenRegion;
   }
   return region;
}

void
ValueRegion_Fini(ValueRegion *region)
{
   FreeData(region);
}

void
ValueRegion_Destroy(ValueRegion *region)
{
   if (region == nullptr || region == &gBrokenRegion) {
      return;
   }
   FreeData(region);
   free(region);
}

bool
ValueRegion_Copy(ValueRegion *dst, const ValueRegion *src)
{
   if (dst == src) {
      return true;
   }
   if (src->data == nullptr || IsShared(src->data)) {
      FreeData(dst);
      dst->extents = src->extents;
      dst->data = src->data;
      return !IsBroken(src);
   }
   int32_t n = src->data->count;
   if (dst->data == nullptr || IsShared(dst->data) || dst->data->capacity < n) {
      ValueRegionData *data = AllocData(n);
      if (data == nullptr) {
         return MakeBroken(dst);
      }
      FreeData(dst);
      dst->data = data;
   }
   dst->extents = src->extents;
   memcpy(BoxesOf(dst->data), BoxesOf(src->data), static_cast<size_t>(n) * sizeof(ValueBox));
   dst->data->count = n;
   return true;
}

bool
ValueRegion_Intersect(ValueRegion *result, const ValueRegion *a, const ValueRegion *b)
{
   if (IsBroken(a) || IsBroken(b)) {
      return MakeBroken(result);
   }
   if (IsEmpty(a) || IsEmpty(b) || !ExtentsOverlap(a->extents, b->extents)) {
      int32_t x1 = result->extents.x1, y1 = result->extents.y1;
      FreeData(result);
      result->extents = ValueBox{x1, y1, x1, y1, {0, 0, 0, 0}};
      result->data = &gValueRegionEmptyData;
      return true;
   }
   if (a == b) {
      return ValueRegion_Copy(result, a);
   }
   if (a->data == nullptr && Subsumes(a->extents, b->extents)) {
      return ValueRegion_Copy(result, b);  // every part of b, with b's values
   }
   return RegionOp(result, a, b, OpKind::Intersect, false, false);
}

bool
ValueRegion_Union(ValueRegion *result, const ValueRegion *a, const ValueRegion *b)
{
   if (IsBroken(a) || IsBroken(b)) {
      return MakeBroken(result);
   }
   if (a == b || IsEmpty(a)) {
      return ValueRegion_Copy(result, b);
   }
   if (IsEmpty(b)) {
      return ValueRegion_Copy(result, a);
   }
   if (b->data == nullptr && Subsumes(b->extents, a->extents)) {
      return ValueRegion_Copy(result, b);  // b covers a: b's values everywhere
   }
   return RegionOp(result, a, b, OpKind::Union, true, true);
}

bool
ValueRegion_Subtract(ValueRegion *result, const ValueRegion *a, const ValueRegion *b)
{
   if (IsBroken(a) || IsBroken(b)) {
      return MakeBroken(result);
   }
   if (IsEmpty(a) || IsEmpty(b) || !ExtentsOverlap(a->extents, b->extents)) {
      return ValueRegion_Copy(result, a);
   }
   if (a == b) {
      MakeEmpty(result);
      return true;
   }
   return RegionOp(result, a, b, OpKind::Subtract, true, false);
}

bool
ValueRegion_Inverse(ValueRegion *result, const ValueRegion *a, const ValueBox *bounds)
{
   if (IsBroken(a)) {
      return MakeBroken(result);
   }
   if (BoxIsEmpty(bounds)) {
      MakeEmpty(result);
      return true;
   }
   ValueRegion whole = BoxRegion(bounds);
   if (IsEmpty(a) || !ExtentsOverlap(*bounds, a->extents)) {
      return ValueRegion_Copy(result, &whole);
   }
   return RegionOp(result, &whole, a, OpKind::Subtract, true, false);
}

bool
ValueRegion_UnionBox(ValueRegion *result, const ValueRegion *a, const ValueBox *box)
{
   ValueRegion one;
   ValueRegion_Init(&one, box, 0);
   return ValueRegion_Union(result, a, &one);
}

void
ValueRegion_TranslateClipped(ValueRegion *region, int32_t dx, int32_t dy, int32_t min,
                             int32_t max)
{
   if (IsBroken(region) || IsEmpty(region)) {
      return;
   }
   int n = 0;
   ValueBox *boxes = region->data == nullptr ? &region->extents : BoxesOf(region->data);
   n = CountOf(region);
   int kept = 0;
   for (int i = 0; i < n; i++) {
      ValueBox b = boxes[i];
      int64_t x1 = int64_t{b.x1} + dx, y1 = int64_t{b.y1} + dy;
      int64_t x2 = int64_t{b.x2} + dx, y2 = int64_t{b.y2} + dy;
      int64_t cx1 = std::max<int64_t>(x1, min), cy1 = std::max<int64_t>(y1, min);
      int64_t cx2 = std::min<int64_t>(x2, max), cy2 = std::min<int64_t>(y2, max);
      if (cx1 >= cx2 || cy1 >= cy2) {
         continue;  // outside the coordinate range
      }
      // A cut left or top edge moves a kind-2 value with it.
      ValueBox moved = b;
      moved.value = RegionValueAt(b, static_cast<int32_t>(b.x1 + (cx1 - x1)),
                                  static_cast<int32_t>(b.y1 + (cy1 - y1)));
      moved.x1 = static_cast<int32_t>(cx1);
      moved.y1 = static_cast<int32_t>(cy1);
      moved.x2 = static_cast<int32_t>(cx2);
      moved.y2 = static_cast<int32_t>(cy2);
      boxes[kept++] = moved;
   }
   if (region->data == nullptr) {
      if (kept == 0) {
         MakeEmpty(region);
      }
      return;
   }
   region->data->count = kept;
   if (kept == 0) {
      MakeEmpty(region);
   } else if (kept == 1) {
      ValueBox only = boxes[0];
      FreeData(region);
      region->extents = only;
      region->data = nullptr;
   } else {
      region->extents = ValueBox{boxes[0].x1, boxes[0].y1, boxes[0].x2, boxes[kept - 1].y2,
                                 {0, 0, 0, 0}};
      for (int i = 1; i < kept; i++) {
         region->extents.x1 = std::min(region->extents.x1, boxes[i].x1);
         region->extents.x2 = std::max(region->extents.x2, boxes[i].x2);
      }
   }
}

void
ValueRegion_Translate(ValueRegion *region, int32_t dx, int32_t dy)
{
   ValueRegion_TranslateClipped(region, dx, dy, VALUEREGION_COORD_MIN, VALUEREGION_COORD_MAX);
}

bool
ValueRegion_NotEmpty(const ValueRegion *region)
{
   return !IsEmpty(region);
}

void
ValueRegion_Clear(ValueRegion *region)
{
   FreeData(region);
   int32_t x1 = region->extents.x1, y1 = region->extents.y1;
   region->extents = ValueBox{x1, y1, x1, y1, {0, 0, 0, 0}};
   region->data = &gValueRegionEmptyData;
}

uint64_t
ValueRegion_Area(const ValueRegion *region, int *boxCount)
{
   int n = 0;
   const ValueBox *b = ValueRegion_Boxes(region, &n);
   /* A side may span the whole 32-bit range: sides and their products in 64 bits. */
   uint64_t area = 0;
   for (int i = 0; i < n; i++) {
      area += static_cast<uint64_t>(int64_t{b[i].x2} - b[i].x1) *
              static_cast<uint64_t>(int64_t{b[i].y2} - b[i].y1);
   }
   if (boxCount != nullptr) {
      *boxCount = n;
   }
   return area;
}

bool
ValueRegion_Equal(const ValueRegion *a, const ValueRegion *b)
{
   if (a->extents.x1 != b->extents.x1 || a->extents.y1 != b->extents.y1 ||
       a->extents.x2 != b->extents.x2 || a->extents.y2 != b->extents.y2) {
      return false;
   }
   int na = 0, nb = 0;
   const ValueBox *ba = ValueRegion_Boxes(a, &na);
   const ValueBox *bb = ValueRegion_Boxes(b, &nb);
   if (na != nb) {
      return false;
   }
   for (int i = 0; i < na; i++) {
      if (ba[i].x1 != bb[i].x1 || ba[i].y1 != bb[i].y1 || ba[i].x2 != bb[i].x2 ||
          ba[i].y2 != bb[i].y2 || !RegionValue_Equal(&ba[i].value, &bb[i].value)) {
         return false;
      }
   }
   return true;
}

const ValueBox *
ValueRegion_Boxes(const ValueRegion *region, int *count)
{
   if (region->data == nullptr) {
      *count = 1;
      return &region->extents;
   }
   *count = region->data->count;
   return BoxesOf(region->data);
}

bool
ValueRegion_IsBroken(const ValueRegion *region)
{
   return IsBroken(region);
}
