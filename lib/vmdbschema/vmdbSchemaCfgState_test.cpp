/*
 * vmdbSchemaCfgState_test.cpp --
 *
 *    The configuration state of a virtual machine (vmCfgState.decl) at
 *    the places it stands: one tree at every mount, only the flags
 *    differing; the size of each group; the nodes that carry flags of
 *    their own and the defaults that differ from the rule; and what the
 *    declared tree accepts and lets a peer do.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/logCapture.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbSchemaDecls.h"
#include "vmdbschema/testHelpers/secretNodes.h"
#include "vmdbschema/vmdbSchemaDump.h"

namespace {

// The final slash is part of the value because DumpRows cuts the mount off by its length:
// "/vm/#/qor/cfgState/val/vnc/port/" then yields "vnc/port", not "/vnc/port".
const char kLive[] = "/vm/#/qor/cfgState/val/";

/* Where the configuration state stands, with the flags its caller has in force there. */
const struct {
   const char *mount;
   // 1 is the read bit alone. 7 also serves as the mark of a mount below a command, for which the
   // first test checks the flags row by row.
   uint32_t flags;
} kMounts[] = {
   {kLive, 1},
   {"/vm/#/cmd/##/op/setCfgState/in/val/", 7},
   {"/host2/#/util/vm/cmd/##/op/readVMCfg/out/cfgVal/", 7},
   {"/host2/#/util/vm/cmd/##/op/createVMCfg/in/cfgVal/", 7},
   {"/host2/#/util/vm/cmd/##/op/createVM/in/cfgVal/", 7},
};

/* One dump line: the path below the dumped node, the flags, and the rest of the line. */
struct Row {
   // Relative to the dumped node and without the final "/", the form that SecretNodeOf and the
   // tables of the tests compare against.
   std::string path;
   uint32_t flags = 0;
   std::string type;
   // Keeps the space that stood before it on the dump line, so a default of 30 is held as a space
   // followed by "30" in quotes. The expected texts in the tests begin with that space for the
   // same reason.
   std::string rest;   /* default, values, link */
};

/* The rows of the dump of dumpPath after the calls, in the dump's order. */
std::vector<Row>
DumpRows(const std::vector<VmdbSchemaDumpCall> &calls, const std::string &dumpPath)
{
   // Starts as null so that a call that hands back no text can be told apart below.
   char *dump = nullptr;
   // Has to exist before the declaring calls run: the dump must succeed and also log nothing, and
   // the captured text is what shows why a call failed.
   LogCapture log;
   VmdbError err = VmdbSchema_DumpDeclared(calls.data(), calls.size(), dumpPath.c_str(), false,
                                           &dump);
   EXPECT_GE(err, 0) << log.Text();
   EXPECT_EQ(log.Text(), "");
   std::vector<Row> rows;
   // The expectations above have already marked the test as failed if the call did. An empty
   // result lets the caller go on to its own size or content checks without parsing a null
   // pointer.
   if (dump == nullptr) {
      return rows;
   }
   std::istringstream in(dump);
   // The stream holds its own copy of the text, so the buffer can go before the lines are read.
   free(dump);
   std::string line;
   while (std::getline(in, line)) {
      std::istringstream words(line);
      Row r;
      // The order is path, type, flags. A line with the path ".../val/opt/memTrimRate/", then
      // integer, 1 and "30", gives type "integer", flags 1 and, from the getline after it, the
      // default as the rest.
      words >> r.path >> r.type >> r.flags;
      std::getline(words, r.rest);
      // Checked before the cut, since erase removes a number of characters whatever they are; a
      // row from elsewhere would otherwise turn into a misleading short path.
      EXPECT_EQ(r.path.compare(0, dumpPath.size(), dumpPath), 0) << line;
      r.path.erase(0, dumpPath.size());
      // Needs at least one character after the prefix, which holds for nodes strictly below
      // dumpPath; pop_back on an empty string is undefined.
      r.path.pop_back();   /* the final "/" */
      rows.push_back(r);
   }
   return rows;
}

// Runs the one declaring function at mount and dumps from that same mount, so the resulting paths
// are relative to it and can be compared between mounts.
std::vector<Row>
DumpAt(const char *mount, uint32_t flags)
{
   return DumpRows({{mount, flags, "VmdbSchema_DeclareVmCfgState"}}, mount);
}

// Loses the dump's order, and of two rows with the same path keeps the later one. Tests that
// depend on order or on the number of rows use the vector instead.
std::map<std::string, Row>
ByPath(const std::vector<Row> &rows)
{
   std::map<std::string, Row> m;
   for (const Row &r : rows) {
      m[r.path] = r;
   }
   return m;
}

