/*
 * vmdbHeapTree_test.cpp --
 *
 *    Tests of the offset-linked red-black trees: invariants through random
 *    insert and delete sequences checked against std::map / std::multimap
 *    (plain string, path-aware and integer keys), stable node addresses,
 *    finding or inserting in one walk (keys in order placed beside the
 *    last one), clearing, bounds and subtree ranges, free
 *    functions, and offsets with heap base 0.
 */
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vmdb/vmdbHeapTree.h"

namespace {

/* Checks every red-black and linkage invariant; returns the black height. */
int
CheckSubtree(VmdbHeapTree *t, VmdbOffset x, VmdbOffset parent, uint64_t *count, bool intKeys)
{
   const VmdbHeapTreeHeader *h = t->header;
   const VmdbAllocator *a = &t->allocator;
   // The sentinel is a real node in the heap, so the recursion ends on its offset and not on a
   // null pointer. An empty subtree counts as black height 1.
   if (x == h->nil) {
      return 1;
   }
   auto *n = VmdbHeap_At<VmdbHeapTreeNode>(a, x);
   // The parent link is compared with the node the walk came from. For the root that is nil, as
   // CheckTree passes it. Checks here are EXPECT_ because ASSERT_ needs a function returning void.
   EXPECT_EQ(n->parent, parent);
   EXPECT_TRUE(n->colour == 0 || n->colour == 1);
   // A node of colour 1 (red) may have only children of colour 0 (black). Reading a nil child is
   // fine here, since CheckTree has already asserted that the sentinel has colour 0.
   if (n->colour == 1) {
      EXPECT_EQ(VmdbHeap_At<VmdbHeapTreeNode>(a, n->left)->colour, 0);
      EXPECT_EQ(VmdbHeap_At<VmdbHeapTreeNode>(a, n->right)->colour, 0);
   }
   for (VmdbOffset child : {n->left, n->right}) {
      // The sentinel holds no key to compare, and its parent link need not point here.
      if (child == h->nil) {
         continue;
      }
      auto *c = VmdbHeap_At<VmdbHeapTreeNode>(a, child);
      bool left = child == n->left;
      if (intKeys) {
         int32_t ck = VmdbHeapIntTree_Key(c);
         int32_t nk = VmdbHeapIntTree_Key(n);
         // Equal keys are accepted on both sides: rotations can move a duplicate from the right of
         // its twin to the left.
         EXPECT_TRUE(left ? ck <= nk : ck >= nk);
      } else {
         int cmp = VmdbHeapTree_Compare(VmdbHeapTree_Key(t, c), VmdbHeapTree_Key(t, n));
         EXPECT_TRUE(left ? cmp <= 0 : cmp >= 0);
      }
   }
   (*count)++;
   int lh = CheckSubtree(t, n->left, x, count, intKeys);
   int rh = CheckSubtree(t, n->right, x, count, intKeys);
   EXPECT_EQ(lh, rh);
   // Only black nodes add to the height: a black leaf gives 1 + 1 = 2, a red leaf gives 1, so the
   // two cannot be siblings without the check above failing.
   return lh + (n->colour == 0 ? 1 : 0);
}

// Checks the sentinel before the walk that relies on it, then compares the nodes reached with the
// header's count. The sentinel must link to itself in all directions, so an operation may not
// leave a temporary parent in it.
void
CheckTree(VmdbHeapTree *t, bool intKeys = false)
{
   const VmdbHeapTreeHeader *h = t->header;
   auto *nil = VmdbHeap_At<VmdbHeapTreeNode>(&t->allocator, h->nil);
   ASSERT_EQ(nil->colour, 0);
   ASSERT_EQ(nil->parent, h->nil);
   ASSERT_EQ(nil->left, h->nil);
   ASSERT_EQ(nil->right, h->nil);
   if (h->root != h->nil) {
      ASSERT_EQ(VmdbHeap_At<VmdbHeapTreeNode>(&t->allocator, h->root)->colour, 0);
   }
   uint64_t count = 0;
   CheckSubtree(t, h->root, h->nil, &count, intKeys);
   ASSERT_EQ(count, h->count);
}

// Collects the keys by walking from the first node to the last. They are copied into strings, so
// the result stays usable after nodes are deleted.
std::vector<std::string>
Keys(VmdbHeapTree *t)
{
   std::vector<std::string> keys;
   for (VmdbHeapTreeNode *n = VmdbHeapTree_First(t); n != nullptr; n = VmdbHeapTree_Next(t, n)) {
      keys.emplace_back(VmdbHeapTree_Key(t, n));
   }
   return keys;
}

} // namespace

