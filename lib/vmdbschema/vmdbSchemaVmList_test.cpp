/*
 * vmdbSchemaVmList_test.cpp --
 *
 *    The VM list and the access tree (vmList.decl) as a removed machine's
 *    scratch database declares them: the rows of one machine that the
 *    testdata/vm*.dump fixtures leave out, the scratch database itself,
 *    the secrets that peers hand in but cannot read back, and the values
 *    the tree accepts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/logCapture.h"
#include "vmdb/vmdb.h"
#include "vmdb/vmdbTestSupport.h"
#include "vmdbschema/vmdbSchemaDecls.h"
#include "vmdbschema/vmdbSchemaDump.h"

namespace {

bool
StartsWith(const std::string &text, const std::string &prefix)
{
   return text.compare(0, prefix.size(), prefix) == 0;
}

std::string
Dump(const char *path)
{
   VmdbSchemaDumpCall call = {"/", 1, "VmdbSchema_DeclareVmScratchDb"};
   char *dump = nullptr;
   LogCapture log;
   EXPECT_GE(VmdbSchema_DumpDeclared(&call, 1, path, false, &dump), 0) << log.Text();
   EXPECT_EQ(log.Text(), "");
   std::string text = dump != nullptr ? dump : "";
   free(dump);
   return text;
}

/* The rows of "/vm/" outside the subtrees that fixtures and other tests hold. */
const char kVmRows[] = R"(/vm/ none 1 -
/vm/#/ none 1 -
/vm/#/busyOp/ string 1 -
/vm/#/busyOp/type/ one-of 1 "none" values "none" "state" "job"
/vm/#/cfgPath/ string 1 -
/vm/#/cmd/ none 1 -
/vm/#/guest/ none 1 -
/vm/#/host/ reference 1 - target "../../../host2/#"
/vm/#/keyLocatorCache/ string 0 -
/vm/#/led/ none 1 -
/vm/#/mks/ none 1 -
/vm/#/msg/ none 1 -
/vm/#/msg/event/ none 1 -
/vm/#/msg/status/ none 1 -
/vm/#/msg/status/#/ none 1 -
/vm/#/msg/status/#/text/ string 1 -
/vm/#/mvm/ none 1 -
/vm/#/mvmt/ none 1 -
/vm/#/perVmQorRestrictedMode/ boolean 1 "0"
/vm/#/present/ boolean 1 "0"
/vm/#/qor/ none 1 -
/vm/#/qorDisconnectError/ boolean 1 "0"
/vm/#/qorMounted/ boolean 1 "0"
/vm/#/snapshot/ none 1 -
/vm/#/status/ child 1 -
/vm/#/status/busy/ none 1 -
/vm/#/status/busy/allowCancel/ boolean 1 "0"
/vm/#/status/busy/cancel/ boolean 7 "0"
/vm/#/status/busy/op/ string 1 -
/vm/#/status/busy/progress/ integer 1 "0"
/vm/#/status/busy/text/ string 1 -
/vm/#/status/running/ none 1 -
/vm/#/status/stopped/ none 1 -
/vm/#/status/waitingForInput/ none 1 -
/vm/#/user/ none 1 -
/vm/#/viriBusy/ none 1 -
/vm/#/viriBusy/#/ none 1 -
/vm/#/viriBusy/#/cmdName/ string 1 -
/vm/#/vmstate/ one-of 1 "undefined" values "offline" "launch" "mount" "online" "unmount" "undefined"
)";

/* A fresh database with the scratch declarations of a removed machine. */
class VmdbSchemaVmListDbTest : public VmdbCtxFixture {
protected:
   void SetUp() override
   {
      VmdbCtxFixture::SetUp();
      LogCapture log;
      ASSERT_GE(VmdbSchema_DeclareVmScratchDb(db), 0) << log.Text();
      EXPECT_EQ(log.Text(), "");
   }

   std::string Get(const std::string &path) { return VmdbTestGet(ctx, path.c_str()); }
};

} // namespace

