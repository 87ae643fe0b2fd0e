/*
 * vmcfgUserPrefs_test.cpp --
 *
 *    The user's preference file through "/user/prefState": a fixture with
 *    a key for every kind of setting loads with its values and an
 *    unchanged request saves nothing; the defaults of an empty file; the
 *    remembered lists with entries added, removed and reordered; the
 *    rules of single settings (the default VM folder, the detected
 *    product, the capability-bound file list); the user configuration
 *    loaded under the preferences.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "productState/productState.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "vmcfg/vmcfgFile.h"
#include "vmcfg/vmcfgTestDb.h"

namespace {

// Loads preference files into the live tree, edits the tree and saves it through a posted request,
// then compares the nodes and the bytes of the file. Each test has its own temporary folder and
// database. Load reads the file named by the fixture, while Save takes its target as an argument,
// so a test can write to a new file and then load from it by changing that name. The tests use
// absolute node paths, and tear-down expects the current path to be the root still.
const char kState[] = "/user/prefState/";
// The live tree: Load writes here, and a posted request reads from it wherever it has no value of
// its own.
const char kVal[] = "/user/prefState/val/";
const char kRequest[] = "/user/prefState/req/#r/val/";

class VmCfgUserPrefsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      VmCfgTest_AllocHostUserDb(&db_, &ctx_);
      ASSERT_FALSE(HasFatalFailure());
      // Only the name is set here. A test writes the file itself before loading, or leaves it
      // missing on purpose.
      file_ = root_.path("preferences.ini");
   }
   void TearDown() override
   {
      char path[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_GetCurrentPath(ctx_, path), 0);
      // Nothing in these tests moves the current path, so any other value means that a load or
      // save did not put it back.
      EXPECT_STREQ(path, "/");
      Vmdb_FreeCtx(ctx_);
      Vmdb_ReleaseDb(db_);
   }
   VmdbError Load()
   {
      return VmdbVmCfgUtil_LoadConfigFile(ctx_, kVal, nullptr, nullptr, VMCFG_FILE_USER_PREFS,
                                          file_.c_str(), nullptr);
   }
   /* Posts the request (its value reads the live tree but where a test set a node) and saves it. */
   VmdbError Save(const std::string &file)
   {
      // The node "new" holds the path of the request, while the save below is given only the root
      // of the state.
      Set(std::string(kState) + "new", "/user/prefState/req/#r/");
      return VmdbVmCfgUtil_SaveConfigFile(ctx_, kState, nullptr, nullptr, VMCFG_FILE_USER_PREFS,
                                          file.c_str(), nullptr);
   }
   std::string Text(const std::string &path) { return VmCfgTest_Text(ctx_, path); }
   void Set(const std::string &path, const char *value) { VmCfgTest_Set(ctx_, path, value); }

   TempRoot root_;
   std::string file_;
   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
};

/* "path=value" of every node below root that holds a value, in walk order. */
std::string
Dump(VmdbCtx *ctx, const char *root)
{
   // The callback is a lambda without captures, so that it can serve as a plain function pointer;
   // the output and the length of the root path therefore travel through the data argument.
   struct Walk {
      std::string out;
      size_t skip;
   } walk = {"", strlen(root)};
   Vmdb_WalkTree(
      ctx, root,
      [](VmdbCtx *c, const char *path, void *data) -> VmdbError {
         Walk *w = static_cast<Walk *>(data);
         char *value = nullptr;
         // The unset check comes first, so a node that only reads as a default is not printed and
         // the dump holds stored values alone.
         if (Vmdb_IsUnset(c, path) == 0 && Vmdb_GetAlloc(c, nullptr, path, &value) >= 0 &&
             value != nullptr) {
            /* Element names a load makes up anew each time are left out. */
            std::string name(path + w->skip);
            // Cuts each element name down to its "#": "vmui/openVms/#0001/present" becomes
            // "vmui/openVms/#/present". If no slash follows, erase stops at the end of the string.
            // The search resumes behind the "#" that was kept, so the loop ends.
            for (size_t at = name.find('#'); at != std::string::npos; at = name.find('#', at + 1)) {
               size_t end = name.find('/', at);
               name.erase(at + 1, end - at - 1);
            }
            w->out += name + "=" + value + "\n";
         }
         // The pointer is still null when the node was skipped, and free accepts that.
         free(value);
         return VMDB_S_OK;
      },
      &walk, 0);
   return walk.out;
}

