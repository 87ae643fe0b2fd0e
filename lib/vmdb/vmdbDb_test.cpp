/*
 * vmdbDb_test.cpp --
 *
 *    Tests of the database object: allocation and references, schema
 *    declaration and its checks, data type checks per type, the value
 *    store with versions and tombstones, walks, links and flags, the
 *    security-policy hook, mount names, schema announcements and dropping
 *    a connection's paths.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vmdb/vmdbCnx.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbTestSupport.h"

namespace {

// Each test runs on its own fresh database. TearDown expects the last release to return 0, so a
// test that takes further references has to give them back, and a test that releases the database
// itself sets db to nullptr to keep TearDown away from it.
class VmdbDbTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      VmdbTestLogPath();
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   }
   void TearDown() override
   {
      if (db != nullptr) {
         EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
      }
   }

   // Looks up the value node for a path under the database lock. A tombstone is returned as well,
   // so a caller that wants to know whether there is a value has to look at present. The pointer
   // is used after the unlock, which holds only until an update removes the node.
   VmdbValueNode *Value(const char *path)
   {
      VmdbDbLock(db);
      VmdbValueNode *node = VmdbDbFindValue(db, path);
      VmdbDbUnlock(db);
      return node;
   }

   // Collects the visited keys in the order of the walk. The callback captures nothing, so that it
   // can be passed as a plain function pointer, and the vector reaches it through the data
   // argument.
   std::vector<std::string> WalkKeys(const char *path, int which)
   {
      std::vector<std::string> keys;
      Vmdb_WalkDb(db, path, which,
                  [](void *data, const char *, const char *key, const void *) {
                     static_cast<std::vector<std::string> *>(data)->push_back(key);
                     // Zero lets the walk go on; a negative result would end it.
                     return 0;
                  },
                  &keys);
      return keys;
   }

   VmdbDb *db = nullptr;
};

} // namespace

TEST_F(VmdbDbTest, NewDatabaseHoldsOneReferenceAndTheRoot)
{
   EXPECT_EQ(db->handleId, 0);
   EXPECT_EQ(db->owned, 1);
   EXPECT_EQ(Vmdb_GetDbMode(db), 1);
   Vmdb_SetDbMode(db, 0);
   EXPECT_EQ(Vmdb_GetDbMode(db), 0);
   EXPECT_TRUE(VmdbDbSchemaHasPath(db, "/"));
   EXPECT_EQ(Vmdb_CheckSchemaPerm(db, "/", VMDB_PERM_READ), 0);
   // Both calls return the count after the change: 1 becomes 2, then 1 again, which leaves the one
   // reference that TearDown gives back.
   EXPECT_EQ(Vmdb_AddDbRef(db), 2);
   EXPECT_EQ(Vmdb_ReleaseDb(db), 1);

   VmdbDb second;
   // Handles on one header are numbered from 0, so the second one gets 1. It adds no reference: it
   // is not released here, and TearDown still sees the count fall to 0.
   VmdbDbInitHandle(&second, &db->allocator, db->header, false);
   EXPECT_EQ(second.handleId, 1);
}

TEST_F(VmdbDbTest, NamedDatabaseKeepsItsName)
{
   VmdbDb *named;
   ASSERT_EQ(Vmdb_AllocDbEx(VmdbHeap_DefaultAllocator(), "procDb", &named), 0);
   EXPECT_STREQ(VmdbDbStr(named, named->header->name), "procDb");
   EXPECT_EQ(Vmdb_ReleaseDb(named), 0);
}

TEST_F(VmdbDbTest, DeclarationNeedsItsParentAndASlashAtTheEnd)
{
   VmdbLogCapture log;
   VmdbSchemaNode node = VmdbTestNode(VMDB_TYPE_STRING);
   // The path is well formed, but its parent "/a/" has not been declared. Parents are not created
   // on the way, which the last check of this test confirms.
   EXPECT_EQ(Vmdb_AddSchemaNode(db, "/a/b/", &node), VMDB_E_NOT_FOUND);
   EXPECT_TRUE(log.Has("VmdbAddSchema failed: path: /a/b/\n"));
   EXPECT_EQ(Vmdb_AddSchemaNode(db, "/a/b", &node), VMDB_E_INVALID_ARG);
   EXPECT_EQ(Vmdb_AddSchemaNode(db, "a/", &node), VMDB_E_INVALID_ARG);
   // One slash, 253 letters and one slash make 255 characters, which is refused as a bad path
   // although its form is right.
   std::string tooLong = "/" + std::string(253, 'x') + "/";
   EXPECT_EQ(Vmdb_AddSchemaNode(db, tooLong.c_str(), &node), VMDB_E_BAD_PATH);
   EXPECT_FALSE(VmdbDbSchemaHasPath(db, "/a/"));
}

TEST_F(VmdbDbTest, RedeclarationComparesEverythingButTheFlags)
{
   // The lists end in a null pointer and are also given with a count that leaves the null out: two
   // names, oneOfCount 2.
   const char *colours[] = {"red", "green", nullptr};
   const char *others[] = {"red", "blue", nullptr};
   VmdbSchemaNode dir = VmdbTestNode(VMDB_TYPE_DIRECTORY);
   ASSERT_EQ(Vmdb_AddSchemaNode(db, "/a/", &dir), 0);
   VmdbSchemaNode e = VmdbTestNode(VMDB_TYPE_ENUM, "red");
   e.oneOf = colours;
   e.oneOfCount = 2;
   ASSERT_EQ(Vmdb_AddSchemaNode(db, "/a/e/", &e), 0);
   // A declaration returns 0 when it adds the node and 1 when an equal one is already there.
   // Vmdb_CheckSchemaNode returns 0 for an equal node and does not add a missing one.
   EXPECT_EQ(Vmdb_AddSchemaNode(db, "/a/e/", &e), 1);
   EXPECT_EQ(Vmdb_CheckSchemaNode(db, "/a/e/", &e), 0);
   EXPECT_EQ(Vmdb_CheckSchemaNode(db, "/a/f/", &e), VMDB_E_NOT_FOUND);

   VmdbSchemaNode flags = e;
   flags.flags = 1;
   EXPECT_EQ(Vmdb_AddSchemaNode(db, "/a/e/", &flags), 1);

   // Each variant below differs from the stored node in one respect. The new default "green" is
   // itself a member of the list, so it is the comparison that refuses it and not the check of the
   // default's type.
   VmdbSchemaNode type = e;
   type.type = VMDB_TYPE_STRING;
   VmdbSchemaNode def = e;
   def.defaultValue = "green";
   VmdbSchemaNode list = e;
   list.oneOf = others;
   VmdbSchemaNode count = e;
   count.oneOfCount = 1;
   VmdbSchemaNode link = e;
   link.linkSource = "../x";
   // One differing field is enough for a mismatch. The count variant passes the same list but
   // claims only its first entry, so the count takes part in the comparison too.
   for (const VmdbSchemaNode *d : {&type, &def, &list, &count, &link}) {
      EXPECT_EQ(Vmdb_AddSchemaNode(db, "/a/e/", d), VMDB_E_SCHEMA_MISMATCH);
   }

   /* An absent and an empty default are alike. */
   VmdbSchemaNode s = VmdbTestNode(VMDB_TYPE_STRING, nullptr);
   ASSERT_EQ(Vmdb_AddSchemaNode(db, "/a/s/", &s), 0);
   s.defaultValue = "";
   EXPECT_EQ(Vmdb_AddSchemaNode(db, "/a/s/", &s), 1);
}

