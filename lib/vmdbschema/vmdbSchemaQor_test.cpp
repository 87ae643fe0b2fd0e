/*
 * vmdbSchemaQor_test.cpp --
 *
 *    The VM process node "qor" (vmQor.decl) as its caller declares it at
 *    "/vm/#/qor/": the top-level rows and small groups that the fixtures
 *    of testdata/qor*.dump leave out, the copy of the configuration state
 *    in its requests, the secret nodes that peers may write but not read,
 *    and a power request with its parameters and references.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/logCapture.h"
#include "vmdb/vmdb.h"
#include "vmdbschema/vmdbSchemaDecls.h"
#include "vmdbschema/testHelpers/secretNodes.h"
#include "vmdbschema/vmdbSchemaDump.h"

namespace {

const char kQor[] = "/vm/#/qor/";

/* The dump of the whole node, one line per schema node. */
std::vector<std::string>
QorDump()
{
   VmdbSchemaDumpCall call = {kQor, 1, "VmdbSchema_DeclareQorTree"};
   char *dump = nullptr;
   LogCapture log;
   EXPECT_GE(VmdbSchema_DumpDeclared(&call, 1, kQor, false, &dump), 0) << log.Text();
   EXPECT_EQ(log.Text(), "");
   std::vector<std::string> lines;
   if (dump != nullptr) {
      std::istringstream in(dump);
      free(dump);
      for (std::string line; std::getline(in, line);) {
         lines.push_back(line);
      }
   }
   return lines;
}

bool
StartsWith(const std::string &text, const std::string &prefix)
{
   return text.compare(0, prefix.size(), prefix) == 0;
}

/* The subtrees that a qor*.dump fixture holds ("@dump" lines). */
std::vector<std::string>
FixtureSubtrees()
{
   std::vector<std::string> dumped;
   for (const auto &entry : std::filesystem::directory_iterator(VMDBSCHEMA_TESTDATA)) {
      std::string name = entry.path().filename().string();
      if (!StartsWith(name, "qor") || entry.path().extension() != ".dump") {
         continue;
      }
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
         if (StartsWith(line, "@dump ")) {
            dumped.push_back(line.substr(6));
         }
      }
   }
   return dumped;
}