TEST(VmdbHeapTree, RandomStringKeysMatchMultimapAndKeepAddresses)
{
   VmdbHeapTree *t = VmdbHeapTree_Alloc();
   ASSERT_NE(t, nullptr);
   // A fixed seed gives the same sequence in each run, so a failure can be repeated.
   std::mt19937 rng(12345);
   std::multimap<std::string, uintptr_t> model;
   // Values are handed out once each, so a value identifies one node even among nodes with equal
   // keys.
   std::map<uintptr_t, VmdbHeapTreeNode *> byValue;   /* value -> node address */
   uintptr_t nextValue = 1;

   for (int step = 0; step < 6000; step++) {
      // Below 50 entries the step is an insertion, which also keeps rng() % model.size() from
      // dividing by zero. Above that, 55 of 100 steps insert, so the tree grows slowly while
      // deletions stay frequent. With 400 possible keys, duplicates are common.
      bool insert = model.size() < 50 || rng() % 100 < 55;
      if (insert) {
         std::string key = "k" + std::to_string(rng() % 400);
         VmdbHeapTreeNode *n = VmdbHeapTree_Insert(t, key.c_str(), nextValue);
         ASSERT_NE(n, nullptr);
         model.emplace(key, nextValue);
         byValue[nextValue] = n;
         nextValue++;
      } else {
         auto it = model.begin();
         std::advance(it, rng() % model.size());
         VmdbHeapTreeNode *n = byValue[it->second];
         ASSERT_STREQ(VmdbHeapTree_Key(t, n), it->first.c_str());
         VmdbHeapTree_Delete(t, n);
         // The model's entry goes last, because its value is still needed to erase the address.
         byValue.erase(it->second);
         model.erase(it);
      }
      // A check visits the whole tree, so it runs on every 500th step only.
      if (step % 500 == 0) {
         CheckTree(t);
      }
   }
   CheckTree(t);
   ASSERT_EQ(VmdbHeapTree_Count(t), model.size());

   /* Every surviving node is still where it was inserted. */
   std::multiset<std::pair<std::string, uintptr_t>> seen;
   for (VmdbHeapTreeNode *n = VmdbHeapTree_First(t); n != nullptr; n = VmdbHeapTree_Next(t, n)) {
      ASSERT_EQ(byValue.at(n->value), n);
      seen.emplace(VmdbHeapTree_Key(t, n), n->value);
   }
   std::multiset<std::pair<std::string, uintptr_t>> expected(model.begin(), model.end());
   EXPECT_EQ(seen, expected);

   /* Find, bounds and reverse walks agree with the model. */
   for (int i = 0; i < 400; i++) {
      std::string key = "k" + std::to_string(i);
      VmdbHeapTreeNode *f = VmdbHeapTree_Find(t, key.c_str());
      // Any of several equal nodes may be returned, so only presence is compared.
      EXPECT_EQ(f != nullptr, model.count(key) > 0);
      VmdbHeapTreeNode *lb = VmdbHeapTree_LowerBound(t, key.c_str());
      auto mlb = model.lower_bound(key);
      if (mlb == model.end()) {
         EXPECT_EQ(lb, nullptr);
      } else {
         ASSERT_NE(lb, nullptr);
         // Here the exact node counts: std::multimap puts a new duplicate after its equals, so the
         // model's lower bound is the oldest surviving one, and the tree must return that same
         // node.
         EXPECT_EQ(lb, byValue.at(mlb->second)) << key;
      }
      VmdbHeapTreeNode *ub = VmdbHeapTree_UpperBound(t, key.c_str());
      auto mub = model.upper_bound(key);
      if (mub == model.end()) {
         EXPECT_EQ(ub, nullptr);
      } else {
         ASSERT_NE(ub, nullptr);
         EXPECT_STREQ(VmdbHeapTree_Key(t, ub), mub->first.c_str());
      }
   }
   size_t back = 0;
   // Prev of nullptr gives the last node, so a backward walk needs no separate call to start it.
   for (VmdbHeapTreeNode *n = VmdbHeapTree_Prev(t, nullptr); n != nullptr; n = VmdbHeapTree_Prev(t, n)) {
      back++;
   }
   EXPECT_EQ(back, model.size());
   VmdbHeapTree_Destroy(t);
}

