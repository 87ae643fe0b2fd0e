/*
 * vmcfgMirror_test.cpp --
 *
 *    Dictionary files mirrored into a small declared subtree and written
 *    back: plain nodes, array elements, child-name nodes, keys without a
 *    place, exclusions, must-load and the file lock.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "file/fileLock.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "user/msg.h"
#include "vmcfg/vmcfgMirror.h"
#include "vmdb/vmdbSchema.h"

namespace {

class VmCfgMirrorTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      ASSERT_EQ(Vmdb_AllocDb(&db_), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db_, &ctx_), 0);
      VmdbSchemaDecl d;
      VmdbSchemaDecl_Begin(&d, db_, "test", VMDB_PERM_READ);
      VmdbSchemaDecl_Node(&d, 0, "t", VMDB_TYPE_DIRECTORY, nullptr);
      VmdbSchemaDecl_Enter(&d, 0);
      VmdbSchemaDecl_Node(&d, 0, "a", VMDB_TYPE_DIRECTORY, nullptr);
      VmdbSchemaDecl_Enter(&d, 0);
      VmdbSchemaDecl_Node(&d, 0, "b", VMDB_TYPE_STRING, nullptr);
      VmdbSchemaDecl_Node(&d, 0, "n", VMDB_TYPE_INTEGER, "0");
      VmdbSchemaDecl_Leave(&d, 0);
      VmdbSchemaDecl_Node(&d, 0, "list", VMDB_TYPE_DIRECTORY, nullptr);
      VmdbSchemaDecl_Enter(&d, 0);
      VmdbSchemaDecl_Node(&d, 0, "#", VMDB_TYPE_DIRECTORY, nullptr);
      VmdbSchemaDecl_Enter(&d, 0);
      VmdbSchemaDecl_Node(&d, 0, "name", VMDB_TYPE_STRING, nullptr);
      VmdbSchemaDecl_Leave(&d, 0);
      VmdbSchemaDecl_Leave(&d, 0);
      VmdbSchemaDecl_Node(&d, 0, "pick", VMDB_TYPE_CHOICE, nullptr);
      VmdbSchemaDecl_Enter(&d, 0);
      VmdbSchemaDecl_Node(&d, 0, "one", VMDB_TYPE_DIRECTORY, nullptr);
      VmdbSchemaDecl_Enter(&d, 0);
      VmdbSchemaDecl_Node(&d, 0, "x", VMDB_TYPE_STRING, nullptr);
      VmdbSchemaDecl_Leave(&d, 0);
      VmdbSchemaDecl_Node(&d, 0, "two", VMDB_TYPE_DIRECTORY, nullptr);
      VmdbSchemaDecl_Leave(&d, 0);
      VmdbSchemaDecl_Leave(&d, 0);
      ASSERT_GE(VmdbSchemaDecl_End(&d, "test", 1), 0);
      file_ = root_.path("policy.pqsd");
   }
   void TearDown() override
   {
      char path[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_GetCurrentPath(ctx_, path), 0);
      EXPECT_STREQ(path, "/");
      Vmdb_FreeCtx(ctx_);
      Vmdb_ReleaseDb(db_);
   }
   void Write(const std::string &text) { std::ofstream(file_, std::ios::binary) << text; }
   std::string Node(const char *path)
   {
      char *v = nullptr;
      VmdbError err = Vmdb_GetAlloc(ctx_, nullptr, path, &v);
      std::string out = err < 0 ? "<error>" : v != nullptr ? v : "<null>";
      free(v);
      return out;
   }

   TempRoot root_;
   std::string file_;
   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
};

TEST_F(VmCfgMirrorTest, KeysBecomeNodesAndComeBack)
{
   const std::string text = "a.b = \"text\"\r\nlist.x.name = \"ex\"\r\nlist.y.name = \"why\"\r\n"
                            "pick.one.x = \"chosen\"\r\nnowhere.at.all = \"1\"\r\na.n = \"7\"\r\n";
   Write(text);
   LogCapture log;
   ASSERT_EQ(VmdbVmCfgUtil_ReadFile(ctx_, "/t/", file_.c_str(), nullptr, nullptr, false), 0);
   EXPECT_NE(log.Text().find("nowhere.at.all"), std::string::npos);
   const struct {
      const char *path, *value;
   } nodes[] = {
      {"/t/a/b", "text"},       {"/t/list/#x/name", "ex"}, {"/t/list/#y/name", "why"},
      {"/t/pick", "one"},       {"/t/pick/one/x", "chosen"}, {"/t/a/n", "7"},
   };
   for (const auto &n : nodes) {
      EXPECT_EQ(Node(n.path), n.value) << n.path;
   }

   std::string out = root_.path("out.pqsd");
   ASSERT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, "/t/", out.c_str(), false, nullptr, nullptr, false,
                                     nullptr), 0);
   std::string written = TestSupport_ReadFile(out);
   for (const char *line : {"a.b = \"text\"", "list.x.name = \"ex\"", "list.y.name = \"why\"",
                            "pick = \"one\"", "pick.one.x = \"chosen\"", "a.n = \"7\""}) {
      EXPECT_NE(written.find(line), std::string::npos) << line << "\n" << written;
   }
   EXPECT_EQ(written.find("nowhere"), std::string::npos);

   /* An exclusion ending at an element leaves out every element. */
   const char *const exclusions[] = {"list/#", nullptr};
   ASSERT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, "/t/", out.c_str(), true, nullptr, nullptr, false,
                                     exclusions), 0);
   written = TestSupport_ReadFile(out);
   EXPECT_EQ(written.find("list."), std::string::npos) << written;
   EXPECT_NE(written.find("a.b = \"text\""), std::string::npos);
}