TEST_F(VmdbDbTest, AbsoluteReferenceTargetsAreStoredRelative)
{
   VmdbTestDeclare(db, "/a/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/a/b/", VMDB_TYPE_DIRECTORY);
   // From "/a/c/" one step up gives "/a/", and "b" is below it, so the absolute "/a/b/" is stored
   // as "../b", without the slash at the end.
   VmdbTestDeclareRef(db, "/a/c/", "/a/b/");
   VmdbSchemaNode out;
   ASSERT_EQ(Vmdb_GetSchemaNode(db, "/a/c/", &out), 0);
   EXPECT_STREQ(out.target, "../b");
   EXPECT_EQ(out.type, (uint32_t)VMDB_TYPE_REFERENCE);
   // The strings in a node filled by Vmdb_GetSchemaNode have to be given back with this call,
   // which also clears the pointer to the target.
   Vmdb_FreeSchemaNode(db, &out);
   EXPECT_EQ(out.target, nullptr);

   /* The same target given relative is the same definition. */
   VmdbSchemaNode again = VmdbTestNode(VMDB_TYPE_REFERENCE);
   // The slash at the end does not count: "../b/" compares equal to the stored "../b", and the
   // result is 1 instead of a mismatch.
   again.target = "../b/";
   EXPECT_EQ(Vmdb_AddSchemaNode(db, "/a/c/", &again), 1);
   VmdbSchemaNode none = VmdbTestNode(VMDB_TYPE_REFERENCE);
   EXPECT_EQ(Vmdb_AddSchemaNode(db, "/a/d/", &none), VMDB_E_INVALID_ARG);
}

TEST_F(VmdbDbTest, DataTypesAcceptAndRefuseTheirValues)
{
   const char *oneOf[] = {"lo", "hi", nullptr};
   VmdbTestDeclare(db, "/t/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/t/dir/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/t/str/", VMDB_TYPE_STRING);
   // Integers, booleans and enums refuse an absent value, and a default is put through the same
   // check at declaration, so these types are declared with a default that passes.
   VmdbTestDeclare(db, "/t/int/", VMDB_TYPE_INTEGER, "0");
   VmdbTestDeclare(db, "/t/bool/", VMDB_TYPE_BOOLEAN, "1");
   VmdbSchemaNode e = VmdbTestNode(VMDB_TYPE_ENUM, "lo");
   e.oneOf = oneOf;
   e.oneOfCount = 2;
   ASSERT_EQ(Vmdb_AddSchemaNode(db, "/t/enum/", &e), 0);
   VmdbTestDeclare(db, "/t/arr/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/t/arr/#/", VMDB_TYPE_DIRECTORY);
   // Seen from "/t/ref/" the target is the pattern "/t/arr/#/". A value such as "../arr/#3" passes
   // because its element matches that pattern; "../str" leads elsewhere and is refused.
   VmdbTestDeclareRef(db, "/t/ref/", "../arr/#");
   VmdbTestDeclare(db, "/t/choice/", VMDB_TYPE_CHOICE);
   VmdbTestDeclare(db, "/t/choice/left/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/t/bin/", VMDB_TYPE_BINARY);

   struct Check {
      const char *path;
      const char *value;
      VmdbError status;
   };
   // The rules differ by type. An integer needs a number at the start, after blanks or a sign, and
   // may have text behind it, so "12abc" passes and "-" does not. A boolean is exactly "0" or "1",
   // and an enum is compared with case. A choice names a declared direct child, so "left/x" fails.
   // A binary value is checked for its characters only, which is why "QU=+/9" passes with the
   // padding sign in the middle. The status -11 is the type mismatch.
   const Check checks[] = {
      {"/t/dir/", nullptr, 0}, {"/t/dir/", "x", -11}, {"/t/dir/", "", -11},
      {"/t/str/", nullptr, 0}, {"/t/str/", "anything at all", 0},
      {"/t/int/", "12abc", 0}, {"/t/int/", "-5", 0}, {"/t/int/", " 7", 0},
      {"/t/int/", "abc", -11}, {"/t/int/", nullptr, -11}, {"/t/int/", "", -11},
      {"/t/int/", "-", -11},
      {"/t/bool/", "1", 0}, {"/t/bool/", "0", 0}, {"/t/bool/", "2", -11},
      {"/t/bool/", "true", -11}, {"/t/bool/", "01", -11}, {"/t/bool/", nullptr, -11},
      {"/t/enum/", "lo", 0}, {"/t/enum/", "hi", 0}, {"/t/enum/", "Lo", -11},
      {"/t/enum/", nullptr, -11},
      {"/t/ref/", nullptr, 0}, {"/t/ref/", "../arr/#3", 0}, {"/t/ref/", "../arr/#3/", 0},
      {"/t/ref/", "../str", -11},
      {"/t/choice/", nullptr, 0}, {"/t/choice/", "left", 0}, {"/t/choice/", "right", -11},
      {"/t/choice/", "left/x", -11},
      {"/t/bin/", nullptr, 0}, {"/t/bin/", "QUJD", 0}, {"/t/bin/", "QU=+/9", 0},
      {"/t/bin/", "QU JD", -11}, {"/t/bin/", "QU*D", -11},
   };
   VmdbDbLock(db);
   for (const Check &c : checks) {
      VmdbSchemaRecord *rec = VmdbDbFindSchema(db, c.path);
      ASSERT_NE(rec, nullptr) << c.path;
      EXPECT_EQ(VmdbDbCheckDataType(db, rec, c.path, c.value), c.status)
         << c.path << " = " << (c.value ? c.value : "(absent)");
   }
   // A record made by hand reaches the branch for unknown types. Even an absent value, which
   // several known types accept, gives the bad type error.
   VmdbSchemaRecord unknown = {};
   unknown.type = 9;
   EXPECT_EQ(VmdbDbCheckDataType(db, &unknown, "/t/", nullptr), VMDB_E_BAD_TYPE);
   VmdbDbUnlock(db);

   VmdbLogCapture log;
   VmdbSchemaNode badDefault = VmdbTestNode(VMDB_TYPE_BOOLEAN, "yes");
   // A failed check of the default refuses the whole declaration: the failure is logged with path
   // and value, and no node is left at the path.
   EXPECT_EQ(Vmdb_AddSchemaNode(db, "/t/bad/", &badDefault), VMDB_E_TYPE_MISMATCH);
   EXPECT_TRUE(log.Has("VmdbDbCheckDataType failed for path=/t/bad/ and value=yes: (-11) "
                       "Type mismatch\n"));
   EXPECT_FALSE(VmdbDbSchemaHasPath(db, "/t/bad/"));
   VmdbSchemaNode badType = VmdbTestNode(12);
   EXPECT_EQ(Vmdb_AddSchemaNode(db, "/t/bad/", &badType), VMDB_E_BAD_TYPE);
}