/* What the fixtures leave out, but the configuration state and its request copy. */
const char kOtherRows[] = R"(/vm/#/qor/allowHeadless/ boolean 7 "0"
/vm/#/qor/autodetect/ none 7 -
/vm/#/qor/autodetect/#/ none 7 -
/vm/#/qor/autodetect/#/hostdev/ string 7 -
/vm/#/qor/backgroundJob/ none 1 -
/vm/#/qor/caps/ none 1 -
/vm/#/qor/caps/forceAutoRevert/ boolean 1 "0"
/vm/#/qor/caps/hasIndependentDisks/ boolean 1 "0"
/vm/#/qor/caps/hasSuspendedDisk/ boolean 1 "0"
/vm/#/qor/caps/runningDiskState/ boolean 1 "0"
/vm/#/qor/caps/softExecStateChange/ boolean 1 "0"
/vm/#/qor/cfgState/ none 1 -
/vm/#/qor/cfgState/new/ reference 7 - target "../req/#"
/vm/#/qor/cfgState/req/ none 7 -
/vm/#/qor/cfgState/req/#/ none 7 -
/vm/#/qor/cfgState/req/#/allowCancel/ boolean 7 "0"
/vm/#/qor/cfgState/req/#/answers/ none 7 -
/vm/#/qor/cfgState/req/#/answers/#/ none 7 -
/vm/#/qor/cfgState/req/#/answers/#/choice/ integer 7 "-1"
/vm/#/qor/cfgState/req/#/answers/#/id/ string 7 -
/vm/#/qor/cfgState/req/#/answers/#/suppress/ boolean 7 "0"
/vm/#/qor/cfgState/req/#/cancel/ boolean 7 "0"
/vm/#/qor/cfgState/req/#/param/ none 7 -
/vm/#/qor/cfgState/req/#/status/ child 7 -
/vm/#/qor/cfgState/req/#/status/canceled/ none 7 -
/vm/#/qor/cfgState/req/#/status/done/ none 7 -
/vm/#/qor/cfgState/req/#/status/error/ none 7 -
/vm/#/qor/cfgState/req/#/status/error/event/ string 7 -
/vm/#/qor/cfgState/req/#/status/error/id/ string 7 -
/vm/#/qor/cfgState/req/#/status/error/text/ string 7 -
/vm/#/qor/cfgState/req/#/status/progress/ integer 7 "0"
/vm/#/qor/cfgVersion/ integer 1 "1"
/vm/#/qor/chkptState/ none 1 -
/vm/#/qor/connections/ none 1 -
/vm/#/qor/control/ none 7 -
/vm/#/qor/control/changeCounter/ integer 7 "0"
/vm/#/qor/control/grabState/ integer 7 "0"
/vm/#/qor/control/notify/ integer 7 "0"
/vm/#/qor/control/optionA/ boolean 7 "0"
/vm/#/qor/control/optionB/ boolean 7 "0"
/vm/#/qor/control/optionLevel/ integer 7 "0"
/vm/#/qor/control/streamPrefetch/ boolean 7 "0"
/vm/#/qor/control/usbListRefresh/ boolean 7 "0"
/vm/#/qor/copypaste/ none 1 -
/vm/#/qor/dev/ none 1 -
/vm/#/qor/dev/paraNet/ none 1 -
/vm/#/qor/dev/paraNet/#/ none 1 -
/vm/#/qor/dev/paraNet/#/active/ boolean 1 "0"
/vm/#/qor/dev/paraNet/#/macAddress/ string 1 -
/vm/#/qor/dev/paraNet/#/revision/ integer 1 "0"
/vm/#/qor/dev/paraNet/#/version/ integer 1 "0"
/vm/#/qor/dnd/ none 1 -
/vm/#/qor/execState/ none 1 -
/vm/#/qor/ft/ none 1 -
/vm/#/qor/ghIntegration/ none 1 -
/vm/#/qor/gosInstalledStatus/ one-of 1 "unknown" values "notFound" "unknown"
/vm/#/qor/guestTools/ none 1 -
/vm/#/qor/guestXfer/ none 1 -
/vm/#/qor/guestXfer/a/ none 7 -
/vm/#/qor/guestXfer/a/req/ none 7 -
/vm/#/qor/guestXfer/a/req/#/ none 7 -
/vm/#/qor/guestXfer/a/req/#/count/ integer 7 "0"
/vm/#/qor/guestXfer/a/req/#/guestDest/ binary 7 -
/vm/#/qor/guestXfer/a/req/#/guestPaths/ binary 7 -
/vm/#/qor/guestXfer/a/req/#/hostPaths/ binary 7 -
/vm/#/qor/guestXfer/a/req/#/in/ binary 7 -
/vm/#/qor/guestXfer/a/req/#/items/ binary 7 -
/vm/#/qor/guestXfer/a/req/#/op/ string 7 -
/vm/#/qor/guestXfer/a/req/#/out/ binary 7 -
/vm/#/qor/guestXfer/a/req/#/sequential/ boolean 7 "0"
/vm/#/qor/guestXfer/a/req/#/status/ string 7 -
/vm/#/qor/guestXfer/a/req/#/text/ string 7 -
/vm/#/qor/guestXfer/a/toolsLevel/ integer 7 "3"
/vm/#/qor/guestXfer/a/toolsReq/ none 7 -
/vm/#/qor/guestXfer/a/toolsReq/#/ none 7 -
/vm/#/qor/guestXfer/a/toolsReq/#/count/ integer 7 "0"
/vm/#/qor/guestXfer/a/toolsReq/#/guestDest/ binary 7 -
/vm/#/qor/guestXfer/a/toolsReq/#/guestPaths/ binary 7 -
/vm/#/qor/guestXfer/a/toolsReq/#/hostPaths/ binary 7 -
/vm/#/qor/guestXfer/a/toolsReq/#/in/ binary 7 -
/vm/#/qor/guestXfer/a/toolsReq/#/items/ binary 7 -
/vm/#/qor/guestXfer/a/toolsReq/#/op/ string 7 -
/vm/#/qor/guestXfer/a/toolsReq/#/out/ binary 7 -
/vm/#/qor/guestXfer/a/toolsReq/#/sequential/ boolean 7 "0"
/vm/#/qor/guestXfer/a/toolsReq/#/status/ string 7 -
/vm/#/qor/guestXfer/a/toolsReq/#/text/ string 7 -
/vm/#/qor/guestXfer/aEnabled/ boolean 7 "1"
/vm/#/qor/guestXfer/b/ none 7 -
/vm/#/qor/guestXfer/b/req/ none 7 -
/vm/#/qor/guestXfer/b/req/#/ none 7 -
/vm/#/qor/guestXfer/b/req/#/count/ integer 7 "0"
/vm/#/qor/guestXfer/b/req/#/guestDest/ binary 7 -
/vm/#/qor/guestXfer/b/req/#/guestPaths/ binary 7 -
/vm/#/qor/guestXfer/b/req/#/hostPaths/ binary 7 -
/vm/#/qor/guestXfer/b/req/#/in/ binary 7 -
/vm/#/qor/guestXfer/b/req/#/items/ binary 7 -
/vm/#/qor/guestXfer/b/req/#/op/ string 7 -
/vm/#/qor/guestXfer/b/req/#/out/ binary 7 -
/vm/#/qor/guestXfer/b/req/#/sequential/ boolean 7 "0"
/vm/#/qor/guestXfer/b/req/#/status/ string 7 -
/vm/#/qor/guestXfer/b/req/#/text/ string 7 -
/vm/#/qor/guestXfer/b/toolsLevel/ integer 7 "3"
/vm/#/qor/guestXfer/b/toolsReq/ none 7 -
/vm/#/qor/guestXfer/b/toolsReq/#/ none 7 -
/vm/#/qor/guestXfer/b/toolsReq/#/count/ integer 7 "0"
/vm/#/qor/guestXfer/b/toolsReq/#/guestDest/ binary 7 -
/vm/#/qor/guestXfer/b/toolsReq/#/guestPaths/ binary 7 -
/vm/#/qor/guestXfer/b/toolsReq/#/hostPaths/ binary 7 -
/vm/#/qor/guestXfer/b/toolsReq/#/in/ binary 7 -
/vm/#/qor/guestXfer/b/toolsReq/#/items/ binary 7 -
/vm/#/qor/guestXfer/b/toolsReq/#/op/ string 7 -
/vm/#/qor/guestXfer/b/toolsReq/#/out/ binary 7 -
/vm/#/qor/guestXfer/b/toolsReq/#/sequential/ boolean 7 "0"
/vm/#/qor/guestXfer/b/toolsReq/#/status/ string 7 -
/vm/#/qor/guestXfer/b/toolsReq/#/text/ string 7 -
/vm/#/qor/guestXfer/bDisabled/ boolean 7 "0"
/vm/#/qor/guestXfer/busy/ boolean 7 "0"
/vm/#/qor/guestXfer/channel/ none 7 -
/vm/#/qor/guestXfer/channel/id/ integer 7 "-1"
/vm/#/qor/guestXfer/channel/idle/ boolean 7 "0"
/vm/#/qor/guestXfer/disabled/ boolean 7 "0"
/vm/#/qor/guestXfer/pointer/ none 7 -
/vm/#/qor/guestXfer/pointer/#/ none 7 -
/vm/#/qor/guestXfer/pointer/#/buttons/ integer 7 "0"
/vm/#/qor/guestXfer/pointer/#/noPosition/ boolean 7 "0"
/vm/#/qor/guestXfer/pointer/#/status/ string 7 -
/vm/#/qor/guestXfer/pointer/#/x/ integer 7 "0"
/vm/#/qor/guestXfer/pointer/#/y/ integer 7 "0"
/vm/#/qor/hostFacility/ none 1 -
/vm/#/qor/hostFacility/on/ boolean 1 "0"
/vm/#/qor/hotplug/ none 1 -
/vm/#/qor/hwVersion/ integer 1 "1"
/vm/#/qor/id/ integer 1 "-1"
/vm/#/qor/idle/ boolean 1 "1"
/vm/#/qor/kestrin/ none 1 -
/vm/#/qor/kestrin/HotButton/ none 1 -
/vm/#/qor/kestrin/HotButton/_devName/ string 1 -
/vm/#/qor/kestrin/HotButton/sleepState/ integer 1 "-1"
/vm/#/qor/kestrin/PowerPolicies/ none 1 -
/vm/#/qor/kestrin/PowerPolicies/_devName/ string 1 -
/vm/#/qor/kestrin/PowerPolicies/data/ binary 1 -
/vm/#/qor/kestrin/PowerPolicies/length/ integer 1 "-1"
/vm/#/qor/localMksOwner/ string 7 -
/vm/#/qor/logFilename/ string 1 -
/vm/#/qor/media/ none 7 -
/vm/#/qor/media/cmd/ none 7 -
/vm/#/qor/media/cmd/##/ none 7 -
/vm/#/qor/media/cmd/##/allowCancel/ boolean 1 "0"
/vm/#/qor/media/cmd/##/cancel/ boolean 7 "0"
/vm/#/qor/media/cmd/##/op/ child 7 -
/vm/#/qor/media/cmd/##/op/eject/ none 7 -
/vm/#/qor/media/cmd/##/op/eject/in/ none 7 -
/vm/#/qor/media/cmd/##/op/eject/in/index/ integer 7 "0"
/vm/#/qor/media/cmd/##/status/ child 1 -
/vm/#/qor/media/cmd/##/status/done/ none 1 -
/vm/#/qor/media/cmd/##/status/error/ none 1 -
/vm/#/qor/media/cmd/##/status/error/errCode/ integer 1 "-1"
/vm/#/qor/media/cmd/##/status/error/errMsg/ string 1 -
/vm/#/qor/media/cmd/##/status/inProgress/ none 1 -
/vm/#/qor/media/cmd/##/status/inProgress/percentDone/ integer 1 "-1"
/vm/#/qor/media/cmd/##/status/inProgress/statusMessage/ string 1 -
/vm/#/qor/media/cmd/##/user/ string 7 -
/vm/#/qor/migrateState/ none 1 -
/vm/#/qor/mstat/ none 1 -
/vm/#/qor/mstat/#/ none 1 -
/vm/#/qor/mstat/#/#/ none 1 -
/vm/#/qor/mstat/#/#/value/ integer 1 "0"
/vm/#/qor/pid/ integer 1 "-1"
/vm/#/qor/plenar/ none 1 -
/vm/#/qor/plm/ none 1 -
/vm/#/qor/policy/ none 1 -
/vm/#/qor/productCompatibility/ one-of 1 "hosted" values "hosted" "keln"
/vm/#/qor/rawCfgState/ none 1 -
/vm/#/qor/readOnlyCfg/ boolean 1 "0"
/vm/#/qor/remDev/ none 1 -
/vm/#/qor/replay/ none 1 -
/vm/#/qor/replay/stateCheck/ boolean 1 "0"
/vm/#/qor/replay/unsupportedReason/ one-of 1 "none" values "none" "unsupportedProduct" "vsmp" "unsupportedCPU" "unsupportedGuestOS" "notConfigured" "HVNotEnabled" "no64bitGuestOnCPUType" "unsupportedGuestOSForCPUType" "apicDisabled" "conflictingOptions" "HVNotUsable"
/vm/#/qor/restrictedMode/ boolean 7 "0"
/vm/#/qor/runtimeState/ none 1 -
/vm/#/qor/security/ none 1 -
/vm/#/qor/session/ none 1 -
/vm/#/qor/sessionResult/ none 1 -
/vm/#/qor/sharedFoldersEnabled/ boolean 1 "1"
/vm/#/qor/slotDev/ none 1 -
/vm/#/qor/snapshot/ none 1 -
/vm/#/qor/sound/ none 7 -
/vm/#/qor/sound/hostOutput/ string 7 -
/vm/#/qor/startTime/ integer 1 "0"
/vm/#/qor/stream/ none 1 -
/vm/#/qor/stream/buffered/ integer 1 "0"
/vm/#/qor/stream/rcDownloadRate/ integer 1 "0"
/vm/#/qor/stream/rcSize/ integer 1 "0"
/vm/#/qor/testOnly/ none 1 -
/vm/#/qor/type/ one-of 1 "unknown" values "unknown" "bnx" "morv" "keln"
/vm/#/qor/uiClients/ none 7 -
/vm/#/qor/uiClients/#/ none 7 -
/vm/#/qor/uiClients/#/name/ string 7 -
/vm/#/qor/upgradeJob/ none 1 -
/vm/#/qor/usbCmd/ none 1 -
/vm/#/qor/usbDev/ none 1 -
/vm/#/qor/usbDevEvent/ boolean 1 "0"
/vm/#/qor/usbDevInit/ boolean 1 "0"
/vm/#/qor/usbReady/ boolean 1 "0"
/vm/#/qor/values/ none 1 -
/vm/#/qor/wirelessIcon/ none 1 -
/vm/#/qor/wirelessIcon/iconClicked/ integer 1 "0"
)";

class VmdbSchemaQorDbTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      TestLog_Path();
      ASSERT_EQ(Vmdb_AllocDb(&db), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), 0);
      /* As the VM list's declaration does: "qor" declared and entered, then the tree. */
      VmdbSchemaDecl d;
      VmdbSchemaDecl_Begin(&d, db, "test", VMDB_PERM_READ);
      for (const char *dir : {"vm", "#", "qor"}) {
         VmdbSchemaDecl_Node(&d, 0, dir, VMDB_TYPE_DIRECTORY, nullptr);
         VmdbSchemaDecl_Enter(&d, 0);
      }
      ASSERT_GE(VmdbSchema_DeclareQorTree(&d), 0);
      EXPECT_STREQ(d.basePath, kQor);
      EXPECT_EQ(d.depth, 3);
      EXPECT_EQ(d.flags[3], VMDB_PERM_READ);
      /* The caller's next node lands beside "qor". */
      VmdbSchemaDecl_Leave(&d, 0);
      VmdbSchemaDecl_Node(&d, 0, "next", VMDB_TYPE_STRING, nullptr);
      VmdbSchemaDecl_Leave(&d, 0);
      VmdbSchemaDecl_Leave(&d, 0);
      ASSERT_GE(VmdbSchemaDecl_End(&d, "test", 1), 0);
      ASSERT_STREQ(d.basePath, "/");
      EXPECT_EQ(Vmdb_CheckSchemaPerm(db, "/vm/#/next/", VMDB_PERM_READ), 0);
   }
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx);
      Vmdb_ReleaseDb(db);
   }

   struct SetCase {
      std::string path;   /* below "/vm/#1/qor/" */
      const char *value;
      VmdbError status;
   };
   struct ReadCase {
      std::string path;   /* below "/vm/#1/qor/" */
      const char *value;
   };

   void ExpectSets(const std::vector<SetCase> &sets)
   {
      LogCapture quiet;
      for (const SetCase &s : sets) {
         EXPECT_EQ(Vmdb_Set(ctx, (kVm1 + s.path).c_str(), s.value), s.status)
            << s.path << " = " << s.value;
      }
   }

   void ExpectReads(const std::vector<ReadCase> &reads)
   {
      for (const ReadCase &r : reads) {
         EXPECT_EQ(Get(kVm1 + r.path), r.value) << r.path;
      }
   }

   const std::string kVm1 = "/vm/#1/qor/";

   std::string Get(const std::string &path)
   {
      char *copy = nullptr;
      VmdbError err = Vmdb_GetAlloc(ctx, nullptr, path.c_str(), &copy);
      std::string value = err < 0 ? "<" + std::to_string(err) + ">"
                                  : copy != nullptr ? copy : "<none>";
      free(copy);
      return value;
   }

   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
};

} // namespace