// Goes from the fixture to the tree, to a first new file, back to the tree and to a second new
// file, so that both the values loaded and the stability of the written form are checked.
TEST_F(VmCfgUserPrefsTest, FixtureLoadsAndRoundTrips)
{
   std::string fixture = TestSupport_ReadFile(VMCFG_TESTDATA "/userPrefs.ini");
   ASSERT_FALSE(fixture.empty());
   ASSERT_TRUE(TestSupport_WriteFile(file_, fixture));
   // The capture starts before the load, so a failed load or save below can print what was logged.
   LogCapture log;
   ASSERT_EQ(Load(), 0) << log.Text();

   // Booleans read back as "1" and "0". Where a setting can take several forms, the node names the
   // form and a child of that name holds the value: defaultVMPath is "path" and defaultVMPath/path
   // is "/vms". A known device's element is named by its id in hexadecimal: 123456789abcdef is
   // 81985529216486895 in decimal.
   const struct {
      const char *node;
      const char *value;
   } expected[] = {
      {"mks/keyFilter/altTab", "both"},
      {"mks/keyFilter/ctrlAltDel", "guest"},
      {"mks/keyFilter/winKey", "guest"},
      {"mks/keyFilter/ctrlEsc", "host"},
      {"mks/grabOnKeyPress", "1"},
      {"mks/grabOnMouseClick", "1"},
      {"mks/grabOnMouseEnter", "0"},
      {"mks/cursorMode", "never"},
      {"mks/ungrabKeys", "ctrl+shift"},
      {"mks/fullScreenKeys", "ctrl+alt+enter"},
      {"vmui/showTipsAtStartup", "0"},
      {"vmui/openVms/#0000/location", "/vms/a/a.qor"},
      {"vmui/openVms/#0000/tabIndex", "2"},
      {"vmui/openVms/#0001/present", "1"},
      {"vmui/defaultVMPath", "path"},
      {"vmui/defaultVMPath/path", "/vms"},
      {"vmui/updateCheck", "monthly"},
      {"vmui/minWindowWidth", "640"},
      {"vmui/statusRefreshMs", "250"},
      {"vmui/tooltipDelayMs", "1000"},
      {"vmui/view/sidebar/width", "320"},
      {"vmui/view/toolbars/buttonStyle", "text"},
      {"vmui/view/toolbars/power/position/ix", "1"},
      {"vmui/view/toolbars/power/items/count", "2"},
      {"vmui/view/toolbars/power/item/#0001/id", "reset"},
      {"vmui/view/toolbars/replay/item/#0000/id", "record"},
      {"vmui/view/toolbars/jexam", "1"},
      {"vmui/instanceView2/item/#0000/serverID", "srv1"},
      {"vmui/instanceView2/item/#0000/column/item/#0001/type", "name"},
      {"vmui/instanceView2/item/#0000/column/item/#0001/width", "120"},
      {"vmui/packageList/item/#0001/name", "tools"},
      {"vmui/packageList/item/#0001/index", "1"},
      {"vmui/packageList/item/#0001/silent", "1"},
      {"vmui/vmBehavior/closeAction/whenRunning", "powerOff"},
      {"vmui/vmBehavior/recentVms/#0002/pinned", "1"},
      {"vmui/vmBehavior/releaseHotKey", "ctrlAltShift"},
      {"vmui/vmBehavior/checkInterval", "7200"},
      {"vmui/checkInterval", "3600"},
      {"vmui/console/currentObj/type", "vm"},
      {"vmui/console/openedObj/#0002/type", "team"},
      {"vmui/connectionType", "remote"},
      {"vmui/recentHosts/size", "4"},
      {"vmui/recentHosts/item/#0002/host", "gamma"},
      {"vmui/recentHosts/item/#0002/index", "2"},
      {"vmui/remoteHosts/item/#0000/port", "902"},
      {"vmui/windowRect/bottom", "700"},
      {"vmui/fullScreenRect/monitor", "1"},
      {"vmui/hideHome", "1"},
      {"vmui/powerOnAtStart/enabled", "off"},
      {"vmui/capture/format", "bmp"},
      {"vmui/newVmWizard/cdSource", "image"},
      {"vmui/newVmWizard/guestOS", "linux"},
      {"vmui/startupVms/item/#0000/vmPath", "/vms/a/a.qor"},
      {"vmui/targetProduct/version", "4"},
      {"vmui/targetProduct/kind", "keln"},
      {"vmui/releaseDebuggingEnabled", "1"},
      {"vmui/knownDevices/#123456789abcdef/deviceId", "81985529216486895"},
      {"vmui/knownDevices/#123456789abcdef/lastSeen", "1700000000"},
      {"vmui/remoteServers/lastServer", "srv1"},
      {"vmui/remoteServers/server/#0000/login", "admin"},
      {"vmui/remoteServers/server/#0000/useSsl", "0"},
      {"vmui/remoteServers/server/#0000/vms/#0001/vmName", "web"},
      {"vmui/hotKeyCombo", "ctrlAlt"},
      {"vmui/helpSource", "url"},
      {"vmui/maxRetries", "9"},
      {"vmui/extraSettings/#0001/value", "v2"},
      {"support/lastReportDir", "/reports"},
   };
   for (const auto &e : expected) {
      EXPECT_EQ(Text(std::string(kVal) + e.node), e.value) << e.node;
   }
   /* Entries the file marks absent or without an index are not loaded. */
   const char *absent[] = {
      "vmui/vmBehavior/recentVms/#0001/",   "vmui/console/openedObj/#0001/",
      "vmui/recentHosts/item/#0001/",       "vmui/knownDevices/#0000/",
      "vmui/remoteServers/server/#0000/vms/#0000/", "vmui/packageList/item/#0000/",
   };
   // Vmdb_Exists answers 1 for a missing node. The neighbours keep the numbers of the file:
   // openedObj has #0002 although #0001 was not loaded.
   for (const char *node : absent) {
      EXPECT_EQ(Vmdb_Exists(ctx_, (std::string(kVal) + node).c_str()), 1) << node;
   }

   /*
    * Saved into a new file, the lists come out renumbered and the console's
    * key strings stay out; from there on load and save are each other's
    * inverse: an unchanged request writes nothing, and a second new file
    * holds the same bytes and loads into the same tree.
    */
   std::string first = root_.path("first.ini");
   ASSERT_EQ(Save(first), 0) << log.Text();
   std::string written = TestSupport_ReadFile(first);
   // The tree does hold "ctrl+shift" from the fixture, but the row for this key is marked
   // VMCFG_ROW_READ_ONLY, so a save to a new file leaves it out.
   EXPECT_EQ(written.find("mks.ungrabKeys"), std::string::npos);
   // The team was loaded as element #0002. As #0001 was not loaded, it is the second of the list
   // and is written as group 1.
   EXPECT_NE(written.find("pref.console.openedObj1.type = \"team\""), std::string::npos);
   // Renumbering changes only the group's number in the key; the index stored inside the group
   // stays 2.
   EXPECT_NE(written.find("pref.vmBehavior.recentVms1.index = \"2\""), std::string::npos);
   EXPECT_EQ(written.find("lost.qor"), std::string::npos);
   file_ = first;
   // Emptied first, so that what is compared later comes from the file alone and not from the load
   // before.
   ASSERT_EQ(Vmdb_Unset(ctx_, kVal), 0);
   ASSERT_EQ(Load(), 0) << log.Text();
   // Taken before the two saves and compared with the tree loaded from the second file at the end.
   std::string tree = Dump(ctx_, kVal);
   // Saving over the file just loaded must keep every byte, the order of the lines included.
   ASSERT_EQ(Save(first), 0) << log.Text();
   EXPECT_EQ(TestSupport_ReadFile(first), written);
   std::string second = root_.path("second.ini");
   ASSERT_EQ(Save(second), 0) << log.Text();
   EXPECT_EQ(TestSupport_ReadFile(second), written);
   // Load reads whatever file_ names, so it has to be pointed at the second file before the next
   // load.
   file_ = second;
   ASSERT_EQ(Vmdb_Unset(ctx_, kVal), 0);
   ASSERT_EQ(Load(), 0) << log.Text();
   // Dump leaves the element names out, so this compares values and their order but not the names
   // the two loads gave the elements.
   EXPECT_EQ(Dump(ctx_, kVal), tree);
}

