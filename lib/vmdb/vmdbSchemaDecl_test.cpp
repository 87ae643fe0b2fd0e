/*
 * vmdbSchemaDecl_test.cpp --
 *
 *    Tests of schema declaration: the single declarations (types and
 *    one-of lists, references, links, flags), declaration runs (nesting,
 *    flags per depth, repeated declarations, the first failure stopping
 *    the run and its log line), and the database's built-in schema.
 */
#include <gtest/gtest.h>

#include <string>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbSchema.h"
#include "vmdb/vmdbTestSupport.h"

namespace {

class VmdbSchemaDeclTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      VmdbTestLogPath();
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
   }
   void TearDown() override
   {
      for (VmdbSchemaNode &n : kept) {
         Vmdb_FreeSchemaNode(db, &n);
      }
      EXPECT_EQ(Vmdb_ReleaseDb(db), 0);
   }

   /* The schema node of path (type -1 when not declared). */
   VmdbSchemaNode Node(const char *path)
   {
      VmdbSchemaNode node = {};
      node.type = (uint32_t)-1;
      VmdbLogCapture quiet;
      VmdbSchemaNode copy;
      if (Vmdb_GetSchemaNode(db, path, &copy) == 0) {
         node = copy;
         kept.push_back(copy);
      }
      return node;
   }

   bool Declared(const char *path) { return Node(path).type != (uint32_t)-1; }

   VmdbDb *db = nullptr;
   std::vector<VmdbSchemaNode> kept;

};

} // namespace

TEST_F(VmdbSchemaDeclTest, TypeArgumentIsACodeOrAOneOfList)
{
   static const char *const colours[] = {"red", "green", "blue", nullptr};
   ASSERT_EQ(VmdbSchema_DeclareNode(db, "/", "colour", 3, VmdbSchema_OneOf(colours), "red"), 0);
   VmdbSchemaNode colour = Node("/colour/");
   EXPECT_EQ(colour.type, (uint32_t)VMDB_TYPE_ENUM);
   ASSERT_EQ(colour.oneOfCount, 3u);
   EXPECT_STREQ(colour.oneOf[2], "blue");
   EXPECT_STREQ(colour.defaultValue, "red");
   EXPECT_EQ(colour.flags, 3u);

   ASSERT_EQ(VmdbSchema_DeclareNode(db, "/", "n", 1, VMDB_TYPE_INTEGER, "5"), 0);
   EXPECT_EQ(Node("/n/").type, (uint32_t)VMDB_TYPE_INTEGER);
   /* A default the type refuses is no declaration. */
   EXPECT_EQ(VmdbSchema_DeclareNode(db, "/", "m", 1, VMDB_TYPE_INTEGER, "x"), VMDB_E_TYPE_MISMATCH);
   EXPECT_EQ(VmdbSchema_DeclareNode(db, "/", "c", 1, VmdbSchema_OneOf(colours), "pink"),
             VMDB_E_TYPE_MISMATCH);

   std::string longName(260, 'x');
   EXPECT_EQ(VmdbSchema_DeclareNode(db, "/", longName.c_str(), 1, VMDB_TYPE_STRING, nullptr),
             VMDB_E_BAD_PATH);
}

TEST_F(VmdbSchemaDeclTest, ReferencesLinksAndFlags)
{
   ASSERT_EQ(VmdbSchema_DeclareNode(db, "/", "s", 1, VMDB_TYPE_DIRECTORY, nullptr), 0);
   ASSERT_EQ(VmdbSchema_DeclareNode(db, "/s/", "val", 1, VMDB_TYPE_DIRECTORY, nullptr), 0);
   ASSERT_EQ(VmdbSchema_DeclareNode(db, "/s/val/", "n", 1, VMDB_TYPE_STRING, "d"), 0);
   ASSERT_EQ(VmdbSchema_DeclareNode(db, "/s/", "req", 1, VMDB_TYPE_DIRECTORY, nullptr), 0);
   ASSERT_EQ(VmdbSchema_DeclareRef(db, "/s/", "cur", 1, "../req"), 0);
   EXPECT_EQ(Node("/s/cur/").type, (uint32_t)VMDB_TYPE_REFERENCE);
   EXPECT_STREQ(Node("/s/cur/").target, "../req");
   ASSERT_EQ(VmdbSchema_DeclareLink(db, "/s/req/", "val", "../../val"), 0);
   EXPECT_STREQ(Node("/s/req/val/n/").defaultValue, "d");
   EXPECT_NE(Node("/s/req/val/n/").linkSource, nullptr);
   ASSERT_EQ(VmdbSchema_SetNodeFlags(db, "/", "s", 6), 0);
   EXPECT_EQ(Node("/s/req/val/n/").flags, 6u);
   EXPECT_EQ(Node("/").flags, 1u);
}

