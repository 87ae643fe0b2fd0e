/*
 * rect.cpp --
 *
 *    Saturating rectangle and point helpers (see rect.h). Everything
 *    is computed in 64 bits and saturated once at the end.
 */
#include "lib/mks/rect.h"

#include <algorithm>

namespace {

/* The width or height of one axis of a rectangle, 0 when it is empty, at most INT32_MAX. */
int64_t
Extent(const Rect *r, bool vertical)
{
   // An inverted rectangle would give a negative difference, so emptiness is tested first and both
   // axes then report 0, even if only one of them is empty.
   if (Rect_IsEmpty(r)) {
      return 0;
   }
   int64_t e = vertical ? (int64_t)r->bottom - r->top : (int64_t)r->right - r->left;
   // The widest rectangle, INT32_MIN to INT32_MAX, measures 2^32 - 1. The cap lets Rect_Width cast
   // the result and keeps the product in MapAxis within 64 bits.
   return std::min<int64_t>(e, INT32_MAX);
}

/* One less than an exclusive edge, staying at the lower limit. */
int64_t
LastOf(int32_t edge)
{
   return edge == INT32_MIN ? (int64_t)INT32_MIN : (int64_t)edge - 1;
}

int32_t
MapAxis(int32_t fromStart, int64_t wFrom, int32_t toStart, int64_t wTo, int32_t p)
{
   // When enlarging, last pixel must meet last pixel, so both extents lose one: 100 onto 200 maps
   // offset 99 to 99 * 199 / 99 = 199. Otherwise the plain ratio is used.
   int64_t k = wFrom < wTo ? 1 : 0;
   // An extent of 0 or 1 would leave -1 or 0 here once k is taken off.
   int64_t divisor = std::max<int64_t>(wFrom - k, 1);
   /* Rounded down, so that a point before the start maps before it too. */
   int64_t num = ((int64_t)p - fromStart) * (wTo - k);
   // Division truncates toward zero and the remainder takes the sign of num, so a negative
   // remainder means one more step down: -11 / 1100 gives 0, corrected to -1.
   int64_t scaled = num / divisor - (num % divisor < 0 ? 1 : 0);
   return Int32_Saturate(toStart + scaled);
}

/* An edge of the clip carried into dst: the offset scaled by the extents unless they match. */
int32_t
CarryEdge(int32_t dstEdge, int64_t offset, int64_t wDst, int64_t wSrc)
{
   // Equal extents need no scaling. wSrc must not be 0 here, which Rect_MapClipped ensures by
   // calling only after a non-empty clip.
   if (wDst != wSrc) {
      /* Both factors reach 2^32: the product needs more than 64 bits. */
      __int128 scaled = (__int128)offset * wDst / wSrc;
      // The bound makes the cast and the addition below fit in 64 bits. It changes no result,
      // since an offset of 2^40 saturates from whichever edge it starts.
      scaled = std::clamp<__int128>(scaled, -((__int128)1 << 40), (__int128)1 << 40);
      offset = (int64_t)scaled;
   }
   return Int32_Saturate(dstEdge + offset);
}

}  // namespace




void
Rect_FromSize(Rect *out, const RectSize *size)
{
   *out = Rect{0, 0, size->width, size->height};
}


bool
Rect_Equal(const Rect *a, const Rect *b)
{
   // Empty rectangles are equal whatever their edges say: {0, 0, 0, 0} matches {5, 5, 1, 1}.
   if (Rect_IsEmpty(a) && Rect_IsEmpty(b)) {
      return true;
   }
   return a->left == b->left && a->top == b->top && a->right == b->right &&
          a->bottom == b->bottom;
}

bool
Rect_SameSize(const Rect *a, const Rect *b)
{
   bool ea = Rect_IsEmpty(a);
   bool eb = Rect_IsEmpty(b);
   if (ea || eb) {
      return ea && eb;
   }
   // Rect_Width is not used because its cap would make widths of 2^32 - 1 and 2^32 - 2 look the
   // same.
   return (int64_t)a->right - a->left == (int64_t)b->right - b->left &&
          (int64_t)a->bottom - a->top == (int64_t)b->bottom - b->top;
}