TEST(VmdbHeapTree, RandomPathKeysMatchMapUnderPathAwareOrder)
{
   VmdbHeapTree *t = VmdbHeapTree_Alloc();
   std::mt19937 rng(777);
   std::map<std::string, VmdbHeapTreeNode *> model;
   // Names that begin alike ("a" and "ab", "#1" and "#12") check that a component is compared to
   // its end. The 8 names give just 64 keys, so most steps meet a key that was used before.
   const char *names[] = {"a", "b", "ab", "vm", "#1", "#12", "cfg", "x"};
   for (int step = 0; step < 4000; step++) {
      /* Same depth, so no key is a path prefix of another. */
      std::string key = std::string("/") + names[rng() % 8] + "/" + names[rng() % 8] + "/";
      auto it = model.find(key);
      if (it == model.end()) {
         VmdbHeapTreeNode *n = VmdbHeapTree_InsertPath(t, key.c_str(), step);
         ASSERT_NE(n, nullptr);
         model[key] = n;
      } else if (rng() % 2 == 0) {
         VmdbHeapTree_Delete(t, it->second);
         model.erase(it);
      }
      if (step % 400 == 0) {
         CheckTree(t);
      }
   }
   CheckTree(t);
   std::vector<std::string> expected;
   for (auto &[k, n] : model) {
      expected.push_back(k);
      // A tree filled with InsertPath is ordered by the path-aware comparison, so it is searched
      // with FindPath.
      EXPECT_EQ(VmdbHeapTree_FindPath(t, k.c_str()), n);
      /* Every path below a key finds that key. */
      std::string below = k + "deeper/still/";
      EXPECT_EQ(VmdbHeapTree_FindPath(t, below.c_str()), n) << below;
      /* Without its final '/' the key is not found. */
      EXPECT_EQ(VmdbHeapTree_FindPath(t, k.substr(0, k.size() - 1).c_str()), nullptr);
   }
   // The map's byte order can stand for the path-aware order here because the keys are ASCII and
   // none is a prefix of another.
   EXPECT_EQ(Keys(t), expected);
   VmdbHeapTree_Destroy(t);
}

