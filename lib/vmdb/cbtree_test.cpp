/*
 * cbtree_test.cpp --
 *
 *    Tests of the callback tree: the database's matching of changed paths
 *    against registrations with "#", "##", exact and subtree forms,
 *    checked against a brute-force matcher for many insertion orders and
 *    after removals; node bookkeeping; the generic tree's roll-back when
 *    memory runs out; and Vmdb_PathIsInstance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vmdb/cbtree.h"
#include "vmdb/vmdbCallback.h"
#include "vmdb/vmdbFailingAllocator.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbTestSupport.h"

namespace {

// Reads from index 1 to skip the leading '/', so "/" gives no parts and "/a/#1/" gives "a" and
// "#1". The path must end in '/', because each step moves at just past the slash that closed the
// part.
std::vector<std::string>
Split(const std::string &path)
{
   std::vector<std::string> parts;
   size_t at = 1;
   while (at < path.size()) {
      size_t end = path.find('/', at);
      parts.push_back(path.substr(at, end - at));
      at = end + 1;
   }
   return parts;
}

/* Whether a registered component stands for a changed one. */
bool
ComponentMatches(const std::string &reg, const std::string &changed)
{
   if (reg == changed) {
      return true;
   }
   // "#" stands for "#1" but not for "##5". The length test comes first, so changed[1] exists when
   // it is read; "#" against "#" was already settled by equality.
   if (reg == "#") {
      return changed.size() > 1 && changed[0] == '#' && changed[1] != '#';
   }
   // The length must exceed 2, so a bare "##" is matched by equality alone.
   if (reg == "##") {
      return changed.size() > 2 && changed.compare(0, 2, "##") == 0;
   }
   return false;
}

/* The brute-force matcher: the registered path names the changed one, or an ancestor of it with the subtree flag. */
bool
BruteMatch(const std::string &reg, bool subtree, const std::string &changed)
{
   std::vector<std::string> r = Split(reg);
   std::vector<std::string> c = Split(changed);
   // A longer registration can name neither the changed path nor an ancestor of it. Returning here
   // also keeps c[i] in range in the loop below.
   if (r.size() > c.size()) {
      return false;
   }
   for (size_t i = 0; i < r.size(); i++) {
      if (!ComponentMatches(r[i], c[i])) {
         return false;
      }
   }
   // Here every registered component has matched. "/" has no components, so with the subtree flag
   // it matches every change; "/a/b/c/" with the flag also covers "/a/b/c/d/", while "/a/b/"
   // without it does not.
   return r.size() == c.size() || subtree;
}

// The position in the table is the registration's id throughout the tests. The same path may
// appear twice with different flags, so a path alone does not identify an entry.
struct Registration {
   const char *path;
   uint32_t flags;
};

/* Exact and subtree forms over plain names, "#", "##" and concrete elements of both kinds. */
const Registration kRegistrations[] = {
   {"/", VMDB_CB_SUBTREE},
   {"/a/", 0},
   {"/a/", VMDB_CB_SUBTREE},
   {"/a/#/", 0},
   {"/a/#/", VMDB_CB_SUBTREE},
   {"/a/##/", 0},
   {"/a/##/", VMDB_CB_SUBTREE},
   {"/a/#/x/", 0},
   {"/a/##/x/", VMDB_CB_SUBTREE},
   {"/a/#1/", 0},
   {"/a/#1/x/", VMDB_CB_SUBTREE},
   {"/a/#2/y/", 0},
   {"/a/##5/", 0},
   {"/a/##5/x/", 0},
   {"/a/#/x/#/", 0},
   {"/a/#/x/#/", VMDB_CB_SUBTREE},
   {"/a/#1/x/#3/y/", 0},
   {"/a/#/x/#3/", 0},
   {"/a/##/x/##/y/", 0},
   {"/a/b/", 0},
   {"/a/b/c/", VMDB_CB_SUBTREE},
   {"/a/b/c/d/", 0},
   {"/c/", 0},
};