void
Rect_Union(Rect *a, const Rect *b)
{
   // The edges of an empty rectangle must not stretch the box, so the other side is taken as it
   // is. When both are empty, *a ends up with b's edges.
   if (Rect_IsEmpty(a)) {
      *a = *b;
   } else if (!Rect_IsEmpty(b)) {
      *a = Rect{std::min(a->left, b->left), std::min(a->top, b->top),
                std::max(a->right, b->right), std::max(a->bottom, b->bottom)};
   }
}

bool
Rect_Contains(const Rect *outer, const Rect *inner)
{
   // Empty rectangles get no special treatment: {20, 20, 20, 20} is not within {0, 0, 10, 10}.
   return inner->left >= outer->left && inner->top >= outer->top &&
          inner->right <= outer->right && inner->bottom <= outer->bottom;
}

bool
Rect_ContainsPoint(const Rect *r, Point p)
{
   return r->left <= p.x && p.x < r->right && r->top <= p.y && p.y < r->bottom;
}

bool
Rect_ClampPoint(const Rect *r, Point *p)
{
   Point q = *p;
   /* The upper bound first, so that an empty rectangle leaves its left and top. */
   q.x = (int32_t)std::max<int64_t>(std::min<int64_t>(q.x, LastOf(r->right)), r->left);
   q.y = (int32_t)std::max<int64_t>(std::min<int64_t>(q.y, LastOf(r->bottom)), r->top);
   // Compared with the caller's point before it is overwritten. For an empty rectangle the result
   // is left and top, which Rect_ContainsPoint still rejects.
   bool moved = q.x != p->x || q.y != p->y;
   *p = q;
   return moved;
}

int32_t
Rect_Distance(const Rect *r, Point p)
{
   // The largest overshoot wins, so a point off a corner gets the greater of its two axis
   // distances, not their sum: (12, 15) against {0, 0, 10, 10} gives max(3, 6) = 6.
   int64_t d = std::max({(int64_t)r->left - p.x, (int64_t)r->top - p.y,
                         (int64_t)p.x - LastOf(r->right), (int64_t)p.y - LastOf(r->bottom)});
   return Int32_Saturate(d);
}

void
Point_Rebase(Point *out, Point p, const Rect *from, const Rect *to)
{
   Point q;
   // Only the final sum is saturated, so a large intermediate difference can still cancel out
   // against to's origin.
   q.x = Int32_Saturate((int64_t)p.x - from->left + to->left);
   q.y = Int32_Saturate((int64_t)p.y - from->top + to->top);
   *out = q;
}

void
Rect_Rebase(Rect *out, const Rect *a, const Rect *b, const Rect *in)
{
   Rect r;
   // Each edge takes its own difference, so the result changes size when a and b differ in size.
   // Building it in r lets out be the same rectangle as a, b or in.
   r.left = Int32_Saturate((int64_t)in->left + ((int64_t)a->left - b->left));
   r.top = Int32_Saturate((int64_t)in->top + ((int64_t)a->top - b->top));
   r.right = Int32_Saturate((int64_t)in->right + ((int64_t)a->right - b->right));
   r.bottom = Int32_Saturate((int64_t)in->bottom + ((int64_t)a->bottom - b->bottom));
   *out = r;
}

void
Point_MapBetweenRects(const Rect *from, const Rect *to, Point p, Point *out)
{
   Point q;
   q.x = MapAxis(from->left, Extent(from, false), to->left, Extent(to, false), p.x);
   q.y = MapAxis(from->top, Extent(from, true), to->top, Extent(to, true), p.y);
   *out = q;
}