TEST_F(VmdbDbTest, ValuesCarryVersionsAndTombstones)
{
   VmdbTestDeclare(db, "/vm/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/vm/x/");
   // Applying a read stores nothing, so the lookup that follows finds no node.
   EXPECT_EQ(VmdbTestApply(db, VMDB_OP_READ, "/vm/x/", 1, "r"), VMDB_S_FALSE);
   EXPECT_EQ(Value("/vm/x/"), nullptr);

   ASSERT_EQ(VmdbTestApply(db, VMDB_OP_SET, "/vm/x/", 1, "one"), 0);
   VmdbValueNode *node = Value("/vm/x/");
   ASSERT_NE(node, nullptr);
   EXPECT_EQ(node->version, 1u);
   EXPECT_EQ(node->present, 1);
   EXPECT_STREQ(VmdbDbStr(db, node->value), "one");

   ASSERT_EQ(VmdbTestApply(db, VMDB_OP_SET, "/vm/x/", 2, ""), 0);
   EXPECT_EQ(Value("/vm/x/"), node);   /* the same node, replaced value */
   // An empty string is stored as offset 0 and not as a string of its own. Whether there is a
   // value is therefore told by present and not by the offset.
   EXPECT_EQ(node->value, 0u);
   EXPECT_EQ(node->version, 2u);

   /* An unset with a version leaves a tombstone that keeps it. */
   ASSERT_EQ(VmdbTestApply(db, VMDB_OP_UNSET, "/vm/x/", 3, "was"), 0);
   EXPECT_EQ(node->present, 0);
   EXPECT_EQ(node->version, 3u);

   /* An unset with version 0 resets versions and drops tombstones. */
   VmdbTestDeclare(db, "/vm/y/");
   // At this point "/vm/x/" is a tombstone of version 3 and "/vm/y/" is present with version 5.
   // The reset of "/vm/" removes the first and keeps the second, setting its version to 0.
   ASSERT_EQ(VmdbTestApply(db, VMDB_OP_SET, "/vm/y/", 5, "keep"), 0);
   ASSERT_EQ(VmdbTestApply(db, VMDB_OP_UNSET, "/vm/", 0, nullptr), 0);
   // The pointer in node is stale from here on, because the reset has removed its node. The checks
   // below look the nodes up again.
   EXPECT_EQ(Value("/vm/x/"), nullptr);
   ASSERT_NE(Value("/vm/y/"), nullptr);
   EXPECT_EQ(Value("/vm/y/")->version, 0u);
   EXPECT_EQ(Value("/vm/y/")->present, 1);
}

TEST_F(VmdbDbTest, UnsettingAnArrayElementRemovesItsSubtree)
{
   // These paths are not declared in the schema; the value store takes them all the same.
   // "/vm/#30/" is there because it begins with the same characters as "/vm/#3" without being part
   // of that element.
   for (const char *p : {"/vm/#3/", "/vm/#3/a/", "/vm/#3/a/b/", "/vm/#30/", "/vm/#4/"}) {
      ASSERT_EQ(VmdbTestApply(db, VMDB_OP_SET, p, 1, "v"), 0);
   }
   // For an array element an unset with a version leaves no tombstone: the element and the two
   // nodes below it are gone from the walk, although version 2 is given.
   ASSERT_EQ(VmdbTestApply(db, VMDB_OP_UNSET, "/vm/#3/", 2, nullptr), 0);
   // Keys are ordered as text and not by number, so "#30" comes before "#4".
   EXPECT_EQ(WalkKeys("/", VMDB_WALK_VALUES), (std::vector<std::string>{"/vm/#30/", "/vm/#4/"}));
}

TEST_F(VmdbDbTest, ChangeListsApplyInOrderAndSkipReadsAndMarkedChanges)
{
   // Builds one change by hand. In the default heap an offset is an address, so the string
   // pointers are stored directly, and calloc leaves skip and nextOff at zero, which means an
   // unmarked change at the end of a list.
   auto make = [](int32_t op, const char *path, uint64_t version, const char *value) {
      auto *c = static_cast<VmdbChange *>(calloc(1, sizeof(VmdbChange)));
      c->op = op;
      c->pathOff = (VmdbOffset)path;
      c->valueOff = (VmdbOffset)value;
      c->version = version;
      return c;
   };
   VmdbChange *a = make(VMDB_OP_SET, "/p/", 1, "first");
   VmdbChange *b = make(VMDB_OP_READ, "/q/", 1, "read");
   VmdbChange *c = make(VMDB_OP_SET, "/r/", 1, "skipped");
   c->skip = 1;
   VmdbChange *d = make(VMDB_OP_SET, "/p/", 2, "second");
   // The list runs a, b, c, d. Both sets of "/p/" take effect in that order, so "second" remains;
   // the read of "/q/" and the marked set of "/r/" leave no node.
   a->nextOff = (VmdbOffset)b;
   b->nextOff = (VmdbOffset)c;
   c->nextOff = (VmdbOffset)d;
   EXPECT_EQ(VmdbDbApplyUpdates(db, a, nullptr), 0);
   EXPECT_EQ(WalkKeys("/", VMDB_WALK_VALUES), (std::vector<std::string>{"/p/"}));
   EXPECT_STREQ(VmdbDbStr(db, Value("/p/")->value), "second");
   // Applying the list does not free it. The changes are still owned by the test, and their
   // strings are literals.
   for (VmdbChange *x : {a, b, c, d}) {
      free(x);
   }
}

