/*
 * valueRegion_test.cpp --
 *
 *    Value regions against an independent implementation of the same
 *    banded algebra (pixman's 32-bit regions): with values that never
 *    differ, random rectangle sets give the same boxes under union,
 *    intersection, subtraction and inverse. Then the value rules (which
 *    operand's value a part keeps, kind-2 offsets in cuts and merges), the
 *    shared blocks, block growth, translation limits and equality.
 */
#include "qor/valueRegion/valueRegion.h"
#include "qor/valueRegion/valueRegionInt.h"

#include <gtest/gtest.h>
#include <pixman.h>

#include <random>
#include <string>
#include <vector>

namespace {

const RegionValue kPlain = {0, 0, 0, 0};

ValueBox
Box(int32_t x1, int32_t y1, int32_t x2, int32_t y2, RegionValue v = kPlain)
{
   return ValueBox{x1, y1, x2, y2, v};
}

std::string
IsEmptyText(const std::string &s)
{
   return s.empty() ? "empty" : s;
}

std::string
Describe(const ValueRegion *r)
{
   int n = 0;
   const ValueBox *b = ValueRegion_Boxes(r, &n);
   std::string out;
   for (int i = 0; i < n; i++) {
      out += "(" + std::to_string(b[i].x1) + "," + std::to_string(b[i].y1) + "," +
             std::to_string(b[i].x2) + "," + std::to_string(b[i].y2) + ")";
   }
   return IsEmptyText(out);
}

std::string
Describe(pixman_region32_t *r)
{
   int n = 0;
   pixman_box32_t *b = pixman_region32_rectangles(r, &n);
   std::string out;
   for (int i = 0; i < n; i++) {
      out += "(" + std::to_string(b[i].x1) + "," + std::to_string(b[i].y1) + "," +
             std::to_string(b[i].x2) + "," + std::to_string(b[i].y2) + ")";
   }
   return IsEmptyText(out);
}


/* The same rectangle set in both implementations. */
struct Pair {
   ValueRegion mine;
   pixman_region32_t theirs;

