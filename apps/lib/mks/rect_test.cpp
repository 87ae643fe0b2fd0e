/*
 * rect_test.cpp --
 *
 *    The saturating rectangle helpers: one table of cases (the helpers'
 *    known vectors and every helper at the 32-bit limits), and a property
 *    run of the intersection, union, rebase and mapping against the same
 *    formulas written in 64-bit arithmetic with explicit saturation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib/mks/rect.h"

namespace {

const int32_t MAX = INT32_MAX;
const int32_t MIN = INT32_MIN;

bool
Same(const Rect &a, const Rect &b)
{
   // Compares the raw edges, unlike Rect_Equal, so that two different empty rectangles count as a
   // mismatch.
   return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string
Str(const Rect &r)
{
   return "{" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " +
          std::to_string(r.right) + ", " + std::to_string(r.bottom) + "}";
}

// One row of the table. The body is stored as a function and runs only in the loop at the end,
// which prints its text together with the name.
struct Case {
   const char *name;
   std::function<std::string()> run;   // "" when the case holds, else what was seen
};

// Checks the returned flag and the rectangle together. Cases for helpers that return nothing pass
// true on both sides, which leaves only the edges to compare.
std::string
ExpectRect(bool ok, const Rect &got, bool wantOk, const Rect &want)
{
   if (ok == wantOk && Same(got, want)) {
      return "";
   }
   return std::string(ok ? "true " : "false ") + Str(got);
}

std::string
ExpectInt(int64_t got, int64_t want)
{
   return got == want ? "" : std::to_string(got);
}

std::string
ExpectPoint(Point got, Point want)
{
   return got.x == want.x && got.y == want.y
             ? ""
             : "(" + std::to_string(got.x) + ", " + std::to_string(got.y) + ")";
}

TEST(RectUtilTest, TableOfCases)
{
   const std::vector<Case> cases = {
      {"FromXYWH right saturates", [] {
          Rect r;
          // 0x7FFFFFF0 + 0x20 passes INT32_MAX, so the right edge stops there and the call answers
          // false.
          bool ok = Rect_FromXYWH(&r, 0x7FFFFFF0, 0, 0x20, 1);
          return ExpectRect(ok, r, false, {0x7FFFFFF0, 0, MAX, 1});
       }},
      {"FromXYWH negative width", [] {
          Rect r;
          // The negative width counts as 0, so right equals left (7) and only the flag tells that
          // the size was bad.
          bool ok = Rect_FromXYWH(&r, 7, 3, -5, 2);
          return ExpectRect(ok, r, false, {7, 3, 7, 5});
       }},
      {"FromXYWH plain", [] {
          Rect r;
          bool ok = Rect_FromXYWH(&r, -4, 6, 10, 20);
          return ExpectRect(ok, r, true, {-4, 6, 6, 26});
       }},
      {"FromXYWH exactly the limit", [] {
          Rect r;
          // Landing exactly on a limit is not saturation: MAX - 10 + 10 is MAX and MIN + MAX is
          // -1, and the call still answers true.
          bool ok = Rect_FromXYWH(&r, MAX - 10, MIN, 10, MAX);
          return ExpectRect(ok, r, true, {MAX - 10, MIN, MAX, -1});
       }},
      {"FromSize", [] {
          Rect r;
          RectSize s = {640, 480};
          Rect_FromSize(&r, &s);
          return ExpectRect(true, r, true, {0, 0, 640, 480});
       }},
      {"AddSat overflow up", [] {
          int32_t out;
          // If the call wrongly succeeded, the case would report 1, which differs from the
          // expected limit.
          bool ok = Int32_AddSat(MAX, 1, &out);
          return ExpectInt(ok ? 1 : out, MAX);
       }},
      {"AddSat overflow down", [] {
          int32_t out;
          bool ok = Int32_AddSat(MIN, -1, &out);
          return ExpectInt(ok ? 1 : out, MIN);
       }},
      {"AddSat exact", [] {
          int32_t out;
          // The opposite limits add up to -1 without overflow; 99 stands for a wrongly reported
          // one.
          bool ok = Int32_AddSat(MAX, MIN, &out);
          return ExpectInt(ok ? out : 99, -1);
       }},
      {"Union with an empty rect", [] {
          Rect a = {5, 5, 5, 9};
          Rect b = {1, 1, 2, 2};
          // a has left equal to right, so it is empty despite its height and b replaces it whole.
          Rect_Union(&a, &b);
          return ExpectRect(true, a, true, {1, 1, 2, 2});
       }},
      {"Union ignores an empty b", [] {
          Rect a = {1, 1, 2, 2};
          Rect b = {MIN, MIN, MIN, MAX};
          // Were b's edges used, the box would reach out to MIN on two sides and to MAX at the
          // bottom.
          Rect_Union(&a, &b);
          return ExpectRect(true, a, true, {1, 1, 2, 2});
       }},
      {"Union at the limits", [] {
          Rect a = {MIN, 0, 0, 1};
          Rect b = {0, MIN, MAX, MAX};
          Rect_Union(&a, &b);
          return ExpectRect(true, a, true, {MIN, MIN, MAX, MAX});
       }},
      {"Distance on the edge", [] {
          Rect r = {0, 0, 10, 10};
          // Column 9 is the last one of a rectangle whose right edge is 10, so the overshoot is 9
          // - 9 = 0.
          return ExpectInt(Rect_Distance(&r, {9, 9}), 0);
       }},
      {"Distance outside", [] {
          Rect r = {0, 0, 10, 10};
          return ExpectInt(Rect_Distance(&r, {12, 5}), 3);
       }},
      {"Distance inside", [] {
          Rect r = {0, 0, 10, 10};
          // The left and top overshoots are 0 - 5 = -5, the right and bottom ones 5 - 9 = -4, and
          // the largest is reported.
          return ExpectInt(Rect_Distance(&r, {5, 5}), -4);
       }},
      {"Distance saturates", [] {
          Rect r = {MAX - 1, 0, MAX, 1};
          // MAX - 1 - MIN is 2^32 - 2, which a 32-bit subtraction would wrap to -2.
          return ExpectInt(Rect_Distance(&r, {MIN, 0}), MAX);
       }},
      {"Distance with a right edge at the minimum", [] {
          Rect r = {MIN, MIN, MIN, MIN};
          // The last column before an edge at MIN is held at MIN, and MAX - MIN then saturates.
          return ExpectInt(Rect_Distance(&r, {MAX, 0}), MAX);
       }},
      {"MapClipped into a doubled rect", [] {
          Rect src = {0, 0, 100, 100}, bound = {50, 0, 200, 100}, dst = {0, 0, 200, 200};
          Rect clip, mapped;
          // The clip starts at 50, so the left edge moves by 50 * 200 / 100 = 100. The other three
          // edges are not clipped and stay on dst's edges.
          bool ok = Rect_MapClipped(&clip, &src, &bound, &mapped, &dst);
          std::string c = ExpectRect(ok, clip, true, {50, 0, 100, 100});
          return c.empty() ? ExpectRect(ok, mapped, true, {100, 0, 200, 200}) : c;
       }},
      {"MapClipped without overlap zeroes both", [] {
          Rect src = {0, 0, 10, 10}, bound = {10, 0, 20, 10}, dst = {0, 0, 20, 20};
          // bound starts at src's exclusive right edge, so the two touch without overlapping. The
          // outputs start as ones to show that they really are zeroed on failure.
          Rect clip = {1, 1, 1, 1}, mapped = {1, 1, 1, 1};
          bool ok = Rect_MapClipped(&clip, &src, &bound, &mapped, &dst);
          std::string c = ExpectRect(ok, clip, false, {0, 0, 0, 0});
          return c.empty() ? ExpectRect(ok, mapped, false, {0, 0, 0, 0}) : c;
       }},
      {"MapClipped of the widest rects", [] {
          Rect src = {MIN, MIN, MAX, MAX}, bound = {0, 0, MAX, MAX}, dst = {0, 0, 2, 2};
          Rect mapped;
          // The left offset is 2^31 over a source width of 2^32 - 1, so 2^31 * 2 / (2^32 - 1)
          // truncates to 1. The clip output is passed as NULL, which is allowed.
          bool ok = Rect_MapClipped(nullptr, &src, &bound, &mapped, &dst);
          return ExpectRect(ok, mapped, true, {1, 1, 2, 2});
       }},
      {"MapClipped into an empty dst", [] {
          Rect src = {0, 0, 10, 10}, bound = src, dst = {0, 0, 0, 5};
          Rect mapped;
          // The clip itself is not empty here; the zero width of dst makes the mapped rectangle
          // empty and the call answer false.
          bool ok = Rect_MapClipped(nullptr, &src, &bound, &mapped, &dst);
          return ExpectRect(ok, mapped, false, {0, 0, 0, 0});
       }},
      {"Offset saturates", [] {
          Rect r = {MAX - 1, MIN + 1, MAX, 0}, out;
          // Left and right both stop at MAX and top stops at MIN, while bottom still moves by the
          // full -5.
          bool ok = Rect_Offset(&out, &r, {5, -5});
          return ExpectRect(ok, out, false, {MAX, MIN, MAX, -5});
       }},
      {"OffsetNeg of the minimum", [] {
          Rect r = {0, 0, 1, 1}, out;
          // MIN has no 32-bit negation, so the helper must subtract it in 64 bits: 0 - MIN and 1 -
          // MIN both saturate to MAX, and the result has no width left.
          bool ok = Rect_OffsetNeg(&out, &r, {MIN, 1});
          return ExpectRect(ok, out, false, {MAX, -1, MAX, 0});
       }},
      {"OffsetNeg exact", [] {
          Rect r = {10, 10, 20, 20}, out;
          bool ok = Rect_OffsetNeg(&out, &r, {10, -10});
          return ExpectRect(ok, out, true, {0, 20, 10, 30});
       }},
      {"Equal: two different empty rects", [] {
          Rect a = {0, 0, 0, 0}, b = {MAX, 5, MIN, 6};
          // b is empty because its left lies beyond its right, although its rows 5..6 are not.
          return ExpectInt(Rect_Equal(&a, &b), 1);
       }},
      {"SameSize of the widest rects", [] {
          Rect a = {MIN, 0, MAX, 1}, b = {MIN + 1, 5, MAX, 6};
          // The tens digit holds the comparison of widths 2^32 - 1 and 2^32 - 2, which must fail,
          // and the units digit that of a rectangle with itself.
          return ExpectInt(Rect_SameSize(&a, &b) * 10 + Rect_SameSize(&a, &a), 1);
       }},
      {"Contains edges as they are", [] {
          Rect outer = {0, 0, 10, 10}, inner = {0, 0, 10, 10}, over = {0, 0, 11, 10};
          // 10 means that the equal rectangle is contained and that the one reaching a column
          // further is not.
          return ExpectInt(Rect_Contains(&outer, &inner) * 10 + Rect_Contains(&outer, &over), 10);
       }},
      {"ContainsPoint excludes right and bottom", [] {
          Rect r = {MIN, MIN, MAX, MAX};
          // MIN is the first column and row and counts as inside; MAX is the exclusive right edge
          // and does not.
          return ExpectInt(Rect_ContainsPoint(&r, {MIN, MIN}) * 10 +
                              Rect_ContainsPoint(&r, {MAX, 0}),
                           10);
       }},
      {"ClampPoint into the last column", [] {
          Rect r = {0, 0, 10, 10};
          Point p = {MAX, MIN};
          bool moved = Rect_ClampPoint(&r, &p);
          return moved ? ExpectPoint(p, {9, 0}) : "not moved";
       }},
      {"ClampPoint inside does not move", [] {
          Rect r = {0, 0, 10, 10};
          Point p = {3, 4};
          return Rect_ClampPoint(&r, &p) ? "moved" : ExpectPoint(p, {3, 4});
       }},
      {"Rebase saturates", [] {
          Rect from = {MIN, 0, 0, 1}, to = {MAX, 0, MAX, 1};
          Point out;
          // 0 - MIN + MAX is 2^32 - 1, beyond the upper limit.
          Point_Rebase(&out, {0, 0}, &from, &to);
          return ExpectPoint(out, {MAX, 0});
       }},
      {"Rect_Rebase at the limits", [] {
          Rect a = {MAX, MIN, 0, 0}, b = {MIN, MAX, 0, 0}, in = {1, -1, 5, 6}, out;
          // Left is 1 + (MAX - MIN) and top is -1 + (MIN - MAX), each about 2^32 away from zero.
          // Right and bottom have equal edges in a and b and stay as they were.
          Rect_Rebase(&out, &a, &b, &in);
          return ExpectRect(true, out, true, {MAX, MIN, 5, 6});
       }},
      {"Map 100 onto 200: the last column", [] {
          Rect from = {0, 0, 100, 100}, to = {10, 10, 210, 210};
          Point out;
          // Enlarging uses 199 / 99: column 99 gives 199, and row 50 gives 9950 / 99, rounded down
          // to 100.
          Point_MapBetweenRects(&from, &to, {99, 50}, &out);
          return ExpectPoint(out, {10 + 199, 10 + 100});
       }},
      {"Map onto the widest rect saturates", [] {
          Rect from = {0, 0, 2, 2}, to = {MIN, MIN, MAX, MAX};
          Point out;
          // The divisor is 2 - 1 = 1, so the offsets are multiplied by nearly 2^31 and both axes
          // run far past the limits, one each way.
          Point_MapBetweenRects(&from, &to, {MAX, MIN}, &out);
          return ExpectPoint(out, {MAX, MIN});
       }},
      {"Map a point before the start rounds down", [] {
          Rect from = {5, 6, 1105, 706}, to = {9, 2, 20, 9};
          Point out;
          Point_MapBetweenRects(&from, &to, {4, 5}, &out);
          return ExpectPoint(out, {8, 1});   // -1 * 11 / 1100 and -1 * 7 / 700 round to -1
       }},
      {"Absolute positions over a rect and back", [] {
          Rect r = {-5, -1, 17, 6};
          Point a, back;
          bool in = Point_ToAbsolute({6, 2}, &r, false, &a);
          bool out = Point_ToAbsolute({17, 2}, &r, false, &back);
          // (100, -100) is pulled to (16, -1), which is offset 21 of 22 columns and 0 of 7 rows.
          // The unclamped call before it is refused because 17 is the exclusive right edge.
          bool clamped = Point_ToAbsolute({100, -100}, &r, true, &back);
          std::string seen = (in && !out && clamped && back.x == (21 * 0xFFFF + 0x7FFF) / 22 &&
                              back.y == 0x7FFF / 7)
                                ? ""
                                : "to absolute";
          if (!seen.empty()) {
             return seen;
          }
          bool refused = Point_FromAbsolute({0x10000, 0}, &r, false, &back);
          // The position made from (6, 2) has to come back as the same pixel after both roundings.
          bool ok = Point_FromAbsolute(a, &r, false, &back);
          Point c;
          // -7 becomes 0 and gives left, -5. 0x20000 becomes 0xFFFF and gives -1 + 7 = 6, the
          // exclusive bottom edge.
          bool clampedBack = Point_FromAbsolute({-7, 0x20000}, &r, true, &c);
          return (!refused && ok && back.x == 6 && back.y == 2 && clampedBack &&
                  c.x == -5 && c.y == 6)
                    ? ""
                    : "from absolute " + std::to_string(back.x) + "," + std::to_string(back.y);
       }},
      {"Map from an empty rect", [] {
          Rect from = {0, 0, 0, 0}, to = {0, 0, 10, 10};
          Point out;
          Point_MapBetweenRects(&from, &to, {3, 4}, &out);
          return ExpectPoint(out, {27, 36});   // (3 - 0) * (10 - 1) / 1
       }},
      {"Depth fits", [] {
          // Each call fills one bit, the first the lowest. The expected value says that paletted 8
          // at 8 bits, 15 at 16 and 24 at 32 fit, while the other three do not.
          int bits = Display_DepthFitsBpp(8, 8, true) | Display_DepthFitsBpp(8, 16, true) << 1 |
                     Display_DepthFitsBpp(15, 16, false) << 2 |
                     Display_DepthFitsBpp(24, 32, false) << 3 |
                     Display_DepthFitsBpp(16, 24, false) << 4 |
                     Display_DepthFitsBpp(8, 8, false) << 5;
          return ExpectInt(bits, 0b001101);
       }},
      {"Depth normalized", [] {
          // Both results in one number: 32 * 100 + 24.
          return ExpectInt(Display_NormalizeDepth(24, 32) * 100 + Display_NormalizeDepth(24, 24),
                           3224);
       }},
   };
   for (const Case &c : cases) {
      // EXPECT and not ASSERT, so one failing case does not hide those after it.
      EXPECT_EQ(c.run(), "") << c.name;
   }
}

/* ---- the 64-bit reference ---- */