/* The rows without their flags, as one text. */
std::string
WithoutFlags(const std::vector<Row> &rows)
{
   std::string text;
   for (const Row &r : rows) {
      // No space is added between type and rest, as rest brings its own.
      text += r.path + " " + r.type + r.rest + "\n";
   }
   return text;
}

} // namespace

// Takes the live tree as the reference and compares the others with it as text, so a difference in
// path, type, default, values or order fails, while flags are checked apart.
TEST(VmdbSchemaCfgStateTest, EveryMountHoldsTheSameTreeWithTheFlagsOfItsCaller)
{
   TestLog_Path();
   std::vector<Row> live = DumpAt(kLive, 1);
   // Stops the test here if the size is off; otherwise two empty or equally cut dumps would
   // compare as equal further down.
   ASSERT_EQ(live.size(), 658u);   /* 654 nodes and the four remote display fields */
   for (const auto &m : kMounts) {
      SCOPED_TRACE(m.mount);
      std::vector<Row> rows = DumpAt(m.mount, m.flags);
      // The first turn dumps the live mount a second time, which also shows that repeated dumps
      // give the same result.
      EXPECT_EQ(WithoutFlags(rows), WithoutFlags(live));
      /* Below a command, where peers write everything, they read back no secret. */
      for (const Row &r : rows) {
         if (m.flags == 7) {
            // 6 is 7 without the read bit, 7 - 1. So below a command "vnc/key" must show 6 and its
            // neighbour "vnc/port" 7. The live mount, with flags 1, is left to the flags test.
            EXPECT_EQ(r.flags, SecretNodeOf(r.path) != nullptr ? 6u : 7u) << r.path;
         }
      }
   }

   /* Each request of the live state carries a copy of it that peers may write. */
   std::vector<Row> copy =
      DumpRows({{kLive, 1, "VmdbSchema_DeclareVmCfgState"},
                {"/vm/#/qor/cfgState/", 1, "VmdbSchema_DeclareStateRequests"}},
               "/vm/#/qor/cfgState/req/#/val/");
   // Built from the live rows with the word link added at the end, so a node that is absent from
   // the request's copy, or present but not linked, shows up as a text difference. The loop works
   // on copies and leaves live as it was.
   std::string expected;
   for (Row r : live) {
      r.rest += " link";
      expected += r.path + " " + r.type + r.rest + "\n";
   }
   EXPECT_EQ(WithoutFlags(copy), expected);
   for (const Row &r : copy) {
      EXPECT_EQ(r.flags, 7u) << r.path;
   }
}

// Sorts the rows by the first part of their path and counts them, so a node added to or dropped
// from a group points to that group by name.
TEST(VmdbSchemaCfgStateTest, GroupsHaveTheirSizes)
{
   TestLog_Path();
   const std::map<std::string, size_t> sizes = {
      {"config", 2},         {"uuid", 4},           {"tirsa", 2},          {"wwn", 5},
      {"bios", 7},           {"roamingVM", 12},     {"sched", 13},         {"cpuid", 41},
      {"guestIsolation", 134}, {"opt", 28},         {"priority", 3},       {"toolScripts", 5},
      {"toolPolicies", 2},   {"toolsMarlit", 2},    {"powerType", 5},      {"undopoint", 4},
      {"managedUpdate", 16}, {"sharedFolder", 14},  {"printers", 4},       {"vnc", 5},
      {"dev", 216},          {"policy", 7},         {"applianceView", 12}, {"vur", 2},
      {"replay", 3},         {"ft", 3},             {"plenar", 8},         {"hgfsUsability", 7},
      {"notificationArea", 7}, {"readme", 3},       {"vassert", 3},        {"stream", 3},
      {"snapshot", 16},      {"xpMode", 2},
   };
   std::map<std::string, size_t> counted;
   for (const Row &r : DumpAt(kLive, 1)) {
      // Without a "/" in the path, find returns npos and substr gives the whole path, so a
      // top-level node counts under its own name. "vnc/key" and "vnc/port" both count under "vnc".
      counted[r.path.substr(0, r.path.find('/'))]++;
   }
   size_t leaves = 0;
   for (const auto &[group, n] : counted) {
      auto it = sizes.find(group);
      if (it == sizes.end()) {
         // A name that is not in the table must be a single row; a new top-level node with
         // children fails here until it gets an entry above.
         EXPECT_EQ(n, 1u) << group;
         leaves++;
      } else {
         EXPECT_EQ(n, it->second) << group;
      }
   }
   EXPECT_EQ(leaves, 58u);
   // The loop walks the names that were found, so it can't notice a listed group that is absent.
   // This total does: 34 groups in the table and 58 single nodes make 92. The group sizes add up
   // to 600, and with the 58 that gives the 658 rows of the first test.
   EXPECT_EQ(counted.size(), 92u);
}

