/*
 * viriVmCb_test.cpp --
 *
 *    A managed machine's command table inside one process: power commands
 *    become requests of the VM process (refused as a table when the run
 *    state forbids them, leaving no request behind), the request's status
 *    written by a stand-in for the VM process ends the command, a request
 *    removed unanswered ends it with -51, a launch that fails ends it with
 *    the launch's error, "hard" for an auto-reverting machine, answers to
 *    questions of this machine only, the run-as account commands, and the
 *    migration of an offline machine (its operation kept in the stash
 *    across the launch, carried back once the process runs).
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vmhostsvcs/testHelpers/viriVmFixture.h"
#include "vmhostsvcs/viriInt.h"
#include "win32auth/win32auth.h"

namespace {

const char kCfg[] = "config.version = \"8\"\n";

class ViriVmCbTest : public ViriVmFixture {
protected:
   void Set(const std::string &path, const std::string &value)
   {
      ASSERT_EQ(Vmdb_Set(client, path.c_str(), value.c_str()), 0) << path;
   }


   /* The request a power command made (the one "qor/execState/new" names). */
   std::string Pending()
   {
      std::string p = Get(vm + "qor/execState/new");
      return p == "<none>" ? "" : p;
   }

};

TEST_F(ViriVmCbTest, PowerCommandsRefusedByTheRunStateLeaveNoRequest)
{
   Manage(kCfg, VIRI_MODE_SINGLE_USER);
   const char *alreadyOn = "The virtual machine is already powered on";
   const char *notOn = "The virtual machine is not powered on";
   const struct {
      const char *state;
      const char *op;
      const char *text;
   } cases[] = {
      {"poweredOn", "powerOn", alreadyOn},  {"poweredOn", "resume", alreadyOn},
      {"poweredOn", "connect", alreadyOn},  {"poweredOff", "powerOff", notOn},
      {"poweredOff", "reset", notOn},       {"suspended", "suspend", notOn},
      {"poweredOff", "fastSuspend", notOn},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.op);
      Set(vm + "qor/execState/val", c.state);
      std::string e = Post(c.op, {{"softOption", "soft"}});
      ASSERT_TRUE(Final(e));
      EXPECT_EQ(Get(e + "status/error/errCode"), "-43");
      std::string msg = Get(e + "status/error/errMsg");
      EXPECT_NE(msg.find(c.text), std::string::npos) << msg;
      EXPECT_EQ(Count(vm + "qor/execState/req/#"), 0);
      EXPECT_EQ(Count(vm + "viriBusy/#"), 0);
      EXPECT_EQ(Pending(), "");
   }
   EXPECT_TRUE(viriLaunches->empty());

   /* A password change needs the machine's policies: without them the library refuses it. */
   std::string e = Post("changePwd");
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-1");
   EXPECT_EQ(Get(e + "status/error/errMsg"),
             "@&!*@*@(msg.vmhsvm.pwdChangeInternalError)There was an internal error while "
             "attempting to change your password");
}