// The list mixes elements that have registrations of their own (#1, #2, ##5) with ones that have
// none (#9, ##6), which only wildcard or ancestor registrations can reach. "/d/" is reached by the
// root subtree registration alone.
const char *const kChanged[] = {
   "/",           "/a/",         "/a/#1/",       "/a/#2/",       "/a/#9/",
   "/a/##5/",     "/a/##6/",     "/a/#1/x/",     "/a/#2/x/",     "/a/#9/x/",
   "/a/##5/x/",   "/a/##6/x/",   "/a/#1/y/",     "/a/#2/y/",     "/a/#1/x/#3/",
   "/a/#1/x/#4/", "/a/#2/x/#3/", "/a/#1/x/#3/y/", "/a/#2/x/#3/y/", "/a/#1/x/##3/",
   "/a/##5/x/##1/y/", "/a/##6/x/##1/y/", "/a/b/", "/a/b/c/", "/a/b/c/d/",
   "/a/b/d/",     "/c/",         "/c/e/",        "/d/",
};

// Ties ids to the real callback interface: Register and Unregister change the index, Matched asks
// it about one change, and CheckAll compares that answer with BruteMatch for all of kChanged.
class CbtreeMatchTest : public VmdbCtxFixture {
protected:
   void SetUp() override
   {
      VmdbCtxFixture::SetUp();
      for (const char *p : {"/a/", "/a/#/", "/a/##/", "/a/#/x/", "/a/#/y/", "/a/#/x/#/",
                            "/a/#/x/#/y/", "/a/#/x/##/", "/a/##/x/", "/a/##/x/##/",
                            "/a/##/x/##/y/", "/a/b/", "/a/b/c/", "/a/b/c/d/", "/a/b/d/",
                            "/c/", "/c/e/", "/d/"}) {
         VmdbTestDeclare(db, p);
      }
   }

   // The callback value is id + 1, so id 0 does not become a null pointer; Matched subtracts the 1
   // again. An ASSERT in this helper only leaves the helper, and the calling test carries on.
   void Register(size_t id)
   {
      ASSERT_EQ(Vmdb_AddPathCallback(ctx, kRegistrations[id].path, kRegistrations[id].flags,
                                     reinterpret_cast<void *>(id + 1)),
                0);
   }

   // No flags are passed, so the value has to tell equal paths apart: ids 1 and 2 are both "/a/"
   // and are removed by the values 2 and 3.
   void Unregister(size_t id)
   {
      ASSERT_EQ(Vmdb_RemovePathCallback(ctx, kRegistrations[id].path,
                                        reinterpret_cast<void *>(id + 1)),
                0);
   }

   /* The registrations (ids) a change of path makes pending; the marks are cleared again. */
   std::set<size_t> Matched(const char *path)
   {
      VmdbChange change = {};
      change.op = VMDB_OP_SET;
      change.pathOff = VmdbDbOff(db, path);
      VmdbDbLock(db);
      // A null committer means that no context counts as the author of the change, so no
      // registration is skipped as the context's own.
      EXPECT_EQ(VmdbDbCbtreeMatch(db, &change, nullptr), 0);
      std::set<size_t> ids;
      // Walks the registrations of ctx only, so matches belonging to another context do not show
      // up in the result. The lock is held from the match until the marks are cleared.
      for (auto *reg = VmdbDbAt<VmdbCallbackReg>(db, ctx->state->registrations); reg != nullptr;
           reg = VmdbDbAt<VmdbCallbackReg>(db, reg->next)) {
         auto *cb = VmdbDbAt<VmdbPathCallback>(db, reg->callback);
         if (cb->pending) {
            // Undoes the + 1 of Register. Tests that register values directly get value - 1 here,
            // for example 99 for the value 100.
            ids.insert(cb->value - 1);
            cb->pending = 0;
         }
      }
      // The context has a pending mark besides those of its callbacks; both are reset so that the
      // next probe starts from a clean state.
      ctx->state->pending = 0;
      VmdbDbUnlock(db);
      return ids;
   }