// Checks the exceptions of the live state one by one, and for flags also that nothing else is an
// exception: a row outside the lists must have exactly 1.
TEST(VmdbSchemaCfgStateTest, FlagsAndDefaultsThatDifferFromTheRule)
{
   TestLog_Path();
   std::vector<Row> live = DumpAt(kLive, 1);
   std::map<std::string, Row> byPath = ByPath(live);

   /* Every node of the live state is published (1), except these. */
   std::map<std::string, uint32_t> ownFlags = {
      {"inVMTeam", 7},
      {"extendedConfigFile", 7},
      {"guestIsolation/dndDisable", 7},
      {"guestIsolation/hgfsDisable", 7},
      {"guestIsolation/nqSetDisable", 7},
      {"guestIsolation/getCredsDisable", 7},
      {"dev/#/class/scsiDev/subclass/disk/hwVersion", 7},
      {"dataFileKey", 0},
      {"parentDataFileKeys", 0},
      {"vnc/key", 0},
   };
   for (const Row &r : live) {
      uint32_t want = 1;
      if (ownFlags.count(r.path) != 0) {
         // Looked up only after count has found the path, because operator[] would add an entry
         // for an unknown one. The keys listed with 0 are what the live flags 1 become once the
         // read bit is taken away.
         want = ownFlags[r.path];
      } else if (r.path.compare(0, 8, "snapshot") == 0) {
         want = 7;
      }
      EXPECT_EQ(r.flags, want) << r.path;
   }
   // at throws if the path is absent, so this also proves that the snapshot rows reach this deep
   // and the rule above was not met by an empty set.
   EXPECT_EQ(byPath.at("snapshot/rollingTier/#/description").flags, 7u);

   /* The guest isolation switches that hold "1" in a new configuration. */
   std::vector<std::string> on;
   for (const Row &r : live) {
      // 15 is the length of the prefix with its slash, which leaves out the group's own row and is
      // the same number that substr cuts off below.
      if (r.path.compare(0, 15, "guestIsolation/") == 0) {
         EXPECT_EQ(r.type, "boolean") << r.path;
         if (r.rest == " \"1\"") {
            on.push_back(r.path.substr(15));
         } else {
            EXPECT_EQ(r.rest, " \"0\"") << r.path;
         }
      }
   }
   // The names were gathered in the dump's order, so the list here has to follow that order too.
   EXPECT_EQ(on, (std::vector<std::string>{"getCStResDisable", "hgfsDisable",
                                           "monitorControlDisable", "stateLoggerControlDisable",
                                           "vassertDisable"}));

   const struct {
      const char *path;
      const char *type;
      const char *rest;
   } nodes[] = {
      /* Defaults formatted from numbers. */
      {"opt/memTrimRate", "integer", " \"30\""},
      {"dev/#/class/svga/maxWidth", "integer", " \"2560\""},
      {"dev/#/class/svga/maxHeight", "integer", " \"1600\""},
      {"dev/#/class/svga/vramSize", "integer", " \"16777216\""},
      /* Names that differ only in case, and look-alikes of other types. */
      {"dev/#/class/nic/portId", "string", " -"},
      {"dev/#/class/nic/portID", "integer", " \"0\""},
      {"dev/#/class/nic/hostif/networkName", "none", " -"},
      {"dev/#/class/nic/networkName", "string", " -"},
      {"guestIsolation/getUUIdDisable", "boolean", " \"0\""},
      {"guestIsolation/Int13Disable", "boolean", " \"0\""},
      {"guestIsolation/PatchSMBIOS", "boolean", " \"0\""},
      {"managedUpdate/version/history/#/deployedDate", "string", " -"},
      {"managedUpdate/version/history/#/deployDate", "integer", " \"0\""},
      {"hwVersion", "integer", " \"0\""},
      {"dev/#/class/scsiDev/subclass/disk/hwVersion", "integer", " \"-1\""},
      {"firmware", "string", " \"bios\""},
      {"plenar/customColor", "string", " \"#c0c0c0\""},
      {"autostartDelay", "integer", " \"-1\""},
      {"sched/cpu/min", "integer", " \"-1\""},
      {"sched/mem/max", "string", " -"},
      {"cpuid/cpuid_88_edx_amd", "string", " -"},
      {"policy/vm/managedVM", "one-of", " \"UNKNOWN\" values \"UNKNOWN\" \"TRUE\" \"FALSE\""},
      {"vnc/key", "binary", " -"},
      {"vnc/port", "integer", " \"5900\""},
   };
   for (const auto &n : nodes) {
      // Ends the test for an unknown path; operator[] on the next lines would otherwise insert an
      // empty row and report a confusing mismatch.
      ASSERT_EQ(byPath.count(n.path), 1u) << n.path;
      EXPECT_EQ(byPath[n.path].type, n.type) << n.path;
      EXPECT_EQ(byPath[n.path].rest, n.rest) << n.path;
   }
   // Paths that a reader might expect from a sibling: "hwVersion" stands below the disk of
   // scsiDev, for instance, but must not appear below the disk of ideDev.
   for (const char *absent : {"sched/mem/units", "sched/mem/htsharing", "cpuid/cpuid_2_eax",
                              "dev/#/class/ideDev/subclass/passthru",
                              "dev/#/class/ideDev/subclass/disk/hwVersion",
                              "dev/#/class/ideDev/subclass/disk/sched"}) {
      EXPECT_EQ(byPath.count(absent), 0u) << absent;
   }
}