TEST(VmdbSchemaQorTest, RowsOutsideTheFixturesAndTheConfigurationState)
{
   TestLog_Path();
   std::vector<std::string> subtrees = FixtureSubtrees();
   ASSERT_EQ(subtrees.size(), 28u);
   const std::string val = std::string(kQor) + "cfgState/val/";
   const std::string copy = std::string(kQor) + "cfgState/req/#/val/";
   std::string other;
   size_t total = 0;
   for (const std::string &line : QorDump()) {
      total++;
      std::string path = line.substr(0, line.find(' '));
      bool elsewhere = StartsWith(path, val) || StartsWith(path, copy);
      for (const std::string &s : subtrees) {
         elsewhere = elsewhere || (StartsWith(path, s) && path != s);
      }
      if (!elsewhere) {
         other += line + "\n";
      }
   }
   EXPECT_EQ(other, kOtherRows);
   /* 1,368 rows of its own and the configuration state twice, live and in its requests. */
   EXPECT_EQ(total, 1368u + 2 * 658u);
}

TEST(VmdbSchemaQorTest, ConfigurationRequestsCarryACopyOfTheLiveState)
{
   TestLog_Path();
   const std::string val = std::string(kQor) + "cfgState/val/";
   const std::string copy = std::string(kQor) + "cfgState/req/#/val/";
   std::string live, copied;
   for (const std::string &line : QorDump()) {
      std::istringstream words(line);
      std::string path, type, rest;
      uint32_t flags = 0;
      words >> path >> type >> flags;
      std::getline(words, rest);
      if (StartsWith(path, val)) {
         live += path.substr(val.size()) + " " + type + rest + " link\n";
      } else if (StartsWith(path, copy)) {
         /* Peers write the whole request; its secrets they cannot read back. */
         std::string rel = path.substr(copy.size());
         EXPECT_EQ(flags, SecretNodeOf(rel) != nullptr ? 6u : 7u) << path;
         copied += rel + " " + type + rest + "\n";
      }
   }
   EXPECT_NE(live.find("dataFileKey/ string - link\n"), std::string::npos);
   EXPECT_EQ(copied, live);
}