TEST_F(VmdbDbTest, WalksVisitTheSubtreeInKeyOrderAndStopEarly)
{
   // "/ab/" and "/a0/" share the first two characters with "/a/" but lie outside its subtree. The
   // slash sorts directly before "0", so the subtree comes out in one run ahead of both.
   for (const char *p : {"/a/", "/a/b/", "/a/b/c/", "/ab/", "/a0/"}) {
      VmdbTestDeclare(db, p, VMDB_TYPE_DIRECTORY);
   }
   EXPECT_EQ(WalkKeys("/a/", VMDB_WALK_SCHEMA),
             (std::vector<std::string>{"/a/", "/a/b/", "/a/b/c/"}));
   // The slash at the end may be left out: "/a" walks the same three nodes and does not pick up
   // "/ab/" or "/a0/".
   EXPECT_EQ(WalkKeys("/a", VMDB_WALK_SCHEMA).size(), 3u);
   std::vector<std::string> keys;
   Vmdb_WalkDb(db, "/", VMDB_WALK_SCHEMA,
               [](void *data, const char *path, const char *key, const void *record) {
                  auto *out = static_cast<std::vector<std::string> *>(data);
                  EXPECT_STREQ(path, "/");
                  EXPECT_NE(record, nullptr);
                  out->push_back(key);
                  // The second key makes the callback return -1, so the walk ends after "/" and
                  // "/a/" with the rest of the tree not visited. The path handed to the callback
                  // is the one the walk started from, not the key.
                  return out->size() == 2 ? -1 : 0;
               },
               &keys);
   EXPECT_EQ(keys, (std::vector<std::string>{"/", "/a/"}));
   // The relative path is refused before a callback is needed, so passing none does no harm here.
   EXPECT_EQ(Vmdb_WalkDb(db, "rel/", VMDB_WALK_SCHEMA, nullptr, nullptr), VMDB_E_INVALID_ARG);
}

TEST_F(VmdbDbTest, LinkMirrorsTheTargetSubtree)
{
   VmdbTestDeclare(db, "/s/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/s/val/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/s/val/n/", VMDB_TYPE_INTEGER, "4");
   VmdbTestDeclare(db, "/s/val/p/", VMDB_TYPE_DIRECTORY);
   // Two steps up from "/s/val/p/r/" lead to "/s/val/", so the target is "/s/val/n/", a node
   // inside the subtree that is linked below.
   VmdbTestDeclareRef(db, "/s/val/p/r/", "../../n");
   VmdbTestDeclare(db, "/s/req/", VMDB_TYPE_DIRECTORY);
   // The source is relative to the new node: two steps up from "/s/req/val/" is "/s/", which gives
   // "/s/val/". The parent "/s/req/" is declared beforehand, while the link itself declares
   // "/s/req/val/" and what lies below it.
   ASSERT_EQ(Vmdb_LinkSchema(db, "/s/req/val/", "../../val"), 0);
   EXPECT_EQ(WalkKeys("/s/req/", VMDB_WALK_SCHEMA),
             (std::vector<std::string>{"/s/req/", "/s/req/val/", "/s/req/val/n/", "/s/req/val/p/",
                                       "/s/req/val/p/r/"}));
   VmdbSchemaNode n;
   ASSERT_EQ(Vmdb_GetSchemaNode(db, "/s/req/val/n/", &n), 0);
   EXPECT_EQ(n.type, (uint32_t)VMDB_TYPE_INTEGER);
   EXPECT_STREQ(n.defaultValue, "4");
   // Both paths are relative to the copied node "/s/req/val/n/". Three steps up give "/s/" and so
   // the top of the source, "/s/val/"; two steps up give "/s/req/" and so the top of the copy,
   // "/s/req/val/".
   EXPECT_STREQ(n.linkSource, "../../../val/");
   EXPECT_STREQ(n.linkRoot, "../../val/");
   Vmdb_FreeSchemaNode(db, &n);
   VmdbSchemaNode r;
   ASSERT_EQ(Vmdb_GetSchemaNode(db, "/s/req/val/p/r/", &r), 0);
   /* Made absolute against the source, then relative to the copy: it still names the source. */
   EXPECT_STREQ(r.target, "../../../../val/n");
   Vmdb_FreeSchemaNode(db, &r);

   /* Linking again declares the same nodes alike. */
   EXPECT_EQ(Vmdb_LinkSchema(db, "/s/req/val/", "../../val"), 0);
   EXPECT_EQ(Vmdb_LinkSchema(db, "/s/other/", "../missing"), VMDB_E_NOT_FOUND);
   /* A link into a place that is already declared differently fails. */
   VmdbTestDeclare(db, "/s/clash/", VMDB_TYPE_STRING);
   // The source "/s/val/" is a directory, while the node already at "/s/clash/" is a string, so
   // the comparison made for a repeated declaration refuses it.
   EXPECT_EQ(Vmdb_LinkSchema(db, "/s/clash/", "../val"), VMDB_E_SCHEMA_MISMATCH);
}

TEST_F(VmdbDbTest, FlagsGoToTheNodeAndEverythingBelow)
{
   VmdbTestDeclare(db, "/f/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/f/a/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/f/a/b/");
   VmdbTestDeclare(db, "/fa/");
   // Flag 1 takes the set permission from "/f/a/" and from what is below it. The parent "/f/"
   // keeps it, and so does "/fa/", which only looks alike as text.
   ASSERT_EQ(Vmdb_SetSchemaFlags(db, "/f/a/", 1), 0);
   EXPECT_EQ(Vmdb_CheckSchemaPerm(db, "/f/a/b/", VMDB_PERM_SET), VMDB_E_ACCESS_DENIED);
   // When several permissions are asked for together, one that is granted is enough: read is still
   // allowed, so the result is 0 although set alone is denied.
   EXPECT_EQ(Vmdb_CheckSchemaPerm(db, "/f/a/b/", VMDB_PERM_READ | VMDB_PERM_SET), 0);
   EXPECT_EQ(Vmdb_CheckSchemaPerm(db, "/f/", VMDB_PERM_SET), 0);
   EXPECT_EQ(Vmdb_CheckSchemaPerm(db, "/fa/", VMDB_PERM_SET), 0);
   EXPECT_EQ(Vmdb_CheckSchemaPerm(db, "/nope/", VMDB_PERM_SET), VMDB_E_NOT_FOUND);
   // A path without its leading slash is a bad path, which is told apart from a well-formed path
   // that is not declared.
   EXPECT_EQ(Vmdb_CheckSchemaPerm(db, "nope", VMDB_PERM_SET), VMDB_E_BAD_PATH);
   EXPECT_EQ(Vmdb_SetSchemaFlags(db, "/nope/", 1), VMDB_E_NOT_FOUND);
}