TEST(VmdbSchemaVmListTest, RowsOfOneMachineOutsideTheFixtures)
{
   TestLog_Path();
   /* Held by testdata/vm*.dump, by the "qor" tests and the fixtures of the shared pieces. */
   const char *const elsewhere[] = {
      "/vm/#/qor/", "/vm/#/guest/", "/vm/#/snapshot/", "/vm/#/mvm/", "/vm/#/mvmt/",
      "/vm/#/cmd/", "/vm/#/mks/", "/vm/#/led/", "/vm/#/user/", "/vm/#/msg/event/",
   };
   std::istringstream in(Dump("/"));
   std::string rows;
   std::vector<std::string> top;
   for (std::string line; std::getline(in, line);) {
      std::string path = line.substr(0, line.find(' '));
      if (std::count(path.begin(), path.end(), '/') == 2) {
         top.push_back(path);
      }
      bool skip = StartsWith(path, "/access/");
      for (const char *s : elsewhere) {
         skip = skip || (StartsWith(path, s) && path != s);
      }
      if (!skip) {
         rows += line + "\n";
      }
   }
   /* A scratch database needs nothing beside the access tree and the VM list. */
   EXPECT_EQ(top, (std::vector<std::string>{"/access/", "/vm/"}));
   EXPECT_EQ(rows, kVmRows);
}

TEST(VmdbSchemaVmListTest, TheCommandListHoldsFiftySevenCommands)
{
   TestLog_Path();
   const std::string op = "/vm/#/cmd/##/op/";
   std::istringstream in(Dump(op.c_str()));
   size_t commands = 0;
   for (std::string line; std::getline(in, line);) {
      std::string rel = line.substr(op.size(), line.find(' ') - op.size());
      commands += rel.find('/') == rel.size() - 1;
   }
   EXPECT_EQ(commands, 57u);
}

TEST_F(VmdbSchemaVmListDbTest, ARemovedMachineLoadsItsConfigurationAndPath)
{
   LogCapture log;
   EXPECT_EQ(Vmdb_Set(ctx, "/vm/#1/cfgPath/", "/vms/a/a.qor"), 0);
   EXPECT_EQ(Vmdb_Set(ctx, "/vm/#1/qor/cfgState/val/annotation/", "kept"), 0);
   EXPECT_EQ(Get("/vm/#1/cfgPath/"), "/vms/a/a.qor");
   EXPECT_EQ(Get("/vm/#1/qor/cfgState/val/annotation/"), "kept");
   EXPECT_EQ(Get("/vm/#1/vmstate/"), "undefined");
   EXPECT_EQ(log.Text(), "");
}

