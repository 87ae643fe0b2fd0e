/*
 * vmdbSecretLog_test.cpp --
 *
 *    Failed writes of secret nodes (declared secrets and the nodes below
 *    them, values that peers may hand in but not read) leave their value
 *    out of the log, whichever line reports the failure: the set itself,
 *    the data type check, a stale commit. Writes of readable nodes keep
 *    showing their value, unless the set itself is marked secret.
 */
#include <gtest/gtest.h>

#include <string>

#include "vmdb/vmdb.h"
#include "vmdb/vmdbInt.h"
#include "vmdb/vmdbSchema.h"
#include "vmdb/vmdbTestSupport.h"

namespace {

// Provokes failing writes and checks that the captured log shows <secret> where the value would
// stand. SetUp builds a schema with several ways for a value to be hidden: a secret subtree, a
// node that grants set and unset but not read, and an array member without read that is also
// reached through a reference. The tests take these through plain sets, sets marked secret and
// stale commits. The readable node /s/open/ is the counterpart whose value has to show. The
// database and context come from VmdbCtxFixture, so its SetUp must run first.
class VmdbSecretLogTest : public VmdbCtxFixture {
protected:
   void SetUp() override
   {
      VmdbCtxFixture::SetUp();
      /*
       * /s/ {open, cred (declared secret) {pin, word}, key (flags 6)},
       * /x/req/#/pin/ secret below an array, /x/cur/ a reference to one
       * of its elements.
       */
      VmdbSchemaDecl d;
      // The 7 grants read, set and unset, so nodes are readable until a later call takes that
      // away.
      VmdbSchemaDecl_Begin(&d, db, "secret.schema", 7);
      VmdbSchemaDecl_Node(&d, 1, "s", VMDB_TYPE_DIRECTORY, nullptr);
      VmdbSchemaDecl_Enter(&d, 1);
      VmdbSchemaDecl_Node(&d, 2, "open", VMDB_TYPE_INTEGER, "0");
      VmdbSchemaDecl_Node(&d, 3, "cred", VMDB_TYPE_DIRECTORY, nullptr);
      VmdbSchemaDecl_Enter(&d, 3);
      VmdbSchemaDecl_Node(&d, 4, "pin", VMDB_TYPE_INTEGER, "0");
      VmdbSchemaDecl_Node(&d, 5, "word", VMDB_TYPE_STRING, nullptr);
      VmdbSchemaDecl_Leave(&d, 6);
      // The name is resolved from /s/, so this comes after the leave; "pin" and "word" below are
      // covered by it.
      VmdbSchemaDecl_Secret(&d, 7, "cred");
      VmdbSchemaDecl_Node(&d, 8, "key", VMDB_TYPE_BINARY, nullptr);
      // The missing read permission alone has to hide the value, as "key" is not declared secret.
      VmdbSchemaDecl_NodeFlags(&d, 9, "key", VMDB_PERM_SET | VMDB_PERM_UNSET);
      VmdbSchemaDecl_Leave(&d, 10);
      ASSERT_EQ(VmdbSchemaDecl_End(&d, __FILE__, __LINE__), 0);

      VmdbTestDeclare(db, "/x/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(db, "/x/req/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(db, "/x/req/#/", VMDB_TYPE_DIRECTORY);
      VmdbTestDeclare(db, "/x/req/#/pin/", VMDB_TYPE_INTEGER, "0");
      // The target is the pattern of the array, so a value may name one element of it, such as
      // /x/req/#2/.
      VmdbTestDeclareRef(db, "/x/cur/", "/x/req/#/");
      ASSERT_EQ(Vmdb_ClearSchemaFlags(db, "/x/req/#/pin/", VMDB_PERM_READ), 0);
   }
};

struct FailedSet {
   // Two of the names also decide where /x/cur/ points before the set, so a renamed row would lose
   // its preparation.
   const char *name;
   const char *current;   /* current path of the context, nullptr for "/" */
   const char *path;
   const char *value;
   const char *lines[2];  /* expected in the log ("" for none) */
};

TEST_F(VmdbSecretLogTest, AFailedSetOfASecretNeverLogsItsValue)
{
   // One part of VMDB_PATH_SIZE characters fills the path limit by itself, so no node can be found
   // to ask whether it is secret. The value has to stay out of the log even then.
   std::string tooLong = "/s/cred/" + std::string(VMDB_PATH_SIZE, 'p') + "/";
   // The type check logs the resolved path, the set logs the path as given. With the reference on
   // /x/req/#2/ the same failure therefore shows /x/cur/pin/ in one line and /x/req/#2/pin/ in the
   // other.
   const FailedSet cases[] = {
      {"declared secret, wrong type", nullptr, "/s/cred/pin/", "secret-a-4711",
       {"Vmdb_Set: Failed to set /s/cred/pin/ to <secret> (Type mismatch)\n",
        "VmdbDbCheckDataType failed for path=/s/cred/pin/ and value=<secret>: (-11) "}},
      {"relative to the current path", "/s/cred/", "pin", "secret-b-4711",
       {"Vmdb_Set: Failed to set pin to <secret> (Type mismatch)\n", ""}},
      {"undeclared path below a secret", nullptr, "/s/cred/more/", "secret-c",
       {"Vmdb_Set: Failed to set /s/cred/more/ to <secret> (", ""}},
      {"a value peers only hand in", nullptr, "/s/key/", "not base64 secret-d!",
       {"Vmdb_Set: Failed to set /s/key/ to <secret> (Type mismatch)\n",
        "VmdbDbCheckDataType failed for path=/s/key/ and value=<secret>: (-11) "}},
      {"through a reference to a secret", nullptr, "/x/cur/pin/", "secret-e-4711",
       {"Vmdb_Set: Failed to set /x/cur/pin/ to <secret> (Type mismatch)\n",
        "VmdbDbCheckDataType failed for path=/x/req/#2/pin/ and value=<secret>: "}},
      {"through a reference that leads nowhere", nullptr, "/x/cur/pin/", "secret-f-4711",
       {"Vmdb_Set: Failed to set /x/cur/pin/ to <secret> (", ""}},
      {"a path too long to join", nullptr, tooLong.c_str(), "secret-g",
       {" to <secret> (", ""}},
      {"a readable node shows its value", nullptr, "/s/open/", "abc",
       {"Vmdb_Set: Failed to set /s/open/ to abc (Type mismatch)\n",
        "VmdbDbCheckDataType failed for path=/s/open/ and value=abc: (-11) "}},
   };
   for (const FailedSet &c : cases) {
      SCOPED_TRACE(c.name);
      std::string name = c.name;
      if (name == "through a reference to a secret") {
         ASSERT_EQ(Vmdb_Set(ctx, "/x/cur/", "/x/req/#2/"), 0);
      } else if (name == "through a reference that leads nowhere") {
         // Clears the target that an earlier row stored, so the reference leads nowhere.
         ASSERT_EQ(Vmdb_Set(ctx, "/x/cur/", ""), 0);
      }
      // The context keeps its current path from row to row, so rows without one go back to "/".
      ASSERT_EQ(Vmdb_SetCurrentPath(ctx, c.current != nullptr ? c.current : "/"), 0);
      // Starts after the preparation, so the log holds only what the failing set writes.
      VmdbLogCapture log;
      EXPECT_LT(Vmdb_Set(ctx, c.path, c.value), 0);
      for (const char *line : c.lines) {
         EXPECT_TRUE(log.Has(line)) << line << "\n" << log.Text();
      }
      if (name.find("secret") != std::string::npos) {
         EXPECT_EQ(log.Text().find(c.value), std::string::npos) << log.Text();
      }
   }
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx, "/"), 0);