TEST(VmdbHeapTree, RandomIntegerKeysMatchMap)
{
   VmdbHeapIntTree *t = VmdbHeapIntTree_Alloc();
   std::mt19937 rng(99);
   std::map<int32_t, VmdbHeapTreeNode *> model;
   // The extremes would expose a comparison done by subtraction: INT32_MIN - 1 does not fit in 32
   // bits.
   std::vector<int32_t> pool = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, INT32_MAX - 1, INT32_MAX};
   for (int i = 0; i < 300; i++) {
      pool.push_back((int32_t)rng());
   }
   for (int step = 0; step < 5000; step++) {
      int32_t key = pool[rng() % pool.size()];
      // Each draw toggles its key: a missing one is inserted, a present one is found and deleted,
      // so the tree holds no duplicates.
      auto it = model.find(key);
      if (it == model.end()) {
         model[key] = VmdbHeapIntTree_Insert(t, key, (uintptr_t)step);
         ASSERT_NE(model[key], nullptr);
      } else {
         ASSERT_EQ(VmdbHeapIntTree_Find(t, key), it->second);
         VmdbHeapIntTree_Delete(t, it->second);
         model.erase(it);
      }
      if (step % 500 == 0) {
         CheckTree(t, true);
      }
   }
   CheckTree(t, true);
   std::vector<int32_t> keys;
   for (VmdbHeapTreeNode *n = VmdbHeapTree_First(t); n != nullptr; n = VmdbHeapTree_Next(t, n)) {
      keys.push_back(VmdbHeapIntTree_Key(n));
   }
   std::vector<int32_t> expected;
   for (auto &[k, n] : model) {
      expected.push_back(k);
      EXPECT_EQ(VmdbHeapIntTree_Find(t, k), n);
   }
   EXPECT_EQ(keys, expected);
   // A null end means up to and including the last node, so this empties the tree.
   VmdbHeapIntTree_EraseRange(t, VmdbHeapTree_First(t), nullptr);
   EXPECT_EQ(VmdbHeapTree_Count(t), 0u);
   VmdbHeapIntTree_Destroy(t);
}

TEST(VmdbHeapTree, DuplicatesFindOneBoundTheFirstAndPassTheSecond)
{
   VmdbHeapTree *t = VmdbHeapTree_Alloc();
   VmdbHeapTreeNode *a = VmdbHeapTree_Insert(t, "/same/", 1);
   VmdbHeapTreeNode *b = VmdbHeapTree_Insert(t, "/same/", 2);
   // '0' is the character right after '/', so this key sorts directly behind both duplicates and
   // is their upper bound.
   VmdbHeapTreeNode *after = VmdbHeapTree_Insert(t, "/same0", 3);
   ASSERT_NE(a, b);
   VmdbHeapTreeNode *f = VmdbHeapTree_Find(t, "/same/");
   EXPECT_TRUE(f == a || f == b);
   EXPECT_EQ(VmdbHeapTree_LowerBound(t, "/same/"), a);
   EXPECT_EQ(VmdbHeapTree_Next(t, a), b);
   EXPECT_EQ(VmdbHeapTree_UpperBound(t, "/same/"), after);
   EXPECT_EQ(VmdbHeapTree_Count(t), 3u);
   VmdbHeapTree_Destroy(t);
}

TEST(VmdbHeapTree, FindOrInsertAddsAMissingKeyOnceAndFindsItAfter)
{
   VmdbHeapTree *t = VmdbHeapTree_Alloc();
   std::map<std::string, uintptr_t> expected;
   std::mt19937 rng(11);
   for (int i = 0; i < 2000; i++) {
      std::string key = "/k/" + std::to_string(rng() % 300) + "/";
      // Starts as true, so a call that inserts but leaves the flag unwritten is noticed.
      bool found = true;
      VmdbHeapTreeNode *n = VmdbHeapTree_FindOrInsert(t, key.c_str(), (uintptr_t)i, &found);
      ASSERT_NE(n, nullptr);
      auto it = expected.find(key);
      EXPECT_EQ(found, it != expected.end()) << key;
      if (it == expected.end()) {
         expected.emplace(key, (uintptr_t)i);
      }
      // A repeated key keeps the value of its first insertion, although each call passes a new i.
      EXPECT_EQ(n->value, expected[key]) << key;
      EXPECT_EQ(VmdbHeapTree_Find(t, key.c_str()), n);
   }
   CheckTree(t);
   std::vector<std::string> keys;
   for (auto &[key, value] : expected) {
      keys.push_back(key);
   }
   EXPECT_EQ(Keys(t), keys);
   VmdbHeapTree_Destroy(t);
}