TEST_F(VmCfgUserPrefsTest, MissingFileLoadsTheDefaults)
{
   // This file is never created before the load, which still has to succeed and fill in the
   // defaults.
   file_ = root_.path("none.ini");
   ASSERT_EQ(Load(), 0);
   // The "mks" rows repeat the defaults in the row tables of vmcfgUserPrefs.cpp, so a default
   // changed there has to be changed here too.
   const struct {
      const char *node;
      const char *value;
   } expected[] = {
      {"mks/grabOnKeyPress", "0"},        {"mks/grabOnMouseClick", "1"},
      {"mks/grabOnMouseEnter", "1"},      {"mks/ungrabOnMouseLeave", "1"},
      {"mks/hideCursorOnUngrab", "1"},    {"mks/keyFilter/ctrlAltDel", "host"},
      {"vmui/showTipsAtStartup", "1"},    {"vmui/defaultVMPath", "default"},
      {"vmui/statusRefreshMs", "3"},      {"vmui/targetProduct/version", "7"},
      {"vmui/recentHosts/size", "8"},     {"vmui/vmBehavior/maxRecentVms", "8"},
      {"vmui/view/toolbars/jexam", "0"},  {"vmui/newVmWizard/guestOS", "winXPPro"},
   };
   for (const auto &e : expected) {
      EXPECT_EQ(Text(std::string(kVal) + e.node), e.value) << e.node;
   }
   // The folder depends on the user who runs the test, so only two parts of the path are looked
   // for.
   std::string folder = Text(std::string(kVal) + "vmui/defaultVMPath/default");
   EXPECT_NE(folder.find("Documents"), std::string::npos) << folder;
   EXPECT_NE(folder.find("Virtual Machines"), std::string::npos) << folder;
   /* The file list belongs to another product: nothing of it is loaded. */
   EXPECT_EQ(
      Vmdb_Exists(ctx_, (std::string(kVal) + "vmui/vmBehavior/recentFiles/item/#0000/").c_str()),
      1);

   /* Saved, the default folder is the empty path; nothing else differs from a default. */
   ASSERT_EQ(Save(file_), 0);
   // The whole file is compared, so a setting that wrote out its default would show up as an extra
   // line.
   EXPECT_EQ(TestSupport_ReadFile(file_),
             ".encoding = \"windows-1252\"\r\npref.defaultVMPath = \"\"\r\n");
}

