/*
 * vmcfgTranslate_test.cpp --
 *
 *    The translators, choice maps, device finder, raw-entry mirror and
 *    drivers over a database that carries a virtual machine's declared
 *    "qor" tree, and a fixture configuration file carried through the
 *    tree and written back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "dict/dictionaryUtil.h"
#include "testsupport/logCapture.h"
#include "testsupport/tempRoot.h"
#include "vmcfg/vmcfgInt.h"
#include "vmcfg/vmcfgTestDb.h"
#include "vmcfg/vmcfgTranslate.h"

namespace {

// Runs the translators between a key/value dictionary and a tree of nodes, first one call at a
// time and then through the drivers that carry a whole configuration. Each test starts with its
// own database, an empty dictionary and an operations table bound to that dictionary, with the
// current path set to the published configuration, so node names are mostly relative. A test sets
// one side, translates, and compares the returned status, the other side and the changed flag.
// Tear-down checks that the current path is the one the test expects, so a test that moves the
// path must record the move.
const char kCfg[] = "/vm/#1/qor/cfgState/val/";
// The raw-entry tests move the context here, because the element names they use, such as
// "all/#0/key", are relative to the current path.
const char kRaw[] = "/vm/#1/qor/rawCfgState/val/";

// GoogleTest builds a new fixture object for each test, so no database, dictionary or path carries
// over from one test to the next.
class VmCfgTranslateTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      VmCfgTest_AllocQorDb(&db_, &ctx_);
      // A fatal assertion inside a helper returns only from that helper, so the fixture has to ask
      // for it here and stop before it uses the context.
      ASSERT_FALSE(HasFatalFailure());
      ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, kCfg), 0);
      dict_ = Dictionary_Create();
      // The table is bound to dict_, so this must follow Dictionary_Create.
      VmdbVmCfgUtil_InitDictOps(&ops_, dict_);
   }
   void TearDown() override
   {
      char path[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_GetCurrentPath(ctx_, path), 0);
      EXPECT_STREQ(path, current_.c_str());   /* every call gives the path back */
      Dictionary_Destroy(dict_);
      Vmdb_FreeCtx(ctx_);
      Vmdb_ReleaseDb(db_);
   }

   // Reads a node as text. A negative status gives "<error>" and a success without text gives
   // "<null>", so a failed comparison shows which of the two happened. The pointer starts as null,
   // which keeps the free valid when nothing was allocated.
   std::string Node(const char *path)
   {
      char *v = nullptr;
      VmdbError err = Vmdb_GetAlloc(ctx_, nullptr, path, &v);
      std::string out = err < 0 ? "<error>" : v != nullptr ? v : "<null>";
      free(v);
      return out;
   }
   // Gives "<absent>" for a missing key, which keeps it apart from a key that holds the empty
   // string; StringWriteTellsEmptyFromNeverSet depends on that difference.
   std::string Key(const char *key)
   {
      const char *v = Dictionary_GetAsString(dict_, key);
      return v != nullptr ? v : "<absent>";
   }

   VmdbDb *db_ = nullptr;
   VmdbCtx *ctx_ = nullptr;
   Dictionary *dict_ = nullptr;
   VmCfgDictOps ops_;
   // The path TearDown compares with; a test that calls Vmdb_SetCurrentPath must assign the same
   // path here.
   std::string current_ = kCfg;
};

TEST_F(VmCfgTranslateTest, IntAndBoolStoreTheDefaultExplicitly)
{
   // The result has three states: 1 for a node without a value of its own, 0 for one that has a
   // value, and negative for an error. It must not be used as a plain boolean.
   EXPECT_EQ(Vmdb_IsUnset(ctx_, "cleanPowerOff"), 1);
   EXPECT_EQ(VmCfg_SetTreeBool(ctx_, "cleanPowerOff", true), 0);   /* the schema default */
   EXPECT_EQ(Vmdb_IsUnset(ctx_, "cleanPowerOff"), 0);
   EXPECT_EQ(VmCfg_SetTreeInt(ctx_, "autostartDelay", -1), 0);
   EXPECT_EQ(Vmdb_IsUnset(ctx_, "autostartDelay"), 0);
   EXPECT_EQ(VmCfg_SetTreeString(ctx_, "name", nullptr), 0);        /* "" equals no value */
   EXPECT_EQ(Vmdb_IsUnset(ctx_, "name"), 1);
   // The empty component between the slashes makes the path invalid, which gives the negative
   // result and not "unset".
   EXPECT_LT(Vmdb_IsUnset(ctx_, "a//b"), 0);
}