TEST_F(ViriVmCbTest, TheRequestsStatusEndsThePowerCommand)
{
   Manage(kCfg, VIRI_MODE_SINGLE_USER);
   struct Answer {
      std::vector<std::pair<std::string, std::string>> writes;   /* below the request */
      const char *status;
      const char *errCode;
      const char *errMsg;
   };
   const Answer answers[] = {
      {{{"status", "done"}}, "done", nullptr, nullptr},
      {{{"status", "canceled"}}, "done", nullptr, nullptr},
      {{{"status", "error"}}, "error", "-1", Vmdb_GetErrorText(VMDB_E_FAIL)},
      {{{"status", "error"}, {"status/error/id", "-20"}, {"status/error/text", "no room"}},
       "error", "-20", "no room"},
   };
   for (const Answer &a : answers) {
      SCOPED_TRACE(a.status);
      std::string e = Post("powerOn", {{"startPaused", "1"}, {"softOption", "hard"}});
      ASSERT_TRUE(PumpUntil([&] { return !Pending().empty(); }));
      std::string req = Pending();
      EXPECT_EQ(Get(req + "val"), "poweredOn");
      EXPECT_EQ(Get(req + "param/cmdPath"), e);
      EXPECT_EQ(Get(req + "param/softOption"), "hard");
      EXPECT_EQ(Get(req + "param/startPaused"), "1");
      EXPECT_EQ(Get(req + "param/reset"), "0");
      EXPECT_EQ(Count(vm + "viriBusy/#"), 1);
      EXPECT_EQ(Get(e + "status"), "<none>");

      /* A second power command meanwhile is refused. */
      std::string second = Post("powerOn");
      ASSERT_TRUE(Final(second));
      EXPECT_NE(Get(second + "status/error/errMsg").find("A power operation is already in progress"),
                std::string::npos);

      /* The VM process reports progress, then answers. */
      ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
      Set(req + "status", "progress");
      Set(req + "status/progress", "40");
      ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
      ASSERT_TRUE(PumpUntil([&] { return Get(e + "status/inProgress/percentDone") == "40"; }));
      EXPECT_EQ(Count(vm + "viriBusy/#"), 1);
      ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
      for (const auto &w : a.writes) {
         Set(req + w.first, w.second);
      }
      ASSERT_EQ(Vmdb_Unset(client, (vm + "qor/execState/new").c_str()), 0);
      ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
      ASSERT_TRUE(Final(e));
      EXPECT_EQ(Get(e + "status"), a.status);
      if (a.errCode != nullptr) {
         EXPECT_EQ(Get(e + "status/error/errCode"), a.errCode);
         EXPECT_EQ(Get(e + "status/error/errMsg"), a.errMsg);
      }
      EXPECT_TRUE(PumpUntil([&] { return Count(vm + "qor/execState/req/#") == 0; }));
      EXPECT_EQ(Count(vm + "viriBusy/#"), 0);
   }
   /* The first request launched the offline machine; the launch is the connection's to finish. */
   ASSERT_FALSE(viriLaunches->empty());
   EXPECT_EQ((*viriLaunches)[0].vmPath, vm);
   EXPECT_TRUE((*viriLaunches)[0].launch);
}

TEST_F(ViriVmCbTest, ARequestRemovedUnansweredEndsItsCommand)
{
   Manage(kCfg, VIRI_MODE_SINGLE_USER);
   Entry()->state = VIRI_VM_ONLINE;   /* its VM process runs: requests go to it */
   Set(vm + "qor/execState/val", "poweredOn");
   std::string e = Post("suspend");
   ASSERT_TRUE(PumpUntil([&] { return !Pending().empty(); }));
   std::string req = Pending();
   EXPECT_EQ(Get(req + "val"), "suspended");
   ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
   ASSERT_EQ(Vmdb_Unset(client, req.c_str()), 0);
   ASSERT_EQ(Vmdb_Unset(client, (vm + "qor/execState/new").c_str()), 0);
   ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-51");
   EXPECT_EQ(Get(e + "status/error/errMsg"), Vmdb_GetErrorText(VMDB_E_NO_PEER));
   EXPECT_EQ(Count(vm + "viriBusy/#"), 0);
}

TEST_F(ViriVmCbTest, PowerOffOfAnAutoRevertingMachineWithASnapshotIsHard)
{
   Manage(kCfg, VIRI_MODE_SINGLE_USER);
   Entry()->state = VIRI_VM_ONLINE;   /* its VM process runs: requests go to it */
   ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
   Set(vm + "qor/execState/val", "poweredOn");
   Set(vm + "qor/cfgState/val/undopoint/action", "autoRevert");
   Set(vm + "snapshot/tree/#1/displayName", "one");
   Set(vm + "snapshot/current", vm + "snapshot/tree/#1/");
   ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
   std::string e = Post("powerOff", {{"softOption", "soft"}});
   ASSERT_TRUE(PumpUntil([&] { return !Pending().empty(); }));
   EXPECT_EQ(Get(Pending() + "param/softOption"), "hard");
   EXPECT_EQ(Get(Pending() + "val"), "poweredOff");

   /* "reset" sets its flag. */
   Set(Pending() + "status", "done");
   ASSERT_EQ(Vmdb_Unset(client, (vm + "qor/execState/new").c_str()), 0);
   ASSERT_TRUE(Final(e));
   std::string r = Post("reset", {{"softOption", "soft"}});
   ASSERT_TRUE(PumpUntil([&] { return !Pending().empty(); }));
   EXPECT_EQ(Get(Pending() + "param/reset"), "1");
   EXPECT_EQ(Get(Pending() + "param/softOption"), "soft");
}