TEST_F(VmCfgUserPrefsTest, ListsFollowTheTree)
{
   // The three lists have different shapes. openedObj has a count and a present flag in each
   // group, recentHosts has flags but no count, and extraSettings has a count and plain key and
   // value pairs.
   ASSERT_TRUE(TestSupport_WriteFile(
      file_,
      ".encoding = \"UTF-8\"\r\n"
      "pref.console.openedObj.count = \"3\"\r\n"
      "pref.console.openedObj0.present = \"TRUE\"\r\npref.console.openedObj0.name = \"a\"\r\n"
      "pref.console.openedObj1.present = \"FALSE\"\r\npref.console.openedObj1.name = \"b\"\r\n"
      "pref.console.openedObj1.dest = \"old\"\r\n"
      "pref.console.openedObj2.present = \"TRUE\"\r\npref.console.openedObj2.name = \"c\"\r\n"
      "pref.recentHosts0.present = \"TRUE\"\r\npref.recentHosts0.host = \"h0\"\r\n"
      "pref.recentHosts1.present = \"TRUE\"\r\npref.recentHosts1.host = \"h1\"\r\n"
      "pref.extraSettings.count = \"2\"\r\n"
      "pref.extraSettings0.key = \"k0\"\r\npref.extraSettings0.value = \"v0\"\r\n"
      "pref.extraSettings1.key = \"k1\"\r\npref.extraSettings1.value = \"v1\"\r\n"
      "pref.defaultVMPath = \"/vms\"\r\n"));
   ASSERT_EQ(Load(), 0);
   // Loading does not close gaps: the third group stays #0002 although the second is marked as not
   // present.
   EXPECT_EQ(Text(std::string(kVal) + "vmui/console/openedObj/#0002/name"), "c");

   /* The typed list comes out renumbered without gaps; the stale groups go. */
   ASSERT_EQ(Save(file_), 0);
   // Entry "c" moves from group 2 to group 1 and the count drops from 3 to 2. The name "b" and the
   // "dest" of the old group 1 must not survive in the group that takes over its number.
   const std::string typed =
      ".encoding = \"UTF-8\"\r\n"
      "pref.console.openedObj.count = \"2\"\r\n"
      "pref.console.openedObj0.present = \"TRUE\"\r\npref.console.openedObj0.name = \"a\"\r\n"
      "pref.console.openedObj1.present = \"TRUE\"\r\npref.console.openedObj1.name = \"c\"\r\n";
   // Only the start of the file is compared here; the comparison after the next save covers all of
   // it.
   EXPECT_EQ(TestSupport_ReadFile(file_).substr(0, typed.size()), typed);

   /* A host taken out, one added; the key-value pairs reordered and one more. */
   std::string val = kVal;
   // The edits go into the live tree and not into the request, which reads them through its link
   // when it is saved.
   ASSERT_EQ(Vmdb_Unset(ctx_, (val + "vmui/recentHosts/item/#0000/").c_str()), 0);
   // Number 5 leaves a gap on purpose. This list is not renumbered: h1 stays in group 1 and the
   // new host is written as recentHosts5.
   Set(val + "vmui/recentHosts/item/#0005/present", "1");
   Set(val + "vmui/recentHosts/item/#0005/index", "5");
   Set(val + "vmui/recentHosts/item/#0005/host", "h5");
   // The first two pairs change places by having their values rewritten, and the third is new, so
   // the count has to rise from 2 to 3.
   Set(val + "vmui/extraSettings/#0000/key", "k1");
   Set(val + "vmui/extraSettings/#0000/value", "v1");
   Set(val + "vmui/extraSettings/#0001/key", "k0");
   Set(val + "vmui/extraSettings/#0001/value", "v0");
   Set(val + "vmui/extraSettings/#0002/key", "k2");
   Set(val + "vmui/extraSettings/#0002/value", "v2");
   ASSERT_EQ(Save(file_), 0);
   // Keys that were already in the file keep their place and take the new value there, while new
   // keys go to the end. That is why recentHosts5 and extraSettings2 follow defaultVMPath and do
   // not stand beside their own lists.
   EXPECT_EQ(TestSupport_ReadFile(file_),
             typed +
                "pref.recentHosts1.present = \"TRUE\"\r\npref.recentHosts1.host = \"h1\"\r\n"
                "pref.extraSettings.count = \"3\"\r\n"
                "pref.extraSettings0.key = \"k1\"\r\npref.extraSettings0.value = \"v1\"\r\n"
                "pref.extraSettings1.key = \"k0\"\r\npref.extraSettings1.value = \"v0\"\r\n"
                "pref.defaultVMPath = \"/vms\"\r\n"
                "pref.recentHosts5.present = \"TRUE\"\r\npref.recentHosts5.host = \"h5\"\r\n"
                "pref.extraSettings2.key = \"k2\"\r\npref.extraSettings2.value = \"v2\"\r\n");

   /* Loaded back, the tree holds exactly what was saved. */
   ASSERT_EQ(Vmdb_Unset(ctx_, kVal), 0);
   ASSERT_EQ(Load(), 0);
   // The host that was taken out has not come back, and h5 is still #0005, so the gap survives a
   // save and a load.
   EXPECT_EQ(Vmdb_Exists(ctx_, (val + "vmui/recentHosts/item/#0000/").c_str()), 1);
   EXPECT_EQ(Text(val + "vmui/recentHosts/item/#0005/host"), "h5");
   EXPECT_EQ(Text(val + "vmui/extraSettings/#0002/key"), "k2");
}

