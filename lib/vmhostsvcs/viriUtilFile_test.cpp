/*
 * viriUtilFile_test.cpp --
 *
 *    The file commands of the host utility table, written by a client
 *    context of the same database and answered in their element: name
 *    splitting, file status, listings with their numbering and filters,
 *    moves that replace, directory creation and where a path becomes
 *    writable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>

#include "vmhostsvcs/testHelpers/viriUtilFixture.h"
#include "vmhostsvcs/viriInt.h"

namespace {

class ViriUtilFileTest : public ViriUtilFixture {
protected:
   ViriUtilFileTest() : ViriUtilFixture("util/file/") {}
};

TEST_F(ViriUtilFileTest, ParseSplitsDirectoryBaseAndSuffix)
{
   const struct {
      const char *name, *dir, *suffix, *base;
   } cases[] = {
      {"/srv/vms/archive.tar.gz", "/srv/vms", ".gz", "archive.tar"},
      {"/srv/vms/README", "/srv/vms", "", "README"},
      {"disk.pqdk", "", ".pqdk", "disk"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::string op = Run("parse", {{"filename", c.name}});
      EXPECT_EQ(Status(), "done");
      EXPECT_EQ(Text(op + "out/dirname"), c.dir);
      EXPECT_EQ(Text(op + "out/suffix"), c.suffix);
      EXPECT_EQ(Get(op + "out/basename"), c.base);
   }
   Run("parse", {});
   EXPECT_EQ(Status(), "error");
   EXPECT_EQ(ErrCode(), "-6");
}

TEST_F(ViriUtilFileTest, StatOfAFileADirectoryAndNothing)
{
   std::string file = root_->path("m.qor");
   ASSERT_TRUE(TestSupport_WriteFile(file, "0123456789"));
   struct stat st;
   ASSERT_EQ(stat(file.c_str(), &st), 0);

   std::string op = Run("stat", {{"path", file}});
   EXPECT_EQ(Status(), "done");
   EXPECT_EQ(Get(op + "out/size"), "10");
   EXPECT_EQ(Get(op + "out/mtime"), std::to_string(st.st_mtime));
   EXPECT_EQ(Get(op + "out/ctime"), std::to_string(st.st_mtime));
   EXPECT_EQ(Get(op + "out/isReg"), "1");
   EXPECT_EQ(Get(op + "out/isDir"), "0");

   op = Run("stat", {{"path", root_->path()}});
   EXPECT_EQ(Status(), "done");
   EXPECT_EQ(Get(op + "out/size"), "-1");
   EXPECT_EQ(Get(op + "out/isDir"), "1");
   EXPECT_EQ(Get(op + "out/isReg"), "0");

   Run("stat", {{"path", root_->path("gone")}});
   EXPECT_EQ(Status(), "error");
   EXPECT_EQ(ErrCode(), "-16");

   op = Run("stat", {});
   EXPECT_EQ(Status(), "done");
   EXPECT_EQ(Get(op + "out/size"), "0");
   EXPECT_EQ(Get(op + "out/isDir"), "0");
}

TEST_F(ViriUtilFileTest, LsNumbersDirectoriesBeforeFilesAndFilters)
{
   std::string dir = root_->path("list");
   ASSERT_TRUE(File_CreateDirHierarchy((dir + "/sub").c_str()));
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/a.qor", "x"));
   ASSERT_TRUE(TestSupport_WriteFile(dir + "/b.pqdk", "y"));

   const struct {
      const char *filter;
      bool dirs, files;
      std::set<std::string> want;   /* "d:name" or "f:name" */
      bool space;
   } cases[] = {
      {nullptr, true, true, {"d:.", "d:..", "d:sub", "f:a.qor", "f:b.pqdk"}, true},
      {"*.qor", true, true, {"f:a.qor"}, true},
      {"*", false, true, {"f:a.qor", "f:b.pqdk"}, true},
      {"*", true, false, {"d:.", "d:..", "d:sub"}, true},
      {"*.none", true, true, {}, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.filter != nullptr ? c.filter : "(none)");
      std::map<std::string, std::string> in = {{"dir", dir},
                                               {"listDirs", c.dirs ? "1" : "0"},
                                               {"listFiles", c.files ? "1" : "0"}};
      if (c.filter != nullptr) {
         in["filter"] = c.filter;
      }
      std::string op = Run("ls", in);
      EXPECT_EQ(Status(), "done");
      std::set<std::string> got;
      uint32_t nextDir = 0, nextFile = 0x80000000u;
      char child[VMDB_PATH_SIZE];
      std::string cur = op + "out/item/#";
      while (Vmdb_GetNextSibling(reader, cur.c_str(), child) == 0) {
         char abs[VMDB_PATH_SIZE];
         ASSERT_EQ(Vmdb_GetAbsPath(reader, child, abs), 0);
         std::string e = VIRISlash(abs);
         std::string type = Get(e + "type");
         std::string name = Get(e + "path");
         std::string last = e.substr(0, e.size() - 1);
         uint32_t index = std::stoul(last.substr(last.rfind('#') + 1), nullptr, 16);
         EXPECT_EQ(index, type == "dir" ? nextDir++ : nextFile++) << name;
         got.insert((type == "dir" ? "d:" : "f:") + name);
         cur = last;
      }
      EXPECT_EQ(got, c.want);
      std::string freeBytes = Get(op + "out/bytesFree");
      EXPECT_EQ(freeBytes != "<none>" && freeBytes != "0", c.space) << freeBytes;
   }

   std::string op = Run("ls", {{"listDirs", "1"}});
   EXPECT_EQ(Status(), "done");
   EXPECT_EQ(Get(op + "out/item/#00000000/path"), "/");
}