TEST_F(ViriVmCbTest, AFailedLaunchEndsThePowerCommand)
{
   Manage(kCfg, VIRI_MODE_SINGLE_USER, false);
   ASSERT_EQ(Vmdb_Set(reader, (hostPath + "setup/qorFilePath/release").c_str(),
                      root_->path("no-such-qor").c_str()), 0);
   LogCapture log;
   std::string e = Post("powerOn");
   ASSERT_TRUE(Final(e)) << log.Text();
   EXPECT_EQ(Get(e + "status/error/errCode"), "-46");
   EXPECT_EQ(Entry()->state, VIRI_VM_OFFLINE);
   EXPECT_TRUE(PumpUntil([&] { return Count(vm + "qor/execState/req/#") == 0; }));
   EXPECT_EQ(Count(vm + "viriBusy/#"), 0);
   EXPECT_EQ(Pending(), "");
}

TEST_F(ViriVmCbTest, AnAnswerLandsOnlyOnAQuestionOfThisMachine)
{
   Manage(kCfg, VIRI_MODE_SINGLE_USER);
   std::string question = vm + "msg/event/#1/";
   Set(question + "text", "Keep going?");
   std::string e = Post("answerMsg", {{"choice", "2"}, {"data", "secret"}, {"suppress", "1"},
                                      {"password", "1"}, {"msgPath", question}});
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status"), "done");
   EXPECT_EQ(Get(question + "input/choice"), "2");
   EXPECT_EQ(Get(question + "input/data"), "secret");
   EXPECT_EQ(Get(question + "input/suppress"), "1");
   EXPECT_EQ(Get(question + "input/password"), "1");

   /* Anywhere else: refused, nothing written. */
   char other[VMDB_PATH_SIZE];
   ASSERT_EQ(VIRI_GetVMKey(viri, root_->path("other.qor").c_str(), other), 0);
   for (const std::string &target :
        {std::string(other) + "msg/event/#1/", hostPath + "info/", vm + "msg/", vm + "qor/"}) {
      SCOPED_TRACE(target);
      std::string bad = Post("answerMsg", {{"choice", "1"}, {"msgPath", target}});
      ASSERT_TRUE(Final(bad));
      EXPECT_EQ(Get(bad + "status/error/errCode"), "-6");
      EXPECT_EQ(Get(target + "input/choice"), "<none>");
   }
}

TEST_F(ViriVmCbTest, RunAsCommandsAreNotThereInSingleUserMode)
{
   Manage(kCfg, VIRI_MODE_SINGLE_USER);
   for (const char *op : {"set", "unset", "check"}) {
      std::string e = Post(op, {}, "user/");
      ASSERT_TRUE(Final(e));
      EXPECT_EQ(Get(e + "status/error/errCode"), "-3") << op;
   }
}

