/*
 * vmdbValue_test.cpp --
 *
 *    Tests of reads and writes through a context: copies out and their
 *    buffers, the typed and binary forms, equality and existence, sets of
 *    references and choice nodes, unsets of subtrees inside transactions,
 *    local array unsets, and the error hook.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbTestSupport.h"

namespace {

class VmdbValueTest : public VmdbCtxFixture {};

} // namespace

TEST_F(VmdbValueTest, AnEmptyDeclaredPathReadsFalseAndNothing)
{
   VmdbTestDeclare(db, "/e/");
   char buf[8] = "junk";
   EXPECT_EQ(Vmdb_Get(ctx, "/e/", buf, sizeof buf), VMDB_S_FALSE);
   EXPECT_STREQ(buf, "");
   char *copy = strdup("junk");
   char *keep = copy;
   EXPECT_EQ(Vmdb_GetAlloc(ctx, nullptr, "/e/", &copy), VMDB_S_FALSE);
   EXPECT_EQ(copy, nullptr);
   free(keep);
   EXPECT_EQ(Vmdb_ReadNoCopy(ctx, "/e/"), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_Get(ctx, "/e/", buf, -1), VMDB_E_INVALID_ARG);
   EXPECT_EQ(Vmdb_Get(ctx, "/nope/", buf, sizeof buf), VMDB_E_NOT_FOUND);
}

TEST_F(VmdbValueTest, BuffersMustHoldTheValueAndItsNul)
{
   VmdbTestDeclare(db, "/s/");
   ASSERT_EQ(Vmdb_Set(ctx, "/s/", "0123456789"), 0);
   char buf[11];
   VmdbLogCapture log;
   EXPECT_EQ(Vmdb_Get(ctx, "/s/", buf, 10), VMDB_E_BUFFER_TOO_SMALL);
   EXPECT_TRUE(log.Has("VmdbCtxGet: Failed to get /s/ (The supplied buffer is too small)\n"));
   EXPECT_EQ(Vmdb_Get(ctx, "/s/", buf, 11), 0);
   EXPECT_STREQ(buf, "0123456789");

   /* A copy in another database's heap. */
   VmdbDb *other;
   ASSERT_EQ(Vmdb_AllocDb(&other), 0);
   char *copy;
   EXPECT_EQ(Vmdb_GetAlloc(ctx, other, "/s/", &copy), 0);
   EXPECT_STREQ(copy, "0123456789");
   VmdbHeap_Free(&other->allocator, copy);
   Vmdb_ReleaseDb(other);
}

