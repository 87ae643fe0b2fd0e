/*
 * circList_test.cpp --
 *
 *    Tests of the circular lists: every ring is walked both ways after each
 *    operation, so a prev pointer left stale shows up at once.
 */
#include "misc/circList.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

struct Item {
   char name;
   CircListLink link;
};

Item *
ItemOf(CircListLink *link)
{
   return reinterpret_cast<Item *>(reinterpret_cast<char *>(link) - offsetof(Item, link));
}

/*
 * The names of the ring's members from start->next round to start (a head
 * without a name gives '.'), after checking that walking backwards gives
 * the same ring.
 */
std::string
Ring(CircListLink *start, CircListLink *head = nullptr)
{
   std::string forward, backward;
   CircListLink *p = start;
   int guard = 0;
   do {
      p = p->next;
      forward += p == head ? '.' : ItemOf(p)->name;
   } while (p != start && ++guard < 100);
   p = start;
   do {
      backward.insert(backward.begin(), p == head ? '.' : ItemOf(p)->name);
      p = p->prev;
   } while (p != start && ++guard < 200);
   EXPECT_EQ(forward, backward) << "the prev pointers disagree with next";
   return forward;
}

class CircListTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      CircList_Init(&head);
      for (int k = 0; k < 6; k++) {
         items[k].name = static_cast<char>('a' + k);
         CircList_Init(&items[k].link);
      }
   }
   CircListLink head;
   Item items[6];
};

TEST_F(CircListTest, InitMakesARingOfOne)
{
   EXPECT_EQ(CircList_Init(&head), &head);
   EXPECT_EQ(head.next, &head);
   EXPECT_EQ(head.prev, &head);
}

TEST_F(CircListTest, SpliceBeforeTheHeadAppends)
{
   for (int k = 0; k < 3; k++) {
      CircList_SpliceBefore(&head, &items[k].link);
   }
   EXPECT_EQ(Ring(&head, &head), "abc.");
}

TEST_F(CircListTest, SpliceAfterALinkInserts)
{
   CircList_SpliceBefore(&head, &items[0].link);
   CircList_SpliceBefore(&head, &items[1].link);
   CircList_Splice(&items[0].link, &items[2].link);
   EXPECT_EQ(Ring(&head, &head), "acb.");
   CircList_Splice(&head, &items[3].link);
   EXPECT_EQ(Ring(&head, &head), "dacb.");
}

TEST_F(CircListTest, SpliceJoinsTwoRings)
{
   /* Ring one: head a b; ring two: c d e (started from c). */
   CircList_SpliceBefore(&head, &items[0].link);
   CircList_SpliceBefore(&head, &items[1].link);
   CircList_SpliceBefore(&items[2].link, &items[3].link);
   CircList_SpliceBefore(&items[2].link, &items[4].link);
   EXPECT_EQ(Ring(&items[2].link), "dec");

   CircList_Splice(&items[0].link, &items[2].link);
   EXPECT_EQ(Ring(&head, &head), "adecb.");
}

TEST_F(CircListTest, SpliceOfOneRingSplitsIt)
{
   for (int k = 0; k < 5; k++) {
      CircList_SpliceBefore(&head, &items[k].link);
   }
   EXPECT_EQ(Ring(&head, &head), "abcde.");
   /* Splitting at b and d: {b, e, head, a} and {d, c}. */
   CircList_Splice(&items[1].link, &items[3].link);
   EXPECT_EQ(Ring(&head, &head), "ab" "e.");
   EXPECT_EQ(Ring(&items[3].link), "cd");
   /* Splicing the same two links again joins them back. */
   CircList_Splice(&items[1].link, &items[3].link);
   EXPECT_EQ(Ring(&head, &head), "abcde.");
}

TEST_F(CircListTest, UnlinkClosesTheRing)
{
   for (int k = 0; k < 3; k++) {
      CircList_SpliceBefore(&head, &items[k].link);
   }
   CircList_Unlink(&items[1].link);
   EXPECT_EQ(Ring(&head, &head), "ac.");
   EXPECT_EQ(items[1].link.next, &items[1].link);
   EXPECT_EQ(items[1].link.prev, &items[1].link);
   CircList_Unlink(&items[0].link);
   CircList_Unlink(&items[2].link);
   EXPECT_EQ(head.next, &head);
   EXPECT_EQ(head.prev, &head);
}

TEST_F(CircListTest, UnlinkOfTheOnlyElementEmptiesTheList)
{
   CircList_SpliceBefore(&head, &items[0].link);
   CircList_Unlink(&items[0].link);
   EXPECT_EQ(head.next, &head);
   EXPECT_EQ(head.prev, &head);
   /* A ring of one stays one. */
   CircList_Unlink(&items[0].link);
   EXPECT_EQ(items[0].link.next, &items[0].link);
}

}  // namespace