TEST_F(VmCfgUserPrefsTest, ShorterListsDropTheirLastGroups)
{
   // openVms has neither a count nor present flags, so the groups themselves are all that tells
   // its length, while extraSettings states its length in a count.
   ASSERT_TRUE(TestSupport_WriteFile(
      file_,
      ".encoding = \"UTF-8\"\r\n"
      "pref.openVms0.location = \"/a.qor\"\r\npref.openVms1.location = \"/b.qor\"\r\n"
      "pref.openVms2.location = \"/c.qor\"\r\n"
      "pref.extraSettings.count = \"3\"\r\n"
      "pref.extraSettings0.key = \"k0\"\r\npref.extraSettings1.key = \"k1\"\r\n"
      "pref.extraSettings2.key = \"k2\"\r\n"));
   ASSERT_EQ(Load(), 0);
   std::string val = kVal;
   EXPECT_EQ(Text(val + "vmui/openVms/#0002/location"), "/c.qor");

   /* The middle VM closed, the last two settings gone: what followed them goes too. */
   ASSERT_EQ(Vmdb_Unset(ctx_, (val + "vmui/openVms/#0001/").c_str()), 0);
   ASSERT_EQ(Vmdb_Unset(ctx_, (val + "vmui/extraSettings/#0001/").c_str()), 0);
   ASSERT_EQ(Vmdb_Unset(ctx_, (val + "vmui/extraSettings/#0002/").c_str()), 0);
   ASSERT_EQ(Save(file_), 0);
   // Removing the middle of three moves "/c.qor" from group 2 to group 1, so the old group 2 has
   // to go or the VM would be listed twice. For extraSettings the count drops from 3 to 1 and
   // groups 1 and 2 go.
   std::string saved = TestSupport_ReadFile(file_);
   for (const char *kept :
        {"pref.openVms0.location = \"/a.qor\"", "pref.openVms1.location = \"/c.qor\"",
         "pref.extraSettings.count = \"1\"", "pref.extraSettings0.key = \"k0\""}) {
      EXPECT_NE(saved.find(kept), std::string::npos) << kept << " in\n" << saved;
   }
   // Each text ends with the dot after the group number, so it matches any key of that group, not
   // just the one the file started with.
   for (const char *gone : {"pref.openVms2.", "pref.extraSettings1.", "pref.extraSettings2."}) {
      EXPECT_EQ(saved.find(gone), std::string::npos) << gone << " in\n" << saved;
   }
}