bool
Rect_MapClipped(Rect *clip, const Rect *src, const Rect *bound, Rect *mapped, const Rect *dst)
{
   Rect c;
   Rect m = {};
   // A non-empty common part implies that src has positive sides, so the divisions in CarryEdge
   // are defined.
   bool ok = Rect_Intersect(&c, src, bound);
   if (ok) {
      int64_t wSrc = (int64_t)src->right - src->left;
      int64_t hSrc = (int64_t)src->bottom - src->top;
      int64_t wDst = (int64_t)dst->right - dst->left;
      int64_t hDst = (int64_t)dst->bottom - dst->top;
      // Each edge is carried from its own counterpart, so an edge that was not clipped has offset
      // 0 and lands exactly on dst's edge. Truncation toward zero rounds outward for a non-empty
      // dst: columns 1..2 of a 3 wide src cover 0..2 of a 2 wide dst.
      m.left = CarryEdge(dst->left, (int64_t)c.left - src->left, wDst, wSrc);
      m.right = CarryEdge(dst->right, (int64_t)c.right - src->right, wDst, wSrc);
      m.top = CarryEdge(dst->top, (int64_t)c.top - src->top, hDst, hSrc);
      m.bottom = CarryEdge(dst->bottom, (int64_t)c.bottom - src->bottom, hDst, hSrc);
      ok = !Rect_IsEmpty(&m);
   }
   if (!ok) {
      c = Rect{};
      m = Rect{};
   }
   // The outputs are written last, so they may share storage with the inputs.
   if (clip != nullptr) {
      *clip = c;
   }
   if (mapped != nullptr) {
      *mapped = m;
   }
   return ok;
}

int32_t
Rect_Width(const Rect *r)
{
   return (int32_t)Extent(r, false);
}

int32_t
Rect_Height(const Rect *r)
{
   return (int32_t)Extent(r, true);
}

bool
Point_ToAbsolute(Point p, const Rect *r, bool clamp, Point *out)
{
   if (clamp) {
      (void)Rect_ClampPoint(r, &p);
   } else if (!Rect_ContainsPoint(r, p)) {
      return false;
   }
   /* (x - left) * 0xFFFF needs 64 bits once a side is wider than 32,768 pixels. */
   int64_t width = (int64_t)r->right - r->left;
   int64_t height = (int64_t)r->bottom - r->top;
   // Only a clamped call can get here with an empty side, which would otherwise divide by zero.
   // For left -5, width 22 and x 6: (11 * 65535 + 32767) / 22 = 34256.
   out->x = width < 1 ? 0 : Int32_Saturate((((int64_t)p.x - r->left) * 0xFFFF + 0x7FFF) / width);
   out->y = height < 1 ? 0 : Int32_Saturate((((int64_t)p.y - r->top) * 0xFFFF + 0x7FFF) / height);
   return true;
}

bool
Point_FromAbsolute(Point p, const Rect *bounds, bool clamp, Point *out)
{
   if (clamp) {
      p.x = std::clamp(p.x, 0, 0xFFFF);
      p.y = std::clamp(p.y, 0, 0xFFFF);
   } else if (p.x < 0 || p.x > 0xFFFF || p.y < 0 || p.y > 0xFFFF) {
      return false;
   }
   // One empty axis sets both sizes to 0, so every position then lands on left and top.
   bool empty = Rect_IsEmpty(bounds);
   int64_t width = empty ? 0 : (int64_t)bounds->right - bounds->left;
   int64_t height = empty ? 0 : (int64_t)bounds->bottom - bounds->top;
   // Position 0xFFFF gives start + size, the exclusive edge itself and not the last pixel. Going
   // back from 34256 over width 22: 34256 * 22 / 65535 = 11, and -5 + 11 = 6.
   out->x = Int32_Saturate(bounds->left + (int64_t)p.x * width / 0xFFFF);
   out->y = Int32_Saturate(bounds->top + (int64_t)p.y * height / 0xFFFF);
   return true;
}

bool
Display_DepthFitsBpp(uint32_t depth, uint32_t bitsPerPixel, bool paletted)
{
   if (paletted) {
      return bitsPerPixel == 8;
   }
   switch (bitsPerPixel) {
   case 16:
      return depth == 15 || depth == 16;
   case 24:
   case 32:
      // Depth 32 is refused here, so the check has to be made on the depth as it was before
      // Display_NormalizeDepth.
      return depth == 24;
   default:
      return false;
   }
}

uint32_t
Display_NormalizeDepth(uint32_t depth, uint32_t bitsPerPixel)
{
   return depth == 24 && bitsPerPixel == 32 ? 32 : depth;
}