TEST_F(VmdbSchemaDeclTest, BasePathsGrowAndShrinkWithinTheirBuffer)
{
   char base[VMDB_SCHEMA_BASE_SIZE] = "/";
   EXPECT_EQ(VmdbSchema_AppendName(base, "a"), 0);
   EXPECT_EQ(VmdbSchema_AppendName(base, "#"), 0);
   EXPECT_STREQ(base, "/a/#/");
   EXPECT_EQ(Vmdb_PathUp(base), 0);
   EXPECT_STREQ(base, "/a/");
   EXPECT_EQ(Vmdb_PathUp(base), 0);
   EXPECT_STREQ(base, "/");
   EXPECT_EQ(Vmdb_PathUp(base), VMDB_E_BAD_PATH);
   EXPECT_STREQ(base, "/");
   std::string name(252, 'n');
   EXPECT_EQ(VmdbSchema_AppendName(base, name.c_str()), VMDB_E_BAD_PATH);
   EXPECT_STREQ(base, "/");
}

TEST_F(VmdbSchemaDeclTest, RunsNestFlagsPerDepthAndGoOnAfterARepeat)
{
   VmdbSchemaDecl d;
   VmdbSchemaDecl_Begin(&d, db, "test.schema", 1);
   VmdbSchemaDecl_Node(&d, 1, "top", VMDB_TYPE_DIRECTORY, nullptr);
   VmdbSchemaDecl_Enter(&d, 1);
   VmdbSchemaDecl_Node(&d, 2, "plain", VMDB_TYPE_STRING, nullptr);
   VmdbSchemaDecl_ChildFlags(&d, 7);
   VmdbSchemaDecl_Node(&d, 3, "open", VMDB_TYPE_DIRECTORY, nullptr);
   VmdbSchemaDecl_Enter(&d, 3);
   VmdbSchemaDecl_Node(&d, 4, "inner", VMDB_TYPE_STRING, "x");
   VmdbSchemaDecl_Node(&d, 5, "inner", VMDB_TYPE_STRING, "x");
   EXPECT_EQ(d.status, VMDB_S_FALSE);   /* declared alike before: the run goes on */
   VmdbSchemaDecl_Node(&d, 6, "after", VMDB_TYPE_STRING, nullptr);
   VmdbSchemaDecl_Leave(&d, 7);
   VmdbSchemaDecl_Leave(&d, 8);
   VmdbSchemaDecl_Node(&d, 9, "sibling", VMDB_TYPE_STRING, nullptr);
   EXPECT_EQ(d.status, 0);
   EXPECT_EQ(d.depth, 0);
   EXPECT_STREQ(d.basePath, "/");

   EXPECT_EQ(Node("/top/plain/").flags, 1u);
   EXPECT_EQ(Node("/top/open/").flags, 7u);
   EXPECT_EQ(Node("/top/open/inner/").flags, 7u);
   EXPECT_EQ(Node("/top/open/after/").flags, 7u);
   EXPECT_EQ(Node("/sibling/").flags, 1u);
}