TEST_F(VmCfgTranslateTest, StringRefusedByTheNodeFallsBackToTheDefault)
{
   // The value comes first and the key is a printf format with its arguments, so this stores
   // updates = "many".
   Dictionary_SetF(dict_, "many", "%s", "updates");
   LogCapture log;
   // The node refuses "many", so the default "5" is stored and the call still succeeds; the log
   // has to name the key.
   EXPECT_EQ(VmCfg_KeyToNodeString(ctx_, "configUpdateNo", &ops_, "updates", "5"), 0);
   EXPECT_EQ(Node("configUpdateNo"), "5");
   EXPECT_NE(log.Text().find("updates"), std::string::npos);
   // With the same unusable text but a null default there is nothing to fall back to, so the
   // node's type error reaches the caller.
   EXPECT_EQ(VmCfg_KeyToNodeString(ctx_, "generationNo", &ops_, "updates", nullptr),
             VMDB_E_TYPE_MISMATCH);
}

// Each pair holds the dictionary's spelling first and the tree's text second, and a null pair ends
// the map. "softpoweron" is left out although the node accepts it, which gives the tests a stored
// value that no row covers.
const VmCfgChoiceMap kAutostart[] = {
   {"none", "none"},
   {"powerOn", "poweron"},
   {nullptr, nullptr},
};

TEST_F(VmCfgTranslateTest, ChoiceReadMapsIgnoringCase)
{
   const struct {
      const char *value;   /* nullptr: key absent */
      const char *expected;
   } cases[] = {
      {"POWERON", "poweron"},
      {"none", "none"},
      {"bogus", "none"},   /* reported and replaced by the default */
      {nullptr, "none"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.value != nullptr ? c.value : "<absent>");
      // Each round starts from a value that is in no row, so an expected "none" can only have been
      // written by the call under test.
      ASSERT_EQ(Vmdb_Set(ctx_, "autostart", "softpoweron"), 0);
      // Without this the text of the round before would still be there when the null case runs.
      Dictionary_UnsetF(dict_, "%s", "autostart");
      if (c.value != nullptr) {
         Dictionary_SetF(dict_, c.value, "%s", "autostart");
      }
      // For "POWERON" the row {"powerOn", "poweron"} matches in spite of the case, and the node
      // receives the row's second text.
      EXPECT_EQ(VmCfg_KeyToNodeChoice(ctx_, "autostart", &ops_, "autostart", "none", kAutostart),
                0);
      EXPECT_EQ(Node("autostart"), c.expected);
   }
   /* A fallback pair without a VMDB text leaves the node alone. */
   const VmCfgChoiceMap keep[] = {{"none", "none"}, {nullptr, nullptr}};
   // "strange" matches no row and the default is null. The "none" expected afterwards is what the
   // last round of the loop left in the node.
   Dictionary_SetF(dict_, "strange", "%s", "autostart");
   EXPECT_EQ(VmCfg_KeyToNodeChoice(ctx_, "autostart", &ops_, "autostart", nullptr, keep), 0);
   EXPECT_EQ(Node("autostart"), "none");
}

