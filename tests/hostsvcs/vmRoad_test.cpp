/*
 * vmRoad_test.cpp --
 *
 *    A managed machine with the real VM process: a power request for the
 *    offline machine starts the process, its subtrees are mounted under
 *    the machine's path, the request is submitted again in the process's
 *    tree and the machine powers on; powered off with nothing pending the
 *    machine is unmounted (the host keeping "qor/" and "msg/"); a process
 *    killed while online leaves the disconnect flag; launches that cannot
 *    start end their request with the reason; an auto-detected CD-ROM gets
 *    the host's drive in the VM process's tree before its power request.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hostdeviceinfo/hostDeviceInfo.h"
#include "productState/productState.h"
#include "testsupport/fakeDeviceTree.h"
#include "testsupport/scopedEnv.h"
#include "vmdb/vmdbCnx.h"
#include "vmhostsvcs/testHelpers/viriHostFixture.h"
#include "vmhostsvcs/viriInt.h"

namespace {

const char kConfig[] = "config.version = \"8\"\n"
                       "virtualHW.version = \"7\"\n"
                       "displayName = \"Road\"\n"
                       "memsize = \"64\"\n";

class VmRoadTest : public ViriHostFixture {
protected:
   void SetUp() override
   {
      ViriHostFixture::SetUp();
      struct group *g = getgrgid(getgid());
      ASSERT_NE(g, nullptr);
      group_ = std::make_unique<ScopedEnv>("PELQAR_USER_GROUP", g->gr_name);
   }
   void TearDown() override
   {
      /* A VM process still running goes with the test. */
      pid_t pid = QorPid();
      Stop();
      if (pid > 0) {
         kill(pid, SIGKILL);
      }
      group_.reset();
      ViriHostFixture::TearDown();
   }

   /* The id of the machine's running VM process (the real program), or 0. */
   pid_t QorPid()
   {
      std::string text = vmPath.empty() ? "" : Get(vmPath + "qor/pid");
      long pid = text.empty() || text == "<none>" ? 0 : strtol(text.c_str(), nullptr, 10);
      if (pid <= 1) {
         return 0;
      }
      char exe[4096];
      ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
      if (n <= 0) {
         return 0;
      }
      exe[n] = '\0';
      return std::string(exe) == PELQAR_QOR_PROGRAM ? static_cast<pid_t>(pid) : 0;
   }

   /* Starts the host services with program as the VM process and manages a machine. */
   void Manage(const std::string &program, uint32_t modeFlags = VIRI_MODE_SINGLE_USER,
               uint32_t vmFlags = 0, const std::string &moreConfig = "")
   {
      ASSERT_EQ(Start(modeFlags), 0) << lastAllocError;
      ASSERT_EQ(Vmdb_Set(reader, (hostPath + "setup/qorFilePath/release").c_str(),
                         program.c_str()), 0);
      cfgPath = root_->path("road.qor");
      ASSERT_TRUE(TestSupport_WriteFile(cfgPath, kConfig + moreConfig));
      char path[VMDB_PATH_SIZE];
      ASSERT_EQ(VIRI_ManageVM(viri, cfgPath.c_str(), vmFlags, nullptr, nullptr, path), 0);
      vmPath = path;
   }

   /* Writes an execution-state request (val, with params) and hands it over; its path. */
   std::string Request(const std::string &val,
                       const std::vector<std::pair<std::string, std::string>> &params = {})
   {
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_NewArrayIndex(reader, (vmPath + "qor/execState/req/#").c_str(), index), 0);
      EXPECT_EQ(Vmdb_GetAbsPath(reader, index, element), 0);
      std::string req = VIRISlash(element);
      EXPECT_EQ(Vmdb_BeginTransaction(reader), 0);
      EXPECT_EQ(Vmdb_Set(reader, (req + "val").c_str(), val.c_str()), 0);
      for (const auto &p : params) {
         EXPECT_EQ(Vmdb_Set(reader, (req + p.first).c_str(), p.second.c_str()), 0);
      }
      EXPECT_EQ(Vmdb_Set(reader, (vmPath + "qor/execState/new").c_str(), req.c_str()), 0);
      EXPECT_EQ(Vmdb_EndTransaction(reader, true), 0);
      return req;
   }

   VIRIManagedVM *Entry()
   {
      VmdbHeapTreeNode *node = VmdbHeapTree_Find(viri->managedVMs, vmPath.c_str());
      return node != nullptr ? reinterpret_cast<VIRIManagedVM *>(node->value) : nullptr;
   }

   /* The local paths the machine's connection has mounted. */
   std::vector<std::string> Mounted()
   {
      std::vector<std::string> out;
      VIRIManagedVM *vm = Entry();
      if (vm == nullptr || vm->connectionPath == nullptr) {
         return out;
      }
      std::string at = std::string(vm->connectionPath) + "type/sub/mountState/val/path/#";
      char next[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
      while (Vmdb_GetNextSibling(reader, at.c_str(), next) == VMDB_S_OK &&
             Vmdb_GetAbsPath(reader, next, abs) >= 0) {
         at = abs;
         out.push_back(Get(VIRISlash(abs) + "local"));
      }
      return out;
   }

   /* Powers the machine on through a request and waits until it is online and on. */
   void PowerOn()
   {
      LogCapture log;
      Request("poweredOn");
      ASSERT_TRUE(PumpUntil([&] {
         return Get(vmPath + "vmstate") == "online" &&
                Get(vmPath + "qor/execState/val") == "poweredOn";
      })) << Get(vmPath + "vmstate") << " " << Get(vmPath + "qor/execState/val") << "\n"
          << log.Text();
   }

   std::string cfgPath;
   std::string vmPath;
   std::unique_ptr<ScopedEnv> group_;
};

