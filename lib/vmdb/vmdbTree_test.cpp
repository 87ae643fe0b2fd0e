/*
 * vmdbTree_test.cpp --
 *
 *    Tests of arrays, walks and copies through a context: naming new
 *    elements, children and siblings (with elements of the transaction,
 *    of the values and of a schema link's source), walks in both orders,
 *    reads of a subtree, the three copies checked against a brute-force
 *    walk of the value tree over random data, and the lookup of a
 *    command's author.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbTestSupport.h"

namespace {

// The helpers work on db and ctx, which come from the base fixture. Answers are relative to ctx's
// current path, so a test that calls Vmdb_SetCurrentPath also changes the strings NewIndex and
// Siblings return.
class VmdbTreeTest : public VmdbCtxFixture {
protected:
   // Nodes are declared in the order given; the tests list a parent ahead of its children.
   void Declare(std::initializer_list<std::pair<const char *, uint32_t>> nodes)
   {
      for (const auto &[path, type] : nodes) {
         VmdbTestDeclare(db, path, type);
      }
   }

   std::string NewIndex(const char *pattern, VmdbError *status = nullptr)
   {
      // The question mark keeps the buffer a valid string, so a call that leaves it unwritten
      // shows up as a mismatch and not as a read of uninitialised memory.
      char out[VMDB_PATH_SIZE] = "?";
      VmdbError err = Vmdb_NewArrayIndex(ctx, pattern, out);
      if (status != nullptr) {
         *status = err;
      }
      return out;
   }

   /* The chain of next siblings from path (relative answers, as given). */
   std::vector<std::string> Siblings(const char *path)
   {
      std::vector<std::string> out;
      char cur[VMDB_PATH_SIZE];
      strcpy(cur, path);
      char next[VMDB_PATH_SIZE];
      // The loop ends at the first status other than 0, so running out of siblings and an error
      // look the same to the caller. Each answer goes back in unchanged, which works because it is
      // relative to the current path the next call resolves against. Started at a bare marker such
      // as "#/", the chain begins with the first element.
      while (Vmdb_GetNextSibling(ctx, cur, next) == 0) {
         out.emplace_back(next);
         strcpy(cur, next);
      }
      return out;
   }

   std::vector<std::string> Walk(const char *path, int order)
   {
      std::vector<std::string> seen;
      // The callback is a plain function pointer, so the lambda captures nothing and reaches the
      // vector through the data argument. A failed walk is reported here, yet the nodes seen so
      // far are still returned and compared.
      EXPECT_EQ(Vmdb_WalkTree(ctx, path,
                              [](VmdbCtx *, const char *p, void *data) {
                                 static_cast<std::vector<std::string> *>(data)->push_back(p);
                                 return 0;
                              },
                              &seen, order),
                0);
      return seen;
   }
};

} // namespace

TEST_F(VmdbTreeTest, NewElementsTakeTheDatabaseWideCounterInHexadecimal)
{
   Declare({{"/a/", VMDB_TYPE_DIRECTORY}, {"/a/#/", VMDB_TYPE_DIRECTORY},
            {"/a/#/x/", VMDB_TYPE_STRING}, {"/a/##/", VMDB_TYPE_DIRECTORY}});
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, "/a/"), 0);
   // The counter holds the last index handed out, so the first element is 1 and the header then
   // reads 1.
   EXPECT_EQ(NewIndex("#"), "#1/");
   EXPECT_EQ(db->header->arrayIndexCounter, 1u);

   ASSERT_EQ(Vmdb_Set(ctx, "#2/x/", "taken"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "#5/x/", "taken"), 0);
   // The counter stands at 1. Index 2 is tried first but is taken, so 3 is answered and stored. #5
   // plays no part yet, since the search goes up from the counter and stops at the first free
   // index.
   EXPECT_EQ(NewIndex("/a/#/"), "#3/");            /* #2 exists: tried and skipped */
   EXPECT_EQ(db->header->arrayIndexCounter, 3u);

   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "#4/x/", "pending"), 0);
   ASSERT_EQ(Vmdb_Unset(ctx, "#5/"), 0);
   // From 3 the search tries 4, which exists in this transaction though it is not committed, then
   // 5, which is committed but unset here and therefore free. The context's own view decides, not
   // the store alone.
   EXPECT_EQ(NewIndex("#/"), "#5/");               /* #4 set here, #5 unset here */
   // Discarding the transaction does not wind the counter back: it stays at 5, which is why the
   // next answer is 6 although #4 was never stored.
   ASSERT_EQ(Vmdb_EndTransaction(ctx, false), 0);

   /* Local elements draw from the same counter; names are lower-case hexadecimal. */
   EXPECT_EQ(NewIndex("##/"), "##6/");
   // Written straight into the header to reach two-digit names without many calls: 0x1e is 30, so
   // the next indexes are 31 and 32, printed as 1f and 20.
   db->header->arrayIndexCounter = 0x1e;
   EXPECT_EQ(NewIndex("#"), "#1f/");
   EXPECT_EQ(NewIndex("##"), "##20/");
   /* The element is not created. */
   EXPECT_EQ(Vmdb_Exists(ctx, "##20/"), VMDB_S_FALSE);

   VmdbError status;
   VmdbLogCapture log;
   // The pattern must end in a bare marker. "#1" already names an element, so there is no index to
   // choose and the status is an error.
   NewIndex("/a/#1/", &status);
   EXPECT_EQ(status, VMDB_E_INVALID_ARG);
   EXPECT_TRUE(log.Has("Vmdb_NewArrayIndex failed: /a/ (Invalid argument)\n")) << log.Text();
}