   Pair()
   {
      ValueRegion_Init(&mine, nullptr, 0);
      pixman_region32_init(&theirs);
   }
   ~Pair()
   {
      ValueRegion_Fini(&mine);
      pixman_region32_fini(&theirs);
   }
   void Add(int32_t x1, int32_t y1, int32_t x2, int32_t y2)
   {
      ValueBox b = Box(x1, y1, x2, y2);
      ASSERT_TRUE(ValueRegion_UnionBox(&mine, &mine, &b));
      pixman_region32_union_rect(&theirs, &theirs, x1, y1, static_cast<unsigned>(x2 - x1),
                                 static_cast<unsigned>(y2 - y1));
   }
};

TEST(ValueRegionTest, RandomSetsGiveTheBoxesOfAnIndependentImplementation)
{
   std::mt19937 rng(20261227);
   std::uniform_int_distribution<int> coord(0, 40), size(1, 15), count(1, 10);
   for (int round = 0; round < 300; round++) {
      SCOPED_TRACE(round);
      Pair a, b;
      for (Pair *p : {&a, &b}) {
         for (int i = count(rng); i > 0; i--) {
            int x = coord(rng), y = coord(rng);
            p->Add(x, y, x + size(rng), y + size(rng));
         }
      }
      ASSERT_EQ(Describe(&a.mine), Describe(&a.theirs));

      Pair result;
      ASSERT_TRUE(ValueRegion_Union(&result.mine, &a.mine, &b.mine));
      pixman_region32_union(&result.theirs, &a.theirs, &b.theirs);
      EXPECT_EQ(Describe(&result.mine), Describe(&result.theirs)) << "union";

      ASSERT_TRUE(ValueRegion_Intersect(&result.mine, &a.mine, &b.mine));
      pixman_region32_intersect(&result.theirs, &a.theirs, &b.theirs);
      EXPECT_EQ(Describe(&result.mine), Describe(&result.theirs)) << "intersect";

      ASSERT_TRUE(ValueRegion_Subtract(&result.mine, &a.mine, &b.mine));
      pixman_region32_subtract(&result.theirs, &a.theirs, &b.theirs);
      EXPECT_EQ(Describe(&result.mine), Describe(&result.theirs)) << "subtract";

      int x = coord(rng), y = coord(rng);
      ValueBox bounds = Box(x - 10, y - 10, x + 20, y + 25);
      pixman_box32_t theirBounds = {bounds.x1, bounds.y1, bounds.x2, bounds.y2};
      ASSERT_TRUE(ValueRegion_Inverse(&result.mine, &a.mine, &bounds));
      pixman_region32_inverse(&result.theirs, &a.theirs, &theirBounds);
      EXPECT_EQ(Describe(&result.mine), Describe(&result.theirs)) << "inverse";

      // Results in place of an operand.
      ASSERT_TRUE(ValueRegion_Subtract(&a.mine, &a.mine, &b.mine));
      pixman_region32_subtract(&a.theirs, &a.theirs, &b.theirs);
      EXPECT_EQ(Describe(&a.mine), Describe(&a.theirs)) << "subtract in place";

      int n = 0;
      pixman_box32_t *e = pixman_region32_extents(&result.theirs);
      if (ValueRegion_NotEmpty(&result.mine)) {
         EXPECT_EQ(result.mine.extents.x1, e->x1);
         EXPECT_EQ(result.mine.extents.y2, e->y2);
         ValueRegion_Area(&result.mine, &n);
         EXPECT_EQ(n, pixman_region32_n_rects(&result.theirs));
      }
   }
}

TEST(ValueRegionTest, KindTwoBoxesSideBySideMergeIntoOne)
{
   ValueBox left = Box(0, 0, 10, 10, {2, 7, 100, 200});
   ValueBox right = Box(10, 0, 20, 10, {2, 7, 110, 200});
   ValueRegion a, b, u;
   ValueRegion_Init(&a, &left, 0);
   ValueRegion_Init(&b, &right, 0);
   ValueRegion_Init(&u, nullptr, 0);
   ASSERT_TRUE(ValueRegion_Union(&u, &a, &b));
   int n = 0;
   const ValueBox *boxes = ValueRegion_Boxes(&u, &n);
   ASSERT_EQ(n, 1);
   EXPECT_EQ(Describe(&u), "(0,0,20,10)");
   EXPECT_EQ(boxes[0].value.b, 100);
   EXPECT_EQ(boxes[0].value.c, 200);

   // A source offset that does not continue keeps two boxes; so does another A.
   ValueBox shifted = Box(10, 0, 20, 10, {2, 7, 111, 200});
   ValueRegion_Fini(&b);
   ValueRegion_Init(&b, &shifted, 0);
   ASSERT_TRUE(ValueRegion_Union(&u, &a, &b));
   EXPECT_EQ(Describe(&u), "(0,0,10,10)(10,0,20,10)");

   // Stacked bands coalesce when C follows y.
   ValueBox below = Box(0, 10, 10, 15, {2, 7, 100, 210});
   ValueRegion_Fini(&b);
   ValueRegion_Init(&b, &below, 0);
   ASSERT_TRUE(ValueRegion_Union(&u, &a, &b));
   EXPECT_EQ(Describe(&u), "(0,0,10,15)");
   ValueRegion_Fini(&a);
   ValueRegion_Fini(&b);
   ValueRegion_Fini(&u);
}

TEST(ValueRegionTest, PartsKeepTheValueOfTheirOperand)
{
   ValueBox wide = Box(0, 0, 30, 10, {2, 1, 1000, 5000});
   ValueBox middle = Box(10, 4, 20, 6, {1, 9, 9, 0});
   ValueRegion a, b, r;
   ValueRegion_Init(&a, &wide, 0);
   ValueRegion_Init(&b, &middle, 0);
   ValueRegion_Init(&r, nullptr, 0);

   struct Expect {
      int32_t x1, y1, kind, b, c;
   };
   auto check = [&](const char *what, std::vector<Expect> want) {
      SCOPED_TRACE(what);
      int n = 0;
      const ValueBox *boxes = ValueRegion_Boxes(&r, &n);
      ASSERT_EQ(n, static_cast<int>(want.size())) << Describe(&r);
      for (int i = 0; i < n; i++) {
         EXPECT_EQ(boxes[i].x1, want[i].x1);
         EXPECT_EQ(boxes[i].y1, want[i].y1);
         EXPECT_EQ(boxes[i].value.kind, want[i].kind);
         EXPECT_EQ(boxes[i].value.b, want[i].b);
         EXPECT_EQ(boxes[i].value.c, want[i].c);
      }
   };

   ASSERT_TRUE(ValueRegion_Union(&r, &a, &b));
   check("union: b's values where b covers, a's (moved) elsewhere",
         {{0, 0, 2, 1000, 5000},
          {0, 4, 2, 1000, 5004}, {10, 4, 1, 9, 0}, {20, 4, 2, 1020, 5004},
          {0, 6, 2, 1000, 5006}});
   ASSERT_TRUE(ValueRegion_Subtract(&r, &a, &b));
   check("subtract", {{0, 0, 2, 1000, 5000},
                      {0, 4, 2, 1000, 5004}, {20, 4, 2, 1020, 5004},
                      {0, 6, 2, 1000, 5006}});
   ASSERT_TRUE(ValueRegion_Intersect(&r, &b, &a));
   check("intersect takes the second operand's value", {{10, 4, 2, 1010, 5004}});
   ValueBox bounds = Box(5, 0, 25, 10, {4, 3, 0, 0});
   ASSERT_TRUE(ValueRegion_Inverse(&r, &b, &bounds));
   check("inverse: the bounding box's value",
         {{5, 0, 4, 0, 0}, {5, 4, 4, 0, 0}, {20, 4, 4, 0, 0}, {5, 6, 4, 0, 0}});
   ValueRegion_Fini(&a);
   ValueRegion_Fini(&b);
   ValueRegion_Fini(&r);
}

TEST(ValueRegionTest, EmptyResultsUseTheSharedEmptyBlock)
{
   ValueBox one = Box(0, 0, 5, 5);
   ValueRegion a, empty, r;
   ValueRegion_Init(&a, &one, 0);
   ValueRegion_Init(&empty, nullptr, 0);
   ValueRegion_Init(&r, nullptr, 8);
   EXPECT_NE(r.data, &gValueRegionEmptyData);  // room for the hint
   ASSERT_TRUE(ValueRegion_Intersect(&r, &a, &empty));
   EXPECT_EQ(r.data, &gValueRegionEmptyData);
   EXPECT_FALSE(ValueRegion_NotEmpty(&r));
   ASSERT_TRUE(ValueRegion_Subtract(&r, &a, &a));
   EXPECT_EQ(r.data, &gValueRegionEmptyData);

   ValueBox far = Box(100, 100, 120, 130);
   ValueRegion b;
   ValueRegion_Init(&b, &far, 0);
   ASSERT_TRUE(ValueRegion_Union(&r, &a, &b));
   int n = 0;
   EXPECT_EQ(ValueRegion_Area(&r, &n), 25u + 600u);
   EXPECT_EQ(n, 2);
   ValueRegion_Clear(&r);
   EXPECT_EQ(r.data, &gValueRegionEmptyData);
   EXPECT_EQ(r.extents.x1, 0);

   /* Sides that span more than half the 32-bit range, and an area beyond 32 bits. */
   ValueBox wide = Box(-1000000000, 0, 1500000000, 3);
   ValueRegion w;
   ValueRegion_Init(&w, &wide, 0);
   EXPECT_EQ(ValueRegion_Area(&w, &n), 7500000000ull);
   EXPECT_EQ(n, 1);
   ValueRegion_Fini(&w);

   ValueRegion *made = ValueRegion_Create(&one, 0);
   EXPECT_TRUE(ValueRegion_Equal(made, &a));
   EXPECT_FALSE(ValueRegion_Equal(made, &b));
   ValueRegion_Destroy(made);
   ValueRegion_Fini(&a);
   ValueRegion_Fini(&b);
}

TEST(ValueRegionTest, BlocksGrowByTheirCountThenBy250)
{
   ValueRegion r;
   ValueRegion_Init(&r, nullptr, 0);
   std::vector<int32_t> capacities;
   for (int i = 0; i < 1100; i++) {
      ValueBox b = Box(2 * i, 0, 2 * i + 1, 1);
      ASSERT_TRUE(ValueRegionAppend(&r, &b));
      if (capacities.empty() || capacities.back() != r.data->capacity) {
         capacities.push_back(r.data->capacity);
      }
   }
   EXPECT_EQ(capacities, (std::vector<int32_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 762, 1012,
                                               1262}));
   ValueRegion_Fini(&r);