   // The expected set is computed afresh from the registered ids for each changed path. Comparing
   // whole sets catches extra matches as well as missing ones, and the text in when tells which
   // stage of which order failed.
   void CheckAll(const std::set<size_t> &registered, const std::string &when)
   {
      for (const char *changed : kChanged) {
         std::set<size_t> expected;
         for (size_t id : registered) {
            if (BruteMatch(kRegistrations[id].path,
                           (kRegistrations[id].flags & VMDB_CB_SUBTREE) != 0, changed)) {
               expected.insert(id);
            }
         }
         EXPECT_EQ(Matched(changed), expected) << "change of " << changed << " " << when;
      }
   }

   CbtreeHeader *Tree() { return VmdbDbAt<CbtreeHeader>(db, db->header->callbackIndex); }
};

} // namespace

// Runs 14 orders: the table order, its reverse and 12 shuffles. All rounds use the same database,
// so each one must leave the index empty for the next.
TEST_F(CbtreeMatchTest, EveryInsertionOrderMatchesLikeTheBruteForceMatcher)
{
   const size_t n = sizeof kRegistrations / sizeof kRegistrations[0];
   std::vector<size_t> order(n);
   for (size_t i = 0; i < n; i++) {
      order[i] = i;
   }
   std::vector<std::vector<size_t>> orders = {order};
   std::reverse(order.begin(), order.end());
   orders.push_back(order);
   // The fixed seed makes the shuffles repeat from run to run with the same standard library, so a
   // failing order number can be reproduced.
   std::mt19937 random(20240601);
   for (int k = 0; k < 12; k++) {
      std::shuffle(order.begin(), order.end(), random);
      orders.push_back(order);
   }

   for (size_t round = 0; round < orders.size(); round++) {
      const std::vector<size_t> &o = orders[round];
      std::set<size_t> registered;
      for (size_t i = 0; i < o.size(); i++) {
         Register(o[i]);
         registered.insert(o[i]);
         // With the 23 table entries this fires at i = 11, when 12 are registered, so the index is
         // also checked while some wildcards still lack their elements or the other way round.
         if (i == o.size() / 2) {
            CheckAll(registered, "half way through order " + std::to_string(round));
         }
      }
      CheckAll(registered, "after order " + std::to_string(round));

      /* Every other registration goes, in the same order; then they come back reversed. */
      std::vector<size_t> removed;
      // Takes the even positions, 12 of 23, and leaves 11. Adding them back in reverse gives the
      // surviving nodes another insertion order.
      for (size_t i = 0; i < o.size(); i += 2) {
         Unregister(o[i]);
         registered.erase(o[i]);
         removed.push_back(o[i]);
      }
      CheckAll(registered, "after removals in order " + std::to_string(round));
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
         Register(*it);
         registered.insert(*it);
      }
      CheckAll(registered, "after re-adding in order " + std::to_string(round));

      // Everything is registered again at this point, so each removal must find its entry.
      // Afterwards only the root node may remain, with a count of 0; a leftover element node or
      // copied registration would show here.
      for (size_t id : o) {
         Unregister(id);
      }
      CbtreeOps ops = {};
      ops.allocator = db->allocator;
      EXPECT_EQ(Tree()->nodeCount, 1u) << "order " << round;
      EXPECT_EQ(Cbtree_Root(&ops, Tree())->count, 0u);
   }
}