TEST_F(VmCfgTranslateTest, ChoiceWriteNeedsAValueInTheMap)
{
   uint8_t changed = 0;
   ASSERT_EQ(Vmdb_Set(ctx_, "autostart", "poweron"), 0);
   EXPECT_EQ(VmCfg_NodeToKeyChoice(ctx_, "autostart", &ops_, "autostart", "none", kAutostart,
                                   &changed), 0);
   EXPECT_EQ(Key("autostart"), "powerOn");
   EXPECT_EQ(changed, 1);

   // The node accepts this text but the map has no row for it. The default "none" does not stand
   // in when writing: the call reports VMDB_E_NOT_FOUND.
   ASSERT_EQ(Vmdb_Set(ctx_, "autostart", "softpoweron"), 0);
   EXPECT_EQ(VmCfg_NodeToKeyChoice(ctx_, "autostart", &ops_, "autostart", "none", kAutostart,
                                   &changed), VMDB_E_NOT_FOUND);
   const VmCfgChoiceMap names[] = {{"x", "x"}, {nullptr, nullptr}};
   // Here guestOS was never set and the default is null, which gives a different status from a
   // value that is set but missing from the map.
   EXPECT_EQ(VmCfg_NodeToKeyChoice(ctx_, "guestOS", &ops_, "guestOS", nullptr, names, &changed),
             VMDB_E_FAIL);
}

TEST_F(VmCfgTranslateTest, AChoiceRowLeavesOutAChoiceThatNeitherFileNorTreeHolds)
{
   // The members are the kind, the dictionary key, the node, the default text, the default number,
   // the choice map and the flags.
   const VmCfgRow row = {VMCFG_ROW_CHOICE, "autostart", "autostart", "none", 0, kAutostart, 0};
   uint8_t changed = 0;
   const VmCfgWriteArgs args = {ctx_, &ops_, 0, 0, &changed, nullptr};
   ASSERT_EQ(Vmdb_IsUnset(ctx_, "autostart"), 1);
   // The row has a default, "none", yet with the node unset and the key missing it is passed over
   // with success, so the dictionary gains no entry.
   EXPECT_EQ(VmCfgRowsToDict(&args, "", "", &row, 1), 0);
   EXPECT_EQ(Key("autostart"), "<absent>");
   EXPECT_EQ(changed, 0);

   ASSERT_EQ(Vmdb_Set(ctx_, "autostart", "poweron"), 0);
   EXPECT_EQ(VmCfgRowsToDict(&args, "", "", &row, 1), 0);
   EXPECT_EQ(Key("autostart"), "powerOn");
   EXPECT_EQ(changed, 1);
}

TEST_F(VmCfgTranslateTest, StringWriteTellsEmptyFromNeverSet)
{
   uint8_t changed = 0;
   // A node that was never set creates no key and leaves the flag alone, unlike the explicitly
   // stored empty string below.
   EXPECT_EQ(VmCfg_NodeToKeyString(ctx_, "guestOS", &ops_, "guestOS", nullptr, &changed), 0);
   EXPECT_EQ(Key("guestOS"), "<absent>");
   EXPECT_EQ(changed, 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "annotation", ""), 0);
   EXPECT_EQ(VmCfg_NodeToKeyString(ctx_, "annotation", &ops_, "annotation", nullptr, &changed),
             0);
   EXPECT_EQ(Key("annotation"), "");
   EXPECT_FALSE(Dictionary_IsEntryDefault(dict_, "annotation"));
   EXPECT_EQ(changed, 1);

   /* Unchanged values write nothing. */
   changed = 0;
   // Three ways to be unchanged: the key already holds 4; "autostart.order64" is missing but its
   // default 4 equals the node; and the unset cleanPowerOff reads as its schema default, true,
   // which equals the default passed in.
   ASSERT_EQ(Vmdb_SetInt(ctx_, "autostartOrder", 4), 0);
   Dictionary_SetLongF(dict_, 4, "%s", "autostart.order");
   EXPECT_EQ(VmCfg_NodeToKeyLong(ctx_, "autostartOrder", &ops_, "autostart.order", 0, &changed),
             0);
   EXPECT_EQ(VmCfg_NodeToKeyInt64(ctx_, "autostartOrder", &ops_, "autostart.order64", 4,
                                  &changed), 0);
   EXPECT_EQ(VmCfg_NodeToKeyBool(ctx_, "cleanPowerOff", &ops_, "cleanShutdown", true, &changed),
             0);
   EXPECT_EQ(changed, 0);
}