/*
 * Keys that come in ascending runs (each run starting anywhere), found
 * again at either end of the last insertion, with the last inserted node
 * deleted now and then and the tree cleared and filled once more.
 */
TEST(VmdbHeapTree, FindOrInsertOfKeysInOrderKeepsTheTreeAndItsOrder)
{
   VmdbHeapTree *t = VmdbHeapTree_Alloc();
   // The second round reuses the cleared tree, so a place remembered from the first round must not
   // be used after Clear.
   for (int round = 0; round < 2; round++) {
      std::map<std::string, VmdbHeapTreeNode *> expected;
      std::mt19937 rng(5 + round);
      VmdbHeapTreeNode *last = nullptr;
      unsigned next = 0;
      for (int i = 0; i < 3000; i++) {
         unsigned pick = rng() % 10;
         std::string key;
         if (pick == 0 && last != nullptr) {
            key = VmdbHeapTree_Key(t, last);   /* the last new key again */
         } else if (pick == 1 && last != nullptr && VmdbHeapTree_Next(t, last) != nullptr) {
            key = VmdbHeapTree_Key(t, VmdbHeapTree_Next(t, last));   /* the one after it */
         } else if (pick == 2 && last != nullptr) {
            // The model's entry is erased first, because the key is read from the node that the
            // deletion frees.
            expected.erase(VmdbHeapTree_Key(t, last));
            VmdbHeapTree_Delete(t, last);
            // Without this, the next step could read the deleted node. While last is null, all
            // picks fall through to a new number.
            last = nullptr;
            continue;
         } else {
            /* Runs of ascending numbers, each run from a random start. */
            next = rng() % 8 == 0 ? rng() % 5000 : next + 1 + rng() % 3;
            // Ascending numbers are not always ascending keys: "/a/p10/" sorts before "/a/p9/", so
            // some steps land away from the last insertion.
            key = "/a/p" + std::to_string(next) + "/";
         }
         bool found = false;
         VmdbHeapTreeNode *n = VmdbHeapTree_FindOrInsert(t, key.c_str(), (uintptr_t)i, &found);
         ASSERT_NE(n, nullptr);
         auto it = expected.find(key);
         ASSERT_EQ(found, it != expected.end()) << key;
         if (found) {
            EXPECT_EQ(n, it->second) << key;
         } else {
            expected.emplace(key, n);
            last = n;
         }
      }
      CheckTree(t);
      std::vector<std::string> keys;
      for (auto &[key, node] : expected) {
         keys.push_back(key);
         EXPECT_EQ(VmdbHeapTree_Find(t, key.c_str()), node) << key;
      }
      EXPECT_EQ(Keys(t), keys);
      VmdbHeapTree_Clear(t);
      CheckTree(t);
      EXPECT_EQ(VmdbHeapTree_Count(t), 0u);
      EXPECT_EQ(VmdbHeapTree_First(t), nullptr);
   }
   VmdbHeapTree_Destroy(t);
}

TEST(VmdbHeapTree, SubtreeRangeStopsAtTheCharacterAfterSlash)
{
   VmdbHeapTree *t = VmdbHeapTree_Alloc();
   for (const char *k : {"/ab/", "/a/b/", "/a/", "/b/"}) {
      VmdbHeapTree_Insert(t, k, 0);
   }
   std::vector<std::string> range;
   // Keys below "/a/" start with that text, so they sort before "/a0". "/ab/" sorts after it, as
   // 'b' is greater than '0'; it is the node the walk stops at.
   VmdbHeapTreeNode *stop = VmdbHeapTree_LowerBound(t, "/a0");
   for (VmdbHeapTreeNode *n = VmdbHeapTree_LowerBound(t, "/a/"); n != stop; n = VmdbHeapTree_Next(t, n)) {
      range.emplace_back(VmdbHeapTree_Key(t, n));
   }
   EXPECT_EQ(range, (std::vector<std::string>{"/a/", "/a/b/"}));
   VmdbHeapTree_Destroy(t);
}