TEST_F(CbtreeMatchTest, WildcardReachesElementsAlsoBesideLocalArrayNodes)
{
   /* "##" nodes sort between "#" and the "#" elements under one parent. */
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/##/", 0, (void *)100), 0);
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/##5/", 0, (void *)101), 0);
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/#1/", 0, (void *)102), 0);
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/#/", VMDB_CB_SUBTREE, (void *)103), 0);
   // Matched returns value - 1, so the 1 is added back to compare with the values registered
   // above.
   auto values = [&](const char *path) {
      std::set<uintptr_t> v;
      for (size_t id : Matched(path)) {
         v.insert(id + 1);
      }
      return v;
   };
   // Value 103 was registered after the node for #1 existed, so it has to be put into that node
   // too. Value 102 is exact and does not cover the "y" below.
   EXPECT_EQ(values("/a/#1/y/"), (std::set<uintptr_t>{103}));
   EXPECT_EQ(values("/a/#1/"), (std::set<uintptr_t>{102, 103}));
   EXPECT_EQ(values("/a/##5/"), (std::set<uintptr_t>{100, 101}));
   // Removing the wildcard registration must also take it out of the existing #1 node, while that
   // node's own value 102 stays.
   EXPECT_EQ(Vmdb_RemovePathCallback(ctx, "/a/#/", (void *)103), 0);
   EXPECT_EQ(values("/a/#1/y/"), (std::set<uintptr_t>{}));
   EXPECT_EQ(values("/a/#1/"), (std::set<uintptr_t>{102}));
}

TEST_F(CbtreeMatchTest, ElementNodeStartsWithItsWildcardsRegistrations)
{
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/#/x/", 0, (void *)1), 0);
   EXPECT_EQ(Matched("/a/#7/x/"), (std::set<size_t>{0}));
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/#7/x/", 0, (void *)2), 0);
   // The #7 node is created by the second registration and must take over the wildcard's earlier
   // one; otherwise the change would now find only id 1.
   EXPECT_EQ(Matched("/a/#7/x/"), (std::set<size_t>{0, 1}));
   EXPECT_EQ(Matched("/a/#8/x/"), (std::set<size_t>{0}));

   /* The element node goes once it carries only what the wildcard carries. */
   CbtreeOps ops = {};
   ops.allocator = db->allocator;
   CbtreeNode *a = Cbtree_Child(&ops, Cbtree_Root(&ops, Tree()), "a");
   ASSERT_NE(a, nullptr);
   EXPECT_NE(Cbtree_Child(&ops, a, "#7"), nullptr);
   // The count covers the subtree: one item at "/a/#/x/", its copy at "/a/#7/x/" and the element's
   // own item make 3. Once the #7 node goes, only the first is left.
   EXPECT_EQ(a->count, 3u);
   ASSERT_EQ(Vmdb_RemovePathCallback(ctx, "/a/#7/x/", (void *)2), 0);
   EXPECT_EQ(Cbtree_Child(&ops, a, "#7"), nullptr);
   EXPECT_EQ(a->count, 1u);
   EXPECT_EQ(Matched("/a/#7/x/"), (std::set<size_t>{0}));
}

TEST_F(CbtreeMatchTest, OwnChangesAreSkippedOnlyWhenTheContextIgnoresThem)
{
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/a/b/", 0, (void *)1), 0);
   VmdbChange change = {};
   change.op = VMDB_OP_SET;
   change.pathOff = VmdbDbOff(db, "/a/b/");
   for (bool ignore : {false, true}) {
      ASSERT_EQ(Vmdb_SetCtxParam(ctx, VMDB_CTXPARAM_IGNORE_OWN, ignore), 0);
      VmdbDbLock(db);
      // Passing ctx->state makes this context the committer, so the ignore parameter decides
      // whether its own registration is marked.
      ASSERT_EQ(VmdbDbCbtreeMatch(db, &change, ctx->state), 0);
      // The test makes a single registration, so the head of the list is the one to look at.
      auto *cb = VmdbDbAt<VmdbPathCallback>(
         db, VmdbDbAt<VmdbCallbackReg>(db, ctx->state->registrations)->callback);
      EXPECT_EQ(cb->pending, ignore ? 0 : 1);
      EXPECT_EQ(ctx->state->pending, ignore ? 0 : 1);
      cb->pending = 0;
      ctx->state->pending = 0;
      /* Another committer reaches it either way. */
      ASSERT_EQ(VmdbDbCbtreeMatch(db, &change, nullptr), 0);
      EXPECT_EQ(cb->pending, 1);
      cb->pending = 0;
      ctx->state->pending = 0;
      VmdbDbUnlock(db);
   }
}

