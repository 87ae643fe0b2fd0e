/*
 * rect.h --
 *
 *    Rectangles and points of the display model, the input and the
 *    display code of both the VM process and the remote console. A rectangle is
 *    {left, top, right, bottom} in signed 32-bit coordinates with right
 *    and bottom exclusive; it is empty when left >= right or top >=
 *    bottom. Every sum, difference and scaled value saturates at the
 *    32-bit limits instead of wrapping; the helpers that can saturate say
 *    so in their result.
 */
#pragma once

#include <algorithm>
#include <cstdint>

struct Point {
   int32_t x;
   int32_t y;
};

struct Rect {
   int32_t left;
   int32_t top;
   int32_t right;
   int32_t bottom;
};

/* A record that carries a width and a height. */
struct RectSize {
   int32_t width;
   int32_t height;
};

/* The 64-bit value saturated to 32 bits. */
inline int32_t
Int32_Saturate(int64_t v)
{
   return (int32_t)std::clamp<int64_t>(v, INT32_MIN, INT32_MAX);
}

/* *out = a + b; on overflow the limit of the overflow's sign, and false. */
inline bool
Int32_AddSat(int32_t a, int32_t b, int32_t *out)
{
   int64_t sum = (int64_t)a + b;
   *out = Int32_Saturate(sum);
   return *out == sum;
}

/*
 * {x, y, x + max(width, 0), y + max(height, 0)}, an overflowing right or
 * bottom made 0x7FFFFFFF; true only when both sizes are >= 0 and nothing
 * saturated.
 */
inline bool
Rect_FromXYWH(Rect *out, int32_t x, int32_t y, int32_t width, int32_t height)
{
   bool ok = width >= 0 && height >= 0;
   out->left = x;
   out->top = y;
   ok = Int32_AddSat(x, std::max(width, 0), &out->right) && ok;
   ok = Int32_AddSat(y, std::max(height, 0), &out->bottom) && ok;
   return ok;
}
/* {0, 0, width, height}. */
void Rect_FromSize(Rect *out, const RectSize *size);
inline bool
Rect_IsEmpty(const Rect *r)
{
   return r->left >= r->right || r->top >= r->bottom;
}
/* Both empty, or all four edges equal. */
bool Rect_Equal(const Rect *a, const Rect *b);
/* Both empty, or the same width and height. */
bool Rect_SameSize(const Rect *a, const Rect *b);
/* Every edge moved by (delta.x, delta.y), saturating; false when any saturated. */
inline bool
Rect_Offset(Rect *out, const Rect *in, Point delta)
{
   Rect r;
   bool ok = Int32_AddSat(in->left, delta.x, &r.left);
   ok = Int32_AddSat(in->top, delta.y, &r.top) && ok;
   ok = Int32_AddSat(in->right, delta.x, &r.right) && ok;
   ok = Int32_AddSat(in->bottom, delta.y, &r.bottom) && ok;
   *out = r;
   return ok;
}
/* The same by (-delta.x, -delta.y). */
inline bool
Rect_OffsetNeg(Rect *out, const Rect *in, Point delta)
{
   Rect r;
   r.left = Int32_Saturate((int64_t)in->left - delta.x);
   r.top = Int32_Saturate((int64_t)in->top - delta.y);
   r.right = Int32_Saturate((int64_t)in->right - delta.x);
   r.bottom = Int32_Saturate((int64_t)in->bottom - delta.y);
   bool ok = r.left == (int64_t)in->left - delta.x && r.top == (int64_t)in->top - delta.y &&
             r.right == (int64_t)in->right - delta.x && r.bottom == (int64_t)in->bottom - delta.y;
   *out = r;
   return ok;
}
/* a and b's common part, written when out is not NULL; true when it is not empty. */
inline bool
Rect_Intersect(Rect *out, const Rect *a, const Rect *b)
{
   Rect r = {std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
             std::min(a->bottom, b->bottom)};
   if (out != nullptr) {
      *out = r;
   }
   return !Rect_IsEmpty(&r);
}
/* *a becomes the box around *a and *b (an empty side is ignored). */
void Rect_Union(Rect *a, const Rect *b);
/* inner lies within outer, edges compared as they are. */
bool Rect_Contains(const Rect *outer, const Rect *inner);
bool Rect_ContainsPoint(const Rect *r, Point p);
/* Forces *p into [left, right - 1] x [top, bottom - 1]; true when it moved. */
bool Rect_ClampPoint(const Rect *r, Point *p);
/*
 * How far p lies outside r: the largest of the four edge overshoots
 * (negative inside, 0 on the outermost row or column, positive outside).
 */
int32_t Rect_Distance(const Rect *r, Point p);
/* p carried from from's origin to to's origin (64-bit, saturated). */
void Point_Rebase(Point *out, Point p, const Rect *from, const Rect *to);
/* Each edge of in plus (a's edge - b's edge), 64-bit, saturated. */
void Rect_Rebase(Rect *out, const Rect *a, const Rect *b, const Rect *in);
/*
 * p scaled from from into to, per axis: to.start + (p - from.start) *
 * (w_to - k) / (w_from - k), k = 1 when enlarging so that the first and
 * last pixels stay first and last; a divisor below 1 counts as 1.
 */
void Point_MapBetweenRects(const Rect *from, const Rect *to, Point p, Point *out);
/*
 * src clipped by bound, the clip's edges carried into dst in proportion.
 * False (both outputs zeroed) when the clip or the mapped rectangle is
 * empty; either output may be NULL.
 */
bool Rect_MapClipped(Rect *clip, const Rect *src, const Rect *bound, Rect *mapped,
                     const Rect *dst);

/* Width and height of a rectangle: 0 when it is empty, at most 0x7FFFFFFF. */
int32_t Rect_Width(const Rect *r);
int32_t Rect_Height(const Rect *r);

/*
 * p scaled into 0..0xFFFF over r: ((p - start) * 0xFFFF + 0x7FFF) / size
 * per axis, 0 for an axis whose size is not positive. With clamp the
 * point is first pulled inside r; without it a point outside r answers
 * false.
 */
bool Point_ToAbsolute(Point p, const Rect *r, bool clamp, Point *out);
/*
 * The absolute position p (0..0xFFFF per axis) carried into bounds:
 * start + p * size / 0xFFFF (an empty bounds has size 0). With clamp a
 * position outside 0..0xFFFF is clamped, without it refused (false).
 */
bool Point_FromAbsolute(Point p, const Rect *bounds, bool clamp, Point *out);

/* Whether a colour depth fits a pixel size (paletted modes are 8 bits). */
bool Display_DepthFitsBpp(uint32_t depth, uint32_t bitsPerPixel, bool paletted);
/* 32 for depth 24 at 32 bits per pixel, else depth. */
uint32_t Display_NormalizeDepth(uint32_t depth, uint32_t bitsPerPixel);