TEST_F(VmRoadTest, APowerRequestLaunchesMountsAndPowersOnThenPowerOffUnmounts)
{
   Manage(PELQAR_QOR_PROGRAM);
   std::vector<std::string> states;
   PowerOn();
   std::vector<std::string> mounted = Mounted();
   std::vector<std::string> expected;
   for (const char *name : {"qor", "mks", "msg", "led", "guest", "status", "mvm"}) {
      expected.push_back(vmPath + name + "/");
   }
   EXPECT_EQ(mounted, expected);
   EXPECT_EQ(Get(vmPath + "qorMounted"), "1");
   EXPECT_NE(Get(vmPath + "qor/pid"), "<none>");

   /* Powered off with nothing pending: unmounted, the host's copy of "qor/" kept. */
   Request("poweredOff");
   ASSERT_TRUE(PumpUntil([&] { return Get(vmPath + "vmstate") == "offline"; }))
      << Get(vmPath + "vmstate");
   EXPECT_EQ(Get(vmPath + "qor/execState/val"), "poweredOff");
   EXPECT_EQ(Entry()->connectionPath, nullptr);
}

/*
 * A machine whose CD-ROM is auto-detected, on a host whose one CD-ROM drive
 * E: comes from the fake device tree: the drive is chosen in the VM
 * process's tree after the mount and before the host submits the power
 * request there.
 */
class VmRoadAutodetectTest : public VmRoadTest {
protected:
   void SetUp() override
   {
      VmRoadTest::SetUp();
      HostDeviceInfo_SetAccess(HostDeviceInfo_PlatformAccess());
      /* Before the first registry call: the boot fill reads the tree. */
      tree_ = std::make_unique<FakeDeviceTree>(root_->path());
      ASSERT_EQ(mkdir(root_->path("drives").c_str(), 0700), 0);
      ASSERT_EQ(symlink(tree_->devfs("sr0").c_str(), root_->path("drives/e").c_str()), 0);
   }
   void TearDown() override
   {
      VmRoadTest::TearDown();
      tree_.reset();
      HostDeviceInfo_SetAccess(nullptr);
   }