TEST_F(CbtreeMatchTest, FreeingAContextEmptiesItsPartOfTheIndex)
{
   VmdbCtx *other;
   ASSERT_EQ(Vmdb_AllocCtx(db, &other), 0);
   ASSERT_EQ(Vmdb_AddPathCallback(other, "/a/#/x/", 0, (void *)1), 0);
   ASSERT_EQ(Vmdb_AddPathCallback(other, "/a/#1/", 0, (void *)2), 0);
   ASSERT_EQ(Vmdb_AddPathCallback(ctx, "/c/", 0, (void *)3), 0);
   // Besides the root and "c" there are "a" and the nodes below it, all of them there because of
   // the other context's registrations.
   EXPECT_GT(Tree()->nodeCount, 3u);
   Vmdb_FreeCtx(other);
   CbtreeOps ops = {};
   ops.allocator = db->allocator;
   EXPECT_EQ(Tree()->nodeCount, 2u);   /* the root and c */
   EXPECT_EQ(Cbtree_Root(&ops, Tree())->count, 1u);
   EXPECT_EQ(Matched("/c/"), (std::set<size_t>{2}));
}

/*
 *----------------------------------------------------------------------
 * The generic tree when memory runs out
 *----------------------------------------------------------------------
 */

namespace {

/* Values: lists of {id, next} in the heap. */
struct TestItem {
   uintptr_t id;
   // An offset in the allocator's heap, not a pointer; 0 ends the list.
   VmdbOffset next;
};

// Reads the next offset before freeing an item, since the item may not be touched afterwards.
void
TestFreeValue(const CbtreeOps *ops, uintptr_t value)
{
   for (auto *i = VmdbHeap_At<TestItem>(&ops->allocator, value); i != nullptr;) {
      auto *next = VmdbHeap_At<TestItem>(&ops->allocator, i->next);
      VmdbHeap_Free(&ops->allocator, i);
      i = next;
   }
}

// Puts the new item at the front of the list. When the allocation fails, *value is left untouched,
// so the caller's list is still whole.
bool
TestAddItem(const CbtreeOps *ops, uintptr_t *value, uintptr_t item)
{
   auto *i = static_cast<TestItem *>(VmdbHeap_Calloc(&ops->allocator, 1, sizeof(TestItem)));
   if (i == nullptr) {
      return false;
   }
   i->id = item;
   i->next = *value;
   *value = VmdbHeap_Off(&ops->allocator, i);
   return true;
}

// link points at the field that holds the current offset, first the list head and then each item's
// next, so the first item is unlinked like any other. Only the first match goes; false means that
// none was found.
bool
TestRemoveItem(const CbtreeOps *ops, uintptr_t *value, uintptr_t item)
{
   for (VmdbOffset *link = value; *link != 0;
        link = &VmdbHeap_At<TestItem>(&ops->allocator, *link)->next) {
      auto *i = VmdbHeap_At<TestItem>(&ops->allocator, *link);
      if (i->id == item) {
         *link = i->next;
         VmdbHeap_Free(&ops->allocator, i);
         return true;
      }
   }
   return false;
}

// TestAddItem prepends, so the ids are collected first and added from last to first: 1, 2, 3 is
// added as 3, 2, 1 and reads 1, 2, 3 again. If an allocation fails part way, the items made so far
// are freed.
bool
TestCopyValue(const CbtreeOps *ops, uintptr_t value, uintptr_t *copy)
{
   std::vector<uintptr_t> ids;
   for (auto *i = VmdbHeap_At<TestItem>(&ops->allocator, value); i != nullptr;
        i = VmdbHeap_At<TestItem>(&ops->allocator, i->next)) {
      ids.push_back(i->id);
   }
   *copy = 0;
   for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      if (!TestAddItem(ops, copy, *it)) {
         TestFreeValue(ops, *copy);
         return false;
      }
   }
   return true;
}