TEST_F(VmdbSchemaDeclTest, TheFirstFailureIsLoggedWithItsLineAndStopsTheRun)
{
   VmdbLogCapture log;
   VmdbSchemaDecl d;
   VmdbSchemaDecl_Begin(&d, db, "vm.schema", 1);
   VmdbSchemaDecl_Node(&d, 40, "ok", VMDB_TYPE_STRING, nullptr);
   VmdbSchemaDecl_Node(&d, 41, "missing/child", VMDB_TYPE_STRING, nullptr);
   EXPECT_EQ(d.status, VMDB_E_NOT_FOUND);
   VmdbSchemaDecl_Node(&d, 42, "later", VMDB_TYPE_STRING, nullptr);
   VmdbSchemaDecl_Enter(&d, 42);
   VmdbSchemaDecl_Leave(&d, 43);
   EXPECT_EQ(d.status, VMDB_E_NOT_FOUND);
   EXPECT_TRUE(Declared("/ok/"));
   EXPECT_FALSE(Declared("/later/"));
   EXPECT_TRUE(log.Has("vm.schema:41: Schema declaration error: -2, Schema path not found\n"))
      << log.Text();
   EXPECT_FALSE(log.Has("vm.schema:42"));

   /* Another definition of a declared node is a mismatch. */
   VmdbSchemaDecl_Begin(&d, db, "vm.schema", 1);
   VmdbSchemaDecl_Node(&d, 50, "ok", VMDB_TYPE_INTEGER, "1");
   EXPECT_EQ(d.status, VMDB_E_SCHEMA_MISMATCH);
   EXPECT_TRUE(log.Has("vm.schema:50: Schema declaration error: -13, Schema mismatch\n"));

   /* Leaving more often than entering. */
   VmdbSchemaDecl_Begin(&d, db, "vm.schema", 1);
   VmdbSchemaDecl_Leave(&d, 60);
   EXPECT_LT(d.status, 0);
   EXPECT_TRUE(log.Has("vm.schema:60: Schema declaration error: "));
   EXPECT_EQ(VmdbSchema_LogDeclError("f", 1, 0), 0);
   EXPECT_EQ(VmdbSchema_LogDeclError("f", 1, 1), 1);
   EXPECT_FALSE(log.Has("f:1:"));
}

TEST_F(VmdbSchemaDeclTest, TheBuiltInSchemaHoldsConnectionRecordsAndInfoAreas)
{
   struct Expect {
      const char *path;
      uint32_t type;
      const char *defaultValue;
      uint32_t flags;
   } expected[] = {
      {"/db/connection/#/", VMDB_TYPE_DIRECTORY, nullptr, 1},
      {"/db/connection/#/lastError/", VMDB_TYPE_INTEGER, "0", 1},
      {"/db/connection/#/tag/", VMDB_TYPE_STRING, nullptr, 1},
      {"/db/connection/#/user/", VMDB_TYPE_STRING, nullptr, 1},
      {"/db/connection/#/rmtDb/", VMDB_TYPE_REFERENCE, nullptr, 1},
      {"/db/connection/#/type/", VMDB_TYPE_CHOICE, nullptr, 1},
      {"/db/connection/#/type/sub/mountState/val/path/#/present/", VMDB_TYPE_BOOLEAN, "1", 1},
      {"/db/connection/#/type/sub/mountState/val/path/#/remote/", VMDB_TYPE_STRING, nullptr, 1},
      {"/db/connection/#/type/sub/mountState/val/path/#/doUnset/", VMDB_TYPE_BOOLEAN, "1", 1},
      {"/db/connection/#/type/pub/mountState/val/path/#/local/", VMDB_TYPE_STRING, nullptr, 1},
      {"/db/connection/#/type/sub/mountState/req/#/status/", VMDB_TYPE_CHOICE, nullptr, 1},
      {"/db/connection/#/type/sub/mountState/req/#/status/error/", VMDB_TYPE_INTEGER, "0", 1},
      {"/db/connection/#/type/pub/mountState/req/#/val/path/#/local/", VMDB_TYPE_STRING, nullptr, 1},
      {"/db/connection/#/type/sub/mountState/new/", VMDB_TYPE_REFERENCE, nullptr, 1},
      {"/db/info/cmdEnabled/", VMDB_TYPE_BOOLEAN, "0", 1},
      {"/db/info/cmd/", VMDB_TYPE_DIRECTORY, nullptr, 1},
      {"/db/info/cmd/##/", VMDB_TYPE_DIRECTORY, nullptr, 7},
      {"/db/info/cmd/##/op/", VMDB_TYPE_CHOICE, nullptr, 7},
      {"/db/info/cmd/##/op/query/in/filter/", VMDB_TYPE_STRING, nullptr, 7},
      {"/db/info/cmd/##/op/query/in/tuplePath/#/", VMDB_TYPE_STRING, nullptr, 7},
      {"/db/info/cmd/##/op/query/out/match/#/tupleValue/#/", VMDB_TYPE_STRING, nullptr, 7},
      {"/db/info/cmd/##/status/inProgress/percentDone/", VMDB_TYPE_INTEGER, "-1", 7},
      {"/db/info/cmd/##/status/error/errCode/", VMDB_TYPE_INTEGER, "-1", 7},
      {"/db/info/cmd/##/status/error/errMsg/", VMDB_TYPE_STRING, nullptr, 7},
      {"/rmtDb/#/info/cmd/##/user/", VMDB_TYPE_STRING, nullptr, 7},
   };
   for (const Expect &e : expected) {
      VmdbSchemaNode node = Node(e.path);
      EXPECT_EQ(node.type, e.type) << e.path;
      EXPECT_STREQ(node.defaultValue, e.defaultValue) << e.path;
      EXPECT_EQ(node.flags, e.flags) << e.path;
   }
   EXPECT_FALSE(Declared("/db/connection/#/type/pub/mountState/val/path/#/remote/"));
   EXPECT_STREQ(Node("/db/connection/#/rmtDb/").target, "../../../../rmtDb/#");
   EXPECT_STREQ(Node("/db/connection/#/type/sub/mountState/new/").target, "../req/#");
}

