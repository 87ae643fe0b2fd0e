/*
 * listenerList_test.cpp --
 *
 *    Listener lists: notification order, null callbacks, destroying one
 *    list among others (also one that never was on the list of lists),
 *    and destroying all lists.
 */
#include "qor/listenerList/listenerList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Seen {
   std::vector<std::string> calls;
};

struct Tag {
   Seen *seen;
   const char *name;
};

void
Record(void *data, int32_t first, int32_t second)
{
   auto *tag = static_cast<Tag *>(data);
   tag->seen->calls.push_back(std::string(tag->name) + ":" + std::to_string(first) + "," +
                              std::to_string(second));
}

TEST(ListenerListTest, NotifiesNewestFirstAndSkipsNullCallbacks)
{
   Seen seen;
   Tag x{&seen, "X"}, y{&seen, "Y"};
   ListenerList *list = ListenerList_Create();
   EXPECT_TRUE(ListenerList_Add(list, Record, &x));
   EXPECT_TRUE(ListenerList_Add(list, nullptr, &x));
   EXPECT_TRUE(ListenerList_Add(list, Record, &y));
   ListenerList_Notify(list, 3, -4);
   EXPECT_EQ(seen.calls, (std::vector<std::string>{"Y:3,-4", "X:3,-4"}));
   ListenerList_Destroy(list);
}

/* Destroying every list reaches the process's other lists too (the
 * modules' own): this runs in a child of its own, which says by its exit
 * code whether every check held. */
void
DestroyOneThenAll(void)
{
   ListenerList_DestroyAll();
   ListenerList_DestroyAll();  // nothing left: does nothing
   Seen seen;
   Tag a{&seen, "A"}, b{&seen, "B"}, c{&seen, "C"};
   ListenerList *la = ListenerList_Create();
   ListenerList *lb = ListenerList_Create();
   ListenerList *lc = ListenerList_Create();
   ListenerList_Add(la, Record, &a);
   ListenerList_Add(lb, Record, &b);
   ListenerList_Add(lc, Record, &c);
   ListenerList_Destroy(lb);  // a middle list
   ListenerList_Notify(la, 1, 0);
   ListenerList_Notify(lc, 2, 0);
   EXPECT_EQ(seen.calls, (std::vector<std::string>{"A:1,0", "C:2,0"}));

   // A list that never was on the list of lists frees alone.
   auto *loose = static_cast<ListenerList *>(calloc(1, sizeof(ListenerList)));
   ListenerList_Add(loose, Record, &b);
   ListenerList_Destroy(loose);
   ASSERT_EQ(lc->nextList, la);
   ListenerList_Notify(la, 5, 6);
   EXPECT_EQ(seen.calls.back(), "A:5,6");
   ListenerList_DestroyAll();  // frees la; ASan reports anything left over
   exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(ListenerListTest, DestroyOneLeavesTheOthersAndDestroyAllEmpties)
{
   EXPECT_EXIT(DestroyOneThenAll(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
