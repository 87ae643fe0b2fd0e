/*
 * mksInterface_test.cpp --
 *
 *    Tests of the interface's presence accessor over a real database.
 */
#include <gtest/gtest.h>

#include "mksinterface/mksInterface.h"

namespace {

// Runs MKSInterface_IsPresent against a live VMDB database that is built afresh for each test.
// SetUp declares an integer "present" under /mks/ and a string one under /other/, then opens a
// context whose current path is /mks/. The tests write values or move that path, so the same
// relative name reaches a different node, or none at all.
class MKSInterfaceTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      VmdbSchemaNode dir = {};
      dir.flags = 7;
      VmdbSchemaNode present = dir;
      present.type = VMDB_TYPE_INTEGER;
      present.defaultValue = "0";
      ASSERT_EQ(Vmdb_AddSchemaNode(db, "/mks/", &dir), 0);
      ASSERT_EQ(Vmdb_AddSchemaNode(db, "/mks/present/", &present), 0);
      // The string type lets a test store text that is not a number under the same relative name.
      VmdbSchemaNode text = dir;
      text.type = VMDB_TYPE_STRING;
      ASSERT_EQ(Vmdb_AddSchemaNode(db, "/other/", &dir), 0);
      ASSERT_EQ(Vmdb_AddSchemaNode(db, "/other/present/", &text), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &mks.ctx), 0);
      ASSERT_EQ(Vmdb_SetCurrentPath(mks.ctx, "/mks/"), 0);
   }
   void TearDown() override
   {
      // The context was allocated on db, so it is freed before the database is released.
      Vmdb_FreeCtx(mks.ctx);
      Vmdb_ReleaseDb(db);
   }

   VmdbDb *db = nullptr;
   MKSInterface mks = {};
};

} // namespace

TEST_F(MKSInterfaceTest, PresentExactlyWhenTheValueIsNotZero)
{
   EXPECT_FALSE(MKSInterface_IsPresent(&mks));   /* the default 0 */
   ASSERT_EQ(Vmdb_Set(mks.ctx, "present", "2"), 0);
   EXPECT_TRUE(MKSInterface_IsPresent(&mks));
   ASSERT_EQ(Vmdb_Set(mks.ctx, "present", "-1"), 0);
   EXPECT_TRUE(MKSInterface_IsPresent(&mks));
   ASSERT_EQ(Vmdb_Set(mks.ctx, "present", "0"), 0);
   EXPECT_FALSE(MKSInterface_IsPresent(&mks));
}

TEST_F(MKSInterfaceTest, AFailingReadIsAbsentWhateverItsStatus)
{
   /* Not a number (-11), too large (-11), not declared (-2). */
   ASSERT_EQ(Vmdb_SetCurrentPath(mks.ctx, "/other/"), 0);
   ASSERT_EQ(Vmdb_Set(mks.ctx, "present", "yes"), 0);
   EXPECT_FALSE(MKSInterface_IsPresent(&mks));
   ASSERT_EQ(Vmdb_Set(mks.ctx, "present", "4294967296"), 0);
   EXPECT_FALSE(MKSInterface_IsPresent(&mks));
   // The root declares no "present" child, so the relative name now finds no node.
   ASSERT_EQ(Vmdb_SetCurrentPath(mks.ctx, "/"), 0);
   EXPECT_FALSE(MKSInterface_IsPresent(&mks));
}