TEST(VmdbHeapTree, PathAwareComparison)
{
   // A key ending in '/' equals every path below it. This equality is not transitive, so a
   // path-aware tree should not hold both a path and one below it.
   EXPECT_EQ(VmdbHeapTree_ComparePath("/vm/#1/", "/vm/#1/x/y/"), 0);
   EXPECT_EQ(VmdbHeapTree_ComparePath("/vm/#1/x/y/", "/vm/#1/"), 0);
   EXPECT_NE(VmdbHeapTree_ComparePath("/vm/#1", "/vm/#1/x/y/"), 0);
   EXPECT_NE(VmdbHeapTree_ComparePath("/vm/#1/", "/vm/#10/"), 0);
   EXPECT_EQ(VmdbHeapTree_ComparePath("/a/", "/a/"), 0);
   EXPECT_LT(VmdbHeapTree_ComparePath("/a/", "/b/"), 0);
   /* Signed characters: a byte above 0x7f sorts before ASCII. */
   EXPECT_LT(VmdbHeapTree_ComparePath("/\xc3/", "/a/"), 0);
   // Plain comparison takes bytes as unsigned: 0xc3 is 195, above 'a' (97), whereas as a signed
   // character it is -61. The two orders therefore differ, and one tree must keep to one of them.
   EXPECT_GT(VmdbHeapTree_Compare("/\xc3/", "/a/"), 0);
}

TEST(VmdbHeapTree, DeletingANodeWithTwoChildrenMovesNoOtherNode)
{
   VmdbHeapTree *t = VmdbHeapTree_Alloc();
   std::map<std::string, VmdbHeapTreeNode *> nodes;
   // Starting at 100 keeps all numbers at three digits, so key order equals insertion order.
   for (int i = 0; i < 31; i++) {
      std::string k = "n" + std::to_string(100 + i);
      nodes[k] = VmdbHeapTree_Insert(t, k.c_str(), (uintptr_t)i);
   }
   /* The root of a tree this size has two children. */
   auto *root = VmdbHeap_At<VmdbHeapTreeNode>(&t->allocator, t->header->root);
   ASSERT_NE(root->left, t->header->nil);
   ASSERT_NE(root->right, t->header->nil);
   // Copied now, since the node and its key are gone after the deletion.
   std::string rootKey = VmdbHeapTree_Key(t, root);
   VmdbHeapTreeNode *successor = VmdbHeapTree_Next(t, root);
   std::string successorKey = VmdbHeapTree_Key(t, successor);
   uintptr_t successorValue = successor->value;

   VmdbHeapTree_Delete(t, root);
   nodes.erase(rootKey);
   CheckTree(t);
   EXPECT_EQ(VmdbHeapTree_Find(t, successorKey.c_str()), successor);
   EXPECT_EQ(successor->value, successorValue);
   // The successor itself is linked into the root's place. Copying its key and value into the old
   // root would leave pointers to the successor dangling.
   EXPECT_EQ(VmdbHeap_At<VmdbHeapTreeNode>(&t->allocator, t->header->root), successor);
   for (auto &[k, n] : nodes) {
      EXPECT_EQ(VmdbHeapTree_Find(t, k.c_str()), n) << k;
   }
   VmdbHeapTree_Destroy(t);
}

namespace {
// A free function gets no argument for test state, so the calls are recorded in these vectors,
// which the test clears before use.
std::vector<uintptr_t> freedPlain;
std::vector<uintptr_t> freedEx;
void FreePlain(uintptr_t v) { freedPlain.push_back(v); }
void FreeEx(const VmdbAllocator *a, uintptr_t v)
{
   EXPECT_EQ(a->heapBase, 0u);
   freedEx.push_back(v);
}
} // namespace