   std::unique_ptr<FakeDeviceTree> tree_;
};

TEST_F(VmRoadAutodetectTest, TheChosenDriveIsInTheVmProcesssTreeWhenItPowersOn)
{
   Manage(PELQAR_QOR_PROGRAM, VIRI_MODE_SINGLE_USER, 0,
          "ide1:0.present = \"TRUE\"\n"
          "ide1:0.deviceType = \"cdrom-raw\"\n"
          "ide1:0.fileName = \"auto detect\"\n"
          "ide1:0.startConnected = \"FALSE\"\n");
   /* The host's CD-ROM drives: E: alone. */
   std::vector<std::string> drives;
   std::string dev = hostPath + "dev/#";
   char next[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE];
   while (Vmdb_GetNextSibling(reader, dev.c_str(), next) == VMDB_S_OK &&
          Vmdb_GetAbsPath(reader, next, abs) >= 0) {
      dev = VIRISlash(abs);
      if (Get(dev + "class/ideDev/subclass") == "cdrom") {
         drives.push_back(Get(dev + "path"));
      }
   }
   ASSERT_EQ(drives, std::vector<std::string>{"E:"});

   /*
    * The mount completion resolves the backings in the mounted tree and
    * only then submits the power request there: the VM process published
    * its configuration at start, so the host found the CD-ROM in it.
    */
   PowerOn();
   EXPECT_EQ(Get(vmPath + "qorMounted"), "1");
   const std::string cdrom = vmPath + "qor/cfgState/val/dev/#_ide1_0/";
   EXPECT_EQ(Get(cdrom + "key"), "ide1:0");
   EXPECT_EQ(Get(cdrom + "class/ideDev/subclass/cdrom/hostif/device/autodetect"), "1");
   EXPECT_EQ(Get(vmPath + "qor/autodetect/#_ide1:0/hostdev"), "E:");
}

TEST_F(VmRoadTest, TheLaunchedProcessTakesTheHostsKeyRingAndChecksTheHostsBuild)
{
   /* Same build: the host's connection is the attached interface, its key ring comes at once. */
   Manage(PELQAR_QOR_PROGRAM);
   PowerOn();
   auto qorLogs = [&] { return TestSupport_ReadLogsBelow(root_->path()); };
   std::string logged = qorLogs();
   std::string own = std::to_string(ProductState_GetBuildNumber());
   EXPECT_NE(logged.find("QOR: the user interface's key ring was imported."), std::string::npos)
      << logged;
   EXPECT_NE(logged.find("QOR: build " + own + ", launcher build " + own + "."), std::string::npos)
      << logged;
   Request("poweredOff");
   ASSERT_TRUE(PumpUntil([&] { return Get(vmPath + "vmstate") == "offline"; }));

   /* Host services of another build: the process refuses to power on and ends. */
   uint32_t product = ProductState_GetProduct();
   uint32_t build = ProductState_GetBuildNumber();
   int64_t capabilities = ProductState_GetCapabilities();
   ProductState_Set(product, nullptr, nullptr, build + 1, capabilities);
   std::string refused = "QOR: build " + own + ", launcher build " + std::to_string(build + 1) + ".";
   Request("poweredOn");
   bool poweredOn = false;
   bool ended = PumpUntil([&] {
      poweredOn = poweredOn || Get(vmPath + "qor/execState/val") == "poweredOn";
      return qorLogs().find(refused) != std::string::npos &&
             Get(vmPath + "vmstate") == "offline";
   });
   ProductState_Set(product, nullptr, nullptr, build, capabilities);
   ASSERT_TRUE(ended) << Get(vmPath + "vmstate") << qorLogs();
   EXPECT_FALSE(poweredOn);
   EXPECT_EQ(Get(vmPath + "qor/execState/val"), "poweredOff");
   logged = qorLogs();
   EXPECT_NE(logged.find("cannot power on this virtual machine: its user interface is version " +
                         std::string(ProductState_GetVersion()) + " (build " +
                         std::to_string(build + 1) + ")"),
             std::string::npos) << logged;
}