TEST_F(VmdbDbTest, SchemaNodesOfDataPathsAreFoundThroughTheirElements)
{
   VmdbTestDeclare(db, "/vm/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/vm/#/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/vm/#/cfg/", VMDB_TYPE_STRING, "d");
   VmdbSchemaNode out;
   // The element "#3f" is mapped to the pattern "#", so the lookup ends at "/vm/#/cfg/". The name
   // after the sign need not be decimal, and the slash at the end may be missing.
   ASSERT_EQ(Vmdb_GetSchemaNode(db, "/vm/#3f/cfg", &out), 0);
   EXPECT_STREQ(out.defaultValue, "d");
   Vmdb_FreeSchemaNode(db, &out);
   EXPECT_EQ(Vmdb_GetSchemaNode(db, "/vm/#3f/other/", &out), VMDB_E_NOT_FOUND);
   EXPECT_EQ(Vmdb_GetSchemaNode(db, "relative/", &out), VMDB_E_BAD_PATH);
   EXPECT_TRUE(VmdbDbSchemaHasPath(db, "/vm/#a1/cfg/"));
}

/*
 * A policy that counts its calls and records the order of lock calls
 * relative to the database mutex.
 */
namespace {

// ops has to stay the first member, because Counting turns the pointer the database passes back
// into a pointer to the whole object. depth is the number of takes minus the number of releases
// and has to be 0 whenever no lock is held.
struct CountingPolicy {
   VmdbSecPolicy ops;
   int attached = 0;
   int released = 0;
   int locks = 0;
   int unlocks = 0;
   int depth = 0;
};

CountingPolicy *
Counting(VmdbSecPolicy *p)
{
   return reinterpret_cast<CountingPolicy *>(p);
}

CountingPolicy
MakePolicy(void)
{
   CountingPolicy p;
   // The hooks capture nothing, so they convert to plain function pointers; their counters are
   // reached through the policy pointer they are given.
   p.ops.attach = [](VmdbSecPolicy *self) { Counting(self)->attached++; };
   p.ops.release = [](VmdbSecPolicy *self) { Counting(self)->released++; };
   // One hook serves both directions: a nonzero take means lock and zero means unlock.
   p.ops.lock = [](VmdbSecPolicy *self, int take) {
      CountingPolicy *c = Counting(self);
      if (take) {
         c->locks++;
         c->depth++;
      } else {
         c->unlocks++;
         c->depth--;
      }
      return true;
   };
   p.ops.checkAccess = nullptr;
   p.ops.checkChanges = nullptr;
   return p;
}

} // namespace

TEST_F(VmdbDbTest, PolicyLockIsTakenAroundTheDatabaseLockAndReleasedWithTheDatabase)
{
   CountingPolicy policy = MakePolicy();
   // Installing calls attach once and returns with the policy lock given back. From here on the
   // database uses the address of policy, so the object has to outlive it.
   ASSERT_EQ(Vmdb_SetSecPolicy(db, &policy.ops), 0);
   EXPECT_EQ(policy.attached, 1);
   EXPECT_EQ(policy.depth, 0);
   VmdbDbLock(db);
   EXPECT_EQ(policy.depth, 1);
   VmdbDbUnlock(db);
   EXPECT_EQ(policy.depth, 0);
   int locksBefore = policy.locks;
   EXPECT_TRUE(VmdbDbSchemaHasPath(db, "/"));
   // The query takes the policy lock exactly once, so a public call does not nest it.
   EXPECT_EQ(policy.locks, locksBefore + 1);
   // This is the last reference, so the release hook runs, and it runs once. The pointer is
   // cleared afterwards because TearDown would otherwise release the database again.
   EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
   db = nullptr;
   EXPECT_EQ(policy.released, 1);
   EXPECT_EQ(policy.depth, 0);
   EXPECT_EQ(policy.locks, policy.unlocks);
}

TEST(VmdbDbDeathTest, InstallingASecondPolicyOrNoneStops)
{
   // The statement runs in a child process that is expected to die, so the fixture's database is
   // not used and what the child allocates ends with it. The pattern stops at the colon, so it
   // does not depend on the line that reports the failure.
   EXPECT_DEATH(
      {
         VmdbDb *db;
         Vmdb_AllocDb(&db);
         CountingPolicy a = MakePolicy();
         CountingPolicy b = MakePolicy();
         Vmdb_SetSecPolicy(db, &a.ops);
         Vmdb_SetSecPolicy(db, &b.ops);
      },
      "NOT_IMPLEMENTED lib/vmdb/vmdbDb.cpp:");
   EXPECT_DEATH(
      {
         VmdbDb *db;
         Vmdb_AllocDb(&db);
         Vmdb_SetSecPolicy(db, nullptr);
      },
      "NOT_IMPLEMENTED lib/vmdb/vmdbDb.cpp:");
}

/*
 * Connections as the database sees them: records made by hand in the
 * default heap, where offsets are addresses.
 */
namespace {

// Copies the string into the database's heap and returns its offset, so that FreeCnx can free it
// through the same allocator.
VmdbOffset
HeapStr(VmdbDb *db, const char *s)
{
   return VmdbDbOff(db, VmdbDbStrDup(db, s));
}

// Builds a zeroed connection record with its path arrays. remote is either empty, which leaves
// remotePaths at 0, or has as many entries as local, because the one mountCount stands for both
// arrays and FreeCnx reads them side by side.
VmdbCnx *
MakeCnx(VmdbDb *db, uint32_t role, const char *record, std::vector<const char *> local,
        std::vector<const char *> remote)
{
   auto *cnx = static_cast<VmdbCnx *>(calloc(1, sizeof(VmdbCnx)));
   cnx->role = role;
   cnx->recordPath = HeapStr(db, record);
   auto *l = static_cast<VmdbOffset *>(calloc(local.size(), sizeof(VmdbOffset)));
   for (size_t i = 0; i < local.size(); i++) {
      l[i] = HeapStr(db, local[i]);
   }
   cnx->localPaths = VmdbDbOff(db, l);
   if (!remote.empty()) {
      auto *r = static_cast<VmdbOffset *>(calloc(remote.size(), sizeof(VmdbOffset)));
      for (size_t i = 0; i < remote.size(); i++) {
         r[i] = HeapStr(db, remote[i]);
      }
      cnx->remotePaths = VmdbDbOff(db, r);
   }
   cnx->mountCount = (uint32_t)local.size();
   return cnx;
}

// Frees the strings first and the arrays after them, going by the mountCount the record has now,
// which may be lower than the one it was made with. A connection without remote paths gives a null
// array here.
void
FreeCnx(VmdbDb *db, VmdbCnx *cnx)
{
   auto *l = VmdbDbAt<VmdbOffset>(db, cnx->localPaths);
   auto *r = VmdbDbAt<VmdbOffset>(db, cnx->remotePaths);
   for (uint32_t i = 0; i < cnx->mountCount; i++) {
      VmdbHeap_FreeOff(&db->allocator, l[i]);
      if (r != nullptr) {
         VmdbHeap_FreeOff(&db->allocator, r[i]);
      }
   }
   free(l);
   free(r);
   VmdbHeap_FreeOff(&db->allocator, cnx->recordPath);
   free(cnx);
}

} // namespace

