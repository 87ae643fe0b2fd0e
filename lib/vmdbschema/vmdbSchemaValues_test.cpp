/*
 * vmdbSchemaValues_test.cpp --
 *
 *    What the declared subtrees accept: values set and defaults read
 *    through a context on a database declared by the generated functions
 *    (one-of lists, child selectors, references into request lists,
 *    request copies of a state's value), and failing declarations logged
 *    with the description file and line of the function they belong to.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "testsupport/logCapture.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbSchemaDecls.h"
#include "vmdbschema/vmdbSchemaDump.h"

namespace {

class VmdbSchemaValuesTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
   }

   /* Declares fn at mount (its components declared as none first); the run's status. */
   VmdbError DeclareAt(VmdbSchemaDecl *d, const char *mount, uint32_t flags, VmdbSchemaDeclFn fn)
   {
      std::string path = mount;
      std::vector<std::string> parts;
      for (size_t at = 1; at < path.size();) {
         size_t end = path.find('/', at);
         parts.push_back(path.substr(at, end - at));
         at = end + 1;
      }
      for (const std::string &p : parts) {
         VmdbSchemaDecl_Node(d, 0, p.c_str(), VMDB_TYPE_DIRECTORY, nullptr);
         VmdbSchemaDecl_Enter(d, 0);
      }
      VmdbSchemaDecl_ChildFlags(d, flags);
      fn(d);
      for (size_t i = 0; i < parts.size(); i++) {
         VmdbSchemaDecl_Leave(d, 0);
      }
      return d->status;
   }

   std::string Get(const char *path)
   {
      char *copy = nullptr;
      VmdbError err = Vmdb_GetAlloc(ctx, nullptr, path, &copy);
      std::string value = err < 0 ? "<" + std::to_string(err) + ">"
                                  : copy != nullptr ? copy : "<none>";
      free(copy);
      return value;
   }

   struct SetCase {
      const char *path;
      const char *value;
      VmdbError status;
   };
   struct ReadCase {
      const char *path;
      const char *value;
   };

   /* Sets each case's path to its value, expecting its status. */
   template <size_t N> void ExpectSets(const SetCase (&cases)[N])
   {
      for (const auto &c : cases) {
         EXPECT_EQ(Vmdb_Set(ctx, c.path, c.value), c.status) << c.path << " = " << c.value;
      }
   }

   /* Reads each path, expecting its value. */
   template <size_t N> void ExpectReads(const ReadCase (&reads)[N])
   {
      for (const auto &r : reads) {
         EXPECT_EQ(Get(r.path), r.value) << r.path;
      }
   }

   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
};

/* The line of the first line at or after the line holding after that holds text. */
int
DescriptionLine(const char *file, const std::string &after, const std::string &text)
{
   std::ifstream in(std::string(VMDBSCHEMA_TESTDATA) + "/../" + file);
   std::string line;
   int n = 0;
   bool found = false;
   while (std::getline(in, line)) {
      n++;
      found = found || line.find(after) != std::string::npos;
      if (found && line.find(text) != std::string::npos) {
         return n;
      }
   }
   return -1;
}

} // namespace