TEST_F(ViriVmCbTest, RunAsAccountsAreCheckedPublishedAndRemoved)
{
   Manage(kCfg, 0);
   std::string e = Post("check", {}, "user/");
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-2");
   EXPECT_EQ(Get(e + "status/error/errMsg"), "Failed to retrieve user information for VM.");

   /* The system account is valid without a password, and published by its name. */
   ASSERT_TRUE(AccountInfo_Store(cfg.c_str(), 1, "SYSTEM", ""));
   e = Post("check", {}, "user/");
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status"), "done");
   EXPECT_EQ(Get(e + "op/check/out/valid"), "1");
   EXPECT_EQ(Get(vm + "user/username"), "SYSTEM");

   /* An ordinary account without a password is not. */
   ASSERT_TRUE(AccountInfo_Store(cfg.c_str(), 0, "nobody", ""));
   e = Post("check", {}, "user/");
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "op/check/out/valid"), "0");
   EXPECT_EQ(Get(vm + "user/username"), "nobody");

   e = Post("unset", {}, "user/");
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status"), "done");
   EXPECT_EQ(Get(vm + "user/username"), "<none>");
   e = Post("unset", {}, "user/");
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errMsg"), "Failed to store VM user account information.");

   /* "set" runs as its writer: a local context has none. */
   e = Post("set", {{"username", "nobody"}}, "user/");
   ASSERT_TRUE(Final(e));
   EXPECT_EQ(Get(e + "status/error/errCode"), "-6");
}

/* A migration command of an offline machine: "op" chosen with its inputs in one transaction. */
std::string
PostMigration(VmdbCtx *client, const std::string &vm, const std::string &op,
              const std::string &srcIp)
{
   char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
   EXPECT_EQ(Vmdb_NewArrayIndex(client, (vm + "qor/migrateState/cmd/##").c_str(), index), 0);
   EXPECT_EQ(Vmdb_GetAbsPath(client, index, element), 0);
   std::string e = VIRISlash(element);
   EXPECT_EQ(Vmdb_BeginTransaction(client), 0);
   EXPECT_EQ(Vmdb_Set(client, (e + "op").c_str(), op.c_str()), 0);
   EXPECT_EQ(Vmdb_Set(client, (e + "op/" + op + "/in/srcIp").c_str(), srcIp.c_str()), 0);
   EXPECT_EQ(Vmdb_EndTransaction(client, true), 0);
   return e;
}

TEST_F(ViriVmCbTest, AnOfflineMachineIsLaunchedForAnIncomingMigration)
{
   Manage(kCfg, VIRI_MODE_SINGLE_USER);
   /* Only an incoming migration can start the process. */
   std::string out = PostMigration(client, vm, "to", "10.0.0.1");
   ASSERT_TRUE(Final(out));
   EXPECT_EQ(Get(out + "status/error/errCode"), "-1");
   EXPECT_EQ(Get(out + "status/error/errMsg"),
             "Virtual machine must be running in order to be migrated.");
   EXPECT_TRUE(viriLaunches->empty());

   std::string in = PostMigration(client, vm, "from", "10.0.0.2");
   std::string stash = "/appdata/Pelqar/viri" + in;
   ASSERT_TRUE(PumpUntil([&] { return !viriLaunches->empty() || Get(in + "status") == "error"; }));
   ASSERT_FALSE(viriLaunches->empty()) << Get(in + "status/error/errMsg");
   EXPECT_EQ((*viriLaunches)[0].vmPath, vm);
   EXPECT_TRUE((*viriLaunches)[0].launch);
   EXPECT_EQ(Entry()->state, VIRI_VM_LAUNCH);
   EXPECT_EQ(Get(stash + "op/from/in/srcIp"), "10.0.0.2");
   /* The process is up: the operation is the process's now, the stash is gone. */
   ASSERT_EQ(Vmdb_Unset(reader, (in + "op/from").c_str()), 0);
   VIRIRunLaunchWaiters(Entry(), true, nullptr);
   EXPECT_EQ(Get(in + "op"), "from");
   EXPECT_EQ(Get(in + "op/from/in/srcIp"), "10.0.0.2");
   EXPECT_EQ(Get(stash + "op/from/in/srcIp"), "<none>");
   EXPECT_EQ(Entry()->migrateOp, nullptr);

   /* A launch that fails ends the command with its text. */
   ASSERT_EQ(VIRISetVMState(Entry(), VIRI_VM_OFFLINE), 0);
   VMHSVMHoldCallbacks(Entry(), false);
   std::string failed = PostMigration(client, vm, "from", "10.0.0.4");
   ASSERT_TRUE(PumpUntil([&] { return Entry()->migrateOp != nullptr; }));
   VIRILaunchFailed(viri, vm.c_str(), VMDB_E_PEER_LAUNCH, "no process");
   ASSERT_TRUE(Final(failed));
   EXPECT_EQ(Get(failed + "status/error/errCode"), "-1");
   EXPECT_EQ(Get(failed + "status/error/errMsg"),
             "Failed to launch virtual machine process.  no process.");
   EXPECT_EQ(Get("/appdata/Pelqar/viri" + failed + "op/from/in/srcIp"), "<none>");
   EXPECT_EQ(Entry()->state, VIRI_VM_OFFLINE);
}