// Two databases are used because both markers draw on one counter: asked of the same database, the
// second call would answer ##2 and say nothing about how the local marker starts.
TEST_F(VmdbTreeTest, AFreshDatabaseStartsBothMarkersAtOne)
{
   VmdbDb *fresh;
   ASSERT_EQ(Vmdb_AllocDb(&fresh), 0);
   VmdbCtx *c;
   ASSERT_EQ(Vmdb_AllocCtx(fresh, &c), 0);
   char out[VMDB_PATH_SIZE];
   EXPECT_EQ(Vmdb_NewArrayIndex(c, "/db/connection/#/", out), 0);
   // No current path has been set here, so the absolute pattern comes back relative to the root,
   // without its leading slash.
   EXPECT_STREQ(out, "db/connection/#1/");
   // The context is freed before the database it was allocated on is released; the other tests
   // keep the same order.
   Vmdb_FreeCtx(c);
   Vmdb_ReleaseDb(fresh);

   ASSERT_EQ(Vmdb_AllocDb(&fresh), 0);
   ASSERT_EQ(Vmdb_AllocCtx(fresh, &c), 0);
   EXPECT_EQ(Vmdb_NewArrayIndex(c, "/db/info/cmd/##/", out), 0);
   EXPECT_STREQ(out, "db/info/cmd/##1/");
   Vmdb_FreeCtx(c);
   Vmdb_ReleaseDb(fresh);
}

TEST_F(VmdbTreeTest, ChildrenAndSiblingsComeFromTheSchemaAndTheElements)
{
   Declare({{"/g/", VMDB_TYPE_DIRECTORY}, {"/g/arr/", VMDB_TYPE_DIRECTORY},
            {"/g/arr/#/", VMDB_TYPE_STRING}, {"/g/name/", VMDB_TYPE_STRING},
            {"/g/zeta/", VMDB_TYPE_STRING}});
   char out[VMDB_PATH_SIZE];
   EXPECT_EQ(Vmdb_GetFirstChild(ctx, "/g/", out), 0);
   EXPECT_STREQ(out, "g/arr/");
   // The array has no elements yet, so its first child is the schema's marker itself and not a "no
   // child" answer.
   EXPECT_EQ(Vmdb_GetFirstChild(ctx, "/g/arr/", out), 0);
   EXPECT_STREQ(out, "g/arr/#/");
   // A declared leaf and an undeclared path are told apart: the leaf gives the success status
   // VMDB_S_FALSE with an empty answer, while the path below gives an error.
   EXPECT_EQ(Vmdb_GetFirstChild(ctx, "/g/name/", out), VMDB_S_FALSE);
   EXPECT_STREQ(out, "");
   EXPECT_EQ(Vmdb_GetFirstChild(ctx, "/nope/", out), VMDB_E_NOT_FOUND);
   EXPECT_EQ(Siblings("/g/arr/"), (std::vector<std::string>{"g/name/", "g/zeta/"}));

   // The elements are set out of order (3, 1, a) so that the sorted answers below can't come from
   // insertion order.
   ASSERT_EQ(Vmdb_Set(ctx, "/g/arr/#3/", "three"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/g/arr/#1/", "one"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/g/arr/#a/", "ten"), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/g/arr/#2/", "two"), 0);
   ASSERT_EQ(Vmdb_Unset(ctx, "/g/arr/#3/"), 0);
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, "/g/arr/"), 0);
   // The chain shows the transaction's own view: #2 is pending and listed, #3 is unset here and
   // left out, and both fall into name order with the committed #1 and #a. The count below must
   // agree with it.
   EXPECT_EQ(Siblings("#/"), (std::vector<std::string>{"#1/", "#2/", "#a/"}));
   int32_t count = -1;
   EXPECT_EQ(Vmdb_CountArrayEntries(ctx, "#/", &count), 0);
   EXPECT_EQ(count, 3);
   ASSERT_EQ(Vmdb_EndTransaction(ctx, false), 0);
   // After the discard the committed state is back: #2 is gone and #3 has returned, so the unset
   // had touched nothing outside the context.
   EXPECT_EQ(Siblings("#/"), (std::vector<std::string>{"#1/", "#3/", "#a/"}));
   // Counting needs an array marker as the last component; a plain node is refused, not counted as
   // zero.
   EXPECT_EQ(Vmdb_CountArrayEntries(ctx, "/g/name/", &count), VMDB_E_INVALID_ARG);
}

TEST_F(VmdbTreeTest, AnElementPathWithANodeAppendedAfterItsSlashNamesTheNode)
{
   Declare({{"/g/", VMDB_TYPE_DIRECTORY}, {"/g/arr/", VMDB_TYPE_DIRECTORY},
            {"/g/arr/#/", VMDB_TYPE_DIRECTORY}, {"/g/arr/#/key/", VMDB_TYPE_STRING}});
   ASSERT_EQ(Vmdb_Set(ctx, "/g/arr/#1/key", "one"), 0);
   char element[VMDB_PATH_SIZE];
   // The marker may be given without its closing slash, but the answer comes back with one. That
   // slash is what makes the paths built below contain two in a row.
   ASSERT_EQ(Vmdb_GetNextSibling(ctx, "/g/arr/#", element), 0);
   ASSERT_STREQ(element, "g/arr/#1/");
   /* Relative and absolute forms, as callers build them: element + "/key". */
   char value[16] = "";
   // The string built here is "g/arr/#1//key". The doubled slash has to be read as one separator;
   // if it were taken as an empty component, the lookup would miss the node.
   EXPECT_EQ(Vmdb_Get(ctx, (std::string(element) + "/key").c_str(), value, sizeof value), 0);
   EXPECT_STREQ(value, "one");
   // The absolute form, "/g/arr/#1//key", is written to, and the read below through the
   // single-slash path proves that both spellings reach the same node.
   ASSERT_EQ(Vmdb_Set(ctx, (std::string("/") + element + "/key").c_str(), "uno"), 0);
   EXPECT_EQ(Vmdb_Get(ctx, "/g/arr/#1/key", value, sizeof value), 0);
   EXPECT_STREQ(value, "uno");
}