TEST_F(VmdbSchemaDeclTest, MountRequestsReachTheirStateThroughReferenceAndLink)
{
   VmdbCtx *ctx;
   ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   const char *local = "/db/connection/#1/type/sub/mountState/new/val/path/#2/local/";
   ASSERT_EQ(Vmdb_Set(ctx, "/db/connection/#1/type/", "sub"), 0);
   EXPECT_EQ(Vmdb_Exists(ctx, local), VMDB_E_NULL_REF);   /* "new" designates no request yet */

   ASSERT_EQ(Vmdb_Set(ctx, "/db/connection/#1/type/sub/mountState/new/",
                      "/db/connection/#1/type/sub/mountState/req/#5/"),
             0);
   EXPECT_EQ(Vmdb_Exists(ctx, local), VMDB_S_FALSE);
   ASSERT_EQ(Vmdb_Set(ctx, "/db/connection/#1/type/sub/mountState/val/path/#2/local/", "/vm/"), 0);
   VmdbError status;
   EXPECT_EQ(VmdbTestGet(ctx, local, &status), "/vm/");   /* through the link */
   EXPECT_EQ(status, VMDB_S_FALSE);
   ASSERT_EQ(Vmdb_Set(ctx, local, "/vm2/"), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/db/connection/#1/type/sub/mountState/req/#5/val/path/#2/local/"),
             "/vm2/");
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, "/db/connection/#1/type/sub/mountState/new/val/"), 0);
   char cur[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, cur);
   EXPECT_STREQ(cur, "/db/connection/#1/type/sub/mountState/req/#5/val/");

   /* A connection's remote database reference leads into the info area below /rmtDb/. */
   ASSERT_EQ(Vmdb_Set(ctx, "/db/connection/#1/rmtDb/", "/rmtDb/#3/"), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/db/connection/#1/rmtDb/info/cmdEnabled/"), "0");
   EXPECT_EQ(Vmdb_Set(ctx, "/db/connection/#1/rmtDb/", "/db/"), VMDB_E_TYPE_MISMATCH);
   Vmdb_FreeCtx(ctx);
}

TEST_F(VmdbSchemaDeclTest, ANewDatabaseDeclaresItsSchemaSilently)
{
   VmdbLogCapture log;
   VmdbDb *fresh;
   ASSERT_EQ(Vmdb_AllocDb(&fresh), 0);
   Vmdb_ReleaseDb(fresh);
   EXPECT_EQ(log.Text(), "");
}