TEST_F(VmCfgMirrorTest, ClearFirstAndArguments)
{
   ASSERT_EQ(Vmdb_Set(ctx_, "/t/a/b", "old"), 0);
   Write("list.z.name = \"zed\"\r\n");
   ASSERT_EQ(VmdbVmCfgUtil_ReadFile(ctx_, "/t/", file_.c_str(), nullptr, nullptr, true), 0);
   EXPECT_EQ(Node("/t/a/b"), "<null>");
   EXPECT_EQ(Node("/t/list/#z/name"), "zed");

   EXPECT_EQ(VmdbVmCfgUtil_ReadFile(ctx_, "", file_.c_str(), nullptr, nullptr, false),
             VMDB_E_INVALID_ARG);
   EXPECT_EQ(VmdbVmCfgUtil_ReadFile(ctx_, "/t/", nullptr, nullptr, nullptr, false),
             VMDB_E_INVALID_ARG);
   EXPECT_EQ(VmdbVmCfgUtil_ReadFile(ctx_, "/t/", root_.path("missing").c_str(), nullptr,
                                    nullptr, false), VMDB_E_FILE_NOT_FOUND);
   EXPECT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, nullptr, file_.c_str(), false, nullptr, nullptr,
                                     false, nullptr), VMDB_E_INVALID_ARG);
   EXPECT_EQ(VmCfg_TreeToDict(ctx_, nullptr, "", nullptr), VMDB_E_INVALID_ARG);
}

TEST_F(VmCfgMirrorTest, UnreadableFileWithAndWithoutMustLoad)
{
   const std::string bad = "this line is no entry\r\nold.key = \"1\"\r\n";
   Write(bad);
   ASSERT_EQ(Vmdb_Set(ctx_, "/t/a/b", "new"), 0);
   EXPECT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, "/t/", file_.c_str(), true, nullptr, nullptr, false,
                                     nullptr), VMDB_E_FILE_NOT_FOUND);
   EXPECT_EQ(TestSupport_ReadFile(file_), bad);
   EXPECT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, "/t/", file_.c_str(), false, nullptr, nullptr, false,
                                     nullptr), 0);
   std::string written = TestSupport_ReadFile(file_);
   EXPECT_NE(written.find("a.b = \"new\""), std::string::npos) << written;
   EXPECT_EQ(written.find("old.key"), std::string::npos) << written;
}

TEST_F(VmCfgMirrorTest, HeldLockFailsTheWrite)
{
   Write("a.b = \"before\"\r\n");
   ASSERT_EQ(Vmdb_Set(ctx_, "/t/a/b", "after"), 0);
   int err = 0;
   void *held = FileLock_Lock(file_.c_str(), false, 0, &err);
   ASSERT_NE(held, nullptr) << err;
   Msg_Reset(false);
   EXPECT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, "/t/", file_.c_str(), false, nullptr, nullptr, true,
                                     nullptr), VMDB_E_MESSAGE);
   const char *pending = Msg_GetMessagesAndReset();
   ASSERT_NE(pending, nullptr);
   EXPECT_NE(std::string(pending).find(file_), std::string::npos) << pending;
   EXPECT_EQ(TestSupport_ReadFile(file_), "a.b = \"before\"\r\n");
   FileLock_Unlock(file_.c_str(), held);
   EXPECT_EQ(VmdbVmCfgUtil_WriteFile(ctx_, "/t/", file_.c_str(), false, nullptr, nullptr, true,
                                     nullptr), 0);
   EXPECT_NE(TestSupport_ReadFile(file_).find("a.b = \"after\""), std::string::npos);
}

}  // namespace
