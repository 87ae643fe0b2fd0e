/*
 * prefMgr_test.cpp --
 *
 *    The user's preferences file byte for byte (the first run, a file
 *    holding only its root, a changed version), its vocabulary as a table
 *    (key bindings, toolbar, credentials), an unreadable file kept aside,
 *    and saves that fail or are never asked for.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>

#include <cstdlib>
#include <string>

#include "halden/haldenResource.h"
#include "halden/haldenTestSupport.h"
#include "halden/prefMgr.h"
#include "platform/platShellFolder.h"

namespace {

// Drives CPrefMgr against a real file in the application-data folder and compares the result with
// fixture files, byte for byte where the whole file matters. The fixture class finds the path
// before each test; a test then places a file or leaves none, loads a manager, and checks the
// table, the document and the disk separately. That separation matters because a change can be in
// one of the three and not yet in the others.
std::string
Fixture(const std::string &name)
{
   return TestSupport_ReadFile(std::string(HALDEN_FIXTURES) + "/" + name);
}

// Gives each test the path LoadPrefs will work out for itself, so both sides must build it from
// the same folder and file names.
class PrefMgrTest : public HaldenTest {
protected:
   void SetUp() override
   {
      HaldenTest::SetUp();
      OpenLog();
      // The default monitor path is derived from this one, so it must be set before any load.
      // FirstRunWritesTheDefaults expects the program's name replaced by "Remote
      // Debugger\x86\msvsmon.exe".
      SetIDEPath(u"C:\\IDE\\devenv.exe");
      char *appData = nullptr;
      ASSERT_EQ(PlatShellFolder_GetPath(CSIDL_APPDATA | CSIDL_FLAG_CREATE, &appData), 0u);
      folder_ = std::string(appData) + "/Pelqar";
      free(appData);
      path_ = folder_ + "/halden-prefs.xml";
   }
   /* The preferences file with a fixture's content. */
   void Prefs(const std::string &fixture)
   {
      // The result is not tested, because the folder may already exist; a real failure shows in
      // the write that follows.
      mkdir(folder_.c_str(), 0755);
      ASSERT_TRUE(TestSupport_WriteFile(path_, Fixture(fixture)));
   }
   // Reads the disk anew at each call, so it shows what the last save wrote and not what the
   // manager holds.
   std::string File() { return TestSupport_ReadFile(path_); }

   std::string folder_;
   std::string path_;
};

TEST_F(PrefMgrTest, FirstRunWritesTheDefaults)
{
   CPrefMgr mgr;
   ASSERT_EQ(mgr.LoadPrefs(), S_OK);
   EXPECT_EQ(File(), Fixture("prefs-default.xml"));
   // Quoted because the path may hold spaces. An exit code of 0 means xmllint parsed the file as
   // well-formed.
   std::string check = "xmllint --noout '" + path_ + "' 2>/dev/null";
   EXPECT_EQ(system(check.c_str()), 0);
   EXPECT_EQ(mgr.GetPref(PREF_MONITOR), u"C:\\IDE\\Remote Debugger\\x86\\msvsmon.exe");
   EXPECT_EQ(mgr.GetPref(PREF_MONITORNAME), u"Dervask");
   EXPECT_EQ(mgr.GetPref(PREF_GUESTOS_CHECK), u"no");
}

// Elements added by a load differ from first-run defaults: the monitor path is empty here, while a
// first run derives it from the IDE's path. SavePrefs can succeed afterwards because the load put
// the missing elements into the document.
TEST_F(PrefMgrTest, RootOnlyFileGainsItsElements)
{
   Prefs("prefs-root.xml");
   CPrefMgr mgr;
   ASSERT_EQ(mgr.LoadPrefs(), S_OK);
   EXPECT_EQ(File(), Fixture("prefs-root.xml"));   /* repaired in memory only */
   EXPECT_EQ(mgr.GetPref(PREF_VMHISTORY), u"");
   EXPECT_EQ(mgr.GetPref(PREF_MONITOR), u"");
   EXPECT_EQ(mgr.GetPref(PREF_MONITORNAME), u"Dervask");
   EXPECT_EQ(mgr.GetPref(PREF_VERSION), LoadResourceString(IDS_VERSION));
   ASSERT_EQ(mgr.SavePrefs(), S_OK);
   EXPECT_EQ(File(), Fixture("prefs-root-saved.xml"));
}