TEST_F(VmdbTreeTest, PlainAndLocalElementsOfOneParentAreApart)
{
   Declare({{"/h/", VMDB_TYPE_DIRECTORY}, {"/h/#/", VMDB_TYPE_STRING},
            {"/h/##/", VMDB_TYPE_STRING}});
   for (const char *p : {"/h/#1/", "/h/##2/", "/h/##3_x/", "/h/#5/"}) {
      ASSERT_EQ(Vmdb_Set(ctx, p, "v"), 0);
   }
   // Each chain stays with its own marker even though the elements share a parent: the plain one
   // skips ##2 and ##3_x, and the local one skips #1 and #5.
   EXPECT_EQ(Siblings("/h/#/"), (std::vector<std::string>{"h/#1/", "h/#5/"}));
   EXPECT_EQ(Siblings("/h/##/"), (std::vector<std::string>{"h/##2/", "h/##3_x/"}));
   // Local elements come first because the order is by text: the second '#' of "##2" sorts before
   // the digit in "#1". Walks report absolute paths, unlike the sibling answers above.
   EXPECT_EQ(Walk("/h/", VMDB_WALK_PREORDER),
             (std::vector<std::string>{"/h/", "/h/##2/", "/h/##3_x/", "/h/#1/", "/h/#5/"}));
}