TEST_F(ViriUtilFileTest, MvReplacesAndMkdirMakesParents)
{
   std::string src = root_->path("src.qor"), dst = root_->path("dst.qor");
   ASSERT_TRUE(TestSupport_WriteFile(src, "new"));
   ASSERT_TRUE(TestSupport_WriteFile(dst, "old!"));
   struct stat st;
   Run("mv", {{"src", src}, {"dst", dst}});
   EXPECT_EQ(Status(), "done");
   EXPECT_EQ(File_GetSizeByName(dst.c_str()), 3);
   EXPECT_NE(stat(src.c_str(), &st), 0);

   std::string deep = root_->path("x/y/z");
   Run("mkdir", {{"dir", deep}});
   EXPECT_EQ(Status(), "done");
   EXPECT_TRUE(stat(deep.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
}

TEST_F(ViriUtilFileTest, WritablePathTwoLevelsBelowAnExistingDirectory)
{
   std::string a = root_->path("a");
   ASSERT_TRUE(File_CreateDirHierarchy(a.c_str()));
   std::string op = Run("getWritablePath", {{"path", a + "/b/c"}});
   EXPECT_EQ(Status(), "done");
   EXPECT_EQ(Get(op + "out/existingPath"), a);
   EXPECT_EQ(Get(op + "out/remainingPath"), "b/c");
   EXPECT_EQ(Get(op + "out/writable"), "1");

   op = Run("getWritablePath", {{"path", a}});
   EXPECT_EQ(Get(op + "out/remainingPath"), "<none>");
}

TEST(ViriUtilFileErrors, WindowsErrorsMapToVmdbCodes)
{
   const struct {
      int win;
      VmdbError want;
   } cases[] = {{2, -55}, {3, -16}, {17, -16}, {18, -16}, {5, -37}, {12, -37},
                {19, -37}, {80, -5}, {183, -5}, {206, -64}, {999, -44}};
   for (const auto &c : cases) {
      EXPECT_EQ(VIRIUtilFileErrorToVmdb(c.win, -44), c.want) << c.win;
   }
}

}  // namespace