TEST_F(VmdbSchemaValuesTest, DeclaredSubtreesCheckTheirValues)
{
   VmdbSchemaDecl d;
   VmdbSchemaDecl_Begin(&d, db, "test", VMDB_PERM_READ);
   ASSERT_GE(DeclareAt(&d, "/vm/#/led/", 1, VmdbSchema_DeclareLedTree), 0);
   ASSERT_GE(DeclareAt(&d, "/st/val/", 1, VmdbSchema_DeclareLedTree), 0);
   ASSERT_GE(DeclareAt(&d, "/st/", 1, VmdbSchema_DeclareStateRequests), 0);
   ASSERT_GE(DeclareAt(&d, "/h/cmd/##/", 7, VmdbSchema_DeclareCmdStatus), 0);
   ASSERT_GE(DeclareAt(&d, "/vm/#/msg/", 1, VmdbSchema_DeclareMsgEvents), 0);
   ASSERT_GE(DeclareAt(&d, "/vm/#/mks/vnc/", 1, VmdbSchema_DeclareRemoteDisplay), 0);
   ASSERT_GE(DeclareAt(&d, "/vm/#/user/", 1, VmdbSchema_DeclareVmUser), 0);
   ASSERT_GE(DeclareAt(&d, "/vm/#/snapshot/", 1, VmdbSchema_DeclareSnapshotCommands), 0);
   ASSERT_GE(DeclareAt(&d, "/vm/#/qor/usbDev/#/", 1, VmdbSchema_DeclareUsbDeviceInfo), 0);
   ASSERT_GE(VmdbSchemaDecl_End(&d, "test", 1), 0);

   const SetCase cases[] = {
      {"/vm/#1/led/dev/#2/state/", "on", 0},
      {"/vm/#1/led/dev/#2/state/", "On", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/led/dev/#2/type/", "ssl", 0},
      {"/vm/#1/led/dev/#2/type/", "printer", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/led/cpu/#1/mhz/", "x", VMDB_E_TYPE_MISMATCH},
      /* A request's copy of the state's value is checked as the value. */
      {"/st/req/#5/val/dev/#1/state/", "disconnected", 0},
      {"/st/req/#5/val/dev/#1/state/", "bogus", VMDB_E_TYPE_MISMATCH},
      {"/st/new/", "../req/#4", 0},
      {"/st/new/", "/st/req/#4/", 0},
      {"/st/new/", "/st/val/dev/#1/", VMDB_E_TYPE_MISMATCH},
      {"/st/req/#5/status/", "progress", 0},
      {"/st/req/#5/status/", "inProgress", VMDB_E_TYPE_MISMATCH},
      {"/st/req/#5/status/", "error", 0},
      {"/st/req/#5/status/error/id/", "errorText", 0},
      {"/h/cmd/##1/status/", "inProgress", 0},
      {"/h/cmd/##1/status/", "progress", VMDB_E_TYPE_MISMATCH},
      {"/h/cmd/##1/status/inProgress/percentDone/", "50", 0},
      {"/vm/#1/msg/event/#1/type/", "hintQuestion", 0},
      {"/vm/#1/msg/event/#1/type/", "Info", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/msg/event/#1/choiceType/", "retryAbort", 0},
      {"/vm/#1/msg/event/#1/choiceType/", "yes", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/vnc/port/", "5901", 0},
      {"/vm/#1/mks/vnc/port/", "abc", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/vnc/enabled/", "2", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/vnc/key/", "c2VjcmV0", 0},
      {"/vm/#1/mks/vnc/key/", "not base64", VMDB_E_TYPE_MISMATCH},
      /* What lies below a selector's child needs the selector naming it. */
      {"/vm/#1/user/cmd/##1/op/set/in/cipher/", "null", VMDB_E_ONE_OF},
      {"/vm/#1/user/cmd/##1/op/", "set", 0},
      {"/vm/#1/user/cmd/##1/op/set/in/cipher/", "null", 0},
      {"/vm/#1/user/cmd/##1/op/set/in/cipher/", "aes", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/user/cmd/##1/op/", "take", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/user/cmd/##1/op/", "check", 0},
      /* The selector names "check" now: the arguments of "set" are closed. */
      {"/vm/#1/user/cmd/##1/op/set/in/username/", "u", VMDB_E_ONE_OF},
      {"/vm/#1/snapshot/cmd/##1/op/", "goLive", 0},
      {"/vm/#1/snapshot/cmd/##1/op/", "merge", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/qor/usbDev/#1/vid/", "70000", 0},
      {"/vm/#1/snapshot/cmd/##2/op/", "take", 0},
      {"/h/cmd/##2/status/", "error", 0},
   };
   LogCapture quiet;
   ExpectSets(cases);

   const ReadCase reads[] = {
      {"/vm/#1/led/dev/#3/state/", "off"},
      {"/vm/#1/led/dev/#3/type/", "generic"},
      {"/vm/#1/led/cpu/#1/id/", "0"},
      {"/st/req/#3/val/dev/#1/type/", "generic"},
      {"/vm/#1/msg/event/#2/type/", "info"},
      {"/vm/#1/msg/event/#2/prompt/", "1"},
      {"/vm/#1/mks/vnc/port/", "5901"},
      {"/vm/#2/mks/vnc/port/", "5900"},
      {"/vm/#1/snapshot/cmd/##2/op/take/in/saveDeviceState/", "1"},
      {"/vm/#1/snapshot/stunned/", "0"},
      {"/vm/#1/qor/usbDev/#2/pid/", "0"},
      {"/vm/#1/qor/usbDev/#2/name/", "<none>"},
      {"/h/cmd/##2/status/error/errCode/", "-1"},
   };
   ExpectReads(reads);

   /* What a peer may do: answer a message, cancel a command, and only read the rest. */
   struct {
      const char *path;
      uint32_t right;
      VmdbError status;
   } rights[] = {
      {"/vm/#1/msg/event/#1/input/choice/", VMDB_PERM_SET, 0},
      {"/vm/#1/msg/event/#1/text/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
      {"/vm/#1/msg/event/#1/text/", VMDB_PERM_READ, 0},
      {"/h/cmd/##1/cancel/", VMDB_PERM_SET, 0},
      {"/h/cmd/##1/allowCancel/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
      {"/h/cmd/##1/status/", VMDB_PERM_UNSET, VMDB_E_ACCESS_DENIED},
      {"/st/req/#1/val/dev/#1/state/", VMDB_PERM_SET, 0},
      {"/st/val/dev/#1/state/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
   };
   for (const auto &r : rights) {
      EXPECT_EQ(Vmdb_CheckSchemaPerm(db, r.path, r.right), r.status) << r.path << " " << r.right;
   }

   /* A request's copy without a value of its own reads the state's value. */
   ASSERT_EQ(Vmdb_Set(ctx, "/st/val/dev/#1/state/", "on"), 0);
   EXPECT_EQ(Get("/st/req/#3/val/dev/#1/state/"), "on");
}

TEST_F(VmdbSchemaValuesTest, PolicySubtreesCheckTheirValues)
{
   VmdbSchemaDecl d;
   VmdbSchemaDecl_Begin(&d, db, "test", VMDB_PERM_READ);
   ASSERT_GE(DeclareAt(&d, "/vm/#/mvmt/policy/", 1, VmdbSchema_DeclarePolicyNode), 0);
   ASSERT_GE(DeclareAt(&d, "/vm/#/cmd/##/op/convertToMVMT/in/", 7,
                       VmdbSchema_DeclarePolicyConvertArgs),
             0);
   ASSERT_GE(DeclareAt(&d, "/vm/#/cmd/##/op/savePolicySet/in/", 7,
                       VmdbSchema_DeclarePolicyFileArgs),
             0);
   ASSERT_GE(DeclareAt(&d, "/vm/#/cmd/##/op/savePolicySet/in/serverPolicyState/", 7,
                       VmdbSchema_DeclareServerPolicyArgs),
             0);
   ASSERT_GE(DeclareAt(&d, "/vm/#/cmd/##/op/savePolicySet/in/serverPolicyState/accessListDelta/#/",
                       7, VmdbSchema_DeclareAccessListEntry),
             0);
   ASSERT_GE(DeclareAt(&d, "/", 1, VmdbSchema_DeclareHotfixes), 0);
   ASSERT_GE(VmdbSchemaDecl_End(&d, "test", 1), 0);

#define PV "/vm/#1/mvmt/policy/policyState/val/"
#define SP "/vm/#1/mvmt/policy/serverPolicyState/"
#define HP "/vm/#1/mvmt/policy/hostPolicyState/"
#define CV "/vm/#1/cmd/##1/op/convertToMVMT/in/"
#define SV "/vm/#1/cmd/##1/op/savePolicySet/in/"
   const SetCase cases[] = {
      /* The policy set's authentication has four choices, the metadata's six. */
      {PV "policySet/authentication/auth/", "token", VMDB_E_TYPE_MISMATCH},
      {PV "policySet/authentication/auth/", "tokenList", VMDB_E_TYPE_MISMATCH},
      {PV "policySet/authentication/auth/", "lockout", VMDB_E_TYPE_MISMATCH},
      {PV "policySet/authentication/auth/", "password/lockout", VMDB_E_TYPE_MISMATCH},
      {PV "metadata/currentAuthentication/auth/", "token", 0},
      {PV "metadata/currentAuthentication/auth/", "tokenList", 0},
      /* Below a choice only while the selector names it. */
      {PV "metadata/currentAuthentication/auth/password/lockout/threshold/", "3", VMDB_E_ONE_OF},
      {PV "policySet/authentication/auth/", "password", 0},
      {PV "policySet/authentication/auth/password/lockout/threshold/", "3", 0},
      {PV "policySet/authentication/auth/script/linux/timeout/", "5", VMDB_E_ONE_OF},
      {PV "policySet/authentication/auth/", "script", 0},
      {PV "policySet/authentication/auth/script/linux/timeout/", "5", 0},
      {PV "policySet/hotFix/submission/", "email", 0},
      {PV "policySet/hotFix/submission/", "ftp", VMDB_E_TYPE_MISMATCH},
      {PV "policySet/runtimePreferences/useKeyboardFilter/", "1", 0},
      {PV "policySet/runtimePreferences/useKeyboardFilter/action/", "log", 0},
      {PV "policySet/runtimePreferences/memory/autoScaleDown/", "TRUE", 0},
      {PV "policySet/runtimePreferences/memory/autoScaleDown/", "true", VMDB_E_TYPE_MISMATCH},
      {PV "policySet/guestQuarantine/normal/zone/#1/filterRuleSet/filterRule/#1/direction/", "in",
       0},
      {PV "policySet/guestQuarantine/normal/zone/#1/filterRuleSet/filterRule/#1/direction/", "up",
       VMDB_E_TYPE_MISMATCH},
      {PV "policySet/guestQuarantine/restricted/defaultZone/filterRuleSet/filterRule/#2/IPproto/",
       "6", 0},
      {PV "policySet/guestQuarantine/restricted/defaultZone/filterRuleSet/filterRule/#2/IPproto/",
       "tcp", VMDB_E_TYPE_MISMATCH},
      {PV "policySet/guestQuarantine/zonePolicyOnError/", "custom", 0},
      {PV "policySet/guestQuarantine/zonePolicyOnError/", "none", VMDB_E_TYPE_MISMATCH},
      {PV "metadata/imgCustData/miniSetupPercentageDone/", "done", VMDB_E_TYPE_MISMATCH},
      {PV "metadata/imgCustData/dynamicValues/#1/type/", "obfuscated", 0},
      {PV "pkgSettings/pkgCrypto/", "full", VMDB_E_TYPE_MISMATCH},
      {PV "pkgSettings/deployedDiskFormat/", "compressed", VMDB_E_TYPE_MISMATCH},
      {PV "header/policyServer/port/", "https", VMDB_E_TYPE_MISMATCH},
      {SP "instType/", "tokenList", 0},
      {SP "instType/", "password", VMDB_E_TYPE_MISMATCH},
      {SP "authType/", "script", 0},
      {SP "authType/", "token", VMDB_E_TYPE_MISMATCH},
      {SP "accessList/#1/type/", "group", 0},
      {SP "accessList/#1/type/", "role", VMDB_E_TYPE_MISMATCH},
      {HP "policySet/lanvo0/mediaType/", "preferWireless", 0},
      {HP "policySet/lanvo0/mediaType/", "Wired", VMDB_E_TYPE_MISMATCH},
      {HP "metadata/hostQuarantine/logLevel/", "verbose", 0},
      {HP "metadata/hostQuarantine/logLevel/", "debug", VMDB_E_TYPE_MISMATCH},
      /* The host policy set is a smaller set of its own. */
      {HP "policySet/expiration/validTill/", "0", VMDB_E_NOT_FOUND},
      {HP "policySet/guestQuarantine/enabled/", "1", VMDB_E_NOT_FOUND},
      {HP "policySet/hostQuarantine/zone/#1/key/", "k", 0},
      /* The conversion arguments name one virtual machine. */
      {CV "vm/", "/vm/#3/", 0},
      {CV "vm/", "/vm/#3", 0},
      {CV "vm/", "/vm/#3/mvmt/", VMDB_E_TYPE_MISMATCH},
      {CV "vm/", "/host2/#1/", VMDB_E_TYPE_MISMATCH},
      {CV "mvmtConfig/mvmtConfigState/req/#1/val/instanceCustomizationInteractivity/",
       "progressBar", 0},
      {CV "mvmtConfig/mvmtConfigState/req/#1/val/instanceCustomizationInteractivity/", "bogus",
       VMDB_E_TYPE_MISMATCH},
      {CV "mvmtConfig/mvmtConfigState/val/pkgSettings/pkgExpire/type/", "relative", 0},
      {CV "mvmtConfig/mvmtConfigState/val/pkgSettings/pkgExpire/type/", "days",
       VMDB_E_TYPE_MISMATCH},
      {CV "mvmtConfig/mvmtConfigState/new/", "../req/#1", 0},
      {CV "policy/packagingWorkArea/policySet/signatureChecking/", "scripts", 0},
      {SV "mvmtid/", "template-1", 0},
      {SV "serverPolicyState/mvmtExpirationType/", "dateRange", 0},
      {SV "serverPolicyState/mvmtExpirationType/", "weeks", VMDB_E_TYPE_MISMATCH},
      {SV "serverPolicyState/accessListDelta/#1/type/", "token", 0},
      {SV "serverPolicyState/accessListDelta/#1/type/", "any", VMDB_E_TYPE_MISMATCH},
      {"/hotfix/#1/hotfixState/request/type/", "expiration", 0},
      {"/hotfix/#1/hotfixState/request/type/", "other", VMDB_E_TYPE_MISMATCH},
      {"/hotfix/#1/hotfixState/response/type/", "approved", 0},
      {"/hotfix/#1/hotfixState/response/type/", "granted", VMDB_E_TYPE_MISMATCH},
   };
   LogCapture quiet;
   ExpectSets(cases);

   const ReadCase reads[] = {
      {SP "usePerUserInstanceLimit/", "1"},
      {SP "perUserInstanceLimit/", "1"},
      {SP "sessionLifetime/", "-1"},
      {SV "serverPolicyState/usePerUserInstanceLimit/", "0"},
      {SV "serverPolicyState/perUserInstanceLimit/", "0"},
      {SV "serverPolicyState/sessionLifetime/", "-1"},
      {SV "serverPolicyState/accessListDelta/#2/type/", "user"},
      {SV "jexaSession/", "<none>"},
      {PV "policySet/policyCache/type/", "timed"},
      {PV "policySet/usbDevices/#1/allow/", "1"},
      {PV "policySet/guestinfoScript/windows/timeout/", "10"},
      {PV "metadata/guestQuarantine/logLevel/", "normal"},
      {PV "metadata/needsMACSetup/", "1"},
      {PV "header/support/version/", "4"},
      {HP "policySet/allowVMs/", "1"},
      {HP "policySet/lanvo0/mediaType/", "preferWireless"},
      {HP "policySet/hostQuarantine/zone/#1/filterRuleSet/defaultAllow/", "1"},
      /* The two zone sets and the two signature lists are separate. */
      {PV "policySet/guestQuarantine/normal/zone/#1/filterRuleSet/filterRule/#1/direction/", "in"},
      {PV "policySet/guestQuarantine/restricted/zone/#1/filterRuleSet/filterRule/#1/direction/",
       "both"},
      {CV "mvmtConfig/mvmtConfigState/req/#1/val/allowVMs/", "1"},
      {"/hotfix/#1/hotfixState/version/", "3"},
      {"/hotfix/#1/hotfixState/response/validTill/", "-1"},
      {"/hotfix/#1/hotfixState/response/time/", "0"},
   };
   ExpectReads(reads);
#undef PV
#undef SP
#undef HP
#undef CV
#undef SV
}

TEST_F(VmdbSchemaValuesTest, PolicySubtreesDeclaredAgainAreAcceptedUnchanged)
{
   struct {
      const char *mount;
      VmdbSchemaDeclFn fn;
      VmdbError again;   /* the status of the repeat: its last step's */
   } cases[] = {
      /* Ends on a leaf: a repeated declaration. */
      {"/vm/#/cmd/##/op/savePolicySet/in/", VmdbSchema_DeclarePolicyFileArgs, 1},
      {"/a/serverPolicyState/accessListDelta/#/", VmdbSchema_DeclareAccessListEntry, 1},
      {"/a/serverPolicyState/", VmdbSchema_DeclareServerPolicySettings, 1},
      /* Ends by leaving a level. */
      {"/hotfix/#/hotfixState/", VmdbSchema_DeclareMasterMetadata, 0},
      {"/vm/#/mvm/policyState/val/", VmdbSchema_DeclarePolicyStateVal, 0},
      {"/instance/#/policy/", VmdbSchema_DeclarePolicyNode, 0},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.mount);
      VmdbDb *fresh;
      ASSERT_EQ(Vmdb_AllocDb(&fresh), 0);
      VmdbSchemaDecl d;
      VmdbSchemaDecl_Begin(&d, fresh, "test", VMDB_PERM_READ);
      /* A first run: the hotfix metadata repeat "response/time" within, which is no failure. */
      EXPECT_EQ(DeclareAt(&d, c.mount, 7, c.fn), 0);
      char *first = nullptr;
      ASSERT_EQ(VmdbSchema_DumpSchema(fresh, "/", &first), 0);
      /* Again, with other flags: every node is a repeat, and keeps its first flags. */
      strcpy(d.basePath, c.mount);
      VmdbSchemaDecl_ChildFlags(&d, 1);
      c.fn(&d);
      EXPECT_EQ(d.status, c.again);
      EXPECT_EQ(d.depth, 0);
      EXPECT_STREQ(d.basePath, c.mount);
      char *second = nullptr;
      ASSERT_EQ(VmdbSchema_DumpSchema(fresh, "/", &second), 0);
      EXPECT_STREQ(first, second);
      free(first);
      free(second);
      Vmdb_ReleaseDb(fresh);
   }
}

TEST_F(VmdbSchemaValuesTest, FailuresNameTheDescriptionFileAndLineOfTheirFunction)
{
   struct {
      const char *clash;    /* declared beforehand as a string */
      const char *file;     /* the description holding the failing node */
      const char *function;
      const char *row;
      const char *source = nullptr;   /* what log lines name, when not the file's own path */
      VmdbSchemaDeclFn run = VmdbSchema_DeclareSnapshotCommands;   /* run at "/snap/" */
   } cases[] = {
      {"/snap/stunned/", "vmSchema.decl", "VmdbSchema_DeclareSnapshotCommands", "stunned "},
      {"/snap/cmd/##/cancel/", "vmdbSchema.decl", "VmdbSchema_DeclareCmdStatus", "cancel "},
      {"/snap/cmd/##/op/fork/in/clones/", "vmdbSchema.decl", "VmdbSchema_DeclareForkArgs",
       "clones "},
      /* Files of one schema source name it alike, each with its own lines. */
      {"/snap/cfgVersion/", "vmQor.decl", "VmdbSchema_DeclareQorTree", "cfgVersion ",
       "lib/vmdbschema/vmSchema", VmdbSchema_DeclareQorTree},
      {"/snap/migrateState/lastStatus/", "vmQor.decl", "VmdbSchema_DeclareMigrateState",
       "lastStatus ", "lib/vmdbschema/vmSchema", VmdbSchema_DeclareQorTree},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.clash);
      VmdbDb *fresh;
      ASSERT_EQ(Vmdb_AllocDb(&fresh), 0);
      std::string path = c.clash;
      VmdbSchemaNode dir = {};
      dir.flags = 1;
      for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
         /* The parents as the function declares them ("op" selects a command). */
         VmdbSchemaNode node = dir;
         std::string prefix = path.substr(0, at + 1);
         if (at + 1 == path.size()) {
            node.type = VMDB_TYPE_STRING;
         } else if (prefix.size() >= 4 && prefix.compare(prefix.size() - 4, 4, "/op/") == 0) {
            node.type = VMDB_TYPE_CHOICE;
         }
         ASSERT_GE(Vmdb_AddSchemaNode(fresh, path.substr(0, at + 1).c_str(), &node), 0);
      }
      LogCapture log;
      VmdbSchemaDecl d;
      VmdbSchemaDecl_Begin(&d, fresh, "test", VMDB_PERM_READ);
      strcpy(d.basePath, "/snap/");
      c.run(&d);
      EXPECT_EQ(d.status, VMDB_E_SCHEMA_MISMATCH);
      std::string source = std::string("lib/vmdbschema/") + c.file;
      source.erase(source.rfind('.'));
      if (c.source != nullptr) {
         source = c.source;
      }
      int line = DescriptionLine(c.file, "@function " + std::string(c.function), c.row);
      ASSERT_GT(line, 0);
      EXPECT_TRUE(log.Has(source + ":" + std::to_string(line) +
                          ": Schema declaration error: -13, Schema mismatch\n"))
         << log.Text();
      Vmdb_ReleaseDb(fresh);
   }
}
