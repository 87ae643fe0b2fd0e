/*
 * viriUtilSettings_test.cpp --
 *
 *    Host settings, preferences and hints changed by a client: the
 *    "setHostSettings" command writes the host's "config.ini" (read back
 *    with the dictionary reader) and reloads the live settings; requests
 *    posted on the host's "settingsState/new" and the user's
 *    "prefState/new" and "hintsState/new" write their file, end "done" or
 *    "error" and leave no "new" behind; a preference request while a
 *    second process holds the file's lock ends with the settings layer's
 *    message ("errorText") and leaves the file as it was.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "dict/dictionary.h"
#include "file/testHelpers/lockHelper.h"
#include "user/w32util.h"
#include "vmcfg/vmcfgFile.h"
#include "vmhostsvcs/testHelpers/viriUtilFixture.h"
#include "vmhostsvcs/viriInt.h"

namespace {

class ViriUtilSettingsTest : public ViriUtilFixture {
protected:
   ViriUtilSettingsTest() : ViriUtilFixture("") {}

   static std::string FileOf(VmCfgFileKind kind)
   {
      char *path = VmdbVmCfgUtil_DefaultConfigPath(kind);
      std::string p = path != nullptr ? path : "";
      free(path);
      return p;
   }
   /* The value of key in file through the dictionary reader ("<none>" when absent). */
   static std::string DictValue(const std::string &file, const char *key)
   {
      Dictionary *dict = Dictionary_Create();
      EXPECT_TRUE(Dictionary_Load(dict, file.c_str(), 0)) << file;
      char *value = Dictionary_GetStringFmt(dict, nullptr, "%s", key);
      std::string text = value != nullptr ? value : "<none>";
      free(value);
      Dictionary_Destroy(dict);
      return text;
   }
   /*
    * Posts a request of state (a state node's absolute path) with values
    * below its "val/", pumps until it has a final status; the request.
    */
   std::string Post(const std::string &state, const std::map<std::string, std::string> &values)
   {
      char index[VMDB_PATH_SIZE], req[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_BeginTransaction(client), 0);
      EXPECT_EQ(Vmdb_NewArrayIndex(client, (state + "req/#").c_str(), index), 0);
      EXPECT_EQ(Vmdb_GetAbsPath(client, index, req), 0);
      std::string r = VIRISlash(req);
      for (const auto &[name, value] : values) {
         EXPECT_EQ(Vmdb_Set(client, (r + "val/" + name).c_str(), value.c_str()), 0) << name;
      }
      EXPECT_EQ(Vmdb_Set(client, (state + "new").c_str(), r.c_str()), 0);
      EXPECT_EQ(Vmdb_EndTransaction(client, true), 0);
      EXPECT_TRUE(PumpUntil([&] {
         std::string s = Get(r + "status");
         return s == "done" || s == "error";
      }));
      return r;
   }
};

TEST_F(ViriUtilSettingsTest, SetHostSettingsWritesConfigIniAndReloadsTheLiveTree)
{
   std::string file = FileOf(VMCFG_FILE_HOST_CONFIG);
   ASSERT_FALSE(file.empty());
   Run("setHostSettings", {{"val/minVmMemPct", "60"}, {"val/defaultVMPath", "/srv/machines"}});
   EXPECT_EQ(Answer(), "done") << Get(cmd_ + "status/error/errMsg");
   EXPECT_EQ(DictValue(file, "hostMem.minVmMemPct"), "60");
   EXPECT_EQ(DictValue(file, "defaultVMPath"), "/srv/machines");
   EXPECT_EQ(Host("settingsState/val/minVmMemPct"), "60");
   EXPECT_EQ(Host("settingsState/val/defaultVMPath"), "/srv/machines");
}