TEST_F(VmCfgTranslateTest, FinderPrefersAPresentDeviceElseTheLastAbsent)
{
   const struct {
      const char *element;
      const char *cls;
      bool present;
      int ctlr, ix;
   } devices[] = {
      {"dev/#a", "ideDev", false, 0, 0},
      {"dev/#b", "ideDev", true, 0, 0},
      {"dev/#c", "ideDev", false, 1, 0},
      {"dev/#d", "ideDev", false, 1, 0},
      {"dev/#e", "scsiDev", false, 0, 0},
   };
   // The controller and slot numbers lie below a node named after the class, for example
   // "dev/#a/class/ideDev/ctlrIx", so the class is needed to find them.
   for (const auto &d : devices) {
      std::string e = d.element;
      ASSERT_EQ(Vmdb_SetBool(ctx_, (e + "/present").c_str(), d.present), 0);
      ASSERT_EQ(Vmdb_Set(ctx_, (e + "/class").c_str(), d.cls), 0);
      std::string cls = e + "/class/" + d.cls;
      ASSERT_EQ(Vmdb_SetInt(ctx_, (cls + "/ctlrIx").c_str(), d.ctlr), 0);
      ASSERT_EQ(Vmdb_SetInt(ctx_, (cls + "/ix").c_str(), d.ix), 0);
   }
   // The search takes its numbers by address, and a null pointer means that any number matches.
   const int32_t zero = 0, one = 1, two = 2;
   // Without numbers, #b wins although #c and #d come later, because it is present. For bus 1 and
   // slot 0 both #c and #d match and are absent, so the last one, #d, is returned. No match gives
   // the positive status 2, which is not an error.
   const struct {
      const char *cls;
      const int32_t *bus, *ix;
      VmdbError status;
      const char *found;
   } cases[] = {
      {"ideDev", nullptr, nullptr, 0, "dev/#b"},
      {"ideDev", &one, &zero, 0, "dev/#d"},
      {"ideDev", nullptr, &two, 2, nullptr},
      {"scsiDev", &zero, &zero, 0, "dev/#e"},
      {"floppy", nullptr, nullptr, 2, nullptr},
   };
   /* One device list, as the write chain keeps, answers every search as the tree does. */
   VmCfgDeviceList list(ctx_);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.cls);
      char path[VMDB_PATH_SIZE] = "";
      char listed[VMDB_PATH_SIZE] = "";
      EXPECT_EQ(VmdbVmCfgUtil_FindDevice(ctx_, c.cls, c.bus, c.ix, path), c.status);
      EXPECT_EQ(list.Find(c.cls, c.bus, c.ix, listed), c.status);
      if (c.found != nullptr) {
         std::string p = path;
         // A found path may end in a slash, which is removed for the comparison with the table.
         // The list's answer is compared with the untouched path, so both searches must agree on
         // the slash as well.
         if (!p.empty() && p.back() == '/') {
            p.pop_back();
         }
         EXPECT_EQ(p, c.found);
         EXPECT_STREQ(listed, path);
      }
   }
}

TEST_F(VmCfgTranslateTest, RawEntriesMirrorAndWriteOnlyExtraKeys)
{
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, kRaw), 0);
   current_ = kRaw;
   uint8_t changed = 0;
   EXPECT_EQ(VmCfg_RawEntriesToDict(ctx_, &ops_, &changed), 0);
   EXPECT_EQ(changed, 1);   /* raised even for an empty list */

   // An element with no counterpart in the dictionary; the mirror has to remove it. Vmdb_Exists
   // answers 1 for a node that is not there.
   ASSERT_EQ(Vmdb_Set(ctx_, "all/#old/key", "stale"), 0);
   Dictionary_SetF(dict_, "1", "%s", "a.b");
   Dictionary_SetF(dict_, "2", "%s", "userExtra.c");
   // The default precedes the key, so this reads the missing key "notInFile" with the default "x".
   // Such a read must not count as an entry: the two real ones fill #0 and #1, and #2 has to stay
   // missing.
   char *readDefault = ops_.getString(dict_, "x", "notInFile");
   free(readDefault);
   EXPECT_EQ(VmCfg_DictToRawEntries(&ops_, ctx_), 0);
   EXPECT_EQ(Vmdb_Exists(ctx_, "all/#old"), 1);
   EXPECT_EQ(Node("all/#0/key"), "a.b");
   EXPECT_EQ(Node("all/#0/value"), "1");
   EXPECT_EQ(Node("all/#1/key"), "userExtra.c");
   EXPECT_EQ(Vmdb_Exists(ctx_, "all/#2"), 1);

   // Of these three edits only the one to userExtra.c reaches the dictionary. The key a.b keeps
   // "1", and the element without a key is ignored without an error.
   ASSERT_EQ(Vmdb_Set(ctx_, "all/#0/value", "changed"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "all/#1/value", "new"), 0);
   ASSERT_EQ(Vmdb_Set(ctx_, "all/#9/value", "no key"), 0);
   changed = 0;
   EXPECT_EQ(VmCfg_RawEntriesToDict(ctx_, &ops_, &changed), 0);
   EXPECT_EQ(Key("a.b"), "1");
   EXPECT_EQ(Key("userExtra.c"), "new");
   EXPECT_EQ(changed, 1);
}