/* Secrets that peers hand in: they may write and clear them, never read them back. */
TEST_F(VmdbSchemaQorDbTest, PasswordsThatPeersHandInAreNotReadable)
{
   const struct {
      const char *path;
      const char *why;
   } secrets[] = {
      {"security/passwordChangeStart/oldPassword/", "the host starts a password change"},
      {"security/passwordChangeStart/newPassword/", "the host starts a password change"},
      {"ghIntegration/cmd/##/op/autologonSet/in/password/", "a command's input to the guest"},
      {"cfgState/req/#/val/dataFileKey/", "a configuration request's input"},
      {"cfgState/req/#/val/parentDataFileKeys/", "a configuration request's input"},
      {"cfgState/req/#/val/vnc/key/", "a configuration request's input"},
   };
   for (const auto &s : secrets) {
      std::string path = std::string(kQor) + s.path;
      SCOPED_TRACE(path + ": " + s.why);
      LogCapture log;
      EXPECT_EQ(Vmdb_CheckSchemaPerm(db, path.c_str(), VMDB_PERM_READ), VMDB_E_ACCESS_DENIED);
      EXPECT_EQ(Vmdb_CheckSchemaPerm(db, path.c_str(), VMDB_PERM_SET), 0);
      EXPECT_EQ(Vmdb_CheckSchemaPerm(db, path.c_str(), VMDB_PERM_UNSET), 0);
   }
   /* Their neighbours keep what the peers need: the toggles and the user name. */
   for (const char *path : {"security/passwordChangeStart/toggle/",
                            "security/keyLocatorCacheRequest/data/",
                            "ghIntegration/cmd/##/op/autologonSet/in/username/"}) {
      EXPECT_EQ(Vmdb_CheckSchemaPerm(db, (std::string(kQor) + path).c_str(), VMDB_PERM_READ), 0)
         << path;
   }
}