TEST_F(PrefMgrTest, StoredFileRead)
{
   Prefs("prefs-full.xml");
   CPrefMgr mgr;
   // Only log text after this length is searched, so a header logged earlier cannot satisfy the
   // check.
   size_t mark = LogText().size();
   ASSERT_EQ(mgr.LoadPrefs(), S_OK);
   /* A changed version is logged; only "Version" changes. */
   EXPECT_NE(LogText().find(HaldenUtf8(LoadResourceString(IDS_LOG_HEADER)), mark), std::string::npos);
   EXPECT_EQ(mgr.GetPref(PREF_VMHISTORY), u"/vms/a.qor;/vms/b.qor");
   EXPECT_EQ(mgr.GetPref(PREF_MONITOR), u"/opt/mon");
   EXPECT_EQ(mgr.GetPref(PREF_GUESTOS_CHECK), u"YES");   /* found in lower case */
   ASSERT_EQ(mgr.SavePrefs(), S_OK);
   std::string expected = Fixture("prefs-full.xml");
   // Both version texts are 19 characters long; everything else must come back unchanged.
   expected.replace(expected.find("Pelqar Debugger 0.9"), 19, "Pelqar Debugger 1.0");
   EXPECT_EQ(File(), expected);

   ShortcutMap shortcuts;
   mgr.GetShortcuts(shortcuts);
   // Two bindings of one command share a key and keep their file order; an empty binding still
   // counts as an entry.
   EXPECT_EQ(shortcuts, (ShortcutMap{{u"Dervasker.Connect.StartDebug", {u"Global::Ctrl+F5", u"Global::Alt+F5"}},
                                     {u"Dervasker.Connect.Replay", {u""}}}));
   // Start values that differ from the expected ones, so a value GetToolbar failed to write would
   // show.
   int16_t visible = 7;
   int32_t v[6] = {9, 9, 9, 9, 9, 9};
   ASSERT_EQ(mgr.GetToolbar(&visible, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), S_OK);
   EXPECT_EQ(visible, 0);   /* "TRUE" is not "true" */
   EXPECT_EQ(std::vector<int32_t>(v, v + 6), (std::vector<int32_t>{4, 2, -10, 30, 200, 24}));
   std::u16string data;
   ASSERT_EQ(mgr.GetUserData(u"56 4D AA", data), S_OK);
   EXPECT_EQ(data, u"QUJD");
}