TEST_F(ViriVmCbTest, OutsideSingleUserModeALaunchNeedsSomeoneToRunAs)
{
   Manage(kCfg, 0);
   /* A command of the machine written here: no connection wrote it, so it has no user. */
   std::string cmd = vm + "cmd/##9/";
   Set(cmd + "op", "answerMsg");
   const struct {
      const char *label;
      const char *runAs;   /* the machine's run-as name, or none */
      const char *line;
   } cases[] = {
      {"the command's user", nullptr, "VIRI: Command auth info failed on: "},
      /* No account stored for the machine in the security policy. */
      {"the run-as account", "SYSTEM", "VIRI: "},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      if (c.runAs != nullptr) {
         ASSERT_EQ(Vmdb_Set(reader, (vm + "user/username").c_str(), c.runAs), 0);
      }
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_NewArrayIndex(client, (vm + "qor/execState/req/#").c_str(), index), 0);
      ASSERT_EQ(Vmdb_GetAbsPath(client, index, element), 0);
      std::string req = VIRISlash(element);
      LogCapture log;
      ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
      Set(req + "val", "poweredOn");
      Set(req + "param/cmdPath", cmd);
      Set(vm + "qor/execState/new", req);
      ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
      ASSERT_TRUE(PumpUntil([&] { return Get(req + "status") == "error"; })) << log.Text();
      EXPECT_EQ(Get(req + "status/error/id"), "-37");
      EXPECT_TRUE(log.Has(c.line)) << log.Text();
      EXPECT_TRUE(log.Has(": cannot take the identity to launch the VM process as")) << log.Text();
      EXPECT_TRUE(viriLaunches->empty());
      EXPECT_EQ(Entry()->state, VIRI_VM_OFFLINE);
   }
}

/*
 * Outside single-user mode a power request is judged by the command that
 * placed it: one that names no command of this kind has nobody to check
 * and is refused with -6, unlaunched; it stays for its writer to read.
 */
TEST_F(ViriVmCbTest, OutsideSingleUserModeAPowerRequestWithoutAMachinesCommandIsRefused)
{
   Manage(kCfg, 0);
   const struct {
      const char *label;
      const char *cmdPath;   /* nullptr: none written */
   } cases[] = {
      {"no command", nullptr},
      {"an empty command path", ""},
      {"a host command", "/host2/#1/cmd/##1/"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_NewArrayIndex(client, (vm + "qor/execState/req/#").c_str(), index), 0);
      ASSERT_EQ(Vmdb_GetAbsPath(client, index, element), 0);
      std::string req = VIRISlash(element);
      ASSERT_EQ(Vmdb_BeginTransaction(client), 0);
      Set(req + "val", "poweredOn");
      if (c.cmdPath != nullptr) {
         Set(req + "param/cmdPath", c.cmdPath);
      }
      Set(vm + "qor/execState/new", req);
      ASSERT_EQ(Vmdb_EndTransaction(client, true), 0);
      ASSERT_TRUE(PumpUntil([&] { return Get(req + "status") == "error"; }));
      EXPECT_EQ(Get(req + "status/error/id"), "-6");
      EXPECT_EQ(Pending(), "");
      EXPECT_TRUE(viriLaunches->empty());
      EXPECT_EQ(Entry()->state, VIRI_VM_OFFLINE);
      if (c.cmdPath == nullptr) {
         /* The answer is the writer's to read: the request is still there. */
         EXPECT_EQ(Get(req + "val"), "poweredOn");
      }
   }
}

}  // namespace
