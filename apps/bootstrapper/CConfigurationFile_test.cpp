/*
 * CConfigurationFile_test.cpp --
 *
 *    INI files under their mutex and the configuration database: missing
 *    keys, long values, key prefixes, read-only and closed files,
 *    decorated and persistent sections, and the bounds of the expansion.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "bootstrapper/CConfigurationFile.h"
#include "bootstrapper/CFatalException.h"
#include "bootstrapper/CIniFile.h"
#include "bootstrapper/CPath.h"
#include "bootstrapper/CRegistryHive.h"
#include "platform/platEnv.h"
#include "platform/platRegistry.h"
#include "bootstrapper/testHelpers/fatalOf.h"
#include "testsupport/tempRoot.h"

namespace {



TEST(CIniFileTest, ReadsKeysAndValuesAndRefusesMisuse)
{
   TempRoot root;
   std::string path = root.path("s.ini");
   std::string longValue(300, 'v');
   ASSERT_TRUE(TestSupport_WriteFile(path, "[S]\nFile1=a\nfile2=\nOther=" + longValue +
                                              "\nsentinel=DONOTUSETHISSTRINGFORITWILLBREAKTHEWORLD"
                                              "\n[Empty]\n"));
   CIniFile ini;
   ini.Open(W(path));
   CString value;
   EXPECT_TRUE(ini.GetValue(u"s", u"file2", value));
   EXPECT_EQ(value, u"");
   EXPECT_TRUE(ini.GetValue(u"S", u"Other", value));
   EXPECT_EQ(value.size(), 300u);
   EXPECT_FALSE(ini.GetValue(u"S", u"sentinel", value));
   EXPECT_FALSE(ini.GetValue(u"S", u"absent", value));
   EXPECT_EQ(ini.GetKeys(u"S", u"file").GetText(), u"File1,file2");
   EXPECT_EQ(ini.GetKeys(u"Empty", u"").GetText(), u"");
   ini.SetValue(u"S", u"new", u"x");
   EXPECT_TRUE(ini.GetValue(u"S", u"NEW", value));
   ini.Close();
   EXPECT_EQ(ErrorOf([&] { ini.GetValue(u"S", u"x", value); }), 4);
   EXPECT_EQ(FatalOf([&] { ini.SetValue(u"S", u"x", u"y"); }).first, 4);
   EXPECT_EQ(FatalOf([&] { ini.GetKeys(u"S", u""); }).first, 4);
   EXPECT_EQ(FatalOf([&] { ini.Open(W(root.path("absent.ini"))); }).first, 3);
   EXPECT_EQ(FatalOf([&] { ini.Open(W(root.path(""))); }).first, 3);
   ASSERT_EQ(chmod(path.c_str(), 0400), 0);
   ini.Open(W(path));
   EXPECT_EQ(FatalOf([&] { ini.SetValue(u"S", u"x", u"y"); }), std::make_pair(15, 5u));
}

/* Two processes writing different keys of one file under its mutex. */
TEST(CIniFileTest, TwoWritingProcessesLoseNoUpdate)
{
   TempRoot root;
   std::string path = root.path("shared.ini");
   ASSERT_TRUE(TestSupport_WriteFile(path, "[S]\n"));
   struct Writer {
      pid_t pid = 0;
      int gate = -1;
   } writers[2];
   const char *prefixes[2] = {"a", "b"};
   for (int i = 0; i < 2; i++) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
      posix_spawn_file_actions_addclose(&actions, fds[1]);
      char *argv[] = {const_cast<char *>(PQ_BOOTSTRAPPER_INI_WRITER), path.data(),
                      const_cast<char *>(prefixes[i]), const_cast<char *>("40"), nullptr};
      ASSERT_EQ(posix_spawn(&writers[i].pid, PQ_BOOTSTRAPPER_INI_WRITER, &actions, nullptr, argv,
                            environ),
                0);
      posix_spawn_file_actions_destroy(&actions);
      close(fds[0]);
      writers[i].gate = fds[1];
   }
   for (Writer &w : writers) {
      ASSERT_EQ(write(w.gate, "g", 1), 1);
      close(w.gate);
   }
   for (Writer &w : writers) {
      int status = 0;
      ASSERT_EQ(waitpid(w.pid, &status, 0), w.pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
   }
   CIniFile ini;
   ini.Open(W(path));
   for (const char *prefix : prefixes) {
      for (int i = 0; i < 40; i++) {
         CString value;
         EXPECT_TRUE(ini.GetValue(u"S", W(prefix + std::to_string(i)), value)) << prefix << i;
      }
   }
}