/* The tree as text: name(count)[ids]{children}. */
std::string
Dump(const CbtreeOps *ops, const CbtreeNode *node)
{
   std::string text = std::string(Cbtree_Name(ops, node)) + "(" + std::to_string(node->count) +
                      ")[";
   for (auto *i = VmdbHeap_At<TestItem>(&ops->allocator, node->value); i != nullptr;
        i = VmdbHeap_At<TestItem>(&ops->allocator, i->next)) {
      text += std::to_string(i->id) + ",";
   }
   text += "]{";
   // Each node's count, list and children go into the text in stored order, so comparing two dumps
   // also reveals a wrong count or a reordered list deep in the tree.
   for (int32_t k = 0; k < Cbtree_ChildCount(ops, node); k++) {
      text += Dump(ops, Cbtree_ChildAt(ops, node, k));
   }
   return text + "}";
}

} // namespace

// Repeats one insertion with an allocation budget growing from 0, so that it fails at each
// successive allocation until one budget suffices. Each round builds a fresh tree, and a failed
// insertion must leave the same dump and node count as before.
TEST(CbtreeGenericTest, AFailedInsertionLeavesTheTreeAsItWas)
{
   CbtreeOps ops = {};
   ops.allocator = vmdbTestFailingAllocator;
   ops.copyValue = TestCopyValue;
   ops.addItem = TestAddItem;
   ops.removeItem = TestRemoveItem;
   ops.freeValue = TestFreeValue;

   bool failedOnce = false;
   for (int budget = 0; budget < 200; budget++) {
      // -1 lifts the limit, so building the tree cannot fail; the budget applies to the single
      // insertion under test.
      vmdbTestAllocBudget = -1;
      CbtreeHeader *tree = CbtreeCreate(&ops, '/', 0, 1, 1);
      ASSERT_NE(tree, nullptr);
      for (const char *p : {"/v/#/a/", "/v/#1/b/", "/v/##/c/", "/v/##2/d/", "/v/#3/#/e/"}) {
         ASSERT_NE(CbtreeInsert(&ops, tree, p, (uintptr_t)strlen(p)), nullptr);
      }
      std::string before = Dump(&ops, Cbtree_Root(&ops, tree));
      uint32_t nodesBefore = tree->nodeCount;
      uint32_t countBefore = Cbtree_Root(&ops, tree)->count;

      vmdbTestAllocBudget = budget;
      CbtreeNode *node = CbtreeInsert(&ops, tree, "/v/#/#/e/", 99);
      vmdbTestAllocBudget = -1;
      if (node == nullptr) {
         failedOnce = true;
         EXPECT_EQ(Dump(&ops, Cbtree_Root(&ops, tree)), before) << "budget " << budget;
         EXPECT_EQ(tree->nodeCount, nodesBefore);
      } else {
         /* Below "#" and below the elements #1 and #3. */
         EXPECT_EQ(Cbtree_Root(&ops, tree)->count, countBefore + 3);
         // The removal must also reach the copies below #1 and #3, or the dump would differ from
         // the one taken before the insertion.
         ASSERT_TRUE(CbtreeRemove(&ops, tree, "/v/#/#/e/", 99));
         EXPECT_EQ(Dump(&ops, Cbtree_Root(&ops, tree)), before);
         CbtreeDestroy(&ops, tree);
         break;
      }
      CbtreeDestroy(&ops, tree);
   }
   // Guards against a test that proves nothing: if even budget 0 sufficed, the roll-back would
   // never have run.
   EXPECT_TRUE(failedOnce);
}

