/*
 * vmcfgHints_test.cpp --
 *
 *    The user's hints between the preference file and "/user/hintsState":
 *    the list rebuilt on load, the keys written from a request, and the
 *    reset of all hints.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "vmcfg/vmcfgFile.h"
#include "vmcfg/vmcfgTestDb.h"

namespace {

// The load is given the value tree itself. The save is given the state node above it, and the
// tests name the request for it by storing the request's path in the state's "new" node.
const char kState[] = "/user/hintsState/";
const char kVal[] = "/user/hintsState/val/";
const char kRequest[] = "/user/hintsState/req/#r/";

class VmCfgHintsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      VmCfgTest_AllocHostUserDb(&db_, &ctx_);
      // A fatal assertion inside the helper ends only the helper, so its failure has to be asked
      // for here; otherwise the set-up would go on with a database that may not exist.
      ASSERT_FALSE(HasFatalFailure());
      file_ = root_.path("preferences.ini");
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx_);
      Vmdb_ReleaseDb(db_);
   }
   VmdbError Load()
   {
      return VmdbVmCfgUtil_LoadConfigFile(ctx_, kVal, nullptr, nullptr, VMCFG_FILE_USER_HINTS,
                                          file_.c_str(), nullptr);
   }
   VmdbError Save()
   {
      return VmdbVmCfgUtil_SaveConfigFile(ctx_, kState, nullptr, nullptr, VMCFG_FILE_USER_HINTS,
                                          file_.c_str(), nullptr);
   }
   std::string Text(const std::string &path) { return VmCfgTest_Text(ctx_, path); }
   void Set(const std::string &path, const char *value) { VmCfgTest_Set(ctx_, path, value); }
   /* "id=enabled" of every hint element in order. */
   std::string Hints()
   {
      std::string out;
      char element[VMDB_PATH_SIZE];
      // A path ending in a bare "#" stands before the first element, so this call yields the first
      // hint. Element paths come back with their trailing slash, which is why "id" can be appended
      // directly.
      VmdbError err = Vmdb_GetNextSibling(ctx_, "/user/hintsState/val/hint/#", element);
      while (err == 0) {
         std::string base = element;
         out += Text(base + "id") + "=" + Text(base + "enabled") + " ";
         // The element found last is both the start of the next search and the buffer for its
         // result. Any result other than 0 ends the walk.
         err = Vmdb_GetNextSibling(ctx_, element, element);
      }
      return out;
   }

   TempRoot root_;
   std::string file_;
   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
};

TEST_F(VmCfgHintsTest, LoadRebuildsTheList)
{
   // The file mixes in what the load has to sort out: "pref.other" is no hint and gives no
   // element, "HINT.tools" matches despite its case, and its "yes" does not count as TRUE, so it
   // loads as 0. The elements keep the order of the file, and the switch between them does not
   // become a hint.
   ASSERT_TRUE(TestSupport_WriteFile(file_,
                                     ".encoding = \"UTF-8\"\r\nhint.welcome = \"TRUE\"\r\n"
                                     "pref.other = \"1\"\r\nHINT.tools = \"yes\"\r\n"
                                     "hints.hideAll = \"TRUE\"\r\nhint.snap = \"true\"\r\n"));
   ASSERT_EQ(Load(), 0);
   EXPECT_EQ(Text(std::string(kVal) + "hideAll"), "1");
   EXPECT_EQ(Hints(), "welcome=1 tools=0 snap=1 ");

   /* A second load of a shorter file leaves no element of the first behind. */
   ASSERT_TRUE(TestSupport_WriteFile(file_, "hint.tools = \"TRUE\"\r\n"));
   ASSERT_EQ(Load(), 0);
   // The switch was on after the first load; with its key gone from the file it must fall back to
   // 0 and not keep the old value.
   EXPECT_EQ(Text(std::string(kVal) + "hideAll"), "0");
   EXPECT_EQ(Hints(), "tools=1 ");
}

TEST_F(VmCfgHintsTest, RequestIsWrittenAndResetTurnsEveryHintOn)
{
   const std::string head =
      ".encoding = \"UTF-8\"\r\nhint.welcome = \"TRUE\"\r\nhint.tools = \"FALSE\"\r\n";
   ASSERT_TRUE(TestSupport_WriteFile(file_, head));
   EXPECT_EQ(Save(), 1) << "no request: nothing to save";
   EXPECT_EQ(TestSupport_ReadFile(file_), head);

   // The request names one hint the file has and one it lacks. The first is changed in its own
   // line, the second is appended, and "hint.tools", which the request does not mention, keeps its
   // line.
   Set(std::string(kRequest) + "val/hint/#1/id", "welcome");
   Set(std::string(kRequest) + "val/hint/#1/enabled", "0");
   Set(std::string(kRequest) + "val/hint/#2/id", "newOne");
   Set(std::string(kRequest) + "val/hint/#2/enabled", "1");
   Set(std::string(kState) + "new", kRequest);
   ASSERT_EQ(Save(), 0);
   EXPECT_EQ(TestSupport_ReadFile(file_),
             ".encoding = \"UTF-8\"\r\nhint.welcome = \"FALSE\"\r\nhint.tools = \"FALSE\"\r\n"
             "hint.newOne = \"TRUE\"\r\n");

   /* With the reset switch every boolean or untyped hint key turns TRUE. */
   Set(std::string(kRequest) + "param/reset", "1");
   // The request still holds 0 for "welcome", yet the file ends with TRUE: the reset wins over the
   // values in the list. It also reaches "hint.tools", which only the file knows.
   ASSERT_EQ(Save(), 0);
   EXPECT_EQ(TestSupport_ReadFile(file_),
             ".encoding = \"UTF-8\"\r\nhint.welcome = \"TRUE\"\r\nhint.tools = \"TRUE\"\r\n"
             "hint.newOne = \"TRUE\"\r\n");
}

}  // namespace