   // A one-box region gets room for the new box and its own.
   ValueBox first = Box(0, 0, 1, 1);
   ValueRegion_Init(&r, &first, 0);
   ValueBox second = Box(0, 2, 1, 3);
   ASSERT_TRUE(ValueRegionAppend(&r, &second));
   EXPECT_EQ(r.data->capacity, 2);
   EXPECT_EQ(r.data->count, 2);
   ValueRegion_Fini(&r);
}

TEST(ValueRegionTest, TranslationDropsAndCutsAtTheLimits)
{
   ValueRegion r;
   ValueRegion_Init(&r, nullptr, 0);
   ValueBox near = Box(0, 0, 10, 10, {2, 0, 0, 0});
   ValueBox farther = Box(100, 0, 110, 10);
   ASSERT_TRUE(ValueRegion_UnionBox(&r, &r, &near));
   ASSERT_TRUE(ValueRegion_UnionBox(&r, &r, &farther));
   // Moved so that the far box starts past the upper limit and the near one crosses it.
   ValueRegion_Translate(&r, VALUEREGION_COORD_MAX - 5, 0);
   int n = 0;
   const ValueBox *b = ValueRegion_Boxes(&r, &n);
   ASSERT_EQ(n, 1);
   EXPECT_EQ(b[0].x1, VALUEREGION_COORD_MAX - 5);
   EXPECT_EQ(b[0].x2, VALUEREGION_COORD_MAX);
   ValueRegion_Translate(&r, 10, 0);
   EXPECT_FALSE(ValueRegion_NotEmpty(&r));
   ValueRegion_Fini(&r);

   // A cut at the lower limit moves a kind-2 value with the edge.
   ValueBox low = Box(-10, 0, 10, 5, {2, 1, 50, 60});
   ValueRegion_Init(&r, &low, 0);
   ValueRegion_TranslateClipped(&r, 0, 0, 0, 100);
   EXPECT_EQ(Describe(&r), "(0,0,10,5)");
   EXPECT_EQ(r.extents.value.b, 60);
   ValueRegion_Fini(&r);
}

}  // namespace