TEST(CbtreeGenericTest, LookupFallsBackOnTheWildcardOnlyForElements)
{
   CbtreeOps ops = {};
   ops.allocator = *VmdbHeap_DefaultAllocator();
   ops.copyValue = TestCopyValue;
   ops.addItem = TestAddItem;
   ops.removeItem = TestRemoveItem;
   ops.freeValue = TestFreeValue;
   CbtreeHeader *tree = CbtreeCreate(&ops, '/', 0, 10, 10);
   ASSERT_NE(CbtreeInsert(&ops, tree, "/v/#/a/", 1), nullptr);
   ASSERT_NE(CbtreeInsert(&ops, tree, "/v/##/a/", 2), nullptr);
   // node names the deepest node reached, and exact tells whether the whole path was found.
   // "/v/#4/b/" gets as far as "#" and stops there; "/v/x/a/" stops at "v", because a plain name
   // does not fall back on a wildcard.
   struct {
      const char *path;
      const char *node;
      bool exact;
   } cases[] = {
      {"/v/#4/a/", "a", true},  {"/v/##4/a/", "a", true}, {"/v/#4/b/", "#", false},
      {"/v/x/a/", "v", false},  {"/v/", "v", true},       {"/", "", true},
      {"/w/", "", false},
   };
   for (const auto &c : cases) {
      bool exact;
      CbtreeNode *node = CbtreeLookup(&ops, tree, c.path, &exact);
      EXPECT_STREQ(Cbtree_Name(&ops, node), c.node) << c.path;
      EXPECT_EQ(exact, c.exact) << c.path;
   }
   bool exact;
   CbtreeNode *viaLocal = CbtreeLookup(&ops, tree, "/v/##9/a/", &exact);
   // Both wildcards have a child called "a", so the name cannot tell them apart. Item 2 was
   // inserted below "##", which shows that ##9 did not go through "#".
   EXPECT_EQ(VmdbHeap_At<TestItem>(&ops.allocator, viaLocal->value)->id, 2u);
   CbtreeDestroy(&ops, tree);
}

TEST(CbtreePathTest, PathIsInstance)
{
   // With a null context the paths are compared as given. Both must agree on the final '/', and a
   // "##" element is no instance of "#".
   EXPECT_TRUE(Vmdb_PathIsInstance(nullptr, "/vm/#3/cfg/", "/vm/#/cfg/"));
   EXPECT_FALSE(Vmdb_PathIsInstance(nullptr, "/vm/#3/cfg", "/vm/#/cfg/"));
   EXPECT_FALSE(Vmdb_PathIsInstance(nullptr, "/vm/#3/cfg/", "/vm/#/cfg"));
   EXPECT_TRUE(Vmdb_PathIsInstance(nullptr, "/vm/##3/cfg/", "/vm/##/cfg/"));
   EXPECT_FALSE(Vmdb_PathIsInstance(nullptr, "/vm/##3/cfg/", "/vm/#/cfg/"));
   EXPECT_FALSE(Vmdb_PathIsInstance(nullptr, "", "/"));

   VmdbTestLogPath();
   VmdbDb *db;
   VmdbCtx *ctx;
   ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   VmdbTestDeclare(db, "/vm/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/vm/#/", VMDB_TYPE_DIRECTORY);
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, "/vm/#3/"), 0);
   // With a context the path is first joined with the current path "/vm/#3/": "" stands for that
   // path itself, "cfg/" for "/vm/#3/cfg/" and "../#5/" for "/vm/#5/". "cfg/" matches although it
   // was never declared here.
   EXPECT_TRUE(Vmdb_PathIsInstance(ctx, "", "/vm/#/"));
   EXPECT_TRUE(Vmdb_PathIsInstance(ctx, "cfg/", "/vm/#/cfg/"));
   EXPECT_TRUE(Vmdb_PathIsInstance(ctx, "../#5/", "/vm/#/"));
   EXPECT_FALSE(Vmdb_PathIsInstance(ctx, "cfg", "/vm/#/cfg/"));
   Vmdb_FreeCtx(ctx);
   // The context is freed first because it holds a reference of its own; the release then drops
   // the last one and returns 0.
   EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
}