/* Secrets that peers hand in: they may write and clear them, never read them back. */
TEST_F(VmdbSchemaVmListDbTest, SecretsThatPeersHandInAreNotReadable)
{
   const std::string cmd = "/vm/#/cmd/##/op/";
   const struct {
      std::string path;
      const char *why;
   } secrets[] = {
      {"/access/vmuser/cmd/##/op/createSession/in/passwd/", "a session's login"},
      {"/vm/#/mvm/policyEffect/legacyPassword/", "the old password the user types in for the host's check"},
      {cmd + "answerMsg/in/data/", "the answer to a password question"},
      {cmd + "encryptVM/in/password/", "a command's input"},
      {cmd + "decryptVM/in/password/", "a command's input"},
      {cmd + "changePassword/in/oldPassword/", "a command's input"},
      {cmd + "changePassword/in/newPassword/", "a command's input"},
      {cmd + "changePwd/in/oldPwd/", "a command's input"},
      {cmd + "changePwd/in/newPwd/", "a command's input"},
      {cmd + "resetPwd/in/recKeyPwd/", "the recovery key's password"},
      {cmd + "resetPwd/in/newPwd/", "a command's input"},
      {cmd + "unlockMVM/in/runtimeAuth/password/", "an authentication argument"},
      {cmd + "unlockMVM/in/runtimeAuth/ad/password/", "an authentication argument"},
      {cmd + "setupMVM/in/action/activate/packageAuth/password/", "an authentication argument"},
      {cmd + "setupMVM/in/action/activate/packageAuth/ad/password/", "an authentication argument"},
      {cmd + "setupMVM/in/action/activate/runtimeAuth/password/", "an authentication argument"},
      {cmd + "setupMVM/in/action/activate/runtimeAuth/ad/password/", "an authentication argument"},
      {cmd + "setupMVM/in/action/authenticate/runtimeAuth/password/", "an authentication argument"},
      {cmd + "setupMVM/in/action/authenticate/runtimeAuth/ad/password/", "an authentication argument"},
      {cmd + "setupMVM/in/action/legacyAuthenticate/authType/password/currentPassword/", "a command's input"},
      {cmd + "setupMVM/in/action/legacyAuthenticate/authType/password/firstTimePassword/", "a command's input"},
      {cmd + "updateMVM/in/oldRuntimeAuth/password/", "an authentication argument"},
      {cmd + "updateMVM/in/oldRuntimeAuth/ad/password/", "an authentication argument"},
      {cmd + "updateMVM/in/newRuntimeAuth/password/", "an authentication argument"},
      {cmd + "reactivateMVM/in/packageAuth/password/", "an authentication argument"},
      {cmd + "reactivateMVM/in/packageAuth/ad/password/", "an authentication argument"},
      {cmd + "reactivateMVM/in/oldRuntimeAuth/password/", "an authentication argument"},
      {cmd + "reactivateMVM/in/oldRuntimeAuth/ad/password/", "an authentication argument"},
      {cmd + "reactivateMVM/in/runtimeAuth/password/", "an authentication argument"},
      {cmd + "reactivateMVM/in/runtimeAuth/ad/password/", "an authentication argument"},
      {cmd + "registerPkg/in/pkgProtectionKey/", "the package's protection key"},
      {cmd + "packageResourcesAndMVM/in/password/", "a command's input"},
      {cmd + "packageResourcesAndMVM/in/pocketJexaPassword/", "a command's input"},
      {cmd + "packageForPreview/in/password/", "a command's input"},
      {cmd + "createRecoveryKey/in/password/", "the new recovery key's password"},
      {cmd + "authenticate/in/auth/password/", "an authentication argument"},
      {cmd + "authenticate/in/auth/ad/password/", "an authentication argument"},
   };
   for (const auto &s : secrets) {
      SCOPED_TRACE(s.path + ": " + s.why);
      LogCapture log;
      EXPECT_EQ(Vmdb_CheckSchemaPerm(db, s.path.c_str(), VMDB_PERM_READ), VMDB_E_ACCESS_DENIED);
      EXPECT_EQ(Vmdb_CheckSchemaPerm(db, s.path.c_str(), VMDB_PERM_SET), 0);
      EXPECT_EQ(Vmdb_CheckSchemaPerm(db, s.path.c_str(), VMDB_PERM_UNSET), 0);
   }
   /* What peers need stays readable: the names beside the secrets, and the
    * domain-join password that a customization bundle hands back to its caller. */
   for (const std::string &path : {cmd + "changePwd/in/username/",
                                   cmd + "encryptVM/in/cipherName/",
                                   cmd + "setupMVM/in/action/activate/runtimeAuth/ad/username/",
                                   cmd + "generateCustBundle/out/domainJoinData/DJCredential/password/",
                                   std::string("/vm/#/mvm/policyEffect/needsPWChange/")}) {
      EXPECT_EQ(Vmdb_CheckSchemaPerm(db, path.c_str(), VMDB_PERM_READ), 0) << path;
   }
}