TEST_F(VmRoadTest, AKilledProcessLeavesTheDisconnectFlagAndTheOfflineState)
{
   Manage(PELQAR_QOR_PROGRAM);
   PowerOn();
   pid_t pid = QorPid();
   ASSERT_GT(pid, 0);
   ASSERT_EQ(kill(pid, SIGKILL), 0);
   ASSERT_TRUE(PumpUntil([&] { return Get(vmPath + "vmstate") == "offline"; }))
      << Get(vmPath + "vmstate");
   EXPECT_EQ(Get(vmPath + "qorDisconnectError"), "1");
   EXPECT_EQ(Get(vmPath + "present"), "1");
}

TEST_F(VmRoadTest, ManagingAgainBeforeTheSweepRevivesTheEntryAndDropsItsConnection)
{
   Manage(PELQAR_QOR_PROGRAM);
   char path[VMDB_PATH_SIZE];
   EXPECT_EQ(VIRI_ManageVM(viri, cfgPath.c_str(), 0, nullptr, nullptr, path), 1);
   PowerOn();
   ASSERT_NE(Entry()->connectionPath, nullptr);
   std::string record = Entry()->connectionPath;
   pid_t pid = QorPid();
   EXPECT_EQ(VIRI_UnmanageVM(viri, vmPath.c_str(), false), 0);
   EXPECT_EQ(VIRI_ManageVM(viri, cfgPath.c_str(), 0, nullptr, nullptr, path), 0);
   EXPECT_EQ(Entry()->connectionPath, nullptr);
   EXPECT_EQ(Entry()->state, VIRI_VM_OFFLINE);
   EXPECT_FALSE(Entry()->held);
   EXPECT_EQ(Get(vmPath + "vmstate"), "offline");
   EXPECT_EQ(Vmdb_Exists(reader, record.c_str()), 1);
   if (pid > 0) {
      kill(pid, SIGKILL);   /* the host no longer knows it */
   }
}

TEST_F(VmRoadTest, AMachineReachedOnlyThroughTheBrokerIsMountedWithoutMks)
{
   Manage(PELQAR_QOR_PROGRAM);
   for (uint32_t flags : {uint32_t{VIRI_VM_FLAG_BROKER_ONLY},
                          uint32_t{VIRI_VM_FLAG_BROKER_ONLY | VIRI_VM_FLAG_MKS}}) {
      SCOPED_TRACE(flags);
      VIRIManagedVM *vm = Entry();
      vm->vmFlags = flags;
      ASSERT_EQ(VIRISetVMState(vm, VIRI_VM_LAUNCH), 0);
      const char *none[] = {nullptr};
      ASSERT_EQ(VMHSVMExecQOR(viri, vm, PELQAR_QOR_PROGRAM, none, cfgPath.c_str(), false, false),
                0);
      ASSERT_TRUE(PumpUntil([&] { return Get(vmPath + "vmstate") == "online"; }))
         << Get(vmPath + "vmstate");
      std::vector<std::string> expected{vmPath + "qor/"};
      if ((flags & VIRI_VM_FLAG_MKS) != 0) {
         expected.push_back(vmPath + "mks/");
      }
      for (const char *name : {"msg", "led", "guest", "status", "mvm"}) {
         expected.push_back(vmPath + name + "/");
      }
      EXPECT_EQ(Mounted(), expected);
      /* Nothing keeps the powered-off process: the check lets it go. */
      pid_t pid = QorPid();
      VMHSVMDisconnectCheck(vm);
      ASSERT_TRUE(PumpUntil([&] { return Get(vmPath + "vmstate") == "offline"; }));
      if (pid > 0) {
         kill(pid, SIGKILL);
      }
   }
}