TEST(VmdbHeapTree, OneFreeFunctionAtATimeRunsOnDeleteClearAndDestroy)
{
   VmdbHeapTree *t = VmdbHeapTree_Alloc();
   freedPlain.clear();
   freedEx.clear();
   EXPECT_EQ(VmdbHeapTree_SetFreeFn(t, FreePlain), nullptr);
   // Returns the previous function of its own kind only: FreePlain was set, yet the result is
   // null. Setting one kind drops the other.
   EXPECT_EQ(VmdbHeapTree_SetFreeFnEx(t, FreeEx), nullptr);
   EXPECT_EQ(t->freeFn, nullptr);
   EXPECT_EQ(VmdbHeapTree_SetFreeFnEx(t, FreeEx), FreeEx);
   VmdbHeapTree_Insert(t, "a", 1);
   VmdbHeapTree_Insert(t, "b", 2);
   VmdbHeapTree_Insert(t, "c", 3);
   VmdbHeapTree_Delete(t, VmdbHeapTree_Find(t, "b"));
   EXPECT_EQ(freedEx, (std::vector<uintptr_t>{2}));
   VmdbHeapTree_SetFreeFn(t, FreePlain);
   EXPECT_EQ(t->freeFnEx, nullptr);
   VmdbHeapTree_Clear(t);
   // Clear frees in key order, "a" then "c"; value 2 went to the other function earlier.
   EXPECT_EQ(freedPlain, (std::vector<uintptr_t>{1, 3}));
   EXPECT_EQ(VmdbHeapTree_First(t), nullptr);
   VmdbHeapTree_Insert(t, "d", 4);
   VmdbHeapTree_EraseRange(t, VmdbHeapTree_First(t), nullptr);
   VmdbHeapTree_Insert(t, "e", 5);
   VmdbHeapTree_Destroy(t);
   EXPECT_EQ(freedPlain, (std::vector<uintptr_t>{1, 3, 4, 5}));
}

TEST(VmdbHeapTree, WithHeapBaseZeroOffsetsAreAddresses)
{
   VmdbHeapTree *t = VmdbHeapTree_Alloc();
   VmdbHeapTreeNode *a = VmdbHeapTree_Insert(t, "m", 0);
   VmdbHeapTreeNode *b = VmdbHeapTree_Insert(t, "z", 0);
   // An offset is an address less the heap base, so with base 0 a cast pointer can be compared
   // with a link directly. "z" sorts after "m" and becomes its right child.
   EXPECT_EQ(a->right, (VmdbOffset)b);
   EXPECT_EQ(b->parent, (VmdbOffset)a);
   EXPECT_EQ(t->header->root, (VmdbOffset)a);
   EXPECT_STREQ((const char *)a->key, "m");
   VmdbHeapTree_Destroy(t);
}

TEST(VmdbHeapTree, AttachedHandleWorksOnAnExistingHeaderAndOwnsNothing)
{
   VmdbHeapTree owner;
   ASSERT_TRUE(VmdbHeapTree_Init(&owner, VmdbHeap_DefaultAllocator()));
   VmdbOffset header = VmdbHeap_Off(&owner.allocator, owner.header);
   {
      // The handle goes out of scope without Destroy. What it inserted belongs to the shared
      // header and stays visible through owner.
      VmdbHeapTree h;
      VmdbHeapTree_Attach(&h, VmdbHeap_DefaultAllocator(),
                          VmdbHeap_At<VmdbHeapTreeHeader>(&owner.allocator, header));
      VmdbHeapTree_Insert(&h, "x", 1);
      EXPECT_EQ(h.ownsSelf, 0);
   }
   EXPECT_NE(VmdbHeapTree_Find(&owner, "x"), nullptr);
   VmdbHeapTree_Destroy(&owner);   /* frees the header, not the stack handle */
   EXPECT_EQ(owner.header, nullptr);
}