/* The raw mirror is read by peers: the entries that hold keys stay out of it. */
TEST_F(VmCfgTranslateTest, RawEntriesLeaveTheSecretsOut)
{
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, kRaw), 0);
   current_ = kRaw;
   // The rows mark the limits of the rule: case does not matter, a last component "key" or
   // "password" after a dot is secret, but a bare "password", "monkey" and "keyboard." are not.
   const struct {
      const char *key;
      bool mirrored;
   } entries[] = {
      {"displayName", true},
      {"dataFileKey", false},
      {"ancestorDataFileKeys", false},
      {"DATAFILEKEY", false},
      {"RemoteDisplay.vnc.key", false},
      {"ide0:0.Key", false},
      {"RemoteDisplay.vnc.password", false},
      {"password", true},
      {"RemoteDisplay.vnc.port", true},
      {"keyboard.typematicMinDelay", true},
      {"monkey", true},
   };
   for (const auto &e : entries) {
      // All entries get the same value, so only the key can decide whether an entry is mirrored.
      Dictionary_SetF(dict_, "secret-or-not", "%s", e.key);
   }
   EXPECT_EQ(VmCfg_DictToRawEntries(&ops_, ctx_), 0);
   std::set<std::string> mirrored;
   char element[VMDB_PATH_SIZE];
   // "all/#" starts the walk at the first element; after that each element found is passed back in
   // to get the next one.
   VmdbError err = Vmdb_GetNextSibling(ctx_, "all/#", element);
   while (err == VMDB_S_OK) {
      std::string e = element;
      if (e.back() != '/') {
         e += '/';
      }
      mirrored.insert(Node((e + "key").c_str()));
      err = Vmdb_GetNextSibling(ctx_, element, element);
   }
   for (const auto &e : entries) {
      SCOPED_TRACE(e.key);
      EXPECT_EQ(mirrored.count(e.key), e.mirrored ? 1u : 0u);
      EXPECT_EQ(VmCfg_IsSecretEntry(e.key), !e.mirrored);
   }
   // Five rows are marked as mirrored, so the count also rules out elements that match no row.
   EXPECT_EQ(mirrored.size(), 5u);
}