TEST_F(VmCfgUserPrefsTest, RulesOfSingleSettings)
{
   /* A detected product is version 7 whatever the file says; the update switch of old files. */
   ASSERT_TRUE(TestSupport_WriteFile(
      file_, "pref.targetProduct.version = \"3\"\r\npref.updateCheck.enabled = \"FALSE\"\r\n"
             "pref.vmBehavior.recentFiles.size = \"2\"\r\n"
             "pref.vmBehavior.recentFiles0.filename = \"/a.qor\"\r\n"));
   // The update switch has only an "enabled" key in this file, and FALSE there is loaded as the
   // choice "none".
   ASSERT_EQ(Load(), 0);
   EXPECT_EQ(Text(std::string(kVal) + "vmui/targetProduct/version"), "7");
   EXPECT_EQ(Text(std::string(kVal) + "vmui/updateCheck"), "none");

   /* The file list is the business of the product whose capability mask is 8. */
   uint32_t product = ProductState_GetProduct();
   // Passes the current product and build number back in, so that the last argument, the
   // capability mask, is what this call is meant to change.
   ProductState_Set(product, nullptr, nullptr, ProductState_GetBuildNumber(), 8);
   ASSERT_EQ(Load(), 0);
   // The stated size is 2 but the file has only group 0, so the filename of the second entry reads
   // as empty text.
   EXPECT_EQ(Text(std::string(kVal) + "vmui/vmBehavior/recentFiles/item/#0000/filename"), "/a.qor");
   EXPECT_EQ(Text(std::string(kVal) + "vmui/vmBehavior/recentFiles/item/#0001/filename"), "");
   // The file has no key for this setting, and MissingFileLoadsTheDefaults expects "1" for it. Its
   // default thus depends on the capability mask too.
   EXPECT_EQ(Text(std::string(kVal) + "vmui/showTipsAtStartup"), "0");
   // The product state lives outside the fixture, so a mask of 8 would carry over into later tests
   // of the same process, where the file list is expected to stay unloaded.
   ProductState_Set(product, nullptr, nullptr, ProductState_GetBuildNumber(), 1);
}