TEST_F(VmRoadTest, TheBrokerIsTriedOnceWhenLaunchingAndThreeTimesWhenConnecting)
{
   /* No authorization service here: every broker attempt fails. */
   Manage(PELQAR_QOR_PROGRAM, VIRI_MODE_SINGLE_USER, VIRI_VM_FLAG_BROKER);
   const char kAttempt[] = ": Unable to connect to authd (retries left: ";
   {
      LogCapture log;
      std::string req = Request("poweredOn");
      ASSERT_TRUE(PumpUntil([&] { return Get(req + "status") == "error"; }));
      EXPECT_EQ(log.Count(kAttempt), 1u) << log.Text();
      EXPECT_TRUE(log.Has(kAttempt + std::string("1)")));
      EXPECT_EQ(Get(req + "status/error/id"), "errorText");
      EXPECT_FALSE(Get(req + "status/error/text").empty());
   }
   {
      /* A "connect" command only connects: three attempts, its command ends with the error. */
      LogCapture log;
      char index[VMDB_PATH_SIZE], element[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_NewArrayIndex(reader, (vmPath + "cmd/##").c_str(), index), 0);
      ASSERT_EQ(Vmdb_GetAbsPath(reader, index, element), 0);
      std::string cmd = VIRISlash(element);
      ASSERT_EQ(Vmdb_Set(reader, (cmd + "op").c_str(), "connect"), 0);
      ASSERT_TRUE(PumpUntil([&] { return Get(cmd + "status") == "error"; }))
         << Get(cmd + "status") << log.Text();
      EXPECT_EQ(Get(cmd + "status/error/errCode"), "-44");
      EXPECT_EQ(log.Count(kAttempt), 3u) << log.Text();
      for (const char *left : {"3)", "2)", "1)"}) {
         EXPECT_TRUE(log.Has(kAttempt + std::string(left))) << left;
      }
      EXPECT_EQ(Entry()->state, VIRI_VM_OFFLINE);
   }
}

TEST_F(VmRoadTest, RequestsThatLaunchNothing)
{
   Manage(PELQAR_QOR_PROGRAM);
   std::string locked = Request("poweredOn", {{"param/lockOut", "1"}});
   std::string other = Request("suspended");
   ASSERT_TRUE(PumpUntil([&] { return Get(other + "status") == "error"; }));
   EXPECT_EQ(Get(other + "status/error/id"), "-6");
   EXPECT_EQ(Get(locked + "status"), "<none>");
   EXPECT_EQ(Entry()->state, VIRI_VM_OFFLINE);
}

TEST_F(VmRoadTest, AProgramThatCannotStartEndsTheRequestWithTheReason)
{
   Manage(root_->path("missing-qor"));
   std::string req = Request("poweredOn");
   ASSERT_TRUE(PumpUntil([&] { return Get(req + "status") == "error"; }));
   EXPECT_EQ(Get(req + "status/error/id"), "-46");
   EXPECT_NE(Get(req + "status/error/text").find("(msg.viri.vmCannotStart)"), std::string::npos);
   EXPECT_EQ(Get(vmPath + "vmstate"), "offline");
   EXPECT_EQ(Entry()->held, false);
}

TEST_F(VmRoadTest, AnUpgradeJobOfAnOfflineMachineLaunchesAndEndsWithAFailedLaunch)
{
   Manage(root_->path("missing-qor"));
   std::string job = vmPath + "qor/upgradeJob/#1/";
   ASSERT_EQ(Vmdb_Set(reader, (job + "run").c_str(), "1"), 0);
   ASSERT_TRUE(PumpUntil([&] { return Get(job + "status") == "error"; })) << Get(job + "status");
   EXPECT_EQ(Get(job + "status/error/id"), "-1");
   EXPECT_FALSE(Get(job + "status/error/text").empty());
   EXPECT_EQ(Entry()->state, VIRI_VM_OFFLINE);
   EXPECT_FALSE(Entry()->held);
   EXPECT_EQ(Entry()->upgradeJob, nullptr);
}