// Gives a test its own database and one context on it, so values set by one test can't be seen by
// another.
class VmdbSchemaCfgStateDbTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   }
   void TearDown() override
   {
      // The context was made on the database, so it goes first, in the reverse of the order in
      // SetUp.
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
   }

   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
};

TEST_F(VmdbSchemaCfgStateDbTest, TheTreeChecksValuesAndPeerRights)
{
   VmdbSchemaDecl d;
   VmdbSchemaDecl_Begin(&d, db, "test", VMDB_PERM_READ);
   // Walks down to the place of kLive by hand, with the same read flag, entering one directory per
   // turn. The declaring function then adds its nodes at the place the declaration has reached.
   for (const char *dir : {"vm", "#", "qor", "cfgState", "val"}) {
      VmdbSchemaDecl_Node(&d, 0, dir, VMDB_TYPE_DIRECTORY, nullptr);
      VmdbSchemaDecl_Enter(&d, 0);
   }
   VmdbSchema_DeclareVmCfgState(&d);
   // Must match the five directories entered above; the depth and base path checked after the end
   // show that the declaration is back at the root.
   for (int i = 0; i < 5; i++) {
      VmdbSchemaDecl_Leave(&d, 0);
   }
   ASSERT_GE(VmdbSchemaDecl_End(&d, "test", 1), 0);
   ASSERT_EQ(d.depth, 0);
   ASSERT_STREQ(d.basePath, "/");

   // Names a concrete machine, "#1", where the schema path has the pattern "#".
   const std::string v = "/vm/#1/qor/cfgState/val/";
   struct {
      std::string path;
      const char *value;
      VmdbError status;
   } sets[] = {
      {"productCompatibility", "keln", 0},
      {"productCompatibility", "Hosted", VMDB_E_TYPE_MISMATCH},
      {"autostart", "softpoweron", 0},
      {"autostart", "suspend", VMDB_E_TYPE_MISMATCH},
      {"autostop", "softpoweron", VMDB_E_TYPE_MISMATCH},
      {"firmware", "efi", 0},
      {"uuid", "x", VMDB_E_TYPE_MISMATCH},
      {"guestIsolation/copyDisable", "2", VMDB_E_TYPE_MISMATCH},
      {"sched/cpu/min", "many", VMDB_E_TYPE_MISMATCH},
      {"sched/cpu/max", "many", 0},
      {"policy/vm/managedVM", "1", VMDB_E_TYPE_MISMATCH},
      {"undopoint/action", "autoRevert", 0},
      {"undopoint/action", "revert", VMDB_E_TYPE_MISMATCH},
      {"sharedFolder/#1/expiration", "forever", VMDB_E_TYPE_MISMATCH},
      {"sharedFolder/#1/expiration", "session", 0},
      {"dev/#1/class", "Floppy", VMDB_E_TYPE_MISMATCH},
      {"dev/#1/class", "floppy", 0},
      {"dev/#2/class", "ideDev", 0},
      {"dev/#2/class/ideDev/subclass", "passthru", VMDB_E_TYPE_MISMATCH},
      {"dev/#2/class/ideDev/subclass", "disk", 0},
      {"dev/#2/class/ideDev/subclass/disk/hostif", "image", VMDB_E_TYPE_MISMATCH},
      {"dev/#2/class/ideDev/subclass/disk/mode", "independent-nonpersistent", 0},
      /* A value below a class the selector does not name is refused. */
      {"dev/#2/class/scsiDev/ix", "1", VMDB_E_ONE_OF},
      {"dev/#3/class", "nic", 0},
      {"dev/#3/class/nic/addressType", "zendo", 0},
      {"dev/#3/class/nic/portID", "abc", VMDB_E_TYPE_MISMATCH},
      {"dev/#3/class/nic/portId", "abc", 0},
      {"dev/#4/class", "serial", 0},
      {"dev/#4/class/serial/hostif", "network", 0},
      {"dev/#4/class/serial/hostif/network/endPoint", "named", VMDB_E_TYPE_MISMATCH},
      {"dev/#4/class/serial/hostif/network/endPoint", "client", 0},
      {"snapshot/rollingTier/#1/maximum", "4", 0},
      {"dev/#6/class", "memory", 0},
      {"dev/#7/class", "svga", 0},
      {"dev/#8/class", "usbCtlr", 0},
   };
   LogCapture quiet;
   // The sets run in table order on one context and build on each other, so order matters.
   // "dev/#2/class" becomes "ideDev" first, which lets the subclass below ideDev be set and makes
   // the later set below scsiDev fail with VMDB_E_ONE_OF.
   for (const auto &s : sets) {
      EXPECT_EQ(Vmdb_Set(ctx, (v + s.path + "/").c_str(), s.value), s.status)
         << s.path << " = " << s.value;
   }

   struct {
      std::string path;
      const char *value;
   } reads[] = {
      {"productCompatibility", "keln"},
      {"hostLocalSwap", "inherit"},
      {"dataCacheMaxRAIOSize", "-1"},
      {"roamingVM/exitBehavior", "prompt"},
      {"roamingVM/diskStats/#1/powerOff", "0"},
      {"opt/memTrimRate", "30"},
      {"printers/updateIntervalSecs", "60"},
      {"sharedFolder/#2/present", "1"},
      {"sharedFolder/#2/enabled", "0"},
      {"dev/#5/present", "1"},
      {"dev/#5/ix", "-1"},
      {"dev/#5/slotNum", "-1"},
      {"dev/#6/class/memory/maxGrow", "16"},
      {"dev/#7/class/svga/vramSize", "16777216"},
      {"dev/#7/class/svga/numDisplays", "1"},
      {"dev/#8/class/usbCtlr/pluginAction", "ask"},
      {"applianceView/port", "80"},
      {"notificationArea/item/#1/visible", "1"},
      {"vnc/port", "5900"},
   };
   // Only productCompatibility was set before: it must still read "keln", which shows that the
   // refused "Hosted" did not replace it. The other paths were not set themselves, so what they
   // return are defaults, also for items such as "sharedFolder/#2" that no set has touched.
   for (const auto &r : reads) {
      char *value = nullptr;
      EXPECT_GE(Vmdb_GetAlloc(ctx, nullptr, (v + r.path + "/").c_str(), &value), 0) << r.path;
      EXPECT_STREQ(value != nullptr ? value : "<none>", r.value) << r.path;
      free(value);
   }

   /* What a peer may do with the live state. */
   struct {
      // Carries its final "/" already, unlike the two tables above, so the loop adds none.
      const char *path;
      uint32_t right;
      VmdbError status;
   } rights[] = {
      {"hostLocalSwap/", VMDB_PERM_READ, 0},
      {"hostLocalSwap/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
      {"inVMTeam/", VMDB_PERM_SET, 0},
      {"guestIsolation/hgfsDisable/", VMDB_PERM_UNSET, 0},
      {"guestIsolation/toolsSupportStatusDisable/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
      {"dataFileKey/", VMDB_PERM_READ, VMDB_E_ACCESS_DENIED},
      {"parentDataFileKeys/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
      {"snapshot/numRollingTiers/", VMDB_PERM_SET, 0},
      {"keyboardAndMouseProfile/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
   };
   for (const auto &r : rights) {
      // Asks the schema of the database, not the context. The answers follow from the flags:
      // "inVMTeam" has 7 and may be set, "hostLocalSwap" has 1 and may only be read, and
      // "dataFileKey" has 0 and refuses even reading.
      EXPECT_EQ(Vmdb_CheckSchemaPerm(db, (v + r.path).c_str(),
                                     r.right),
                r.status)
         << r.path << " " << r.right;
   }
}