TEST_F(VmdbSchemaVmListDbTest, TheTreeChecksItsValues)
{
   const struct {
      const char *path;
      const char *value;
      VmdbError status;
   } sets[] = {
      {"/vm/#1/vmstate/", "online", 0},
      {"/vm/#1/vmstate/", "running", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/status/busy/op/", "x", VMDB_E_ONE_OF},
      {"/vm/#1/status/", "busy", 0},
      {"/vm/#1/status/busy/op/", "powerOn", 0},
      {"/vm/#1/status/", "paused", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/host/", "/host2/#1", 0},
      {"/vm/#1/host/", "/vm/#1", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/busyOp/", "snapshot", 0},
      {"/vm/#1/busyOp/type/", "job", 0},
      {"/vm/#1/snapshot/tree/#2/parent/", "/vm/#1/snapshot/tree/#1", 0},
      {"/vm/#1/snapshot/current/", "/vm/#1/snapshot/tree/#2", 0},
      {"/vm/#1/snapshot/current/", "/vm/#1/snapshot/cloneOf/#1", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/snapshot/tree/#1/type/", "screenshot", 0},
      {"/vm/#1/cmd/##1/op/", "setupMVM", 0},
      {"/vm/#1/cmd/##1/op/setupMVM/in/action/", "authenticate", 0},
      {"/vm/#1/cmd/##1/op/setupMVM/in/action/authenticate/runtimeAuth/", "ad", 0},
      {"/vm/#1/cmd/##1/op/setupMVM/in/action/authenticate/runtimeAuth/", "none", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/cmd/##2/op/", "launch", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/cmd/##2/op/", "revertToSnapshot", 0},
      {"/vm/#1/cmd/##2/op/revertToSnapshot/out/snapshotType/", "screenshot", VMDB_E_TYPE_MISMATCH},
      {"/vm/#1/mvm/policyEffect/guestQuarantine/forcedNICs/#1/currentType/", "NAT", 0},
      {"/vm/#1/mvm/policyEffect/guestQuarantine/logLevel/", "loud", VMDB_E_TYPE_MISMATCH},
      {"/access/rules/#a/#b/access/", "W", 0},
      {"/access/rules/#a/#b/access/", "X", VMDB_E_TYPE_MISMATCH},
      {"/access/vmuser/cmd/##1/op/", "destroySession", 0},
      {"/vm/#1/guest/cmd/##1/op/", "ejectCDROM", 0},
      {"/vm/#1/cmd/##3/op/", "powerOn", 0},
      {"/vm/#1/cmd/##4/op/", "encryptVM", 0},
      {"/vm/#1/cmd/##5/op/", "changeVirtualHW", 0},
      {"/vm/#1/cmd/##6/op/", "registerPkg", 0},
   };
   for (const auto &s : sets) {
      LogCapture quiet;
      EXPECT_EQ(Vmdb_Set(ctx, s.path, s.value), s.status) << s.path << " = " << s.value;
   }
   const struct {
      const char *path;
      const char *value;
   } reads[] = {
      {"/vm/#1/busyOp/", "snapshot"},
      {"/vm/#1/busyOp/type/", "job"},
      {"/vm/#2/busyOp/type/", "none"},
      {"/vm/#1/guest/guestInfo/config/toolsVersion/", "-1"},
      {"/vm/#1/guest/caps/hgfsServerDaemon/", "1"},
      {"/vm/#1/guest/caps/hgfsServerUser/", "0"},
      {"/vm/#1/snapshot/mru/maxItems/", "4"},
      {"/vm/#1/snapshot/tree/#1/tiers/#1/uid/", "-1"},
      {"/vm/#1/mvm/policyEffect/guestQuarantine/forcedNICs/#2/currentType/", "Bridged"},
      {"/vm/#1/mvm/policyEffect/guestQuarantine/logLevel/", "normal"},
      {"/access/vmuser/user/#1/isLocalUser/", "1"},
      {"/access/rules/#a/#c/access/", "N"},
      {"/vm/#1/cmd/##3/op/powerOn/in/keepStdio/", "1"},
      {"/vm/#1/cmd/##4/op/encryptVM/in/cipherName/", "AES-128"},
      {"/vm/#1/cmd/##5/op/changeVirtualHW/in/product/", "hosted"},
      {"/vm/#1/cmd/##6/op/registerPkg/in/pkgValidFrom/", "-1"},
   };
   for (const auto &r : reads) {
      EXPECT_EQ(Get(r.path), r.value) << r.path;
   }
}