class CConfigurationFileTest : public ::testing::Test {
protected:
   void Open(const std::string &text)
   {
      path_ = root_.path("pq_InstallationConfiguration.dat");
      ASSERT_TRUE(TestSupport_WriteFile(path_, text));
      config_.GetFile().Open(W(path_));
   }
   CString Read(const CString &section, const CString &key)
   {
      CString value;
      CIniFile other;
      other.Open(W(path_));
      other.GetValue(section, key, value);
      return value;
   }

   TempRoot root_;
   std::string path_;
   CConfigurationFile config_;
};

TEST_F(CConfigurationFileTest, DecoratedAndPersistentSectionsChooseTheirSource)
{
   Open("[S]\n.Section Decoration=${suffix}\nk=plain\nonly=inS\n[S_x]\nk=decorated\n"
        "[Data Store]\nsuffix=_x\n[P]\n.Section Common Persistent=yes\nk=file\n");
   EXPECT_EQ(config_.GetValue(u"S", u"k", u""), u"decorated");
   EXPECT_EQ(config_.GetValue(u"S", u"only", u""), u"inS");
   config_.SetIn(u"S", u"k", u"new");
   config_.SetIn(u"S", u"only", u"new2");
   EXPECT_EQ(Read(u"S_x", u"k"), u"new");
   EXPECT_EQ(Read(u"S", u"only"), u"new2");

   EXPECT_EQ(config_.GetValue(u"P", u"k", u""), u"file");
   CRegistryHive hive(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS);
   hive.SetString(CConfigurationFile::kCommonPersistentKey, u"P:k", u"registry");
   EXPECT_EQ(config_.GetValue(u"P", u"k", u""), u"registry");
   config_.SetIn(u"P", u"k", u"both");
   EXPECT_EQ(hive.GetString(CConfigurationFile::kCommonPersistentKey, u"P:k"), u"both");
   EXPECT_EQ(Read(u"P", u"k"), u"both");
   EXPECT_EQ(config_.GetValue(u"Missing", u"k", u"default"), u"default");
}

TEST_F(CConfigurationFileTest, ExpansionFollowsReferencesWithinItsBounds)
{
   /* A chain of n references: v0 -> v1 -> ... -> end. */
   auto chain = [](int n) {
      std::string text = "[Data Store]\n";
      for (int i = 0; i < n; i++) {
         text += "c" + std::to_string(i) + "=${c" + std::to_string(i + 1) + "}\n";
      }
      text += "c" + std::to_string(n) + "=end\n";
      return text;
   };
   std::string doubling = "[Data Store]\n";
   for (int i = 0; i < 40; i++) {
      doubling += "d" + std::to_string(i) + "=${d" + std::to_string(i + 1) + "}${d" +
                  std::to_string(i + 1) + "}x\n";
   }
   doubling += "d40=" + std::string(2000, 'y') + "\n";
   ASSERT_EQ(PlatEnv_Set("PQ_CONFIG_TEST_VALUE", "from env"), true);
   const struct {
      std::string file;
      const char16_t *text;
      const char16_t *expanded;
      int32_t error;
   } cases[] = {
      {chain(62), u"${c0}", u"end", 0},
      {chain(63), u"${c0}", nullptr, 40},
      {"[Data Store]\nv=${v}\n", u"${v}", nullptr, 40},
      {doubling, u"${d0}", nullptr, 40},
      {"[a]\nb=wrong\nc=right\n", u"<${a:b:c}>", u"<right>", 0},
      {"[Data Store]\nx=1\n", u"${x} and ${x} and ${", u"1 and 1 and ${", 0},
      {"[Data Store]\n", u"[${nosuch:key}]", u"[]", 0},
      {"[Data Store]\n", u"${PQ_CONFIG_TEST_VALUE}", u"from env", 0},
   };
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(n++);
      Open(c.file);
      CString out;
      auto result = FatalOf([&] { out = config_.ExpandVariables(c.text); });
      EXPECT_EQ(result.first, c.error);
      if (c.expanded != nullptr) {
         EXPECT_EQ(out, c.expanded);
      }
   }
   EXPECT_EQ(Read(u"Data Store", u"PQ_CONFIG_TEST_VALUE"), u"from env");
   PlatEnv_Set("PQ_CONFIG_TEST_VALUE", nullptr);
}

TEST_F(CConfigurationFileTest, BuiltInVariablesNameThisMachine)
{
   Open("[Data Store]\n");
   config_.SetBuiltInVariables();
   EXPECT_EQ(Read(u"Data Store", u"windir"), u"C:\\Windows\\");
   EXPECT_EQ(Read(u"Data Store", u"windrive"), u"C:\\");
   EXPECT_EQ(Read(u"Data Store", u"configfile"), config_.GetFile().GetPath());
   EXPECT_FALSE(Read(u"Data Store", u"lcid").empty());
}

}  // namespace