TEST_F(VmdbTreeTest, ALinkedArrayShowsTheElementsOfItsSource)
{
   Declare({{"/k/", VMDB_TYPE_DIRECTORY}, {"/k/val/", VMDB_TYPE_DIRECTORY},
            {"/k/val/path/", VMDB_TYPE_DIRECTORY}, {"/k/val/path/#/", VMDB_TYPE_DIRECTORY},
            {"/k/val/path/#/local/", VMDB_TYPE_STRING}, {"/k/req/", VMDB_TYPE_DIRECTORY},
            {"/k/req/#/", VMDB_TYPE_DIRECTORY}});
   // The link is relative to the node that carries it. From /k/req/#/val/ the three steps up lead
   // to /k/req/#/, /k/req/ and /k/, so the source is /k/val/.
   ASSERT_EQ(Vmdb_LinkSchema(db, "/k/req/#/val/", "../../../val"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/k/val/path/#1/local/", "source"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/k/val/path/#3/local/", "source too"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/k/req/#7/val/path/#2/local/", "own"), 0);
   // #3 now exists both in the source and below the link, which sets up the case where an element
   // must be listed once and its own value must win.
   ASSERT_EQ(Vmdb_Set(ctx, "/k/req/#7/val/path/#3/local/", "shadow"), 0);
   // The list is the union of both sides: #1 from the source, #2 from below the link, and #3 from
   // both but named once.
   EXPECT_EQ(Siblings("/k/req/#7/val/path/#/"),
             (std::vector<std::string>{"k/req/#7/val/path/#1/", "k/req/#7/val/path/#2/",
                                       "k/req/#7/val/path/#3/"}));
   int32_t count;
   EXPECT_EQ(Vmdb_CountArrayEntries(ctx, "/k/req/#7/val/path/#/", &count), 0);
   EXPECT_EQ(count, 3);
   EXPECT_EQ(Vmdb_Exists(ctx, "/k/req/#7/val/path/#1/"), 0);
   EXPECT_EQ(Vmdb_Exists(ctx, "/k/req/#7/val/path/#4/"), VMDB_S_FALSE);
   VmdbError status;
   EXPECT_EQ(VmdbTestGet(ctx, "/k/req/#7/val/path/#1/local/", &status), "source");
   // VMDB_S_FALSE marks a value that was found but isn't the node's own, here one supplied by the
   // link's source. Status 0, as for #3 below, means the node holds the value itself.
   EXPECT_EQ(status, VMDB_S_FALSE);
   EXPECT_EQ(VmdbTestGet(ctx, "/k/req/#7/val/path/#3/local/", &status), "shadow");
   EXPECT_EQ(status, 0);
}

TEST_F(VmdbTreeTest, WalksVisitNodesBeforeOrAfterTheirChildren)
{
   Declare({{"/w/", VMDB_TYPE_DIRECTORY}, {"/w/kind/", VMDB_TYPE_CHOICE},
            {"/w/kind/a/", VMDB_TYPE_DIRECTORY}, {"/w/kind/a/x/", VMDB_TYPE_STRING},
            {"/w/kind/b/", VMDB_TYPE_DIRECTORY}, {"/w/kind/b/y/", VMDB_TYPE_STRING},
            {"/w/list/", VMDB_TYPE_DIRECTORY}, {"/w/list/#/", VMDB_TYPE_STRING}});
   ASSERT_EQ(Vmdb_Set(ctx, "/w/kind/", "a"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/w/list/#2/", "2"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/w/list/#1/", "1"), 0);
   // A choice leads the walk into the selected child alone: with "a" chosen, /w/kind/b/ and its y/
   // are missing although both are declared. List elements come in name order, not in the order
   // they were set.
   EXPECT_EQ(Walk("/w/", VMDB_WALK_PREORDER),
             (std::vector<std::string>{"/w/", "/w/kind/", "/w/kind/a/", "/w/kind/a/x/",
                                       "/w/list/", "/w/list/#1/", "/w/list/#2/"}));
   EXPECT_EQ(Walk("/w/", VMDB_WALK_POSTORDER),
             (std::vector<std::string>{"/w/kind/a/x/", "/w/kind/a/", "/w/kind/", "/w/list/#1/",
                                       "/w/list/#2/", "/w/list/", "/w/"}));
   /* A walk of an unselected choice child's ancestor skips it entirely. */
   ASSERT_EQ(Vmdb_Set(ctx, "/w/kind/", ""), 0);
   EXPECT_EQ(Walk("/w/kind/", VMDB_WALK_PREORDER), (std::vector<std::string>{"/w/kind/"}));

   int calls = 0;
   EXPECT_EQ(Vmdb_WalkTree(ctx, "/w/",
                           [](VmdbCtx *, const char *, void *data) {
                              // The third call answers a nonzero status, which ends the walk at
                              // once. The nodes come as /w/, /w/kind/ and /w/list/, so the two
                              // list elements are never reached and the count stays at 3.
                              return ++*static_cast<int *>(data) == 3 ? -48 : 0;
                           },
                           &calls, VMDB_WALK_PREORDER),
             VMDB_E_CANCELED);
   EXPECT_EQ(calls, 3);
   auto noop = [](VmdbCtx *, const char *, void *) { return 0; };
   // An undeclared starting path and a missing callback are both refused with an error, so neither
   // can pass for a walk that found nothing.
   EXPECT_EQ(Vmdb_WalkTree(ctx, "/undeclared/", noop, nullptr, 0), VMDB_E_INVALID_ARG);
   EXPECT_EQ(Vmdb_WalkTree(ctx, "/w/", nullptr, nullptr, 0), VMDB_E_INVALID_ARG);
}

TEST_F(VmdbTreeTest, ReadingASubtreeRecordsEveryReadForTheCommit)
{
   Declare({{"/r/", VMDB_TYPE_DIRECTORY}, {"/r/a/", VMDB_TYPE_STRING},
            {"/r/b/", VMDB_TYPE_STRING}, {"/out/", VMDB_TYPE_STRING}});
   ASSERT_EQ(Vmdb_Set(ctx, "/r/a/", "1"), 0);
   EXPECT_EQ(Vmdb_ReadSubtree(ctx, "/r/"), VMDB_E_NOT_IN_TRANSACTION);
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_ReadSubtree(ctx, "/r/"), 0);
   EXPECT_NE(VmdbCtxFindUpdate(ctx, "/r/a/"), nullptr);
   // /r/b/ has no value, yet its read is recorded too. Without that record, another context could
   // give it a value unnoticed, which is exactly what happens below.
   EXPECT_NE(VmdbCtxFindUpdate(ctx, "/r/b/"), nullptr);
   // A transaction that only reads commits even when its reads have changed, so this write is
   // needed to make the commit check them.
   ASSERT_EQ(Vmdb_Set(ctx, "/out/", "derived"), 0);
   VmdbCtx *other;
   ASSERT_EQ(Vmdb_AllocCtx(db, &other), 0);
   ASSERT_EQ(Vmdb_Set(other, "/r/b/", "changed"), 0);
   Vmdb_FreeCtx(other);
   // /out/ itself has no conflict. The commit fails because /r/b/, read as absent, was given a
   // value in between.
   EXPECT_EQ(Vmdb_EndTransaction(ctx, true), VMDB_E_STALE);
}

/*
 * Random trees: a schema with plain nodes, defaults, nested arrays and
 * directories set as elements, filled from a seeded generator, under
 * several prefixes.
 */
namespace {

// Each row is a path below the prefix and a one-letter kind that DeclareTree turns into a type.
// Parents stand before their children, and the order of declaration follows the table.
const char *const kTreeSchema[][2] = {
   {"", "d"},           {"name/", "s"},          {"count/", "i"},
   {"items/", "d"},     {"items/#/", "d"},       {"items/#/label/", "s"},
   {"items/#/tags/", "d"}, {"items/#/tags/#/", "s"}, {"cfg/", "d"},
   {"cfg/a/", "s"},     {"cfg/b/", "b"},
};

void
DeclareTree(VmdbDb *db, const std::string &prefix)
{
   // The row's path is appended to the prefix as it is, so the prefix has to end in a slash.
   for (const auto &entry : kTreeSchema) {
      std::string path = prefix + entry[0];
      char kind = entry[1][0];
      if (kind == 'd') {
         VmdbTestDeclare(db, path.c_str(), VMDB_TYPE_DIRECTORY);
      } else if (kind == 'i') {
         VmdbTestDeclare(db, path.c_str(), VMDB_TYPE_INTEGER, "0");
      } else if (kind == 'b') {
         // FillTree never sets this node, so cfg/b/ reads as its default in each generated tree
         // and the copies have to decide whether to write it.
         VmdbTestDeclare(db, path.c_str(), VMDB_TYPE_STRING, "bee");
      } else {
         VmdbTestDeclare(db, path.c_str(), VMDB_TYPE_STRING);
      }
   }
}

// The same seed gives the same tree, so the seed printed by a failing comparison is enough to
// rebuild it. The sequence of draws shapes all that follows: adding or removing one changes every
// later choice. The ASSERT macros return from this function alone, which is why it returns void,
// and the caller carries on after a failure.
void
FillTree(VmdbCtx *ctx, const std::string &prefix, unsigned seed)
{
   std::mt19937 rng(seed);
   // Each call uses up one number from the generator. The remainder runs from 0 to 99, so
   // chance(70) holds for 0 to 69.
   auto chance = [&rng](int percent) { return (int)(rng() % 100) < percent; };
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   if (chance(70)) {
      ASSERT_EQ(Vmdb_Set(ctx, (prefix + "name/").c_str(), ("n" + std::to_string(rng())).c_str()), 0);
   }
   if (chance(50)) {
      ASSERT_EQ(Vmdb_SetInt(ctx, (prefix + "count/").c_str(), (int32_t)(rng() % 1000)), 0);
   }
   if (chance(50)) {
      ASSERT_EQ(Vmdb_Set(ctx, (prefix + "cfg/a/").c_str(), "alpha"), 0);
   }
   int items = (int)(rng() % 12);
   for (int i = 0; i < items; i++) {
      char element[32];
      // Indexes run from 1 to 40, printed in hexadecimal as #1 to #28. The same one may be drawn
      // twice; the later round then adds to or overwrites the same element, so there can be fewer
      // elements than rounds.
      snprintf(element, sizeof element, "items/#%x/", (unsigned)(rng() % 40 + 1));
      std::string e = prefix + element;
      // Three shapes of element: 0 sets the element alone, 1 sets what lies below it, and 2 sets
      // what lies below and then the element too. With 1, a round that draws no label and no tags
      // sets nothing at all.
      int what = (int)(rng() % 3);
      if (what == 0) {
         ASSERT_EQ(Vmdb_Set(ctx, e.c_str(), nullptr), 0);   /* an element with nothing below */
      } else {
         if (chance(60)) {
            ASSERT_EQ(Vmdb_Set(ctx, (e + "label/").c_str(), ("l" + std::to_string(i)).c_str()), 0);
         }
         int tags = (int)(rng() % 4);
         for (int t = 0; t < tags; t++) {
            char tag[32];
            snprintf(tag, sizeof tag, "tags/#%x/", (unsigned)(rng() % 10 + 1));
            ASSERT_EQ(Vmdb_Set(ctx, (e + tag).c_str(), ("t" + std::to_string(t)).c_str()), 0);
         }
         if (what == 2) {
            ASSERT_EQ(Vmdb_Set(ctx, e.c_str(), nullptr), 0);
         }
      }
   }
   ASSERT_EQ(Vmdb_EndTransaction(ctx, true), 0);
}

/* Brute force: every present value node below prefix, keyed by its path below prefix. */
std::map<std::string, std::string>
BruteValues(VmdbDb *db, const std::string &prefix, bool withDirectories)
{
   // The callback can capture nothing, so this record carries both its inputs and the map it fills
   // through the walk's data pointer.
   struct Walk {
      VmdbDb *db;
      size_t prefixLen;
      bool withDirectories;
      std::map<std::string, std::string> values;
   } walk{db, prefix.size(), withDirectories, {}};
   Vmdb_WalkDb(db, prefix.c_str(), VMDB_WALK_VALUES,
               [](void *data, const char *, const char *key, const void *record) {
                  auto *w = static_cast<Walk *>(data);
                  auto *node = static_cast<const VmdbValueNode *>(record);
                  VmdbSchemaRecord *rec = VmdbDbFindSchema(w->db, key);
                  // Nodes marked not present are left out: an unset may leave its node behind to
                  // keep the version. Directories hold no text of their own, but callers that
                  // compare which elements were set ask for them as well.
                  if (node->present && (w->withDirectories || rec->type != VMDB_TYPE_DIRECTORY)) {
                     const char *v = VmdbDbStr(w->db, node->value);
                     // Dropping the prefix makes trees under different roots comparable:
                     // "/src/name/" and "/dst/name/" both become "name/". A present node without a
                     // value is entered as empty text, so callers must turn "<null>" into the same
                     // before comparing.
                     w->values[key + w->prefixLen] = v != nullptr ? v : "";
                  }
                  return 0;
               },
               &walk);
   return walk.values;
}

/*
 * Brute force: the nodes a walk of prefix must visit, in preorder: each
 * schema child in name order, elements taken from every value key.
 */
void
BruteNodes(VmdbDb *db, const std::string &path, const std::string &schema,
           const std::vector<std::string> &schemaKeys, const std::vector<std::string> &valueKeys,
           std::vector<std::string> *out)
{
   // The node is entered before its children are gathered, which makes the order a preorder.
   out->push_back(path);
   std::vector<std::pair<std::string, std::string>> children;   /* data path, schema path */
   for (const std::string &key : schemaKeys) {
      // A direct child has its first slash after the parent at its very end. Below "/src/", the
      // key "/src/items/" has that slash at 10, its last position, and is kept; "/src/items/#/"
      // also has it at 10 but is 13 long, so it is a grandchild and skipped.
      if (key.size() <= schema.size() || key.compare(0, schema.size(), schema) != 0 ||
          key.find('/', schema.size()) != key.size() - 1) {
         continue;   /* not a direct child */
      }
      std::string name = key.substr(schema.size(), key.size() - schema.size() - 1);
      if (name != "#") {
         children.emplace_back(path + name + "/", key);
         continue;
      }
      std::set<std::string> elements;
      for (const std::string &v : valueKeys) {
         // Schema keys hold the marker alone, so real elements are found from value keys that
         // start with the data path and '#'. One value anywhere below an element is enough to
         // reveal it.
         if (v.compare(0, path.size() + 1, path + "#") == 0) {
            // The key is cut after the element's own slash: "/src/items/#3/tags/#1/" gives
            // "/src/items/#3/". The set merges the many keys that lie below one element.
            elements.insert(v.substr(0, v.find('/', path.size()) + 1));
         }
      }
      for (const std::string &e : elements) {
         children.emplace_back(e, key);
      }
   }
   // Sorting by data path gives the order the walk must show, which is textual: "#1/", "#10/",
   // "#2/".
   std::sort(children.begin(), children.end());
   for (const auto &[child, childSchema] : children) {
      // Data path and schema path part ways at an element: the recursion goes on with
      // "/src/items/#3/" for values but "/src/items/#/" for the schema.
      BruteNodes(db, child, childSchema, schemaKeys, valueKeys, out);
   }
}

// Collects keys from the whole database, so the result also holds keys outside the tree being
// checked; BruteNodes filters them by path.
std::vector<std::string>
AllKeys(VmdbDb *db, int which)
{
   std::vector<std::string> keys;
   Vmdb_WalkDb(db, "/", which,
               [](void *data, const char *, const char *key, const void *) {
                  static_cast<std::vector<std::string> *>(data)->push_back(key);
                  return 0;
               },
               &keys);
   return keys;
}

} // namespace

TEST_F(VmdbTreeTest, WalksAndCopiesMatchABruteForceWalkOfTheValues)
{
   for (unsigned seed = 1; seed <= 25; seed++) {
      // Each seed gets its own database. CopySubtree needs a destination without versions, so
      // /sub/ could not be used again for the next seed.
      VmdbDb *rdb;
      ASSERT_EQ(Vmdb_AllocDb(&rdb), 0);
      VmdbCtx *c;
      ASSERT_EQ(Vmdb_AllocCtx(rdb, &c), 0);
      for (const char *prefix : {"/src/", "/dst/", "/sub/"}) {
         DeclareTree(rdb, prefix);
      }
      FillTree(c, "/src/", seed);
      // Seeds 5, 10, 15, 20 and 25 start with a filled destination, built from another seed so
      // that it overlaps the source without matching it.
      if (seed % 5 == 0) {
         FillTree(c, "/dst/", seed + 1000);   /* copies over existing values */
      }

      /* The walk visits exactly the nodes the brute force finds, in the same order. */
      std::vector<std::string> expected;
      BruteNodes(rdb, "/src/", "/src/", AllKeys(rdb, VMDB_WALK_SCHEMA),
                 AllKeys(rdb, VMDB_WALK_VALUES), &expected);
      struct Seen {
         std::vector<std::string> nodes;
         std::map<std::string, std::string> values;
      } seen;
      ASSERT_EQ(Vmdb_WalkTree(c, "/src/",
                              [](VmdbCtx *wc, const char *p, void *data) {
                                 auto *s = static_cast<Seen *>(data);
                                 s->nodes.push_back(p);
                                 char *v = nullptr;
                                 // The schema record belongs to the database, so it is looked up
                                 // and its type read under the lock; only the resulting flag is
                                 // used after the unlock.
                                 VmdbDbLock(Vmdb_GetDb(wc));
                                 bool dir = VmdbDbFindSchema(Vmdb_GetDb(wc), p)->type ==
                                            VMDB_TYPE_DIRECTORY;
                                 VmdbDbUnlock(Vmdb_GetDb(wc));
                                 // Only status 0, the node's own value, is collected. Reads that
                                 // fall back to a default, such as cfg/b/ giving "bee", must stay
                                 // out, because the brute force sees stored values alone.
                                 if (Vmdb_GetAlloc(wc, nullptr, p, &v) == 0 && !dir) {
                                    s->values[p + strlen("/src/")] = v != nullptr ? v : "";
                                 }
                                 free(v);
                                 return 0;
                              },
                              &seen, VMDB_WALK_PREORDER),
                0);
      EXPECT_EQ(seen.nodes, expected) << "seed " << seed;
      std::map<std::string, std::string> source = BruteValues(rdb, "/src/", false);
      EXPECT_EQ(seen.values, source) << "seed " << seed;

      /*
       * CopyTree: every node's value as the source reads it (own or
       * default) is set where the destination reads another one; a
       * source without a value leaves an absent value there (these
       * trees hold only string and integer nodes, and integers always
       * have one).
       */
      std::map<std::string, std::string> merged = BruteValues(rdb, "/dst/", false);
      for (const std::string &node : seen.nodes) {
         std::string rel = node.substr(strlen("/src/"));
         std::string dest = "/dst/" + rel;
         VmdbError srcStatus;
         VmdbError dstStatus;
         std::string from = VmdbTestGet(c, node.c_str(), &srcStatus);
         std::string to = VmdbTestGet(c, dest.c_str(), &dstStatus);
         ASSERT_GE(srcStatus, 0);
         ASSERT_GE(dstStatus, 0);
         VmdbDbLock(rdb);
         bool isDir = VmdbDbFindSchema(rdb, node.c_str())->type == VMDB_TYPE_DIRECTORY;
         VmdbDbUnlock(rdb);
         std::string fromText = from == "<null>" ? "" : from;
         // Equal readings cause no write. If the source's count/ is unset and so is the
         // destination's, both read "0" and count/ stays out of the map; if the source holds 512,
         // the entry becomes "512".
         if (!isDir && fromText != (to == "<null>" ? "" : to)) {
            merged[rel] = fromText;
         }
      }
      ASSERT_EQ(Vmdb_CopyTree(c, c, "/src/", "/dst/"), 0);
      EXPECT_EQ(BruteValues(rdb, "/dst/", false), merged) << "seed " << seed;

      ASSERT_EQ(Vmdb_BeginTransaction(c), 0);
      ASSERT_EQ(Vmdb_CopySubtree(c, c, "/src/", "/sub/"), 0);
      ASSERT_EQ(Vmdb_EndTransaction(c, true), 0);
      // Directories are included here, so elements with nothing below them must be copied too.
      // Equality with the source's stored values also shows that CopySubtree writes no defaults.
      EXPECT_EQ(BruteValues(rdb, "/sub/", true), BruteValues(rdb, "/src/", true))
         << "seed " << seed;

      Vmdb_FreeCtx(c);
      Vmdb_ReleaseDb(rdb);
   }
}

TEST_F(VmdbTreeTest, ForcedCopiesWriteDefaultsAndSubtreeCopiesNeedFreshPaths)
{
   DeclareTree(db, "/src/");
   DeclareTree(db, "/dst/");
   ASSERT_EQ(Vmdb_Set(ctx, "/src/name/", "n"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/dst/cfg/a/", "kept"), 0);
   ASSERT_EQ(Vmdb_CopyTreeForce(ctx, ctx, "/src/", "/dst/"), 0);
   std::map<std::string, std::string> dst = BruteValues(db, "/dst/", false);
   /* The source's cfg/a/ has no value: the copy leaves an absent one in its place. */
   EXPECT_EQ(dst, (std::map<std::string, std::string>{
                     {"cfg/a/", ""}, {"cfg/b/", "bee"}, {"count/", "0"}, {"name/", "n"}}));
   // The brute-force map shows an absent value and empty text alike, so this read settles that it
   // is absent.
   EXPECT_EQ(VmdbTestGet(ctx, "/dst/cfg/a/"), "<null>");

   /* Into a fresh destination the copy commits; into one with versions it is stale. */
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   // The copy itself succeeds, since it just records changes in the transaction. The conflict with
   // versions left by the forced copy comes to light at the commit, which also ends the
   // transaction, as the next call shows.
   EXPECT_EQ(Vmdb_CopySubtree(ctx, ctx, "/src/", "/dst/"), 0);
   EXPECT_EQ(Vmdb_EndTransaction(ctx, true), VMDB_E_STALE);
   EXPECT_EQ(Vmdb_CopySubtree(ctx, ctx, "/src/", "/dst/"), VMDB_E_NOT_IN_TRANSACTION);

   /* A record of the same path is replaced, so the path has one change. */
   DeclareTree(db, "/new/");
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/new/name/", "mine"), 0);
   EXPECT_EQ(Vmdb_CopySubtree(ctx, ctx, "/src/", "/new/"), 0);
   VmdbHeapTree updates;
   VmdbCtxUpdateTree(ctx, &updates);
   // /src/ stores a single value, name/. The copied record takes the place of the earlier "mine"
   // for the same path, so one change remains and not two.
   EXPECT_EQ(VmdbHeapTree_Count(&updates), 1u);
   ASSERT_EQ(Vmdb_EndTransaction(ctx, true), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/new/name/"), "n");
}

TEST_F(VmdbTreeTest, ACommandsAuthorIsItsConnectionsUser)
{
   auto *cnx = static_cast<VmdbCnx *>(calloc(1, sizeof(VmdbCnx)));
   // The record refers to its user name by an offset into the database's memory, so the string has
   // to come from the database's allocator and not from malloc.
   cnx->user = VmdbDbOff(db, VmdbDbStrDup(db, "alice"));
   VmdbHeapTree cnxTable;
   VmdbDbCnxTable(db, &cnxTable);
   VmdbHeapTree_Insert(&cnxTable, "/db/connection/#7/", VmdbDbOff(db, cnx));
   // The number before the underscore ties a command to its connection: ##7_1 belongs to the
   // connection entered above as #7.
   ASSERT_EQ(Vmdb_Set(ctx, "/db/info/cmd/##7_1/user/", "bob"), 0);

   char *cnxUser = nullptr;
   char *cmdUser = nullptr;
   // Any path below the command will do: op/ is never set, and the lookup finds the command from
   // the path itself.
   EXPECT_EQ(Vmdb_GetCmdAuthInfo(ctx, nullptr, "/db/info/cmd/##7_1/op/", &cnxUser, &cmdUser), 0);
   EXPECT_STREQ(cnxUser, "alice");
   EXPECT_STREQ(cmdUser, "bob");
   // Both strings are copies the caller must free.
   free(cnxUser);
   free(cmdUser);

   VmdbLogCapture log;
   // No connection #8 is in the table, so the status is 2. Both pointers still hold the addresses
   // freed above, and the checks below show that the call resets them to null.
   EXPECT_EQ(Vmdb_GetCmdAuthInfo(ctx, nullptr, "/db/info/cmd/##8_1/", &cnxUser, &cmdUser), 2);
   EXPECT_TRUE(log.Has("[Vmdb_GetCmdAuthInfo] No connection\n"));
   EXPECT_EQ(cnxUser, nullptr);
   EXPECT_EQ(cmdUser, nullptr);   /* no "user" value there */
   // Without an underscore the name carries no connection number. That is the success status
   // VMDB_S_FALSE, while a path that isn't below a command is an error.
   EXPECT_EQ(Vmdb_GetCmdAuthInfo(ctx, nullptr, "/db/info/cmd/##9/", &cnxUser, &cmdUser),
             VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_GetCmdAuthInfo(ctx, nullptr, "/db/info/", &cnxUser, &cmdUser),
             VMDB_E_INVALID_ARG);

   // Order matters: the table entry goes first, as it refers to the record; then the name, whose
   // offset is read from the record; then the record itself.
   VmdbHeapTree_Clear(&cnxTable);
   VmdbHeap_FreeOff(&db->allocator, cnx->user);
   free(cnx);
}

TEST_F(VmdbTreeTest, CopiesWriteAnAbsentValueWhereTheTypeTakesOne)
{
   /*
    * Each data type, its source with and without a value, into a
    * destination that holds one. Without a source value the destination
    * is cleared, except for the types that refuse an absent value
    * (integer, boolean, enumeration), which keep theirs. Nodes of those
    * types always have a default, so their "no value" is an absent value
    * put straight into the store, as a peer's tuple may leave it.
    */
   static const char *colours[] = {"red", "green"};
   struct Row {
      const char *node;
      uint32_t type;
      const char *defaultValue;
      const char *sourceValue;
      const char *destValue;
      bool keepsDestWhenSourceAbsent;
   } rows[] = {
      {"str/", VMDB_TYPE_STRING, nullptr, "s-src", "s-dst", false},
      {"num/", VMDB_TYPE_INTEGER, "0", "7", "9", true},
      {"flag/", VMDB_TYPE_BOOLEAN, "0", "1", "0", true},
      {"colour/", VMDB_TYPE_ENUM, "red", "green", "red", true},
      {"ref/", VMDB_TYPE_REFERENCE, nullptr, "/objs/#1/", "/objs/#2/", false},
      {"pick/", VMDB_TYPE_CHOICE, nullptr, "a", "b", false},
      {"blob/", VMDB_TYPE_BINARY, nullptr, "QUJD", "WFla", false},
   };
   VmdbTestDeclare(db, "/objs/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/objs/#/", VMDB_TYPE_DIRECTORY);
   const char *roots[] = {"/src/", "/dst/"};
   for (const char *root : roots) {
      VmdbTestDeclare(db, root, VMDB_TYPE_DIRECTORY);
      for (const Row &r : rows) {
         std::string path = std::string(root) + r.node;
         // A plain type and default are enough for most rows. An enumeration also needs its
         // permitted values and a reference needs the pattern its targets must match, so those are
         // filled in before the node is added.
         VmdbSchemaNode node = VmdbTestNode(r.type, r.defaultValue);
         if (r.type == VMDB_TYPE_ENUM) {
            node.oneOf = colours;
            node.oneOfCount = 2;
         } else if (r.type == VMDB_TYPE_REFERENCE) {
            node.target = "/objs/#/";
         }
         ASSERT_GE(Vmdb_AddSchemaNode(db, path.c_str(), &node), 0) << path;
         // A choice's value names one of its children, so the children a/ and b/ must exist before
         // the rows can select them.
         if (r.type == VMDB_TYPE_CHOICE) {
            VmdbTestDeclare(db, (path + "a/").c_str(), VMDB_TYPE_DIRECTORY);
            VmdbTestDeclare(db, (path + "b/").c_str(), VMDB_TYPE_DIRECTORY);
         }
      }
   }

   VmdbError (*copies[])(VmdbCtx *, VmdbCtx *, const char *, const char *) = {
      Vmdb_CopyTree, Vmdb_CopyTreeForce};
   for (auto copy : copies) {
      for (bool sourceHasValue : {true, false}) {
         SCOPED_TRACE(std::string(copy == Vmdb_CopyTree ? "CopyTree" : "CopyTreeForce") +
                      (sourceHasValue ? ", source value" : ", no source value"));
         ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
         for (const Row &r : rows) {
            std::string src = std::string("/src/") + r.node;
            std::string dst = std::string("/dst/") + r.node;
            // Each pass writes the destination again, so what an earlier copy left behind can't
            // affect the next one.
            ASSERT_EQ(Vmdb_Set(ctx, dst.c_str(), r.destValue), 0) << dst;
            if (sourceHasValue) {
               ASSERT_EQ(Vmdb_Set(ctx, src.c_str(), r.sourceValue), 0) << src;
            }
         }
         ASSERT_EQ(Vmdb_EndTransaction(ctx, true), 0);
         if (!sourceHasValue) {
            for (const Row &r : rows) {
               std::string src = std::string("/src/") + r.node;
               // The value is stored directly because Vmdb_Set refuses an absent one for integers,
               // booleans and enumerations. The read that follows confirms that the stored absence
               // is seen and does not fall back to the default.
               ASSERT_EQ(VmdbTestSet(db, src.c_str(), nullptr), 0) << src;
               ASSERT_EQ(VmdbTestGet(ctx, src.c_str()), "<null>") << src;
            }
         }
         std::map<std::string, std::string> before;
         for (const Row &r : rows) {
            // Must be read before the copy, as it is the expected result for types that keep their
            // value.
            before[r.node] = VmdbTestGet(ctx, (std::string("/dst/") + r.node).c_str());
         }

         ASSERT_EQ(copy(ctx, ctx, "/src/", "/dst/"), 0);

         for (const Row &r : rows) {
            std::string src = std::string("/src/") + r.node;
            std::string dst = std::string("/dst/") + r.node;
            // With no source value, num/ is expected to stay "9" while str/ must become "<null>",
            // the same as its source reads. With a source value, both take it over: "7" and
            // "s-src".
            std::string expected = sourceHasValue || !r.keepsDestWhenSourceAbsent
                                      ? VmdbTestGet(ctx, src.c_str())
                                      : before[r.node];
            EXPECT_EQ(VmdbTestGet(ctx, dst.c_str()), expected) << dst;
         }
      }
   }
}