TEST_F(VmRoadTest, WhatKeepsAnOnlineMachineMounted)
{
   /* The check's decision on the host's copy of the tree (no process: the unmount is at once). */
   Manage(PELQAR_QOR_PROGRAM);
   std::string event = vmPath + "msg/event/#1/";
   const struct {
      const char *what;
      const char *execState;
      bool question;
      bool answered;
      uint32_t vmFlags;
      bool stays;
   } cases[] = {
      {"powered on", "poweredOn", false, false, 0, true},
      {"an open question", "poweredOff", true, false, 0, true},
      {"kept connected", "poweredOff", false, false, VIRI_VM_FLAG_LAUNCH, true},
      {"an answered question", "poweredOff", true, true, 0, false},
      {"nothing", "poweredOff", false, false, 0, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_EQ(Vmdb_BeginTransaction(reader), 0);
      ASSERT_EQ(Vmdb_Unset(reader, (vmPath + "msg").c_str()), 0);
      ASSERT_EQ(Vmdb_Set(reader, (vmPath + "qor/execState/val").c_str(), c.execState), 0);
      if (c.question) {
         ASSERT_EQ(Vmdb_Set(reader, (event + "type").c_str(), "question"), 0);
         ASSERT_EQ(Vmdb_Set(reader, (event + "input/choice").c_str(), c.answered ? "ok" : ""), 0);
      }
      ASSERT_EQ(Vmdb_EndTransaction(reader, true), 0);
      VIRIManagedVM *vm = Entry();
      vm->vmFlags = c.vmFlags;
      vm->state = VIRI_VM_ONLINE;
      VMHSVMDisconnectCheck(vm);
      EXPECT_EQ(vm->state, c.stays ? VIRI_VM_ONLINE : VIRI_VM_OFFLINE);
      vm->state = VIRI_VM_OFFLINE;
      VMHSVMHoldCallbacks(vm, false);
   }
}

TEST_F(VmRoadTest, LaunchWaitersAreToldOnceAndRefusedWhileOnline)
{
   Manage(root_->path("missing-qor"));
   struct Seen {
      int calls = 0;
      bool success = true;
      std::string text;
   } seen;
   auto waiter = [](VIRIManagedVM *, bool success, const char *text, void *data) {
      Seen *s = static_cast<Seen *>(data);
      s->calls++;
      s->success = success;
      s->text = text != nullptr ? text : "";
   };
   ASSERT_EQ(VIRIAddLaunchWaiter(Entry(), waiter, &seen), 0);
   std::string req = Request("poweredOn");
   ASSERT_TRUE(PumpUntil([&] { return seen.calls > 0; }));
   EXPECT_FALSE(seen.success);
   EXPECT_NE(seen.text.find("(msg.viri.vmCannotStart)"), std::string::npos);
   Entry()->state = VIRI_VM_ONLINE;
   EXPECT_EQ(VIRIAddLaunchWaiter(Entry(), waiter, &seen), VMDB_E_BAD_STATE);
   Entry()->state = VIRI_VM_OFFLINE;
   EXPECT_EQ(seen.calls, 1);
}

TEST_F(VmRoadTest, MountingAnUnknownOrBusyMachineIsRefused)
{
   Manage(PELQAR_QOR_PROGRAM);
   EXPECT_EQ(VIRI_MountVM(viri, "/vm/#nosuch/", "/db/connection/#1/", nullptr),
             VMDB_E_NOT_FOUND);
   Entry()->state = VIRI_VM_ONLINE;
   EXPECT_EQ(VIRI_MountVM(viri, vmPath.c_str(), "/db/connection/#1/", nullptr),
             VMDB_E_BAD_STATE);
   Entry()->state = VIRI_VM_OFFLINE;
}

}  // namespace