TEST_F(VmCfgTranslateTest, FixtureThroughTheTreeChangesOneLine)
{
   TempRoot root;
   std::string fixture = TestSupport_ReadFile(VMCFG_TESTDATA "/basic.qor");
   ASSERT_FALSE(fixture.empty());
   std::string file = root.path("basic.qor");
   // The unnamed stream is destroyed at the end of the statement, which closes the file before it
   // is loaded. Binary mode keeps the line ends as they are for the byte comparison at the end.
   std::ofstream(file, std::ios::binary) << fixture;
   ASSERT_TRUE(Dictionary_Load(dict_, file.c_str(), 0));

   /* A device element no step writes is left from an earlier configuration. */
   ASSERT_EQ(Vmdb_Set(ctx_, "dev/#stale/key", "ide1:0"), 0);
   ASSERT_EQ(VmdbVmCfgUtil_TranslateToTree(ctx_, file.c_str(), &ops_, 8, 7), 0);
   EXPECT_EQ(Vmdb_Exists(ctx_, "dev/#stale"), 1);
   EXPECT_EQ(Node("nvramFileExists"), "0");

   uint8_t changed = 0;
   // Writing back a tree that was just loaded must leave the flag at 0, which shows that the first
   // pass alters nothing by itself.
   ASSERT_EQ(VmdbVmCfgUtil_Translate(ctx_, &ops_, 8, 7, &changed), 0);
   EXPECT_EQ(changed, 0);   /* nothing changed in the tree */

   ASSERT_EQ(Vmdb_SetBool(ctx_, "nvramFileExists", true), 0);
   ASSERT_EQ(VmdbVmCfgUtil_Translate(ctx_, &ops_, 8, 7, &changed), 0);
   EXPECT_EQ(changed, 1);
   ASSERT_TRUE(Dictionary_Write(dict_, file.c_str()));

   std::string expected = fixture;
   const std::string before = "nvramFileExists = \"FALSE\"";
   size_t at = expected.find(before);
   // std::string::replace throws when the position is npos, so the line has to be found first.
   ASSERT_NE(at, std::string::npos);
   expected.replace(at, before.size(), "nvramFileExists = \"TRUE\"");
   EXPECT_EQ(TestSupport_ReadFile(file), expected);
}

/*
 * A request's tree shows the published values where it holds none of its
 * own (its "val" links to the published one): its translation writes
 * every setting from what the tree shows, those the request never named
 * included, so a published value the configuration no longer holds comes
 * back and a choice takes the spelling of its map.
 */
TEST_F(VmCfgTranslateTest, ARequestWritesEverySettingItsTreeShowsNamedOrNot)
{
   Dictionary_SetF(dict_, "published", "%s", "annotation");
   Dictionary_SetF(dict_, "GO", "%s", "roamingVM.exitBehavior");
   Dictionary_SetF(dict_, "TRUE", "%s", "isolation.tools.copy.disable");
   // Fills the published tree from the dictionary; "GO" is stored there as "go", the map's
   // spelling.
   ASSERT_EQ(VmdbVmCfgUtil_TranslateToTree(ctx_, "request.qor", &ops_, 8, 7), 0);
   EXPECT_EQ(Node("roamingVM/exitBehavior"), "go");
   /* The configuration moves on without a publication. */
   Dictionary_SetF(dict_, "later", "%s", "annotation");

   const char request[] = "/vm/#1/qor/cfgState/req/#1/val/";
   ASSERT_EQ(Vmdb_SetBool(ctx_, (std::string(request) + "guestIsolation/getMhzDisable").c_str(),
                          true),
             0);
   ASSERT_EQ(Vmdb_SetCurrentPath(ctx_, request), 0);
   current_ = request;
   // Unset means only that the request has no value of its own; reading the same node still shows
   // the published text through the link.
   EXPECT_EQ(Vmdb_IsUnset(ctx_, "annotation"), 1);
   EXPECT_EQ(Node("annotation"), "published");
   uint8_t changed = 0;
   ASSERT_EQ(VmdbVmCfgUtil_Translate(ctx_, &ops_, 8, 7, &changed), 0);
   EXPECT_EQ(changed, 1);

   const struct {
      const char *key;
      const char *text;   /* nullptr: the boolean is read */
      bool on;
   } expected[] = {
      {"isolation.tools.getMhz.disable", nullptr, true},   /* named by the request */
      {"annotation", "published", false},                  /* back from the tree */
      {"roamingVM.exitBehavior", "go", false},             /* the map's spelling */
      {"isolation.tools.copy.disable", nullptr, true},     /* the same value */
   };
   for (const auto &e : expected) {
      SCOPED_TRACE(e.key);
      if (e.text != nullptr) {
         EXPECT_EQ(Key(e.key), e.text);
      } else {
         // The default is false, so a missing entry could not pass for the expected true.
         EXPECT_EQ(ops_.getBool(dict_, false, e.key), e.on);
      }
   }
}

}  // namespace
