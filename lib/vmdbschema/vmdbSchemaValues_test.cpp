/*
 * vmdbSchemaValues_test.cpp --
 *
 *    What the declared subtrees accept: values set and defaults read
 *    through a context on a database declared by the generated functions
 *    (one-of lists, child selectors, references into request lists,
 *    request copies of a state's value, the user and host trees of the
 *    host services' run), and failing declarations logged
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
#include "vmdbschema/vmdbSchemaHostServices.h"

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
   /* What a peer connected to the database may do with a node. */
   struct RightCase {
      const char *path;
      uint32_t right;
      VmdbError status;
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

   /* Checks each path's right for peers, expecting its status. */
   template <size_t N> void ExpectRights(const RightCase (&rights)[N])
   {
      for (const auto &r : rights) {
         EXPECT_EQ(Vmdb_CheckSchemaPerm(db, r.path, r.right), r.status) << r.path << " " << r.right;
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
   const RightCase rights[] = {
      {"/vm/#1/msg/event/#1/input/choice/", VMDB_PERM_SET, 0},
      {"/vm/#1/msg/event/#1/text/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
      {"/vm/#1/msg/event/#1/text/", VMDB_PERM_READ, 0},
      {"/h/cmd/##1/cancel/", VMDB_PERM_SET, 0},
      {"/h/cmd/##1/allowCancel/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
      {"/h/cmd/##1/status/", VMDB_PERM_UNSET, VMDB_E_ACCESS_DENIED},
      {"/st/req/#1/val/dev/#1/state/", VMDB_PERM_SET, 0},
      {"/st/val/dev/#1/state/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
   };
   ExpectRights(rights);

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

TEST_F(VmdbSchemaValuesTest, HostSubtreesCheckTheirValues)
{
   const struct {
      const char *mount;
      VmdbSchemaDeclFn fn;
   } mounts[] = {
      {"/host2/#/info/", VmdbSchema_DeclareHostInfo},
      {"/host2/#/dev/#/", VmdbSchema_DeclareHostDevice},
      {"/host2/#/config/", VmdbSchema_DeclareHostConfig},
      {"/host2/#/cfgLimits/", VmdbSchema_DeclareHostCfgLimits},
      {"/host2/#/vms/", VmdbSchema_DeclareHostVms},
      {"/host2/#/settingsState/val/", VmdbSchema_DeclareHostSettings},
      {"/host2/#/remoteCaps/", VmdbSchema_DeclareRemoteCaps},
      {"/host2/#/setup/sslSettings/", VmdbSchema_DeclareSslSettings},
      {"/host2/#/util/JEXA/", VmdbSchema_DeclareJexaUtilCmds},
      {"/host2/#/util/package/", VmdbSchema_DeclarePackageUtilCmds},
      {"/host2/#/util/file/", VmdbSchema_DeclareFileUtilCmds},
      {"/host2/#/util/disk/", VmdbSchema_DeclareDiskUtilCmds},
      {"/host2/#/util/floppy/", VmdbSchema_DeclareFloppyUtilCmds},
      {"/host2/#/util/cdrom/", VmdbSchema_DeclareCdromUtilCmds},
      {"/host2/#/util/vm/", VmdbSchema_DeclareVmUtilCmds},
      {"/host2/#/util/access/", VmdbSchema_DeclareAccessUtilCmds},
      {"/host2/#/util/memory/", VmdbSchema_DeclareMemoryUtilCmds},
      {"/host2/#/util/printer/", VmdbSchema_DeclarePrinterUtilCmds},
      {"/host2/#/util/lanvo/", VmdbSchema_DeclareLanvoUtilCmds},
      {"/user/prefState/val/vmui/console/", VmdbSchema_DeclareUiObjectState},
      {"/user/prefState/val/vmui/view/toolbars/menu/", VmdbSchema_DeclareToolbarPosition},
      {"/user/prefState/val/vmui/view/toolbars/power/", VmdbSchema_DeclareToolbarPosition},
      {"/user/prefState/val/vmui/view/toolbars/power/", VmdbSchema_DeclareToolbarItems},
      {"/user/hintsState/val/", VmdbSchema_DeclareHints},
   };
   VmdbSchemaDecl d;
   VmdbSchemaDecl_Begin(&d, db, "test", VMDB_PERM_READ);
   for (const auto &m : mounts) {
      ASSERT_GE(DeclareAt(&d, m.mount, 1, m.fn), 0) << m.mount;
   }
   ASSERT_GE(VmdbSchemaDecl_End(&d, "test", 1), 0);

   const SetCase cases[] = {
      {"/host2/#1/info/os/type/", "win32", 0},
      {"/host2/#1/info/os/type/", "Linux", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/info/cpu/#00000000/vendor/", "amd", 0},
      {"/host2/#1/info/cpu/#00000000/vendor/", "via", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/info/cpu/#00000000/vendor/", "amd/x", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/info/supports64Bit/", "yes", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/info/os/", "x", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/dev/#1/class/", "ideDev", 0},
      {"/host2/#1/dev/#1/class/", "usb", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/dev/#1/class/ideDev/subclass/", "generic", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/dev/#1/class/ideDev/subclass/", "cdrom", 0},
      /* The generic SCSI device's name needs the selectors naming it. */
      {"/host2/#1/dev/#2/class/scsiDev/subclass/generic/longName/", "n", VMDB_E_ONE_OF},
      {"/host2/#1/dev/#2/class/", "scsiDev", 0},
      {"/host2/#1/dev/#2/class/scsiDev/subclass/", "generic", 0},
      {"/host2/#1/dev/#2/class/scsiDev/subclass/generic/longName/", "n", 0},
      {"/host2/#1/config/datastore/#1/capacityMB/", "many", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/config/datastore/#1/", "x", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/config/networkSwitch/#1/adapters/", "/kelnkernel/config/net/bond/#2/slaves/", 0},
      {"/host2/#1/config/networkSwitch/#1/adapters/", "/host2/#1/config/", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/cfgLimits/gosinfos/#7/families/#0/guests/#0001/defaultScsiType/", "pvscsi", 0},
      {"/host2/#1/cfgLimits/gosinfos/#7/families/#0/guests/#0001/defaultScsiType/", "ide",
       VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/vms/list/#1/execState/", "fastSuspended", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/vms/list/#1/vm/", "/vm/#3/", 0},
      {"/host2/#1/vms/list/#1/vm/", "/vm/#3/qor/", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/vms/registeredvms/#1/", "/host2/#1/vms/list/#1/", 0},
      {"/host2/#1/vms/cmd/##1/op/", "registerBatch", 0},
      {"/host2/#1/vms/cmd/##1/op/", "move", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/settingsState/val/allVMMemoryLimit/", "32", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/settingsState/val/allVMMemoryLimit/", "sizeMb", 0},
      {"/host2/#1/settingsState/val/componentDownloadPermission/", "never", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/settingsState/val/toolPolicies/upgrade/", "upgradeAtPowerCycle", 0},
      {"/host2/#1/settingsState/val/qor/priority/grabbed/", "idle", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/remoteCaps/sharedFolders/", "2", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/setup/sslSettings/cmd/##1/op/", "setSSLEnabled", 0},
      {"/host2/#1/setup/sslSettings/cmd/##1/op/setSSLEnabled/in/component/", "mui", 0},
      {"/host2/#1/setup/sslSettings/cmd/##1/op/setSSLEnabled/in/component/", "vnc",
       VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/setup/sslSettings/authd/", "1", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/util/JEXA/cmd/##1/op/", "authenticateSession", 0},
      {"/host2/#1/util/JEXA/cmd/##1/op/", "createPackage", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/util/package/cmd/##1/op/", "createPackage", 0},
      {"/host2/#1/util/file/cmd/##1/op/", "parse", 0},
      {"/host2/#1/util/file/cmd/##1/op/", "rm", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/util/file/cmd/##1/op/ls/out/item/#80000000/type/", "dir", VMDB_E_ONE_OF},
      {"/host2/#1/util/file/cmd/##2/op/", "ls", 0},
      {"/host2/#1/util/file/cmd/##2/op/ls/out/item/#80000000/type/", "file", 0},
      {"/host2/#1/util/file/cmd/##2/op/ls/out/item/#80000000/type/", "link", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/util/disk/cmd/##1/op/", "adminAddHostDisks", 0},
      {"/host2/#1/util/disk/cmd/##1/op/", "getDiskInfo/out", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/util/disk/cmd/##2/op/", "getDiskInfo", 0},
      {"/host2/#1/util/disk/cmd/##2/op/getDiskInfo/out/ctlrType/", "scsi", 0},
      {"/host2/#1/util/disk/cmd/##2/op/getDiskInfo/out/ctlrType/", "sata", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/util/disk/cmd/##2/op/getDiskInfo/out/hostif/", "device", 0},
      {"/host2/#1/util/disk/cmd/##2/op/getDiskInfo/out/hostif/device/accessType/", "partition", 0},
      {"/host2/#1/util/vm/cmd/##1/op/", "manageVM", 0},
      {"/host2/#1/util/vm/cmd/##1/op/manageVM/out/nextStep/", "requestHotfix", 0},
      {"/host2/#1/util/vm/cmd/##1/op/manageVM/out/nextStep/", "lockMVM", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/util/vm/cmd/##2/op/", "createVMCfg", 0},
      {"/host2/#1/util/vm/cmd/##2/op/createVMCfg/in/account/", "system", 0},
      {"/host2/#1/util/vm/cmd/##2/op/createVMCfg/in/account/", "admin", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/util/vm/cmd/##3/op/", "deployVM", 0},
      {"/host2/#1/util/vm/cmd/##3/op/deployVM/in/files/#1/type/", "dezi", 0},
      {"/host2/#1/util/vm/cmd/##3/op/deployVM/in/files/#1/type/", "binary", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/util/memory/cmd/##1/op/", "setVmAccess", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/util/access/cmd/##1/op/", "setVmAccess", 0},
      {"/host2/#1/util/printer/cmd/##1/op/", "enumPrinters", 0},
      {"/host2/#1/util/printer/cmd/##1/op/enumPrinters/out/#1/printerName/", "p", 0},
      {"/host2/#1/util/lanvo/cmd/##1/op/", "populateLanvo", 0},
      {"/user/prefState/val/vmui/console/currentObj/type/", "lockedVM", 0},
      {"/user/prefState/val/vmui/console/currentObj/type/", "", VMDB_E_TYPE_MISMATCH},
      {"/user/prefState/val/vmui/console/currentObj/type/", "Home", VMDB_E_TYPE_MISMATCH},
      {"/user/prefState/val/vmui/view/toolbars/menu/items/count/", "1", VMDB_E_NOT_FOUND},
      {"/user/prefState/val/vmui/view/toolbars/power/items/item/#1/id/", "x", VMDB_E_NOT_FOUND},
      {"/user/prefState/val/vmui/view/toolbars/power/item/#1/id/", "x", 0},
      {"/user/prefState/val/vmui/view/toolbars/power/position/ix/", "-3", 0},
      {"/user/hintsState/val/hint/", "x", VMDB_E_TYPE_MISMATCH},
      /* Selectors named for the defaults read below them. */
      {"/host2/#1/vms/cmd/##2/op/", "register", 0},
      {"/host2/#1/util/floppy/cmd/##1/op/", "createFloppy", 0},
      {"/host2/#1/util/cdrom/cmd/##1/op/", "getRawSupport", 0},
      {"/host2/#1/util/vm/cmd/##4/op/", "manageVM", 0},
      {"/host2/#1/util/vm/cmd/##4/op/manageVM/out/nextStep/", "reactivateMVM", 0},
   };
   LogCapture quiet;
   ExpectSets(cases);

   const ReadCase reads[] = {
      {"/host2/#1/info/os/type/", "win32"},
      {"/host2/#2/info/os/type/", "unknown"},
      {"/host2/#1/info/logCpuNum/", "-1"},
      {"/host2/#1/info/cpuNum/", "0"},
      {"/host2/#1/info/system/model/", "Unknown"},
      {"/host2/#1/cfgLimits/allVMMemoryLimit/hostLimitMb/", "-1"},
      {"/host2/#1/cfgLimits/dev/scsiDev/maxPerCtlr/", "16"},
      {"/host2/#1/cfgLimits/gosinfos/#7/families/#0/guests/#0002/defaultScsiType/", "buslogic"},
      {"/host2/#1/vms/list/#2/execState/", "poweredOff"},
      {"/host2/#1/vms/cmd/##2/op/register/in/inVmList/", "1"},
      {"/host2/#1/settingsState/val/allVMMemoryLimit/sizeMb/", "32"},
      {"/host2/#1/settingsState/val/autorun/", "undefined"},
      {"/host2/#1/settingsState/val/qor/priority/ungrabbed/", "default"},
      {"/host2/#1/setup/sslSettings/mui/enabled/", "1"},
      {"/host2/#1/util/floppy/cmd/##1/op/createFloppy/in/sizeInBytes/", "-1"},
      {"/host2/#1/util/cdrom/cmd/##1/op/getRawSupport/out/rawSupport/", "1"},
      {"/host2/#1/util/vm/cmd/##4/op/manageVM/out/nextStep/reactivateMVM/mode/", "copy"},
      {"/user/prefState/val/vmui/console/openedObj/#1/present/", "1"},
      {"/user/hintsState/val/hint/#1/enabled/", "1"},
   };
   ExpectReads(reads);

   /* Secrets a client hands in: a peer may write them but never read them back. */
   const char *secrets[] = {
      "/host2/#1/util/vm/cmd/##1/op/createVMCfg/in/account/user/pass/",
      "/host2/#1/util/vm/cmd/##1/op/deleteVM/in/exportedKeyCache/",
      "/host2/#1/util/vm/cmd/##1/op/manageVM/in/exportedKeyCache/",
      "/host2/#1/util/vm/cmd/##1/op/deployVM/in/nfcParams/clientSecret/",
      "/host2/#1/util/vm/cmd/##1/op/deployVM/in/nfcParams/serverSecret/",
      "/host2/#1/util/JEXA/cmd/##1/op/authenticateSession/in/password/",
   };
   for (const char *path : secrets) {
      EXPECT_EQ(Vmdb_CheckSchemaPerm(db, path, VMDB_PERM_READ), VMDB_E_ACCESS_DENIED) << path;
      EXPECT_EQ(Vmdb_CheckSchemaPerm(db, path, VMDB_PERM_SET), 0) << path;
      EXPECT_EQ(Vmdb_CheckSchemaPerm(db, path, VMDB_PERM_UNSET), 0) << path;
   }
   /* Their neighbours stay open to peers. */
   EXPECT_EQ(Vmdb_CheckSchemaPerm(db, "/host2/#1/util/vm/cmd/##1/op/createVMCfg/in/account/user/name/",
                                  VMDB_PERM_READ), 0);
   EXPECT_EQ(Vmdb_CheckSchemaPerm(db, "/host2/#1/util/JEXA/cmd/##1/op/openSession/out/session/",
                                  VMDB_PERM_READ), 0);
   EXPECT_EQ(Vmdb_CheckSchemaPerm(db, "/host2/#1/vms/list/", VMDB_PERM_SET), VMDB_E_ACCESS_DENIED);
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

/* The creation arguments and the host's network state: their choices, defaults and rights. */
TEST_F(VmdbSchemaValuesTest, CreationArgumentsAndHostNetworkState)
{
   VmdbSchemaDecl d;
   VmdbSchemaDecl_Begin(&d, db, "test", VMDB_PERM_READ);
   ASSERT_GE(DeclareAt(&d, "/h/disk/cmd/##/op/createDisk/in/", 7, VmdbSchema_DeclareDiskCreateParams), 0);
   ASSERT_GE(DeclareAt(&d, "/h/vm/cmd/##/op/createVm/in/", 7, VmdbSchema_DeclareVmCreateParams), 0);
   ASSERT_GE(DeclareAt(&d, "/host2/#/", 1, VmdbSchema_DeclareHostNetState), 0);
   ASSERT_GE(VmdbSchemaDecl_End(&d, "test", 1), 0);

   const char *disk = "/h/disk/cmd/##1/op/createDisk/in/";
   const char *vmDisk = "/h/vm/cmd/##1/op/createVm/in/disks/#2/";
   const char *net = "/host2/#1/pqnetState/";
   struct {
      std::string path;
      const char *value;
      VmdbError status;
   } cases[] = {
      {std::string(disk) + "hostif/", "file", 0},
      {std::string(disk) + "hostif/", "device", 0},
      {std::string(disk) + "hostif/", "raw", VMDB_E_TYPE_MISMATCH},
      {std::string(disk) + "hostif/file/size/", "2048", VMDB_E_ONE_OF},
      {std::string(disk) + "hostif/", "file", 0},
      {std::string(disk) + "hostif/file/size/", "2048", 0},
      {std::string(disk) + "scsiAdapterType/", "lsilogic", 0},
      {std::string(disk) + "scsiAdapterType/", "LsiLogic", VMDB_E_TYPE_MISMATCH},
      {std::string(disk) + "ctlrType/", "sata", VMDB_E_TYPE_MISMATCH},
      {std::string(vmDisk) + "hostif/", "device", 0},
      {std::string(vmDisk) + "hostif/device/accessType/", "wholeDisk", 0},
      {std::string(vmDisk) + "hostif/device/accessType/", "partition", 0},
      {std::string(vmDisk) + "hostif/device/accessType/", "extended", VMDB_E_TYPE_MISMATCH},
      {std::string(vmDisk) + "hostif/device/accessType/partition/#1/start/", "63", 0},
      {std::string(net) + "val/pqnet/#1/nat/portForward/#1/type/", "udp", 0},
      {std::string(net) + "val/pqnet/#1/nat/portForward/#1/type/", "TCP", VMDB_E_TYPE_MISMATCH},
      {std::string(net) + "val/serviceAction/nat/", "start", 0},
      {std::string(net) + "val/serviceAction/dhcp/", "restart", 0},
      {std::string(net) + "val/serviceAction/bridge/", "reload", VMDB_E_TYPE_MISMATCH},
      {std::string(net) + "req/#1/val/nic/#2/type/", "virtual", 0},
      {std::string(net) + "req/#1/val/nic/#2/type/", "loopback", VMDB_E_TYPE_MISMATCH},
      {std::string(net) + "val/nic/#1/connectionState/val/", "connected", 0},
      {std::string(net) + "val/nic/#1/connectionState/new/", "../req/#3", 0},
      {std::string(net) + "new/", "/host2/#1/pqnetState/val/", VMDB_E_TYPE_MISMATCH},
   };
   LogCapture quiet;
   for (const auto &c : cases) {
      EXPECT_EQ(Vmdb_Set(ctx, c.path.c_str(), c.value), c.status) << c.path << " = " << c.value;
   }

   struct {
      std::string path;
      const char *value;
   } reads[] = {
      {std::string(disk) + "createDir/", "1"},
      {std::string(vmDisk) + "createDir/", "1"},
      {"/h/vm/cmd/##1/op/createVm/in/createDir/", "0"},
      {"/h/vm/cmd/##1/op/createVm/in/access/private/", "1"},
      {std::string(disk) + "scsiAdapterType/", "lsilogic"},
      {std::string(vmDisk) + "scsiAdapterType/", "buslogic"},
      {std::string(net) + "supported/", "0"},
      {std::string(net) + "val/pqnet/#4/nat/dnsProxy/", "1"},
      {std::string(net) + "val/pqnet/#4/netNum/", "-1"},
      {std::string(net) + "val/nic/#3/connectionState/val/", "disconnected"},
      /* A request's copy reads the state's value until it holds its own. */
      {std::string(net) + "req/#2/val/pqnet/#1/nat/portForward/#1/type/", "udp"},
      {std::string(net) + "req/#2/val/pqnet/#1/nat/portForward/#3/type/", "tcp"},
   };
   for (const auto &r : reads) {
      EXPECT_EQ(Get(r.path.c_str()), r.value) << r.path;
   }

   /* The new machine's password is written by the asking peer and never sent back. */
   const RightCase rights[] = {
      {"/h/vm/cmd/##1/op/createVm/in/password/", VMDB_PERM_SET, 0},
      {"/h/vm/cmd/##1/op/createVm/in/password/", VMDB_PERM_UNSET, 0},
      {"/h/vm/cmd/##1/op/createVm/in/password/", VMDB_PERM_READ, VMDB_E_ACCESS_DENIED},
      {"/h/vm/cmd/##1/op/createVm/in/user/", VMDB_PERM_READ, 0},
      {"/host2/#1/pqnetState/req/#1/val/nic/#1/type/", VMDB_PERM_SET, 0},
      {"/host2/#1/pqnetState/val/nic/#1/type/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
   };
   ExpectRights(rights);
}

/* The console subtree: its choices, defaults, commands and what a peer may do. */
TEST_F(VmdbSchemaValuesTest, ConsoleSubtree)
{
   VmdbSchemaDecl d;
   VmdbSchemaDecl_Begin(&d, db, "test", VMDB_PERM_READ);
   ASSERT_GE(DeclareAt(&d, "/vm/#/mks/", 1, VmdbSchema_DeclareMks), 0);
   ASSERT_GE(VmdbSchemaDecl_End(&d, "test", 1), 0);

   struct {
      const char *path;
      const char *value;
      VmdbError status;
   } cases[] = {
      {"/vm/#1/mks/grabState/val/", "grabbed", 0},
      {"/vm/#1/mks/grabState/val/", "Grabbed", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/grabState/req/#1/val/", "ungrabbedSoft", 0},
      {"/vm/#1/mks/grabState/req/#1/val/", "released", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/windowState/val/", "fullScreen", 0},
      {"/vm/#1/mks/windowState/val/", "fullscreen", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/windowState/new/", "/vm/#1/mks/grabState/req/#1/", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/view/val/", "-42", 0},
      {"/vm/#1/mks/displayTopology/#2/isPrimary/", "2", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/remote/cmd/##3/op/", "reconnect", 0},
      {"/vm/#1/mks/remote/cmd/##3/op/", "disconnect", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/keyMap/entries/#1/action/", "swallow", 0},
      {"/vm/#1/mks/keyMap/entries/#1/action/swallow/", "1", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/keyMap/entries/#1/action/", "remap", 0},
      {"/vm/#1/mks/keyMap/entries/#1/action/", "drop", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/keyMap/entries/#1/when/numLock/", "on", 0},
      {"/vm/#1/mks/keyMap/entries/#1/when/numLock/", "leftDown", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/keyMap/entries/#1/when/alt/", "eitherDown", 0},
      {"/vm/#1/mks/keyMap/entries/#1/when/alt/", "on", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/cmd/##7/op/", "setDisplayTopology", 0},
      {"/vm/#1/mks/cmd/##7/op/setDisplayTopology/in/screens/#1/width/", "1024", 0},
      {"/vm/#1/mks/cmd/##7/op/setDisplayTopology/in/screens/#2/x/", "1024", 0},
      {"/vm/#1/mks/cmd/##7/op/setDisplayTopology/in/screens/#2/width/", "wide", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/cmd/##7/op/", "paint", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mks/cmd/##8/op/", "getScreenshot", 0},
      {"/vm/#1/mks/cmd/##8/op/getScreenshot/out/#1/screenshotData/", "iVBORw0K", 0},
      {"/vm/#1/mks/cmd/##8/op/getScreenshot/out/#1/screenshotData/", "<png>", VMDB_E_TYPE_MISMATCH},
   };
   LogCapture quiet;
   for (const auto &c : cases) {
      EXPECT_EQ(Vmdb_Set(ctx, c.path, c.value), c.status) << c.path << " = " << c.value;
   }

   struct {
      const char *path;
      const char *value;
   } reads[] = {
      {"/vm/#2/mks/grabState/val/", "ungrabbedHard"},
      {"/vm/#2/mks/windowState/val/", "windowed"},
      {"/vm/#2/mks/vnc/enabled/", "0"},
      {"/vm/#2/mks/vnc/port/", "5900"},
      {"/vm/#1/mks/displayTopology/#2/width/", "0"},
      {"/vm/#1/mks/keyMap/entries/#2/when/ctrl/", "any"},
      {"/vm/#1/mks/keyMap/entries/#2/when/scrollLock/", "ignore"},
      {"/vm/#1/mks/keyMap/entries/#1/action/remap/guiR/", "0"},
      {"/vm/#1/mks/keyModifiers/ctrl/", "1"},
      {"/vm/#1/mks/keyModifiers/shift/", "0"},
      {"/vm/#1/mks/keyModifiers/alt/", "1"},
      {"/vm/#1/mks/keyModifiers/gui/", "0"},
      {"/vm/#1/mks/keyModifiers/rightGuiKey/", "-1"},
      {"/vm/#1/mks/screen/#1/root/x/", "0"},
      {"/vm/#1/mks/screen/#1/flags/isPrimary/", "0"},
   };
   for (const auto &r : reads) {
      EXPECT_EQ(Get(r.path), r.value) << r.path;
   }

   /* The window list is the peers' to change, the screens only to read; the remote-display key is not theirs. */
   const RightCase rights[] = {
      {"/vm/#1/mks/windows/#1/zOrder/", VMDB_PERM_SET, 0},
      {"/vm/#1/mks/windows/#1/zOrder/", VMDB_PERM_UNSET, 0},
      {"/vm/#1/mks/screen/#1/size/width/", VMDB_PERM_READ, 0},
      {"/vm/#1/mks/screen/#1/size/width/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
      {"/vm/#1/mks/focusEvent/", VMDB_PERM_SET, 0},
      {"/vm/#1/mks/hotKey/keylist/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
      {"/vm/#1/mks/uiHookedKeys/keylist/", VMDB_PERM_SET, 0},
      {"/vm/#1/mks/vnc/key/", VMDB_PERM_READ, VMDB_E_ACCESS_DENIED},
      {"/vm/#1/mks/vnc/port/", VMDB_PERM_READ, 0},
   };
   ExpectRights(rights);
}

TEST_F(VmdbSchemaValuesTest, UserAndHostTreesOfTheHostServicesRun)
{
   ASSERT_GE(VmdbSchema_DeclareHostServices(db, 0), 0);
   const char kPrefs[] = "/user/prefState/val/vmui/";
   std::string vmPath = std::string(kPrefs) + "defaultVMPath/";
   std::string selected = vmPath + "path/";

   const SetCase cases[] = {
      /* The default VM path names one of its two children. */
      {vmPath.c_str(), "path", 0},
      {selected.c_str(), "/home/u/vms", 0},
      {vmPath.c_str(), "default", 0},
      {vmPath.c_str(), "Path", VMDB_E_TYPE_MISMATCH},
      {vmPath.c_str(), "path/x", VMDB_E_TYPE_MISMATCH},
      {"/user/usbHistoryState/sortOrder/", "descending", 0},
      {"/user/usbHistoryState/sortOrder/", "Ascending", VMDB_E_TYPE_MISMATCH},
      {"/user/usbHistoryState/val/#1/vendorID/", "vendor", VMDB_E_TYPE_MISMATCH},
      /* Each command queue offers its own operations only. */
      {"/user/cmd/##1/op/", "httpDownload", 0},
      {"/user/cmd/##1/op/", "setHostSettings", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/cmd/##1/op/", "setHostSettings", 0},
      {"/host2/#1/cmd/##1/op/", "httpDownload", VMDB_E_TYPE_MISMATCH},
      /* The proposed settings are checked as the settings. */
      {"/host2/#1/cmd/##1/op/setHostSettings/in/val/autorun/", "on", 0},
      {"/host2/#1/cmd/##1/op/setHostSettings/in/val/autorun/", "maybe", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/settingsState/req/#1/val/qor/priority/grabbed/", "high", 0},
      /* Only a hints request carries parameters; a menu has no items. */
      {"/user/hintsState/req/#1/param/reset/", "1", 0},
      {"/user/prefState/req/#1/param/reset/", "1", VMDB_E_NOT_FOUND},
      {"/user/prefState/val/vmui/view/toolbars/menu/items/count/", "3", VMDB_E_NOT_FOUND},
      {"/user/prefState/val/vmui/view/toolbars/power/items/count/", "3", 0},
      {"/user/prefState/val/vmui/vmBehavior/askBeforeRevert/", "1", 0},
      {"/user/prefState/val/vmui/targetProduct/kind/", "keln", 0},
      {"/user/prefState/val/vmui/targetProduct/kind/", "Keln", VMDB_E_TYPE_MISMATCH},
      {"/host2/#1/setup/product/uiVersion/", "6", 0},
   };
   LogCapture quiet;
   ExpectSets(cases);

   const ReadCase reads[] = {
      {"/user/prefState/val/mks/grabOnKeyPress/", "0"},
      {"/user/prefState/val/mks/grabOnMouseClick/", "1"},
      {"/user/prefState/val/mks/grabOnMouseEnter/", "1"},
      {"/user/prefState/val/mks/ungrabOnMouseLeave/", "1"},
      {"/user/prefState/val/mks/hideCursorOnUngrab/", "1"},
      {"/user/prefState/req/#2/val/mks/grabOnMouseClick/", "1"},
      {"/user/hintsState/req/#2/val/hint/#1/enabled/", "1"},
      /* The two groups of the same names are separate nodes. */
      {"/user/prefState/val/vmui/askBeforeRevert/", "0"},
      {"/user/prefState/val/vmui/vmBehavior/askBeforeRevert/", "1"},
      {"/user/prefState/val/vmui/powerOnAtStart/enabled/", "poweredOn"},
      {"/user/prefState/val/vmui/newVmWizard/guestOS/", "winXPPro"},
      {"/user/prefState/val/vmui/recentHosts/size/", "8"},
      {"/user/usbHistoryState/sortOrder/", "descending"},
      {"/user/usbHistoryState/val/#2/productID/", "-1"},
      {"/appdata/Pelqar/VIRI/singleUser/", "0"},
      {"/appdata/Pelqar/VIRI/qorRestrictedMode/", "0"},
      {"/host2/#2/setup/product/uiVersion/", "0"},
   };
   ExpectReads(reads);

   /* Peers read the user's and host's state, and write requests and commands. */
   const RightCase rights[] = {
      {"/user/prefState/val/vmui/releaseDebuggingEnabled/", VMDB_PERM_READ, 0},
      {"/user/prefState/val/vmui/releaseDebuggingEnabled/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
      {"/user/prefState/req/#1/val/vmui/releaseDebuggingEnabled/", VMDB_PERM_SET, 0},
      {"/user/hintsState/req/#1/param/reset/", VMDB_PERM_SET, 0},
      {"/user/hintsState/req/#1/param/reset/", VMDB_PERM_UNSET, 0},
      {"/user/usbHistoryState/sortOrder/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
      {"/user/cmd/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
      {"/user/cmd/##1/op/httpDownload/in/url/", VMDB_PERM_SET, 0},
      {"/host2/#1/cmd/", VMDB_PERM_UNSET, VMDB_E_ACCESS_DENIED},
      {"/host2/#1/cmd/##1/op/", VMDB_PERM_SET, 0},
      {"/host2/#1/cmd/##1/op/setHostSettings/in/val/autorun/", VMDB_PERM_SET, 0},
      {"/host2/#1/settingsState/val/autorun/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
      {"/host2/#1/setup/secpolicyPath/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
      {"/appdata/Pelqar/VIRI/singleUser/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
   };
   ExpectRights(rights);
}