TEST_F(VmdbDbTest, MountNameIsTheConnectionCoveringThePath)
{
   VmdbCnx *cnx = MakeCnx(db, VMDB_CNX_SUBSCRIBER, "/db/connection/#1/", {"/vm/#1/"}, {"/"});
   VmdbHeapTree mounts;
   VmdbDbMountTable(db, &mounts);
   // The table maps a mounted path to the offset of its connection. The entry has to be cleared
   // before the record is freed, or the database would keep an offset to freed memory.
   VmdbHeapTree_InsertPath(&mounts, "/vm/#1/", VmdbDbOff(db, cnx));
   char name[VMDB_PATH_SIZE];
   EXPECT_EQ(Vmdb_GetMountName(db, "/vm/#1/cfg/x/", name), 0);
   EXPECT_STREQ(name, "/db/connection/#1/");
   EXPECT_EQ(Vmdb_GetMountName(db, "/vm/#1/", name), 0);
   // A mount covers its own path and what is below it, so the parent "/vm/" is not covered. The
   // name is then set to an empty string. "/vm/#10/" is not covered either, although its text
   // begins like the mounted path.
   EXPECT_EQ(Vmdb_GetMountName(db, "/vm/", name), VMDB_S_FALSE);
   EXPECT_STREQ(name, "");
   EXPECT_EQ(Vmdb_GetMountName(db, "/vm/#10/", name), VMDB_S_FALSE);
   VmdbHeapTree_Clear(&mounts);
   FreeCnx(db, cnx);
}

TEST_F(VmdbDbTest, NewSchemaPathsAreAnnouncedToPublishersMinimally)
{
   VmdbCnx *pub = MakeCnx(db, VMDB_CNX_PUBLISHER, "/db/connection/#2/", {"/pub/"}, {});
   VmdbHeapTree pending;
   ASSERT_TRUE(VmdbHeapTree_Init(&pending, &db->allocator));
   pub->pendingSchema = VmdbDbOff(db, pending.header);
   // This entry is older than the declarations. It has to disappear when "/pub/" is announced,
   // since that path covers it.
   VmdbHeapTree_Insert(&pending, "/pub/b/x/", 0);
   VmdbHeapTree cnxTable;
   VmdbDbCnxTable(db, &cnxTable);
   // Declarations find the publisher through this table, so the record, its local paths and its
   // pending tree are set up before the entry goes in.
   VmdbHeapTree_Insert(&cnxTable, "/db/connection/#2/", VmdbDbOff(db, pub));

   VmdbTestDeclare(db, "/pub/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/pub/a/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/pub/a/b/");
   VmdbTestDeclare(db, "/pub/b/", VMDB_TYPE_DIRECTORY);
   // This path is outside the publisher's local path "/pub/", so it is not announced to it.
   VmdbTestDeclare(db, "/other/");
   std::vector<std::string> keys;
   for (VmdbHeapTreeNode *n = VmdbHeapTree_First(&pending); n != nullptr;
        n = VmdbHeapTree_Next(&pending, n)) {
      keys.emplace_back(VmdbHeapTree_Key(&pending, n));
   }
   /* "/pub/" itself was the first announcement and covers everything after it. */
   EXPECT_EQ(keys, (std::vector<std::string>{"/pub/"}));
   VmdbHeapTree_Clear(&cnxTable);
   VmdbHeapTree_Destroy(&pending);
   FreeCnx(db, pub);
}

TEST_F(VmdbDbTest, AnnouncementReplacesTheEntriesBelowTheNewPath)
{
   // Declared before the connection is in the table, so it is not announced. Otherwise "/pub/"
   // would be pending and would cover the paths this test is about.
   VmdbTestDeclare(db, "/pub/", VMDB_TYPE_DIRECTORY);
   VmdbCnx *pub = MakeCnx(db, VMDB_CNX_PUBLISHER, "/db/connection/#2/", {"/pub/"}, {});
   VmdbHeapTree pending;
   ASSERT_TRUE(VmdbHeapTree_Init(&pending, &db->allocator));
   pub->pendingSchema = VmdbDbOff(db, pending.header);
   for (const char *k : {"/pub/a/", "/pub/b/x/", "/pub/b/y/", "/pub/c/"}) {
      VmdbHeapTree_Insert(&pending, k, 0);
   }
   VmdbHeapTree cnxTable;
   VmdbDbCnxTable(db, &cnxTable);
   VmdbHeapTree_Insert(&cnxTable, "/db/connection/#2/", VmdbDbOff(db, pub));

   VmdbTestDeclare(db, "/pub/a/", VMDB_TYPE_DIRECTORY);   /* already pending */
   VmdbTestDeclare(db, "/pub/a/z/");                      /* covered by /pub/a/ */
   // "/pub/b/" takes the place of "/pub/b/x/" and "/pub/b/y/", while its neighbours "/pub/a/" and
   // "/pub/c/" stay.
   VmdbTestDeclare(db, "/pub/b/", VMDB_TYPE_DIRECTORY);
   std::vector<std::string> keys;
   for (VmdbHeapTreeNode *n = VmdbHeapTree_First(&pending); n != nullptr;
        n = VmdbHeapTree_Next(&pending, n)) {
      keys.emplace_back(VmdbHeapTree_Key(&pending, n));
   }
   EXPECT_EQ(keys, (std::vector<std::string>{"/pub/a/", "/pub/b/", "/pub/c/"}));
   VmdbHeapTree_Clear(&cnxTable);
   VmdbHeapTree_Destroy(&pending);
   FreeCnx(db, pub);
}