TEST_F(VmCfgUserPrefsTest, UserConfigLoadsUnderThePreferences)
{
   // Both paths are allocated for the caller, who frees them at the end. LoadConfigKind takes no
   // file name, so the files have to be written to exactly these places.
   char *prefs = VmdbVmCfgUtil_DefaultConfigPath(VMCFG_FILE_USER_PREFS);
   char *config = VmdbVmCfgUtil_DefaultConfigPath(VMCFG_FILE_USER_CONFIG);
   ASSERT_NE(prefs, nullptr);
   ASSERT_NE(config, nullptr);
   std::string dir(config);
   // Cuts the file name off at the last slash and creates the folders above it; the quotes keep a
   // path with spaces in one piece. Only the configuration's folder is made here.
   ASSERT_EQ(system(("mkdir -p '" + dir.substr(0, dir.rfind('/')) + "'").c_str()), 0);
   // helpUrl stands in both files, to show which one wins, and proxyHost only in this one, to show
   // what becomes of a value the preferences do not have.
   ASSERT_TRUE(TestSupport_WriteFile(config, "pref.helpUrl = \"from-config\"\r\n"
                                              "pref.proxyHost = \"proxy\"\r\n"));
   ASSERT_TRUE(TestSupport_WriteFile(prefs, "pref.helpUrl = \"from-prefs\"\r\n"));
   // Only the user configuration is asked for, but the load brings in the preferences as well and
   // puts them on top, so helpUrl ends as "from-prefs".
   ASSERT_EQ(VmdbVmCfgUtil_LoadConfigKind(ctx_, kVal, nullptr, nullptr, VMCFG_FILE_USER_CONFIG,
                                          nullptr),
             0);
   EXPECT_EQ(Text(std::string(kVal) + "vmui/helpUrl"), "from-prefs");
   /* The preferences' own load puts its defaults over what only the configuration set. */
   EXPECT_EQ(Text(std::string(kVal) + "vmui/proxyHost"), "");
   free(prefs);
   free(config);
}

}  // namespace