TEST_F(ViriUtilSettingsTest, HostSettingsRequestIsWrittenAnsweredAndItsNewRemoved)
{
   std::string state = hostPath + "settingsState/";
   std::string file = FileOf(VMCFG_FILE_HOST_CONFIG);
   std::string generation = Host("settingsState/val/generationNo");

   std::string req = Post(state, {{"minVmMemPct", "45"}, {"generationNo", generation}});
   EXPECT_EQ(Get(req + "status"), "done") << Get(req + "status/error/text");
   EXPECT_EQ(DictValue(file, "hostMem.minVmMemPct"), "45");
   EXPECT_EQ(Host("settingsState/val/minVmMemPct"), "45");
   EXPECT_EQ(Get(state + "new"), "<none>");

   /* A copy made before that save is stale: refused, the file unchanged. */
   req = Post(state, {{"minVmMemPct", "10"}, {"generationNo", generation}});
   EXPECT_EQ(Get(req + "status"), "error");
   EXPECT_EQ(Get(req + "status/error/id"), std::to_string(VMDB_E_STALE));
   EXPECT_EQ(DictValue(file, "hostMem.minVmMemPct"), "45");
   EXPECT_EQ(Get(state + "new"), "<none>");
}

TEST_F(ViriUtilSettingsTest, PreferenceAndHintRequestsWritePreferencesIni)
{
   std::string file = FileOf(VMCFG_FILE_USER_PREFS);
   ASSERT_EQ(file, FileOf(VMCFG_FILE_USER_HINTS));

   std::string req = Post("/user/prefState/", {{"vmui/statusRefreshMs", "7"}});
   EXPECT_EQ(Get(req + "status"), "done") << Get(req + "status/error/text");
   EXPECT_EQ(DictValue(file, "pref.statusRefreshMs"), "7");
   EXPECT_EQ(Get("/user/prefState/val/vmui/statusRefreshMs"), "7");
   EXPECT_EQ(Get("/user/prefState/new"), "<none>");

   req = Post("/user/hintsState/", {{"hint/#1/id", "welcome"}, {"hint/#1/enabled", "0"}});
   EXPECT_EQ(Get(req + "status"), "done") << Get(req + "status/error/text");
   EXPECT_EQ(DictValue(file, "hint.welcome"), "FALSE");
   EXPECT_EQ(DictValue(file, "pref.statusRefreshMs"), "7");   /* the preferences stay */
   EXPECT_EQ(Get("/user/hintsState/new"), "<none>");
}

TEST_F(ViriUtilSettingsTest, APreferenceRequestAgainstAnotherProcesssLockEndsWithItsText)
{
   std::string file = FileOf(VMCFG_FILE_USER_PREFS);
   std::string req = Post("/user/prefState/", {{"vmui/statusRefreshMs", "7"}});
   ASSERT_EQ(Get(req + "status"), "done") << Get(req + "status/error/text");
   std::string before = TestSupport_ReadFile(file);

   /* The helper reads words: it starts in the file's folder and is given the bare name. */
   char here[4096];
   ASSERT_NE(getcwd(here, sizeof here), nullptr);
   ASSERT_EQ(chdir(file.substr(0, file.rfind('/')).c_str()), 0);
   LockHelper holder;
   ASSERT_EQ(chdir(here), 0);
   ASSERT_TRUE(holder.ok());
   ASSERT_EQ(holder.Call("lock " + file.substr(file.rfind('/') + 1) + " X 0"), "locked");

   req = Post("/user/prefState/", {{"vmui/statusRefreshMs", "9"}});
   EXPECT_EQ(Get(req + "status"), "error");
   EXPECT_EQ(Get(req + "status/error/id"), "errorText");
   std::string text = Get(req + "status/error/text");
   EXPECT_NE(text.find(file), std::string::npos) << text;
   EXPECT_NE(text.find("Lock timed out"), std::string::npos) << text;
   EXPECT_EQ(TestSupport_ReadFile(file), before);
   EXPECT_EQ(Get("/user/prefState/new"), "<none>");
   EXPECT_EQ(Get("/user/prefState/val/vmui/statusRefreshMs"), "7");   /* reloaded from the file */
}

}  // namespace