TEST_F(VmdbValueTest, TypedReadsConvertAsDecimalNumbers)
{
   VmdbTestDeclare(db, "/n/");
   struct Case {
      const char *text;
      VmdbError intStatus;
      int32_t asInt;
      int64_t asInt64;
   } cases[] = {
      {"4294967296", VMDB_E_TYPE_MISMATCH, 0, 4294967296LL},
      {"-1", 0, -1, -1},
      {"4294967295", 0, -1, 4294967295LL},
      {"12abc", 0, 12, 12},
      {"  +7", 0, 7, 7},
      {"-5000000000", 0, (int32_t)(uint32_t)(uint64_t)-5000000000LL, -5000000000LL},
      {"abc", VMDB_E_TYPE_MISMATCH, 0, 0},
      {"", VMDB_E_TYPE_MISMATCH, 0, 0},
   };
   for (const Case &c : cases) {
      ASSERT_EQ(Vmdb_Set(ctx, "/n/", c.text), 0);
      int32_t i = 0;
      int64_t l = 0;
      EXPECT_EQ(Vmdb_GetInt(ctx, "/n/", &i), c.intStatus) << c.text;
      if (c.intStatus == 0) {
         EXPECT_EQ(i, c.asInt) << c.text;
      }
      VmdbError status64 = Vmdb_GetInt64(ctx, "/n/", &l);
      if (c.asInt64 != 0) {
         EXPECT_EQ(status64, 0) << c.text;
         EXPECT_EQ(l, c.asInt64) << c.text;
      } else {
         EXPECT_EQ(status64, VMDB_E_TYPE_MISMATCH) << c.text;
      }
   }
   bool flag = false;
   ASSERT_EQ(Vmdb_SetInt(ctx, "/n/", 2), 0);
   EXPECT_EQ(Vmdb_GetBool(ctx, "/n/", &flag), 0);
   EXPECT_TRUE(flag);
   ASSERT_EQ(Vmdb_SetBool(ctx, "/n/", false), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/n/"), "0");
   ASSERT_EQ(Vmdb_SetInt(ctx, "/n/", -3), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/n/"), "-3");
   ASSERT_EQ(Vmdb_SetUint(ctx, "/n/", 0xFFFFFFFFu), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/n/"), "4294967295");
   ASSERT_EQ(Vmdb_SetInt64(ctx, "/n/", INT64_MIN), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/n/"), "-9223372036854775808");

   /* A default counts as the value, with status 1. */
   VmdbTestDeclare(db, "/d/", VMDB_TYPE_INTEGER, "42");
   int32_t d = 0;
   EXPECT_EQ(Vmdb_GetInt(ctx, "/d/", &d), VMDB_S_FALSE);
   EXPECT_EQ(d, 42);
}

TEST_F(VmdbValueTest, BinaryValuesRoundTripAsBase64)
{
   VmdbTestDeclare(db, "/b/", VMDB_TYPE_BINARY);
   const uint8_t bytes[] = {0x00, 0xff, 0x10, 'A', 'B'};
   ASSERT_EQ(Vmdb_SetBinary(ctx, "/b/", bytes, sizeof bytes), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/b/"), "AP8QQUI=");
   uint8_t out[8] = {};
   size_t len = sizeof out;
   EXPECT_EQ(Vmdb_GetBinary(ctx, "/b/", out, &len), 0);
   ASSERT_EQ(len, sizeof bytes);
   EXPECT_EQ(memcmp(out, bytes, len), 0);

   VmdbLogCapture log;
   len = 2;
   EXPECT_EQ(Vmdb_GetBinary(ctx, "/b/", out, &len), VMDB_E_BUFFER_TOO_SMALL);
   EXPECT_EQ(len, 5u);
   EXPECT_EQ(log.Text(), "");

   /* Blanks are skipped; a character outside the alphabet fails the read. */
   VmdbTestDeclare(db, "/t/");
   ASSERT_EQ(Vmdb_Set(ctx, "/t/", "QU\nJD"), 0);
   len = sizeof out;
   EXPECT_EQ(Vmdb_GetBinary(ctx, "/t/", out, &len), 0);
   EXPECT_EQ(std::string((char *)out, len), "ABC");
   ASSERT_EQ(Vmdb_Set(ctx, "/t/", "QU*D"), 0);
   len = sizeof out;
   EXPECT_EQ(Vmdb_GetBinary(ctx, "/t/", out, &len), VMDB_E_FAIL);
   EXPECT_TRUE(log.Has("Vmdb_GetBinary: Failed to get /t/ (VMDB failure)\n"));

   VmdbTestDeclare(db, "/none/", VMDB_TYPE_BINARY);
   len = sizeof out;
   EXPECT_EQ(Vmdb_GetBinary(ctx, "/none/", out, &len), 0);
   EXPECT_EQ(len, 0u);
   /* A binary node refuses text outside the alphabet. */
   EXPECT_EQ(Vmdb_Set(ctx, "/b/", "not base64"), VMDB_E_TYPE_MISMATCH);
}

TEST_F(VmdbValueTest, EqualityAndSetsThatOnlyChangeWhatDiffers)
{
   VmdbTestDeclare(db, "/q/");
   EXPECT_EQ(Vmdb_TestEqual(ctx, "/q/", ""), 0);
   EXPECT_EQ(Vmdb_TestEqual(ctx, "/q/", nullptr), 0);
   EXPECT_EQ(Vmdb_TestEqual(ctx, "/q/", "x"), VMDB_S_FALSE);
   bool changed = true;
   EXPECT_EQ(Vmdb_SetIfChanged(ctx, "/q/", "", &changed), 0);
   EXPECT_FALSE(changed);
   EXPECT_EQ(Vmdb_Exists(ctx, "/q/"), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_SetIfChanged(ctx, "/q/", "x", &changed), 0);
   EXPECT_TRUE(changed);
   EXPECT_EQ(Vmdb_SetIntIfChanged(ctx, "/q/", 5, &changed), 0);
   EXPECT_TRUE(changed);
   EXPECT_EQ(Vmdb_SetIntIfChanged(ctx, "/q/", 5, &changed), 0);
   EXPECT_FALSE(changed);
   EXPECT_EQ(Vmdb_TestEqual(ctx, "/q/", "5"), 0);
   EXPECT_EQ(Vmdb_TestEqual(ctx, "/nope/", "5"), VMDB_E_NOT_FOUND);
}

TEST_F(VmdbValueTest, ReferenceValuesAreStoredRelativeAndReadAbsolute)
{
   VmdbTestDeclare(db, "/x/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/x/req/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/x/req/#/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/x/req/#/v/");
   VmdbTestDeclareRef(db, "/x/cur/", "/x/req/#/");
   ASSERT_EQ(Vmdb_Set(ctx, "/x/cur/", "/x/req/#3/"), 0);
   VmdbDbLock(db);
   EXPECT_STREQ(VmdbDbStr(db, VmdbDbFindValue(db, "/x/cur/")->value), "../req/#3/");
   VmdbDbUnlock(db);
   EXPECT_EQ(VmdbTestGet(ctx, "/x/cur/"), "/x/req/#3/");
   ASSERT_EQ(Vmdb_Set(ctx, "/x/cur/v/", "through"), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/x/req/#3/v/"), "through");
   EXPECT_EQ(Vmdb_Set(ctx, "/x/cur/", "/x/other/"), VMDB_E_TYPE_MISMATCH);
}

TEST_F(VmdbValueTest, ChoosingAnotherChildUnsetsTheChoiceSubtreeFirst)
{
   VmdbTestDeclare(db, "/c/", VMDB_TYPE_CHOICE);
   VmdbTestDeclare(db, "/c/a/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/c/a/x/");
   VmdbTestDeclare(db, "/c/b/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/c/b/y/");
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/c/", "a"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/c/a/x/", "kept"), 0);
   ASSERT_EQ(Vmdb_EndTransaction(ctx, true), 0);

   /* The same selection keeps the subtree. */
   ASSERT_EQ(Vmdb_Set(ctx, "/c/", "a"), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/c/a/x/"), "kept");

   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/c/", "b"), 0);
   VmdbUpdate *x = VmdbCtxFindUpdate(ctx, "/c/a/x/");
   ASSERT_NE(x, nullptr);
   EXPECT_EQ(x->op, VMDB_OP_UNSET);
   VmdbUpdate *c = VmdbCtxFindUpdate(ctx, "/c/");
   ASSERT_NE(c, nullptr);
   EXPECT_EQ(c->op, VMDB_OP_SET);   /* the unset of the node itself was replaced by the set */
   ASSERT_EQ(Vmdb_Set(ctx, "/c/b/y/", "new"), 0);
   EXPECT_EQ(Vmdb_Set(ctx, "/c/a/x/", "refused"), VMDB_E_ONE_OF);
   ASSERT_EQ(Vmdb_EndTransaction(ctx, true), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/c/"), "b");
   EXPECT_EQ(VmdbTestGet(ctx, "/c/b/y/"), "new");
   EXPECT_EQ(Vmdb_ReadNoCopy(ctx, "/c/a/x/"), VMDB_E_ONE_OF);
   EXPECT_EQ(Vmdb_Set(ctx, "/c/", "nochild"), VMDB_E_TYPE_MISMATCH);
}

TEST_F(VmdbValueTest, UnsetRecordsOnlyNodesThatHaveSomethingToLose)
{
   VmdbTestDeclare(db, "/u/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/u/a/");
   VmdbTestDeclare(db, "/u/b/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/u/b/c/");
   VmdbTestDeclare(db, "/u/arr/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/u/arr/#/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/u/arr/#/v/");

   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Unset(ctx, "/u/"), 0);
   EXPECT_EQ(VmdbTestRecords(ctx), 0u);
   EXPECT_EQ(ctx->state->hasChanges, 0);
   ASSERT_EQ(Vmdb_EndTransaction(ctx, false), 0);

   ASSERT_EQ(Vmdb_Set(ctx, "/u/b/c/", "deep"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/u/arr/#9/v/", "e"), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/u/a/", "set here"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/u/arr/#a/v/", "new element"), 0);
   ASSERT_EQ(Vmdb_Unset(ctx, "/u/"), 0);
   std::vector<std::string> recorded;
   VmdbHeapTree updates;
   VmdbCtxUpdateTree(ctx, &updates);
   for (VmdbHeapTreeNode *n = VmdbHeapTree_First(&updates); n != nullptr;
        n = VmdbHeapTree_Next(&updates, n)) {
      auto *u = VmdbDbAt<VmdbUpdate>(db, n->value);
      EXPECT_EQ(u->op, VMDB_OP_UNSET) << VmdbHeapTree_Key(&updates, n);
      recorded.emplace_back(VmdbHeapTree_Key(&updates, n));
   }
   EXPECT_EQ(recorded, (std::vector<std::string>{"/u/a/", "/u/arr/#9/", "/u/arr/#9/v/",
                                                 "/u/arr/#a/", "/u/arr/#a/v/", "/u/b/c/"}));
   /* An unset keeps what an earlier set of the transaction gave the path. */
   VmdbUpdate *a = VmdbCtxFindUpdate(ctx, "/u/a/");
   EXPECT_STREQ(VmdbDbStr(db, a->value), "set here");
   EXPECT_EQ(a->present, 0);
   EXPECT_EQ(Vmdb_Exists(ctx, "/u/arr/#9/"), VMDB_S_FALSE);
   ASSERT_EQ(Vmdb_EndTransaction(ctx, true), 0);
   EXPECT_EQ(Vmdb_Exists(ctx, "/u/b/c/"), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_Exists(ctx, "/u/arr/#9/"), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_Exists(ctx, "/u/arr/#a/"), VMDB_S_FALSE);
}

TEST_F(VmdbValueTest, ExistenceInTheContextsView)
{
   VmdbTestDeclare(db, "/v/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/v/#/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/v/#/x/", VMDB_TYPE_STRING, "dflt");
   EXPECT_EQ(Vmdb_Exists(ctx, "/v/#1/"), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_Exists(ctx, "/v/#1/x/"), VMDB_S_FALSE);   /* a default is no value */
   ASSERT_EQ(Vmdb_Set(ctx, "/v/#1/x/", "own"), 0);
   EXPECT_EQ(Vmdb_Exists(ctx, "/v/#1/"), 0);
   EXPECT_EQ(Vmdb_Exists(ctx, "/v/#1/x/"), 0);
   EXPECT_EQ(Vmdb_Exists(ctx, "/w/"), VMDB_E_NOT_FOUND);

   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_Unset(ctx, "/v/#1/"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/v/#2/x/", "pending"), 0);
   EXPECT_EQ(Vmdb_Exists(ctx, "/v/#1/"), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_Exists(ctx, "/v/#2/"), 0);
   VmdbCtx *other;
   ASSERT_EQ(Vmdb_AllocCtx(db, &other), 0);
   EXPECT_EQ(Vmdb_Exists(other, "/v/#1/"), 0);
   EXPECT_EQ(Vmdb_Exists(other, "/v/#2/"), VMDB_S_FALSE);
   Vmdb_FreeCtx(other);
   ASSERT_EQ(Vmdb_EndTransaction(ctx, false), 0);
}

TEST_F(VmdbValueTest, LocalArrayUnsetsApplyHereOnly)
{
   VmdbTestDeclare(db, "/l/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/l/##/", VMDB_TYPE_DIRECTORY);
   VmdbTestDeclare(db, "/l/##/v/");
   ASSERT_EQ(Vmdb_Set(ctx, "/l/##5/v/", "plain"), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/l/##3_1/v/", "named"), 0);

   /* Without force an element without '_' is left alone. */
   EXPECT_EQ(Vmdb_LocalArrayUnset(ctx, "/l/##5/", false), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/l/##5/v/"), "plain");
   EXPECT_EQ(Vmdb_LocalArrayUnset(ctx, "/l/##5/", true), 0);
   EXPECT_EQ(Vmdb_Exists(ctx, "/l/##5/"), VMDB_S_FALSE);

   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   EXPECT_EQ(Vmdb_LocalArrayUnset(ctx, "/l/##3_1/", false), 0);
   VmdbUpdate *u = VmdbCtxFindUpdate(ctx, "/l/##3_1/");
   ASSERT_NE(u, nullptr);
   EXPECT_EQ(u->localOnly, 1);
   EXPECT_EQ(VmdbCtxFindUpdate(ctx, "/l/##3_1/v/"), nullptr);   /* the element alone */
   VmdbLogCapture log;
   EXPECT_EQ(Vmdb_LocalArrayUnset(ctx, "/l/##3_1/v/", false), VMDB_E_BAD_PATH);
   EXPECT_TRUE(log.Has("Vmdb_LocalArrayUnset failed: /l/##3_1/v/ (Invalid path)\n"));
   ASSERT_EQ(Vmdb_EndTransaction(ctx, true), 0);
   EXPECT_EQ(Vmdb_Exists(ctx, "/l/##3_1/"), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_Exists(ctx, "/l/##3_1/v/"), VMDB_S_FALSE);
}

TEST_F(VmdbValueTest, FailuresLogAndCallTheErrorHookByLevel)
{
   static int hooks;
   hooks = 0;
   db->header->errorHook = [] { hooks++; };
   VmdbTestDeclare(db, "/i/", VMDB_TYPE_INTEGER, "0");
   db->header->errorHookLevel = 1;
   VmdbLogCapture log;
   EXPECT_EQ(Vmdb_Set(ctx, "/i/", "abc"), VMDB_E_TYPE_MISMATCH);
   EXPECT_TRUE(log.Has("Vmdb_Set: Failed to set /i/ to abc (Type mismatch)\n")) << log.Text();
   EXPECT_EQ(Vmdb_ReadNoCopy(ctx, "/missing/"), VMDB_E_NOT_FOUND);
   EXPECT_EQ(hooks, 0);
   db->header->errorHookLevel = 2;
   EXPECT_EQ(Vmdb_Set(ctx, "/i/", "abc"), VMDB_E_TYPE_MISMATCH);
   EXPECT_EQ(Vmdb_ReadNoCopy(ctx, "/missing/"), VMDB_E_NOT_FOUND);
   EXPECT_EQ(Vmdb_Unset(ctx, "/missing/"), VMDB_E_NOT_FOUND);
   EXPECT_EQ(hooks, 3);
   EXPECT_TRUE(log.Has("Vmdb_Unset failed: /missing/ (Schema path not found)\n"));
   /* A failed write outside a transaction leaves none open. */
   EXPECT_TRUE(Vmdb_NotInTransaction(ctx));
}