TEST_F(VmdbDbTest, DroppingASubscribersPathsUnmountsAndUnsetsThem)
{
   VmdbTestDeclare(db, "/m/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/m/#/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/m/#/v/");
   // Gives the element a node of its own without a value, so the drop has to remove both that node
   // and "/m/#1/v/" below it.
   ASSERT_EQ(VmdbTestSet(db, "/m/#1/", nullptr), 0);
   ASSERT_EQ(VmdbTestSet(db, "/m/#1/v/", "one"), 0);
   ASSERT_EQ(VmdbTestSet(db, "/m/#2/v/", "two"), 0);

   VmdbCnx *cnx = MakeCnx(db, VMDB_CNX_SUBSCRIBER, "/db/connection/#1/", {"/m/#1/", "/m/#2/"},
                          {"/r1/", "/r2/"});
   ASSERT_EQ(Vmdb_AllocCtx(db, &cnx->ctx), 0);
   VmdbHeapTree mounts;
   VmdbDbMountTable(db, &mounts);
   VmdbHeapTree_InsertPath(&mounts, "/m/#1/", VmdbDbOff(db, cnx));
   // Both mounts lead to the same connection record, so dropping one path must leave the other
   // entry in place.
   VmdbHeapTree_InsertPath(&mounts, "/m/#2/", VmdbDbOff(db, cnx));

   VmdbHeapTree *drop = VmdbHeapTree_Alloc();
   VmdbHeapTree_Insert(drop, "/m/#1/", 0);
   ASSERT_EQ(VmdbDbDropCnxPaths(cnx, drop, true), 0);
   VmdbHeapTree_Destroy(drop);

   EXPECT_EQ(cnx->mountCount, 1u);
   // The second entry has moved to the front in both arrays. They have to close up together, since
   // a local path and its remote path belong together by index.
   EXPECT_STREQ(VmdbDbStr(db, VmdbDbAt<VmdbOffset>(db, cnx->localPaths)[0]), "/m/#2/");
   EXPECT_STREQ(VmdbDbStr(db, VmdbDbAt<VmdbOffset>(db, cnx->remotePaths)[0]), "/r2/");
   char name[VMDB_PATH_SIZE];
   EXPECT_EQ(Vmdb_GetMountName(db, "/m/#1/v/", name), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_GetMountName(db, "/m/#2/v/", name), 0);
   /* The element went with its subtree; the other mount kept its value. */
   EXPECT_EQ(WalkKeys("/m/", VMDB_WALK_VALUES), (std::vector<std::string>{"/m/#2/v/"}));
   // Starting from 7 shows that the 0 was written by the call. The policy bypass must not remain
   // set on the connection's context once the drop is done.
   uintptr_t bypass = 7;
   Vmdb_GetCtxParam(cnx->ctx, VMDB_CTXPARAM_POLICY_BYPASS, &bypass);
   EXPECT_EQ(bypass, 0u);

   VmdbHeapTree_Clear(&mounts);
   Vmdb_FreeCtx(cnx->ctx);
   FreeCnx(db, cnx);
}

/*
 * A lookup is remembered for the next one of the same path, so every way a
 * value node goes (tombstones dropped, an element's subtree removed), on any
 * handle of the header, must leave the next lookup to find what is there.
 */
TEST_F(VmdbDbTest, LookupsAfterValuesGoFindWhatIsLeft)
{
   // The update below goes through this second handle while the lookups use the first, so a
   // remembered entry has to be dropped for the header and not just for one handle.
   VmdbDb second;
   VmdbDbInitHandle(&second, &db->allocator, db->header, false);
   struct Case {
      const char *path;
      int32_t op;
      uint64_t version;
      const char *dropped;
   } cases[] = {
      {"/vm/#3/a/", VMDB_OP_UNSET, 2, "/vm/#3/"},   /* the element and its subtree */
      {"/vm/w/", VMDB_OP_UNSET, 0, "/vm/"},         /* tombstones under a reset */
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.path);
      ASSERT_EQ(VmdbTestApply(db, VMDB_OP_SET, c.path, 1, "v"), 0);
      if (c.version == 0) {
         // A reset removes tombstones only, so the value is first unset with version 2 to turn it
         // into one.
         ASSERT_EQ(VmdbTestApply(db, VMDB_OP_UNSET, c.path, 2, nullptr), 0);
      }
      ASSERT_NE(Value(c.path), nullptr);
      VmdbDbLock(db);
      // This lookup makes the path the remembered one. The lock stays held until after the next
      // lookup, so the update removes the node while that memory is in use.
      ASSERT_NE(VmdbDbFindValue(db, c.path), nullptr);
      EXPECT_EQ(VmdbDbApplyUpdate(&second, c.op, c.dropped, c.version, nullptr), 0);
      EXPECT_EQ(VmdbDbFindValue(db, c.path), nullptr);
      VmdbDbUnlock(db);
      EXPECT_EQ(Value(c.path), nullptr);
   }

   /* A lookup without the lock (a no-lock context) neither uses nor leaves a memory. */
   ASSERT_EQ(VmdbTestApply(db, VMDB_OP_SET, "/vm/z/", 1, "z"), 0);
   EXPECT_NE(VmdbDbFindValue(db, "/vm/z/"), nullptr);
   EXPECT_EQ(db->header->lastValueEntry, 0u);
}

/*
 * The value index follows the tree through its growth and every way nodes
 * go: elements removed with their subtrees (moving entries back over the
 * freed slots) and tombstones dropped by a reset. Afterwards every path
 * that is left is found and every path that went is not, with and without
 * the lock.
 */