int64_t
Sat(int64_t v)
{
   return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v;
}

// The rule is written out again instead of calling Rect_IsEmpty, so that a mistake there cannot
// cancel itself out in the comparison.
bool
RefEmpty(const Rect &r)
{
   return r.left >= r.right || r.top >= r.bottom;
}

int64_t
RefExtent(int64_t start, int64_t end, bool empty)
{
   return empty ? 0 : std::min<int64_t>(end - start, INT32_MAX);
}

int64_t
RefMap(int64_t p, int64_t fs, int64_t wf, int64_t ts, int64_t wt)
{
   int64_t k = wf < wt ? 1 : 0;
   int64_t d = wf - k < 1 ? 1 : wf - k;
   int64_t n = (p - fs) * (wt - k);
   // Rounds down by another route than MapAxis does: the magnitude is rounded up and then negated.
   // For n = -11 and d = 1100, (11 + 1099) / 1100 = 1 gives -1.
   int64_t q = n >= 0 ? n / d : -((-n + d - 1) / d);   // rounded down
   return Sat(ts + q);
}

// A third of the values come from the limits and their neighbours, a third from -1000..1000, where
// rectangles overlap often, and the rest from the whole 32-bit range.
int32_t
Pick(std::mt19937 &rng)
{
   static const int32_t edges[] = {MIN, MIN + 1, -1, 0, 1, 100, MAX - 1, MAX};
   switch (rng() % 3) {
   case 0:
      return edges[rng() % 8];
   case 1:
      return (int32_t)(rng() % 2001) - 1000;
   default:
      return (int32_t)rng();
   }
}