TEST_F(VmdbSchemaQorDbTest, PowerRequestWithItsParametersAndReferences)
{
   ExpectSets({
      {"execState/req/#1/val/", "poweredOn", 0},
      {"execState/req/#2/val/", "PoweredOn", VMDB_E_TYPE_MISMATCH},
      {"execState/req/#2/val/", "running", VMDB_E_TYPE_MISMATCH},
      {"execState/req/#1/param/softOption/", "soft", 0},
      {"execState/req/#1/param/softOption/", "Soft", VMDB_E_TYPE_MISMATCH},
      {"execState/req/#1/param/startPaused/", "1", 0},
      {"execState/req/#1/param/lockOut/", "yes", VMDB_E_TYPE_MISMATCH},
      {"execState/req/#1/param/softOptionTimeoutMicroSeconds/", "2000000", 0},
      {"execState/req/#1/param/cmdPath/", "/vm/#1/cmd/##3/", 0},
      {"execState/val/", "fastSuspended", 0},
      {"execState/val/", "poweredon", VMDB_E_TYPE_MISMATCH},
      /* "new" names a request of its own queue only. */
      {"execState/new/", "../req/#1", 0},
      {"execState/new/", "/vm/#1/qor/execState/req/#1/", 0},
      {"execState/new/", "/vm/#1/qor/cfgState/req/#1/", VMDB_E_TYPE_MISMATCH},
      {"execState/new/", "../val", VMDB_E_TYPE_MISMATCH},
      {"cfgState/new/", "/vm/#1/qor/cfgState/req/#2/", 0},
      {"cfgState/new/", "/vm/#1/qor/execState/req/#1/", VMDB_E_TYPE_MISMATCH},
      {"rawCfgState/new/", "/vm/#1/qor/cfgState/req/#2/", VMDB_E_TYPE_MISMATCH},
      {"remDev/#1/connectState/new/", "/vm/#1/qor/remDev/#1/connectState/req/#1/", 0},
      {"remDev/#1/connectState/new/", "/vm/#1/qor/execState/req/#1/", VMDB_E_TYPE_MISMATCH},
      {"guestTools/installState/new/", "/vm/#1/qor/execState/req/#1/", VMDB_E_TYPE_MISMATCH},
      /* The request's progress and outcome. */
      {"execState/req/#1/status/", "progress", 0},
      {"execState/req/#1/status/progress/", "50", 0},
      {"execState/req/#1/status/", "inProgress", VMDB_E_TYPE_MISMATCH},
      {"execState/req/#1/status/", "done", 0},
   });
   ExpectReads({
      {"execState/req/#1/val/", "poweredOn"},
      {"execState/req/#1/param/softOption/", "soft"},
      {"execState/req/#1/param/keepStdio/", "1"},
      {"execState/req/#1/param/reset/", "0"},
      {"execState/req/#1/status/", "done"},
      {"execState/new/", "/vm/#1/qor/execState/req/#1/"},
      {"execState/val/", "fastSuspended"},
      /* A request without a state of its own reads the live one. */
      {"execState/req/#2/val/", "fastSuspended"},
      {"execState/req/#2/param/softOption/", "default"},
      {"execState/req/#2/param/softOptionTimeoutMicroSeconds/", "0"},
   });
   /* The kiosk player removes the request once the state has changed. */
   EXPECT_EQ(Vmdb_Unset(ctx, (kVm1 + "execState/req/#1/").c_str()), 0);
   EXPECT_EQ(Get(kVm1 + "execState/req/#1/val/"), "fastSuspended");

   /* Peers ask through the queue; the state itself is the VM process's. */
   const struct {
      const char *path;
      uint32_t right;
      VmdbError status;
   } rights[] = {
      {"execState/req/#/val/", VMDB_PERM_SET, 0},
      {"execState/req/#/param/keepStdio/", VMDB_PERM_UNSET, 0},
      {"execState/new/", VMDB_PERM_SET, 0},
      {"execState/val/", VMDB_PERM_READ, 0},
      {"execState/val/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
      {"execState/", VMDB_PERM_SET, VMDB_E_ACCESS_DENIED},
   };
   for (const auto &r : rights) {
      EXPECT_EQ(Vmdb_CheckSchemaPerm(db, (std::string(kQor) + r.path).c_str(), r.right),
                r.status)
         << r.path << " " << r.right;
   }
}

TEST_F(VmdbSchemaQorDbTest, TheTreeChecksItsValues)
{
   ExpectSets({
      {"productCompatibility/", "keln", 0},
      {"productCompatibility/", "esx", VMDB_E_TYPE_MISMATCH},
      {"type/", "morv", 0},
      {"replay/unsupportedReason/", "HVNotUsable", 0},
      {"replay/unsupportedReason/", "hvNotUsable", VMDB_E_TYPE_MISMATCH},
      {"caps/forceAutoRevert/", "true", VMDB_E_TYPE_MISMATCH},
      {"mstat/#1/#2/value/", "17", 0},
      {"mstat/#1/value/", "17", VMDB_E_NOT_FOUND},
      {"plm/#1/#1/values/valarray/", "AAECAw==", 0},
      {"plm/#1/#1/values/valarray/", "00-ff", VMDB_E_TYPE_MISMATCH},
      {"chkptState/req/", "x", VMDB_E_NOT_FOUND},
      {"connections/#1/source/", "vncport", 0},
      {"connections/#1/source/", "ssh", VMDB_E_TYPE_MISMATCH},
      {"remDev/#1/connectState/req/#1/val/", "connected", 0},
      {"remDev/#1/status/", "recoverableError", 0},
      {"usbDev/#1/connectState/val/", "connected", 0},
      {"usbDev/#1/connectState/val/connected/port/", "3", 0},
      {"usbDev/#1/connectState/val/", "connected/port", VMDB_E_TYPE_MISMATCH},
      {"runtimeState/dev/#1/class/", "nic", 0},
      {"runtimeState/dev/#1/class/nic/emulation/", "e1000", 0},
      {"runtimeState/dev/#1/class/nic/emulation/", "e1000e", VMDB_E_TYPE_MISMATCH},
      {"runtimeState/dev/#1/class/memory/sizeMb/", "512", VMDB_E_ONE_OF},
      {"usbCmd/##1/op/", "usbStorageHotplug", 0},
      {"usbCmd/##1/op/usbStorageHotplug/in/deviceType/", "cdrom", 0},
      {"usbCmd/##1/op/usbStorageHotplug/in/deviceType/", "floppy", VMDB_E_TYPE_MISMATCH},
      {"guestTools/installState/val/", "initiated", 0},
      {"guestTools/installState/req/#1/val/", "none", 0},
      {"guestTools/installState/val/", "running", VMDB_E_TYPE_MISMATCH},
      {"guestTools/versionStatus/", "OK", VMDB_E_TYPE_MISMATCH},
      {"ft/out/needSecondaryReason/", "partial_hw_failure", 0},
      {"ft/out/needSecondaryReason/", "partialHwFailure", VMDB_E_TYPE_MISMATCH},
      {"migrateState/cmd/##1/op/", "upgrade", 0},
      {"migrateState/cmd/##1/op/", "abort", VMDB_E_TYPE_MISMATCH},
      {"migrateState/status/", "from", 0},
      {"migrateState/status/from/state/", "waiting", 0},
      {"migrateState/status/from/state/", "ready", VMDB_E_TYPE_MISMATCH},
      {"migrateState/status/to/state/", "ready", VMDB_E_ONE_OF},
      {"migrateState/status/", "start", VMDB_E_TYPE_MISMATCH},
      {"migrateState/cancel/", "3", 0},
      {"migrateState/lastStatus/status/", "inProgress", 0},
      {"migrateState/lastStatus/type/", "upgrade", 0},
      {"policy/cmd/##1/op/", "recordSnapshotUID", 0},
      {"policy/cmd/##1/op/recordSnapshotUID/in/type/", "reimage", 0},
      {"policy/cmd/##1/op/recordSnapshotUID/in/type/", "full", VMDB_E_TYPE_MISMATCH},
      {"testOnly/cmd/##1/op/", "hotRemove", 0},
      {"dnd/gh/cmd/##1/op/", "getCopyPasteData", 0},
      {"dnd/gh/cmd/##1/op/getCopyPasteData/out/formatData/#1/format/", "CF_TEXT",
       VMDB_E_TYPE_MISMATCH},
      {"dnd/hg/cmd/##1/op/", "setFCPFileList", 0},
      {"dnd/hg/cmd/##1/op/setFCPFileList/in/format/", "CF_HDROP", 0},
      {"dnd/hg/feedback/", "Link", VMDB_E_TYPE_MISMATCH},
      {"copypaste/hg/cmd/##1/op/", "send", 0},
      {"copypaste/hg/cmd/##1/op/send/in/data/", "not base64!", VMDB_E_TYPE_MISMATCH},
      {"plenar/plenarRequestOperation/#1/details/", "minimize", 0},
      {"plenar/plenarRequestOperation/#1/details/", "maximize", VMDB_E_TYPE_MISMATCH},
      {"plenar/windowContents/#1/windowId/", "1", VMDB_E_NOT_FOUND},
      {"ghIntegration/cmd/##1/op/", "setGuestHandler", 0},
      {"ghIntegration/cmd/##1/op/setGuestHandler/in/mimetype/", "text/plain", VMDB_E_NOT_FOUND},
      {"ghIntegration/cmd/##1/op/setGuestHandler/in/mimeType/", "text/plain", 0},
      {"hotplug/##1/op/", "deviceAdd", 0},
      {"hotplug/##1/op/deviceAdd/in/options/#1/key/", "ethernet0.present", 0},
      {"security/passwordChangeComplete/succeeded/", "2", VMDB_E_TYPE_MISMATCH},
      /* Commands whose defaults are read below. */
      {"migrateState/cmd/##2/op/", "to", 0},
      {"migrateState/cmd/##3/op/", "from", 0},
      {"policy/cmd/##2/op/", "setTarpoPolicies", 0},
      {"dnd/gh/cmd/##2/op/", "finish", 0},
      {"ghIntegration/cmd/##2/op/", "autologonRequirements", 0},
      {"usbCmd/##2/op/", "connectByPattern", 0},
   });
   ExpectReads({
      {"type/", "morv"},
      {"gosInstalledStatus/", "unknown"},
      {"cfgVersion/", "1"},
      {"pid/", "-1"},
      {"connections/#2/source/", "authd"},
      {"guestTools/installStatus/", "0"},
      {"guestTools/runningStatus/", "notRunning"},
      {"guestTools/installState/val/initiated/prompt/", "1"},
      {"migrateState/cmd/##2/op/to/in/resumeDuringPageIn/", "0"},
      {"migrateState/cmd/##3/op/from/in/resumeDuringPageIn/", "1"},
      {"migrateState/status/from/percentDone/", "-1"},
      /* Below a selector's other child nothing reads, not even a default. */
      {"migrateState/status/to/state/", "<-19>"},
      {"migrateState/lastStatus/id/", "-1"},
      {"policy/cmd/##2/op/setTarpoPolicies/in/usbAllowed/", "1"},
      {"policy/cmd/##2/op/setTarpoPolicies/in/disksReplicated/", "systemAndUser"},
      {"dnd/gh/cmd/##2/op/finish/in/effect/", "-1"},
      {"ghIntegration/trashFolder/empty/", "1"},
      {"ghIntegration/cmd/##2/op/autologonRequirements/out/passwordRequired/", "1"},
      {"usbCmd/##2/op/connectByPattern/out/status/", "-1"},
      {"ft/out/needSecondaryReason/", "partial_hw_failure"},
   });
}