TEST_F(VmdbDbTest, TheValueIndexFindsWhatTheTreeHolds)
{
   enum { ELEMENTS = 700 };
   auto path = [](int element, const char *leaf) {
      return "/vm/#" + std::to_string(element) + "/" + leaf + "/";
   };
   // Two leaves in each of 700 elements give 1400 nodes, added one at a time so that the index has
   // to grow along with the tree.
   for (int e = 1; e <= ELEMENTS; e++) {
      ASSERT_EQ(VmdbTestApply(db, VMDB_OP_SET, path(e, "a").c_str(), 1, "v"), 0);
      ASSERT_EQ(VmdbTestApply(db, VMDB_OP_SET, path(e, "b").c_str(), 1, "v"), 0);
   }
   ASSERT_NE(db->header->valueIndex, 0u);
   // Removes the 233 elements whose number is divisible by 3, both leaves with each.
   for (int e = 3; e <= ELEMENTS; e += 3) {
      ASSERT_EQ(VmdbTestApply(db, VMDB_OP_UNSET, ("/vm/#" + std::to_string(e) + "/").c_str(), 2,
                              nullptr), 0);
   }
   // Turns leaf "b" of elements 2, 5 and so on up to 698 into tombstones. The reset that follows
   // drops these 233 nodes and leaves the present values in place.
   for (int e = 2; e <= ELEMENTS; e += 3) {
      ASSERT_EQ(VmdbTestApply(db, VMDB_OP_UNSET, path(e, "b").c_str(), 2, nullptr), 0);
   }
   ASSERT_EQ(VmdbTestApply(db, VMDB_OP_UNSET, "/vm/", 0, nullptr), 0);
   for (int e = 1; e <= ELEMENTS; e++) {
      SCOPED_TRACE(e);
      bool kept = e % 3 != 0;
      bool keptB = e % 3 == 1;
      EXPECT_EQ(Value(path(e, "a").c_str()) != nullptr, kept);
      EXPECT_EQ(Value(path(e, "b").c_str()) != nullptr, keptB);
      // The same question without the lock, where the answer does not come from a remembered
      // lookup.
      EXPECT_EQ(VmdbDbFindValue(db, path(e, "a").c_str()) != nullptr, kept);
   }
   size_t left = WalkKeys("/vm/", VMDB_WALK_VALUES).size();
   // Leaf "a" is left in 700 - 233 = 467 elements and leaf "b" in (700 + 2) / 3 = 234, together
   // 701 nodes. The count would also show nodes left in the tree that the index no longer finds.
   EXPECT_EQ(left, (size_t)(ELEMENTS - ELEMENTS / 3) + (ELEMENTS + 2) / 3);
}

/*
 * The schema index follows the schema tree as it grows: every declared
 * node is found through it by its data paths (elements mapped to their
 * patterns), under the lock and without it, and a path that is not
 * declared is not.
 */
TEST_F(VmdbDbTest, TheSchemaIndexFindsEveryDeclaredNode)
{
   enum { NODES = 300 };
   VmdbSchemaNode dir = VmdbTestNode(VMDB_TYPE_DIRECTORY);
   auto node = [](int i) { return "/s/n" + std::to_string(i) + "/"; };
   ASSERT_GE(Vmdb_AddSchemaNode(db, "/s/", &dir), 0);
   for (int i = 0; i < NODES; i++) {
      // The order matters, as each declaration needs its parent: first the node, then its element
      // pattern, then the leaf below the pattern.
      ASSERT_GE(Vmdb_AddSchemaNode(db, node(i).c_str(), &dir), 0);
      ASSERT_GE(Vmdb_AddSchemaNode(db, (node(i) + "#/").c_str(), &dir), 0);
      ASSERT_GE(Vmdb_AddSchemaNode(db, (node(i) + "#/leaf/").c_str(), &dir), 0);
   }
   ASSERT_NE(db->header->schemaIndex, 0u);
   VmdbHeapTree schema;
   VmdbDbSchemaTree(db, &schema);
   struct Case {
      std::string data;
      std::string declared;   /* empty: not declared */
   };
   for (int i = 0; i < NODES; i++) {
      SCOPED_TRACE(i);
      std::string element = node(i) + "#" + std::to_string(i + 1) + "/";
      const Case cases[] = {
         {node(i), node(i)},
         {element, node(i) + "#/"},
         {element + "leaf", node(i) + "#/leaf/"},
         {element + "other/", ""},
         {node(i + NODES), ""},
      };
      for (const Case &c : cases) {
         SCOPED_TRACE(c.data);
         VmdbSchemaRecord *expected = nullptr;
         if (!c.declared.empty()) {
            // The expected record is read from the schema tree under its declared key, so the
            // lookup by data path is compared with the tree itself. Comparing the pointers shows
            // that it is the same record and not just an equal one.
            VmdbHeapTreeNode *entry = VmdbHeapTree_Find(&schema, c.declared.c_str());
            ASSERT_NE(entry, nullptr);
            expected = VmdbDbAt<VmdbSchemaRecord>(db, entry->value);
         }
         EXPECT_EQ(VmdbDbFindSchema(db, c.data.c_str()), expected);
         VmdbDbLock(db);
         EXPECT_EQ(VmdbDbFindSchema(db, c.data.c_str()), expected);
         VmdbDbUnlock(db);
      }
   }
}

/*
 * A schema lookup of an element of the array whose element was looked up
 * last takes that record only for the same array and the same marker; the
 * pairs below are looked up one after the other, under the lock.
 */
TEST_F(VmdbDbTest, SchemaLookupsOfSiblingElementsFindTheirOwnPatterns)
{
   VmdbSchemaNode dir = VmdbTestNode(VMDB_TYPE_DIRECTORY);
   // "/a/" has two element patterns that differ only in the marker, "#" and "##". "/c/" has no
   // pattern at all, only a plain name with the sign inside it.
   for (const char *p : {"/a/", "/a/#/", "/a/##/", "/a/#/x/", "/b/", "/b/#/", "/c/", "/c/k#1/"}) {
      ASSERT_GE(Vmdb_AddSchemaNode(db, p, &dir), 0) << p;
   }
   struct Case {
      const char *first;
      const char *second;
      const char *secondSchema;   /* nullptr: not declared */
   } cases[] = {
      {"/a/#1/", "/a/#2/", "/a/#/"},
      {"/a/#1/", "/a/##2/", "/a/##/"},
      {"/a/##1/", "/a/#2/", "/a/#/"},
      {"/a/#1/", "/b/#1/", "/b/#/"},
      {"/b/#1/", "/c/#1/", nullptr},
      {"/a/#1/x/", "/a/#2/", "/a/#/"},
      {"/a/#1/", "/a/#1/x/", "/a/#/x/"},
      {"/a/#1/", "/a/x/", nullptr},
      {"/c/k#1/", "/c/k#2/", nullptr},   /* a '#' inside a name makes no element */
   };
   VmdbHeapTree schema;
   VmdbDbSchemaTree(db, &schema);
   for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.first) + " then " + c.second);
      // One lock spans both lookups, so what the first one leaves behind is there for the second.
      // The result of the first is of no interest.
      VmdbDbLock(db);
      VmdbDbFindSchema(db, c.first);
      VmdbSchemaRecord *found = VmdbDbFindSchema(db, c.second);
      VmdbDbUnlock(db);
      // In these pairs a record remembered from the first lookup would be the wrong answer. After
      // "/b/#1/", for example, "/c/#1/" must not receive the record of "/b/#/".
      if (c.secondSchema == nullptr) {
         EXPECT_EQ(found, nullptr);
         continue;
      }
      VmdbHeapTreeNode *node = VmdbHeapTree_Find(&schema, c.secondSchema);
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(found, VmdbDbAt<VmdbSchemaRecord>(db, node->value));
   }
}