// The edges are drawn without being ordered, so empty and inverted rectangles turn up often.
Rect
PickRect(std::mt19937 &rng)
{
   return Rect{Pick(rng), Pick(rng), Pick(rng), Pick(rng)};
}

TEST(RectUtilTest, AgreesWithTheWideReference)
{
   // The fixed seed gives the same values on each run, so a failure can be repeated.
   std::mt19937 rng(20261229);
   for (int i = 0; i < 20000; i++) {
      Rect a = PickRect(rng), b = PickRect(rng);
      Point p = {Pick(rng), Pick(rng)};

      Rect got;
      bool some = Rect_Intersect(&got, &a, &b);
      Rect want = {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                   std::min(a.bottom, b.bottom)};
      // The raw edges must agree even when the common part is empty, as Rect_Intersect writes it
      // out in that case too.
      ASSERT_TRUE(Same(got, want) && some == !RefEmpty(want)) << Str(a) << Str(b);
      ASSERT_EQ(Rect_Intersect(nullptr, &a, &b), some);

      Rect u = a;
      Rect_Union(&u, &b);
      // a is tested first, as in Rect_Union, because with two empty rectangles the result must
      // carry b's edges.
      Rect wantU = RefEmpty(a) ? b
                   : RefEmpty(b)
                      ? a
                      : Rect{std::min(a.left, b.left), std::min(a.top, b.top),
                             std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
      ASSERT_TRUE(Same(u, wantU)) << Str(a) << Str(b);

      Point r;
      Point_Rebase(&r, p, &a, &b);
      ASSERT_EQ(r.x, Sat((int64_t)p.x - a.left + b.left));
      ASSERT_EQ(r.y, Sat((int64_t)p.y - a.top + b.top));

      Point m;
      Point_MapBetweenRects(&a, &b, p, &m);
      bool ea = RefEmpty(a), eb = RefEmpty(b);
      // The extents are capped at INT32_MAX on both sides of the comparison; without the cap the
      // reference product could leave 64 bits.
      ASSERT_EQ(m.x, RefMap(p.x, a.left, RefExtent(a.left, a.right, ea), b.left,
                            RefExtent(b.left, b.right, eb)))
         << Str(a) << Str(b) << p.x;
      ASSERT_EQ(m.y, RefMap(p.y, a.top, RefExtent(a.top, a.bottom, ea), b.top,
                            RefExtent(b.top, b.bottom, eb)))
         << Str(a) << Str(b) << p.y;
   }
}

}  // namespace