   /* A secret set that succeeds is stored as given. */
   ASSERT_EQ(Vmdb_Set(ctx, "/s/cred/word/", "kept"), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/s/cred/word/"), "kept");
}

TEST_F(VmdbSecretLogTest, ASetMarkedSecretHidesItsValueOnAReadableNode)
{
   VmdbLogCapture log;
   // The node is readable, so only the marking of this call can hide the value.
   EXPECT_EQ(Vmdb_SetSecret(ctx, "/s/open/", "hidden-secret-1"), VMDB_E_TYPE_MISMATCH);
   EXPECT_TRUE(log.Has("Vmdb_Set: Failed to set /s/open/ to <secret> (Type mismatch)\n"))
      << log.Text();
   // The type check writes a line of its own, so the marking has to reach it too.
   EXPECT_TRUE(log.Has("VmdbDbCheckDataType failed for path=/s/open/ and value=<secret>: "))
      << log.Text();
   EXPECT_EQ(log.Text().find("hidden-secret-1"), std::string::npos) << log.Text();

   /* It stores what it is given; the sets after it show their values again. */
   EXPECT_EQ(Vmdb_SetSecret(ctx, "/s/open/", "12"), 0);
   EXPECT_EQ(VmdbTestGet(ctx, "/s/open/"), "12");
   EXPECT_EQ(Vmdb_Set(ctx, "/s/open/", "now-shown"), VMDB_E_TYPE_MISMATCH);
   EXPECT_TRUE(log.Has("Failed to set /s/open/ to now-shown (")) << log.Text();
}

TEST_F(VmdbSecretLogTest, AStaleCommitOfASecretLogsNeitherValue)
{
   VmdbCtx *other = nullptr;
   ASSERT_EQ(Vmdb_AllocCtx(db, &other), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/s/cred/word/", "old-secret-1"), 0);
   // Both transactions begin before either writes. They start from the same value, and the commit
   // of the first makes the second stale.
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(other), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/s/cred/word/", "first-secret-2"), 0);
   ASSERT_EQ(Vmdb_Set(other, "/s/cred/word/", "second-secret-3"), 0);
   ASSERT_EQ(Vmdb_Set(other, "/s/open/", "5"), 0);
   EXPECT_EQ(Vmdb_EndTransaction(ctx, true), 0);
   VmdbLogCapture log;
   EXPECT_EQ(Vmdb_EndTransaction(other, true), VMDB_E_STALE);
   EXPECT_TRUE(log.Has("[Vmdb_Set] Stale data for path: /s/cred/word/ (current value "
                       "'<secret>' -> new value '<secret>') [2->2]\n"))
      << log.Text();
   // The value before both transactions, the one committed and the one refused.
   for (const char *secret : {"old-secret-1", "first-secret-2", "second-secret-3"}) {
      EXPECT_EQ(log.Text().find(secret), std::string::npos) << log.Text();
   }
   EXPECT_EQ(VmdbTestGet(ctx, "/s/cred/word/"), "first-secret-2");

   /* A readable node's stale commit still shows both values. */
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), 0);
   ASSERT_EQ(Vmdb_BeginTransaction(other), 0);
   ASSERT_EQ(Vmdb_Set(ctx, "/s/open/", "6"), 0);
   ASSERT_EQ(Vmdb_Set(other, "/s/open/", "7"), 0);
   EXPECT_EQ(Vmdb_EndTransaction(ctx, true), 0);
   EXPECT_EQ(Vmdb_EndTransaction(other, true), VMDB_E_STALE);
   EXPECT_TRUE(log.Has("[Vmdb_Set] Stale data for path: /s/open/ (current value '6' -> new "
                       "value '7')"))
      << log.Text();
   // Freed here because the fixture knows only its own context.
   Vmdb_FreeCtx(other);
}

}  // namespace