TEST_F(PrefMgrTest, Vocabulary)
{
   CPrefMgr mgr;
   ASSERT_EQ(mgr.LoadPrefs(), S_OK);
   ASSERT_EQ(mgr.AddShortcut(u"A", u"Global::F1"), S_OK);
   ASSERT_EQ(mgr.AddShortcut(u"B", u""), S_OK);
   // As an int32_t the position is -2. It is written as its unsigned 32-bit form, 2^32 - 2 =
   // 4294967294, which the check on the file below expects.
   ASSERT_EQ(mgr.SetToolbar(0xFFFFFFFE, 1, 2, 3, 4, 5), S_OK);
   // -1 is VARIANT_TRUE, stored as the word "true".
   ASSERT_EQ(mgr.SetToolbarVisible(-1), S_OK);
   ASSERT_EQ(mgr.SaveUserData(true, u"uuid-1", u"first"), S_OK);
   // Identifiers match without regard to case, and the entry keeps the spelling it was first
   // stored with: the file shows "uuid-1" with "second".
   ASSERT_EQ(mgr.SaveUserData(true, u"UUID-1", u"second"), S_OK);   /* replaces */
   ASSERT_EQ(mgr.SaveUserData(false, u"uuid-2", u""), S_OK);        /* never stored: adds nothing */
   // An empty identifier is refused for storing and for removing alike.
   for (bool save : {true, false}) {
      EXPECT_EQ(mgr.SaveUserData(save, u"", u"x"), E_FAIL);
   }
   std::u16string data;
   EXPECT_EQ(mgr.GetUserData(u"", data), E_FAIL);
   EXPECT_EQ(mgr.GetUserData(u"uuid-2", data), E_FAIL);
   // AddShortcut and SetToolbar changed only the document; their results are in the file because
   // the SaveUserData calls after them saved all of it.
   std::string file = File();
   EXPECT_NE(file.find("<Shortcuts val=\"\"><Shortcut id=\"A\" keys=\"Global::F1\"/><Shortcut id=\"B\" keys=\"\"/></Shortcuts>"),
             std::string::npos) << file;
   EXPECT_NE(file.find("<Toolbar val=\"\" pos=\"4294967294\" rowIndex=\"1\" left=\"2\" top=\"3\" width=\"4\" height=\"5\" visible=\"true\"/>"),
             std::string::npos) << file;
   EXPECT_NE(file.find("<UserCredentials><UserData uuid=\"uuid-1\" encrypted_usr_pwd=\"second\"/></UserCredentials>"),
             std::string::npos) << file;
   // Removing the last machine leaves its parent element in place, empty.
   ASSERT_EQ(mgr.SaveUserData(false, u"Uuid-1", u""), S_OK);
   EXPECT_NE(File().find("<UserCredentials/>"), std::string::npos);

   /* A "Shortcut" without "keys" empties the table; a "Toolbar" without "height" changes nothing. */
   const struct {
      const char *from;
      const char *to;
   } broken[] = {
      {"keys=\"\"/>", "/>"},
      {" height=\"24\"", ""},
   };
   // Each round damages one part of a good file and checks that the other part is still read. Only
   // the first match of the text is replaced.
   for (const auto &b : broken) {
      std::string text = Fixture("prefs-full.xml");
      text.replace(text.find(b.from), strlen(b.from), b.to);
      mkdir(folder_.c_str(), 0755);
      ASSERT_TRUE(TestSupport_WriteFile(path_, text));
      CPrefMgr other;
      ASSERT_EQ(other.LoadPrefs(), S_OK);
      ShortcutMap shortcuts;
      other.GetShortcuts(shortcuts);
      int16_t visible = 7;
      int32_t v[6] = {9, 9, 9, 9, 9, 9};
      HRESULT hr = other.GetToolbar(&visible, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
      // An empty replacement marks the toolbar round, the other one the shortcut round.
      if (std::string(b.to).empty()) {
         // Counts commands, not bindings: the full fixture has three bindings under two commands.
         EXPECT_EQ(shortcuts.size(), 2u);
         EXPECT_EQ(hr, E_FAIL);
         EXPECT_EQ(visible, 7);
         EXPECT_EQ(std::vector<int32_t>(v, v + 6), std::vector<int32_t>(6, 9));
      } else {
         EXPECT_TRUE(shortcuts.empty());
         EXPECT_EQ(hr, S_OK);
      }
   }
}

// The unclosed elements make the load fail while the file exists, which is the one path that moves
// it aside. The older copy is there to prove that the move replaces it.
TEST_F(PrefMgrTest, UnreadableFileKeptAside)
{
   mkdir(folder_.c_str(), 0755);
   ASSERT_TRUE(TestSupport_WriteFile(path_ + ".bak", "older copy"));
   ASSERT_TRUE(TestSupport_WriteFile(path_, "<Preferences><Shortcuts>"));
   CPrefMgr mgr;
   ASSERT_EQ(mgr.LoadPrefs(), S_OK);
   EXPECT_EQ(TestSupport_ReadFile(path_ + ".bak"), "<Preferences><Shortcuts>");
   EXPECT_EQ(File(), Fixture("prefs-default.xml"));
}

TEST_F(PrefMgrTest, SavesNotMadeOrFailed)
{
   Prefs("prefs-full.xml");
   {
      // The manager goes out of scope without SavePrefs, so this also shows that its destructor
      // writes nothing.
      CPrefMgr mgr;
      ASSERT_EQ(mgr.LoadPrefs(), S_OK);
      mgr.SetPref(PREF_MONITOR, u"/changed");
      EXPECT_EQ(mgr.GetPref(77), u"");
   }
   EXPECT_EQ(File(), Fixture("prefs-full.xml"));

   /* "Version" deleted by hand from the document: the save stops there, the file stays. */
   CPrefMgr mgr;
   ASSERT_EQ(mgr.LoadPrefs(), S_OK);
   CPrefFileHandler &handler = mgr.FileHandlerForTest();
   XmlNode *node = nullptr;
   ASSERT_EQ(handler.FindPrefNode(VERSION_NODE_TAG, &node), S_OK);
   // Removes the element behind the manager's back; the table still holds a version, but
   // SetPrefNode no longer finds where to put it.
   ASSERT_EQ(handler.DeleteChildNode(node->parent, node), S_OK);
   mgr.SetPref(PREF_MONITOR, u"/new");
   mgr.SetPref(PREF_GUESTOS_CHECK, u"yes");
   size_t mark = LogText().size();
   // SavePrefs copies the monitor, then the version, then the guest check, so the failure falls
   // between the two values changed above.
   EXPECT_EQ(mgr.SavePrefs(), E_FAIL);
   EXPECT_NE(LogText().find("ERROR: m_prefFileHandler.SetPrefNode(", mark), std::string::npos);
   std::u16string value;
   ASSERT_EQ(handler.GetPrefNode(MONITOR_NODE_TAG, value), S_OK);
   EXPECT_EQ(value, u"/new");   /* before "Version": updated in the document */
   ASSERT_EQ(handler.GetPrefNode(PREF_GUESTOS_TAG, value), S_OK);
   EXPECT_EQ(value, u"YES");    /* after it: not */
   EXPECT_EQ(File(), Fixture("prefs-full.xml"));
}

}  // namespace
